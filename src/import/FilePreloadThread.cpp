#include "import/FilePreloadThread.h"

#include "import/OP1DrumKitLoader.h"
#include "import/RenoiseInstrumentLoader.h"
#include "import/SlicePersistence.h"
#include "io/UntrustedInput.h"

#include <new>

namespace
{
    // Every slice start followed by the last slice end.
    std::vector<float> positionsFromSlices (const std::vector<double>& starts, const std::vector<double>& ends)
    {
        std::vector<float> positions;
        positions.reserve (starts.size() + 1);

        for (auto s : starts)
            positions.push_back ((float) s);

        if (! ends.empty())
            positions.push_back ((float) ends.back());

        return positions;
    }

    juce::ValueTree makeImportState (const juce::Identifier& type, size_t numSlices)
    {
        juce::ValueTree state (type);
        state.setProperty ("numSlices", (int) numSlices, nullptr);
        return state;
    }
}

FilePreloadThread::FilePreloadThread (DecodeFunction decodeFunction,
                                      SlicePersistence& persistence,
                                      const juce::File& f,
                                      int sliceCount,
                                      Callback cb,
                                      juce::int64 id)
    : juce::Thread ("FilePreloadThread"),
      decode (std::move (decodeFunction)),
      slicePersistence (persistence),
      file (f),
      currentSliceCount (sliceCount),
      callback (std::move (cb)),
      requestId (id)
{
}

FilePreloadThread::~FilePreloadThread()
{
    // The loading stages look at the stop request often, so this wait is short; the
    // thread is never killed, since that could leave a lock or a reader half done.
    signalThreadShouldExit();
    waitForThreadToExit (-1);
}

std::vector<float> FilePreloadThread::makeEvenGrid (int sliceCount)
{
    const int n = sliceCount >= 2 ? sliceCount : 1;
    std::vector<float> positions;
    positions.reserve ((size_t) n + 1);

    for (int i = 0; i <= n; ++i)
        positions.push_back ((float) i / (float) n);

    return positions;
}

double FilePreloadThread::estimateBpmFromBars (juce::int64 numSamples, double sampleRate)
{
    if (sampleRate <= 0.0)
        return 0.0;

    const double duration = (double) numSamples / sampleRate;

    if (! (duration > 0.0 && duration < 30.0))
        return 0.0;

    for (int bars : { 1, 2, 4, 8 })
    {
        const double bpm = bars * 4.0 * 60.0 / duration;

        if (bpm >= 60.0 && bpm <= 200.0)
            return bpm;
    }

    return 0.0;
}

void FilePreloadThread::deliverResult (std::shared_ptr<PreloadResult> result)
{
    if (threadShouldExit())
        return;

    // post() takes ownership: a message that cannot be posted is deleted at once.
    (new PreloadResultMessage (callback, std::move (result)))->post();
}

bool FilePreloadThread::loadRenoiseInstrument (PreloadResult& result)
{
    // The archive is opened once, by the load: a file that is no instrument fails it
    // early and goes on as plain audio, as a failed import does.
    if (file.getFileExtension().toLowerCase() != ".xrni")
        return false;

    RenoiseInstrumentLoader loader;

    if (! loader.load (file) || threadShouldExit())
        return false;

    result.audio = std::move (loader.audio);
    result.sampleRate = loader.sampleRate;
    result.detectedBpm = estimateBpmFromBars (result.audio.getNumSamples(), result.sampleRate);
    result.success = true;
    result.contentKey = SlicePersistence::computeContentKey (file);

    if (threadShouldExit())
        return true;

    PersistedSliceData remembered;

    if (slicePersistence.loadSliceData (result.contentKey, remembered) && remembered.slicePositions.size() >= 2)
    {
        result.slicePositions = std::move (remembered.slicePositions);
        result.sliceState = remembered.parameterState;
        result.customSettings = remembered.customSettings;
    }
    else if (! loader.sliceStarts.empty())
    {
        // The instrument's own markers; remembered trees are not mixed with them.
        result.slicePositions = positionsFromSlices (loader.sliceStarts, loader.sliceEnds);
        result.sliceState = makeImportState ("RenoiseState", loader.sliceStarts.size());
    }

    if (result.slicePositions.empty())
        result.slicePositions = makeEvenGrid (currentSliceCount);

    return true;
}

bool FilePreloadThread::loadPlainAudio (PreloadResult& result)
{
    juce::AudioBuffer<float> buffer;
    double sampleRate = 44100.0, bpm = 0.0;

    juce::String contentKey;

    if (! decode (file, buffer, sampleRate, bpm, contentKey) || threadShouldExit())
        return false;

    result.success = true;
    result.audio = std::move (buffer);
    result.sampleRate = sampleRate;
    result.detectedBpm = bpm;
    result.contentKey = contentKey;

    if (threadShouldExit())
        return true;

    PersistedSliceData remembered;
    const bool foundRemembered = slicePersistence.loadSliceData (result.contentKey, remembered);

    if (foundRemembered && remembered.slicePositions.size() >= 2)
    {
        result.slicePositions = std::move (remembered.slicePositions);
        result.sliceState = remembered.parameterState;
        result.customSettings = remembered.customSettings;
        return true;
    }

    if (threadShouldExit())
        return true;

    if (OP1DrumKitLoader::isOP1DrumKit (file))
    {
        OP1DrumKitLoader kit;

        if (kit.load (file) && ! kit.sliceStarts.empty())
        {
            result.slicePositions = positionsFromSlices (kit.sliceStarts, kit.sliceEnds);
            result.sliceState = makeImportState ("OP1State", kit.sliceStarts.size());
        }
    }

    if (result.slicePositions.empty())
        result.slicePositions = makeEvenGrid (currentSliceCount);

    // Remembered settings without usable positions still belong to this sample.
    if (foundRemembered)
    {
        result.sliceState = remembered.parameterState;
        result.customSettings = remembered.customSettings;
    }

    return true;
}

void FilePreloadThread::run()
{
    auto result = std::make_shared<PreloadResult>();
    result->file = file;
    result->requestId = requestId;

    // Only a plain file is loaded: a pipe or device named like a sample would block
    // every reader below, and this thread with them.
    if (! UntrustedInput::isRegularFile (file))
    {
        deliverResult (result);
        return;
    }

    // Memory running out anywhere in the load fails the load, like an unreadable file;
    // whatever is loaded already stays.
    try
    {
        if (loadRenoiseInstrument (*result))
        {
            deliverResult (result);
            return;
        }

        if (threadShouldExit())
            return;

        loadPlainAudio (*result);
    }
    catch (const std::bad_alloc&)
    {
        result = std::make_shared<PreloadResult>();
        result->file = file;
        result->requestId = requestId;
    }

    deliverResult (result);
}
