// Engine effects: stutter repeats with pitch and volume glides, braindance pans,
// tape stop glides and snaps, and the granular time-stretch read heads and grains.
#include <gtest/gtest.h>

#include "EngineTestBuffers.h"

#include <cmath>
#include <vector>

namespace
{
// Shared fixture: one SliceEngine and a stereo output buffer that each test drives block by block,
// reading the engine's members directly between blocks. The engine object lives for the whole
// test, so tests that loop over cases reuse it and must set it up again, or undo their changes,
// each time.
struct EffectsFixture : ::testing::Test
{
    SliceEngine engine;
    juce::AudioBuffer<float> out { 2, 1 };

    // Seeds the random generator with a fixed value so runs repeat exactly, then loads a ramp or a
    // constant 0.5 buffer at 44100 Hz, cuts it into equal slices and sets both tempos to 120 BPM.
    // With 441000 samples and 8 slices, each slice is 55125 samples long.
    void setUpEngine (int sampleLength, int slices, bool constant = false)
    {
        engine.randomGenerator.seed (99);
        engine.prepare (44100.0);
        engine.loadSample (constant ? engine_test::makeConstantBuffer (1, sampleLength, 0.5f)
                                    : engine_test::makeRampBuffer (sampleLength), 44100.0);
        engine.setEvenSlices (slices);
        engine.setSourceBpm (120.0f);
        engine.setTargetBpm (120.0f);
        engine.setCrossfadeSeconds (0.01f);      // 441 samples
    }

    // Renders whole blocks of blockSize until at least samples have been rendered, so a count that
    // is not a multiple overshoots: 11126 samples at 512 become 22 blocks, 11264 samples. The
    // buffer is resized without reallocating and cleared before each block, so out holds only the
    // last block.
    void render (int samples, int blockSize)
    {
        out.setSize (2, blockSize, false, false, true);
        for (int done = 0; done < samples; done += blockSize)
        {
            out.clear();
            engine.renderBlock (out);
        }
    }

    // Renders one sample per block; returns the sample index at which each stutter
    // repeat started and the index at which the stutter ended (-1 if not).
    struct StutterTrace
    {
        // Parallel vectors with one entry per repeat seen, each read right after the block in
        // which that repeat began.
        std::vector<int> repeatStarts;
        std::vector<double> positionAfterRepeat;
        std::vector<float> speedAtRepeat, panAtRepeat, gainTargetAtRepeat;
        // Stays -1 if the stutter was still running after the last traced sample.
        int endSample = -1;
    };

    // One-sample blocks locate each repeat start and the end to the exact sample. lastRepeat
    // starts from the counter's value before rendering, so a repeat already under way is not
    // recorded again. A change counts only while the stutter runs, so the counter changing as the
    // stutter stops is not taken as a repeat.
    StutterTrace traceStutter (int samples)
    {
        StutterTrace trace;
        out.setSize (2, 1, false, false, true);
        int lastRepeat = engine.stutterRepeat;
        for (int s = 0; s < samples; ++s)
        {
            // Treating sample 0 as running lets a stutter that starts and stops within the first
            // block still report its end.
            const bool wasRunning = engine.stutterRunning || s == 0;
            out.clear();
            engine.renderBlock (out);
            if (engine.stutterRepeat != lastRepeat && engine.stutterRunning)
            {
                lastRepeat = engine.stutterRepeat;
                trace.repeatStarts.push_back (s);
                trace.positionAfterRepeat.push_back (engine.mainVoice.position);
                trace.speedAtRepeat.push_back (engine.mainVoice.speed);
                trace.panAtRepeat.push_back (engine.mainVoice.pan);
                trace.gainTargetAtRepeat.push_back (engine.stutterGain.getTargetValue());
            }
            // Only the first stop is kept; a stutter that starts and stops again later does not
            // overwrite it.
            if (wasRunning && ! engine.stutterRunning && trace.endSample < 0)
                trace.endSample = s;
        }
        return trace;
    }

    // Plays slice 1 of 8 on a 10 s ramp for 1000 samples, then switches the stutter on.
    void startPlayingSliceOne()
    {
        // 441000 samples at 44100 Hz is 10 s. Slice 1 of 8 begins at 441000 / 8 = 55125, and one
        // 1000-sample block at speed 1 moves the voice to 56125.
        setUpEngine (441000, 8);
        engine.triggerSlice (1, true);
        render (1000, 1000);
        ASSERT_DOUBLE_EQ (engine.mainVoice.position, 55125.0 + 1000.0);
    }
};
} // namespace

