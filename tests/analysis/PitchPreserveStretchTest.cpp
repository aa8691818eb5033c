#include "analysis/PitchPreserveThread.h"

#include <gtest/gtest.h>

#include "WorkMeters.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr double pp_rate = 44100.0;

    // A 440 Hz tone as it comes from a 16-bit file: with its quantisation noise. (A
    // mathematically pure float sine has spectral bins so close to zero that the
    // stretcher's transient detector fires on them, which says nothing about real audio.)
    juce::AudioBuffer<float> pp_makeTone (int channels, int frames, double hz = 440.0)
    {
        juce::AudioBuffer<float> b (channels, frames);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
            {
                const double v = 0.5 * std::sin (juce::MathConstants<double>::twoPi * hz * i / pp_rate + 0.3 * ch);
                b.setSample (ch, i, (float) (std::round (v * 32767.0) / 32768.0));
            }

        return b;
    }

    // Strongest frequency between 100 and 1000 Hz (1 Hz steps, Goertzel over a Hann
    // window of the middle half, away from the edges where the stretcher fades).
    double pp_peakHz (const juce::AudioBuffer<float>& b, int ch)
    {
        const int n = b.getNumSamples();
        const int from = n / 4, len = n / 2;
        const float* d = b.getReadPointer (ch) + from;
        std::vector<double> windowed ((size_t) len);

        for (int i = 0; i < len; ++i)
            windowed[(size_t) i] = d[i] * (0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * i / (len - 1)));

        double bestHz = 0.0, bestPower = -1.0;

        for (double hz = 100.0; hz <= 1000.0; hz += 1.0)
        {
            const double coeff = 2.0 * std::cos (juce::MathConstants<double>::twoPi * hz / pp_rate);
            double s1 = 0.0, s2 = 0.0;

            for (double x : windowed)
            {
                const double s0 = x + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }

            const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;

            if (power > bestPower)
            {
                bestPower = power;
                bestHz = hz;
            }
        }

        return bestHz;
    }

    int pp_expectedLength (int frames, double ratio)
    {
        return (int) std::ceil (frames * PitchPreserve::limitRatio (ratio));
    }
}

//==============================================================================
struct PitchPreserveStretchCase { double ratio; int channels; };

// "ratio_0_686_stereo" for a ratio of 120/175 on two channels.
static std::string pitchPreserveStretchCaseName (const PitchPreserveStretchCase& c)
{
    char ratio[32];
    std::snprintf (ratio, sizeof (ratio), "%.3f", c.ratio);
    std::string name = std::string ("ratio_") + ratio + (c.channels == 1 ? "_mono" : "_stereo");
    for (auto& ch : name)
        if (ch == '.')
            ch = '_';
    return name;
}

static std::string pitchPreserveStretchTestName (const ::testing::TestParamInfo<PitchPreserveStretchCase>& info)
{
    return pitchPreserveStretchCaseName (info.param);
}

static void PrintTo (const PitchPreserveStretchCase& c, std::ostream* os) { *os << pitchPreserveStretchCaseName (c); }

class PitchPreserveStretchTest : public ::testing::TestWithParam<PitchPreserveStretchCase> {};

