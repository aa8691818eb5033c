#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Measures for tests that prove a worker stops early or that something arrives, made
// so that a busy machine or a sanitizer build cannot break them:
// - the bytes this process has read and the CPU time it has used say how much work a
//   thread did after it was asked to stop; neither grows because other programs load
//   the machine. A worker's own CPU time (ThreadCpuWatch) counts from its own start,
//   however late the test thread gets to look;
// - whether a thread waits (on a lock, say) is seen from the system call it sleeps in,
//   not guessed from its not having finished after a while;
// - waits for behaviour that is itself a wait poll a condition with a bound far above
//   the expected time, so only a hung thread or a lost message runs into the bound.
namespace WorkMeters
{
    // The bound on waits that normally take milliseconds.
    constexpr int hangGuardMs = 60000;

    // Bytes read by all threads of this process so far (the kernel's "rchar" count,
    // which includes reads of sparse files and of this counter itself), or -1 when the
    // system does not report it.
    inline juce::int64 bytesReadFrom (const char* ioFile)
    {
        std::ifstream io (ioFile);
        std::string name;
        long long value = 0;

        while (io >> name >> value)
            if (name == "rchar:")
                return (juce::int64) value;

        return -1;
    }

    inline juce::int64 bytesReadByProcess() { return bytesReadFrom ("/proc/self/io"); }

    // The same count for the calling thread alone.
    inline juce::int64 bytesReadByThisThread() { return bytesReadFrom ("/proc/thread-self/io"); }

    // CPU time used by all threads of this process, in seconds.
    inline double processCpuSeconds()
    {
        timespec t {};
        ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    // CPU time used by the calling thread, in seconds.
    inline double threadCpuSeconds()
    {
        timespec t {};
        ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    // Times the calling thread has gone to sleep (waited on a lock or a futex, blocked in
    // a system call, slept) so far: the kernel's voluntary context switches of this thread.
    // Being preempted by a busy machine does not count.
    inline long threadVoluntarySwitches()
    {
        rusage usage {};
        ::getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    }

    // The CPU time of one worker thread, counted from the thread's own start (however late
    // the test looks at it), read from outside while it runs and until it has ended: a
    // watcher reads the thread's clock in short steps and keeps the last reading, so what
    // the worker did after its stop request is known even once it is gone. Made while the
    // thread runs.
    class ThreadCpuWatch
    {
    public:
        explicit ThreadCpuWatch (juce::Thread& worker)
        {
            valid = ::pthread_getcpuclockid ((pthread_t) worker.getThreadId(), &clock) == 0 && read (last);
            if (valid)
                watcher = std::thread ([this]
                {
                    double now = 0.0;
                    while (! quit.load() && read (now))
                    {
                        keepLatest (now);
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    }
                    ended.store (true);
                });
        }

        ~ThreadCpuWatch()
        {
            quit.store (true);
            if (watcher.joinable())
                watcher.join();
        }

        bool isValid() const { return valid; }
        // The thread's time now, or its last reading once it has ended.
        double seconds() const
        {
            if (double now = 0.0; ! ended.load() && read (now))
                keepLatest (now);
            return last.load();
        }
        // True once the thread is gone (its clock reads no more); the last reading is then final.
        bool hasEnded() const { return ended.load(); }

    private:
        bool read (double& seconds) const
        {
            timespec t {};
            if (::clock_gettime (clock, &t) != 0)
                return false;
            seconds = (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
            return true;
        }

        bool read (std::atomic<double>& target) const
        {
            double v = 0.0;
            if (! read (v))
                return false;
            target.store (v);
            return true;
        }

        // Readings come from the watcher and from callers: the latest (largest) one stays.
        void keepLatest (double seconds) const
        {
            auto seen = last.load();
            while (seen < seconds && ! last.compare_exchange_weak (seen, seconds)) {}
        }

        clockid_t clock {};
        bool valid = false;
        mutable std::atomic<double> last { 0.0 };
        std::atomic<bool> quit { false }, ended { false };
        std::thread watcher;

        JUCE_DECLARE_NON_COPYABLE (ThreadCpuWatch)
    };

    // The kernel's id of the calling thread.
    inline int kernelThreadId() { return (int) ::syscall (SYS_gettid); }

    // Whether a thread of this process (by its kernel id) is blocked waiting on a lock or
    // another futex: the system call it sleeps in, from /proc (where the system does not
    // tell, that it sleeps at all). A thread that runs, waits for a core, or has ended is
    // not.
    inline bool isBlockedOnAFutex (int kernelId)
    {
        const auto task = "/proc/self/task/" + std::to_string (kernelId);
        std::string number;
        if (std::ifstream call (task + "/syscall"); call >> number)
            return number == std::to_string (SYS_futex);

        std::string stat;
        std::getline (std::ifstream (task + "/stat"), stat);
        const auto nameEnd = stat.rfind (')');
        return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S';
    }

    // Sleeps in short steps until the condition holds or timeoutMs have passed; true
    // when the condition holds. Posted messages are not delivered meanwhile.
    template <typename Condition>
    bool pollUntil (Condition&& condition, int timeoutMs = hangGuardMs)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return condition();

            juce::Thread::sleep (2);
        }

        return true;
    }

    // Runs the message loop in short steps until the condition holds or timeoutMs have
    // passed; true when the condition holds. Call on the message thread.
    template <typename Condition>
    bool pumpUntil (Condition&& condition, int timeoutMs = hangGuardMs)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return condition();

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }
}
