#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "processor/MidiInputQueue.h"
#include "engine/AllocationCounter.h"
#include "AudioCallbackTestHelpers.h"
#include "WorkMeters.h"

#include <thread>
#include <vector>

namespace
{
struct Seen
{
    std::vector<juce::uint8> bytes;
    int offset = -1;
    bool operator== (const Seen&) const = default;
};

[[maybe_unused]] void PrintTo (const Seen& s, std::ostream* os)
{
    *os << "{";
    for (auto b : s.bytes)
        *os << " " << std::hex << (int) b << std::dec;
    *os << " at " << s.offset << " }";
}

std::vector<Seen> eventsOf (const juce::MidiBuffer& midi)
{
    std::vector<Seen> seen;
    for (const auto m : midi)
        seen.push_back ({ std::vector<juce::uint8> (m.data, m.data + m.numBytes), m.samplePosition });
    return seen;
}

bool pushCC (MidiInputQueue& q, int number, int value, double arrival)
{
    const juce::uint8 bytes[] = { 0xB0, (juce::uint8) number, (juce::uint8) value };
    return q.push (bytes, 3, arrival);
}
} // namespace

// Oldest first; a full queue keeps what it holds, drops the newest and counts the drops;
// room made by a drain is used again; long messages never enter.
TEST (MidiInputQueueTest, KeepsOrderAndDropsTheNewestWhenFull)
{
    MidiInputQueue q;

    const auto sysex = juce::MidiMessage::createSysExMessage ("\x01\x02\x03\x04", 4);
    EXPECT_FALSE (q.push (sysex));
    const juce::uint8 clock = 0xF8;
    EXPECT_TRUE (q.push (&clock, 1, 1.0));
    EXPECT_EQ (q.drain ([] (const MidiInputQueue::Event& e) { EXPECT_EQ (e.numBytes, 1); EXPECT_EQ (e.bytes[0], 0xF8); }), 1);

    constexpr int extra = 5;
    int accepted = 0;
    for (int i = 0; i < MidiInputQueue::capacity + extra; ++i)
        accepted += pushCC (q, i % 128, (i / 128) % 128, (double) i) ? 1 : 0;

    EXPECT_EQ (accepted, MidiInputQueue::capacity);
    EXPECT_EQ (q.getNumDropped(), extra);

    int next = 0;
    EXPECT_EQ (q.drain ([&] (const MidiInputQueue::Event& e)
    {
        EXPECT_EQ (e.numBytes, 3);
        EXPECT_EQ (e.bytes[1], next % 128);
        EXPECT_EQ (e.arrivalSeconds, (double) next);
        ++next;
    }), MidiInputQueue::capacity);

    // Around the end of the storage and back.
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < MidiInputQueue::capacity - 1; ++i)
            ASSERT_TRUE (pushCC (q, 1, i % 128, (double) i)) << "round " << round << " push " << i;
        int seen = 0;
        q.drain ([&] (const MidiInputQueue::Event& e) { EXPECT_EQ (e.arrivalSeconds, (double) seen++); });
        EXPECT_EQ (seen, MidiInputQueue::capacity - 1);
    }
    EXPECT_EQ (q.getNumDropped(), extra);
}

// Several inputs calling from threads of their own while the consumer drains: every
// message arrives once or is counted as dropped, and each input's messages keep their order.
TEST (MidiInputQueueTest, SeveralProducerThreadsLoseNothingUncountedAndKeepTheirOrder)
{
    MidiInputQueue q;
    constexpr int producers = 4, perProducer = 16000; // numbers of 14 bits
    std::atomic<int> running { producers };
    std::vector<std::thread> threads;

    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&, p]
        {
            for (int i = 0; i < perProducer; ++i)
            {
                const juce::uint8 bytes[] = { (juce::uint8) (0xB0 + p), (juce::uint8) (i >> 7 & 0x7F), (juce::uint8) (i & 0x7F) };
                (void) q.push (bytes, 3, (double) i);
            }
            --running;
        });

    std::vector<int> received (producers, 0), last (producers, -1);
    int outOfOrder = 0, malformed = 0;
    const auto take = [&] (const MidiInputQueue::Event& e)
    {
        const int p = e.bytes[0] - 0xB0;
        const int i = e.bytes[1] << 7 | e.bytes[2];
        if (e.numBytes != 3 || p < 0 || p >= producers || e.arrivalSeconds != (double) i)
        {
            ++malformed;
            return;
        }
        outOfOrder += i <= last[(size_t) p] ? 1 : 0;
        last[(size_t) p] = i;
        ++received[(size_t) p];
    };

    while (running.load() > 0)
        q.drain (take);
    for (auto& t : threads)
        t.join();
    q.drain (take);

    EXPECT_EQ (malformed, 0);
    EXPECT_EQ (outOfOrder, 0);
    int total = 0;
    for (int r : received)
        total += r;
    EXPECT_EQ (total + q.getNumDropped(), (juce::int64) producers * perProducer);
    EXPECT_GT (total, 0);
}

