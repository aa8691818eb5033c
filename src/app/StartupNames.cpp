/*
 * Finds which of the names the process was started with (argv, the variables in variablesRead, the
 * working folder, the account's home, the program's file) are not UTF-8, and changes the process
 * to match. checkThisProcess gathers them into a Start. plan turns the Start into a Plan that is
 * only data and touches nothing. apply then carries the Plan out on argv, the environment and the
 * working folder. The order is fixed: plan, then apply, both before the framework reads argv or
 * the environment. shown keeps the messages printable by escaping the bad bytes.
 */
#include "app/StartupNames.h"
#include "io/UntrustedInput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace
{
bool isUtf8 (const std::string& s)
{
    return UntrustedInput::isValidUtf8 (s.data(), s.size());
}

// The variables that are simply left out when they are not UTF-8, and what then applies.
struct LeftOutVariable
{
    const char* name;
    const char* instead;
};

// A variable listed here is unset when it is not UTF-8. variablesRead is built from this table
// plus HOME, so a row added here is also read and checked. HOME has its own rules in plan.
const LeftOutVariable leftOutVariables[] = {
    { "TMPDIR", "temporary files go to /tmp" },
    { "KAVROL_PRESET_DIR", "presets are kept in the default folder" },
    { "KAVROL_CC_PRESET_DIR", "CC presets are kept in the default folder" },
    { "KAVROL_SLICE_DIR", "slice data is kept in the default folder" },
    { "XDG_DATA_HOME", "fonts are looked for in ~/.local/share" },
    { "JUCE_FONT_PATH", "fonts are looked for in the system's font folders" },
    { "KDE_FULL_SESSION", "the file chooser is picked as outside a KDE session" },
};

std::string inQuotes (const std::string& name)
{
    return "\"" + StartupNames::shown (name) + "\"";
}

// The length of the UTF-8 sequence its first byte announces (1 for anything else).
size_t sequenceLength (unsigned char lead)
{
    // Continuation bytes (0x80 to 0xBF) give 1, so shown escapes a stray one on its own. For
    // example, 0xe0 gives 3.
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}
} // namespace

// True only when every argument is kept and no other field of the Plan asks for a change.
bool StartupNames::Plan::changesNothing() const
{
    for (const bool kept : argumentKept)
        if (! kept)
            return false;

    return messages.empty() && ! programName && environment.empty() && workingFolders.empty() && ! stop;
}

const std::vector<std::string>& StartupNames::variablesRead()
{
    // Built once, on the first call.
    static const std::vector<std::string> names = []
    {
        std::vector<std::string> result { "HOME" };
        for (const auto& v : leftOutVariables)
            result.emplace_back (v.name);
        return result;
    }();

    return names;
}

std::string StartupNames::shown (const std::string& name)
{
    std::string result;

    // Walks byte by byte. A complete, valid multi-byte sequence is copied whole. Any other byte of
    // 0x80 or above, a control character or DEL becomes \xNN, and the next byte is looked at
    // afresh. For "voil\xe0", 0xe0 announces 3 bytes but only 1 is left, so the result is
    // "voil\xE0".
    for (size_t i = 0; i < name.size();)
    {
        const auto c = (unsigned char) name[i];
        const auto length = sequenceLength (c);

        if (c >= 0x80 && i + length <= name.size() && UntrustedInput::isValidUtf8 (name.data() + i, length))
        {
            result.append (name, i, length);
            i += length;
            continue;
        }

        if (c >= 0x80 || c < 0x20 || c == 0x7f)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\x%02X", (unsigned) c);
            result += escaped;
        }
        else
        {
            result += (char) c;
        }

        ++i;
    }

    return result;
}

StartupNames::Plan StartupNames::plan (const Start& start, const std::string& fallbackName)
{
    Plan result;

    // The framework takes the program's name for the file it was started from.
    if (! isUtf8 (start.programName))
        result.programName = start.programFile && isUtf8 (*start.programFile) ? *start.programFile : fallbackName;

    // argumentKept follows the order of start.arguments. apply reads entry i - 1 for argv[i].
    for (const auto& argument : start.arguments)
    {
        const bool kept = isUtf8 (argument);
        result.argumentKept.push_back (kept);

        if (! kept)
            result.messages.push_back ("left out the argument " + inQuotes (argument)
                                       + ": it is not UTF-8, and the app takes names in UTF-8 only.");
    }

    // The home folder holds the settings, so it is never just left out: without HOME the
    // framework takes the account's, which has to be UTF-8 as well.
    const auto accountHomeUsable = start.accountHome && ! start.accountHome->empty() && isUtf8 (*start.accountHome);
    // Used only in the messages; "(unknown)" when the account has no home folder.
    const auto accountHomeText = start.accountHome ? "(" + inQuotes (*start.accountHome) + ")" : std::string ("(unknown)");
    std::optional<std::string> home;

    // When HOME is set and is UTF-8, it stays. When it is not, the account's home replaces it if
    // that is non-empty and UTF-8; otherwise the program stops. When HOME is not set, the
    // framework falls back to the account's home, so that one is checked instead.
    if (const auto it = start.environment.find ("HOME"); it != start.environment.end())
    {
        home = it->second;

        if (! isUtf8 (it->second))
        {
            if (accountHomeUsable)
            {
                home = *start.accountHome;
                result.environment.emplace_back ("HOME", *start.accountHome);
                result.messages.push_back ("HOME (" + inQuotes (it->second) + ") is not UTF-8; the account's home folder "
                                           + inQuotes (*start.accountHome) + " is used instead.");
            }
            else
            {
                result.stop = true;
                result.messages.push_back ("HOME (" + inQuotes (it->second) + ") is not UTF-8, nor is the account's home folder "
                                           + accountHomeText + ": the app cannot keep its settings and stops. "
                                           "Start it with HOME set to a folder whose name is UTF-8.");
            }
        }
    }
    else if (start.accountHome)
    {
        home = *start.accountHome;

        if (! isUtf8 (*start.accountHome))
        {
            result.stop = true;
            result.messages.push_back ("HOME is not set, and the account's home folder " + accountHomeText
                                       + " is not UTF-8: the app cannot keep its settings and stops. "
                                       "Start it with HOME set to a folder whose name is UTF-8.");
        }
    }

    for (const auto& variable : leftOutVariables)
    {
        const auto it = start.environment.find (variable.name);

        if (it != start.environment.end() && ! isUtf8 (it->second))
        {
            // No value here means apply unsets the variable.
            result.environment.emplace_back (variable.name, std::nullopt);
            result.messages.push_back (std::string (variable.name) + " (" + inQuotes (it->second)
                                       + ") is not UTF-8 and is left out: " + variable.instead + ".");
        }
    }

    // Skipped when stopping, since nothing is applied then. The home folder chosen above (possibly
    // the account's) comes first and "/" second, and apply tries them in that order.
    if (start.workingFolder && ! isUtf8 (*start.workingFolder) && ! result.stop)
    {
        const bool homeUsable = home && ! home->empty() && isUtf8 (*home);

        if (homeUsable)
            result.workingFolders.push_back (*home);

        result.workingFolders.push_back ("/");
        result.messages.push_back ("the working folder (" + inQuotes (*start.workingFolder) + ") is not UTF-8; the app works from "
                                   + (homeUsable ? "the home folder " + inQuotes (*home) + " instead, or from \"/\" when that "
                                                   "cannot be entered."
                                                 : std::string ("\"/\" instead.")));
    }

    return result;
}

