// Step sequencer of the slice engine: internal stepping with swing, host-transport
// and MIDI-clock steps, pending jumps, skipped steps and random step orders.
#include <gtest/gtest.h>

#include "EngineTestBuffers.h"

#include <algorithm>
#include <set>
#include <vector>

namespace
{
using engine_test::makeRampBuffer;

// Each test gets a fresh fixture and so a fresh SliceEngine. Tests call setUpEngine first, and
// several then set engine fields such as stutterRunning, skipNextStep or numSlices directly to
// reach a state without rendering audio.
struct SequencerFixture : ::testing::Test
{
    SliceEngine engine;

    void setUpEngine (double sampleRate, float bpm, int slices = 8, int sampleLength = 88200)
    {
        // A fixed seed makes every random slice order in these tests repeat from run to run.
        // Checks such as the repeat found in OrderWithReplacementDrawsIndependently rely on that.
        engine.randomGenerator.seed (1234);
        engine.prepare (sampleRate);
        engine.loadSample (makeRampBuffer (sampleLength), sampleRate);
        engine.setEvenSlices (slices);
        // Step lengths in these tests follow this BPM. At 44100 Hz and 120 BPM, a step of duration
        // 1.0 lasts 11025 samples, which is half a beat.
        engine.setTargetBpm (bpm);
        engine.setSourceBpm (bpm);
        // There are eight steps whatever the slice count, unless a test changes it. So clock jumps
        // and pending jumps wrap modulo 8, and random orders have eight entries.
        engine.setNumSteps (8);
    }

    // Renders `blocks` blocks and returns, per block, the slice playing after it when a
    // step event was raised during that block, else -2.
    std::vector<int> renderAndCollect (int blocks, int blockSize)
    {
        std::vector<int> events;
        juce::AudioBuffer<float> out (2, blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            out.clear();
            engine.renderBlock (out);
            // takeStepEvent clears the flag, so it is read exactly once per block. -2 marks a
            // block without an event because no slice index is negative; several steps in one
            // block still give a single entry.
            events.push_back (engine.takeStepEvent() ? engine.currentSlice : -2);
        }
        return events;
    }

    // Turns the per-block list into the indices of blocks that raised a step event, so timing can
    // be compared as a plain vector.
    static std::vector<int> eventBlocks (const std::vector<int>& events)
    {
        std::vector<int> blocks;
        for (int i = 0; i < (int) events.size(); ++i)
            if (events[(size_t) i] != -2)
                blocks.push_back (i);
        return blocks;
    }

    // Sample index of every step event, rendering one sample per block.
    std::vector<int> eventSampleTimes (int samples)
    {
        std::vector<int> times;
        // One-sample blocks make the index of each event the exact sample at which its step began.
        // The swing tests need this to measure step lengths to the sample.
        juce::AudioBuffer<float> out (1, 1);
        for (int s = 0; s < samples; ++s)
        {
            out.clear();
            engine.renderBlock (out);
            if (engine.takeStepEvent())
                times.push_back (s);
        }
        return times;
    }
};
} // namespace

//==============================================================================
TEST_F (SequencerFixture, InternalStepsAt120BpmLandInBlocks0_21_43)
{
    setUpEngine (44100.0, 120.0f);
    engine.setSequencerEnabled (true, true);

    // Trace: step 0 fires in block 0. Step 1 at sample 11025 falls in block 21 (samples 10752 to
    // 11263), and step 2 at 22050 falls in block 43 (22016 to 22527). Step 3 at 33075 lies past
    // the 25600 samples rendered.
    const auto events = renderAndCollect (50, 512);
    const auto blocks = eventBlocks (events);

    ASSERT_EQ (blocks, (std::vector<int> { 0, 21, 43 }));
    EXPECT_EQ (events[0], 0);
    EXPECT_EQ (events[21], 1);
    EXPECT_EQ (events[43], 2);
    // currentStep names the step to play next, so after steps 0, 1 and 2 it holds 3.
    EXPECT_EQ (engine.currentStep, 3);
}

