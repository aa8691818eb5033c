/*
 * Drives KavrolAudioProcessor's audio callback through MIDI note handling, the output stage
 * (decimation, volume, mono), swung step lengths, sync to a host playhead and to incoming MIDI
 * clock, robustness across rates and block sizes, and the parameter change queue. Fixtures prepare
 * a processor, run one warm-up block and drain parameterChangeQueue. Each test then feeds
 * processBlock and inspects sliceEngine, hostClock and the queue directly. Parameter changes that
 * the callback makes wait in the queue until drain(), so many tests check the pending count first
 * and the raw parameter value after draining. HostFixture adds a FakePlayHead, and ClockFixture
 * switches to clock mode and schedules ticks at 120 BPM.
 */
#include <gtest/gtest.h>
#include "engine/AllocationCounter.h"
#include "processor/AudioCallbackTestHelpers.h"

using namespace kavrol_callback_test;

namespace
{
// Holds a prepared processor and a stereo 512-sample output buffer shared by all blocks of a test.
struct CallbackFixture : ::testing::Test
{
    KavrolAudioProcessor p;
    juce::AudioBuffer<float> out { 2, 512 };
    juce::MidiBuffer midi;

    CallbackFixture()
    {
        prepareProcessor (p);
        block();                        // the first block applies the slice count,
        p.parameterChangeQueue.drain(); // and the step count follows it through the queue
    }

    void block (int size = 512)
    {
        // Resizes without keeping or clearing content and with avoidReallocating set, so sizes up
        // to 512 reuse the buffer's storage.
        out.setSize (2, size, false, false, true);
        p.processBlock (out, midi);
        // The MIDI buffer is cleared after each block, so every event is seen by exactly one
        // block.
        midi.clear();
    }

    int engineFadeState()
    {
        // fadeState is read under sliceEngine.lock, the same lock the tests take elsewhere when
        // touching engine fields.
        const juce::ScopedLock sl (p.sliceEngine.lock);
        return p.sliceEngine.fadeState;
    }
};
} // namespace

//==============================================================================
TEST_F (CallbackFixture, NoteNumberModuloSliceCount)
{
    struct Case { int slices, note, slice; };
    // The expected slice is note % slices: 37 % 16 = 5, 127 % 16 = 15, 10 % 3 = 1, any note with
    // one slice gives 0, and 127 with 128 slices gives 127.
    const Case cases[] = { { 16, 37, 5 }, { 16, 0, 0 }, { 16, 127, 15 }, { 3, 10, 1 }, { 1, 60, 0 }, { 128, 127, 127 } };
    for (const auto& c : cases)
    {
        setParam (p, "numSlices", (float) c.slices);
        addNoteOn (midi, c.note, 100, 100);
        block();
        // The slice count set just before the block is already applied when the note in that block
        // is handled.
        EXPECT_EQ (p.sliceEngine.getNumSlices(), c.slices);
        EXPECT_EQ (p.sliceEngine.getCurrentSlice(), c.slice) << c.note << " of " << c.slices;
        EXPECT_TRUE (p.sliceEngine.isPlaying());
    }
}

TEST_F (CallbackFixture, NotesIgnoredWhileTimestretchOnOrInClockMode)
{
    setParam (p, "timestretchEnabled", 1.0f);
    addNoteOn (midi, 40, 100);
    block();
    // -1 means that no slice was chosen, so the note was dropped.
    EXPECT_EQ (p.sliceEngine.getCurrentSlice(), -1);

    setParam (p, "timestretchEnabled", 0.0f);
    // midiSequencing 2 is clock mode, where notes are ignored as well.
    setParam (p, "midiSequencing", 2.0f);
    addNoteOn (midi, 40, 100);
    block();
    EXPECT_EQ (p.sliceEngine.getCurrentSlice(), -1);
}

TEST_F (CallbackFixture, NoteOffsPerMidiMode)
{
    struct Case { int mode; bool useVelocityZero; bool releases; };
    // In mode 0, both a note-off and a velocity-0 note-on release the voice into FadingOut. Mode 1
    // ignores both.
    const Case cases[] = { { 0, true, true }, { 0, false, true }, { 1, true, false }, { 1, false, false } };
    for (const auto& c : cases)
    {
        // The trace value encodes the case: 0 or 1 for mode 0, and 10 or 11 for mode 1, with 1
        // meaning velocity zero.
        SCOPED_TRACE (c.mode * 10 + (int) c.useVelocityZero);
        setParam (p, "midiSequencing", (float) c.mode);
        addNoteOn (midi, 3, 100);
        block();
        ASSERT_TRUE (p.sliceEngine.isPlaying());
        if (c.useVelocityZero)
            addNoteOn (midi, 3, 0);
        else
            addNoteOff (midi, 3);
        // A 16-sample block is short enough that a release is still fading when the state is
        // checked.
        block (16);
        EXPECT_EQ (engineFadeState() == SliceEngine::FadingOut, c.releases);
        // Stopping the engine makes each case start from silence.
        p.sliceEngine.stop();
    }
}

//==============================================================================
TEST_F (CallbackFixture, OutputStageDecimationFirstValues)
{
    // Decimation 1 holds each sample for 2 samples (hold = decimation + 1).
    setParam (p, "decimation", 1.0f);
    juce::AudioBuffer<float> b (1, 6);
    const float x[] = { 1, 2, 3, 4, 5, 6 };
    for (int i = 0; i < 6; ++i)
        b.setSample (0, i, x[i]);
    // Zeroing the filter state makes the reference trace below start from y = 0.
    p.decimationState.assign (p.decimationState.size(), 0.0f);
    p.applyOutputStage (b);

    // a = exp(-2π / hold), and with hold 2 that is exp(-π), about 0.0432. For example, output 0 is
    // 1 * (1 - a), about 0.957.
    const double a = std::exp (-juce::MathConstants<double>::pi);
    double y = 0, h = 0;
    for (int i = 0; i < 6; ++i)
    {
        // Samples 0, 2 and 4 are taken and held for the next sample as well. The hold counts from
        // the block start.
        if (i % 2 == 0)
            h = x[i];
        y = h * (1.0 - a) + y * a;
        EXPECT_NEAR (b.getSample (0, i), y, 1.0e-5) << i;
    }
    // The filter state carries into the next block; the hold phase restarts.
    EXPECT_NEAR (p.decimationState[0], (float) y, 1.0e-6f);

    // Decimation 0 bypasses the hold and filter, so a sample passes unchanged.
    setParam (p, "decimation", 0.0f);
    b.setSample (0, 0, 0.25f);
    p.applyOutputStage (b);
    EXPECT_FLOAT_EQ (b.getSample (0, 0), 0.25f);
}