//==============================================================================
TEST_F (EffectsFixture, StutterRepeatsEveryPeriodFromWhereItBegan)
{
    startPlayingSliceOne();
    engine.setStutterTimes (4);
    engine.setStutterRate (4.0f);          // 120 BPM: 5512.5 samples per repeat
    engine.setStutterEnabled (true);

    // 23000 samples cover four repeats of 5513 samples, ending at 22052, and about 950 samples of
    // playing on after them.
    const auto trace = traceStutter (23000);

    // The countdown is reset to the period (not carried), so each repeat lands on the
    // first whole sample after 5512.5.
    EXPECT_DOUBLE_EQ (engine.stutterPeriod, 5512.5);
    // Each gap is 5513 samples, the first whole sample past 5512.5.
    ASSERT_EQ (trace.repeatStarts, (std::vector<int> { 0, 5513, 11026, 16539 }));
    // The end comes one more period after the fourth repeat: 16539 + 5513 = 22052.
    EXPECT_EQ (trace.endSample, 22052);
    // Every repeat jumps back to 56125, where the stutter began, and the trace reads the position
    // one sample later.
    for (double p : trace.positionAfterRepeat)
        EXPECT_DOUBLE_EQ (p, 56125.0 + 1.0);   // repeat start + one sample at speed 1

    EXPECT_TRUE (engine.stutterDone);
    EXPECT_FALSE (engine.stutterRunning);
    // The stutter crossfade and the voice's fade override return to their unset values, 0 and -1.
    EXPECT_EQ (engine.stutterXfadeSamples, 0);
    EXPECT_EQ (engine.mainVoice.fadeLengthOverride, -1);
    // The voice plays on from the last repeat: 22052 - 16539 samples later.
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 56125.0 + (23000 - 16539));

    // Done and still switched on: it does not start again.
    render (512, 512);
    EXPECT_FALSE (engine.stutterRunning);
    EXPECT_TRUE (engine.isStutterFinished());

    // Switching off clears the done flag, so a later switch-on can stutter again.
    engine.setStutterEnabled (false);
    render (512, 512);
    EXPECT_FALSE (engine.stutterDone);
}

// The period is 44100 x 60 / bpm / rate samples. 120 BPM at rate 4 gives 22050 / 4 = 5512.5; 60
// BPM at rate 1 gives 44100; 150 BPM at rate 32 gives 17640 / 32 = 551.25. The rate therefore
// counts repeats per beat.
TEST_F (EffectsFixture, StutterPeriodUsesTempoAndFallsBackTo120Bpm)
{
    struct Case { float bpm; float rate; double period; };
    const Case cases[] = { { 120.0f, 4.0f, 5512.5 }, { 60.0f, 1.0f, 44100.0 }, { 150.0f, 32.0f, 551.25 } };

    for (const auto& c : cases)
    {
        startPlayingSliceOne();
        engine.targetBpm = c.bpm;
        engine.setStutterRate (c.rate);
        engine.setStutterEnabled (true);
        // One sample is enough for the block to compute the period.
        render (1, 1);
        EXPECT_DOUBLE_EQ (engine.stutterPeriod, c.period) << c.bpm;
        // Stop and switch off so the next case starts neither running nor done, since the engine
        // is reused.
        engine.stopStutter();
        engine.setStutterEnabled (false);
    }

    startPlayingSliceOne();
    engine.targetBpm = 0.0f;                 // not settable through the setter: as 120
    engine.setStutterRate (4.0f);
    engine.setStutterEnabled (true);
    // Calls the per-block update directly instead of rendering. With a zero tempo the period comes
    // out as at 120 BPM: 22050 / 4 = 5512.5.
    engine.updateStutterForBlock();
    EXPECT_DOUBLE_EQ (engine.stutterPeriod, 5512.5);
}

TEST_F (EffectsFixture, StutterPitchGlidesOverTheRepeats)
{
    startPlayingSliceOne();
    engine.setStutterTimes (3);
    engine.setStutterPitch (0.0f, 12.0f);
    engine.setStutterEnabled (true);

    // 17000 samples cover three repeats, at 0, 5513 and 11026, and the end at 16539.
    const auto trace = traceStutter (17000);
    ASSERT_EQ (trace.speedAtRepeat.size(), 3u);
    // Pitch steps evenly in semitones across the repeats: 0, 6 and 12. Speed is 2^(semitones /
    // 12), giving 1, sqrt 2 and 2.
    EXPECT_FLOAT_EQ (trace.speedAtRepeat[0], 1.0f);
    EXPECT_FLOAT_EQ (trace.speedAtRepeat[1], std::sqrt (2.0f));
    EXPECT_FLOAT_EQ (trace.speedAtRepeat[2], 2.0f);
    // One sample after each repeat start the voice has moved by its speed.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR (trace.positionAfterRepeat[i], 56125.0 + trace.speedAtRepeat[i], 1e-4);

    // At the end the saved speed comes back, for the voice and for new voices.
    EXPECT_FLOAT_EQ (engine.mainVoice.speed, 1.0f);
    EXPECT_FLOAT_EQ (engine.voiceSpeed, 1.0f);
}