TEST_F (SequencerFixture, StepLengthHasAFloorOf64Samples)
{
    setUpEngine (44100.0, 300.0f);
    engine.setStepDuration (0.25);
    engine.updateStepTiming();
    // 44100 × 60 / 300 × 0.25 / 2 = 1102.5, well above the floor.
    EXPECT_DOUBLE_EQ (engine.stepLengthSamples, 1102.5);

    engine.setSwing (100.0f);
    engine.setStepDuration (0.25);
    engine.hostSampleRate = 1000.0;          // 0.25 step at 300 BPM = 25 samples
    // updateStepTiming reads hostSampleRate again, so the length drops to 25 samples and is raised
    // to 64.
    engine.updateStepTiming();
    EXPECT_DOUBLE_EQ (engine.stepLengthSamples, 64.0);
    // At the floor with full swing, the test pins step 0 at 64 samples and step 1 at 96.
    EXPECT_DOUBLE_EQ (engine.getStepLengthSamples (0), 64.0);
    EXPECT_DOUBLE_EQ (engine.getStepLengthSamples (1), 96.0);
}

TEST_F (SequencerFixture, SwingMakesEvenStepsLongAndOddStepsShort)
{
    // 48 kHz, 120 BPM: a step is 12000 samples; swing 100 % gives 18000 and 6000.
    setUpEngine (48000.0, 120.0f, 8, 96000);
    engine.setSwing (100.0f);
    engine.setSequencerEnabled (true, true);

    // Events fall at 0, 18000, 24000, 42000 and 48000. Rendering 60001 samples keeps sample 60000
    // in range.
    const auto times = eventSampleTimes (60001);
    ASSERT_GE (times.size(), 5u);
    EXPECT_EQ (times[0], 0);
    EXPECT_EQ (times[1] - times[0], 18000);  // step 0 long
    EXPECT_EQ (times[2] - times[1], 6000);   // step 1 short
    EXPECT_EQ (times[3] - times[2], 18000);  // step 2 long
    EXPECT_EQ (times[4] - times[3], 6000);
}

TEST_F (SequencerFixture, SwingWithOddStepCountMakesTheStepBeforeTheWrapShort)
{
    setUpEngine (48000.0, 120.0f, 8, 96000);
    engine.setNumSteps (3);
    engine.setSwing (100.0f);
    engine.setSequencerEnabled (true, true);

    // With three steps, plain alternation would make step 2 long; here it is short. So step 0
    // stays long after the wrap, and a pass lasts 18000 + 6000 + 6000 = 30000 samples, with events
    // at 0, 18000, 24000, 30000 and 48000.
    const auto times = eventSampleTimes (60001);
    ASSERT_GE (times.size(), 5u);
    EXPECT_EQ (times[1] - times[0], 18000);  // step 0
    EXPECT_EQ (times[2] - times[1], 6000);   // step 1
    EXPECT_EQ (times[3] - times[2], 6000);   // step 2, before the wrap, short
    EXPECT_EQ (times[4] - times[3], 18000);  // step 0 again
}

TEST_F (SequencerFixture, SeveralStepsInOneBlockGiveOneEventAndPlayTheLast)
{
    setUpEngine (44100.0, 300.0f);
    engine.setStepDuration (0.25);               // 1102.5 samples
    engine.setSequencerEnabled (true, true);

    // Steps start at 0, 1102.5, 2205 and 3307.5, all inside 4096 samples. Step 4 at 4410 is not.
    juce::AudioBuffer<float> out (1, 4096);
    engine.renderBlock (out);
    EXPECT_TRUE (engine.takeStepEvent());
    // Only one event flag is raised per block, and the first take clears it.
    EXPECT_FALSE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentStep, 4);           // steps 0..3 fell in the block
    // The slice left playing is the one for the last step in the block, slice 3.
    EXPECT_EQ (engine.currentSlice, 3);
}

//==============================================================================
TEST_F (SequencerFixture, HostStepsPlayOnEachCallAndInternalSteppingPauses)
{
    setUpEngine (44100.0, 120.0f);
    engine.setExternalSync (true);
    engine.setSequencerEnabled (true, true);

    // 30 blocks cover 15360 samples, enough for internal steps at 0 and 11025 had they not paused.
    const auto events = renderAndCollect (30, 512);
    EXPECT_TRUE (eventBlocks (events).empty());   // the host drives, nothing internal

    for (int expected = 0; expected < 3; ++expected)
    {
        // Each host call plays one step at once, giving slices 0, 1 and 2 in straight order.
        engine.advanceStep();
        EXPECT_TRUE (engine.takeStepEvent());
        EXPECT_EQ (engine.currentSlice, expected);
    }
    EXPECT_EQ (engine.currentStep, 3);

    // A hand-triggered slice makes internal and clock steps skip, not host steps.
    engine.triggerSlice (6, true);
    EXPECT_TRUE (engine.skipNextStep);
    // Host step 3 plays slice 3 over the hand-triggered slice 6, even though skipNextStep was set.
    engine.advanceStep();
    EXPECT_EQ (engine.currentSlice, 3);
}