bool StartupNames::apply (const Plan& plan, int argc, char** argv)
{
    // What argv points at has to last as long as the process.
    static std::string programName;
    // argv keeps pointing at these after apply returns, so they are static.
    static char emptyArgument[] = "";

    if (argc > 0 && plan.programName)
    {
        programName = *plan.programName;
        argv[0] = programName.data();
    }

    int next = 1;

    // Keeps the order of the kept arguments. Arguments past the end of argumentKept are kept. For
    // "prog a B c" with only B refused, argv becomes "prog a c" followed by one empty argument,
    // and argc is unchanged.
    for (int i = 1; i < argc; ++i)
        if ((size_t) (i - 1) >= plan.argumentKept.size() || plan.argumentKept[(size_t) (i - 1)])
            argv[next++] = argv[i];

    for (int i = next; i < argc; ++i)
        argv[i] = emptyArgument;

    // Entries are applied in plan order; the third argument 1 makes setenv overwrite an existing
    // value.
    for (const auto& [name, value] : plan.environment)
    {
        if (value)
            ::setenv (name.c_str(), value->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }

    // No folders in the plan means the working folder is left as it is.
    if (plan.workingFolders.empty())
        return true;

    for (const auto& folder : plan.workingFolders)
        if (::chdir (folder.c_str()) == 0)
            return true;

    return false;
}

namespace
{
std::optional<std::string> workingFolder()
{
    std::optional<std::string> result;

    // With a null buffer, glibc's getcwd allocates one, which has to be freed. A failure leaves
    // the result empty.
    if (auto* cwd = ::getcwd (nullptr, 0))
    {
        result = cwd;
        std::free (cwd);
    }

    return result;
}

std::optional<std::string> programFile()
{
    std::vector<char> buffer (256);

    for (;;)
    {
        // readlink writes no terminating zero and truncates without saying so. A length equal to
        // the buffer may therefore be cut short, so the buffer doubles (256, 512, ...) and the
        // call is retried.
        const auto length = ::readlink ("/proc/self/exe", buffer.data(), buffer.size());

        if (length < 0)
            return std::nullopt;

        if ((size_t) length < buffer.size())
            return std::string (buffer.data(), (size_t) length);

        buffer.resize (buffer.size() * 2);
    }
}

std::optional<std::string> accountHome()
{
    // The entry is for the real user id. Its path is copied at once, since getpwuid's storage can
    // be reused by a later call.
    if (const auto* entry = ::getpwuid (::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::string (entry->pw_dir);

    return std::nullopt;
}
} // namespace

bool StartupNames::checkThisProcess (int argc, char** argv, const char* programName)
{
    Start start;

    if (argc > 0 && argv[0] != nullptr)
        start.programName = argv[0];

    // A null entry becomes an empty string, so argument i - 1 still lines up with argv[i].
    for (int i = 1; i < argc; ++i)
        start.arguments.emplace_back (argv[i] != nullptr ? argv[i] : "");

    // Only variables that are set enter the map, so plan treats an unset HOME as not found.
    for (const auto& name : variablesRead())
        if (const auto* value = std::getenv (name.c_str()))
            start.environment.emplace (name, value);

    start.workingFolder = workingFolder();
    start.accountHome = accountHome();
    start.programFile = programFile();

    const auto planned = plan (start, programName);

    // The messages are printed even when the program then stops.
    for (const auto& message : planned.messages)
        std::fprintf (stderr, "%s: %s\n", programName, message.c_str());

    // Returning here leaves argv, the environment and the working folder untouched.
    if (planned.stop)
        return false;

    if (! apply (planned, argc, argv))
    {
        std::fprintf (stderr, "%s: no working folder could be entered; the app stops.\n", programName);
        return false;
    }

    return true;
}
