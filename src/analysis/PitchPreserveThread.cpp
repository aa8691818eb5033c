#include "analysis/PitchPreserveThread.h"

#include <rubberband/RubberBandStretcher.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
    // Keeps the library's reports (warnings included) off the console.
    struct SilentRubberBandLogger final : RubberBand::RubberBandStretcher::Logger
    {
        void log (const char*) override {}
        void log (const char*, double) override {}
        void log (const char*, double, double) override {}
    };

    thread_local PitchPreserve::CallCounts lastCounts;
}

namespace PitchPreserve
{
    double limitRatio (double ratio) noexcept
    {
        return ratio < minTimeRatio ? minTimeRatio : (ratio > maxTimeRatio ? maxTimeRatio : ratio);
    }

    CallCounts lastCallCounts() noexcept { return lastCounts; }
}

bool stretchPreservingPitch (const juce::AudioBuffer<float>& source,
                             double sampleRate,
                             double ratio,
                             juce::AudioBuffer<float>& output,
                             const std::function<bool()>& shouldStop)
{
    using namespace PitchPreserve;

    lastCounts = {};

    const int numSamples = source.getNumSamples();
    const int numChannels = source.getNumChannels();

    if (numSamples <= 0 || numChannels <= 0 || ! (sampleRate > 0.0) || std::isnan (ratio))
        return false;

    // The library supports 8 kHz to 192 kHz; far outside that it loops for minutes (a few
    // Hz) or exhausts memory (GHz), and rates come from file headers. The rate only sizes
    // the analysis windows, not the output length, so it is limited to that range.
    const auto libraryRate = (size_t) juce::jlimit (PitchPreserve::minLibraryRate, PitchPreserve::maxLibraryRate,
                                                    std::floor (sampleRate));

    const double timeRatio = limitRatio (ratio);
    const auto wantedLength = (juce::int64) std::ceil ((double) numSamples * timeRatio);

    if (wantedLength + growStep > (juce::int64) std::numeric_limits<int>::max())
        return false;

    const int outLength = (int) wantedLength;
    const auto stopRequested = [&shouldStop] { return shouldStop != nullptr && shouldStop(); };

    // Offline, single-threaded. With the library's own worker threads, a stretch of two
    // or more channels can report nothing available before it has delivered everything,
    // which cut results short at random.
    RubberBand::RubberBandStretcher stretcher (libraryRate,
                                               (size_t) numChannels,
                                               std::make_shared<SilentRubberBandLogger>(),
                                               RubberBand::RubberBandStretcher::OptionProcessOffline
                                                 | RubberBand::RubberBandStretcher::OptionThreadingNever,
                                               timeRatio,
                                               1.0);
    stretcher.setDebugLevel (0);

    std::vector<const float*> in ((size_t) numChannels);

    // Hands the source to feed (count, isFinal) block by block through 'in'; false when a
    // stop was requested on the way.
    const auto forEachInputBlock = [&] (const auto& feed)
    {
        for (int offset = 0; offset < numSamples; offset += blockSize)
        {
            if (stopRequested())
                return false;

            const int count = juce::jmin (numSamples - offset, blockSize);
            const bool isFinal = (offset + count >= numSamples);

            for (int ch = 0; ch < numChannels; ++ch)
                in[(size_t) ch] = source.getReadPointer (ch) + offset;

            feed (count, isFinal);
        }

        return true;
    };

    const bool studied = forEachInputBlock ([&] (int count, bool isFinal)
    {
        stretcher.study (in.data(), (size_t) count, isFinal);
        ++lastCounts.studyCalls;
    });

    if (! studied)
        return false;

    // Every frame handed back is written by the stretcher, so the buffer is not cleared first.
    juce::AudioBuffer<float> rendered (numChannels, outLength + growStep);

    std::vector<float*> out ((size_t) numChannels);
    int written = 0;

    const auto drain = [&]
    {
        for (;;)
        {
            const int available = stretcher.available();

            if (available <= 0)
                return;

            int want = juce::jmin (rendered.getNumSamples() - written, available);

            if (want <= 0)
            {
                if ((juce::int64) rendered.getNumSamples() + growStep > (juce::int64) std::numeric_limits<int>::max())
                    return;

                rendered.setSize (numChannels, rendered.getNumSamples() + growStep, true, true, false);
                want = juce::jmin (rendered.getNumSamples() - written, available);
            }

            for (int ch = 0; ch < numChannels; ++ch)
                out[(size_t) ch] = rendered.getWritePointer (ch) + written;

            const auto got = (int) stretcher.retrieve (out.data(), (size_t) want);

            if (got <= 0)
                return;

            written += got;
        }
    };

    const bool processed = forEachInputBlock ([&] (int count, bool isFinal)
    {
        stretcher.process (in.data(), (size_t) count, isFinal);
        ++lastCounts.processCalls;

        if (isFinal)
            ++lastCounts.finalCalls;

        drain();
    });

    if (! processed)
        return false;

    // Whatever the library still holds after the final block (it reports -1 once all
    // output has been taken).
    drain();

    if (written <= 0)
        return false;

    // Shrinks in place: the storage is kept, nothing is copied.
    rendered.setSize (numChannels, written, true, false, true);
    output = std::move (rendered);
    return true;
}

