#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

// The supported samples of the loaded file's folder, listed on a thread of its own and
// kept. Stepping and scrubbing through a folder of many thousand loops then costs the
// message thread one look at the folder's modification time and a look-up in the kept
// list, never a listing.
//
// A kept listing is current while the folder is the same folder with the same
// modification time as when the listing began, and the listing was not taken so soon
// after a change that another change within the same tick of the file system's clock
// could be missing from it. A current listing older than maxAgeMs is still used, and
// listed again in the background (for file systems whose times are not to be trusted).
// A listing that is not current is asked for again; whoever needs it waits for its
// arrival, which is reported on the message thread.
//
// The listing itself reads the folder once. Each name is tested for a supported
// extension first; only such names cost anything more, and only an entry whose kind
// the listing does not tell (a symbolic link, a file system that gives no kinds) is
// looked at on disk.
class SampleFolderListing : private juce::Thread,
                            private juce::AsyncUpdater
{
public:
    // One listing: the supported files directly inside a folder, in the editor's order
    // (names compared without regard to case, by code point after conversion to upper case).
    struct Listing
    {
        juce::File folder;
        juce::Array<juce::File> files;
        // The folder as it was when the listing began: its identity and modification
        // time (nanoseconds), or invalid when it could not be looked at.
        struct Stamp
        {
            bool valid = false;
            juce::uint64 device = 0, inode = 0;
            juce::int64 modifiedNs = 0;
            bool operator== (const Stamp& other) const noexcept
            {
                return valid && other.valid && device == other.device && inode == other.inode
                       && modifiedNs == other.modifiedNs;
            }
        };
        Stamp stamp;
        // The folder had changed so shortly before the listing began that a change within
        // the same tick of its clock could be missing from it.
        bool takenJustAfterAChange = true;
        juce::uint32 listedAtMs = 0;   // juce::Time::getMillisecondCounter() when it began

        // Index of the file (its exact path) in `files`; -1 when it is not listed.
        int indexOf (const juce::File& file) const;

        std::unordered_map<juce::String, int> indexByPath;
    };

    using ListingPtr = std::shared_ptr<const Listing>;

    // `onArrival` runs on the message thread with each listing that arrives.
    explicit SampleFolderListing (std::function<void (ListingPtr)> onArrival);
    // Stops the listing thread and waits for it: the object never goes while it runs.
    ~SampleFolderListing() override;

    // Message thread. The kept listing of `folder` when it is current (see above);
    // otherwise nothing, and a new listing of the folder is asked for.
    ListingPtr getCurrent (const juce::File& folder);
    // Message thread. The kept listing of `folder` whether or not it is current; nothing
    // when the listing kept is of another folder, or there is none.
    ListingPtr getKept (const juce::File& folder) const;
    // Message thread. Asks for a listing of `folder` unless one is already under way.
    void request (const juce::File& folder);
    // Message thread. A listing was asked for and has not arrived yet.
    bool isBusy() const noexcept { return busy; }

    // Lists `folder` on the calling thread; nothing when `shouldStop` (asked now and then)
    // says so. A folder that cannot be read gives an empty listing.
    static std::shared_ptr<Listing> listFolder (const juce::File& folder, const std::function<bool()>& shouldStop = {});
    // The folder's identity and modification time now (one look at the disk).
    static Listing::Stamp stampOf (const juce::File& folder);

    // A name ending in ".wav", ".mp3", ".aiff", ".aif", ".flac", ".ogg" or ".xrni", in any
    // letter case. Looks at the name only.
    static bool hasSupportedExtension (const juce::String& fileName);
    static bool hasSupportedExtension (const char* name, size_t length);
    // The listing's order of two file names.
    static bool compareNames (const juce::String& first, const juce::String& second);

    // Folder listings and looks at single entries on disk made so far, in all and on the
    // message thread: what a test counts to show that the message thread lists nothing.
    struct Counts
    {
        juce::int64 listings = 0, entryLookups = 0;
    };
    static Counts getCounts();
    static Counts getCountsOnMessageThread();

    static constexpr int maxAgeMs = 10000;
    // How long after a change of the folder a listing still counts as taken just after it.
    static constexpr juce::int64 settleNs = (juce::int64) 2000 * 1000 * 1000;

private:
    void run() override;
    void handleAsyncUpdate() override;

    std::function<void (ListingPtr)> onArrival;

    // Message thread only.
    ListingPtr kept;
    bool busy = false;
    juce::File busyFolder;

    // Shared with the listing thread.
    std::mutex mutex;
    juce::File requestedFolder;
    juce::uint64 requestSerial = 0;
    juce::uint64 startedSerial = 0;
    std::shared_ptr<const Listing> finished;
    juce::uint64 finishedSerial = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SampleFolderListing)
};
