#include "processor/KavrolAudioProcessor.h"

#include <new>

// The sample a restored state names is read (decoded and hashed) on a thread of its own
// and installed on the message thread when it arrives: a start-up with a long sample, or
// one on a slow disk, shows its window at once and draws the loop when it is there, as a
// load through the window does.

class KavrolAudioProcessor::SampleRestoreThread : public juce::Thread
{
public:
    SampleRestoreThread (KavrolAudioProcessor& p, const juce::File& f, juce::uint64 s)
        : juce::Thread ("SampleRestoreThread"), processor (p), file (f), serial (s)
    {
    }

    ~SampleRestoreThread() override
    {
        // The decode and the hash look at the stop request often, so this wait is short.
        signalThreadShouldExit();
        waitForThreadToExit (-1);
    }

    void run() override
    {
        auto sample = std::make_unique<RestoredSample>();
        sample->serial = serial;

        // Memory running out fails the restore like an unreadable file.
        try
        {
            sample->decoded = processor.decodeAndHashAudioFile (file, sample->audio, sample->sampleRate, sample->bpm,
                                                                sample->contentKey);
        }
        catch (const std::bad_alloc&)
        {
            sample = std::make_unique<RestoredSample>();
            sample->serial = serial;
        }

        if (! threadShouldExit())
            processor.deliverRestoredSample (std::move (sample));
    }

private:
    KavrolAudioProcessor& processor;
    const juce::File file;
    const juce::uint64 serial;
};

//==============================================================================
void KavrolAudioProcessor::startSampleRestore (SampleRestoreRequest request)
{
    const juce::File file (request.path);
    {
        const juce::ScopedLock sl (sampleRestoreLock);
        request.serial = ++sampleRestoreSerial;
        pendingSampleRestore = request;
        arrivedSample.reset();
    }

    const std::lock_guard<std::mutex> lock (sampleRestoreThreadLock);
    // The thread of an earlier restore is asked to stop and waited for; it delivers
    // nothing once asked, and what it delivered before is not wanted any more.
    sampleRestoreThread.reset();
    sampleRestoreThread = std::make_unique<SampleRestoreThread> (*this, file, request.serial);
    sampleRestoreThread->startThread();
}

void KavrolAudioProcessor::cancelSampleRestore()
{
    {
        const juce::ScopedLock sl (sampleRestoreLock);
        if (! pendingSampleRestore.has_value())
            return;

        pendingSampleRestore.reset();
        arrivedSample.reset();
        ++sampleRestoreSerial;
    }

    // Not waited for: its thread stops soon, and is joined when the next restore starts
    // or the processor goes.
    const std::lock_guard<std::mutex> lock (sampleRestoreThreadLock);
    if (sampleRestoreThread != nullptr)
        sampleRestoreThread->signalThreadShouldExit();
}

std::optional<KavrolAudioProcessor::SampleRestoreRequest> KavrolAudioProcessor::getPendingSampleRestore() const
{
    const juce::ScopedLock sl (sampleRestoreLock);
    return pendingSampleRestore;
}

void KavrolAudioProcessor::stopSampleRestoreThread()
{
    {
        const juce::ScopedLock sl (sampleRestoreLock);
        pendingSampleRestore.reset();
        arrivedSample.reset();
        ++sampleRestoreSerial;
    }

    const std::lock_guard<std::mutex> lock (sampleRestoreThreadLock);
    sampleRestoreThread.reset();
    sampleRestoreArrival.cancelPendingUpdate();
}

void KavrolAudioProcessor::deliverRestoredSample (std::unique_ptr<RestoredSample> sample)
{
    {
        const juce::ScopedLock sl (sampleRestoreLock);
        if (! pendingSampleRestore.has_value() || pendingSampleRestore->serial != sample->serial)
            return;

        arrivedSample = std::move (sample);
    }

    sampleRestoreArrival.triggerAsyncUpdate();
}

void KavrolAudioProcessor::installRestoredSample()
{
    std::unique_ptr<RestoredSample> sample;
    SampleRestoreRequest request;
    {
        const juce::ScopedLock sl (sampleRestoreLock);
        if (arrivedSample == nullptr || ! pendingSampleRestore.has_value()
            || pendingSampleRestore->serial != arrivedSample->serial)
            return;

        sample = std::move (arrivedSample);
        request = *pendingSampleRestore;
        pendingSampleRestore.reset();
    }

    // A sample that could not be read leaves everything as it was (the loaded file
    // included), as when the state named a missing file.
    if (sample->decoded)
    {
        const juce::File file (request.path);
        installDecodedSample (file, std::move (sample->audio), sample->sampleRate,
                              request.applyTempoGuess ? sample->bpm : 0.0, sample->contentKey);

        // No more boundaries than the engine can keep on this sample, nor fewer than an
        // even grid of the most slices holds (a short sample may carry one).
        const auto evenGridBoundaries = (int) valueTreeState.getParameterRange (ParameterIds::numSlices).end + 1;
        const auto maxPositions = (size_t) std::max (sliceEngine.getSlicePositionCapacity(), evenGridBoundaries);

        std::vector<float> positions;
        if (request.slicePositions.isNotEmpty())
            positions = parseSlicePositions (request.slicePositions, maxPositions);

        // The audio callback must not re-slice evenly over the restored boundaries; the
        // knob mode's steps follow the slices as restored.
        installSlicePositions (positions);
        setKnobMode (currentKnobMode, true);
    }

    sampleRestoreBroadcaster.sendSynchronousChangeMessage();
}