TEST_F (SequencerFixture, HostStepsPassWithoutEventWhileAStutterRuns)
{
    setUpEngine (44100.0, 120.0f);
    engine.setExternalSync (true);
    engine.setSequencerEnabled (true, true);
    engine.advanceStep();
    engine.takeStepEvent();

    // Setting the flag directly puts the engine in the stutter state without rendering a stutter.
    engine.stutterRunning = true;
    engine.advanceStep();
    EXPECT_FALSE (engine.takeStepEvent());
    // The host step is dropped whole: neither the step counter nor the slice moves.
    EXPECT_EQ (engine.currentStep, 1);
    EXPECT_EQ (engine.currentSlice, 0);
}

TEST_F (SequencerFixture, ClockStepsJumpToTheStepModuloTheCount)
{
    setUpEngine (44100.0, 120.0f);
    engine.setSequencerEnabled (true, true);

    engine.jumpToStep (5);                        // no clock sync: ignored
    EXPECT_FALSE (engine.takeStepEvent());

    engine.setClockSync (true);
    // 13 mod 8 = 5 plays slice 5, and currentStep points one past it.
    engine.jumpToStep (13);                       // 13 mod 8 = 5
    EXPECT_TRUE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentSlice, 5);
    EXPECT_EQ (engine.currentStep, 6);
    // The countdown restarts from a full step, 11025 samples at 44100 Hz and 120 BPM.
    EXPECT_DOUBLE_EQ (engine.samplesToNextStep, 11025.0);

    engine.jumpToStep (-1);                       // made non-negative: step 7
    EXPECT_EQ (engine.currentSlice, 7);
    // currentStep wraps to 0 after step 7.
    EXPECT_EQ (engine.currentStep, 0);

    // Internal stepping pauses under the clock.
    engine.takeStepEvent();
    // 30 blocks (15360 samples) pass the 11025-sample step point with no event.
    EXPECT_TRUE (eventBlocks (renderAndCollect (30, 512)).empty());
}

TEST_F (SequencerFixture, ClockStepAfterAHandTriggerIsSkippedOnce)
{
    setUpEngine (44100.0, 120.0f);
    engine.setClockSync (true);
    engine.setSequencerEnabled (true, true);
    engine.jumpToStep (0);
    engine.takeStepEvent();

    engine.triggerSlice (4, true);
    // The skip takes this clock step whole: no event, slice 4 keeps playing, and the flag is
    // cleared so only one step is lost.
    engine.jumpToStep (1);
    EXPECT_FALSE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentSlice, 4);
    EXPECT_FALSE (engine.skipNextStep);

    engine.jumpToStep (2);
    EXPECT_TRUE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentSlice, 2);
}

TEST_F (SequencerFixture, InternalStepAfterAHandTriggerIsSkipped)
{
    setUpEngine (44100.0, 120.0f);
    engine.setSequencerEnabled (true, true);

    juce::AudioBuffer<float> out (2, 512);
    engine.renderBlock (out);                      // step 0
    ASSERT_TRUE (engine.takeStepEvent());
    // Hand-triggering after step 0 sets the skip for the next internal step.
    engine.triggerSlice (5, true);
    ASSERT_TRUE (engine.skipNextStep);

    const auto events = renderAndCollect (49, 512);   // blocks 1..49
    // Step 1 at sample 11025 (block 21) is skipped. Step 2 at 22050 plays in block 43 overall,
    // which is index 42 here because block 0 was rendered above.
    EXPECT_EQ (eventBlocks (events), (std::vector<int> { 42 }));  // block 43 overall
    EXPECT_EQ (events[42], 2);
    EXPECT_FALSE (engine.skipNextStep);
}

