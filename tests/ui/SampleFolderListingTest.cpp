#include <gtest/gtest.h>

#include "ui/SampleFolderListing.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The editor's folder listing: what it keeps, what it looks at on disk, and when it lists
// again.

namespace
{

// Dates the folder's last change some seconds back (a different time each call), so that
// a listing of it is trusted.
void backdate (const juce::File& folder)
{
    static int secondsBack = 100;
    secondsBack -= 5;
    timespec times[2] {};
    ::clock_gettime (CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= secondsBack;
    times[1] = times[0];
    ASSERT_EQ (::utimensat (AT_FDCWD, folder.getFullPathName().toRawUTF8(), times, 0), 0);
}

struct Arrivals
{
    int count = 0;
    SampleFolderListing::ListingPtr last;
};
} // namespace

// Every name is tested for a supported extension before anything else: a big folder of
// other files costs no look at the disk per entry, and only entries whose kind the folder
// itself does not tell (links) are looked at. Folders named like samples, links to
// folders and links to nothing are left out; hidden files are listed.
TEST (SampleFolderListing, NamesAreTestedBeforeTheDiskAndOnlyLinksAreLookedAt)
{
    TempFolder folder ("kavrol_listing_");
    const auto touch = [&] (const char* name) { folder.file (name).replaceWithText ("x"); };

    touch ("a.wav");
    touch ("B.WAV");
    touch (".hidden.mp3");
    touch ("kit.xrni");
    touch ("noext");
    touch ("take.wav.bak");
    folder.file ("folder.wav").createDirectory();
    const auto link = [&] (const char* target, const char* name)
    {
        ASSERT_EQ (::symlink (target, folder.file (name).getFullPathName().toRawUTF8()), 0) << name;
    };
    link ("a.wav", "link.flac");
    link ("folder.wav", "dirlink.ogg");
    link ("gone.wav", "dangling.aif");
    link ("a.wav", "link.txt");
    for (int i = 0; i < 500; ++i)
        touch (("notes_" + juce::String (i) + ".txt").toRawUTF8());

    const auto before = SampleFolderListing::getCounts();
    const auto listing = SampleFolderListing::listFolder (folder.dir);
    const auto after = SampleFolderListing::getCounts();

    ASSERT_NE (listing, nullptr);
    EXPECT_EQ (namesOf (listing->files), juce::StringArray ({ ".hidden.mp3", "a.wav", "B.WAV", "kit.xrni", "link.flac" }));
    EXPECT_EQ (after.listings - before.listings, 1);
    // The three links with a supported name (a file system that tells no kinds at all
    // would have all seven entries with such a name looked at, and no more).
    EXPECT_GE (after.entryLookups - before.entryLookups, 3);
    EXPECT_LE (after.entryLookups - before.entryLookups, 7);

    EXPECT_EQ (listing->indexOf (folder.file ("B.WAV")), 2);
    EXPECT_EQ (listing->indexOf (folder.file ("b.wav")), -1);
    EXPECT_EQ (listing->indexOf (folder.file ("notes_1.txt")), -1);

    // A folder that cannot be read gives an empty listing.
    const auto missing = SampleFolderListing::listFolder (folder.file ("nothing here"));
    ASSERT_NE (missing, nullptr);
    EXPECT_TRUE (missing->files.isEmpty());
}

TEST (SampleFolderListing, ExtensionsAreSupportedInAnyLetterCase)
{
    struct Case { const char* name; bool supported; };
    const Case cases[] = {
        { "a.wav", true }, { "a.WAV", true }, { "a.Mp3", true }, { "a.aiff", true }, { "a.AIF", true },
        { "a.flac", true }, { "a.ogg", true }, { "a.xrni", true }, { ".wav", true },
        { "a.wave", false }, { "a.wav.txt", false }, { "wav", false }, { "a.", false }, { "", false },
        { "a.w\xc3\xa0v", false },
    };
    for (const auto& c : cases)
    {
        const auto name = juce::String::fromUTF8 (c.name);
        EXPECT_EQ (SampleFolderListing::hasSupportedExtension (c.name, std::strlen (c.name)), c.supported) << c.name;
        EXPECT_EQ (SampleFolderListing::hasSupportedExtension (name), c.supported) << c.name;
    }
}

// A kept listing is used while the folder is unchanged; a change of the folder (a file
// added, or its time set) makes the next look ask for a new listing, and so does a
// listing taken just after a change, which could miss another change of the same
// instant.
TEST (SampleFolderListing, AKeptListingIsUsedUntilTheFolderChanges)
{
    TempFolder folder ("kavrol_listing_");
    folder.file ("a.wav").replaceWithText ("x");
    folder.file ("c.wav").replaceWithText ("x");

    Arrivals arrivals;
    SampleFolderListing listing ([&] (SampleFolderListing::ListingPtr l)
    {
        ++arrivals.count;
        arrivals.last = std::move (l);
    });

    const auto arrive = [&] (int count)
    {
        return WorkMeters::pumpUntil ([&] { return arrivals.count >= count && ! listing.isBusy(); });
    };

    // Written a moment ago: the listing that arrives is kept but not trusted.
    EXPECT_EQ (listing.getCurrent (folder.dir), nullptr);
    EXPECT_TRUE (listing.isBusy());
    ASSERT_TRUE (arrive (1));
    EXPECT_EQ (namesOf (arrivals.last->files), juce::StringArray ({ "a.wav", "c.wav" }));
    EXPECT_EQ (listing.getKept (folder.dir), arrivals.last);
    EXPECT_EQ (listing.getKept (folder.file ("other")), nullptr);
    EXPECT_EQ (listing.getCurrent (folder.dir), nullptr);
    ASSERT_TRUE (arrive (2));

    // Once the folder's last change lies back, the next listing is used as it is, with
    // no further listing and no look at any entry.
    backdate (folder.dir);
    EXPECT_EQ (listing.getCurrent (folder.dir), nullptr);
    ASSERT_TRUE (arrive (3));
    const auto counts = SampleFolderListing::getCounts();
    const auto trusted = listing.getCurrent (folder.dir);
    ASSERT_NE (trusted, nullptr);
    EXPECT_EQ (trusted, listing.getCurrent (folder.dir));
    EXPECT_FALSE (listing.isBusy());
    EXPECT_EQ (SampleFolderListing::getCounts().listings, counts.listings);

    // A file added: the next look asks for a listing, which has it.
    folder.file ("b.wav").replaceWithText ("x");
    backdate (folder.dir);
    EXPECT_EQ (listing.getCurrent (folder.dir), nullptr);
    ASSERT_TRUE (arrive (4));
    EXPECT_EQ (namesOf (arrivals.last->files), juce::StringArray ({ "a.wav", "b.wav", "c.wav" }));
    EXPECT_NE (listing.getCurrent (folder.dir), nullptr);

    // A file removed, likewise.
    ASSERT_TRUE (folder.file ("a.wav").deleteFile());
    backdate (folder.dir);
    EXPECT_EQ (listing.getCurrent (folder.dir), nullptr);
    ASSERT_TRUE (arrive (5));
    EXPECT_EQ (namesOf (arrivals.last->files), juce::StringArray ({ "b.wav", "c.wav" }));

    // Another folder is another listing; the one kept before is not current for it.
    TempFolder other ("kavrol_listing_");
    other.file ("z.ogg").replaceWithText ("x");
    EXPECT_EQ (listing.getCurrent (other.dir), nullptr);
    ASSERT_TRUE (arrive (6));
    EXPECT_EQ (namesOf (arrivals.last->files), juce::StringArray ({ "z.ogg" }));
    EXPECT_EQ (listing.getKept (folder.dir), nullptr);
}

// Asked for one folder and then for another before the first listing is done, the
// listing that arrives last is of the folder asked for last.
TEST (SampleFolderListing, TheFolderAskedForLastIsTheOneKept)
{
    TempFolder first ("kavrol_listing_"), second ("kavrol_listing_");
    for (int i = 0; i < 3000; ++i)
        first.file ("f" + juce::String (i) + ".wav").replaceWithText ("x");
    second.file ("s.wav").replaceWithText ("x");

    Arrivals arrivals;
    SampleFolderListing listing ([&] (SampleFolderListing::ListingPtr l)
    {
        ++arrivals.count;
        arrivals.last = std::move (l);
    });

    listing.request (first.dir);
    listing.request (second.dir);
    ASSERT_TRUE (WorkMeters::pumpUntil ([&] { return ! listing.isBusy(); }));
    ASSERT_NE (arrivals.last, nullptr);
    EXPECT_EQ (arrivals.last->folder, second.dir);
    EXPECT_EQ (namesOf (arrivals.last->files), juce::StringArray ({ "s.wav" }));
    EXPECT_EQ (listing.getKept (second.dir), arrivals.last);
}
