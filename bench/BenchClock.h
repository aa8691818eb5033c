#pragma once

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

// Clocks and the median that the goal rows share: each row times its own work and its
// reference in interleaved pairs and reports the median ratio.
namespace bench_clock
{
// Rows that open a window need a display: without one the row is skipped with a note
// (true), and the caller returns.
inline bool skippedWithoutDisplay (benchmark::State& state)
{
    const char* display = std::getenv ("DISPLAY");
    if (display != nullptr && *display != 0)
        return false;

    state.SkipWithError ("no DISPLAY: row skipped");
    for (auto _ : state) {}
    return true;
}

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

// The cores this process may run on.
inline int usableCores()
{
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) == 0)
        return CPU_COUNT (&set);
    return (int) std::max (1u, std::thread::hardware_concurrency());
}

// How a goal row ends: "meets goal", "MISSES goal", or why this run cannot judge it.
// A goal row is a report: no row fails the run, whatever it says. It gives a verdict only
// where its measurement can bear one:
// - a goal in elapsed time only when the machine had a core for every runnable thread
//   (the last minute's load average below the cores this process may use): on a busier
//   machine an elapsed time measures the scheduler rather than the program;
// - a median of pairs only from judgedPairs pairs or more (a single pair on a busy machine
//   easily moves by a tenth, more than the distance to most goals; the test script times
//   one pair, KAVROL_BENCH_REPEATS=5, the default, judges), and only when the middle half of
//   the pairs lies on one side of the goal: a goal inside that spread is not judged.
// All goals are upper bounds.
constexpr int judgedPairs = 3;

inline std::string busyMachine()
{
    double load = 0.0;
    const int cores = usableCores();
    if (getloadavg (&load, 1) != 1 || load < (double) cores)
        return {};
    char text[120];
    std::snprintf (text, sizeof (text), "goal not judged: elapsed time with a load average of %.1f on %d core%s",
                   load, cores, cores == 1 ? "" : "s");
    return text;
}

// A row of one measurement (a peak, a longest gap).
inline std::string goalVerdict (bool met, bool elapsed)
{
    if (elapsed)
        if (auto busy = busyMachine(); ! busy.empty())
            return busy;
    return met ? "meets goal" : "MISSES goal";
}

// The value at fraction q of the sorted values, between neighbours.
inline double quantile (std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    const double at = q * (double) (v.size() - 1);
    const auto below = (size_t) at;
    const auto above = std::min (below + 1, v.size() - 1);
    return v[below] + (at - (double) below) * (v[above] - v[below]);
}

// A row whose value is the median of its pairs' values (ratios or percentages).
inline std::string goalVerdict (const std::vector<double>& pairs, double goal, bool elapsed)
{
    char text[160];
    if (elapsed)
        if (auto busy = busyMachine(); ! busy.empty())
            return busy;
    if ((int) pairs.size() < judgedPairs)
    {
        std::snprintf (text, sizeof (text), "goal not judged from %d pair%s (KAVROL_BENCH_REPEATS=%d or more judges)",
                       (int) pairs.size(), pairs.size() == 1 ? "" : "s", judgedPairs);
        return text;
    }
    const double low = quantile (pairs, 0.25), high = quantile (pairs, 0.75);
    if (high <= goal)
        return "meets goal";
    if (low > goal)
        return "MISSES goal";
    std::snprintf (text, sizeof (text), "goal not judged: inside the middle half of the %d pairs (%.3g to %.3g)",
                   (int) pairs.size(), low, high);
    return text;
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