// Where drained events land in a block of 64 at 48 kHz handled at time 10 s: as many
// samples before the block's last one as they are old, in the order they arrived.
TEST (MidiInputQueueTest, DrainPlacesEventsByTheirAgeInArrivalOrder)
{
    constexpr double rate = 48000.0, now = 10.0;
    constexpr int n = 64;

    struct Case { const char* name; std::vector<double> agesInSamples; std::vector<int> offsets; };
    const Case cases[] = {
        { "just now", { 0.0 }, { 63 } },
        { "ages within the block", { 40.0, 10.0, 0.4 }, { 23, 53, 63 } },
        { "older than the block", { 64.0, 100000.0 }, { 0, 0 } },
        { "from the future", { -5.0, -1.0e12 }, { 63, 63 } },
        { "an older one after a newer one stays after it", { 5.0, 20.0, 30.0, 2.0 }, { 58, 58, 58, 61 } },
        { "equal times keep arrival order", { 3.0, 3.0, 3.0 }, { 60, 60, 60 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MidiInputQueue q;
        for (size_t i = 0; i < c.agesInSamples.size(); ++i)
            ASSERT_TRUE (pushCC (q, (int) i, 0, now - c.agesInSamples[i] / rate));

        juce::MidiBuffer midi;
        EXPECT_EQ (q.drainInto (midi, n, rate, now), (int) c.agesInSamples.size());

        std::vector<Seen> expected;
        for (size_t i = 0; i < c.offsets.size(); ++i)
            expected.push_back ({ { 0xB0, (juce::uint8) i, 0 }, c.offsets[i] });
        EXPECT_EQ (eventsOf (midi), expected);
    }

    // Times that are no numbers land on the last sample; an empty block takes them at 0.
    MidiInputQueue q;
    ASSERT_TRUE (pushCC (q, 1, 0, std::numeric_limits<double>::quiet_NaN()));
    juce::MidiBuffer midi;
    q.drainInto (midi, n, rate, now);
    ASSERT_TRUE (pushCC (q, 2, 0, now));
    q.drainInto (midi, 0, rate, now);
    EXPECT_EQ (eventsOf (midi), (std::vector<Seen> { { { 0xB0, 2, 0 }, 0 }, { { 0xB0, 1, 0 }, 63 } }));
}

// The processor with the app's queue attached: what came in joins the block's MIDI at the
// top of the block, once, after what the host gave, and is handled (the mapped CC moves its
// parameter, the last value winning); with the queue detached nothing more is taken.
TEST (MidiInputQueueTest, AttachedQueueFeedsTheBlocksMidiOnce)
{
    KavrolAudioProcessor p;
    kavrol_callback_test::prepareProcessor (p, 44100.0, 64);
    p.ccMappingManager.setMapping (1, 20); // BREAK
    MidiInputQueue q;
    p.attachMidiInputQueue (&q);

    const auto now = MidiInputQueue::nowSeconds();
    ASSERT_TRUE (pushCC (q, 20, 10, now - 1000.0));     // long ago: the block's start
    ASSERT_TRUE (pushCC (q, 20, 127, now + 1000.0));    // stamped ahead: the block's last sample

    juce::AudioBuffer<float> out (2, 64);
    juce::MidiBuffer midi;
    kavrol_callback_test::addRealtime (midi, 0xFE, 0); // from the host
    p.processBlock (out, midi);
    p.parameterChangeQueue.drain();

    EXPECT_EQ (eventsOf (midi), (std::vector<Seen> { { { 0xFE }, 0 }, { { 0xB0, 20, 10 }, 0 }, { { 0xB0, 20, 127 }, 63 } }));
    EXPECT_EQ (p.getRawParameter (ParameterIndex::breakAmount), 100.0f);

    juce::MidiBuffer next;
    p.processBlock (out, next);
    EXPECT_TRUE (next.isEmpty());

    p.attachMidiInputQueue (nullptr);
    ASSERT_TRUE (pushCC (q, 20, 0, now));
    p.processBlock (out, next);
    p.parameterChangeQueue.drain();
    EXPECT_TRUE (next.isEmpty());
    EXPECT_EQ (p.getRawParameter (ParameterIndex::breakAmount), 100.0f);
}

// Once a block has taken as many events as a full queue holds, blocks allocate nothing
// for the MIDI input however much comes in.
TEST (MidiInputQueueTest, DrainingAllocatesNothingOnceAFullQueueWasTaken)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    MidiInputQueue q;
    juce::MidiBuffer midi;
    const auto fill = [&] { for (int i = 0; i < MidiInputQueue::capacity; ++i) (void) pushCC (q, 1, i % 128, 0.0); };

    fill();
    q.drainInto (midi, 64, 44100.0, 0.0); // the one growth
    for (int round = 0; round < 4; ++round)
    {
        midi.clear();
        fill();
        KavrolScopedAllocCount counter;
        EXPECT_EQ (q.drainInto (midi, 64, 44100.0, 0.0), MidiInputQueue::capacity);
        EXPECT_EQ (counter.count(), 0) << "round " << round;
    }
}

// MIDI streaming in from two input threads, as fast as they can send it while staying a few
// messages per block ahead of the blocks (so a slow build's blocks are not buried under the
// whole queue each time): thousands of blocks that drain it never put the thread that runs
// them to sleep.
TEST (MidiInputQueueTest, BlocksNeverSleepWhileMidiStreamsIn)
{
    KavrolAudioProcessor p;
    kavrol_callback_test::prepareProcessor (p, 44100.0, 64);
    p.ccMappingManager.setMapping (1, 20);
    MidiInputQueue q;
    p.attachMidiInputQueue (&q);

    constexpr int producers = 2, minBlocks = 20000, minPushesDuringBlocks = 20000, pushesPerBlock = 8;
    std::atomic<int> pushes { 0 }, blocksRun { 0 };
    std::atomic<bool> blocksDone { false };
    int blocks = 0, pushesDuringBlocks = 0, drainedEvents = 0;
    long sleeps = -1;
    bool overlapped = false;

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        juce::MidiBuffer midi;
        midi.ensureSize (16 * MidiInputQueue::capacity);
        const auto runBlock = [&]
        {
            midi.clear();
            p.processBlock (out, midi);
            drainedEvents += midi.getNumEvents();
            ++blocksRun;
        };

        for (int n = 0; n < 16; ++n)
            runBlock(); // warm-up

        const bool producing = WorkMeters::pollUntil ([&] { return pushes.load() > 0; });
        const int pushesAtStart = pushes.load();
        const auto end = juce::Time::getMillisecondCounterHiRes() + WorkMeters::hangGuardMs;
        const long before = WorkMeters::threadVoluntarySwitches();

        while (producing && juce::Time::getMillisecondCounterHiRes() < end)
        {
            runBlock();
            ++blocks;
            pushesDuringBlocks = pushes.load() - pushesAtStart;
            if (blocks >= minBlocks && pushesDuringBlocks >= minPushesDuringBlocks)
            {
                overlapped = true;
                break;
            }
        }

        sleeps = WorkMeters::threadVoluntarySwitches() - before;
        blocksDone = true;
    });

    std::vector<std::thread> inputs;
    for (int k = 0; k < producers; ++k)
        inputs.emplace_back ([&, k]
        {
            for (int i = 0; ! blocksDone.load(); ++i)
            {
                if (pushes.load() >= (blocksRun.load() + 1) * pushesPerBlock)
                {
                    std::this_thread::yield();
                    continue;
                }
                (void) pushCC (q, 20 + k, i % 128, MidiInputQueue::nowSeconds());
                ++pushes;
            }
        });

    audio.join();
    for (auto& t : inputs)
        t.join();
    p.attachMidiInputQueue (nullptr);

    ASSERT_TRUE (overlapped) << "blocks " << blocks << ", pushes meanwhile " << pushesDuringBlocks;
    EXPECT_GT (drainedEvents, 0);
#if defined (__SANITIZE_THREAD__)
    // The thread sanitizer keeps its own records of every atomic behind locks of its own,
    // which the threads contend for: there the test checks the races.
    (void) sleeps;
#else
    EXPECT_EQ (sleeps, 0) << "over " << blocks << " blocks";
#endif
}
