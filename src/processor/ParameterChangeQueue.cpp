#include "processor/ParameterChangeQueue.h"

void ParameterChangeQueue::push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture) noexcept
{
    if (parameter == nullptr)
        return;

    if (juce::MessageManager::existsAndIsCurrentThread())
        messageRing.push (parameter, normalisedValue, withGesture);
    else
        audioRing.push (parameter, normalisedValue, withGesture);
}

void ParameterChangeQueue::drain()
{
    audioRing.drain();
    messageRing.drain();
}

void ParameterChangeQueue::Ring::push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture) noexcept
{
    while (producerGuard.test_and_set (std::memory_order_acquire))
    {
        // Only two non-message producers pushing at the same instant get here.
    }

    const int w = writeIndex.load (std::memory_order_relaxed);
    const int r = readIndex.load (std::memory_order_acquire);
    const int next = (w + 1) % numSlots;

    if (next != r)
    {
        auto& slot = slots[(size_t) w];
        slot.parameter.store (parameter, std::memory_order_relaxed);
        slot.value.store (normalisedValue, std::memory_order_relaxed);
        slot.kind.store (withGesture ? 2 : 1, std::memory_order_relaxed);
        writeIndex.store (next, std::memory_order_release);
    }

    producerGuard.clear (std::memory_order_release);
}

void ParameterChangeQueue::Ring::drain()
{
    const int w = writeIndex.load (std::memory_order_acquire);
    int r = readIndex.load (std::memory_order_relaxed);

    while (r != w)
    {
        auto& slot = slots[(size_t) r];
        const int kind = slot.kind.load (std::memory_order_relaxed);
        auto* parameter = slot.parameter.load (std::memory_order_relaxed);
        const float value = slot.value.load (std::memory_order_relaxed);

        if (kind != 0 && parameter != nullptr)
        {
            if (kind == 2)
            {
                parameter->beginChangeGesture();
                parameter->setValueNotifyingHost (value);
                parameter->endChangeGesture();
            }
            else
            {
                parameter->setValueNotifyingHost (value);
            }
        }

        slot.parameter.store (nullptr, std::memory_order_relaxed);
        slot.kind.store (0, std::memory_order_relaxed);
        r = (r + 1) % numSlots;
        // Publish each freed slot at once so producers see room as soon as possible.
        readIndex.store (r, std::memory_order_release);
    }
}