TEST_F (SequencerFixture, PendingJumpShiftsTheSliceAndIsDroppedDuringAStutter)
{
    setUpEngine (44100.0, 120.0f);

    engine.setPendingJump (3);
    // The sequencer is off, and chooseSliceForStep is called directly. 6 + 3 = 9, and 9 mod 8 = 1;
    // the jump is used once and reset.
    EXPECT_EQ (engine.chooseSliceForStep (6), 1);   // (6 + 3) mod 8
    EXPECT_EQ (engine.pendingJump, 0);

    engine.setPendingJump (-3);
    // 1 − 3 = −2, wrapped to 6.
    EXPECT_EQ (engine.chooseSliceForStep (1), 6);   // made non-negative
    // These choices left a step event raised even though nothing was rendered.
    EXPECT_TRUE (engine.takeStepEvent());

    engine.stutterRunning = true;
    engine.setPendingJump (3);
    // During a stutter the jump is dropped: step 6 plays slice 6 and pendingJump returns to 0.
    EXPECT_EQ (engine.chooseSliceForStep (6), 6);
    EXPECT_EQ (engine.pendingJump, 0);
}

TEST_F (SequencerFixture, InternalStepsDuringAStutterAdvanceWithoutPlaying)
{
    setUpEngine (44100.0, 120.0f);
    engine.setSequencerEnabled (true, true);
    engine.stutterRunning = true;
    engine.skipNextStep = true;

    juce::AudioBuffer<float> out (2, 512);
    // Called directly without rendering, the sequencer runs the step due at once. During the
    // stutter it advances currentStep to 1 with no event, and the pending skip is used up as well.
    engine.runInternalSequencer (512);
    EXPECT_FALSE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentStep, 1);
    EXPECT_FALSE (engine.skipNextStep);
}

TEST_F (SequencerFixture, TimestretchStepsChooseSlicesButStartNothing)
{
    setUpEngine (44100.0, 120.0f);
    engine.setExternalSync (true);
    engine.setSequencerEnabled (true, true);
    engine.advanceStep();
    engine.takeStepEvent();
    engine.timestretchEnabled = true;

    // With time-stretch on, the host step still raises an event, but currentSlice stays at 0
    // instead of moving to slice 1.
    engine.advanceStep();
    EXPECT_TRUE (engine.takeStepEvent());
    EXPECT_EQ (engine.currentSlice, 0);
}

TEST_F (SequencerFixture, SwitchingOffStopsAtOnceAndClearsTheSkip)
{
    setUpEngine (44100.0, 120.0f);
    engine.setSequencerEnabled (true, true);
    renderAndCollect (1, 512);
    engine.skipNextStep = true;
    ASSERT_TRUE (engine.playing);

    // Switching off stops playback within the call, with no fade left running (fadeState Idle),
    // and clears any pending skip.
    engine.setSequencerEnabled (false, true);
    EXPECT_FALSE (engine.playing);
    EXPECT_FALSE (engine.skipNextStep);
    EXPECT_EQ (engine.fadeState, SliceEngine::Idle);
}

//==============================================================================
TEST_F (SequencerFixture, OrderWithoutReplacementHoldsEverySliceOncePerPass)
{
    struct Case { int slices, count; };
    // The cases cover several shapes: a count that is a multiple of the slice count, and one that
    // leaves a partial pass ({5, 12}: passes of 5, 5 and 2). They also cover a single full pass,
    // many passes, and a count below the slice count ({3, 1}).
    const Case cases[] = { { 4, 8 }, { 5, 12 }, { 8, 8 }, { 16, 128 }, { 3, 1 } };

    for (const auto& c : cases)
    {
        setUpEngine (44100.0, 120.0f, c.slices);
        engine.setWithReplacement (false);
        const auto order = engine.generateSliceOrder (c.count);
        ASSERT_EQ ((int) order.size(), c.count) << c.slices;

        // Each run of numSlices entries, the last possibly shorter, must hold no repeated slice.
        for (int start = 0; start < c.count; start += c.slices)
        {
            const int end = std::min (c.count, start + c.slices);
            std::set<int> pass (order.begin() + start, order.begin() + end);
            EXPECT_EQ ((int) pass.size(), end - start) << "slices " << c.slices << " pass at " << start;
            for (int v : pass)
                EXPECT_TRUE (v >= 0 && v < c.slices);
        }
    }
}

TEST_F (SequencerFixture, OrderWithReplacementDrawsIndependently)
{
    setUpEngine (44100.0, 120.0f, 4);
    engine.setWithReplacement (true);
    const auto order = engine.generateSliceOrder (400);
    ASSERT_EQ (order.size(), 400u);

    int counts[4] = {};
    bool someHalfRepeats = false;
    for (int i = 0; i < 400; ++i)
    {
        ASSERT_TRUE (order[(size_t) i] >= 0 && order[(size_t) i] < 4);
        ++counts[order[(size_t) i]];
        if (i % 4 == 0)
        {
            std::set<int> pass (order.begin() + i, order.begin() + i + 4);
            // A group of four aligned draws with a repeat can only come from drawing with
            // replacement, since a pass without replacement never repeats.
            someHalfRepeats = someHalfRepeats || pass.size() < 4;
        }
    }
    EXPECT_TRUE (someHalfRepeats);
    // 400 draws over 4 slices give about 100 each. Requiring more than 50 each checks that no
    // slice is starved.
    for (int c : counts)
        EXPECT_GT (c, 50);
}

