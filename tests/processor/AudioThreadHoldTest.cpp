#include <gtest/gtest.h>

#include "processor/AudioCallbackTestHelpers.h"
#include "StandInAudioThread.h"
#include "TempFolder.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

// The audio callback never waits on another thread: it takes the engine once per block
// without waiting, the window's reads come from what the engine published, and no
// parameter is set for the host while the engine lock is held.

using namespace kavrol_callback_test;

namespace
{
// Wide margin: only a callback that waits for the lock (and would wait forever) misses it.
constexpr auto deadlockMargin = std::chrono::seconds (20);

// Holds the engine lock on a thread of its own until released.
struct LockHolder
{
    explicit LockHolder (SliceEngine& e) : engine (e)
    {
        thread = std::thread ([this]
        {
            const juce::ScopedLock sl (engine.lock);
            held = true;
            while (! release.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
        while (! held.load())
            std::this_thread::yield();
    }

    ~LockHolder()
    {
        release = true;
        thread.join();
    }

    SliceEngine& engine;
    std::atomic<bool> held { false }, release { false };
    std::thread thread;
};

struct BlockCase
{
    const char* name;
    std::function<void (KavrolAudioProcessor&)> setUp;
    bool hostPlaying;
    int note;      // a note-on in the held block, -1 none
};

std::ostream& operator<< (std::ostream& os, const BlockCase& c) { return os << c.name; }

const BlockCase blockCases[] = {
    { "note", [] (KavrolAudioProcessor&) {}, false, 60 },
    { "sequencer", [] (KavrolAudioProcessor& p) { setParam (p, "sequencerEnabled", 1.0f); }, false, -1 },
    { "host-transport", [] (KavrolAudioProcessor&) {}, true, -1 },
    { "stutter", [] (KavrolAudioProcessor& p)
      {
          setParam (p, "sequencerEnabled", 1.0f);
          setParam (p, "stutterEnabled", 1.0f);
      }, false, -1 },
    { "timestretch-and-tape-stop", [] (KavrolAudioProcessor& p)
      {
          setParam (p, "sequencerEnabled", 1.0f);
          setParam (p, "timestretchEnabled", 1.0f);
          setParam (p, "tapeStopEnabled", 1.0f);
      }, false, 62 },
    { "new-slice-count", [] (KavrolAudioProcessor& p) { setParam (p, "numSlices", 5.0f); }, false, 61 },
};

struct HoldRig
{
    KavrolAudioProcessor p;
    FakePlayHead head;
    juce::AudioBuffer<float> out { 2, 256 };
    juce::MidiBuffer midi;
    double ppq = 0.0;

    explicit HoldRig (const BlockCase& c)
    {
        prepareProcessor (p, 44100.0, 256);
        p.sliceEngine.randomGenerator.seed (7);   // the twins draw the same
        // and the break randomiser, whose draws the twins do not share, leaves them alone
        for (auto* id : { "breakAllowReverse", "breakAllowStutter", "breakAllowTimestretch", "breakAllowTapestop",
                          "breakAllowJump", "breakAllowReroll", "breakAllowBraindance" })
            setParam (p, id, 0.0f);
        p.setPlayHead (&head);
        setParam (p, "midiSequencing", 0.0f);
        block (false, 60);
        c.setUp (p);
    }

    ~HoldRig() { p.setPlayHead (nullptr); }

    void prepareBlock (bool hostPlaying, int note)
    {
        head.set (hostPlaying, ppq);
        ppq += 256.0 / 44100.0 * 2.0;
        midi.clear();
        if (note >= 0)
            addNoteOn (midi, note, 100, 17);
    }

    void block (bool hostPlaying, int note = -1)
    {
        prepareBlock (hostPlaying, note);
        p.processBlock (out, midi);
        p.parameterChangeQueue.drain();
    }
};

// Claims the engine on the calling thread (where the rig's blocks ran, so the claim is
// made in place) and, while holding it, runs the rig's next block on another thread; true
// when that block returned without waiting for the engine.
bool blockWhileEngineHeld (HoldRig& rig)
{
    std::future<void> done;
    bool returned = false;
    rig.p.sliceEngine.exclusive ([&]
    {
        done = std::async (std::launch::async, [&] { rig.p.processBlock (rig.out, rig.midi); });
        returned = done.wait_for (deadlockMargin) == std::future_status::ready;
    });
    done.wait();   // a block that waited for the engine has it now
    return returned;
}

class HeldEngineBlocks : public ::testing::TestWithParam<BlockCase> {};
} // namespace

// A block that finds the engine held by another thread (one that ran an operation in place
// while the stream was stopped, as it starts again) returns at once and silent, having
// tried the engine once; the host clock moves on by the block, and the next block plays.
TEST_P (HeldEngineBlocks, SilentWhileAnotherThreadHoldsTheEngine)
{
    const auto& c = GetParam();
    HoldRig rig (c);
    for (int i = 0; i < 6; ++i)
        rig.block (c.hostPlaying);

    rig.prepareBlock (c.hostPlaying, c.note);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (rig.out.getWritePointer (ch), 0.5f, rig.out.getNumSamples());   // as a host may hand it in
    const auto counterBefore = rig.p.hostClock.getSampleCounter();
    const auto takenBefore = rig.p.sliceEngine.getAudioHoldsTaken();

    EXPECT_TRUE (blockWhileEngineHeld (rig)) << "the block waited for the engine";
    EXPECT_EQ (rig.p.sliceEngine.getAudioHoldsTaken() - takenBefore, 1u);
    EXPECT_EQ (rig.out.getMagnitude (0, rig.out.getNumSamples()), 0.0f) << "the block without the engine is not silent";
    EXPECT_EQ (rig.p.hostClock.getSampleCounter() - counterBefore, rig.out.getNumSamples()) << "the host clock stood still";

    rig.block (c.hostPlaying);
    ASSERT_TRUE (allFiniteNoDenormals (rig.out));
    EXPECT_GT (rig.out.getMagnitude (0, rig.out.getNumSamples()), 0.0f) << "the block after it is silent";
}

INSTANTIATE_TEST_SUITE_P (Blocks, HeldEngineBlocks, ::testing::ValuesIn (blockCases),
                          [] (const auto& caseInfo) { return juce::String (caseInfo.param.name).replaceCharacter ('-', '_').toStdString(); });

namespace
{
struct HeldMidiCase
{
    const char* name;
    int midiMode;                                // "midiSequencing"
    std::vector<std::pair<int, int>> before;     // realtime status and position, in the block before
    std::vector<std::pair<int, int>> held;       // in the block that finds the engine held
    int note;                                    // a note-on in that block, -1 none
};

const HeldMidiCase heldMidiCases[] = {
    { "clock-start-and-ticks", 2, {}, { { 0xFA, 0 }, { 0xF8, 20 }, { 0xF8, 120 }, { 0xF8, 220 } }, -1 },
    { "clock-ticks-to-a-step", 2, { { 0xFA, 0 }, { 0xF8, 10 }, { 0xF8, 100 } },
      { { 0xF8, 5 }, { 0xF8, 60 }, { 0xF8, 115 }, { 0xF8, 170 }, { 0xF8, 225 } }, -1 },
    { "clock-stop", 2, { { 0xFA, 0 }, { 0xF8, 10 }, { 0xF8, 100 } }, { { 0xF8, 30 }, { 0xFC, 40 } }, -1 },
    { "note", 0, {}, {}, 61 },
};
} // namespace

// The MIDI of a block that found the engine held is not lost: the next block that takes
// the engine handles it at the times it came, so the clock (Start, Stop, its ticks and
// their timing) and the notes end where a block that had the engine leaves them.
TEST (HeldEngineBlocks, TheirMidiIsHandledByTheNextBlock)
{
    for (const auto& c : heldMidiCases)
    {
        SCOPED_TRACE (c.name);
        HoldRig held (blockCases[0]), twin (blockCases[0]);
        for (auto* r : { &held, &twin })
        {
            setParam (r->p, "midiSequencing", (float) c.midiMode);
            r->block (false);
            r->prepareBlock (false, -1);
            for (const auto& [status, position] : c.before)
                addRealtime (r->midi, status, position);
            r->p.processBlock (r->out, r->midi);
            r->p.parameterChangeQueue.drain();
            r->prepareBlock (false, c.note);
            for (const auto& [status, position] : c.held)
                addRealtime (r->midi, status, position);
        }

        twin.p.processBlock (twin.out, twin.midi);
        ASSERT_TRUE (blockWhileEngineHeld (held));
        for (auto* r : { &held, &twin })
        {
            r->p.parameterChangeQueue.drain();
            r->block (false);
        }

        const auto& a = held.p.hostClock;
        const auto& b = twin.p.hostClock;
        EXPECT_EQ (a.isClockStarted(), b.isClockStarted());
        EXPECT_EQ (a.isClockSequencerOn(), b.isClockSequencerOn());
        EXPECT_EQ (a.getClockLastTickTime(), b.getClockLastTickTime());
        EXPECT_EQ (a.getClockStepCounter(), b.getClockStepCounter());
        EXPECT_EQ (a.getClockTicksUntilStep(), b.getClockTicksUntilStep());
        EXPECT_EQ (a.getClockTickCount(), b.getClockTickCount());
        EXPECT_EQ (a.getSampleCounter(), b.getSampleCounter());
        EXPECT_EQ (held.p.getRawParameter ("sequencerEnabled"), twin.p.getRawParameter ("sequencerEnabled"));
        EXPECT_EQ (held.p.sliceEngine.getCurrentSlice(), twin.p.sliceEngine.getCurrentSlice());
    }
}

// The window's readings come from what the last block published, while another thread
// holds the engine lock.
TEST (AudioThreadHold, DisplayReadsDoNotWaitForTheLock)
{
    HoldRig rig (blockCases[0]);
    for (int i = 0; i < 4; ++i)
        rig.block (false);
    auto& engine = rig.p.sliceEngine;
    const auto expected = engine.exclusive ([&] { return engine.readDisplayPlayheads(); });
    rig.p.getSliceBoundaries();   // the window's copy, taken once

    LockHolder holder (engine);
    auto reads = std::async (std::launch::async, [&]
    {
        int n = 0;
        const auto boundaries = rig.p.getSliceBoundaries (&n);
        return std::make_tuple (engine.getDisplayPlayheads(), engine.isPlaying(), rig.p.getEngineCurrentStep(), n,
                                boundaries.size());
    });
    const bool returned = reads.wait_for (deadlockMargin) == std::future_status::ready;
    holder.release = true;
    ASSERT_TRUE (returned) << "a display read waited for the engine lock";

    const auto [playheads, playing, step, count, boundaryCount] = reads.get();
    EXPECT_TRUE (playing);
    EXPECT_TRUE (playheads.playing);
    EXPECT_EQ (playheads.mainPosition, expected.mainPosition);
    EXPECT_EQ (playheads.mainAlpha, expected.mainAlpha);
    EXPECT_EQ (step, 0);
    EXPECT_EQ (count, 16);
    EXPECT_EQ (boundaryCount, 17u);
}

// The window keeps its own copy of the boundaries; an even re-slice made by the audio
// callback (a new "numSlices") still reaches it.
TEST (AudioThreadHold, BoundaryCopyFollowsTheCallbacksResliceAndTheEdits)
{
    HoldRig rig (blockCases[0]);
    auto& p = rig.p;
    int n = 0;
    EXPECT_EQ (p.getSliceBoundaries (&n).size(), 17u);

    setParam (p, "numSlices", 4.0f);
    rig.block (false);
    auto b = p.getSliceBoundaries (&n);
    ASSERT_EQ (n, 4);
    ASSERT_EQ (b.size(), 5u);
    EXPECT_FLOAT_EQ (b[1], 0.25f);

    EXPECT_TRUE (p.moveSliceBoundary (1, 0.3f));
    b = p.getSliceBoundaries (&n);
    EXPECT_FLOAT_EQ (b[1], 0.3f);
    EXPECT_FLOAT_EQ (p.sliceEngine.getSlicePositions()[1], 0.3f);
    EXPECT_FALSE (p.moveSliceBoundary (9, 0.5f));
    EXPECT_FALSE (p.moveSliceBoundary (1, std::numeric_limits<float>::quiet_NaN()));

    p.installSlicePositions ({ 0.0f, 0.2f, 0.5f, 1.0f });
    b = p.getSliceBoundaries (&n);
    EXPECT_EQ (n, 3);
    EXPECT_EQ ((int) p.getRawParameter ("numSlices"), 3);
    rig.block (false);   // no even re-slice over the installed boundaries
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 3);
    EXPECT_FLOAT_EQ (p.getSliceBoundaries()[1], 0.2f);
}

namespace
{
// Notes, for each change of "numSlices", whether the engine lock was held by the thread
// that made it (tried from another thread, which fails while it is held).
struct LockWitness : juce::AudioProcessorParameter::Listener
{
    explicit LockWitness (SliceEngine& e) : engine (e) {}

