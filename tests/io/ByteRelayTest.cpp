#include <gtest/gtest.h>
#include "io/ByteRelay.h"
#include "WorkMeters.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{
std::vector<juce::uint8> patternBytes (size_t size)
{
    std::vector<juce::uint8> bytes (size);
    juce::uint32 x = 12345;
    for (auto& b : bytes)
    {
        x = x * 1664525u + 1013904223u;
        b = (juce::uint8) (x >> 24);
    }
    return bytes;
}

// Gives `bytes` to the relay in pieces of the given sizes, round and round, then
// finishes it.
void giveInPieces (ByteRelay& relay, const std::vector<juce::uint8>& bytes, const std::vector<size_t>& pieces,
                   std::atomic<bool>& allTaken)
{
    bool taken = true;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k)
    {
        const auto n = std::min (pieces[k % pieces.size()], bytes.size() - at);
        taken = relay.give (bytes.data() + at, n) && taken;
        at += n;
    }
    relay.finish();
    allTaken = taken;
}
} // namespace

// Whatever the sizes of the reads that pass bytes on, the user gets every byte once, in
// order, and learns how many came; a reader that is far ahead waits for free blocks
// instead of holding more than the relay's blocks.
TEST (ByteRelay, PassesEveryByteInOrderWhateverTheSizesOfTheReads)
{
    const size_t ring = ByteRelay::blockBytes * ByteRelay::numBlocks;

    struct Case
    {
        const char* what;
        size_t total;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        { "nothing", 0, { 100 } },
        { "less than a block", 1000, { 1, 7, 300 } },
        { "header reads, then large ones", 3 * ring + 17, { 4, 8, 12, 131072 } },
        { "exactly the blocks, a block at a time", ring, { ByteRelay::blockBytes } },
        { "one read larger than all blocks", 2 * ring + 1, { 2 * ring + 1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto bytes = patternBytes (c.total);
        ByteRelay relay;
        std::atomic<bool> allTaken { false };
        std::thread reader ([&] { giveInPieces (relay, bytes, c.pieces, allTaken); });

        std::vector<juce::uint8> got;
        juce::int64 reached = -1;
        const bool finished = relay.drain ([&] (const juce::uint8* data, size_t size) { got.insert (got.end(), data, data + size); },
                                           nullptr, reached);
        reader.join();

        EXPECT_TRUE (finished);
        EXPECT_TRUE (allTaken.load());
        EXPECT_EQ (reached, (juce::int64) c.total);
        EXPECT_TRUE (got == bytes);
    }
}

// Neither side is left waiting for the other: a reader waiting for a free block returns
// when the user leaves or when its own thread is asked to stop, and a user waiting for
// bytes returns when its stop query says so. Afterwards the relay takes nothing more.
TEST (ByteRelay, AWaitingSideReturnsWhenTheOtherLeavesOrItIsAskedToStop)
{
    const auto tooMuch = patternBytes (ByteRelay::blockBytes * (ByteRelay::numBlocks + 2));

    {
        ByteRelay relay;
        std::atomic<bool> returned { false }, taken { true };
        std::atomic<int> readerId { 0 };
        std::thread reader ([&]
        {
            readerId = WorkMeters::kernelThreadId();
            taken = relay.give (tooMuch.data(), tooMuch.size());
            returned = true;
        });
        // Seen waiting (asleep in the relay's wait) rather than assumed to be by a given time.
        EXPECT_TRUE (WorkMeters::pollUntil ([&]
        {
            return returned.load() || (readerId.load() != 0 && WorkMeters::isBlockedOnAFutex (readerId.load()));
        }));
        EXPECT_FALSE (returned.load()) << "the reader waits while every block is in use";
        relay.leave();
        reader.join();
        EXPECT_FALSE (taken.load());
        EXPECT_FALSE (relay.give (tooMuch.data(), 1));
    }

    {
        struct Reader : juce::Thread
        {
            Reader (ByteRelay& r, const std::vector<juce::uint8>& b) : juce::Thread ("relay reader"), relay (r), bytes (b) {}
            void run() override
            {
                kernelId = WorkMeters::kernelThreadId();
                taken = relay.give (bytes.data(), bytes.size());
            }
            ByteRelay& relay;
            const std::vector<juce::uint8>& bytes;
            std::atomic<bool> taken { true };
            std::atomic<int> kernelId { 0 };
        };
        ByteRelay relay;
        Reader reader (relay, tooMuch);
        reader.startThread();
        // Asked to stop once it waits for a free block.
        EXPECT_TRUE (WorkMeters::pollUntil ([&]
        {
            return ! reader.isThreadRunning()
                || (reader.kernelId.load() != 0 && WorkMeters::isBlockedOnAFutex (reader.kernelId.load()));
        }));
        EXPECT_TRUE (reader.isThreadRunning()) << "the reader returned before it was asked to stop";
        EXPECT_TRUE (reader.stopThread (1000));
        EXPECT_FALSE (reader.taken.load());

        juce::int64 reached = -1;
        EXPECT_FALSE (relay.drain ([] (const juce::uint8*, size_t) {}, nullptr, reached))
            << "a relay its reader left cannot finish";
    }

    {
        ByteRelay relay;
        std::atomic<int> asked { 0 };
        juce::int64 reached = -1;
        EXPECT_FALSE (relay.drain ([] (const juce::uint8*, size_t) {}, [&] { return ++asked > 3; }, reached));
        EXPECT_EQ (reached, -1);
        EXPECT_FALSE (relay.give (tooMuch.data(), 1));
    }
}