// With one repeat there is no step to spread, so only the start values apply: -12 semitones gives
// speed 0.5, and -6 dB gives a gain target of 10^(-6/20), about 0.501.
TEST_F (EffectsFixture, SingleRepeatUsesTheStartPitchAndVolume)
{
    startPlayingSliceOne();
    engine.setStutterTimes (1);
    engine.setStutterPitch (-12.0f, 12.0f);
    engine.setStutterVolume (-6.0f, -60.0f);
    engine.setStutterEnabled (true);

    const auto trace = traceStutter (6000);
    ASSERT_EQ (trace.repeatStarts, (std::vector<int> { 0 }));
    EXPECT_FLOAT_EQ (trace.speedAtRepeat[0], 0.5f);
    EXPECT_NEAR (trace.gainTargetAtRepeat[0], std::pow (10.0f, -6.0f / 20.0f), 1e-6);
    // A single repeat ends one period after it began, at 5513.
    EXPECT_EQ (trace.endSample, 5513);
}

TEST_F (EffectsFixture, StutterVolumeGlidesIn100msRampsAndReturnsToUnity)
{
    startPlayingSliceOne();
    engine.setStutterTimes (3);
    engine.setStutterVolume (0.0f, -60.0f);
    engine.setStutterEnabled (true);

    out.setSize (2, 1, false, false, true);
    std::vector<float> gainBeforeRepeat3;
    for (int s = 0; s < 17000; ++s)
    {
        out.clear();
        engine.renderBlock (out);
        // The second repeat begins at 5513 and sets its target in that block.
        if (s == 5513)
        {
            EXPECT_NEAR (engine.stutterGain.getTargetValue(), 0.0316228f, 1e-6);
        }
        if (s == 5513 + 4410 + 10)              // ramp of floor(44100 x 0.1) samples is over
        {
            // Ten samples of margin past the 4410-sample ramp let the current value reach the
            // target.
            EXPECT_NEAR (engine.stutterGain.getCurrentValue(), 0.0316228f, 1e-6);
        }
        if (s == 11026)
        {
            EXPECT_NEAR (engine.stutterGain.getTargetValue(), 0.001f, 1e-7);
        }
        if (s == 16539)                         // end of the stutter
        {
            EXPECT_FLOAT_EQ (engine.stutterGain.getTargetValue(), 1.0f);
        }
    }
    EXPECT_FALSE (engine.stutterRunning);
}

// Crossfade samples are floor(ms x 44.1), cut to the slice length. 1 ms gives 44.1, so 44; 30 ms
// gives 1323. 2000 ms would be 88200, but 64 slices of 441000 / 64 = 6890.625 samples cut it to
// 6890.
TEST_F (EffectsFixture, StutterCrossfadeIsCutToTheSliceAndFollowsTheMilliseconds)
{
    struct Case { float ms; int slices; int expected; };
    const Case cases[] = { { 1.0f, 8, 44 }, { 30.0f, 8, 1323 }, { 2000.0f, 64, 6890 } };

    for (const auto& c : cases)
    {
        setUpEngine (441000, c.slices);
        // Slice 0 so every case starts from the buffer's start.
        engine.triggerSlice (0, true);
        engine.setStutterXfadeMs (c.ms);
        engine.setStutterEnabled (true);
        render (1, 1);
        EXPECT_EQ (engine.stutterXfadeSamples, c.expected) << c.ms;
        // The voice's fade override carries the same length while the stutter runs, and returns to
        // -1 one block after switching off.
        EXPECT_EQ (engine.mainVoice.fadeLengthOverride, c.expected) << c.ms;
        engine.setStutterEnabled (false);
        render (1, 1);
        EXPECT_EQ (engine.mainVoice.fadeLengthOverride, -1);
    }
}

TEST_F (EffectsFixture, SwitchingTheStutterOffGivesBackTheSavedState)
{
    startPlayingSliceOne();
    // Set before the switch-on, so this is the gain the stutter saves.
    engine.mainVoice.gain = 0.8f;
    engine.setStutterTimes (8);
    // Both ends at 12 semitones hold every repeat at speed 2, which makes the later restore to 1
    // visible.
    engine.setStutterPitch (12.0f, 12.0f);
    engine.setStutterEnabled (true);
    // 100 samples fall inside the first repeat, well before the second at 5513.
    render (100, 1);
    ASSERT_TRUE (engine.stutterRunning);
    EXPECT_FLOAT_EQ (engine.mainVoice.speed, 2.0f);

    engine.setStutterEnabled (false);
    render (1, 1);
    EXPECT_FALSE (engine.stutterRunning);
    // Cut short rather than finished, so the stutter is not marked done.
    EXPECT_FALSE (engine.stutterDone);
    EXPECT_FLOAT_EQ (engine.mainVoice.speed, 1.0f);
    EXPECT_FLOAT_EQ (engine.mainVoice.gain, 0.8f);
    EXPECT_FLOAT_EQ (engine.voiceGain, 0.8f);
    EXPECT_FLOAT_EQ (engine.stutterGain.getTargetValue(), 1.0f);
}