TEST_F (CallbackFixture, OutputStageVolumeAndMono)
{
    struct Case { float db; float gain; };
    // -100 and -99 dB both give exact silence. -98.9 dB gives 10^(-98.9/20), about 1.135e-5, and 6
    // dB gives 10^0.3, about 1.99526.
    const Case cases[] = { { -100.0f, 0.0f }, { -99.0f, 0.0f }, { -98.9f, 1.1350e-5f }, { 0.0f, 1.0f }, { 6.0f, 1.99526f } };
    // Stereo output, so the two channels keep their own scaled values.
    setParam (p, "outputStereo", 1.0f);
    for (const auto& c : cases)
    {
        setParam (p, "outputVolume", c.db);
        juce::AudioBuffer<float> b (2, 4);
        for (int i = 0; i < 4; ++i) { b.setSample (0, i, 1.0f); b.setSample (1, i, -0.5f); }
        p.applyOutputStage (b);
        // A 0.1% relative tolerance, plus a tiny absolute term so the zero-gain cases still
        // compare against 0.
        EXPECT_NEAR (b.getSample (0, 3), c.gain, c.gain * 1.0e-3f + 1.0e-9f) << c.db;
        EXPECT_NEAR (b.getSample (1, 3), -0.5f * c.gain, c.gain * 1.0e-3f + 1.0e-9f) << c.db;
    }

    // Mono: channel 0 (after volume) into channel 1; a one-channel buffer is left alone.
    setParam (p, "outputVolume", 0.0f);
    setParam (p, "outputStereo", 0.0f);
    juce::AudioBuffer<float> b (2, 4);
    for (int i = 0; i < 4; ++i) { b.setSample (0, i, 0.3f); b.setSample (1, i, -0.7f); }
    p.applyOutputStage (b);
    // Channel 1 is replaced by channel 0's 0.3. Its own -0.7 is discarded.
    EXPECT_FLOAT_EQ (b.getSample (1, 2), 0.3f);
    juce::AudioBuffer<float> m (1, 4);
    m.clear();
    m.setSample (0, 1, 0.4f);
    p.applyOutputStage (m);
    // A one-channel buffer has nothing to copy into, so its sample stays 0.4.
    EXPECT_FLOAT_EQ (m.getSample (0, 1), 0.4f);
}

TEST_F (CallbackFixture, MinusNinetyNineDecibelsIsSilenceThroughTheWholeCallback)
{
    setParam (p, "outputVolume", -99.0f);
    // One loud note sustained over ten blocks. The engine keeps playing, yet the last output block
    // is exactly zero.
    addNoteOn (midi, 2, 127);
    for (int i = 0; i < 10; ++i)
        block();
    EXPECT_TRUE (p.sliceEngine.isPlaying());
    EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f);
}

//==============================================================================
TEST_F (CallbackFixture, StepLengthHelpers)
{
    // Step duration 1.0 gives 0.5 beats per step. Swing s scales even steps by 1 - s/200 and odd
    // steps by 1 + s/200, so at 50 they last 0.375 and 0.625 beats.
    setParam (p, "sequencerStepDuration", 1.0f);
    setParam (p, "sequencerSwing", 50.0f);
    EXPECT_DOUBLE_EQ (p.hostClock.getBeatsForStep (0), 0.375);
    EXPECT_DOUBLE_EQ (p.hostClock.getBeatsForStep (1), 0.625);
    EXPECT_DOUBLE_EQ (p.hostClock.getBeatsForStep (-1), 0.375); // negative counts as even
    // Ticks are beats * 24: 0.625 * 24 = 15, 0.375 * 24 = 9, and with no swing 0.5 * 24 = 12.
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksForStep (1), 15.0);
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksForStep (2), 9.0);
    setParam (p, "sequencerSwing", 0.0f);
    EXPECT_DOUBLE_EQ (p.hostClock.getBeatsForStep (3), 0.5);
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksForStep (3), 12.0);
    setParam (p, "sequencerStepDuration", 0.25f);
    setParam (p, "sequencerSwing", 100.0f);
    // Duration 0.25 gives 0.125 beats per step. Swing 100 halves an even step to 0.0625 beats,
    // which is 1.5 ticks.
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksForStep (0), 1.5);
}

//==============================================================================
struct HostFixture : CallbackFixture
{
    // The playhead whose state hostBlock sets before each block.
    FakePlayHead head;
    HostFixture() { p.setPlayHead (&head); }
    // head is destroyed before the base fixture's processor, so the processor is detached first
    // and never holds a dangling playhead.
    ~HostFixture() override { p.setPlayHead (nullptr); }

    void hostBlock (bool playing, double ppq, double bpm = 120.0)
    {
        head.set (playing, ppq, bpm);
        block();
    }
};

TEST_F (HostFixture, StartPlaysAStepAtOnceAndSwingShapesTheGrid)
{
    setParam (p, "sequencerSwing", 50.0f);
    // Host play at ppq 0 turns on the sequencer and external sync and plays a step in the same
    // block.
    hostBlock (true, 0.0);
    EXPECT_FALSE (p.hostClock.isWaitingForHostPlay());
    EXPECT_TRUE (p.sliceEngine.sequencerEnabled);
    EXPECT_TRUE (p.sliceEngine.externalSync);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 1); // step 0 played in the first block
    EXPECT_TRUE (p.sliceEngine.isPlaying());
    EXPECT_NEAR (p.hostClock.getNextStepPpq(), 0.625, 1e-9);     // step 0 lasts 0.625 beats

    // Pairs of host position and expected current step. The boundaries fall at 0.625 and then at
    // 1.0 (0.625 + 0.375), so 0.62 is still step 1 and 0.63 is step 2. The next boundary is 1.625.
    const std::pair<double, int> positions[] = { { 0.3, 1 }, { 0.62, 1 }, { 0.63, 2 }, { 0.99, 2 }, { 1.0, 3 }, { 1.2, 3 } };
    for (auto [ppq, step] : positions)
    {
        hostBlock (true, ppq);
        EXPECT_EQ (p.sliceEngine.getCurrentStep(), step) << ppq;
    }
    EXPECT_NEAR (p.hostClock.getNextStepPpq(), 1.625, 1e-9);
}

