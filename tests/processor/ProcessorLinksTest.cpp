#include <gtest/gtest.h>
#include "engine/AllocationCounter.h"
#include "processor/AudioCallbackTestHelpers.h"

#include <set>

// What the processor hands the break randomiser and the host clock follower: its queued
// parameters and the links to its engine, as its constructor wires them.

using namespace kavrol_callback_test;

namespace
{
const char* const allowParameterIds[] = {
    "breakAllowReverse", "breakAllowStutter", "breakAllowTimestretch", "breakAllowTapestop", "breakAllowJump",
    "breakAllowReroll", "breakAllowBraindance", "breakAllowDecimation", "breakAllowTunnel",
};

struct LinkedProcessor
{
    LinkedProcessor()
    {
        p.stopTimer(); // the test drains the queue by hand
        p.breakRandomiser.seed (12345);
        for (auto* id : allowParameterIds)
            setParam (p, id, 0.0f);
    }

    // A silent sample of the given length with n even slices; when playSlice >= 0 that slice plays.
    void loadSlices (int frames, int slices, int playSlice)
    {
        juce::AudioBuffer<float> sample (1, frames);
        sample.clear();
        p.sliceEngine.loadSample (sample, 44100.0);
        p.sliceEngine.setEvenSlices (slices);
        if (playSlice >= 0)
            p.sliceEngine.triggerSlice (playSlice, true);
    }

    KavrolAudioProcessor p;
};
} // namespace

TEST (ProcessorLinksTest, QueuedParametersSetSwitchesAtOnceAndValuesOnTheDrain)
{
    LinkedProcessor rig;
    auto& access = rig.p.parameterAccess;

    access.setSwitch (ParameterIndex::reverse, true, false);
    EXPECT_TRUE (access.isOn (ParameterIndex::reverse));      // its own value at once
    EXPECT_FALSE (access.rawOn (ParameterIndex::reverse));    // the raw value after the drain
    access.queueChange (ParameterIndex::decimation, 3.0f, false);
    access.queueChange (ParameterIndex::stutterPitchEnd, 99.0f, false); // beyond the range
    EXPECT_EQ (access.raw (ParameterIndex::decimation), 0.0f);
    EXPECT_EQ (rig.p.parameterChangeQueue.getNumPending(), 3);

    rig.p.parameterChangeQueue.drain();
    EXPECT_TRUE (access.rawOn (ParameterIndex::reverse));
    EXPECT_EQ (access.raw (ParameterIndex::decimation), 3.0f);
    EXPECT_EQ (access.raw (ParameterIndex::stutterPitchEnd), 24.0f);
}

TEST (ProcessorLinksTest, TunnelDurationFromTheEnginesPlayingSlice)
{
    struct Case { const char* what; int frames; int slices; int playSlice; float expectedMs; };
    const Case cases[] = {
        { "an eighth of 2 s", 88200, 8, 1, 250.0f },
        { "slice shorter than 100 ms", 22050, 8, 0, 100.0f },
        { "nothing playing", 88200, 8, -1, 1000.0f },
        { "half of 10 s", 441000, 2, 1, 4000.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LinkedProcessor rig;
        setParam (rig.p, "breakAllowTunnel", 1.0f);
        setParam (rig.p, "breakAmount", 100.0f);
        rig.loadSlices (c.frames, c.slices, c.playSlice);

        float durationMs = 0.0f;
        for (int passes = 0; passes < 200 && ! rig.p.takeTunnelRequest (durationMs); ++passes)
            rig.p.runBreakRandomiser();
        EXPECT_NEAR (durationMs, c.expectedMs, 0.01f);

        rig.p.parameterChangeQueue.drain();
        EXPECT_NEAR (rig.p.getRawParameter ("tunnelDurationMs"), c.expectedMs, 0.5f);
    }
}

TEST (ProcessorLinksTest, JumpsAndRerollsReachTheEngineAndThePattern)
{
    LinkedProcessor rig;
    setParam (rig.p, "breakAllowJump", 1.0f);
    setParam (rig.p, "breakAllowReroll", 1.0f);
    setParam (rig.p, "breakAmount", 100.0f);
    rig.loadSlices (88200, 8, -1);
    rig.p.regenerateSlicePattern();

    std::set<int> offsets;
    int rerolls = 0;
    for (int i = 0; i < 400; ++i)
    {
        const auto pattern = rig.p.slicePattern;
        rig.p.sliceEngine.pendingJump = -1;
        rig.p.runBreakRandomiser();
        rig.p.parameterChangeQueue.drain();
        offsets.insert (rig.p.sliceEngine.pendingJump);
        rerolls += rig.p.slicePattern != pattern ? 1 : 0;
    }
    EXPECT_EQ (offsets, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7 })); // every pass jumps at A = 100
    EXPECT_GT (rerolls, 5); // 6.25 % of 400 = 25
}

TEST (ProcessorLinksTest, BreakRandomiserPassAllocatesNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    LinkedProcessor rig;
    for (auto* id : allowParameterIds)
        setParam (rig.p, id, 1.0f);
    setParam (rig.p, "breakAmount", 100.0f);
    rig.loadSlices (88200, 8, 3);

    // Warm-up outside the count: the knob-mode code reserves its pattern and step order
    // once, so that later re-rolls reuse that room.
    rig.p.setKnobMode (5, false);
    rig.p.regenerateSlicePattern();
    rig.p.parameterChangeQueue.drain();
    const auto patternBefore = rig.p.slicePattern;

    int tunnels = 0;
    const auto allocations = kavrolAllocationsOfPasses (300, [&] { rig.p.runBreakRandomiser(); }, [&]
    {
        float ms = 0.0f;
        tunnels += rig.p.takeTunnelRequest (ms) ? 1 : 0;
        rig.p.parameterChangeQueue.drain();
    });
    EXPECT_GT (tunnels, 0);
    EXPECT_NE (rig.p.slicePattern, patternBefore); // re-rolls happened (6.25 % of 300)
    EXPECT_EQ (allocations, 0);
}
