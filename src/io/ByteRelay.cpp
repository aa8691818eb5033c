#include "io/ByteRelay.h"

#include <algorithm>
#include <chrono>
#include <cstring>

ByteRelay::ByteRelay()
    : blocks ((size_t) numBlocks, std::vector<juce::uint8> (blockBytes)), filled ((size_t) numBlocks, 0)
{
}

bool ByteRelay::give (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    std::unique_lock<std::mutex> lock (mutex);

    while (size > 0)
    {
        if (closed || finished)
            return false;

        // The block being filled is the next one to hand over; it is free once the
        // user is done with the block that used it a round earlier.
        if (handedOver - used >= numBlocks)
        {
            if (juce::Thread::currentThreadShouldExit())
            {
                closed = true;
                changed.notify_all();
                return false;
            }
            // Woken once half the blocks are free again, not for each one.
            readerWaiting = true;
            changed.wait_for (lock, std::chrono::milliseconds (waitSliceMs));
            readerWaiting = false;
            continue;
        }

        const auto index = (size_t) (handedOver % numBlocks);
        const auto n = std::min (size, blockBytes - pending);
        std::memcpy (blocks[index].data() + pending, bytes, n);
        pending += n;
        given += (juce::int64) n;
        bytes += n;
        size -= n;

        if (pending == blockBytes)
        {
            filled[index] = pending;
            pending = 0;
            ++handedOver;
            if (userWaiting)
                changed.notify_all();
        }
    }

    return true;
}

void ByteRelay::finish()
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (finished || closed)
        return;

    // A partly filled block is always a free one: give fills only blocks the user is done with.
    if (pending > 0)
    {
        filled[(size_t) (handedOver % numBlocks)] = pending;
        pending = 0;
        ++handedOver;
    }

    finished = true;
    changed.notify_all();
}

bool ByteRelay::drain (const std::function<void (const juce::uint8*, size_t)>& use,
                       const std::function<bool()>& shouldStop, juce::int64& reached)
{
    juce::int64 relayed = 0;

    for (;;)
    {
        // Asked with the relay unlocked: the query may take locks of its own.
        const bool stop = shouldStop != nullptr && shouldStop();
        std::unique_lock<std::mutex> lock (mutex);

        if (closed || stop)
        {
            closed = true;
            changed.notify_all();
            return false;
        }

        if (used < handedOver)
        {
            const auto index = (size_t) (used % numBlocks);
            const auto size = filled[index];
            // The reader fills only blocks the user is done with, so this one is the
            // user's alone until it is marked used.
            lock.unlock();
            use (blocks[index].data(), size);
            relayed += (juce::int64) size;
            lock.lock();
            ++used;
            if (readerWaiting && handedOver - used <= numBlocks / 2)
                changed.notify_all();
            continue;
        }

        if (finished)
        {
            reached = relayed;
            return true;
        }

        userWaiting = true;
        changed.wait_for (lock, std::chrono::milliseconds (waitSliceMs));
        userWaiting = false;
    }
}

void ByteRelay::leave()
{
    const std::lock_guard<std::mutex> lock (mutex);
    closed = true;
    changed.notify_all();
}

juce::int64 ByteRelay::getBytesGiven() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return given;
}
