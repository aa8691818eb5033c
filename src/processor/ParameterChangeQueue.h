#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>

// Ring of parameter changes made by code that must not touch parameters directly
// (the audio callback above all). The processor's 33 ms timer drains it on the
// message thread and notifies the host.
//
// Each ring is single-producer/single-consumer. Changes pushed on the message
// thread go into a ring of their own, so the audio thread never waits for it;
// any other thread pushes into the main ring, guarded by a flag that is only
// ever contended when two non-message threads push at once.
class ParameterChangeQueue
{
public:
    static constexpr int numSlots = 32;

    void push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture) noexcept;
    void drain();

private:
    struct Slot
    {
        std::atomic<int> kind { 0 }; // 0 empty, 1 plain change, 2 change inside a gesture
        std::atomic<float> value { 0.0f };
        std::atomic<juce::RangedAudioParameter*> parameter { nullptr };
    };

    struct Ring
    {
        std::array<Slot, numSlots> slots;
        std::atomic<int> writeIndex { 0 };
        std::atomic<int> readIndex { 0 };
        std::atomic_flag producerGuard = ATOMIC_FLAG_INIT;

        void push (juce::RangedAudioParameter*, float, bool) noexcept;
        void drain();
    };

    Ring audioRing, messageRing;
};
