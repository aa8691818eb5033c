#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <mutex>

// The stand-alone app's MIDI input, handed to the audio thread without a lock it could
// wait on. The MIDI input threads push each short message (up to three bytes) with the
// time it arrived; the audio thread drains them into its block's MidiBuffer. The producers
// take a lock among themselves (several inputs may call from threads of their own); the
// audio thread never takes it, it only reads the fifo's positions. A full queue drops the
// newest message and counts it; longer messages (system exclusive) are dropped uncounted,
// the processor has no use for them.
class MidiInputQueue final : public juce::MidiInputCallback
{
public:
    static constexpr int capacity = 1024;
    static constexpr int maxBytes = 3;

    struct Event
    {
        juce::uint8 bytes[maxBytes] {};
        int numBytes = 0;
        double arrivalSeconds = 0.0;    // on the clock of Time::getMillisecondCounterHiRes(), in seconds
    };

    MidiInputQueue() = default;

    // Any thread but the audio thread. False when the message was dropped.
    bool push (const juce::uint8* data, int numBytes, double arrivalSeconds);
    bool push (const juce::MidiMessage& message)
    {
        return push (message.getRawData(), message.getRawDataSize(), message.getTimeStamp());
    }

    // The MIDI input's callback: the device's time stamp is its arrival time.
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override { (void) push (message); }

    // The one consumer (the audio thread): hands every waiting event, oldest first, to fn.
    // Returns how many there were. Takes no lock, allocates nothing.
    template <typename Fn>
    int drain (Fn&& fn) noexcept
    {
        const auto scope = fifo.read (fifo.getNumReady());
        for (int i = 0; i < scope.blockSize1; ++i) fn (events[(size_t) (scope.startIndex1 + i)]);
        for (int i = 0; i < scope.blockSize2; ++i) fn (events[(size_t) (scope.startIndex2 + i)]);
        return scope.blockSize1 + scope.blockSize2;
    }

    // Drains the waiting events into a block of numSamples at sampleRate, nowSeconds being the
    // time the block is handled: an event that arrived a number of samples ago lands that many
    // samples before the block's last sample (at 0 when older than the block; a time stamp
    // from the future lands on the last sample). The events keep their arrival order.
    // The buffer grows only when more events than ever before come in one block, so at most
    // to the size of one full queue.
    int drainInto (juce::MidiBuffer& midi, int numSamples, double sampleRate, double nowSeconds) noexcept;

    // Messages dropped because the queue was full.
    juce::int64 getNumDropped() const noexcept { return dropped.load (std::memory_order_relaxed); }

    // The current time on the arrival times' clock, in seconds.
    static double nowSeconds() noexcept { return juce::Time::getMillisecondCounterHiRes() * 0.001; }

private:
    std::mutex producerLock;
    juce::AbstractFifo fifo { capacity + 1 };   // holds one fewer than its size
    std::array<Event, capacity + 1> events {};
    std::atomic<juce::int64> dropped { 0 };

    JUCE_DECLARE_NON_COPYABLE (MidiInputQueue)
};
