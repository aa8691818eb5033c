/*
 * Tests StartupNames::plan and StartupNames::apply. plan turns a Start (argv, the environment
 * variables read, the working folder, the account's home and the program's file) into a Plan that
 * leaves out or replaces names that are not UTF-8, and apply carries a Plan out on a real argv,
 * environment and working folder. The first tests build Start values in memory with cleanStart and
 * withHomes. They check the Plan's argumentKept, environment changes, workingFolders, programName,
 * messages and stop flag, and how shown escapes bytes for the messages. The last two tests spawn a
 * probe binary inside a ProbeSandbox and read back the key=value lines it prints, which checks the
 * whole start-up path in a real process.
 */
#include <gtest/gtest.h>

#include "app/StartupNames.h"
#include "io/UntrustedInput.h"

#include "TempFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using StartupNames::Plan;
using StartupNames::Start;

// A Latin-1 name of about 200 bytes ("voilà" with its à as one byte), the kind that made
// the framework overrun its strings, and the same name in UTF-8.
std::string latin1Name (const std::string& prefix = "")
{
    // The prefix counts toward the 200 bytes. Each six-byte chunk is appended until the size
    // reaches 200, so with no prefix the loop stops after 34 chunks at 204 bytes.
    std::string name = prefix;
    while (name.size() < 200)
        name += "voil\xe0 ";
    return name;
}

std::string utf8Name()
{
    std::string name;
    // Each chunk is seven bytes, with the accented letter as two bytes, so the loop stops after 29
    // chunks at 203 bytes.
    while (name.size() < 200)
        name += "voil\xc3\xa0 ";
    return name;
}

// A start with everything in UTF-8.
Start cleanStart()
{
    Start start;
    // The program's name and its file are the same UTF-8 path, so the plan has nothing to replace
    // there.
    start.programName = "/opt/kavrol/KAVROL";
    start.arguments = { "a.wav", utf8Name() };
    start.environment = { { "HOME", "/home/user" }, { "TMPDIR", "/tmp/user" }, { "KAVROL_SLICE_DIR", "/home/user/" + utf8Name() } };
    start.workingFolder = "/home/user/" + utf8Name();
    start.accountHome = "/home/account";
    start.programFile = "/opt/kavrol/KAVROL";
    return start;
}

// The clean start with HOME (or none) and the account's home folder (or none) as given.
Start withHomes (const std::optional<std::string>& home, const std::optional<std::string>& accountHome)
{
    // HOME is erased first so that a nullopt home leaves it unset rather than keeping the clean
    // value. A nullopt accountHome stands for an account with no entry.
    auto start = cleanStart();
    start.environment.erase ("HOME");
    if (home)
        start.environment["HOME"] = *home;
    start.accountHome = accountHome;
    return start;
}

bool anyMessageHas (const Plan& plan, const std::string& text)
{
    // Substring search over every message, for tests that don't know which message carries the
    // text.
    for (const auto& m : plan.messages)
        if (m.find (text) != std::string::npos)
            return true;
    return false;
}

std::optional<std::optional<std::string>> environmentChange (const Plan& plan, const std::string& name)
{
    // The outer nullopt means the plan does not touch the variable, an inner nullopt means the
    // plan unsets it, and any other value is the new value. The first matching entry wins.
    for (const auto& [n, value] : plan.environment)
        if (n == name)
            return value;
    return std::nullopt;
}
} // namespace

TEST (StartupNames, NamesInUtf8ChangeNothing)
{
    // The second argument is the plain name the plan falls back on when neither the program's name
    // nor its file is UTF-8, as ProgramNameThatIsNotUtf8 shows.
    const auto plan = StartupNames::plan (cleanStart(), "KAVROL");
    EXPECT_TRUE (plan.changesNothing());
    // argumentKept has one entry per argument, with argv[0] not among them.
    EXPECT_EQ (plan.argumentKept, (std::vector<bool> { true, true }));
}

TEST (StartupNames, ArgumentsThatAreNotUtf8AreLeftOutWithOneMessageEach)
{
    auto start = cleanStart();
    // Two bad arguments among good ones: the long Latin-1 name and a lone continuation byte, so
    // each left-out slot must line up with its position.
    start.arguments = { "first.wav", latin1Name(), "middle.wav", "\x80", "last.wav" };

    const auto plan = StartupNames::plan (start, "KAVROL");
    EXPECT_EQ (plan.argumentKept, (std::vector<bool> { true, false, true, false, true }));
    ASSERT_EQ (plan.messages.size(), 2u);
    // The doubled backslash in the literal is a single backslash in the message, so the message
    // shows the byte as the escape that shown produces.
    EXPECT_NE (plan.messages[0].find ("voil\\xE0 voil\\xE0"), std::string::npos) << plan.messages[0];
    EXPECT_NE (plan.messages[1].find ("\"\\x80\""), std::string::npos) << plan.messages[1];
    EXPECT_FALSE (plan.stop);
}

// HOME holds the settings: it is replaced by the account's home folder when that is UTF-8,
// and the program stops otherwise (the framework falls back on the account's folder itself
// when HOME is not set).
TEST (StartupNames, HomeThatIsNotUtf8)
{
    // newHome holds the value HOME must be given; nullopt means the plan must stop instead.
    struct Case
    {
        const char* what;
        std::optional<std::string> home, accountHome;
        std::optional<std::string> newHome; // when the program goes on
    };

    // Only the first case has a usable replacement. An empty account home counts the same as no
    // account entry.
    const std::vector<Case> cases = {
        { "HOME not UTF-8, account's home is", "/tmp/" + latin1Name(), "/home/account", "/home/account" },
        { "HOME not UTF-8, nor the account's", "/tmp/" + latin1Name(), "/home/" + latin1Name(), std::nullopt },
        { "HOME not UTF-8, no account entry", "/tmp/" + latin1Name(), std::nullopt, std::nullopt },
        { "HOME not UTF-8, account's home empty", "/tmp/" + latin1Name(), "", std::nullopt },
        { "HOME not set, account's home not UTF-8", std::nullopt, "/home/" + latin1Name(), std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto start = withHomes (c.home, c.accountHome);

        const auto plan = StartupNames::plan (start, "KAVROL");
        // Exactly one message names HOME in every case, whether the plan replaces it or stops.
        ASSERT_EQ (plan.messages.size(), 1u);
        EXPECT_NE (plan.messages[0].find ("HOME"), std::string::npos) << plan.messages[0];
        EXPECT_EQ (plan.stop, ! c.newHome.has_value());

        if (c.newHome)
        {
            // The expected value is wrapped in an outer optional to match environmentChange's
            // result, where an outer nullopt would mean HOME was left alone.
            EXPECT_EQ (environmentChange (plan, "HOME"), std::optional<std::optional<std::string>> (c.newHome));
        }
    }

    // Without HOME, an account's home in UTF-8 is simply what the framework takes.
    EXPECT_TRUE (StartupNames::plan (withHomes (std::nullopt, "/home/account"), "KAVROL").changesNothing());
}

TEST (StartupNames, OtherVariablesThatAreNotUtf8AreLeftOut)
{
    for (const auto& name : StartupNames::variablesRead())
    {
        // HOME is skipped because it is replaced or stops the program rather than being left out;
        // HomeThatIsNotUtf8 covers it.
        if (name == "HOME")
            continue;

        SCOPED_TRACE (name);
        auto start = cleanStart();
        // Only this one variable is not UTF-8, so the plan must hold exactly one environment
        // change and one message.
        start.environment[name] = "/tmp/" + latin1Name();

        const auto plan = StartupNames::plan (start, "KAVROL");
        ASSERT_EQ (plan.environment.size(), 1u);
        EXPECT_EQ (plan.environment[0].first, name);
        // A change with no value means the variable is unset.
        EXPECT_FALSE (plan.environment[0].second.has_value());
        ASSERT_EQ (plan.messages.size(), 1u);
        // rfind from position 0 is a starts-with test: the message must begin with the variable's
        // name followed by " (".
        EXPECT_EQ (plan.messages[0].rfind (name + " (", 0), 0u) << plan.messages[0];
        EXPECT_FALSE (plan.stop);
    }

    // variablesRead may hold more names, but it must hold at least these four.
    for (const char* name : { "TMPDIR", "KAVROL_PRESET_DIR", "KAVROL_CC_PRESET_DIR", "KAVROL_SLICE_DIR" })
        EXPECT_NE (std::find (StartupNames::variablesRead().begin(), StartupNames::variablesRead().end(), name),
                   StartupNames::variablesRead().end()) << name;
}

// A working folder that is not UTF-8 is left for the home folder the program ends up with,
// or for the root folder when there is none in UTF-8.
TEST (StartupNames, WorkingFolderThatIsNotUtf8)
{
    struct Case
    {
        const char* what;
        std::optional<std::string> home, accountHome;
        // folders is the exact, ordered list of working folders apply will try.
        std::vector<std::string> folders;
    };

    // "/" is always the last fallback. An empty HOME yields only "/", even with an account home in
    // UTF-8, while an unset HOME falls back on the account's home.
    const std::vector<Case> cases = {
        { "HOME in UTF-8", "/home/user", "/home/account", { "/home/user", "/" } },
        { "HOME replaced by the account's", "/tmp/" + latin1Name(), "/home/account", { "/home/account", "/" } },
        { "HOME not set", std::nullopt, "/home/account", { "/home/account", "/" } },
        { "HOME empty", "", "/home/account", { "/" } },
        { "no home at all", std::nullopt, std::nullopt, { "/" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto start = withHomes (c.home, c.accountHome);
        start.workingFolder = "/tmp/" + latin1Name();

        const auto plan = StartupNames::plan (start, "KAVROL");
        // The order counts, because apply goes to the first folder in the list that it can enter.
        EXPECT_EQ (plan.workingFolders, c.folders);
        // The message quotes the working folder with its bad byte escaped.
        EXPECT_TRUE (anyMessageHas (plan, "the working folder (\"/tmp/voil\\xE0")) << ::testing::PrintToString (plan.messages);
        EXPECT_FALSE (plan.stop);
    }
}

// The framework takes the program's name for the file it was started from: one that is not
// UTF-8 becomes the program's file, or a plain name when that is not UTF-8 either.
TEST (StartupNames, ProgramNameThatIsNotUtf8)
{
    auto start = cleanStart();
    start.programName = "/tmp/" + latin1Name() + "/KAVROL";
    start.programFile = "/opt/kavrol/KAVROL";
    // The program's name is not UTF-8 but the file is, so the file's path takes its place.
    EXPECT_EQ (StartupNames::plan (start, "KAVROL").programName, std::optional<std::string> ("/opt/kavrol/KAVROL"));

    // With the file as bad as the name, only the plain fallback name is left.
    start.programFile = start.programName;
    EXPECT_EQ (StartupNames::plan (start, "KAVROL").programName, std::optional<std::string> ("KAVROL"));

    start.programFile = std::nullopt;
    // With no program file known, the fallback name is used, and the change is not reported in any
    // message.
    const auto plan = StartupNames::plan (start, "KAVROL");
    EXPECT_EQ (plan.programName, std::optional<std::string> ("KAVROL"));
    EXPECT_TRUE (plan.messages.empty());
}

TEST (StartupNames, MessagesShowTheBytesThatAreNotUtf8)
{
    // Each pair is an input and what shown must give for it. Well-formed UTF-8 passes through
    // unchanged, including multi-byte sequences; a bad byte, a lead byte cut off at the end, an
    // encoded surrogate and the control bytes newline and DEL are each written as a backslash, x
    // and two upper-case hex digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "voil\xc3\xa0.wav", "voil\xc3\xa0.wav" },
        { "voil\xe0.wav", "voil\\xE0.wav" },
        { "cut\xc3", "cut\\xC3" },
        { "\xf0\x9f\xa5\x81 kit", "\xf0\x9f\xa5\x81 kit" },
        { "\xed\xa0\x80", "\\xED\\xA0\\x80" }, // a surrogate
        { "two\nlines\x7f", "two\\x0Alines\\x7F" },
    };

    for (const auto& [name, expected] : cases)
        EXPECT_EQ (StartupNames::shown (name), expected);
}

TEST (StartupNames, ApplyKeepsArgvItsLengthAndChangesTheEnvironmentAndFolder)
{
    // These strings own the buffers argv points into, and argv ends with nullptr like a real one.
    std::string programName = "prog", a = "a.wav", bad = "bad", b = "b.wav";
    std::vector<char*> argv = { programName.data(), a.data(), bad.data(), b.data(), nullptr };

    TempFolder folder ("kavrol-startup-apply-");
    ScopedEnvVar set ("KAVROL_TEST_STARTUP_SET", std::nullopt);
    ScopedEnvVar leftOut ("KAVROL_TEST_STARTUP_LEFT_OUT", juce::String ("x"));
    // getcwd with a null buffer allocates the path, which is freed below; the folder is restored
    // at the end because apply changes the process's working folder.
    char* previous = ::getcwd (nullptr, 0);

    Plan plan;
    // Three entries for argv[1] to argv[3]: the middle one is dropped.
    plan.argumentKept = { true, false, true };
    plan.programName = "/opt/kavrol/KAVROL";
    plan.environment = { { "KAVROL_TEST_STARTUP_SET", "value" }, { "KAVROL_TEST_STARTUP_LEFT_OUT", std::nullopt } };
    // The first folder does not exist, so apply has to fall back on the second.
    plan.workingFolders = { folder.dir.getChildFile ("missing").getFullPathName().toStdString(),
                            folder.dir.getFullPathName().toStdString() };

    // After apply, the kept arguments move down and argv[0] becomes the plan's program name. The
    // freed slot at the end reads as an empty string, the count passed in stays 4 and the closing
    // nullptr stays in place.
    EXPECT_TRUE (StartupNames::apply (plan, 4, argv.data()));
    EXPECT_STREQ (argv[0], "/opt/kavrol/KAVROL");
    EXPECT_STREQ (argv[1], "a.wav");
    EXPECT_STREQ (argv[2], "b.wav");
    EXPECT_STREQ (argv[3], "");
    EXPECT_EQ (argv[4], nullptr);
    EXPECT_STREQ (std::getenv ("KAVROL_TEST_STARTUP_SET"), "value");
    EXPECT_EQ (std::getenv ("KAVROL_TEST_STARTUP_LEFT_OUT"), nullptr);

    char* now = ::getcwd (nullptr, 0);
    EXPECT_EQ (std::string (now), folder.dir.getFullPathName().toStdString());
    std::free (now);

    // A plan whose only working folder cannot be entered makes apply return false.
    Plan nowhere;
    nowhere.workingFolders = { folder.dir.getChildFile ("missing").getFullPathName().toStdString() };
    EXPECT_FALSE (StartupNames::apply (nowhere, 1, argv.data()));

    EXPECT_EQ (::chdir (previous), 0);
    std::free (previous);
}

//==============================================================================
// The start-up check in a program with the framework's own entry point, started with
// names that are not UTF-8: it starts and ends cleanly, and the framework sees only names
// in UTF-8.
namespace
{
struct ProbeRun
{
    // status is what waitpid reports, and it stays -1 when the probe never started, so
    // endedCleanly is false then.
    int status = -1;
    // A multimap, because the probe prints an "argument" line once for each argument it receives.
    std::multimap<std::string, std::string> values;
    // Collects a failure to spawn, the timeout note and the probe's error stream, in that order.
    std::string errors;

    std::string value (const std::string& key) const
    {
        const auto it = values.find (key);
        // "(missing)" marks a key the probe never printed, kept apart from the "(unset)" value the
        // cases expect for unset variables.
        return it == values.end() ? "(missing)" : it->second;
    }

    std::vector<std::string> all (const std::string& key) const
    {
        std::vector<std::string> result;
        for (auto [it, end] = values.equal_range (key); it != end; ++it)
            result.push_back (it->second);
        return result;
    }

    // False when the probe was killed by a signal, including the SIGKILL from the hang guard.
    bool endedCleanly() const { return WIFEXITED (status) && WEXITSTATUS (status) == 0; }
};

std::string readWhole (const std::string& path)
{
    juce::MemoryBlock block;
    // The path is taken as UTF-8. The output files sit under the sandbox root, which is UTF-8.
    juce::File (juce::String::fromUTF8 (path.c_str())).loadFileAsData (block);
    return block.toString().toStdString();
}

std::string probePath()
{
    // The probe binary is expected in the same folder as the test executable.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getSiblingFile ("kavrol_startup_probe").getFullPathName().toStdString();
}

// A folder with a home, a temporary folder and a folder whose name is not UTF-8.
struct ProbeSandbox
{
    // Members are initialised in declaration order, so folder must come first: root is read from
    // it, and home, temp and latin1 are built from root.
    TempFolder folder { "kavrol-startup-probe-" };
    const std::string root = folder.dir.getFullPathName().toStdString();
    const std::string home = root + "/home";
    const std::string temp = root + "/tmp";
    const std::string latin1 = root + "/" + latin1Name();

    ProbeSandbox()
    {
        // mkdir results are not checked; each folder is private to the account (0700).
        for (const auto* path : { &home, &temp, &latin1 })
            ::mkdir (path->c_str(), 0700);
    }

    // Starts the probe with the given argv (argv[0] included), a small environment of its
    // own (HOME and TMPDIR in the sandbox, then the changes given) in the given folder.
    ProbeRun run (const std::vector<std::string>& arguments, const std::map<std::string, std::optional<std::string>>& changes,
                  const std::string& workingFolder) const
    {
        // The environment is built from nothing rather than inherited, so the probe sees only
        // these variables, sanitizer options and the case's changes.
        std::map<std::string, std::string> environment { { "HOME", home }, { "TMPDIR", temp } };

        // The sanitizer builds' options reach the probe as they reach the tests.
        for (const char* name : { "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS" })
            if (const auto* v = std::getenv (name))
                environment[name] = v;

        for (const auto& [name, value] : changes)
        {
            // A change with no value removes the variable, which is how a case leaves HOME or
            // TMPDIR unset.
            if (value)
                environment[name] = *value;
            else
                environment.erase (name);
        }

        // These strings must outlive the spawn, because envp holds pointers into them; the
        // const_cast is only for posix_spawn's char* arrays.
        std::vector<std::string> environmentLines;
        for (const auto& [name, value] : environment)
            environmentLines.push_back (name + "=" + value);

        std::vector<char*> argv, envp;
        for (const auto& a : arguments)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        for (const auto& e : environmentLines)
            envp.push_back (const_cast<char*> (e.c_str()));
        envp.push_back (nullptr);

        const auto outPath = root + "/out.txt", errPath = root + "/err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // Standard output and error go to files in the sandbox root, truncated on each run so only
        // this run's lines are read back.
        posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen (&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The glibc extension makes the child enter workingFolder before it executes the probe, so
        // a folder whose name is not UTF-8 can be the probe's starting folder.
        posix_spawn_file_actions_addchdir_np (&actions, workingFolder.c_str());

        ProbeRun result;
        pid_t pid = 0;
        // The executable is always the real probe path, while argv[0] is whatever the case gives,
        // which lets a case pass a program name that is not UTF-8.
        const auto spawned = posix_spawn (&pid, probePath().c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        // posix_spawn returns an error number rather than setting errno; status keeps -1 here.
        if (spawned != 0)
        {
            result.errors = "could not start " + probePath();
            return result;
        }

        // A hang guard, not a speed bound: the probe ends in a fraction of a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        // waitpid with WNOHANG returns 0 while the probe is still running, so this polls every 5
        // ms until the probe exits or the deadline passes.
        while (::waitpid (pid, &result.status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, &result.status, 0);
                result.errors = "(still running after 60 s) ";
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        // Each line is split at its first '=', so a value may hold '=' itself; lines without '='
        // are skipped.
        std::istringstream lines (readWhole (outPath));
        for (std::string line; std::getline (lines, line);)
            if (const auto equals = line.find ('='); equals != std::string::npos)
                result.values.emplace (line.substr (0, equals), line.substr (equals + 1));

        result.errors += readWhole (errPath);
        return result;
    }
};

std::string accountHome()
{
    const auto* entry = ::getpwuid (::getuid());
    // Empty when the account has no passwd entry or no home folder in it.
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}
} // namespace

TEST (StartupNames, ProgramStartsWithNamesThatAreNotUtf8)
{
    ProbeSandbox sandbox;
    const auto probe = probePath();
    const auto latin1 = sandbox.latin1;
    const auto accountHomeFolder = accountHome();
    // The HOME case expects the probe's HOME to be replaced by this folder, which only happens
    // when it is UTF-8.
    ASSERT_TRUE (UntrustedInput::isValidUtf8 (accountHomeFolder.data(), accountHomeFolder.size()))
        << "the account's home folder is not UTF-8 here";

    struct Case
    {
        const char* what;
        std::vector<std::string> argv;
        std::map<std::string, std::optional<std::string>> environment;
        std::string workingFolder;
        std::map<std::string, std::string> expected;
        std::vector<std::string> expectedArguments;
        // When it is nullptr, the error stream must be empty.
        const char* message; // what the error stream says, or nullptr for nothing
    };

    // Every variable read except HOME and TMPDIR is given the Latin-1 folder in a single run, and
    // each is expected to be unset in the probe.
    std::map<std::string, std::optional<std::string>> folderVariables;
    std::map<std::string, std::string> folderVariablesLeftOut;
    for (const auto& name : StartupNames::variablesRead())
    {
        if (name != "HOME" && name != "TMPDIR")
        {
            folderVariables[name] = latin1;
            folderVariablesLeftOut[name] = "(unset)";
        }
    }

    // The TMPDIR case expects the probe's temporary folder to be /tmp once TMPDIR is unset. The
    // working-folder case expects the sandbox home, since HOME there is UTF-8. The program's-name
    // case passes a nonexistent Latin-1 path as argv[0] and expects the probe's own path with no
    // message, as the plan's program file replaces it.
    const std::vector<Case> cases = {
        { "an argument", { probe, "first.wav", latin1 + "/loop.wav", "last.wav" }, {}, sandbox.root,
          { { "commandLine", "first.wav last.wav" } }, { "first.wav", "last.wav" }, "left out the argument" },
        { "HOME", { probe }, { { "HOME", latin1 } }, sandbox.root,
          { { "home", accountHomeFolder }, { "HOME", accountHomeFolder } }, {}, "HOME (" },
        { "TMPDIR", { probe }, { { "TMPDIR", latin1 } }, sandbox.root,
          { { "temp", "/tmp" }, { "TMPDIR", "(unset)" } }, {}, "TMPDIR (" },
        { "the working folder", { probe }, {}, latin1,
          { { "working", sandbox.home } }, {}, "the working folder (" },
        { "the folder variables", { probe }, folderVariables, sandbox.root,
          folderVariablesLeftOut, {}, "is left out" },
        { "the program's name", { latin1 + "/probe" }, {}, sandbox.root,
          { { "invoked", probe } }, {}, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = sandbox.run (c.argv, c.environment, c.workingFolder);
        EXPECT_TRUE (run.endedCleanly()) << "status " << run.status << "; " << run.errors;
        // A run that did not end cleanly may have printed only part of its output, so its values
        // are not checked.
        if (! run.endedCleanly())
            continue;

        for (const auto& [key, value] : c.expected)
            EXPECT_EQ (run.value (key), value) << key;

        // Also checked for cases with no expected arguments, so the probe must print no argument
        // lines for them.
        EXPECT_EQ (run.all ("argument"), c.expectedArguments);

        if (c.message != nullptr)
            EXPECT_NE (run.errors.find (c.message), std::string::npos) << run.errors;
        else
            EXPECT_EQ (run.errors, "");
    }
}

// The same names in UTF-8 reach the framework unchanged.
TEST (StartupNames, ProgramTakesNamesInUtf8AsTheyAre)
{
    ProbeSandbox sandbox;
    const auto utf8Folder = sandbox.root + "/" + utf8Name();
    // Asserted, because every name in this test points into this folder.
    ASSERT_EQ (::mkdir (utf8Folder.c_str(), 0700), 0);

    std::map<std::string, std::optional<std::string>> environment { { "HOME", utf8Folder }, { "TMPDIR", utf8Folder } };
    // Every variable read, HOME and TMPDIR among them, is set to the UTF-8 folder.
    for (const auto& name : StartupNames::variablesRead())
        environment[name] = utf8Folder;

    // The argument and the working folder also use the UTF-8 folder's name.
    const auto run = sandbox.run ({ probePath(), utf8Folder + "/loop.wav", "b.wav" }, environment, utf8Folder);
    ASSERT_TRUE (run.endedCleanly()) << "status " << run.status << "; " << run.errors;
    EXPECT_EQ (run.errors, "");
    EXPECT_EQ (run.all ("argument"), (std::vector<std::string> { utf8Folder + "/loop.wav", "b.wav" }));
    EXPECT_EQ (run.value ("home"), utf8Folder);
    EXPECT_EQ (run.value ("temp"), utf8Folder);
    EXPECT_EQ (run.value ("working"), utf8Folder);

    for (const auto& name : StartupNames::variablesRead())
        EXPECT_EQ (run.value (name), utf8Folder) << name;
}
