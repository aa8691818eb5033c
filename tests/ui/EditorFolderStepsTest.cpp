#include "EditorLoadingTestSupport.h"

#include <unistd.h>

// Steps and scrubs through the loaded file's folder take the folder's kept listing: the
// message thread neither lists the folder nor looks at its entries on disk, and a folder
// that changes is listed again (off the message thread) before the next step goes on.

using namespace editor_test;

namespace
{
struct MessageThreadFolderWork
{
    SampleFolderListing::Counts start = SampleFolderListing::getCountsOnMessageThread();

    juce::int64 listings() const { return SampleFolderListing::getCountsOnMessageThread().listings - start.listings; }
    juce::int64 entryLookups() const
    {
        return SampleFolderListing::getCountsOnMessageThread().entryLookups - start.entryLookups;
    }
};

// Hard links to one small WAV under many names, among many files that are no samples.
struct CrowdedFolder
{
    static void fill (const LoadingFixture& fixture, const juce::File& source, int links, int others)
    {
        for (int i = 0; i < links; ++i)
        {
            const auto name = fixture.samples.file ("m" + juce::String (i).paddedLeft ('0', 4) + ".wav");
            ASSERT_EQ (::link (source.getFullPathName().toRawUTF8(), name.getFullPathName().toRawUTF8()), 0);
        }
        for (int i = 0; i < others; ++i)
            fixture.samples.file ("notes" + juce::String (i) + ".txt").replaceWithText ("x");
        fixture.samples.file ("sub.wav").createDirectory();
    }
};
} // namespace

// In a folder of many entries, each step (arrows, buttons, the tunnel's road), each scrub
// position and each navigator request is taken at once from the listing kept since the
// load: no listing and no look at an entry on the message thread.
TEST_F (LoadingFixture, StepsAndScrubsTakeTheFoldersKeptListing)
{
    const auto a = writeWav ("a.wav", 0.2, 1);
    const auto b = writeWav ("b.wav", 0.2, 2);
    const auto c = writeWav ("c.wav", 0.2, 3);
    CrowdedFolder::fill (*this, c, 200, 300);
    backdateFolder();
    load (a);

    const auto folder = samples.dir;
    ASSERT_EQ (editor->scanFolderFiles().size(), 203);
    EXPECT_TRUE (editor->fileScrubSlider.isEnabled());
    EXPECT_EQ (editor->fileScrubSlider.getMaximum(), 202.0);

    const MessageThreadFolderWork work;

    struct Step { int step; const juce::File* expected; };
    for (const auto& s : { Step { 1, &b }, Step { -1, &a }, Step { 1, &b }, Step { 1, &c }, Step { -2, &a } })
    {
        SCOPED_TRACE (s.expected->getFileName());
        editor->stepFile (s.step);
        // Taken at once, with nothing to wait for.
        EXPECT_TRUE (editor->isPreloading);
        EXPECT_EQ (editor->pendingFolderStep, 0);
        ASSERT_TRUE (waitUntilLoaded (*s.expected));
        EXPECT_EQ ((int) editor->fileScrubSlider.getValue(), editor->scanFolderFiles().indexOf (*s.expected));
    }

    // Scrubbing and the navigator's requests.
    editor->fileScrubSlider.setValue (2.0, juce::sendNotificationSync);
    ASSERT_TRUE (waitUntilLoaded (c));
    processor->postFileNavigatorRequest (0.0f);
    ASSERT_TRUE (waitUntilLoaded (a));

    EXPECT_EQ (work.listings(), 0);
    EXPECT_EQ (work.entryLookups(), 0);
}

// A file added to the folder, or removed from it, is seen by the next step: the step waits
// for the new listing, made off the message thread, and then goes on.
TEST_F (LoadingFixture, AFolderThatChangesIsSeenByTheNextStep)
{
    const auto a = writeWav ("a.wav", 0.2, 1);
    const auto c = writeWav ("c.wav", 0.2, 3);
    backdateFolder();
    load (a);
    ASSERT_EQ (editor->scanFolderFiles().size(), 2);

    const MessageThreadFolderWork work;

    struct Change
    {
        const char* what;
        std::function<void()> change;
        int step;
        juce::String expected;
        int listed;
    };
    const Change changes[] = {
        { "a file added", [&] { writeWav ("b.wav", 0.2, 2); }, 1, "b.wav", 3 },
        { "the next one removed", [&] { ASSERT_TRUE (c.deleteFile()); }, 1, "a.wav", 2 },
        { "two added before", [&] { writeWav ("0.wav", 0.2, 4); writeWav ("00.wav", 0.2, 5); }, -1, "00.wav", 4 },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.what);
        change.change();
        backdateFolder();
        editor->stepFile (change.step);
        ASSERT_TRUE (waitUntilLoaded (samples.file (change.expected)));
        EXPECT_EQ (editor->scanFolderFiles().size(), change.listed);
        EXPECT_EQ (editor->fileScrubSlider.getMaximum(), (double) change.listed - 1.0);
    }

    EXPECT_EQ (work.listings(), 0);
    EXPECT_EQ (work.entryLookups(), 0);
}

// Quick presses while the folder is being listed are not lost: they add up and are taken
// together once the listing has arrived. A load asked for meanwhile wins over them.
TEST_F (LoadingFixture, StepsAskedForWhileTheFolderIsListedAddUp)
{
    juce::Array<juce::File> files;
    for (int i = 0; i < 6; ++i)
        files.add (writeWav ("s" + juce::String (i) + ".wav", 0.2, i + 1));
    backdateFolder();
    load (files[0]);

    // A change the kept listing has not seen: the presses wait for the new one.
    writeWav ("s9.wav", 0.2, 9);
    backdateFolder();
    editor->stepFile (1);
    editor->stepFile (1);
    editor->stepFile (1);
    EXPECT_FALSE (editor->isPreloading);
    ASSERT_TRUE (waitUntilLoaded (files[3]));

    writeWav ("s8.wav", 0.2, 8);
    backdateFolder();
    editor->stepFile (1);
    ASSERT_TRUE (editor->loadFile (files[5]));
    ASSERT_TRUE (waitUntilLoaded (files[5]));
    pump (50);
    EXPECT_EQ (editor->loadedFilePath, files[5].getFullPathName());
}
