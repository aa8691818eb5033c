#include "ui/SampleFolderListing.h"
#include "io/UntrustedInput.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <dirent.h>
 #include <sys/stat.h>
#endif

namespace
{
    std::atomic<juce::int64> listingsMade { 0 }, listingsOnMessageThread { 0 };
    std::atomic<juce::int64> entryLookupsMade { 0 }, entryLookupsOnMessageThread { 0 };

    bool onMessageThread()
    {
        return juce::MessageManager::existsAndIsCurrentThread();
    }

    void countListing()
    {
        listingsMade.fetch_add (1, std::memory_order_relaxed);
        if (onMessageThread())
            listingsOnMessageThread.fetch_add (1, std::memory_order_relaxed);
    }

    void countEntryLookup (bool messageThread)
    {
        entryLookupsMade.fetch_add (1, std::memory_order_relaxed);
        if (messageThread)
            entryLookupsOnMessageThread.fetch_add (1, std::memory_order_relaxed);
    }

    juce::int64 wallClockNs()
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME, &now);
        return (juce::int64) now.tv_sec * 1000000000 + (juce::int64) now.tv_nsec;
    }

    constexpr const char* supportedExtensions[] = { "wav", "mp3", "aiff", "aif", "flac", "ogg", "xrni" };

    // Every 256 entries the listing asks whether it should stop.
    constexpr int stopCheckInterval = 256;

    // The files in the listing's order: names compared in upper case, and names equal
    // but for letter case in a fixed order all the same.
    juce::Array<juce::File> sortByName (std::vector<juce::File>& files)
    {
        std::vector<juce::String> keys;
        keys.reserve (files.size());
        for (const auto& f : files)
            keys.push_back (f.getFileName().toUpperCase());

        std::vector<size_t> order (files.size());
        std::iota (order.begin(), order.end(), (size_t) 0);
        std::sort (order.begin(), order.end(), [&] (size_t a, size_t b)
        {
            const int byKey = keys[a].compare (keys[b]);
            if (byKey != 0)
                return byKey < 0;
            return files[a].getFileName() < files[b].getFileName();
        });

        juce::Array<juce::File> sorted;
        sorted.ensureStorageAllocated ((int) files.size());
        for (auto i : order)
            sorted.add (std::move (files[i]));
        return sorted;
    }
}

//==============================================================================
int SampleFolderListing::Listing::indexOf (const juce::File& file) const
{
    const auto found = indexByPath.find (file.getFullPathName());
    return found != indexByPath.end() ? found->second : -1;
}

SampleFolderListing::SampleFolderListing (std::function<void (ListingPtr)> arrival)
    : juce::Thread ("SampleFolderListing"),
      onArrival (std::move (arrival))
{
}

SampleFolderListing::~SampleFolderListing()
{
    // The listing asks about stopping every few hundred entries, so this wait is short.
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);
    cancelPendingUpdate();
}

SampleFolderListing::ListingPtr SampleFolderListing::getCurrent (const juce::File& folder)
{
    if (kept != nullptr && kept->folder == folder && ! kept->takenJustAfterAChange
        && stampOf (folder) == kept->stamp)
    {
        if (juce::Time::getMillisecondCounter() - kept->listedAtMs > (juce::uint32) maxAgeMs)
            request (folder);
        return kept;
    }

    request (folder);
    return nullptr;
}

SampleFolderListing::ListingPtr SampleFolderListing::getKept (const juce::File& folder) const
{
    return kept != nullptr && kept->folder == folder ? kept : nullptr;
}

void SampleFolderListing::request (const juce::File& folder)
{
    // A listing under way began before anything the caller could have seen since: it is
    // waited for, and the next look at the folder tells whether it is current.
    if (busy && busyFolder == folder)
        return;

    busy = true;
    busyFolder = folder;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        requestedFolder = folder;
        ++requestSerial;
    }

    startThread();
    notify();
}

void SampleFolderListing::run()
{
    while (! threadShouldExit())
    {
        juce::File folder;
        juce::uint64 serial = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (startedSerial != requestSerial)
            {
                folder = requestedFolder;
                serial = startedSerial = requestSerial;
            }
        }

        if (serial == 0)
        {
            wait (-1);
            continue;
        }

        // A listing of a folder nobody wants any more is given up.
        auto listing = listFolder (folder, [this, &folder]
        {
            if (threadShouldExit())
                return true;
            const std::lock_guard<std::mutex> lock (mutex);
            return requestedFolder != folder;
        });

        if (listing == nullptr)
            continue;

        {
            const std::lock_guard<std::mutex> lock (mutex);
            finished = std::move (listing);
            finishedSerial = serial;
        }
        triggerAsyncUpdate();
    }
}

void SampleFolderListing::handleAsyncUpdate()
{
    ListingPtr arrived;
    bool newerAsked = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        arrived = std::move (finished);
        finished.reset();
        newerAsked = finishedSerial != requestSerial;
    }

    if (arrived == nullptr)
        return;

    kept = arrived;
    busy = newerAsked;

    if (onArrival != nullptr)
        onArrival (std::move (arrived));
}

