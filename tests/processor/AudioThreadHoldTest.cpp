#include <gtest/gtest.h>

#include "processor/AudioCallbackTestHelpers.h"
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

class HeldLockBlocks : public ::testing::TestWithParam<BlockCase> {};
} // namespace

// The engine lock held by another thread for the whole block: the block still returns,
// with the very samples a twin renders with nobody holding it, having taken the engine
// once and the lock not at all.
TEST_P (HeldLockBlocks, RenderAsIfNobodyHeldTheLock)
{
    const auto& c = GetParam();
    HoldRig held (c), twin (c);
    for (int i = 0; i < 6; ++i)
    {
        held.block (c.hostPlaying);
        twin.block (c.hostPlaying);
    }

    twin.prepareBlock (c.hostPlaying, c.note);
    twin.p.processBlock (twin.out, twin.midi);

    held.prepareBlock (c.hostPlaying, c.note);
    const auto takenBefore = held.p.sliceEngine.getAudioHoldsTaken();
    {
        LockHolder holder (held.p.sliceEngine);
        auto done = std::async (std::launch::async, [&] { held.p.processBlock (held.out, held.midi); });
        const bool returned = done.wait_for (deadlockMargin) == std::future_status::ready;
        EXPECT_TRUE (returned) << "the block waited for the engine lock";
        if (! returned)
            holder.release = true;   // lets the block end so the test can
        done.wait();
    }
    EXPECT_EQ (held.p.sliceEngine.getAudioHoldsTaken() - takenBefore, 1u);

    ASSERT_TRUE (allFiniteNoDenormals (held.out));
    EXPECT_GT (held.out.getMagnitude (0, held.out.getNumSamples()), 0.0f) << "the fallback is not silence";
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < held.out.getNumSamples(); ++i)
            ASSERT_EQ (held.out.getSample (ch, i), twin.out.getSample (ch, i)) << "channel " << ch << ", sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Blocks, HeldLockBlocks, ::testing::ValuesIn (blockCases),
                          [] (const auto& caseInfo) { return juce::String (caseInfo.param.name).replaceCharacter ('-', '_').toStdString(); });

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
    stop = true;
    audio.join();

    const auto positions = p.sliceEngine.getSlicePositions();
    ASSERT_EQ (positions.size(), 4u);
    EXPECT_FLOAT_EQ (positions[2], 0.7f);
    EXPECT_EQ ((int) p.getRawParameter ("numSlices"), 3);
}
