// A small program with the framework's own entry point and the application's start-up
// check of names: it prints, one "key=value" line each, what the framework makes of its
// command line, its folders and the environment's folder variables, and ends. The tests
// start it with names that are not UTF-8.

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/StartupNames.h"

#include <cstdio>

namespace
{
void print (const char* key, const juce::String& value)
{
    std::printf ("%s=%s\n", key, value.toRawUTF8());
}

class StartupProbe final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "StartupProbe"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String& commandLine) override
    {
        print ("commandLine", commandLine);

        for (const auto& argument : getCommandLineParameterArray())
            if (argument.isNotEmpty())
                print ("argument", argument);

        using juce::File;
        print ("home", File::getSpecialLocation (File::userHomeDirectory).getFullPathName());
        print ("temp", File::getSpecialLocation (File::tempDirectory).getFullPathName());
        print ("working", File::getCurrentWorkingDirectory().getFullPathName());
        print ("invoked", File::getSpecialLocation (File::invokedExecutableFile).getFullPathName());

        for (const auto& name : StartupNames::variablesRead())
            print (name.c_str(), juce::SystemStats::getEnvironmentVariable (name, "(unset)"));

        std::fflush (stdout);
        quit();
    }

    void shutdown() override {}
};
} // namespace

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return new StartupProbe(); };
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