TEST_F (EffectsFixture, StopStutterRestoresAtOnceWithoutRamp)
{
    startPlayingSliceOne();
    engine.setStutterTimes (4);
    // -60 dB at both ends makes every repeat aim at 0.001. After 5000 samples, well past the
    // 4410-sample ramp, the current gain is below 0.01.
    engine.setStutterVolume (-60.0f, -60.0f);
    engine.setStutterEnabled (true);
    render (5000, 1);
    ASSERT_LT (engine.stutterGain.getCurrentValue(), 0.01f);

    // stopStutter sets the current gain value to 1 directly, with no ramp left running.
    engine.stopStutter();
    EXPECT_FALSE (engine.isStutterActive());
    EXPECT_FLOAT_EQ (engine.stutterGain.getCurrentValue(), 1.0f);
    EXPECT_FALSE (engine.stutterGain.isSmoothing());
}

TEST_F (EffectsFixture, StutterWithoutCurrentSliceStopsAndBeginsAnewNextBlock)
{
    startPlayingSliceOne();
    engine.setStutterTimes (4);
    engine.setStutterEnabled (true);
    render (10, 1);
    ASSERT_TRUE (engine.stutterRunning);

    // Clears the current slice mid-stutter, so the next repeat, due at 5513, has nowhere to jump.
    engine.currentSlice = -1;
    render (6000, 1);                       // the next repeat finds no slice
    EXPECT_FALSE (engine.stutterDone);
    // The next block begins a new stutter, whose first repeat again has no slice.
    EXPECT_FALSE (engine.stutterRunning);
    EXPECT_EQ (engine.stutterRepeat, 0);
}

TEST_F (EffectsFixture, TriggerWithoutForceRedirectsTheNextRepeat)
{
    startPlayingSliceOne();
    engine.setStutterTimes (4);
    engine.setStutterEnabled (true);
    // 100 samples into the first repeat.
    render (100, 1);

    // After a non-forced trigger the very next block is already the second repeat, at slice 3. The
    // position is that slice's start, 3 x 55125 = 165375, plus one sample, not where the stutter
    // began.
    engine.triggerSlice (3, false);
    render (1, 1);
    EXPECT_EQ (engine.stutterRepeat, 2);
    EXPECT_EQ (engine.currentSlice, 3);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 3.0 * 55125.0 + 1.0);
}

TEST_F (EffectsFixture, StutterSuspendsTimestretchAndGivesItBack)
{
    startPlayingSliceOne();
    engine.setTimestretchEnabled (true);
    engine.setStutterTimes (1);
    engine.setStutterEnabled (true);
    // Once the stutter runs, timestretch is off and its former state is saved.
    render (10, 1);
    EXPECT_TRUE (engine.stutterRunning);
    EXPECT_FALSE (engine.timestretchEnabled);
    EXPECT_TRUE (engine.savedTimestretch);

    // The single repeat ends at 5513 and the saved timestretch comes back.
    render (6000, 1);
    EXPECT_TRUE (engine.stutterDone);
    EXPECT_TRUE (engine.timestretchEnabled);
}

//==============================================================================
TEST_F (EffectsFixture, BraindanceThrowsRepeatsLeftAndRight)
{
    startPlayingSliceOne();
    engine.setStutterTimes (4);
    engine.setStutterBraindance (100.0f);
    engine.setStutterEnabled (true);

    // At braindance 100 the four repeats alternate between full right (+1) and full left (-1),
    // starting on the right.
    const auto trace = traceStutter (23000);
    ASSERT_EQ (trace.panAtRepeat.size(), 4u);
    EXPECT_EQ (trace.panAtRepeat, (std::vector<float> { 1.0f, -1.0f, 1.0f, -1.0f }));

    // The stutter has ended: the main voice is centred again.
    EXPECT_FLOAT_EQ (engine.mainVoice.pan, 0.0f);
}

TEST_F (EffectsFixture, BraindanceRepeatPlaysOnOneSideOnly)
{
    // A constant 0.5 buffer, so the output shows only the pan and gain factors.
    setUpEngine (441000, 8, true);
    engine.triggerSlice (1, true);
    render (2000, 1000);
    engine.setStutterTimes (2);
    engine.setStutterBraindance (100.0f);
    engine.setStutterEnabled (true);

    // Through the first repeat's crossfade (30 ms) and the gain ramp.
    render (3000, 1);
    // Pan +1 gives gains of 0 left and 1 right. With the ramps over, the right channel carries the
    // buffer value 0.5 and the left is silent.
    EXPECT_FLOAT_EQ (engine.mainVoice.panGainLeft, 0.0f);
    EXPECT_FLOAT_EQ (engine.mainVoice.panGainRight, 1.0f);
    EXPECT_NEAR (out.getSample (0, 0), 0.0f, 1e-6);
    EXPECT_NEAR (out.getSample (1, 0), 0.5f, 1e-4);

    // 3000 + 5000 = 8000 samples in, past the second repeat at 5513 and its crossfade.
    render (5000, 1);                       // second repeat (at 5513): the other side
    EXPECT_NEAR (out.getSample (0, 0), 0.5f, 1e-4);
    EXPECT_NEAR (out.getSample (1, 0), 0.0f, 1e-6);
}

