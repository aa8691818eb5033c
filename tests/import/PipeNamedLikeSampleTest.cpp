#include <gtest/gtest.h>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "import/FilePreloadThread.h"
#include "import/OP1DrumKitLoader.h"
#include "import/RenoiseInstrumentLoader.h"
#include "import/SlicePersistence.h"
#include "processor/KavrolAudioProcessor.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Runs the work on a thread of its own while watching the pipe: opening its writing end
// without blocking succeeds only while someone has it open for reading, which a reader
// of a pipe without a writer stays in for ever. Such a reader is released (it then
// reads the end of the data) and the catch is reported, so the test fails rather than
// hangs.
bool workOpensPipe (const juce::File& pipe, const std::function<void()>& work)
{
    std::atomic<bool> finished { false };
    std::thread worker ([&] { work(); finished = true; });
    bool caught = false;

    while (! finished)
    {
        const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
        {
            caught = true;
            ::close (fd);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    worker.join();
    return caught;
}

juce::File makePipe (const TempFolder& folder, const char* name)
{
    const auto file = folder.file (name);
    return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0 ? file : juce::File();
}
} // namespace

// A pipe named like a sample, an instrument or a kit is no file to load: every reader
// refuses it without opening it, and the loading thread delivers a failed result.
TEST (PipeNamedLikeSample, EveryReaderRefusesItWithoutOpeningIt)
{
    SliceFolderSandbox sandbox ("kavrol-pipe-");
    KavrolAudioProcessor processor;
    processor.stopTimer();

    struct Case
    {
        const char* name;
        const char* fileName;
        std::function<bool (const juce::File&)> refuses;
    };

    const Case cases[] = {
        { "content key", "loop.wav", [] (const juce::File& f) { return SlicePersistence::computeContentKey (f).isEmpty(); } },
        { "decode and hash", "loop.flac", [&processor] (const juce::File& f)
          {
              juce::AudioBuffer<float> buffer;
              double rate = 0.0, bpm = 0.0;
              juce::String key;
              return ! processor.decodeAndHashAudioFile (f, buffer, rate, bpm, key);
          } },
        { "instrument check", "drums.xrni", [] (const juce::File& f) { return ! RenoiseInstrumentLoader::isRenoiseInstrument (f); } },
        { "instrument load", "drums.xrni", [] (const juce::File& f) { RenoiseInstrumentLoader loader; return ! loader.load (f); } },
        { "kit check", "kit.aif", [] (const juce::File& f) { return ! OP1DrumKitLoader::isOP1DrumKit (f); } },
        { "kit load", "kit.aif", [] (const juce::File& f) { OP1DrumKitLoader kit; return ! kit.load (f); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder folder ("kavrol-pipe-case-");
        const auto pipe = makePipe (folder, c.fileName);
        ASSERT_NE (pipe, juce::File());

        bool refused = false;
        EXPECT_FALSE (workOpensPipe (pipe, [&] { refused = c.refuses (pipe); }));
        EXPECT_TRUE (refused);
    }

    // The loading thread delivers a failed result for each kind of name.
    SlicePersistence persistence;

    for (const auto* fileName : { "loop.wav", "drums.xrni", "kit.aif" })
    {
        SCOPED_TRACE (fileName);
        TempFolder folder ("kavrol-pipe-case-");
        const auto pipe = makePipe (folder, fileName);
        ASSERT_NE (pipe, juce::File());

        std::shared_ptr<PreloadResult> result;
        FilePreloadThread thread (processor.makeFileDecoder(), persistence, pipe, 8,
                                  [&result] (std::shared_ptr<PreloadResult> r) { result = std::move (r); }, 1);

        EXPECT_FALSE (workOpensPipe (pipe, [&thread]
        {
            thread.startThread();
            thread.waitForThreadToExit (-1);
        }));

        ASSERT_TRUE (WorkMeters::pumpUntil ([&result] { return result != nullptr; }));
        EXPECT_FALSE (result->success);
    }
}
