#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

// Collects the lines written through juce::Logger while it lives (from any thread), in
// place of the standard error stream, and puts the previous logger back.
class LogCapture : public juce::Logger
{
public:
    LogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (previous); }

    LogCapture (const LogCapture&) = delete;
    LogCapture& operator= (const LogCapture&) = delete;

    juce::StringArray lines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return captured;
    }

    // The lines that hold the text.
    int count (const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : lines())
            n += line.contains (text) ? 1 : 0;
        return n;
    }

protected:
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        captured.add (message);
    }

private:
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray captured;
};