TEST_F (EffectsFixture, BraindancePanRuleMixesStutterAndGrainParts)
{
    setUpEngine (44100, 8);
    // Written straight to the members: 100 gives a swing of ±1, 50 a swing of ±0.5.
    engine.stutterBraindance = 100.0f;
    engine.timestretchBraindance = 50.0f;

    // The first argument selects the stutter part and the second the grain part. The result is the
    // mean of the parts used, and each part flips its own sign only when it is used. Trace: (+1,
    // +0.5) gives 0.75, then (-1, -0.5) gives -0.75. The grain part alone is back to +0.5, the
    // stutter part alone is back to +1, and with neither the pan is 0.
    EXPECT_FLOAT_EQ (engine.nextBraindancePan (true, true), 0.75f);
    EXPECT_FLOAT_EQ (engine.nextBraindancePan (true, true), -0.75f);
    EXPECT_FLOAT_EQ (engine.nextBraindancePan (false, true), 0.5f);
    EXPECT_FLOAT_EQ (engine.nextBraindancePan (true, false), 1.0f);
    EXPECT_FLOAT_EQ (engine.nextBraindancePan (false, false), 0.0f);

    // Zero braindance stops alternating and re-centres the voice.
    engine.mainVoice.pan = 1.0f;
    engine.setStutterBraindance (0.0f);
    engine.setTimestretchBraindance (0.0f);
    EXPECT_FALSE (engine.stutterPanFlip);
    EXPECT_FALSE (engine.grainPanFlip);
    EXPECT_FLOAT_EQ (engine.mainVoice.pan, 0.0f);
}

//==============================================================================
TEST_F (EffectsFixture, TapeStopGlidesSpeedThenGainAndSnaps)
{
    // One slice spanning the whole 10 s buffer, so the voice never reaches the slice end during
    // the glide.
    setUpEngine (441000, 1);
    engine.triggerSlice (0, true);
    render (512, 512);
    const double p0 = engine.mainVoice.position;
    engine.setTapeStopEnabled (true);

    double expectedPosition = p0;
    double expectedSpeed = 1.0;
    // Each 512-sample block cuts the speed by the fraction k, a one-pole glide with a 13230-sample
    // (300 ms) time constant. After block 1 the speed is exp(-512/13230), about 0.96204.
    const double k = 1.0 - std::exp (-512.0 / 13230.0);
    // After 178 blocks the speed is exp(-178 x 512 / 13230), about 0.00102, still above 0.001, so
    // the gain has not begun to fall.
    for (int block = 1; block <= 178; ++block)
    {
        render (512, 512);
        // The speed is updated before the block moves the voice, so each block advances by 512
        // times the new speed.
        expectedSpeed -= k * expectedSpeed;
        expectedPosition += 512.0 * expectedSpeed;
        if (block == 1)
        {
            EXPECT_NEAR (engine.tapeSpeed, 0.96204, 1e-5);
        }
        ASSERT_FLOAT_EQ (engine.tapeGain, 1.0f) << block;   // no fade while still moving
    }
    EXPECT_NEAR (engine.tapeSpeed, expectedSpeed, 1e-5);
    EXPECT_NEAR (engine.mainVoice.position, expectedPosition, 0.5);

    render (512, 512);                        // block 179: at or below 0.001, snaps
    EXPECT_EQ (engine.tapeSpeed, 0.0f);
    EXPECT_TRUE (engine.tapeStopped);
    // In the snap block the gain starts its own glide, falling by exp(-512/8820) per block, an
    // 8820-sample (200 ms) time constant.
    EXPECT_NEAR (engine.tapeGain, std::exp (-512.0 / 8820.0), 1e-5);

    // Once stopped the position holds. After ten more blocks the gain has decayed for 11 blocks in
    // all.
    const double frozen = engine.mainVoice.position;
    render (5120, 512);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, frozen);
    EXPECT_NEAR (engine.tapeGain, std::exp (-11.0 * 512.0 / 8820.0), 1e-4);

    // Release: the speed glides back with the off time and snaps to 1.
    engine.setTapeStopOffTime (300.0f);
    // A 300 ms off time matches the on time, so the return takes the same 179 blocks as the stop.
    engine.setTapeStopEnabled (false);
    int blocks = 0;
    while (engine.tapeSpeed < 1.0f && blocks < 1000)
    {
        render (512, 512);
        ++blocks;
    }
    EXPECT_EQ (blocks, 179);
    EXPECT_FALSE (engine.tapeStopped);
    // With the speed back to 1, 200 more blocks bring the gain back near 1.
    render (512 * 200, 512);
    EXPECT_NEAR (engine.tapeGain, 1.0f, 1e-4);
}

