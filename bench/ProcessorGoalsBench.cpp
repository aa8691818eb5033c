// The audio callback's goal: the whole processBlock, with every effect and the sequencer at
// 175 BPM, against the fastest honest bare read of the same number of stereo samples
// (4-point cubic, one index and fraction for both channels). Ours and the reference
// alternate; the row reports the median of the per-pair ratios against a goal of 2.5.
// Times are CPU seconds of this thread; only the processBlock calls are counted (the
// message-thread drain of the change queue between blocks is not).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterIds.h"

namespace
{
constexpr double callbackRate = 44100.0;
constexpr int callbackBlock = 512;
constexpr int callbackFrames = 441000;   // ten seconds
constexpr double callbackGoal = 2.5;

int callbackRepeats()
{
    if (const char* v = std::getenv ("KAVROL_BENCH_REPEATS"))
        return juce::jlimit (1, 101, std::atoi (v));
    return 5;
}

double callbackThreadCpu()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

double callbackMedian (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Two seconds of stereo drums: a decaying low thump on every beat at 120 BPM over a tone.
juce::AudioBuffer<float> makeCallbackLoop()
{
    const int n = 88200;
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) i / callbackRate;
            const double beat = std::fmod (t, 0.5);
            b.setSample (ch, i, (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * (110.0 + 3.0 * ch) * t)
                                         + 0.4 * std::exp (-beat * 40.0) * std::sin (juce::MathConstants<double>::twoPi * 60.0 * t)));
        }
    return b;
}

void setCallbackParameter (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

// CPU seconds of ten seconds through processBlock: sequencer at 175 BPM over 16 slices,
// a stutter (with pitch ramp and braindance) started on every beat, tape stop on every
// fourth beat, time-stretch held, decimation and output gain in the output stage.
double renderCallback (const juce::AudioBuffer<float>& loop)
{
    KavrolAudioProcessor p;
    p.stopTimer();
    p.sliceEngine.loadSample (loop, callbackRate);
    p.setRateAndBufferSizeDetails (callbackRate, callbackBlock);
    p.prepareToPlay (callbackRate, callbackBlock);
    {
        const juce::ScopedLock sl (p.sliceEngine.lock);
        p.sliceEngine.randomGenerator.seed (1);
    }

    namespace id = ParameterIds;
    setCallbackParameter (p, id::sourceBPM, 120.0f);
    setCallbackParameter (p, id::targetBPM, 175.0f);
    setCallbackParameter (p, id::numSlices, 16.0f);
    setCallbackParameter (p, id::sequencerStepDuration, 0.5f);
    setCallbackParameter (p, id::stutterTimes, 4.0f);
    setCallbackParameter (p, id::stutterRate, 8.0f);
    setCallbackParameter (p, id::stutterPitchStart, -3.0f);
    setCallbackParameter (p, id::stutterPitchEnd, 3.0f);
    setCallbackParameter (p, id::stutterBraindance, 50.0f);
    setCallbackParameter (p, id::stretch, 2.0f);
    setCallbackParameter (p, id::stretchRate, 30.0f);
    setCallbackParameter (p, id::timestretchBraindance, 50.0f);
    setCallbackParameter (p, id::tapeStopOnTime, 200.0f);
    setCallbackParameter (p, id::tapeStopOffTime, 200.0f);
    setCallbackParameter (p, id::decimation, 3.0f);
    setCallbackParameter (p, id::outputVolume, -3.0f);
    setCallbackParameter (p, id::outputStereo, 1.0f);
    setCallbackParameter (p, id::sequencerEnabled, 1.0f);
    p.parameterChangeQueue.drain();

    juce::AudioBuffer<float> out (2, callbackBlock);
    juce::MidiBuffer midi;
    const int beat = (int) (callbackRate * 60.0 / 175.0);
    double cpu = 0.0;

    for (int done = 0, k = 0; done < callbackFrames; done += callbackBlock, ++k)
    {
        const int beatIndex = done / beat;
        if (done % beat < callbackBlock && ! p.sliceEngine.isStutterActive())
        {
            setCallbackParameter (p, id::stutterEnabled, 0.0f);
            setCallbackParameter (p, id::stutterEnabled, 1.0f);
        }
        setCallbackParameter (p, id::tapeStopEnabled, beatIndex % 4 == 1 ? 1.0f : 0.0f);
        if (k == 1)
            setCallbackParameter (p, id::timestretchEnabled, 1.0f);

        const double start = callbackThreadCpu();
        p.processBlock (out, midi);
        cpu += callbackThreadCpu() - start;
        benchmark::DoNotOptimize (out.getReadPointer (0));

        if (k % 3 == 2)
            p.parameterChangeQueue.drain();
    }
    return cpu;
}

// The bare read: one index and fraction per frame, used for both channels.
double bareStereoCubicRead (const juce::AudioBuffer<float>& source)
{
    juce::AudioBuffer<float> out (2, callbackBlock);
    const int n = source.getNumSamples();
    const float* left = source.getReadPointer (0);
    const float* right = source.getReadPointer (1);
    const double increment = 175.0 / 120.0;
    double position = 0.0;
    double cpu = 0.0;

    auto cubic = [] (const float* d, int i0, int i1, int i2, int i3, float t)
    {
        const float y0 = d[i0], y1 = d[i1], y2 = d[i2], y3 = d[i3];
        const float a1 = 0.5f * y2 - 0.5f * y0;
        const float a2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float a3 = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
        return ((a3 * t + a2) * t + a1) * t + y1;
    };

    for (int done = 0; done < callbackFrames; done += callbackBlock)
    {
        const double start = callbackThreadCpu();
        out.clear();
        float* outLeft = out.getWritePointer (0);
        float* outRight = out.getWritePointer (1);
        for (int s = 0; s < callbackBlock; ++s)
        {
            const int i1 = (int) position;
            const float t = (float) (position - (double) i1);
            const int i0 = i1 > 0 ? i1 - 1 : n - 1;
            const int i2 = i1 + 1 < n ? i1 + 1 : 0;
            const int i3 = i2 + 1 < n ? i2 + 1 : 0;
            outLeft[s] += cubic (left, i0, i1, i2, i3, t);
            outRight[s] += cubic (right, i0, i1, i2, i3, t);
            position += increment;
            if (position >= (double) n)
                position -= (double) n;
        }
        cpu += callbackThreadCpu() - start;
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    return cpu;
}

void BM_Goal_ProcessBlockAgainstCubicRead (benchmark::State& state)
{
    static const auto loop = makeCallbackLoop();
    std::vector<double> ours, reference, ratios;
    for (auto _ : state)
        for (int k = 0; k < callbackRepeats(); ++k)
        {
            ours.push_back (renderCallback (loop));
            reference.push_back (bareStereoCubicRead (loop));
            ratios.push_back (ours.back() / reference.back());
        }

    const double ratio = callbackMedian (ratios);
    state.SetIterationTime (callbackMedian (ours));
    state.counters["ours_ms"] = callbackMedian (ours) * 1000.0;
    state.counters["ref_ms"] = callbackMedian (reference) * 1000.0;
    state.counters["ratio"] = ratio;
    state.counters["goal"] = callbackGoal;
    state.SetLabel (std::string ("processBlock, all effects + sequencer 175: ")
                    + (ratio <= callbackGoal ? "meets" : "MISSES") + " goal, ref = stereo cubic read");
}
BENCHMARK (BM_Goal_ProcessBlockAgainstCubicRead)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