TEST_F (HostFixture, StopTurnsTheSequencerOffAndTimestretchWithIt)
{
    hostBlock (true, 0.0);
    setParam (p, "timestretchEnabled", 1.0f);
    hostBlock (true, 0.1);
    // The transport stops at 0.2. In that same block the engine turns both the sequencer and
    // timestretch off, and a next step ppq of -1 marks that no step is scheduled.
    hostBlock (false, 0.2);
    EXPECT_FALSE (p.sliceEngine.sequencerEnabled);
    EXPECT_FALSE (p.sliceEngine.timestretchEnabled);
    EXPECT_FALSE (p.hostClock.isLastHostPlaying());
    EXPECT_DOUBLE_EQ (p.hostClock.getNextStepPpq(), -1.0);
    p.parameterChangeQueue.drain();
    // The timestretch switch-off reaches the parameter only once the queue drains.
    EXPECT_FLOAT_EQ (p.getRawParameter ("timestretchEnabled"), 0.0f);
}

TEST_F (HostFixture, JumpBackPlaysOneStepAndReanchors)
{
    hostBlock (true, 4.0);
    hostBlock (true, 4.1);
    const int before = p.sliceEngine.getCurrentStep();
    // Jumping back from 4.1 to 0 plays one step, wrapping at the 8 steps the test expects. The
    // grid restarts at the new position, with the next step 0.5 beats later.
    hostBlock (true, 0.0);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), (before + 1) % 8);
    EXPECT_NEAR (p.hostClock.getNextStepPpq(), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ (p.hostClock.getLastHostPpq(), 0.0);
}

TEST_F (HostFixture, SwingChangeReanchorsAtTheCurrentPosition)
{
    hostBlock (true, 0.0);
    hostBlock (true, 0.2);
    setParam (p, "sequencerSwing", 20.0f);
    hostBlock (true, 0.3);
    // The new swing applies from the current position: 0.3 + 0.5 * 1.1 gives 0.85 as the next
    // boundary.
    EXPECT_NEAR (p.hostClock.getNextStepPpq(), 0.3 + 0.5 * 1.1, 1e-9);
}

TEST_F (HostFixture, FarForwardJumpDoesNotStallTheCallback)
{
    // Without a cap on the steps per block this would loop through 2e12 steps. Every step
    // leaves a fading copy of the voice it replaces; with a 5 s crossfade none ends in the
    // block, so their number counts the steps the jump played (the engine keeps 128 at most).
    setParam (p, "crossfade", 5000.0f);
    hostBlock (true, 0.0);
    const auto fadingBefore = p.sliceEngine.fadingVoices.size();
    hostBlock (true, 1.0e12);
    const auto stepsInJump = p.sliceEngine.fadingVoices.size() - fadingBefore;
    EXPECT_GT (stepsInJump, 0u);
    // The jump plays at least one step but no more than 64 in the block, well under the 128 fading
    // voices the engine keeps.
    EXPECT_LE (stepsInJump, 64u);
    // The grid is re-anchored beyond the jump position instead of catching up step by step.
    EXPECT_GT (p.hostClock.getNextStepPpq(), 1.0e12);
    EXPECT_DOUBLE_EQ (p.hostClock.getLastHostPpq(), 1.0e12);
}

TEST_F (HostFixture, HostTempoComparedOnTheParameterGrid)
{
    struct Case { double bpm; bool pushes; float stored; };
    // The host tempo is compared after rounding to the parameter's 0.1 BPM grid. 174.995 and
    // 175.02 round to the stored 175.0 and push nothing. 175.06 rounds to 175.1 and is pushed. 900
    // is clamped to 300.
    const Case cases[] = { { 174.995, false, 175.0f }, { 175.02, false, 175.0f }, { 175.06, true, 175.1f }, { 90.0, true, 90.0f }, { 900.0, true, 300.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        setParam (p, "targetBPM", 175.0f);
        p.parameterChangeQueue.drain();
        hostBlock (false, 0.0, c.bpm);
        // The second block pushes the same change again. The queue keeps it in the slot that is
        // already waiting.
        hostBlock (false, 0.0, c.bpm);
        EXPECT_EQ (p.parameterChangeQueue.getNumPending(), c.pushes ? 1 : 0); // a repeat of a waiting change takes no slot
        // The engine uses the host tempo, clamped to 20 to 300 BPM, at once, without waiting for
        // the queue.
        EXPECT_NEAR (p.sliceEngine.targetBpm, juce::jlimit (20.0f, 300.0f, (float) c.bpm), 1e-3f); // the block uses the host's own tempo
        p.parameterChangeQueue.drain();
        EXPECT_NEAR (p.getRawParameter ("targetBPM"), c.stored, 1e-3f);
        hostBlock (false, 0.0, c.bpm);
        EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 0); // on the grid now: never pushed again
    }
}

TEST_F (HostFixture, MidiOnlyModeIgnoresTheTransport)
{
    // With dawSequencing at 1, host play leaves both the sequencer and external sync off.
    setParam (p, "dawSequencing", 1.0f);
    hostBlock (true, 0.0);
    EXPECT_FALSE (p.sliceEngine.sequencerEnabled);
    EXPECT_FALSE (p.sliceEngine.externalSync);
}

//==============================================================================
struct ClockFixture : CallbackFixture
{
    // 120 BPM at 44100 Hz: 918.75 samples per tick.
    static constexpr double samplesPerTick = 44100.0 * 60.0 / (120.0 * 24.0);
    // Sample time of the next tick to schedule, on the processor's sample counter.
    double nextTickTime = 0.0;

