#include "app/JackMessageFilter.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace JackMessageFilter
{
bool isServerAbsentNotice (const char* message) noexcept
{
    if (message == nullptr)
        return true;

    // As libjack words them when the server's socket does not exist; a refused or
    // forbidden connection is worded otherwise and still shows.
    static const char* const notices[] = {
        "Cannot connect to server socket err = No such file or directory",
        "Cannot connect to server request channel",
        "jack server is not running or cannot be started",
        "JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock",
        "JackShmReadWritePtr1::~JackShmReadWritePtr1 - Init not done for -1, skipping unlock",
    };

    for (const auto* notice : notices)
        if (std::strcmp (message, notice) == 0)
            return true;

    return false;
}

void forward (const char* message) noexcept
{
    if (! isServerAbsentNotice (message))
        std::fprintf (stderr, "%s\n", message);
}

bool install()
{
    // The framework opens the same library by this name; the handle is kept for the
    // process's life, so the library (and the functions set in it) stay loaded.
    static void* const library = dlopen ("libjack.so.0", RTLD_LAZY);

    if (library == nullptr)
        return false;

    using SetMessageFunction = void (*) (void (*) (const char*));
    auto* setError = reinterpret_cast<SetMessageFunction> (dlsym (library, "jack_set_error_function"));
    auto* setInfo = reinterpret_cast<SetMessageFunction> (dlsym (library, "jack_set_info_function"));

    if (setError == nullptr || setInfo == nullptr)
        return false;

    setError (&forward);
    setInfo (&forward);
    return true;
}
} // namespace JackMessageFilter
