// TARVO knob modes: step orders and step counts of every mode, the re-roll, the slice
// pattern, and knob changes from two threads at once.
#include <gtest/gtest.h>

#include "processor/KavrolAudioProcessor.h"
#include "engine/AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace
{
// The fixed seed 3 makes the buffer identical on every run, with samples from -1 up to 1.
juce::AudioBuffer<float> makeNoiseBuffer_knob (int length)
{
    juce::AudioBuffer<float> b (1, length);
    juce::Random rng (3);
    for (int i = 0; i < length; ++i)
        b.setSample (0, i, rng.nextFloat() * 2.0f - 1.0f);
    return b;
}

// `engine` refers to the processor's own slice engine; the 2024 seed makes each drawn pattern
// repeatable, and each test starts with 16 even slices.
struct KnobModeFixture : ::testing::Test
{
    KavrolAudioProcessor processor;
    SliceEngine& engine = processor.sliceEngine;

    void SetUp() override
    {
        engine.randomGenerator.seed (2024);
        engine.setEvenSlices (16);
    }

    // The step-count change reaches the parameter through `parameterChangeQueue`, so draining it
    // first lets the raw value show what `setKnobMode` queued.
    int queuedStepCount()
    {
        processor.parameterChangeQueue.drain();
        return (int) processor.getRawParameter ("sequencerNumSteps");
    }
};
} // namespace

TEST_F (KnobModeFixture, EveryModeSetsItsStepCountAndOrder)
{
    // With 16 slices the drawn pattern has 128 entries.
    processor.regenerateSlicePattern();
    ASSERT_EQ (processor.slicePattern.size(), 128u);
    const auto pattern = processor.slicePattern;

    for (int mode = 1; mode <= 17; ++mode)
    {
        SCOPED_TRACE (mode);
        processor.setKnobMode (mode, true);

        // Mode 1 plays all 16 slices in order; modes 2 to 17 play mode minus 1 steps taken from
        // the front of the pattern, for example 4 steps for mode 5.
        const int expectedSteps = mode == 1 ? 16 : mode - 1;
        EXPECT_EQ (processor.currentKnobMode, mode);
        EXPECT_EQ (processor.previousKnobMode, mode);
        EXPECT_EQ (engine.numSteps, expectedSteps);
        EXPECT_EQ (engine.randomOrder, mode != 1);
        EXPECT_EQ (queuedStepCount(), expectedSteps);
        EXPECT_EQ (processor.slicePattern, pattern);   // a fitting pattern is kept

        ASSERT_EQ ((int) engine.stepOrder.size(), expectedSteps);
        for (int i = 0; i < expectedSteps; ++i)
            EXPECT_EQ (engine.stepOrder[(size_t) i], mode == 1 ? i : pattern[(size_t) i]);
    }
}

TEST_F (KnobModeFixture, WithoutRewriteTheStepCountParameterIsLeftAlone)
{
    processor.setKnobMode (1, true);
    ASSERT_EQ (queuedStepCount(), 16);
    // With the rewrite flag false, the engine takes 4 steps but the parameter keeps 16.
    processor.setKnobMode (5, false);
    EXPECT_EQ (queuedStepCount(), 16);
    EXPECT_EQ (engine.numSteps, 4);
}

TEST_F (KnobModeFixture, ReRollingDrawsANewPatternAndReappliesThePreviousMode)
{
    processor.setKnobMode (5, true);
    const auto before = processor.slicePattern;

    // Mode 18 draws a new pattern and applies the previous mode 5 again, so the 4 steps now come
    // from the front of the new pattern.
    processor.setKnobMode (18, true);
    EXPECT_EQ (processor.currentKnobMode, 18);
    EXPECT_EQ (processor.previousKnobMode, 5);
    EXPECT_NE (processor.slicePattern, before);
    EXPECT_EQ (engine.numSteps, 4);
    EXPECT_TRUE (engine.randomOrder);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (engine.stepOrder[(size_t) i], processor.slicePattern[(size_t) i]);
    EXPECT_EQ (queuedStepCount(), 4);
}