TEST_F (EffectsFixture, TapeStopOnTimeSetsTheGlide)
{
    setUpEngine (44100, 1);
    engine.setTapeStopOnTime (10.0f);
    engine.setTapeStopEnabled (true);
    // 10 ms at 44100 Hz is 441 samples, so a 441-sample step leaves exp(-1) of the speed.
    engine.updateTapeStop (441);             // tau 441 samples: one time constant
    EXPECT_NEAR (engine.tapeSpeed, std::exp (-1.0f), 1e-6);

    engine.setTapeStopOnTime (1.0f);         // clamped to 10 ms
    EXPECT_FLOAT_EQ (engine.tapeStopOnMs, 10.0f);

    engine.updateTapeStop (0);               // an empty block changes nothing
    EXPECT_NEAR (engine.tapeSpeed, std::exp (-1.0f), 1e-6);
}

TEST_F (EffectsFixture, QuickTapeStopCyclesDoNotRatchetTheGainDown)
{
    setUpEngine (44100, 1);
    // 50 ms on and off times keep each glide short.
    engine.setTapeStopOnTime (50.0f);
    engine.setTapeStopOffTime (50.0f);

    for (int cycle = 0; cycle < 6; ++cycle)
    {
        engine.setTapeStopEnabled (true);
        while (! engine.tapeStopped)
            engine.updateTapeStop (512);
        // Six blocks past the snap.
        for (int i = 0; i < 6; ++i)           // the gain starts to fall
            engine.updateTapeStop (512);
        ASSERT_LT (engine.tapeGain, 0.75f);

        engine.setTapeStopEnabled (false);
        for (int i = 0; i < 3; ++i)           // released only briefly
            engine.updateTapeStop (512);
        ASSERT_LT (engine.tapeGain, 0.99f);
    }

    // After six cycles the gain to return to is still 1, so each release aims at full gain, not at
    // the partly faded value it began from. Then 400 blocks bring gain and speed back to 1.
    EXPECT_FLOAT_EQ (engine.tapeRememberedGain, 1.0f);
    for (int i = 0; i < 400; ++i)
        engine.updateTapeStop (512);
    EXPECT_NEAR (engine.tapeGain, 1.0f, 1e-4);
    EXPECT_FLOAT_EQ (engine.tapeSpeed, 1.0f);
}

//==============================================================================
TEST_F (EffectsFixture, TimestretchHeadCrawlsAndGrainsFollowIt)
{
    setUpEngine (44100, 8);                 // slice 1: samples 5512..11024
    engine.setGrainLengthMs (30.0f);        // 1323 samples
    engine.setStretchFactor (0.5f);
    engine.triggerSlice (1, true);
    // Switching on puts the active read head at the slice start and lets the main voice run free
    // of the slice bounds.
    engine.setTimestretchEnabled (true);

    const int head = engine.activeHead;
    ASSERT_TRUE (engine.readHeads[head].active);
    EXPECT_DOUBLE_EQ (engine.readHeads[head].position, 5512.0);
    // The slice start as a fraction of the buffer: 1/8.
    EXPECT_FLOAT_EQ (engine.readHeads[head].sliceStart, 0.125f);
    EXPECT_TRUE (engine.mainVoice.freeRunning);

    // The first grain starts one crossfade (441 samples) after the switch.
    render (440, 440);
    EXPECT_EQ (engine.fadingVoices.size(), 0u);
    render (1, 1);
    // At sample 441 the first grain starts and the sound before it moves to the fading voices.
    EXPECT_EQ (engine.fadingVoices.size(), 1u);
    // At stretch 0.5 the head has moved 441 x 0.5 = 220.5, and the grain starts there. Its fade
    // length is the grain length, 1323, and its bounds cover the whole buffer.
    EXPECT_DOUBLE_EQ (engine.readHeads[head].position, 5512.0 + 0.5 * 441);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, engine.readHeads[head].position);
    EXPECT_EQ (engine.mainVoice.fadeLengthOverride, 1323);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceStart, 0.0f);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceEnd, 1.0f);

    // The grain plays at normal speed; the next one starts one grain length later
    // from the head, which has moved half as far.
    render (1322, 1322);
    // 1322 samples at speed 1 from the grain start. One more sample starts the next grain at the
    // head, 5512 + 0.5 x 1764 = 6394.
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 5512.0 + 0.5 * 441 + 1322.0);
    render (1, 1);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 5512.0 + 0.5 * (441 + 1323));
}

