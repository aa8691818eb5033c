#include "processor/ParameterChangeQueue.h"

ParameterChangeQueue::ParameterChangeQueue() noexcept
{
    noteMessageThread();
}

void ParameterChangeQueue::noteMessageThread() noexcept
{
    // Only called off the audio thread (construction, drain), where the MessageManager
    // may be asked; push itself only compares ids.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        messageThreadId.store (mm->getCurrentMessageThread(), std::memory_order_relaxed);
}

void ParameterChangeQueue::push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture) noexcept
{
    if (parameter == nullptr)
        return;

    // Thread ids only: no lock, no system call beyond reading the caller's own id.
    const auto self = juce::Thread::getCurrentThreadId();
    if (self != nullptr && self == messageThreadId.load (std::memory_order_relaxed))
        messageRing.push (parameter, normalisedValue, withGesture, sequenceCounter);
    else
        audioRing.push (parameter, normalisedValue, withGesture, sequenceCounter);
}

void ParameterChangeQueue::Ring::push (juce::RangedAudioParameter* parameter, float normalisedValue, bool withGesture,
                                       std::atomic<std::uint64_t>& counter) noexcept
{
    while (producerGuard.test_and_set (std::memory_order_acquire))
    {
        // Only two non-message producers pushing at the same instant get here.
    }

    const int w = writeIndex.load (std::memory_order_relaxed);
    const int r = readIndex.load (std::memory_order_acquire);
    const int next = (w + 1) % numSlots;

    if (next != r && ! isLatestPendingValue (parameter, normalisedValue, r, w))
    {
        auto& slot = slots[(size_t) w];
        slot.parameter.store (parameter, std::memory_order_relaxed);
        slot.value.store (normalisedValue, std::memory_order_relaxed);
        slot.sequence.store (counter.fetch_add (1, std::memory_order_relaxed), std::memory_order_relaxed);
        slot.kind.store (withGesture ? 2 : 1, std::memory_order_relaxed);
        writeIndex.store (next, std::memory_order_release);
    }

    producerGuard.clear (std::memory_order_release);
}

bool ParameterChangeQueue::Ring::isLatestPendingValue (juce::RangedAudioParameter* parameter, float normalisedValue,
                                                       int r, int w) const noexcept
{
    // A caller that sets the same value at every block until the drain applies it (the
    // audio callback does) would otherwise fill the ring and crowd out later changes.
    // Only this ring's producer writes its slots, so the newest pending entry for the
    // parameter is stable while the guard is held; the drain may clear it meanwhile,
    // in which case the value has just been applied anyway.
    for (int i = w; i != r;)
    {
        i = (i - 1 + numSlots) % numSlots;
        const auto& slot = slots[(size_t) i];
        if (slot.kind.load (std::memory_order_relaxed) == 0)
            return false;
        if (slot.parameter.load (std::memory_order_relaxed) == parameter)
            return slot.value.load (std::memory_order_relaxed) == normalisedValue;
    }
    return false;
}

void ParameterChangeQueue::Ring::applyAndClear (int index) noexcept
{
    auto& slot = slots[(size_t) index];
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
    // Publish each freed slot at once so producers see room as soon as possible.
    readIndex.store ((index + 1) % numSlots, std::memory_order_release);
}

int ParameterChangeQueue::Ring::size() const noexcept
{
    const int w = writeIndex.load (std::memory_order_acquire);
    const int r = readIndex.load (std::memory_order_acquire);
    return (w - r + numSlots) % numSlots;
}

void ParameterChangeQueue::drain()
{
    noteMessageThread();

    // The write indices are read once: changes pushed while this runs wait for the next tick.
    const int audioEnd = audioRing.writeIndex.load (std::memory_order_acquire);
    const int messageEnd = messageRing.writeIndex.load (std::memory_order_acquire);
    int a = audioRing.readIndex.load (std::memory_order_relaxed);
    int m = messageRing.readIndex.load (std::memory_order_relaxed);

    while (a != audioEnd || m != messageEnd)
    {
        bool takeAudio = (m == messageEnd);
        if (a != audioEnd && m != messageEnd)
            takeAudio = audioRing.slots[(size_t) a].sequence.load (std::memory_order_relaxed)
                        < messageRing.slots[(size_t) m].sequence.load (std::memory_order_relaxed);

        if (takeAudio)
        {
            audioRing.applyAndClear (a);
            a = (a + 1) % numSlots;
        }
        else
        {
            messageRing.applyAndClear (m);
            m = (m + 1) % numSlots;
        }
    }
}

int ParameterChangeQueue::getNumPending() const noexcept
{
    return audioRing.size() + messageRing.size();
}