    ClockFixture()
    {
        setParam (p, "midiSequencing", 2.0f);
        block(); // enter clock mode
        p.parameterChangeQueue.drain(); // the step count that follows the slice count
    }

    // One block of the given size with every tick that falls into it (and optional extra events first).
    int clockBlock (int size = 512, bool drainAfter = false)
    {
        // Ticks are placed relative to the counter at the block start. One that is already due
        // goes at offset 0.
        const double blockStart = (double) p.hostClock.getSampleCounter();
        int ticks = 0;
        while (nextTickTime < blockStart + size)
        {
            addRealtime (midi, 0xF8, juce::jmax (0, (int) (nextTickTime - blockStart)));
            nextTickTime += samplesPerTick;
            ++ticks;
        }
        block (size);
        // Drains afterwards for tests that need queued tempo or switch changes applied before the
        // next block.
        if (drainAfter)
            p.parameterChangeQueue.drain();
        // Returns the ticks placed in this block. For example, a 4096-sample block at 918.75
        // samples per tick holds 4 or 5.
        return ticks;
    }
};

TEST_F (ClockFixture, StartPlaysStepZeroAndTwelveTicksMakeAStep)
{
    addRealtime (midi, 0xFA, 0);
    addRealtime (midi, 0xF8, 10); // marks time only
    block();
    EXPECT_TRUE (p.hostClock.isClockSequencerOn());
    // Start plays step 0 at once, so the current step is already 1.
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 1);
    // Turning the sequencer on goes through the queue and leaves one pending change.
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 1); // "sequencerEnabled" on
    // Tick times are absolute samples: the block start (counter - 512) plus offset 10.
    EXPECT_DOUBLE_EQ (p.hostClock.getClockLastTickTime(), (double) (p.hostClock.getSampleCounter() - 512 + 10)); // the tick after Start marks time

    // Eleven more ticks count down without stepping. The twelfth one after the marking tick steps
    // to 2.
    for (int i = 0; i < 11; ++i)
    {
        addRealtime (midi, 0xF8, 0);
        block (64);
    }
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 1);
    addRealtime (midi, 0xF8, 0);
    block (64);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 2);
}

TEST_F (ClockFixture, StartWhileSwitchOffDoesNotReplayStepZeroWhenTheSwitchArrives)
{
    addRealtime (midi, 0xFA, 0);
    block (64);
    for (int i = 0; i < 3; ++i) { addRealtime (midi, 0xF8, 0); block (64); } // 1 marks time, 2 count down
    // Of the 12 ticks that make a step, the two that counted down leave 10.
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksUntilStep(), 10.0);

    // With the switch now on, the next tick keeps counting down. Step 0 is not played again, so
    // the step counter stays at 1 and the current step stays at 1.
    p.parameterChangeQueue.drain(); // the switch turns on
    addRealtime (midi, 0xF8, 0);
    block (64);
    EXPECT_DOUBLE_EQ (p.hostClock.getClockTicksUntilStep(), 9.0);
    EXPECT_EQ (p.hostClock.getClockStepCounter(), 1);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 1);
}

TEST_F (ClockFixture, TempoMeasuredFromEveryTickAndSmoothed)
{
    addRealtime (midi, 0xFA, 0);
    block();
    // The first scheduled tick goes at the current counter, so the spacing starts clean.
    nextTickTime = (double) p.hostClock.getSampleCounter();
    int ticks = 0;
    // 97 ticks give one tick that only marks time followed by the 96 intervals needed for a first
    // measurement.
    while (ticks < 97)
        ticks += clockBlock (4096, true); // big blocks: several ticks per block, steps among them
    EXPECT_NEAR (p.hostClock.getClockTempo(), 120.0, 0.05);

    // The measured tempo reaches "targetBPM" through the queue.
    clockBlock (512, true);
    // The 0.051 tolerance allows for the 0.1 BPM parameter grid.
    EXPECT_NEAR (p.getRawParameter ("targetBPM"), 120.0f, 0.051f);
    EXPECT_NEAR (p.sliceEngine.targetBpm, 120.0f, 0.05f);
}

TEST_F (ClockFixture, ClockTempoComparedOnTheParameterGrid)
{
    addRealtime (midi, 0xFA, 0);
    block();
    p.parameterChangeQueue.drain();

    struct Case { double bpm; bool pushes; float stored; };
    const Case cases[] = { { 174.995, false, 175.0f }, { 175.02, false, 175.0f }, { 175.06, true, 175.1f }, { 90.0, true, 90.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        setParam (p, "targetBPM", 175.0f);
        p.parameterChangeQueue.drain();
        // Sets the measured tempo directly, with no tick timing involved.
        p.hostClock.setMeasuredClockTempo (c.bpm); // as measured from the ticks
        block();
        // Two blocks, so the second repeats the change that is already waiting, as in the host
        // case.
        block();
        EXPECT_EQ (p.parameterChangeQueue.getNumPending(), c.pushes ? 1 : 0);
        EXPECT_NEAR (p.sliceEngine.targetBpm, (float) c.bpm, 1e-3f); // the block uses the clock's own tempo
        p.parameterChangeQueue.drain();
        EXPECT_NEAR (p.getRawParameter ("targetBPM"), c.stored, 1e-3f);
        block();
        EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 0); // on the grid now: never pushed again
    }
}

TEST_F (ClockFixture, TicksAfterAStepInTheSameBlockStillCount)
{
    addRealtime (midi, 0xFA, 0);
    // The tick at offset 1 only marks time. The next 11 ticks count down, so the first tick of the
    // following block steps.
    addRealtime (midi, 0xF8, 1);
    block (64);
    for (int i = 0; i < 11; ++i) { addRealtime (midi, 0xF8, 0); block (64); }
    const int countBefore = p.hostClock.getClockTickCount();
    addRealtime (midi, 0xF8, 0);  // this one steps
    addRealtime (midi, 0xF8, 20);
    addRealtime (midi, 0xF8, 40);
    block (64);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 2);
    // All three ticks are timed, including the two after the step in the same block.
    EXPECT_EQ (p.hostClock.getClockTickCount(), countBefore + 3);
    // The last tick time is the block start (counter - 64) plus offset 40.
    EXPECT_DOUBLE_EQ (p.hostClock.getClockLastTickTime(), (double) (p.hostClock.getSampleCounter() - 64 + 40));
}

