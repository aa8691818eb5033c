#include <gtest/gtest.h>

#include "engine/AllocationCounter.h"
#include "engine/SliceEngine.h"
#include "StandInAudioThread.h"

#include <atomic>
#include <future>
#include <stdexcept>

// How an operation of another thread reaches the engine: queued to the audio thread while
// its blocks run, run in place when none does, taken back when the blocks stop coming. A
// stand-in thread plays the audio thread, so each test decides when its blocks begin and
// end; every wait is bounded.

namespace
{
using namespace std::chrono_literals;
using ThreadID = juce::Thread::ThreadID;

struct EngineHandOver : ::testing::Test
{
    SliceEngine engine;
    StandInAudioThread audio;
    bool began = false, inBlock = false;

    // One-second blocks: the stall limit (a few of them) is far longer than any step here
    // takes, however busy the machine.
    void SetUp() override { engine.prepare (44100.0, 44100); }

    // The stand-in begins a block (running what was queued) and keeps the engine.
    bool beginBlock()
    {
        const bool ran = audio.run ([this] { began = engine.beginAudioBlock (64); });
        inBlock = ran && began;
        return inBlock;
    }
    bool endBlock()
    {
        inBlock = false;
        return audio.run ([this] { engine.endAudioBlock(); });
    }
    bool waitUntilQueued()
    {
        return waitUntil ([this] { return engine.getQueuedOperationCount() > 0; });
    }

    // Declared after a caller's future: on the way out of the test, whatever check failed,
    // the caller is let go (the block ends, and blocks run until it has returned), so the
    // future's end never waits without end.
    template <typename T>
    struct LetGo
    {
        EngineHandOver& test;
        std::future<T>& caller;

        ~LetGo()
        {
            if (! caller.valid())
                return;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            if (test.inBlock && caller.wait_for (0s) != std::future_status::ready)
                test.endBlock();
            while (caller.wait_for (10ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
            {
                if (test.beginBlock())
                    test.endBlock();
            }
        }
    };
};

struct FailureCase
{
    const char* name;
    bool queued;          // blocks run on the stand-in: the operation is queued to it
    bool returnsValue;
};

std::ostream& operator<< (std::ostream& os, const FailureCase& c) { return os << c.name; }

const FailureCase failureCases[] = {
    { "queued_value", true, true },
    { "queued_void", true, false },
    { "in_place_value", false, true },
    { "in_place_void", false, false },
};

struct FailingOperations : EngineHandOver, ::testing::WithParamInterface<FailureCase> {};
} // namespace

// What an operation throws reaches its caller whether the audio thread ran it or the
// caller did; the engine is given back and the blocks go on.
TEST_P (FailingOperations, ThrowInTheCaller)
{
    const auto& c = GetParam();
    std::atomic<ThreadID> ranOn { nullptr };
    auto failing = [&]() -> int
    {
        ranOn = juce::Thread::getCurrentThreadId();
        throw std::runtime_error ("no room");
    };

    if (c.queued)
    {
        ASSERT_TRUE (beginBlock());
    }

    ThreadID callerId = nullptr;
    auto caller = std::async (std::launch::async, [&]() -> int
    {
        callerId = juce::Thread::getCurrentThreadId();
        if (c.returnsValue)
            return engine.exclusive (failing);
        engine.exclusive ([&] { failing(); });
        return -1;
    });
    const LetGo<int> letGo { *this, caller };

    if (c.queued)
    {
        EXPECT_TRUE (waitUntilQueued());
        ASSERT_TRUE (endBlock());
        EXPECT_TRUE (beginBlock()) << "a block after the failure found the engine held";
    }
    ASSERT_EQ (caller.wait_for (20s), std::future_status::ready) << "the caller still waits";

    try
    {
        const int got = caller.get();
        ADD_FAILURE() << "the caller got " << got << " back from an operation that threw";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "no room");
    }
    EXPECT_EQ (ranOn.load(), c.queued ? audio.getId() : callerId);

