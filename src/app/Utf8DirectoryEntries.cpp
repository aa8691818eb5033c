// Folder listings that hold only names in UTF-8.
//
// The framework makes a string of every name a folder listing gives as if its bytes were
// UTF-8; on other bytes (a Latin-1 name such as "voil\xe0 break.wav") its string code writes
// past the end of the buffer it made. Every listing it makes (its directory iterator, and
// so its file browser behind the LOAD button) reads the entries with readdir. The programs
// that link this file are linked with "--wrap=readdir --wrap=readdir64": every call to
// those made from the program's own code and the framework's (not from the system's
// shared libraries) comes here, and an entry whose name is not UTF-8 is skipped, so such a
// file is simply not offered. Such a file could not be loaded anyway.

#include "app/Utf8DirectoryEntries.h"
#include "io/UntrustedInput.h"

#include <atomic>
#include <cstring>
#include <dirent.h>

namespace
{
std::atomic<bool> filtering { true };

bool passes (const char* name) noexcept
{
    return ! filtering.load (std::memory_order_relaxed) || UntrustedInput::isValidUtf8 (name, std::strlen (name));
}
} // namespace

void Utf8DirectoryEntries::setFiltering (bool shouldFilter) noexcept
{
    filtering.store (shouldFilter, std::memory_order_relaxed);
}

extern "C"
{
struct dirent* __real_readdir (DIR* dir);
struct dirent64* __real_readdir64 (DIR* dir);

struct dirent* __wrap_readdir (DIR* dir)
{
    for (;;)
    {
        // At the end or on an error the call returns nothing and leaves errno as it set it.
        auto* entry = __real_readdir (dir);

        if (entry == nullptr || passes (entry->d_name))
            return entry;
    }
}

struct dirent64* __wrap_readdir64 (DIR* dir)
{
    for (;;)
    {
        auto* entry = __real_readdir64 (dir);

        if (entry == nullptr || passes (entry->d_name))
            return entry;
    }
}
}
