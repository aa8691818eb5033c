#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

#include "import/PreloadResult.h"

class SlicePersistence;

// Carries one finished load to the message thread: a copy of the loading thread's
// callback and a share of the result. Destroying the message drops that share.
class PreloadResultMessage : public juce::MessageManager::MessageBase
{
public:
    PreloadResultMessage (std::function<void (std::shared_ptr<PreloadResult>)> callbackToUse,
                          std::shared_ptr<PreloadResult> resultToDeliver)
        : callback (std::move (callbackToUse)), result (std::move (resultToDeliver)) {}

    // Calls the callback with the result when the callback is set.
    void messageCallback() override
    {
        if (callback)
            callback (result);
    }

private:
    std::function<void (std::shared_ptr<PreloadResult>)> callback;
    std::shared_ptr<PreloadResult> result;
};

// Loads one file off the message thread: a Renoise instrument or plain audio, with
// slice positions from remembered slice data, an instrument's markers, an OP-1 kit's
// metadata or an even grid, and a tempo guess. Exactly one result is posted to the
// message thread, unless the thread is asked to exit first. One object serves one
// request and is never restarted.
class FilePreloadThread : public juce::Thread
{
public:
    using Callback = std::function<void (std::shared_ptr<PreloadResult>)>;

    // Decodes plain audio: fills the buffer, its rate, a tempo guess (0 for none) and the
    // content key of the file's bytes; false when the file cannot be decoded. Runs on
    // this thread, so it must stop early when the thread is asked to exit.
    using DecodeFunction = std::function<bool (const juce::File&, juce::AudioBuffer<float>&, double& sampleRate,
                                               double& bpm, juce::String& contentKey)>;

    FilePreloadThread (DecodeFunction decode,
                       SlicePersistence& slicePersistence,
                       const juce::File& file,
                       int currentSliceCount,
                       Callback callback,
                       juce::int64 requestId);

    // Asks the thread to stop and waits until it has: the object never goes while
    // its thread still runs.
    ~FilePreloadThread() override;

    void run() override;

    // The file this thread loads.
    const juce::File& getFile() const noexcept { return file; }

    // Posts the result to the message thread, or drops it once the thread has been
    // asked to exit.
    void deliverResult (std::shared_ptr<PreloadResult> result);

    // i / n for i = 0..n with n = sliceCount when it is 2 or more, else 1.
    static std::vector<float> makeEvenGrid (int sliceCount);

    // Tempo of an instrument's sample assumed to last 1, 2, 4 or 8 bars of 4/4:
    // the first guess within 60..200 BPM, or 0 (also for 30 s or more).
    static double estimateBpmFromBars (juce::int64 numSamples, double sampleRate);

private:
    // Fills result from a Renoise instrument; false when the file is none or fails to import.
    bool loadRenoiseInstrument (PreloadResult& result);
    bool loadPlainAudio (PreloadResult& result);

    DecodeFunction decode;
    SlicePersistence& slicePersistence;
    juce::File file;
    int currentSliceCount = 0;
    Callback callback;
    juce::int64 requestId = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilePreloadThread)
};