TEST_P (PitchPreserveStretchTest, LengthIsSourceTimesLimitedRatioEveryRunAndPitchStays)
{
    const auto param = GetParam();
    const auto tone = pp_makeTone (param.channels, (int) pp_rate);
    const int expected = pp_expectedLength (tone.getNumSamples(), param.ratio);

    for (int run = 0; run < 3; ++run)
    {
        juce::AudioBuffer<float> out;
        ASSERT_TRUE (stretchPreservingPitch (tone, pp_rate, param.ratio, out));
        EXPECT_EQ (out.getNumChannels(), param.channels);
        EXPECT_NEAR (out.getNumSamples(), expected, 2) << "run " << run;

        if (run == 0)
        {
            for (int ch = 0; ch < param.channels; ++ch)
                EXPECT_NEAR (pp_peakHz (out, ch), 440.0, 3.0) << "channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Ratios, PitchPreserveStretchTest,
    ::testing::Values (PitchPreserveStretchCase { 0.5, 1 }, PitchPreserveStretchCase { 0.5, 2 },
                       PitchPreserveStretchCase { 2.0, 1 }, PitchPreserveStretchCase { 2.0, 2 },
                       PitchPreserveStretchCase { 0.25, 2 }, PitchPreserveStretchCase { 4.0, 2 },
                       PitchPreserveStretchCase { 0.1, 1 },  // limited to 0.25
                       PitchPreserveStretchCase { 8.0, 2 },  // limited to 4.0
                       PitchPreserveStretchCase { 1.0, 2 },
                       PitchPreserveStretchCase { 120.0 / 175.0, 2 }),
    pitchPreserveStretchTestName);

TEST (PitchPreserveStretch, StereoLengthIsStableOverManyRuns)
{
    // Multi-channel stretches once lost their tail at random; every run must agree.
    const auto tone = pp_makeTone (2, 20000);
    const int expected = pp_expectedLength (20000, 1.37);

    for (int run = 0; run < 12; ++run)
    {
        juce::AudioBuffer<float> out;
        ASSERT_TRUE (stretchPreservingPitch (tone, pp_rate, 1.37, out));
        ASSERT_NEAR (out.getNumSamples(), expected, 2) << "run " << run;
    }
}

TEST (PitchPreserveStretch, RatioLimits)
{
    EXPECT_DOUBLE_EQ (PitchPreserve::limitRatio (0.1), 0.25);
    EXPECT_DOUBLE_EQ (PitchPreserve::limitRatio (8.0), 4.0);
    EXPECT_DOUBLE_EQ (PitchPreserve::limitRatio (1.0), 1.0);
    EXPECT_DOUBLE_EQ (PitchPreserve::limitRatio (std::numeric_limits<double>::infinity()), 4.0);
}

TEST (PitchPreserveStretch, BlocksOf8192WithFinalFlag)
{
    struct Case { int frames; int calls; };

    for (auto c : { Case { 8192, 1 }, Case { 8193, 2 }, Case { 100, 1 }, Case { 3 * 8192, 3 } })
    {
        juce::AudioBuffer<float> out;
        ASSERT_TRUE (stretchPreservingPitch (pp_makeTone (1, c.frames), pp_rate, 1.5, out)) << c.frames;
        const auto counts = PitchPreserve::lastCallCounts();
        EXPECT_EQ (counts.studyCalls, c.calls) << c.frames;
        EXPECT_EQ (counts.processCalls, c.calls) << c.frames;
        EXPECT_EQ (counts.finalCalls, 1) << c.frames;
    }
}

TEST (PitchPreserveStretch, BadInputFailsAndLeavesOutputAlone)
{
    const auto tone = pp_makeTone (2, 4410);
    juce::AudioBuffer<float> empty (2, 0);

    struct Case { const juce::AudioBuffer<float>* src; double rate; double ratio; const char* what; };
    const Case cases[] = {
        { &empty, pp_rate, 2.0, "empty source" },
        { &tone, 0.0, 2.0, "rate 0" },
        { &tone, -44100.0, 2.0, "negative rate" },
        { &tone, std::nan (""), 2.0, "NaN rate" },
        { &tone, pp_rate, std::nan (""), "NaN ratio" },
    };

    for (const auto& c : cases)
    {
        juce::AudioBuffer<float> out (1, 7);
        out.clear();
        EXPECT_FALSE (stretchPreservingPitch (*c.src, c.rate, c.ratio, out)) << c.what;
        EXPECT_EQ (out.getNumChannels(), 1) << c.what;
        EXPECT_EQ (out.getNumSamples(), 7) << c.what;
    }
}

TEST (PitchPreserveStretch, RatesFromBrokenHeadersStillStretch)
{
    // At a few Hz the library used to spin for minutes, at GHz it ran out of memory.
    const auto tone = pp_makeTone (2, 10000);

    for (double rate : { 0.5, 1.0, 50.0, 7999.0, 192001.0, 4.0e9, std::numeric_limits<double>::infinity() })
    {
        juce::AudioBuffer<float> out;
        ASSERT_TRUE (stretchPreservingPitch (tone, rate, 2.0, out)) << rate;
        EXPECT_NEAR (out.getNumSamples(), 20000, 2) << rate;
        EXPECT_EQ (out.getNumChannels(), 2) << rate;
    }
}

TEST (PitchPreserveStretch, StopRequestEndsTheStretchEarly)
{
    const auto tone = pp_makeTone (1, 5 * 8192);
    int polls = 0;
    juce::AudioBuffer<float> out;

    EXPECT_FALSE (stretchPreservingPitch (tone, pp_rate, 2.0, out, [&] { return ++polls > 3; }));
    EXPECT_EQ (out.getNumSamples(), 0);
    EXPECT_LT (PitchPreserve::lastCallCounts().processCalls, 5);
}

//==============================================================================
namespace
{
    struct PPResultSink
    {
        int calls = 0;
        bool ok = false;
        int frames = -1, channels = -1;
        float sourceBPM = 0, targetBPM = 0;
        bool preloadMode = false;
        juce::int64 token = 0;
        juce::AudioBuffer<float> sourceCopy;

        PitchPreserveThread::ResultHandler handler()
        {
            return [this] (juce::AudioBuffer<float>& b, bool o, float s, float t, bool p, juce::int64 tok,
                           juce::AudioBuffer<float>& copy)
            {
                ++calls; ok = o; frames = b.getNumSamples(); channels = b.getNumChannels();
                sourceBPM = s; targetBPM = t; preloadMode = p; token = tok;
                sourceCopy = std::move (copy);
            };
        }

        // Lets anything already posted to the message thread arrive, then counts the results.
        int callsOncePostedMessagesArrived() const
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
            return calls;
        }
    };

    // A source shared read-only with the thread, as the editor hands it over.
    std::shared_ptr<const juce::AudioBuffer<float>> pp_shared (juce::AudioBuffer<float> buffer)
    {
        return std::make_shared<const juce::AudioBuffer<float>> (std::move (buffer));
    }

    void pp_pumpMessagesUntil (const std::function<bool()>& done)
    {
        WorkMeters::pumpUntil (done);
    }

    // Thirty seconds of stereo at the largest ratio: seconds of work, started and
    // reporting into the sink.
    std::unique_ptr<PitchPreserveThread> pp_startLongStretch (juce::Component& editor, PPResultSink& sink)
    {
        auto thread = std::make_unique<PitchPreserveThread> (&editor, pp_shared (pp_makeTone (2, (int) pp_rate * 30)),
                                                             pp_rate, 4.0, 60.0f, 240.0f, false, 0);
        thread->onResult = sink.handler();
        thread->startThread();
        return thread;
    }
}

TEST (PitchPreserveThread, PostsOneResultWithPassThroughValues)
{
    juce::Component editor;
    PPResultSink sink;
    PitchPreserveThread thread (&editor, pp_shared (pp_makeTone (2, 22050)), pp_rate, 175.0 / 120.0,
                                175.0f, 120.0f, true, 42);
    thread.onResult = sink.handler();
    EXPECT_EQ (thread.getThreadName(), "PitchPreserveThread");
    thread.startThread();

    pp_pumpMessagesUntil ([&] { return sink.calls > 0 && ! thread.isThreadRunning(); });
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

    EXPECT_EQ (sink.calls, 1);
    EXPECT_TRUE (sink.ok);
    EXPECT_EQ (sink.channels, 2);
    EXPECT_NEAR (sink.frames, pp_expectedLength (22050, 175.0 / 120.0), 2);
    EXPECT_FLOAT_EQ (sink.sourceBPM, 175.0f);
    EXPECT_FLOAT_EQ (sink.targetBPM, 120.0f);
    EXPECT_TRUE (sink.preloadMode);
    EXPECT_EQ (sink.token, 42);
}

// The source is read where it is and let go of when the render ends; a copy of it comes
// back with the result only when asked for.
TEST (PitchPreserveThread, SharesItsSourceAndCopiesItOnlyWhenAsked)
{
    for (const bool copySource : { false, true })
    {
        SCOPED_TRACE (copySource ? "copy asked for" : "no copy");
        juce::Component editor;
        PPResultSink sink;
        const auto source = pp_shared (pp_makeTone (2, 22050));
        PitchPreserveThread thread (&editor, source, pp_rate, 1.5, 120.0f, 80.0f, false, 0, copySource);
        EXPECT_EQ (source.use_count(), 2);
        thread.onResult = sink.handler();
        thread.startThread();

        pp_pumpMessagesUntil ([&] { return sink.calls > 0 && ! thread.isThreadRunning(); });
        EXPECT_EQ (source.use_count(), 1);   // let go of before the thread object goes
        ASSERT_TRUE (sink.ok);
        if (copySource)
        {
            ASSERT_EQ (sink.sourceCopy.getNumSamples(), source->getNumSamples());
            ASSERT_EQ (sink.sourceCopy.getNumChannels(), 2);
            EXPECT_NE (sink.sourceCopy.getReadPointer (1), source->getReadPointer (1));
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (sink.sourceCopy.getReadPointer (ch), source->getReadPointer (ch),
                                        sizeof (float) * (size_t) source->getNumSamples()), 0);
        }
        else
        {
            EXPECT_EQ (sink.sourceCopy.getNumSamples(), 0);
        }
    }
}