TEST_F (SequencerFixture, EmptyCountsGiveEmptyOrders)
{
    setUpEngine (44100.0, 120.0f);
    EXPECT_TRUE (engine.generateSliceOrder (0).empty());
    EXPECT_TRUE (engine.generateSliceOrder (-3).empty());
    // Zero slices gives an empty order even for a positive count.
    engine.numSlices = 0;
    EXPECT_TRUE (engine.generateSliceOrder (8).empty());
}

TEST_F (SequencerFixture, RandomOrderIsFollowedUntilItNoLongerFitsTheStepCount)
{
    setUpEngine (44100.0, 120.0f, 4);
    engine.setNumSteps (8);
    engine.setRandomOrder();
    ASSERT_TRUE (engine.randomOrder);
    ASSERT_EQ (engine.stepOrder.size(), 8u);
    // setRandomOrder draws one entry per step (8, though there are only 4 slices) and restarts at
    // step 0.
    EXPECT_EQ (engine.currentStep, 0);

    const auto order = engine.stepOrder;
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (engine.chooseSliceForStep (k), order[(size_t) k]);

    // A changed step count draws a new order of that size.
    engine.setNumSteps (6);
    EXPECT_EQ (engine.stepOrder.size(), 6u);
    EXPECT_TRUE (engine.randomOrder);

    // An order of the wrong size falls back to straight order.
    engine.stepOrder.push_back (0);
    // The order now has 7 entries against 6 steps, so it is dropped and randomOrder switched off.
    // Step 5 maps to 5 mod 4 = 1.
    EXPECT_EQ (engine.chooseSliceForStep (5), 1);     // 5 mod 4
    EXPECT_FALSE (engine.randomOrder);
}

TEST_F (SequencerFixture, StepOrderSettingKeepsItsSizeAsTheStepCount)
{
    setUpEngine (44100.0, 120.0f);
    engine.currentStep = 5;
    // The order's size becomes the step count (2), and currentStep restarts at 0 from 5. Step 0
    // plays the first entry, slice 3.
    engine.setStepOrder ({ 3, 2 }, true);
    EXPECT_EQ (engine.numSteps, 2);
    EXPECT_EQ (engine.currentStep, 0);
    EXPECT_EQ (engine.chooseSliceForStep (0), 3);

    engine.setStepOrder ({}, false);                   // ignored
    EXPECT_EQ (engine.numSteps, 2);

    std::vector<int> longOrder (64, 1);
    engine.setStepOrder (longOrder, false);
    EXPECT_EQ (engine.numSteps, 64);                   // not clamped to 32 here
}

TEST_F (SequencerFixture, StepLengthFollowsTempoDurationAndRate)
{
    struct Case { double sampleRate; float bpm; double duration; double samples; };
    // Length = sampleRate × 60 / bpm × duration / 2, raised to at least 64. For example, 44100 ×
    // 0.5 × 1.0 / 2 = 11025, and 1000 × 0.2 × 0.25 / 2 = 25, which becomes 64.
    const Case cases[] = {
        { 44100.0, 120.0f, 1.0, 11025.0 },      // half a beat
        { 44100.0, 300.0f, 0.25, 1102.5 },
        { 48000.0, 120.0f, 1.0, 12000.0 },
        { 44100.0, 60.0f, 16.0, 352800.0 },     // eight beats
        { 1000.0, 300.0f, 0.25, 64.0 },         // 25 samples: never below 64
    };

    for (const auto& c : cases)
    {
        // Labels each failure with the expected length.
        SCOPED_TRACE (c.samples);
        setUpEngine (c.sampleRate, c.bpm);
        engine.setStepDuration (c.duration);
        engine.updateStepTiming();
        EXPECT_DOUBLE_EQ (engine.stepLengthSamples, c.samples);
        EXPECT_DOUBLE_EQ (engine.getStepLengthSamples (3), c.samples);   // no swing
    }
}
