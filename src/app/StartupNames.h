#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The names the program is started with, checked before the framework reads them.
//
// The framework makes its strings of the command-line arguments, the program's name, the
// working folder and the environment's folders (HOME, TMPDIR, the program's own folder
// variables, the font folders) as if their bytes were UTF-8; on other bytes (a Latin-1
// name such as "voil\xe0") its string code writes past the end of the buffer it made, and
// the program dies at start. So an argument that is not UTF-8 is left out, a variable that
// is not is left out too (its default applies) or, for HOME, replaced by the account's
// home folder, and a working folder that is not is left for the home folder; each with one
// message. When no home folder in UTF-8 is to be had, the program stops.
namespace StartupNames
{
    /** What the program was started with, as far as the framework reads it. */
    struct Start
    {
        std::string programName;                         // argv[0]
        std::vector<std::string> arguments;              // argv[1] onwards
        std::map<std::string, std::string> environment; // the variables read (those set)
        std::optional<std::string> workingFolder;        // when it can be read
        std::optional<std::string> accountHome;          // the home folder of the account
        std::optional<std::string> programFile;          // the running program's file
    };

    /** What to change before the framework reads any of it. */
    struct Plan
    {
        std::vector<std::string> messages;              // one line each, without the program's name
        std::vector<bool> argumentKept;                 // one per argument (argv[1] onwards)
        std::optional<std::string> programName;         // a new argv[0]
        std::vector<std::pair<std::string, std::optional<std::string>>> environment; // set, or left out
        std::vector<std::string> workingFolders;        // the first that can be entered
        bool stop = false;                              // no home folder to be had: end with status 1

        bool changesNothing() const;
    };

    /** The environment variables read: the program's own and the framework's. */
    const std::vector<std::string>& variablesRead();

    /** Decides what to change. fallbackName stands for a program name that is not UTF-8
        when the program's file has no name in UTF-8 either. */
    Plan plan (const Start& start, const std::string& fallbackName);

    /** The name as it is shown in a message: bytes that are not UTF-8, and control
        characters, as \xNN. */
    std::string shown (const std::string& name);

    /** Carries the plan out on this process: the arguments kept move to the front of argv
        (which keeps its length; the places left over hold empty arguments), the
        environment is changed and the working folder entered. False when no working
        folder of the plan could be entered. */
    bool apply (const Plan& plan, int argc, char** argv);

    /** Reads this process's start, prints the plan's messages on the error stream (after
        "programName: ") and carries it out. False when the program has to stop. */
    bool checkThisProcess (int argc, char** argv, const char* programName);
}
