#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "TempFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Names that are UTF-8 and are listed, and names that are not (Latin-1 bytes before an
// ASCII byte, a stray continuation byte, a sequence cut off at the end) and are left out.
const std::vector<std::string> utf8Names = { "break.wav", "voil\xc3\xa0 break_140bpm.wav", "\xf0\x9f\xa5\x81 kit" };
const std::vector<std::string> otherNames = { "voil\xe0 break_140bpm.wav", "\xc0 a.wav", "\xf0 b.wav", "\x80 c.wav", "cut\xc3" };

// A folder holding an empty file of every name above, made from the raw bytes.
struct MixedNamesFolder
{
    MixedNamesFolder()
    {
        for (const auto* names : { &utf8Names, &otherNames })
            for (const auto& name : *names)
                if (auto* f = std::fopen ((folder.dir.getFullPathName().toStdString() + "/" + name).c_str(), "wb"))
                    std::fclose (f);
    }

    TempFolder folder { "kavrol-dir-names-" };
};

std::vector<std::string> sorted (std::vector<std::string> names)
{
    std::sort (names.begin(), names.end());
    return names;
}

std::vector<std::string> entryNamesOf (const juce::Array<juce::File>& files)
{
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back (f.getFileName().toStdString());
    return sorted (names);
}

template <typename ReadEntry>
std::vector<std::string> listWith (const juce::File& folder, ReadEntry readEntry)
{
    std::vector<std::string> names;
    if (auto* dir = ::opendir (folder.getFullPathName().toRawUTF8()))
    {
        while (const auto* entry = readEntry (dir))
            if (std::string (entry->d_name) != "." && std::string (entry->d_name) != "..")
                names.push_back (entry->d_name);
        ::closedir (dir);
    }
    return sorted (names);
}
} // namespace

// The framework turns every name a folder listing gives into a string as if it were UTF-8,
// and overruns the string's buffer on other bytes (its browser shows the LOAD button's
// folder that way): names that are not UTF-8 never reach it, and the rest all do.
TEST (Utf8DirectoryEntries, FrameworkListingsLeaveOutNamesThatAreNotUtf8)
{
    MixedNamesFolder mixed;
    const auto& dir = mixed.folder.dir;
    const auto expected = sorted (utf8Names);

    juce::Array<juce::File> iterated;
    for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFilesAndDirectories))
        iterated.add (entry.getFile());
    EXPECT_EQ (entryNamesOf (iterated), expected) << "directory iterator";

    EXPECT_EQ (entryNamesOf (dir.findChildFiles (juce::File::findFiles, false)), expected) << "child files";

    // The list the file browser shows, filled on its own thread.
    juce::TimeSliceThread thread ("listing");
    thread.startThread();
    {
        juce::DirectoryContentsList list (nullptr, thread);
        list.setDirectory (dir, true, true);

        // A hang guard, not a speed bound: the listing takes milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (list.isStillLoading() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        ASSERT_FALSE (list.isStillLoading());
        juce::Array<juce::File> listed;
        for (int i = 0; i < list.getNumFiles(); ++i)
            listed.add (list.getFile (i));
        EXPECT_EQ (entryNamesOf (listed), expected) << "file browser's list";
    }
    thread.stopThread (1000);
}

// Both forms of the system's call leave such names out, so the program's own listings made
// with either agree with the framework's.
TEST (Utf8DirectoryEntries, BothReadCallsLeaveOutNamesThatAreNotUtf8)
{
    MixedNamesFolder mixed;
    const auto expected = sorted (utf8Names);

    EXPECT_EQ (listWith (mixed.folder.dir, [] (DIR* d) { return ::readdir (d); }), expected);
    EXPECT_EQ (listWith (mixed.folder.dir, [] (DIR* d) { return ::readdir64 (d); }), expected);
}
