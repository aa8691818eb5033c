// Checks the names the program is started with (see StartupNames.h) before anything of
// the framework runs: the C library calls this with the program's own argc, argv and
// environment ahead of every other initialiser of the program and of main, where the
// framework's entry point keeps argv for its command line. Linked into the programs that
// have the framework's entry point (the application), not into the library.

#include "app/StartupNames.h"

#include <cstdlib>

namespace
{
__attribute__ ((constructor (101))) void checkStartupNames (int argc, char** argv, char**)
{
    if (! StartupNames::checkThisProcess (argc, argv, JucePlugin_Name))
        std::exit (1);
}
} // namespace