    void parameterValueChanged (int, float) override
    {
        ++changes;
        const bool free = std::async (std::launch::async, [this]
        {
            if (! engine.lock.tryEnter())
                return false;
            engine.lock.exit();
            return true;
        }).get();
        if (! free)
            ++whileHeld;
    }
    void parameterGestureChanged (int, bool) override {}

    SliceEngine& engine;
    int changes = 0, whileHeld = 0;
};

struct SliceEdit
{
    const char* name;
    std::function<void (KavrolAudioProcessor&)> run;
};

std::ostream& operator<< (std::ostream& os, const SliceEdit& e) { return os << e.name; }

const SliceEdit sliceEdits[] = {
    { "even", [] (KavrolAudioProcessor& p) { p.installEvenSlices (6); } },
    { "positions", [] (KavrolAudioProcessor& p) { p.installSlicePositions ({ 0.0f, 0.3f, 0.6f, 1.0f }); } },
    { "sync-after-load", [] (KavrolAudioProcessor& p)
      {
          p.sliceEngine.loadSample (makeTestSample (22050), 44100.0);
          p.sliceEngine.setEvenSlices (7);
          p.syncNumSlicesParameterToEngine();
      } },
};

class SliceEditNotifications : public ::testing::TestWithParam<SliceEdit> {};
} // namespace

// A host may not be told of a parameter change while the engine lock is held (it may
// call back into the plug-in, or take locks of its own in between).
TEST_P (SliceEditNotifications, NumSlicesIsSetWithTheLockReleased)
{
    KavrolAudioProcessor p;
    prepareProcessor (p);
    auto& numSlices = p.parameterHandles.parameter (ParameterIndex::numSlices);
    LockWitness witness (p.sliceEngine);
    numSlices.addListener (&witness);

    GetParam().run (p);

    numSlices.removeListener (&witness);
    EXPECT_GT (witness.changes, 0);
    EXPECT_EQ (witness.whileHeld, 0);
    EXPECT_EQ ((int) p.getRawParameter ("numSlices"), p.sliceEngine.getNumSlices());
}

INSTANTIATE_TEST_SUITE_P (Edits, SliceEditNotifications, ::testing::ValuesIn (sliceEdits),
                          [] (const auto& caseInfo) { return juce::String (caseInfo.param.name).replaceCharacter ('-', '_').toStdString(); });

// A slice edit made while blocks run on another thread is done by that thread at the top
// of a block; the edit returns once it is done, and the block that follows keeps it.
TEST (AudioThreadHold, EditsWhileBlocksRunAreDoneByTheAudioThread)
{
    KavrolAudioProcessor p;
    prepareProcessor (p, 44100.0, 64);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            p.processBlock (out, midi);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    while (blocks.load() < 3)
        std::this_thread::yield();

    for (int n : { 3, 9, 5 })
    {
        p.installEvenSlices (n);
        EXPECT_EQ (p.sliceEngine.getNumSlices(), n);
        EXPECT_EQ ((int) p.getRawParameter ("numSlices"), n);
    }
    p.installSlicePositions ({ 0.0f, 0.25f, 0.7f, 1.0f });
    const int seen = blocks.load();
    while (blocks.load() < seen + 3)
        std::this_thread::yield();
    // read while the blocks still run (so it too is run by the audio thread)
    const auto positions = p.sliceEngine.getSlicePositions();
    stop = true;
    audio.join();

    ASSERT_EQ (positions.size(), 4u);
    EXPECT_FLOAT_EQ (positions[2], 0.7f);
    EXPECT_EQ ((int) p.getRawParameter ("numSlices"), 3);
}

// Once the host has released the processor (its stream stopped), an operation of another
// thread runs at once instead of waiting for a block that will not come.
TEST (AudioThreadHold, AfterReleaseResourcesOperationsRunAtOnce)
{
    KavrolAudioProcessor p;
    prepareProcessor (p, 44100.0, 44100);   // one-second blocks: a stopped stream is not told by the time
    StandInAudioThread audio;
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    ASSERT_TRUE (audio.run ([&] { p.processBlock (out, midi); }));
    p.releaseResources();

    std::atomic<bool> done { false };
    auto caller = std::async (std::launch::async, [&]
    {
        const auto ranOn = p.sliceEngine.exclusive ([] { return juce::Thread::getCurrentThreadId(); });
        done = true;
        return ranOn == juce::Thread::getCurrentThreadId();
    });
    ASSERT_TRUE (waitUntil ([&] { return done.load() || p.sliceEngine.getQueuedOperationCount() > 0; }));
    const bool ranAtOnce = done.load();
    EXPECT_TRUE (ranAtOnce) << "the operation waits for a block of a stream that has stopped";
    if (! ranAtOnce)
        audio.run ([&] { p.processBlock (out, midi); });   // lets it go
    EXPECT_EQ (caller.get(), ranAtOnce);
}

namespace
{
struct LongBlockCase
{
    const char* name;
    int preparedBlock;   // what prepareToPlay was told; the blocks have 8192 frames
};

std::ostream& operator<< (std::ostream& os, const LongBlockCase& c) { return os << c.name; }

class LongBlocks : public ::testing::TestWithParam<LongBlockCase> {};
} // namespace

// At 22.05 kHz and 8192 frames a block comes every 372 ms: an operation queued just after
// one starts waits that long for the next, which runs it. The time after which a queued
// operation is taken back follows the block period (told by prepareToPlay or by the
// blocks themselves) so such a wait is not mistaken for a stalled stream.
TEST_P (LongBlocks, QueuedOperationsWaitForTheNextBlock)
{
    KavrolAudioProcessor p;
    prepareProcessor (p, 22050.0, GetParam().preparedBlock);
    StandInAudioThread audio;
    juce::AudioBuffer<float> out (2, 8192);
    juce::MidiBuffer midi;
    const auto block = [&] { p.processBlock (out, midi); };
    ASSERT_TRUE (audio.run (block));

    auto caller = std::async (std::launch::async, [&]
    {
        return p.sliceEngine.exclusive ([] { return juce::Thread::getCurrentThreadId(); });
    });
    ASSERT_TRUE (waitUntil ([&] { return p.sliceEngine.getQueuedOperationCount() > 0; }));
    // The stream's pace: the next block starts one period after the operation was queued.
    audio.post ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (372));
        block();
    });

    ASSERT_EQ (caller.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_EQ (caller.get(), audio.getId()) << "taken back by its caller before the next block came";
    EXPECT_TRUE (audio.finish());
}

INSTANTIATE_TEST_SUITE_P (At22050Hz, LongBlocks,
                          ::testing::Values (LongBlockCase { "prepared_for_8192", 8192 },
                                             LongBlockCase { "prepared_for_512", 512 }),
                          [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });
