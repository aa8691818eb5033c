#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A thread that stands in for the audio thread: it runs the calls it is handed, one at a
// time and in order, so a test decides when its blocks begin and end. Waits are bounded:
// a call that does not end in time is reported, never waited for without end.
class StandInAudioThread
{
public:
    StandInAudioThread()
    {
        thread = std::thread ([this] { loop(); });
        run ([this] { id = juce::Thread::getCurrentThreadId(); });
    }

    ~StandInAudioThread()
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    /** Hands fn over without waiting for it. */
    void post (std::function<void()> fn)
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            work.push_back (std::move (fn));
            ++posted;
        }
        changed.notify_all();
    }

    /** Waits for everything handed over so far to have run; false when it did not within
        the bound (the calls go on running afterwards). */
    bool finish (std::chrono::milliseconds bound = std::chrono::seconds (20))
    {
        std::unique_lock<std::mutex> l (mutex);
        const auto target = posted;
        return changed.wait_for (l, bound, [&] { return ran >= target; });
    }

    /** post and finish. */
    bool run (std::function<void()> fn, std::chrono::milliseconds bound = std::chrono::seconds (20))
    {
        post (std::move (fn));
        return finish (bound);
    }

    juce::Thread::ThreadID getId() const noexcept { return id; }

private:
    void loop()
    {
        std::unique_lock<std::mutex> l (mutex);
        for (;;)
        {
            changed.wait (l, [this] { return quit || ! work.empty(); });
            if (work.empty())
                return;
            auto fn = std::move (work.front());
            work.erase (work.begin());
            l.unlock();
            fn();
            l.lock();
            ++ran;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::function<void()>> work;
    long posted = 0, ran = 0;
    bool quit = false;
    juce::Thread::ThreadID id = nullptr;
    std::thread thread;
};

/** Polls condition every millisecond until it holds or the bound runs out; its last value. */
template <typename Condition>
bool waitUntil (Condition&& condition, std::chrono::milliseconds bound = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}
