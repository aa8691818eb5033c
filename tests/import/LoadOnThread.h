#pragma once

#include <juce_core/juce_core.h>

// Runs loader.load (file) on a thread of its own, optionally asking that thread to stop
// first, as an owner does when another file is picked; returns what the load returned.
template <typename Loader>
bool loadOnThread (Loader& loader, const juce::File& file, bool askToStopFirst)
{
    struct LoadingThread final : juce::Thread
    {
        LoadingThread (Loader& l, const juce::File& f, bool stop)
            : juce::Thread ("loader test"), loader (l), file (f), stopFirst (stop) {}

        void run() override
        {
            if (stopFirst)
                signalThreadShouldExit();
            ok = loader.load (file);
        }

        Loader& loader;
        juce::File file;
        bool stopFirst;
        bool ok = false;
    };

    LoadingThread thread (loader, file, askToStopFirst);
    thread.startThread();
    thread.waitForThreadToExit (-1);
    return thread.ok;
}