TEST_F (KnobModeFixture, ReRollWithAPreviousModeOutsideThePlainModesUsesStraight)
{
    // A previous mode of 18 (from an old or crafted state block) would re-roll forever.
    for (int previous : { 18, 0, -4, 99 })
    {
        SCOPED_TRACE (previous);
        processor.previousKnobMode = previous;
        processor.setKnobMode (18, true);
        EXPECT_EQ (processor.currentKnobMode, 18);
        // The fallback is straight mode 1, which gives 16 steps in order.
        EXPECT_EQ (processor.previousKnobMode, 1);
        EXPECT_EQ (engine.numSteps, 16);
        EXPECT_FALSE (engine.randomOrder);
    }
}

TEST_F (KnobModeFixture, ValuesOutsideTheModesChangeOnlyTheMembers)
{
    processor.setKnobMode (3, true);
    const auto order = engine.stepOrder;
    // 19 only sets the two members: the order and the step count from mode 3 stay as they were.
    processor.setKnobMode (19, true);
    EXPECT_EQ (processor.currentKnobMode, 19);
    EXPECT_EQ (processor.previousKnobMode, 19);
    EXPECT_EQ (engine.stepOrder, order);
    EXPECT_EQ (engine.numSteps, 2);
}

TEST_F (KnobModeFixture, PatternEntriesAreClampedToTheSliceCount)
{
    processor.slicePattern.assign (128, 100);   // largest entry 100 >= 8: kept
    processor.slicePattern[1] = -5;
    processor.setKnobMode (4, false);
    // Mode 4 gives 3 steps: 100 clamps to slice 15, -5 clamps to slice 0.
    EXPECT_EQ (engine.stepOrder, (std::vector<int> { 15, 0, 15 }));
}

TEST_F (KnobModeFixture, APatternMadeForFarFewerSlicesIsDrawnAnew)
{
    // A pattern is drawn again when its largest entry is below half the slice count: 15 is below
    // 32 / 2 but 16 is not, and 7 is below 16 / 2.
    struct Case { int slices; int largest; bool renewed; };
    const Case cases[] = {
        { 32, 15, true },     // below 32 / 2
        { 32, 16, false },
        { 16, 7, true },
        { 8, 0, false },      // eight slices or fewer: never
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.slices);
        engine.setEvenSlices (c.slices);
        processor.slicePattern.assign (128, 0);
        processor.slicePattern[7] = c.largest;
        const auto old = processor.slicePattern;

        processor.setKnobMode (5, false);
        EXPECT_EQ (processor.slicePattern != old, c.renewed);
        if (c.renewed)
        {
            // A new pattern has at least 128 entries and at least one entry per slice, and its
            // largest entry is the last slice.
            EXPECT_EQ ((int) processor.slicePattern.size(), std::max (128, c.slices));
            EXPECT_EQ (*std::max_element (processor.slicePattern.begin(), processor.slicePattern.end()), c.slices - 1);
        }
    }

    processor.slicePattern.clear();            // an empty pattern is always drawn
    processor.setKnobMode (2, false);
    EXPECT_EQ (processor.slicePattern.size(), 128u);
}

TEST_F (KnobModeFixture, SlicePatternLengthFollowsTheSliceCount)
{
    engine.setEvenSlices (128);
    // Without replacement a single pass over 128 slices gives each slice number once.
    engine.setWithReplacement (false);
    processor.regenerateSlicePattern();
    ASSERT_EQ (processor.slicePattern.size(), 128u);
    std::set<int> all (processor.slicePattern.begin(), processor.slicePattern.end());
    EXPECT_EQ (all.size(), 128u);               // one pass: a permutation

    engine.numSlices = 0;                       // no slices: nothing to draw from
    processor.regenerateSlicePattern();
    EXPECT_TRUE (processor.slicePattern.empty());
}

