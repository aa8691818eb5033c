#include "EditorLoadingTestSupport.h"
#include "io/ByteRelay.h"
#include "WorkMeters.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

// The start-up with a saved state: the window comes first, the state's sample is decoded
// and hashed off the message thread and drawn when it arrives, with the slices and
// settings the state gave; the folder beside it is not listed on the message thread.

using namespace editor_test;

namespace
{

// Holds the hash of one file (and with it the end of that file's decode and hash) until
// opened; any other file is hashed as usual.
struct HashGate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::thread::id enteredOn;

    void install (KavrolAudioProcessor& p, const juce::File& held)
    {
        p.contentHashing.hash = [this, held] (const juce::File& file, const std::function<bool()>& shouldStop, ByteRelay& relay)
        {
            if (file == held)
            {
                std::unique_lock<std::mutex> lock (mutex);
                entered = true;
                enteredOn = std::this_thread::get_id();
                changed.notify_all();
                // Asking whether to stop counts as progress: the wait is never taken for a
                // stuck read.
                while (! open && ! shouldStop())
                    changed.wait_for (lock, std::chrono::milliseconds (2));
            }
            return SlicePersistence::computeContentKey (file, shouldStop, relay);
        };
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }

    bool waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::milliseconds (WorkMeters::hangGuardMs), [this] { return entered; });
    }
};

// Opens the gate when the test ends, however it ends.
struct ReleaseAtEnd
{
    HashGate& gate;
    ~ReleaseAtEnd() { gate.release(); }
};

struct RestoreFixture : LoadingFixture
{
    // A state saved by a processor that had the file loaded with these boundaries and
    // "sourceBPM" at 100.
    juce::MemoryBlock savedStateWith (const juce::File& file, const std::vector<float>& boundaries) const
    {
        KavrolAudioProcessor before;
        before.stopTimer();
        EXPECT_TRUE (before.loadAudioFileIntoEngine (file));
        before.installSlicePositions (boundaries);
        auto& tempo = *before.valueTreeState.getParameter ("sourceBPM");
        tempo.setValueNotifyingHost (tempo.convertTo0to1 (100.0f));
        juce::MemoryBlock block;
        before.getStateInformation (block);
        return block;
    }

    // A fresh processor, as the application makes it at start-up (no window yet).
    void newProcessor()
    {
        editor.reset();
        pump (20);
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (44100.0, 512);
    }

    void restore (const juce::MemoryBlock& block) const
    {
        processor->setStateInformation (block.getData(), (int) block.getSize());
    }

    std::unique_ptr<juce::XmlElement> savedXml() const
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    }

    static juce::String textOf (const std::vector<float>& boundaries)
    {
        juce::StringArray pieces;
        for (auto b : boundaries)
            pieces.add (juce::String (b, 6));
        return pieces.joinIntoString (",");
    }
};

// A 16-bit stereo WAV whose data is a hole of the given size (read as silence): large to
// read, nothing on disk.
juce::File writeSparseWav (const juce::File& file, juce::uint32 dataBytes)
{
    juce::MemoryOutputStream header;
    header.write ("RIFF", 4);
    header.writeInt ((int) (36 + dataBytes));
    header.write ("WAVEfmt ", 8);
    header.writeInt (16);
    header.writeShort (1);          // PCM
    header.writeShort (2);          // channels
    header.writeInt (44100);
    header.writeInt (44100 * 4);    // bytes per second
    header.writeShort (4);          // bytes per frame
    header.writeShort (16);         // bits
    header.write ("data", 4);
    header.writeInt ((int) dataBytes);

    file.replaceWithData (header.getData(), header.getDataSize());
    EXPECT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) (header.getDataSize() + dataBytes)), 0);
    return file;
}
} // namespace

// The window is made while the state's sample is still being read (its hash held back):
// nothing of it is installed yet, and a state saved meanwhile names the file and its
// slices. Once it arrives, the window draws it with the state's slices, and "numSlices"
// is their count.
TEST_F (RestoreFixture, TheWindowComesBeforeTheRestoredSampleWhichItDrawsOnArrival)
{
    const auto loop = writeWav ("loop.wav", 1.0, 1, 2);
    const std::vector<float> boundaries { 0.0f, 0.2f, 0.45f, 0.7f, 1.0f };
    const auto block = savedStateWith (loop, boundaries);

    newProcessor();
    HashGate gate;
    const ReleaseAtEnd releaseAtEnd { gate };
    gate.install (*processor, loop);

    restore (block);
    ASSERT_TRUE (gate.waitUntilEntered());
    EXPECT_NE (gate.enteredOn, std::this_thread::get_id());
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), 0);

    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    pump (100);
    EXPECT_TRUE (processor->isRestoringSample());
    EXPECT_TRUE (editor->loadedFilePath.isEmpty());
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), 0);

    // Saved now (the stand-alone saves when it quits): the file and its slices are named.
    {
        const auto xml = savedXml();
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("loadedFile"), loop.getFullPathName());
        EXPECT_EQ (xml->getStringAttribute ("slicePositions"), textOf (boundaries));
    }

    gate.release();
    ASSERT_TRUE (pumpUntil ([&] { return editor->loadedFilePath == loop.getFullPathName(); }));
    EXPECT_FALSE (processor->isRestoringSample());
    EXPECT_EQ (processor->loadedFilePath, loop.getFullPathName());
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), 44100);
    EXPECT_EQ (processor->sliceEngine.getSlicePositions(), boundaries);
    EXPECT_EQ ((int) raw ("numSlices"), 4);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);
    EXPECT_EQ (editor->waveform.getMarkers(), boundaries);
    EXPECT_EQ (shownName(), "loop.wav");
    EXPECT_EQ (editor->loadedContentKey, SlicePersistence::computeContentKey (loop));
    EXPECT_TRUE (editor->prevButton.isEnabled());

    // And the state saved now is the one restored.
    const auto xml = savedXml();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("loadedFile"), loop.getFullPathName());
    EXPECT_EQ (xml->getStringAttribute ("slicePositions"), textOf (boundaries));
}

