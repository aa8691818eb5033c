/*
 * Implements both halves of the MIDI queue: push copies one short message into the fifo's next
 * free slot under the producers' lock, and drainInto places each drained event in the audio block
 * by how long ago it arrived.
 */
#include "processor/MidiInputQueue.h"

#include <algorithm>
#include <cmath>

bool MidiInputQueue::push (const juce::uint8* data, int numBytes, double arrivalSeconds)
{
    if (data == nullptr || numBytes < 1 || numBytes > maxBytes)
        return false;

    const std::lock_guard<std::mutex> lock (producerLock);

    // A full fifo rejects the message and counts it, so a producer never waits on the audio
    // thread.
    if (fifo.getFreeSpace() < 1)
    {
        dropped.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    const auto scope = fifo.write (1);
    auto& event = events[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
    std::copy (data, data + numBytes, event.bytes);
    event.numBytes = numBytes;
    event.arrivalSeconds = arrivalSeconds;
    return true;
}

int MidiInputQueue::drainInto (juce::MidiBuffer& midi, int numSamples, double sampleRate, double nowSeconds) noexcept
{
    const int lastSample = std::max (0, numSamples - 1);
    int previousOffset = 0;

    return drain ([&] (const Event& event)
    {
        auto age = (nowSeconds - event.arrivalSeconds) * sampleRate;
        if (! std::isfinite (age))
            age = 0.0;

        // Never before an event that arrived earlier (the buffer keeps equal times in the
        // order they were added).
        const auto samplesAgo = (int) std::lround (std::clamp (age, 0.0, (double) lastSample));
        // For example, with 512 samples the last sample is 511, so an event 100 samples old lands
        // at 411, and a later event whose own offset works out at 405 is lifted to 411.
        const int offset = std::max (previousOffset, lastSample - samplesAgo);
        previousOffset = offset;
        midi.addEvent (event.bytes, event.numBytes, offset);
    });
}
