#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

// Offline time-stretch of a whole buffer by `ratio` (output length / input length) with
// the pitch unchanged. The ratio is limited to minTimeRatio..maxTimeRatio. `output` is
// given empty by the caller and receives what the stretcher delivered, all channels.
// Returns true when at least one frame was produced. An empty source, a sample rate not
// above 0 (or NaN), a NaN ratio, or a stop (shouldStop returning true, checked between
// blocks) give false and leave `output` as it was.
bool stretchPreservingPitch (const juce::AudioBuffer<float>& source,
                             double sampleRate,
                             double ratio,
                             juce::AudioBuffer<float>& output,
                             const std::function<bool()>& shouldStop = {});

namespace PitchPreserve
{
    constexpr double minTimeRatio = 0.25;
    constexpr double maxTimeRatio = 4.0;
    constexpr int blockSize = 8192;
    constexpr int growStep = 4096;
    // The sample rates the stretcher is run at; the source's rate is limited to these.
    constexpr double minLibraryRate = 8000.0;
    constexpr double maxLibraryRate = 192000.0;

    // The ratio as it is rendered.
    double limitRatio (double ratio) noexcept;

    // Counts of library calls made by the last stretchPreservingPitch on this thread
    // (for tests of the block layout).
    struct CallCounts { int studyCalls = 0; int processCalls = 0; int finalCalls = 0; };
    CallCounts lastCallCounts() noexcept;
}

// Renders a pitch-preserved copy of a sample on its own thread and posts one result to
// the message thread. The result handler runs there, and only while the editor
// component still exists.
//
// The sample is shared, read-only, not copied: the thread reads it while it lives (the
// owner keeps it from changing) and lets go of it as soon as the render ends. When
// asked, the thread also hands back a copy of the sample made on its own time, for an
// owner that must keep the unstretched audio beside the render.
class PitchPreserveThread : public juce::Thread
{
public:
    // Receives (stretched buffer, ok, sourceBPM, targetBPM, preloadMode, token, and the
    // copy of the source: empty unless one was asked for and the render succeeded).
    using ResultHandler = std::function<void (juce::AudioBuffer<float>& stretched, bool ok,
                                              float sourceBPM, float targetBPM,
                                              bool preloadMode, juce::int64 token,
                                              juce::AudioBuffer<float>& sourceCopy)>;

    PitchPreserveThread (juce::Component* editor,
                         std::shared_ptr<const juce::AudioBuffer<float>> source,
                         double sampleRate,
                         double ratio,
                         float sourceBPM,
                         float targetBPM,
                         bool preloadMode,
                         juce::int64 token,
                         bool copySource = false);

    // Stops the thread (waiting as long as it takes; the stretch checks its stop
    // request between blocks) before the members go.
    ~PitchPreserveThread() override;

    void run() override;

    // Set by the owner before startThread(); typically forwards to the editor's
    // handlePitchPreserveResult.
    ResultHandler onResult;

private:
    juce::Component::SafePointer<juce::Component> editor;
    std::shared_ptr<const juce::AudioBuffer<float>> source;   // let go of when run() ends
    bool copySource;
    double sampleRate;
    double ratio;
    float sourceBPM;
    float targetBPM;
    bool preloadMode;
    juce::int64 token;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PitchPreserveThread)
};