TEST_F (EffectsFixture, TimestretchLoopSwitchesHeadsAtTheSliceEnd)
{
    setUpEngine (44100, 8);
    engine.setGrainLengthMs (30.0f);
    engine.setStretchFactor (0.5f);
    engine.triggerSlice (1, true);
    engine.setTimestretchEnabled (true);
    const int first = engine.activeHead;

    render (11025, 11025);                   // head at 11024.5, just inside the slice
    EXPECT_EQ (engine.activeHead, first);
    // 5512 + 0.5 x 11025 = 11024.5, still below the slice end at 2 x 44100 / 8 = 11025.
    EXPECT_DOUBLE_EQ (engine.readHeads[first].position, 11024.5);

    render (1, 1);                           // reaches 11025: the other head takes over
    const int second = 1 - first;
    EXPECT_EQ (engine.activeHead, second);
    EXPECT_TRUE (engine.headSwitching);
    // In loop mode the new head starts again at the slice start, while the old head plays on
    // through the crossfade.
    EXPECT_DOUBLE_EQ (engine.readHeads[second].position, 5512.0);
    EXPECT_TRUE (engine.readHeads[first].active);
    EXPECT_DOUBLE_EQ (engine.readHeads[first].position, 11025.5);   // goes on as the old head

    // The fade length is read from the engine rather than assumed.
    const int fade = engine.getFadeLength (engine.mainVoice);
    render (fade - 1, fade - 1);
    EXPECT_FALSE (engine.headSwitching);
    EXPECT_FALSE (engine.readHeads[first].active);
    // The new head moved only in the fade - 1 samples after the switch block, so it sits at 5512 +
    // 0.5 x (fade - 1).
    EXPECT_DOUBLE_EQ (engine.readHeads[second].position, 5512.0 + 0.5 * (fade - 1));
}

TEST_F (EffectsFixture, TimestretchHeadEdgeRulesPerPlaybackMode)
{
    // One-shot holds the head at the slice's last sample, 11024, and turns it off. Ping-pong turns
    // the direction at the edge it reached. Loop in reverse starts again from the end, 11024,
    // still reversed.
    struct Case { int mode; bool reverse; bool headActive; bool newHeadReverse; double newHeadPosition; };
    const Case cases[] = {
        { SliceEngine::OneShotSlice, false, false, false, 11024.0 },
        { SliceEngine::PingPong, false, true, true, 11024.0 },
        { SliceEngine::PingPong, true, true, false, 5512.0 },
        { SliceEngine::Loop, true, true, true, 11024.0 },
    };

    for (const auto& c : cases)
    {
        setUpEngine (44100, 8);
        engine.setPlaybackMode (c.mode);
        engine.setReverse (c.reverse);
        engine.setStretchFactor (0.5f);
        engine.triggerSlice (1, true);
        engine.setTimestretchEnabled (true);
        const int first = engine.activeHead;

        // 11027 samples at 0.5 move a head 5513.5, past the 5513-sample slice in either direction.
        render (11027, 11027);               // past the edge either way
        const auto& head = engine.readHeads[engine.activeHead];
        if (c.headActive)
        {
            EXPECT_NE (engine.activeHead, first) << c.mode;
            EXPECT_EQ (head.reverse, c.newHeadReverse) << c.mode;
            EXPECT_NEAR (head.position, c.newHeadPosition, 1.0) << c.mode;
        }
        else
        {
            EXPECT_EQ (engine.activeHead, first) << c.mode;
            EXPECT_FALSE (head.active) << c.mode;
            EXPECT_DOUBLE_EQ (head.position, c.newHeadPosition) << c.mode;
            // No new grain starts; the last one plays on.
            const auto grains = engine.fadingVoices.size();
            const double pos = engine.mainVoice.position;
            render (5000, 500);
            EXPECT_TRUE (engine.fadingVoices.size() <= grains);
            // The voice runs free at speed 1, and the expectation allows for wrapping at the
            // buffer length.
            EXPECT_DOUBLE_EQ (engine.mainVoice.position, std::fmod (pos + 5000.0, 44100.0));
        }
    }
}

