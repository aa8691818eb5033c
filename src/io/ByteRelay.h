#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

// Hands a file's bytes, in order from its start, from the thread that reads them to a
// thread that needs them too, so that the file is read once for both: the decoder reads
// a sample and its hash is computed from the same bytes on another thread.
//
// The reader passes on what it reads through `give`; bytes arrive in a few fixed blocks,
// so the relay never holds more than those. The reader waits while every block is still
// unused, and stops giving (give returns false) once the user has gone or the reader's
// own thread is asked to stop. `finish` says that nothing more comes: the user then
// knows how far the relay got and reads the rest of the file itself.
class ByteRelay
{
public:
    static constexpr size_t blockBytes = (size_t) 1 << 16;
    static constexpr int numBlocks = 16;

    ByteRelay();

    // Reader's side. Copies the bytes into the blocks, handing over each full one.
    // False once the relay no longer takes bytes (the user went, or the reader's thread
    // was asked to stop while it waited for a free block).
    bool give (const void* data, size_t size);
    // Hands over the last, partly filled block; the relay takes nothing after this.
    void finish();

    // User's side. Calls use with each block, in order, until the reader has finished
    // (true, with the count of bytes relayed in `reached`) or shouldStop answers true or
    // the reader stopped giving early (false). The relay takes no more bytes after false.
    bool drain (const std::function<void (const juce::uint8*, size_t)>& use,
                const std::function<bool()>& shouldStop, juce::int64& reached);
    // The user leaves: a reader waiting for a free block returns at once.
    void leave();

    // Bytes taken so far (for the reader).
    juce::int64 getBytesGiven() const;

private:
    // How often a waiting side looks at its stop request.
    static constexpr int waitSliceMs = 20;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<juce::uint8>> blocks;
    std::vector<size_t> filled;          // bytes in each block handed over
    juce::int64 handedOver = 0;          // blocks handed over, ever
    juce::int64 used = 0;                // blocks the user is done with, ever
    size_t pending = 0;                  // bytes in the block being filled
    juce::int64 given = 0;
    bool finished = false, closed = false;
    bool readerWaiting = false, userWaiting = false;
};