// The message thread reads none of a large restored sample: neither the restore nor the
// window's construction decodes or hashes it, and the window does not list its folder.
TEST_F (RestoreFixture, TheStartUpReadsNoneOfTheSampleAndListsNoFolderOnTheMessageThread)
{
    constexpr juce::uint32 dataBytes = 16u << 20;
    const auto big = writeSparseWav (samples.file ("big.wav"), dataBytes);
    for (int i = 0; i < 50; ++i)
        writeWav ("n" + juce::String (i) + ".wav", 0.05, i + 2);
    const auto block = savedStateWith (big, { 0.0f, 0.5f, 1.0f });

    newProcessor();
    const auto readBefore = WorkMeters::bytesReadByThisThread();
    ASSERT_GE (readBefore, 0) << "the system does not count a thread's reads";
    const auto listingsBefore = SampleFolderListing::getCountsOnMessageThread();

    restore (block);
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    ASSERT_TRUE (pumpUntil ([&] { return editor->loadedFilePath == big.getFullPathName() && isSettled(); }, 60000));

    const auto read = WorkMeters::bytesReadByThisThread() - readBefore;
    EXPECT_LT (read, (juce::int64) dataBytes / 16) << "the message thread read " << read << " bytes";
    EXPECT_EQ (SampleFolderListing::getCountsOnMessageThread().listings, listingsBefore.listings);
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), (int) (dataBytes / 4));
    EXPECT_EQ (editor->scanFolderFiles().size(), 51);
    EXPECT_EQ (editor->fileScrubSlider.getMaximum(), 50.0);
}

// What the user loads while the restored sample is still being read wins over it, and so
// does a state restored after it: the first restore's sample is never installed.
TEST_F (RestoreFixture, ALoadOrAnotherRestoreBeforeTheSampleArrivesWins)
{
    const auto slow = writeWav ("slow.wav", 1.0, 1);
    const auto picked = writeWav ("picked.wav", 0.5, 2);
    const auto other = writeWav ("other.wav", 0.25, 3);
    const auto slowState = savedStateWith (slow, { 0.0f, 0.5f, 1.0f });
    const auto otherState = savedStateWith (other, { 0.0f, 0.3f, 0.6f, 1.0f });

    // (-1: the count a load gives, not looked at here)
    struct Row { const char* what; std::function<void (RestoreFixture&)> overtake; juce::File winner; int slices; };
    const Row rows[] = {
        { "a load through the window", [&] (RestoreFixture& f) { f.load (picked); }, picked, -1 },
        { "another restore", [&] (RestoreFixture& f) { f.restore (otherState); }, other, 3 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        newProcessor();
        HashGate gate;
        const ReleaseAtEnd releaseAtEnd { gate };
        gate.install (*processor, slow);
        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);

        restore (slowState);
        ASSERT_TRUE (gate.waitUntilEntered());
        row.overtake (*this);
        gate.release();

        ASSERT_TRUE (pumpUntil ([&] { return ! processor->isRestoringSample() && isSettled()
                                             && editor->loadedFilePath == row.winner.getFullPathName(); }));
        pump (100);
        EXPECT_EQ (processor->loadedFilePath, row.winner.getFullPathName());
        EXPECT_EQ (editor->loadedFilePath, row.winner.getFullPathName());
        if (row.slices >= 0)
        {
            EXPECT_EQ (processor->sliceEngine.getNumSlices(), row.slices);
        }
        const auto xml = savedXml();
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getStringAttribute ("loadedFile"), row.winner.getFullPathName());
    }
}

// A restored state whose file cannot be decoded leaves the processor as it was: nothing
// is installed, and a saved state still names the file, as the restored one did.
TEST_F (RestoreFixture, ARestoredSampleThatCannotBeReadLeavesEverythingAsItWas)
{
    const auto loop = writeWav ("loop.wav", 0.5, 1);
    const auto block = savedStateWith (loop, { 0.0f, 0.5f, 1.0f });
    ASSERT_TRUE (writeCorrupt ("loop.wav").existsAsFile());

    newProcessor();
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    restore (block);
    ASSERT_TRUE (pumpUntil ([&] { return ! processor->isRestoringSample(); }));
    pump (50);

    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), 0);
    EXPECT_TRUE (processor->loadedFilePath.isEmpty());
    EXPECT_TRUE (editor->loadedFilePath.isEmpty());
    const auto xml = savedXml();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("loadedFile"), loop.getFullPathName());
}