TEST_F (ClockFixture, StopSilencesAtOnceAndNoInternalSteppingBeforeTheQueueDrains)
{
    addRealtime (midi, 0xFA, 0);
    block();
    p.parameterChangeQueue.drain();
    nextTickTime = (double) p.hostClock.getSampleCounter();
    // Twenty 512-sample blocks at 918.75 samples per tick hold about 11 ticks.
    for (int i = 0; i < 20; ++i)
        clockBlock();
    ASSERT_TRUE (p.sliceEngine.sequencerEnabled);

    // Stop turns the sequencer off in its own block, before any drain.
    addRealtime (midi, 0xFC, 0);
    block();
    EXPECT_FALSE (p.hostClock.isClockStarted());
    EXPECT_FALSE (p.sliceEngine.sequencerEnabled);

    for (int i = 0; i < 30; ++i) // about 350 ms without a timer tick
    {
        block();
        EXPECT_FALSE (p.sliceEngine.sequencerEnabled) << i;
        // Each block stays exactly silent while the sequencer switch-off waits in the queue.
        EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f) << i;
    }
    p.parameterChangeQueue.drain();
    block();
    // After the drain, the parameter reads 0 as well and the sequencer stays off.
    EXPECT_FLOAT_EQ (p.getRawParameter ("sequencerEnabled"), 0.0f);
    EXPECT_FALSE (p.sliceEngine.sequencerEnabled);
}

TEST_F (ClockFixture, StopHonouredWhileAStutterRuns)
{
    addRealtime (midi, 0xFA, 0);
    block();
    p.parameterChangeQueue.drain();
    {
        // Marks a stutter as running under the engine lock, so the Stop arrives mid-stutter.
        const juce::ScopedLock sl (p.sliceEngine.lock);
        p.sliceEngine.stutterRunning = true;
    }
    addRealtime (midi, 0xF8, 0);
    addRealtime (midi, 0xFC, 100);
    p.sliceEngine.currentBuffer.setSize (2, 0); // nothing to render: only the MIDI handling matters
    block();
    EXPECT_FALSE (p.hostClock.isClockSequencerOn());
    EXPECT_FALSE (p.sliceEngine.sequencerEnabled);
    // The one pending change is the sequencer switch-off.
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 1);
}

TEST_F (ClockFixture, TicksWithoutStartOnlyMarkTheClockAsSeen)
{
    for (int i = 0; i < 30; ++i) { addRealtime (midi, 0xF8, 0); block (64); }
    EXPECT_TRUE (p.hostClock.isClockStarted());
    EXPECT_FALSE (p.hostClock.isClockSequencerOn());
    // Without a Start, ticks are neither timed nor stepped. Only the clock-seen flag changes.
    EXPECT_EQ (p.hostClock.getClockTickCount(), 0);
    EXPECT_EQ (p.sliceEngine.getCurrentStep(), 0);
}

//==============================================================================
TEST (AudioCallbackRobustness, EveryBlockSizeAndRateStaysFinite)
{
    const double rates[] = { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    const int sizes[] = { 1, 7, 64, 512, 4096 };
    for (double rate : rates)
    {
        KavrolAudioProcessor p;
        // One processor per rate. Decimation, the sequencer and a short crossfade are on for every
        // size.
        prepareProcessor (p, rate, 512, 22050);
        setParam (p, "decimation", 3.0f);
        setParam (p, "sequencerEnabled", 1.0f);
        setParam (p, "crossfade", 5.0f);
        for (int size : sizes)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + juce::String (size));
            juce::AudioBuffer<float> out (2, size); // 4096 is larger than prepared
            juce::MidiBuffer midi;
            // Runs about 50 ms of audio, with at least 2 blocks. For example, at 44100 Hz, size 64
            // gives 34 blocks and size 4096 gives 2.
            const int blocks = juce::jmax (2, (int) (rate * 0.05) / size);
            bool ok = true;
            for (int b = 0; b < blocks; ++b)
            {
                if (b % 5 == 0)
                    addNoteOn (midi, b % 128, 100);
                p.processBlock (out, midi);
                midi.clear();
                // ok stays false from the first block with a non-finite or denormal sample.
                ok = ok && allFiniteNoDenormals (out);
            }
            EXPECT_TRUE (ok);
        }
        // A buffer wider than the prepared bus.
        juce::AudioBuffer<float> wide (4, 256);
        juce::MidiBuffer none;
        p.processBlock (wide, none);
        EXPECT_TRUE (allFiniteNoDenormals (wide));
    }
}