//==============================================================================
SampleFolderListing::Listing::Stamp SampleFolderListing::stampOf (const juce::File& folder)
{
    Listing::Stamp stamp;

   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    struct stat info {};
    if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return stamp;

    stamp.valid = true;
    stamp.device = (juce::uint64) info.st_dev;
    stamp.inode = (juce::uint64) info.st_ino;
   #if JUCE_MAC
    stamp.modifiedNs = (juce::int64) info.st_mtimespec.tv_sec * 1000000000 + (juce::int64) info.st_mtimespec.tv_nsec;
   #else
    stamp.modifiedNs = (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
   #endif
   #else
    if (folder.isDirectory())
    {
        stamp.valid = true;
        stamp.modifiedNs = folder.getLastModificationTime().toMilliseconds() * 1000000;
    }
   #endif

    return stamp;
}

bool SampleFolderListing::hasSupportedExtension (const char* name, size_t length)
{
    const char* dot = nullptr;
    for (size_t i = length; i-- > 0;)
    {
        if (name[i] == '.')
        {
            dot = name + i;
            break;
        }
    }

    if (dot == nullptr)
        return false;

    const char* extension = dot + 1;
    const auto extensionLength = (size_t) (name + length - extension);

    // Letters beyond ASCII take the framework's own conversion to lower case.
    for (size_t i = 0; i < extensionLength; ++i)
        if ((unsigned char) extension[i] >= 0x80)
            return hasSupportedExtension (juce::String::fromUTF8 (name, (int) length));

    for (const auto* supported : supportedExtensions)
    {
        if (std::strlen (supported) != extensionLength)
            continue;

        bool same = true;
        for (size_t i = 0; i < extensionLength && same; ++i)
            same = (char) std::tolower ((unsigned char) extension[i]) == supported[i];

        if (same)
            return true;
    }

    return false;
}

bool SampleFolderListing::hasSupportedExtension (const juce::String& fileName)
{
    const int dot = fileName.lastIndexOfChar ('.');
    if (dot < 0)
        return false;

    const auto extension = fileName.substring (dot + 1).toLowerCase();
    for (const auto* supported : supportedExtensions)
        if (extension == supported)
            return true;
    return false;
}

bool SampleFolderListing::compareNames (const juce::String& first, const juce::String& second)
{
    // By code point after conversion to upper case.
    return first.toUpperCase().compare (second.toUpperCase()) < 0;
}

SampleFolderListing::Counts SampleFolderListing::getCounts()
{
    return { listingsMade.load(), entryLookupsMade.load() };
}

SampleFolderListing::Counts SampleFolderListing::getCountsOnMessageThread()
{
    return { listingsOnMessageThread.load(), entryLookupsOnMessageThread.load() };
}

std::shared_ptr<SampleFolderListing::Listing> SampleFolderListing::listFolder (const juce::File& folder,
                                                                               const std::function<bool()>& shouldStop)
{
    auto listing = std::make_shared<Listing>();
    listing->folder = folder;
    listing->listedAtMs = juce::Time::getMillisecondCounter();
    // Taken before the entries are read: a change made while they are read shows as a
    // change at the next look.
    listing->stamp = stampOf (folder);
    listing->takenJustAfterAChange = ! listing->stamp.valid || wallClockNs() - listing->stamp.modifiedNs < settleNs;

    countListing();
    const bool messageThread = onMessageThread();
    std::vector<juce::File> files;

   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    const auto folderPath = juce::File::addTrailingSeparator (folder.getFullPathName());
    DIR* dir = ::opendir (folderPath.toRawUTF8());
    if (dir == nullptr)
        return listing;

    std::string path (folderPath.toRawUTF8());
    const auto prefixLength = path.size();
    int seen = 0;

    while (const auto* entry = ::readdir (dir))
    {
        if (++seen % stopCheckInterval == 0 && shouldStop != nullptr && shouldStop())
        {
            ::closedir (dir);
            return nullptr;
        }

        const char* name = entry->d_name;
        const auto length = std::strlen (name);

        // The name first: most entries of a big folder end here, at no cost on disk. A
        // name that is not UTF-8 (a Latin-1 name, say) is left out as well: the
        // framework's strings overrun their buffers on such bytes, and such a file is
        // not loaded anyway. (The stand-alone application leaves such names out of every
        // readdir at link time; a plug-in host does not.)
        if (! hasSupportedExtension (name, length) || ! UntrustedInput::isValidUtf8 (name, length))
            continue;

        // A folder named like a sample is not one; what the listing cannot tell from the
        // entry is looked at on disk (following a link), and what has gone since counts
        // as missing.
        bool isFolder = false;
       #ifdef _DIRENT_HAVE_D_TYPE
        const auto kind = entry->d_type;
        if (kind == DT_DIR)
            isFolder = true;
        else if (kind == DT_LNK || kind == DT_UNKNOWN)
       #endif
        {
            path.resize (prefixLength);
            path.append (name, length);
            struct stat info {};
            countEntryLookup (messageThread);
            isFolder = ::stat (path.c_str(), &info) != 0 || S_ISDIR (info.st_mode);
        }

        if (! isFolder)
            files.push_back (juce::File::createFileWithoutCheckingPath (folderPath + juce::String::fromUTF8 (name, (int) length)));
    }

    ::closedir (dir);
   #else
    int seen = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        if (++seen % stopCheckInterval == 0 && shouldStop != nullptr && shouldStop())
            return nullptr;
        if (hasSupportedExtension (entry.getFile().getFileName()))
            files.push_back (entry.getFile());
    }
   #endif

    if (shouldStop != nullptr && shouldStop())
        return nullptr;

    listing->files = sortByName (files);
    listing->indexByPath.reserve ((size_t) listing->files.size());
    for (int i = 0; i < listing->files.size(); ++i)
        listing->indexByPath.emplace (listing->files.getReference (i).getFullPathName(), i);

    return listing;
}