//==============================================================================
namespace
{
    // The result as it travels to the message thread; it owns its buffer.
    struct PitchPreserveResultMessage
    {
        juce::Component::SafePointer<juce::Component> editor;
        juce::AudioBuffer<float> stretched;
        bool ok = false;
        float sourceBPM = 0.0f;
        float targetBPM = 0.0f;
        bool preloadMode = false;
        juce::int64 token = 0;
        juce::AudioBuffer<float> sourceCopy;
        PitchPreserveThread::ResultHandler handler;
    };
}

PitchPreserveThread::PitchPreserveThread (juce::Component* ed,
                                          std::shared_ptr<const juce::AudioBuffer<float>> src,
                                          double rate,
                                          double r,
                                          float srcBpm,
                                          float tgtBpm,
                                          bool preload,
                                          juce::int64 tok,
                                          bool copySrc)
    : juce::Thread ("PitchPreserveThread"),
      editor (ed),
      source (std::move (src)),
      copySource (copySrc),
      sampleRate (rate),
      ratio (r),
      sourceBPM (srcBpm),
      targetBPM (tgtBpm),
      preloadMode (preload),
      token (tok)
{
}

PitchPreserveThread::~PitchPreserveThread()
{
    // The stretch looks at the stop request between blocks, so this returns promptly;
    // waiting for it keeps the shared source alive while the thread reads it.
    stopThread (-1);
}

void PitchPreserveThread::run()
{
    // The shared sample is let go of on every way out, by this thread.
    const auto shared = std::move (source);
    if (threadShouldExit() || shared == nullptr)
        return;

    juce::AudioBuffer<float> stretched;
    const bool ok = stretchPreservingPitch (*shared, sampleRate, ratio, stretched,
                                            [this] { return threadShouldExit(); });

    juce::AudioBuffer<float> sourceCopy;
    if (ok && copySource && ! threadShouldExit())
        sourceCopy.makeCopyOf (*shared);

    if (threadShouldExit())
        return;

    auto message = std::make_shared<PitchPreserveResultMessage>();
    message->editor = editor;
    message->stretched = std::move (stretched);
    message->ok = ok;
    message->sourceBPM = sourceBPM;
    message->targetBPM = targetBPM;
    message->preloadMode = preloadMode;
    message->token = token;
    message->sourceCopy = std::move (sourceCopy);
    message->handler = onResult;

    juce::MessageManager::callAsync ([message]
    {
        if (message->editor == nullptr || message->handler == nullptr)
            return;

        message->handler (message->stretched, message->ok, message->sourceBPM,
                          message->targetBPM, message->preloadMode, message->token, message->sourceCopy);
    });
}