// Every block size from 1 to 4096 runs once (notes, decimation and the sequencer on),
// the sizes dealt out in turn over five processors at rates from 22050 to 192000 Hz.
TEST (AudioCallbackRobustness, EveryBlockSizeFromOneTo4096)
{
    const double rates[] = { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    constexpr int numRates = (int) std::size (rates);
    std::vector<std::unique_ptr<KavrolAudioProcessor>> processors;
    for (double rate : rates)
    {
        processors.push_back (std::make_unique<KavrolAudioProcessor>());
        auto& p = *processors.back();
        prepareProcessor (p, rate, 512, 22050);
        setParam (p, "decimation", 2.0f);
        setParam (p, "sequencerEnabled", 1.0f);
    }

    juce::AudioBuffer<float> out (2, 4096);
    juce::MidiBuffer midi;
    int firstBad[numRates] = {};
    for (int size = 1; size <= 4096; ++size)
    {
        // size % 5 picks the processor, so each rate gets every fifth size. For example, size 7
        // goes to 48000 Hz.
        const int r = size % numRates;
        out.setSize (2, size, false, false, true);
        // Notes go in during one of every three runs of five sizes, at offset size / 2 inside the
        // block.
        if ((size / numRates) % 3 == 0)
            addNoteOn (midi, size % 128, 100, size / 2);
        processors[(size_t) r]->processBlock (out, midi);
        midi.clear();
        // Records the first failing size per processor. Sizes start at 1, so 0 always means none
        // failed.
        if (firstBad[r] == 0 && ! allFiniteNoDenormals (out))
            firstBad[r] = size;
    }
    for (int r = 0; r < numRates; ++r)
        EXPECT_EQ (firstBad[r], 0) << rates[r] << " Hz";
}

TEST (AudioCallbackRobustness, ReleaseThenPrepareAtAnotherRate)
{
    KavrolAudioProcessor p;
    prepareProcessor (p, 44100.0, 512);
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    addNoteOn (midi, 1, 100);
    p.processBlock (out, midi);
    EXPECT_TRUE (p.sliceEngine.isPlaying());

    p.releaseResources();
    // releaseResources stops playback and clears the current slice.
    EXPECT_FALSE (p.sliceEngine.isPlaying());
    EXPECT_EQ (p.sliceEngine.getCurrentSlice(), -1);

    p.setRateAndBufferSizeDetails (96000.0, 128);
    p.prepareToPlay (96000.0, 128);
    EXPECT_DOUBLE_EQ (p.sliceEngine.hostSampleRate, 96000.0);
    // The sample counter restarts at 0 and no reset is left pending.
    EXPECT_EQ (p.hostClock.getSampleCounter(), 0);
    EXPECT_FALSE (p.resetPending);
    addNoteOn (midi, 2, 100);
    // A 1024-sample block, larger than the 128 it was prepared for.
    juce::AudioBuffer<float> big (2, 1024);
    p.processBlock (big, midi);
    EXPECT_TRUE (p.sliceEngine.isPlaying());
    EXPECT_TRUE (allFiniteNoDenormals (big));
}

TEST (AudioCallbackRobustness, SuppressedResliceIsRememberedNotReapplied)
{
    KavrolAudioProcessor p;
    prepareProcessor (p);
    juce::AudioBuffer<float> out (2, 64);
    juce::MidiBuffer midi;
    p.processBlock (out, midi);
    ASSERT_EQ (p.sliceEngine.getNumSlices(), 16);

    // Four uneven markers make three slices.
    p.sliceEngine.setSlicePositions ({ 0.0f, 0.3f, 0.6f, 1.0f });
    // With the flag up, a slice-count change is adopted without even re-slicing.
    p.setSuppressEvenReslice (true);
    setParam (p, "numSlices", 3.0f);
    p.processBlock (out, midi);
    p.setSuppressEvenReslice (false);
    p.processBlock (out, midi);
    // lastNumSlices already holds 3, so lowering the flag does not trigger the even re-slice on
    // the next block.
    EXPECT_EQ (p.lastNumSlices, 3);
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 3);
    EXPECT_NEAR (p.sliceEngine.getSlicePosition (1), 0.3f, 1e-6f); // not re-sliced evenly
}

//==============================================================================
TEST_F (CallbackFixture, StutterIgnoresNotesAndSwitchesItselfOffWhenFinished)
{
    addNoteOn (midi, 3, 100);
    block();
    // Note 3 with the fixture's 16 slices selects slice 3.
    ASSERT_EQ (p.sliceEngine.getCurrentSlice(), 3);

    setParam (p, "stutterTimes", 2.0f);
    setParam (p, "stutterRate", 32.0f);
    setParam (p, "stutterEnabled", 1.0f);
    block(); // the stutter starts
    ASSERT_TRUE (p.sliceEngine.isStutterActive());

    addNoteOn (midi, 7, 100);
    block (64);
    EXPECT_EQ (p.sliceEngine.getCurrentSlice(), 3); // the note was ignored

    // Logs the gestures and value changes of stutterEnabled, to show how the queue applies the
    // switch-off.
    struct Recorder : juce::AudioProcessorParameter::Listener
    {
        juce::StringArray events;
        void parameterValueChanged (int, float v) override { events.add ("set " + juce::String (v, 1)); }
        void parameterGestureChanged (int, bool starting) override { events.add (starting ? "begin" : "end"); }
    } recorder;
    auto* stutter = p.valueTreeState.getParameter ("stutterEnabled");
    stutter->addListener (&recorder);

    int blocks = 0;
    // Runs 64-sample blocks until the callback queues the stutter's own switch-off, with a limit
    // of 200 blocks.
    while (p.parameterChangeQueue.getNumPending() == 0 && blocks++ < 200)
        block (64);
    ASSERT_FALSE (p.sliceEngine.isStutterActive());
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 1);
    EXPECT_FLOAT_EQ (p.getRawParameter ("stutterEnabled"), 1.0f); // only through the queue

    p.parameterChangeQueue.drain();
    stutter->removeListener (&recorder);
    // The drain applies the change as one full gesture: begin, set to 0, end.
    EXPECT_EQ (recorder.events, juce::StringArray ({ "begin", "set 0.0", "end" }));
    EXPECT_FLOAT_EQ (p.getRawParameter ("stutterEnabled"), 0.0f);

    // Once the switch is off, nothing more is pushed.
    block (64);
    block (64);
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 0);
}

TEST (AudioCallbackRobustness, SuppressedSliceCountDoesNotReapplyTheKnobMode)
{
    KavrolAudioProcessor p;
    prepareProcessor (p);
    juce::AudioBuffer<float> out (2, 64);
    juce::MidiBuffer midi;
    // Three blocks with drains let the knob mode and the step count it queues settle until nothing
    // is pending.
    setParam (p, "tarvoKnobMode", 2.0f); // pattern mode "2": two steps
    for (int i = 0; i < 3; ++i)
    {
        p.processBlock (out, midi);
        p.parameterChangeQueue.drain();
    }
    ASSERT_EQ (p.currentKnobMode, 3);
    ASSERT_EQ (p.parameterChangeQueue.getNumPending(), 0);

    // Not suppressed: a new slice count re-applies the knob mode, which rewrites the steps.
    setParam (p, "numSlices", 10.0f);
    p.processBlock (out, midi);
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 10);
    // Re-applying the knob mode queues one new step count.
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 1);
    p.parameterChangeQueue.drain();

    // Suppressed (a marker edit that installed 9 slices itself): no re-slice, no knob
    // mode, and lowering the flag afterwards does not re-apply it either.
    std::vector<float> nine;
    // Ten evenly spaced positions from 0 to 1 make nine equal slices.
    for (int i = 0; i <= 9; ++i)
        nine.push_back ((float) i / 9.0f);
    p.sliceEngine.setSlicePositions (nine);
    p.setSuppressEvenReslice (true);
    setParam (p, "numSlices", 9.0f);
    p.processBlock (out, midi);
    // Suppressed, so no knob-mode step count is pushed.
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 0);
    p.setSuppressEvenReslice (false);
    p.processBlock (out, midi);
    p.processBlock (out, midi);
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 0);
    // lastNumSlices is 9, so the lowered flag does not trigger a re-apply.
    EXPECT_EQ (p.lastNumSlices, 9);
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 9);
}

