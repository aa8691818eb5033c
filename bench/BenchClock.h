#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

// Clocks and the median that the goal rows share: each row times its own work and its
// reference in interleaved pairs and reports the median ratio.
namespace bench_clock
{
// Pairs per goal row: KAVROL_BENCH_REPEATS, 5 unless it says otherwise.
inline int repeats()
{
    if (const char* v = std::getenv ("KAVROL_BENCH_REPEATS"))
        return juce::jlimit (1, 101, std::atoi (v));
    return 5;
}

// CPU seconds spent by the calling thread.
inline double threadCpu()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

inline double wallClock()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}
} // namespace bench_clock