TEST_F (EffectsFixture, TimestretchHeadSlowerThanASampleLeavesTheLastSliceAtItsEnd)
{
    // The last slice ends with the buffer, where a head is held at the last sample after
    // every step: crawling at half speed it must still reach that end, not freeze there.
    struct Case { int mode; bool switched; };
    const Case cases[] = { { SliceEngine::Loop, true }, { SliceEngine::PingPong, true }, { SliceEngine::OneShotSlice, false } };

    for (const auto& c : cases)
    {
        setUpEngine (44100, 8);
        engine.setPlaybackMode (c.mode);
        engine.setStretchFactor (0.5f);
        engine.triggerSlice (7, true);
        engine.setTimestretchEnabled (true);
        const int first = engine.activeHead;
        // In integer maths, 44100 x 7 / 8 is 308700 / 8 = 38587, slice 7's first sample.
        const int lo = (int) (44100 * 7 / 8);

        // The slice is 5513 samples long, so this asks for 11126 samples, which is 22 blocks or
        // 11264 samples.
        render (2 * (44100 - lo) + 100, 512);   // twice the slice's length, and a little more
        if (c.switched)
        {
            EXPECT_NE (engine.activeHead, first) << c.mode;
            const auto& head = engine.readHeads[engine.activeHead];
            EXPECT_TRUE (head.active) << c.mode;
            EXPECT_LT (head.position, 44099.0) << c.mode;   // left the buffer's end
        }
        else
        {
            EXPECT_FALSE (engine.readHeads[first].active) << c.mode;
            // One-shot turns the head off at the buffer's last sample, 44099.
            EXPECT_DOUBLE_EQ (engine.readHeads[first].position, 44099.0) << c.mode;
        }
    }
}

TEST_F (EffectsFixture, GrainBraindanceAlternatesAndSwitchingOffRestoresTheSlice)
{
    setUpEngine (44100, 8);
    engine.setGrainLengthMs (10.0f);        // 441 samples, the same as the crossfade
    engine.setTimestretchBraindance (100.0f);
    engine.triggerSlice (2, true);
    engine.setTimestretchEnabled (true);

    std::vector<float> pans;
    for (int g = 0; g < 4; ++g)
    {
        // Each 441-sample step ends on a new grain, which takes the next braindance pan.
        render (441, 441);
        pans.push_back (engine.mainVoice.pan);
    }
    EXPECT_EQ (pans, (std::vector<float> { 1.0f, -1.0f, 1.0f, -1.0f }));

    // Switching timestretch off turns off both heads and ends free running. It gives back slice
    // 2's bounds, 2/8 to 3/8, with the voice inside samples 11025 to 16537 and centred.
    engine.setTimestretchEnabled (false);
    EXPECT_FALSE (engine.readHeads[0].active);
    EXPECT_FALSE (engine.readHeads[1].active);
    EXPECT_FALSE (engine.mainVoice.freeRunning);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceStart, 0.25f);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceEnd, 0.375f);
    EXPECT_GE (engine.mainVoice.position, 11025.0);
    EXPECT_LE (engine.mainVoice.position, 16537.0);
    EXPECT_FLOAT_EQ (engine.mainVoice.pan, 0.0f);
}

//==============================================================================
TEST_F (EffectsFixture, SwitchedOffStutterAlwaysAimsTheGainAtUnity)
{
    startPlayingSliceOne();
    ASSERT_FALSE (engine.stutterEnabled);
    ASSERT_FALSE (engine.stutterRunning);
    ASSERT_FALSE (engine.stutterDone);

    // Whatever the gain was left aiming at, a block with the switch off aims it at 1,
    // whether or not a stutter ran.
    engine.stutterGain.setTargetValue (0.25f);
    render (1, 1);
    EXPECT_FLOAT_EQ (engine.stutterGain.getTargetValue(), 1.0f);
    EXPECT_FALSE (engine.stutterDone);
}

TEST_F (EffectsFixture, StutterOverTimestretchTakesTheMeanOfBothBraindancePans)
{
    // Both braindance amounts at 100: every repeat takes the mean of the stutter's and
    // the grains' alternation, so the pans either add up (+1/-1) or cancel (centre).
    struct Case { bool grainFlipAtStart; std::vector<float> pans; };
    const Case cases[] = {
        { false, { 1.0f, -1.0f, 1.0f, -1.0f } },
        { true, { 0.0f, 0.0f, 0.0f, 0.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.grainFlipAtStart);
        startPlayingSliceOne();
        engine.setTimestretchBraindance (100.0f);
        engine.setStutterBraindance (100.0f);
        engine.setTimestretchEnabled (true);
        // Set after timestretch is on, so each case chooses the grain part's starting sign.
        engine.grainPanFlip = c.grainFlipAtStart;
        engine.setStutterTimes (4);
        engine.setStutterEnabled (true);

        const auto trace = traceStutter (23000);
        // Starting false, both parts share each sign and the means are ±1. Starting true, they are
        // opposite and every mean is 0.
        EXPECT_EQ (trace.panAtRepeat, c.pans);
        EXPECT_TRUE (engine.stutterDone);
        EXPECT_TRUE (engine.timestretchEnabled);                 // given back at the end

        // Undo everything the case changed, since the next case reuses the same engine.
        engine.stopStutter();
        engine.setStutterEnabled (false);
        engine.setTimestretchEnabled (false);
        engine.setStutterBraindance (0.0f);
        engine.setTimestretchBraindance (0.0f);
    }
}