//==============================================================================
namespace
{
// Runs blocks without events up to the sample time `until`, then one short block with
// a single clock tick at its start.
void tickAt (KavrolAudioProcessor& p, double until)
{
    juce::MidiBuffer none, tick;
    addRealtime (tick, 0xF8, 0);
    // Runs filler blocks of up to 4096 samples while a whole sample remains before floor(until).
    // For example, with the counter at 1000 and until at 1500.7, one 500-sample block runs and
    // then the tick block starts at 1500.
    while ((double) p.hostClock.getSampleCounter() + 1.0 <= std::floor (until))
    {
        const int size = (int) juce::jmin (4096.0, std::floor (until) - (double) p.hostClock.getSampleCounter());
        juce::AudioBuffer<float> out (2, size);
        p.processBlock (out, none);
    }
    // A 32-sample block carries the tick at offset 0, so the tick lands exactly at floor(until).
    juce::AudioBuffer<float> out (2, 32);
    p.processBlock (out, tick);
}

// 24 ticks per beat. For example, 120 BPM gives 48 ticks per second.
double ticksPerSecondAt (double bpm) { return bpm * 24.0 / 60.0; }
} // namespace

TEST_F (ClockFixture, TempoFirstMeasuredAfterNinetySixTicksThenSmoothedAndClamped)
{
    struct Case { double firstBpm, secondBpm, firstTempo, secondTempo; };
    // The first tempo is measured after 96 ticks. Each later run of 96 moves it 10% toward the new
    // value, for example 120 + (150 - 120) * 0.1 = 123. Out-of-range readings are clamped to 20 to
    // 300 before smoothing.
    const Case cases[] = {
        { 120.0, 150.0, 120.0, 123.0 },
        { 400.0, 10.0, 300.0, 300.0 + (20.0 - 300.0) * 0.1 },  // clamped before smoothing
        { 10.0, 400.0, 20.0, 20.0 + (300.0 - 20.0) * 0.1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.firstBpm);
        // Leave and re-enter clock mode: the clock state starts from idle.
        setParam (p, "midiSequencing", 0.0f);
        block();
        setParam (p, "midiSequencing", 2.0f);
        block();
        ASSERT_DOUBLE_EQ (p.hostClock.getClockTempo(), 0.0);

        addRealtime (midi, 0xFA, 0);
        block (32);
        // The first tick goes 100 samples ahead of the counter.
        double t = (double) p.hostClock.getSampleCounter() + 100.0;
        tickAt (p, t); // marks time only
        EXPECT_EQ (p.hostClock.getClockTickCount(), 0);

        auto run = [&] (double bpm, int ticks)
        {
            for (int i = 0; i < ticks; ++i)
            {
                // Advances t by one tick interval at bpm, for example 918.75 samples at 120 BPM.
                t += 44100.0 / ticksPerSecondAt (bpm);
                tickAt (p, t);
            }
        };
        run (c.firstBpm, 95);
        EXPECT_DOUBLE_EQ (p.hostClock.getClockTempo(), 0.0); // not yet
        EXPECT_EQ (p.hostClock.getClockTickCount(), 95);
        run (c.firstBpm, 1);
        EXPECT_NEAR (p.hostClock.getClockTempo(), c.firstTempo, 0.05);
        // After a measurement, the tick count starts again at 0.
        EXPECT_EQ (p.hostClock.getClockTickCount(), 0);
        run (c.secondBpm, 96);
        EXPECT_NEAR (p.hostClock.getClockTempo(), c.secondTempo, 0.05);
    }
}

TEST_F (ClockFixture, OneClockStepPerBlockWhateverTheTicksInIt)
{
    struct Case { float stepDuration; int ticksInBlock; };
    // Each block holds more ticks than one step: 0.25 gives 3-tick steps against 12 ticks, 1.0
    // gives 12-tick steps against 30, and 0.5 gives 6-tick steps against 7.
    const Case cases[] = { { 0.25f, 12 }, { 1.0f, 30 }, { 0.5f, 7 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stepDuration);
        setParam (p, "sequencerStepDuration", c.stepDuration);
        addRealtime (midi, 0xFA, 0);
        addRealtime (midi, 0xF8, 8); // marks time
        block();
        ASSERT_EQ (p.sliceEngine.getCurrentStep(), 1);
        const int countBefore = p.hostClock.getClockTickCount();

        for (int i = 0; i < c.ticksInBlock; ++i)
            addRealtime (midi, 0xF8, 10 + i * 16);
        block();
        EXPECT_EQ (p.sliceEngine.getCurrentStep(), 2); // exactly one step
        EXPECT_EQ (p.hostClock.getClockStepCounter(), 2);
        EXPECT_EQ (p.hostClock.getClockTickCount(), countBefore + c.ticksInBlock); // every tick timed
    }
}

TEST_F (ClockFixture, StopRightAfterAStartWithTheSwitchOffLeavesTheSequencerOff)
{
    // Start while the switch is off queues "on"; a Stop before the queue drains must
    // not leave that "on" to start the sequencer after the Stop.
    addRealtime (midi, 0xFA, 0);
    block();
    addRealtime (midi, 0xFC, 0);
    block();
    // Both changes are pending in order, so the drain leaves the switch at off.
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), 2); // on, then off
    p.parameterChangeQueue.drain();
    EXPECT_FLOAT_EQ (p.getRawParameter ("sequencerEnabled"), 0.0f);

    for (int i = 0; i < 10; ++i)
    {
        block();
        EXPECT_FALSE (p.sliceEngine.sequencerEnabled) << i;
        EXPECT_FALSE (p.hostClock.isClockSequencerOn()) << i;
        EXPECT_EQ (out.getMagnitude (0, out.getNumSamples()), 0.0f) << i;
    }
}