TEST_F (KnobModeFixture, StraightModeWithManySlicesInstallsAllStepsAndClampsTheParameter)
{
    engine.setEvenSlices (64);
    processor.setKnobMode (1, true);
    // Straight mode takes all 64 slices, so step 40 plays slice 40.
    EXPECT_EQ (engine.numSteps, 64);
    EXPECT_EQ (queuedStepCount(), 64);
    EXPECT_EQ (engine.chooseSliceForStep (40), 40);
}

TEST_F (KnobModeFixture, KnobChangesNeverReallocateOnceReserved)
{
    processor.regenerateSlicePattern();         // what prepareToPlay does first
    processor.setKnobMode (1, false);
    // The buffer addresses are kept so that any reallocation in the loop would show up as a
    // changed `data()`.
    const auto* patternData = processor.slicePattern.data();
    const auto* orderData = engine.stepOrder.data();

    for (int round = 0; round < 3; ++round)
        for (int mode = 1; mode <= 18; ++mode)
        {
            processor.setKnobMode (mode, false);
            processor.regenerateSlicePattern();
            engine.setRandomOrder();
        }

    EXPECT_EQ (processor.slicePattern.data(), patternData);
    EXPECT_EQ (engine.stepOrder.data(), orderData);
}

TEST_F (KnobModeFixture, KnobChangesAndRandomOrdersAllocateNothingOnceReserved)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting unavailable under sanitizers";

    processor.regenerateSlicePattern();
    processor.setKnobMode (1, false);
    engine.setWithReplacement (false);

    long long allocations = 0;
    {
        // The counter covers every mode, the re-roll, and random orders drawn both with and
        // without replacement.
        KavrolScopedAllocCount counter;
        for (int mode = 1; mode <= 18; ++mode)
        {
            processor.setKnobMode (mode, true);
            processor.regenerateSlicePattern();
            engine.setRandomOrder();
            engine.setNumSteps (mode);
        }
        engine.setWithReplacement (true);
        processor.regenerateSlicePattern();
        engine.setRandomOrder();
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
}

TEST_F (KnobModeFixture, KnobChangesFromTwoThreadsKeepOrderAndCountTogether)
{
    // One second of noise at 300 BPM with quarter-length steps makes the steps advance quickly
    // over the rendered blocks.
    engine.prepare (44100.0);
    engine.loadSample (makeNoiseBuffer_knob (44100), 44100.0);
    engine.setEvenSlices (16);
    processor.regenerateSlicePattern();
    processor.setKnobMode (3, false);
    engine.setTargetBpm (300.0f);
    engine.setStepDuration (0.25);
    engine.setSequencerEnabled (true, true);

    std::atomic<bool> done { false };
    std::atomic<int> mismatches { 0 };

    // Stands in for the audio thread: renders, re-rolls and reads the order.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 256);
        for (int i = 0; i < 3000; ++i)
        {
            out.clear();
            engine.renderBlock (out);
            if (i % 7 == 0)
                processor.setKnobMode (18, false);
            // The lock is held so the order and the step count are read as a pair; any random
            // order whose length differs from `numSteps` counts as a mismatch.
            const juce::ScopedLock sl (engine.lock);
            if (engine.randomOrder && (int) engine.stepOrder.size() != engine.numSteps)
                ++mismatches;
        }
        done = true;
    });

    int mode = 1;
    while (! done)
    {
        processor.setKnobMode (mode, false);
        // Cycles modes 1 to 17, with 17 wrapping back to 1, until the audio thread finishes.
        mode = mode % 17 + 1;
    }
    audio.join();

    EXPECT_EQ (mismatches.load(), 0);
    const juce::ScopedLock sl (engine.lock);
    if (engine.randomOrder)
    {
        EXPECT_EQ ((int) engine.stepOrder.size(), engine.numSteps);
    }
}
