#pragma once

// Runs the reference onset tool (`aubioonset`, Debian package aubio-tools) that the
// onset tests measure against.

#include <juce_core/juce_core.h>

#include <vector>

namespace referencetool
{
    // The tool of that name on the PATH, or a file that does not exist.
    inline juce::File find (const juce::String& name)
    {
        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        for (const auto& dir : juce::StringArray::fromTokens (path, ":", ""))
        {
            const auto candidate = juce::File::isAbsolutePath (dir) ? juce::File (dir).getChildFile (name) : juce::File();
            if (candidate.existsAsFile())
                return candidate;
        }
        return {};
    }

    // Reads the times (seconds, one a line) that a started tool prints.
    inline bool collect (juce::ChildProcess& child, std::vector<double>& times)
    {
        const auto output = child.readAllProcessOutput();
        child.waitForProcessToFinish (20000);
        if (child.getExitCode() != 0)
            return false;

        times.clear();
        for (const auto& line : juce::StringArray::fromLines (output))
            if (line.trim().isNotEmpty())
                times.push_back (line.trim().getDoubleValue());
        return true;
    }

    inline bool run (const juce::StringArray& args, std::vector<double>& times)
    {
        juce::ChildProcess child;
        return child.start (args, juce::ChildProcess::wantStdOut) && collect (child, times);
    }
}
