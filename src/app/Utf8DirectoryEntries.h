#pragma once

// The program's filter of folder entries whose names are not UTF-8 (see the .cpp). It is
// on from the start; switching it off lets a test see what code of ours meets without it,
// as it does inside a plug-in host, where no such filter is linked.
namespace Utf8DirectoryEntries
{
    void setFiltering (bool shouldFilter) noexcept;

    /** Switches the filter off for its lifetime (one thread's test at a time). */
    struct ScopedUnfiltered
    {
        ScopedUnfiltered() noexcept { setFiltering (false); }
        ~ScopedUnfiltered() { setFiltering (true); }
        ScopedUnfiltered (const ScopedUnfiltered&) = delete;
        ScopedUnfiltered& operator= (const ScopedUnfiltered&) = delete;
    };
}
