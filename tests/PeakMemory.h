#pragma once

#include <fstream>
#include <string>

// The most memory this process has held at once (its peak resident set), which can be
// reset to what it holds now, so a test can see how much a call held at its peak.
namespace PeakMemory
{
    // Sets the peak to the current resident size; false when the system does not allow it.
    inline bool reset()
    {
        std::ofstream out ("/proc/self/clear_refs");
        out << "5";
        out.flush();
        return out.good();
    }

    // A size line ("VmHWM:", "VmRSS:") of the process's status in bytes, or -1.
    inline long long statusBytes (const char* key)
    {
        std::ifstream status ("/proc/self/status");
        const std::string prefix (key);
        std::string line;
        while (std::getline (status, line))
            if (line.rfind (prefix, 0) == 0)
                return std::stoll (line.substr (prefix.size())) * 1024;
        return -1;
    }

    // The peak resident size in bytes, or -1 when it is not reported.
    inline long long peakBytes() { return statusBytes ("VmHWM:"); }

    // The resident size in bytes now, or -1.
    inline long long currentBytes() { return statusBytes ("VmRSS:"); }

    // How far the resident size rose above its level before the call, at the call's peak;
    // -1 when that cannot be measured here.
    template <typename Function>
    long long growthDuring (Function&& call)
    {
        if (! reset())
        {
            call();
            return -1;
        }
        const auto before = currentBytes();
        call();
        const auto peak = peakBytes();
        return before < 0 || peak < 0 ? -1 : peak - before;
    }
}