    if (c.queued)
    {
        ASSERT_TRUE (endBlock());
    }
    EXPECT_TRUE (beginBlock()) << "the engine was not given back";
    EXPECT_TRUE (endBlock());
}

INSTANTIATE_TEST_SUITE_P (Paths, FailingOperations, ::testing::ValuesIn (failureCases),
                          [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

// The audio thread runs queued operations that succeed without a heap operation, those
// with a value to hand back as well as the others.
TEST_F (EngineHandOver, QueuedOperationsAllocateNothingOnTheAudioThread)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    for (const bool returnsValue : { true, false })
    {
        SCOPED_TRACE (returnsValue ? "value" : "void");
        ASSERT_TRUE (beginBlock());
        auto caller = std::async (std::launch::async, [&]() -> int
        {
            if (returnsValue)
                return engine.exclusive ([&] { return engine.numSlices + 1; });
            engine.exclusive ([&] { ++engine.currentStep; });
            return 0;
        });
        const LetGo<int> letGo { *this, caller };
        ASSERT_TRUE (waitUntilQueued());
        ASSERT_TRUE (endBlock());

        long long allocations = -1;
        ASSERT_TRUE (audio.run ([&]
        {
            const KavrolScopedAllocCount counting;
            began = engine.beginAudioBlock (64);
            allocations = counting.count();
        }));
        inBlock = began;
        ASSERT_TRUE (began);
        ASSERT_EQ (caller.wait_for (20s), std::future_status::ready);
        EXPECT_EQ (caller.get(), returnsValue ? 9 : 0);
        EXPECT_EQ (allocations, 0);
        ASSERT_TRUE (endBlock());
    }
}

// While blocks run, an operation of another thread is queued and run by the audio thread
// at the top of its next block: it never takes the engine itself, which would leave that
// block without it.
TEST_F (EngineHandOver, WhileBlocksRunOperationsAreQueuedToTheAudioThread)
{
    ASSERT_TRUE (beginBlock());
    auto caller = std::async (std::launch::async, [&]
    {
        return engine.exclusive ([] { return juce::Thread::getCurrentThreadId(); });
    });
    const LetGo<ThreadID> letGo { *this, caller };

    const bool queued = waitUntilQueued();
    EXPECT_TRUE (queued) << "the operation did not wait for the audio thread";
    ASSERT_TRUE (endBlock());
    EXPECT_TRUE (beginBlock()) << "the next block found the engine held";
    ASSERT_EQ (caller.wait_for (20s), std::future_status::ready);
    EXPECT_EQ (caller.get(), audio.getId()) << "run by its caller";
    EXPECT_TRUE (endBlock());
}

// What the window shows follows a queued operation as soon as its caller has it back,
// before the block that ran it ends.
TEST_F (EngineHandOver, AQueuedOperationIsShownBeforeItsBlockEnds)
{
    ASSERT_TRUE (beginBlock());
    auto caller = std::async (std::launch::async, [&]
    {
        engine.exclusive ([&]
        {
            engine.currentStep = 5;
            engine.currentSlice = 2;
        });
        return engine.getDisplayState();
    });
    const LetGo<EngineDisplayState> letGo { *this, caller };
    ASSERT_TRUE (waitUntilQueued());
    ASSERT_TRUE (endBlock());
    ASSERT_TRUE (beginBlock());   // runs the operation and keeps the engine

    ASSERT_EQ (caller.wait_for (20s), std::future_status::ready);
    const auto shown = caller.get();
    EXPECT_TRUE (engine.isAudioThreadHolding()) << "the block ended before the check";
    EXPECT_EQ (shown.currentStep, 5);
    EXPECT_EQ (shown.currentSlice, 2);
    EXPECT_TRUE (endBlock());
}

// Blocks that stop coming (a stalled stream) do not keep a queued operation waiting: once
// none has begun for the stall limit, its caller takes it back and runs it itself, and
// the audio thread passes over it when it comes back.
TEST_F (EngineHandOver, AQueuedOperationIsTakenBackWhenBlocksStop)
{
    engine.prepare (44100.0, 64);   // short blocks: the least stall limit
    ASSERT_EQ (engine.getStallLimitMs(), SliceEngine::minimumStallMs);

    std::atomic<int> runs { 0 };
    std::atomic<ThreadID> ranOn { nullptr };
    ASSERT_TRUE (beginBlock());
    auto caller = std::async (std::launch::async, [&]
    {
        engine.exclusive ([&]
        {
            ++runs;
            ranOn = juce::Thread::getCurrentThreadId();
        });
        return juce::Thread::getCurrentThreadId();
    });
    const LetGo<ThreadID> letGo { *this, caller };
    ASSERT_TRUE (waitUntilQueued());
    ASSERT_TRUE (endBlock());   // and no block after it

    const bool takenBack = caller.wait_for (std::chrono::milliseconds (engine.getStallLimitMs()) + 20s)
                           == std::future_status::ready;
    EXPECT_TRUE (takenBack) << "the operation still waits for a block, long after the last one";
    if (! takenBack)
        return;   // the caller is let go on the way out
    const auto callerId = caller.get();
    EXPECT_EQ (runs.load(), 1);
    if (takenBack)
    {
        EXPECT_EQ (ranOn.load(), callerId);
    }

    ASSERT_TRUE (beginBlock());
    ASSERT_TRUE (endBlock());
    EXPECT_EQ (runs.load(), 1) << "the audio thread ran the operation its caller took back";
    EXPECT_EQ (engine.getQueuedOperationCount(), 0);
}