TEST (PitchPreserveThread, FailedStretchIsStillDelivered)
{
    juce::Component editor;
    PPResultSink sink;
    PitchPreserveThread thread (&editor, pp_shared (juce::AudioBuffer<float> (2, 0)), pp_rate, 2.0, 90.0f, 180.0f, false, 0);
    thread.onResult = sink.handler();
    thread.startThread();

    pp_pumpMessagesUntil ([&] { return sink.calls > 0; });

    EXPECT_EQ (sink.calls, 1);
    EXPECT_FALSE (sink.ok);
    EXPECT_EQ (sink.frames, 0);
    EXPECT_FALSE (sink.preloadMode);
}

TEST (PitchPreserveThread, NothingHappensOnceTheEditorIsGone)
{
    PPResultSink sink;
    auto editor = std::make_unique<juce::Component>();
    PitchPreserveThread thread (editor.get(), pp_shared (pp_makeTone (1, 4410)), pp_rate, 2.0, 90.0f, 180.0f, false, 0);
    thread.onResult = sink.handler();
    thread.startThread();
    ASSERT_TRUE (thread.waitForThreadToExit (WorkMeters::hangGuardMs));

    editor.reset();
    EXPECT_EQ (sink.callsOncePostedMessagesArrived(), 0);
}

TEST (PitchPreserveThread, StopDuringALongStretchEndsItAndPostsNothing)
{
    // The stop is measured in CPU time, which a busy machine does not stretch, against
    // the cost of stretching one second of the same material in this same build.
    juce::AudioBuffer<float> oneSecond;
    const auto calibrationStart = WorkMeters::threadCpuSeconds();
    ASSERT_TRUE (stretchPreservingPitch (pp_makeTone (2, (int) pp_rate), pp_rate, 4.0, oneSecond));
    const auto oneSecondCost = WorkMeters::threadCpuSeconds() - calibrationStart;

    juce::Component editor;
    PPResultSink sink;
    auto thread = pp_startLongStretch (editor, sink);

    // Ask for the stop in the middle of the thirty-second stretch, about a second's
    // worth into it: the worker's own time, counted from its own start.
    WorkMeters::ThreadCpuWatch workerCpu (*thread);
    ASSERT_TRUE (workerCpu.isValid());
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return workerCpu.seconds() >= oneSecondCost; }))
        << "the worker used " << workerCpu.seconds() << " s, one second costs " << oneSecondCost << " s";
    ASSERT_TRUE (thread->isThreadRunning());
    thread->signalThreadShouldExit();
    const auto cpuAtStop = workerCpu.seconds();
    ASSERT_TRUE (thread->waitForThreadToExit (WorkMeters::hangGuardMs));
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return workerCpu.hasEnded(); }));
    const auto cpuAfterStop = workerCpu.seconds() - cpuAtStop;

    // The stretch looks at the request between blocks of 8192 frames, so the work after
    // it is a small part of one second's; one that did not look would do the remaining
    // half minute's.
    std::printf ("[ stop ] one second %.4f s, after the stop %.4f s\n", oneSecondCost, cpuAfterStop);
    EXPECT_LT (cpuAfterStop, 5.0 * oneSecondCost);

    EXPECT_EQ (sink.callsOncePostedMessagesArrived(), 0);
}

TEST (PitchPreserveThread, DestructorStopsARunningStretch)
{
    juce::Component editor;
    PPResultSink sink;
    auto thread = pp_startLongStretch (editor, sink);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    thread.reset(); // must wait for the worker before the source buffer goes
    EXPECT_EQ (sink.callsOncePostedMessagesArrived(), 0);
}
