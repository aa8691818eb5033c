#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>
#include <cstdint>

// Ring of parameter changes made by code that must not touch parameters directly
// (the audio callback above all). The processor's 33 ms timer drains it on the
// message thread and notifies the host.
//
// Each ring is single-producer/single-consumer with 32 slots (31 usable; a change
// pushed onto a full ring is dropped). A change equal to the newest change still
// waiting in the same ring for that parameter is not pushed again. Changes pushed on the message thread go into
// a ring of their own, so the audio thread never waits for it; any other thread
// pushes into the main ring, guarded by a flag that is only ever contended when two
// non-message threads push at the same instant. Every change carries a sequence
// number, so the drain applies the changes of both rings in the order of their pushes.
//
// The message thread is recognised by comparing thread ids with a copy of the message
// thread's id (taken at construction and refreshed by every drain), not through the
// MessageManager, whose own check takes a mutex: push never locks.
class ParameterChangeQueue
{
public:
    static constexpr int numSlots = 32;

    ParameterChangeQueue() noexcept;

    void push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture) noexcept;
    void drain();

    /** Changes waiting (both rings); for tests and diagnostics. */
    int getNumPending() const noexcept;

private:
    struct Slot
    {
        std::atomic<int> kind { 0 }; // 0 empty, 1 plain change, 2 change inside a gesture
        std::atomic<float> value { 0.0f };
        std::atomic<juce::RangedAudioParameter*> parameter { nullptr };
        std::atomic<std::uint64_t> sequence { 0 };
    };

    struct Ring
    {
        std::array<Slot, numSlots> slots;
        std::atomic<int> writeIndex { 0 };
        std::atomic<int> readIndex { 0 };
        std::atomic_flag producerGuard = ATOMIC_FLAG_INIT;

        void push (juce::RangedAudioParameter*, float, bool, std::atomic<std::uint64_t>& counter) noexcept;
        bool isLatestPendingValue (juce::RangedAudioParameter*, float, int r, int w) const noexcept;
        void applyAndClear (int index) noexcept;
        int size() const noexcept;
    };

    void noteMessageThread() noexcept;

    Ring audioRing, messageRing;
    std::atomic<std::uint64_t> sequenceCounter { 0 };
    std::atomic<juce::Thread::ThreadID> messageThreadId { nullptr };
};