// The hold restarts at every block and its last run may be cut short; the filter state
// carries over. Two blocks per case against the sample-by-sample form, to the bit.
TEST_F (CallbackFixture, DecimationMatchesTheSampleBySampleHoldAndFilter)
{
    struct Case { int decimation; int blockLength; };
    const Case cases[] = { { 1, 1 }, { 1, 7 }, { 3, 5 }, { 3, 64 }, { 7, 333 }, { 20, 13 }, { 20, 21 }, { 20, 512 } };
    const double sampleRate = p.getSampleRate();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.decimation) + " / " + juce::String (c.blockLength));
        setParam (p, "decimation", (float) c.decimation);
        setParam (p, "outputVolume", 0.0f);
        p.decimationState.assign (p.decimationState.size(), 0.0f);

        // The hold lasts decimation + 1 samples. In a = exp(-2π (rate / hold) / rate) the rate
        // cancels, so decimation 3 gives hold 4 and a = exp(-π/2), about 0.208.
        const int hold = c.decimation + 1;
        const double a = std::exp (-2.0 * juce::MathConstants<double>::pi * (sampleRate / hold) / sampleRate);
        double y = 0.0;

        for (int blockIndex = 0; blockIndex < 2; ++blockIndex)
        {
            juce::AudioBuffer<float> b (1, c.blockLength);
            std::vector<float> input ((size_t) c.blockLength);
            for (int i = 0; i < c.blockLength; ++i)
                b.setSample (0, i, input[(size_t) i] = std::sin (0.37f * (float) (i + 11 * blockIndex)) * 0.8f);

            p.applyOutputStage (b);

            double held = 0.0;
            for (int i = 0; i < c.blockLength; ++i)
            {
                // The hold counts from each block start, and its last run is cut short when the
                // length isn't a multiple of hold. For example, 5 samples with hold 4 make runs of
                // 4 and 1.
                if (i % hold == 0)
                    held = input[(size_t) i];
                y = held * (1.0 - a) + y * a;
                // Exact float equality: the output must match this sample-by-sample reference bit
                // for bit.
                ASSERT_EQ (b.getSample (0, i), (float) y) << "block " << blockIndex << ", sample " << i;
            }
            // The processor's own filter state starts the reference for the next block.
            y = p.decimationState[0];
        }
    }
}

TEST_F (CallbackFixture, DecimationStateGrowsForAWiderBufferWithoutAllocating)
{
    setParam (p, "decimation", 2.0f);
    // The state holds one entry per output channel of the prepared stereo bus.
    ASSERT_EQ (p.decimationState.size(), 2u); // one per output channel of the stereo bus

    juce::AudioBuffer<float> wide (4, 8);
    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < 8; ++i)
            wide.setSample (ch, i, 1.0f);

    long long allocations = 0;
    {
        KavrolScopedAllocCount counter;
        p.applyOutputStage (wide);
        allocations = counter.count();
    }
    // The allocation count is checked only when counting is available. The growth checks below run
    // in every build.
    if (kavrolAllocCountingAvailable())
    {
        EXPECT_EQ (allocations, 0);
    }
    ASSERT_EQ (p.decimationState.size(), 4u);
    // The new channels' filter state starts at 0 and carries the block's last output.
    const double a = std::exp (-2.0 * juce::MathConstants<double>::pi / 3.0);
    EXPECT_NEAR (wide.getSample (3, 0), 1.0 - a, 1.0e-6);
    EXPECT_NEAR (p.decimationState[3], wide.getSample (3, 7), 1.0e-7f);
}

//==============================================================================
// A change the callback makes at every block until the 33 ms drain applies it (the step
// count following the knob) takes one slot of the queue, not one per block: at small block
// sizes it would otherwise fill the queue, and the BREAK switches pushed after it would be
// lost, left on in the parameter but never reaching the engine.
TEST (AudioCallbackQueue, RepeatedChangesLeaveRoomForBreakSwitches)
{
    for (const int size : { 1, 32 })
    {
        SCOPED_TRACE (size);
        KavrolAudioProcessor p;
        prepareProcessor (p, 44100.0, size);
        juce::AudioBuffer<float> out (2, size);
        juce::MidiBuffer midi;
        p.processBlock (out, midi);
        p.parameterChangeQueue.drain();

        setParam (p, "tarvoKnobMode", 3.0f); // mode 4: three steps, pushed until drained
        setParam (p, "breakAmount", 100.0f);
        // A fixed seed makes the randomiser's switches the same on every run.
        p.breakRandomiser.seed (7);

        // 0.033 * 44100 is 1455.3, rounded up to 1456 samples: 1456 blocks of size 1 or 46 blocks
        // of size 32.
        const int drainPeriod = (int) std::ceil (0.033 * 44100.0);
        for (int done = 0; done < drainPeriod; done += size)
            p.processBlock (out, midi);
        // Although the step count is pushed in every block, the queue holds no more than 2
        // changes.
        EXPECT_LE (p.parameterChangeQueue.getNumPending(), 2);

        for (int run = 0; run < 6; ++run) // BREAK at 100 switches effects at every step
            p.runBreakRandomiser();
        p.parameterChangeQueue.drain();

        // The knob's step count reached its parameter.
        EXPECT_FLOAT_EQ (p.getRawParameter ("sequencerNumSteps"), 3.0f);
        // For each BREAK switch, the parameter and the raw value agree on on or off after the
        // drain, so no switch was lost from the queue.
        for (const char* id : { "reverse", "stutterEnabled", "timestretchEnabled", "tapeStopEnabled" })
            EXPECT_EQ (p.valueTreeState.getParameter (id)->getValue() > 0.5f, p.getRawParameter (id) > 0.5f) << id;
    }
}
