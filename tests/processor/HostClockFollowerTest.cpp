#include <gtest/gtest.h>
#include "processor/FakeParameterAccess.h"
#include "processor/HostClockFollower.h"

#include <optional>
#include <string>
#include <vector>

// The follower alone: fake parameters, and a fake sequencer that records the engine calls
// the follower makes ("advance", "jump 3", "sequencer on reset", ...).

namespace
{
using Index = ParameterIndex;
using Calls = std::vector<std::string>;

constexpr int startByte = 0xFA, continueByte = 0xFB, stopByte = 0xFC, tickByte = 0xF8;
// 120 BPM at 44100 Hz: 918.75 samples per tick.
constexpr double samplesPerTick = 44100.0 * 60.0 / (120.0 * 24.0);

struct FakeSequencer
{
    int currentStep = 0, numSteps = 8;
    bool enabled = false, externalSync = false, clockSync = false;
    double sampleRate = 44100.0;
    Calls calls;

    static std::string onOff (bool on) { return on ? "on" : "off"; }

    HostClockFollower::Links links()
    {
        return {
            .currentStep = [this] { return currentStep; },
            .setSequencerEnabled = [this] (bool on, bool reset)
            {
                calls.push_back ("sequencer " + onOff (on) + (reset ? " reset" : ""));
                enabled = on;
                if (on && reset)
                    currentStep = 0;
            },
            .setExternalSync = [this] (bool on)
            {
                calls.push_back ("externalSync " + onOff (on));
                externalSync = on;
            },
            .setClockSync = [this] (bool on)
            {
                calls.push_back ("clockSync " + onOff (on));
                clockSync = on;
            },
            .advanceStep = [this]
            {
                calls.push_back ("advance");
                currentStep = (currentStep + 1) % numSteps;
            },
            .jumpToStep = [this] (int step)
            {
                calls.push_back ("jump " + std::to_string (step));
                currentStep = (step + 1) % numSteps;
            },
            .sampleRate = [this] { return sampleRate; },
        };
    }

    Calls take() { return std::exchange (calls, {}); }
};

// What the processor learns from one block of host-transport following.
struct HostBlock
{
    bool playing = false, hostDrives = false, sequencerTurnedOff = false;
};

struct FollowerTest : ::testing::Test
{
    FakeParameterAccess parameters;
    FakeSequencer sequencer;
    HostClockFollower follower { parameters, sequencer.links() };
    HostClockFollower::ClockSteps clockSteps;

    FollowerTest()
    {
        parameters.set (Index::sequencerStepDuration, 1.0f);
        follower.prepare (false);
    }

    void set (Index index, float plain) { parameters.set (index, plain); }
    bool switchOn() const { return parameters.isOn (Index::sequencerEnabled); }

    // One block's host-transport step as the audio callback takes it (without a position
    // when ppq is empty).
    HostBlock hostBlock (bool playing, std::optional<double> ppq, bool stutterWasRunning = false)
    {
        juce::AudioPlayHead::PositionInfo position;
        position.setIsPlaying (playing);
        if (ppq.has_value())
            position.setPpqPosition (*ppq);

        HostBlock block;
        block.hostDrives = (int) parameters.raw (Index::dawSequencing) == 0 && ! follower.isWaitingForHostPlay();
        const float swing = parameters.raw (Index::sequencerSwing);
        const float stepDuration = parameters.raw (Index::sequencerStepDuration);
        block.playing = follower.followHostTransport (position, block.hostDrives, stutterWasRunning,
                                                      block.sequencerTurnedOff, swing, stepDuration);
        follower.noteStepSettings (swing, stepDuration);
        return block;
    }

    // The start of a block in clock mode, with the switch as the block reads it.
    void clockModeBlock (bool entering = false, bool leaving = false, bool clockMode = true)
    {
        clockSteps = {};
        follower.followClockModeChanges (entering, leaving, clockMode, switchOn());
    }

    bool message (int status, double time = 0.0, bool stutterWasRunning = false)
    {
        return follower.handleClockMessage (status, time, stutterWasRunning, clockSteps);
    }

    // A block holding one message (clock mode, switch unchanged).
    void messageBlock (int status, double time = 0.0)
    {
        clockModeBlock();
        message (status, time);
    }

    // Clock mode entered with the switch off, then a Start in the next block.
    void startClock (double time = 0.0)
    {
        clockModeBlock (true);
        messageBlock (startByte, time);
    }

    // Ticks at 120 BPM from the given time, one block each; returns the time of the next.
    double ticks (int count, double from)
    {
        for (int i = 0; i < count; ++i, from += samplesPerTick)
            messageBlock (tickByte, from);
        return from;
    }
};
} // namespace

//==============================================================================
TEST_F (FollowerTest, StepLengthsInBeatsAndTicks)
{
    struct Case { float duration, swing; int step; double beats, ticks; };
    const Case cases[] = {
        { 1.0f, 50.0f, 0, 0.375, 9.0 },    // s = 0.25: even steps short,
        { 1.0f, 50.0f, 1, 0.625, 15.0 },   // odd steps long
        { 1.0f, 50.0f, -1, 0.375, 9.0 },   // negative counts as even
        { 1.0f, 0.0f, 3, 0.5, 12.0 },
        { 2.0f, 0.0f, 0, 1.0, 24.0 },
        { 0.25f, 100.0f, 0, 0.0625, 1.5 },
        { 0.25f, 100.0f, 1, 0.1875, 4.5 },
        { 0.0f, 0.0f, 0, 0.0, 1.0 },       // no length: no beats, one tick
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.duration) + " with swing " + juce::String (c.swing) + ", step " + juce::String (c.step));
        set (Index::sequencerStepDuration, c.duration);
        set (Index::sequencerSwing, c.swing);
        EXPECT_DOUBLE_EQ (follower.getBeatsForStep (c.step), c.beats);
        EXPECT_DOUBLE_EQ (follower.getClockTicksForStep (c.step), c.ticks);
    }
}

//==============================================================================
TEST_F (FollowerTest, HostStartPlaysAStepAtOnceAndSwingShapesTheGrid)
{
    set (Index::sequencerSwing, 50.0f);
    EXPECT_TRUE (follower.isWaitingForHostPlay());

    const auto first = hostBlock (true, 0.0);
    EXPECT_TRUE (first.playing);
    EXPECT_TRUE (first.hostDrives);
    EXPECT_FALSE (follower.isWaitingForHostPlay());
    EXPECT_EQ (sequencer.take(), (Calls { "externalSync on", "sequencer on reset", "advance" }));
    EXPECT_NEAR (follower.getNextStepPpq(), 0.625, 1e-9); // step 1 (the current one) lasts 0.625 beats

    struct Position { double ppq; int step; };
    const Position positions[] = { { 0.3, 1 }, { 0.62, 1 }, { 0.63, 2 }, { 0.99, 2 }, { 1.0, 3 }, { 1.2, 3 } };
    for (const auto& position : positions)
    {
        hostBlock (true, position.ppq);
        EXPECT_EQ (sequencer.currentStep, position.step) << position.ppq;
    }
    EXPECT_NEAR (follower.getNextStepPpq(), 1.625, 1e-9);
    EXPECT_DOUBLE_EQ (follower.getLastHostPpq(), 1.2);
}

TEST_F (FollowerTest, HostStopTurnsTheSequencerOffInEitherMode)
{
    for (const float dawMode : { 0.0f, 1.0f })
    {
        SCOPED_TRACE (dawMode);
        set (Index::dawSequencing, dawMode);
        follower.forgetHostTransport();
        hostBlock (true, 0.0);
        hostBlock (true, 0.2);
        sequencer.take();

        const auto stopped = hostBlock (false, 0.3);
        EXPECT_FALSE (stopped.playing);
        EXPECT_TRUE (stopped.sequencerTurnedOff);
        EXPECT_FALSE (follower.isLastHostPlaying());
        EXPECT_DOUBLE_EQ (follower.getNextStepPpq(), -1.0);
        EXPECT_DOUBLE_EQ (follower.getLastHostPpq(), -1.0);
        EXPECT_TRUE (sequencer.take().empty());

        // Still stopped: nothing more to turn off.
        EXPECT_FALSE (hostBlock (false, 0.3).sequencerTurnedOff);
    }
}

TEST_F (FollowerTest, HostPositionMovesTheStepGrid)
{
    struct Case { const char* what; double from, to; int advances; double nextStepPpq; };
    const Case cases[] = {
        { "steady play", 4.0, 4.6, 1, 5.0 },
        { "jump back (a loop)", 4.0, 1.0, 1, 1.5 },   // one step now, the grid anchored there
        { "far jump ahead", 0.0, 1.0e12, 64, 1.0e12 + 0.5 }, // capped, then anchored at the new position
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        follower.forgetHostTransport();
        hostBlock (false, c.from);
        hostBlock (true, c.from);
        sequencer.take();

        hostBlock (true, c.to);
        const auto calls = sequencer.take();
        EXPECT_EQ (calls, Calls ((size_t) c.advances, "advance"));
        EXPECT_NEAR (follower.getNextStepPpq(), c.nextStepPpq, 1e-9 * std::max (1.0, c.nextStepPpq));
        EXPECT_DOUBLE_EQ (follower.getLastHostPpq(), c.to);
    }
}

TEST_F (FollowerTest, ChangedSwingOrDurationReanchorsAtTheCurrentPosition)
{
    hostBlock (true, 0.0);
    hostBlock (true, 0.2);
    set (Index::sequencerSwing, 20.0f);
    hostBlock (true, 0.3);
    EXPECT_NEAR (follower.getNextStepPpq(), 0.3 + 0.5 * 1.1, 1e-9); // step 1 is odd: long

    set (Index::sequencerStepDuration, 2.0f);
    hostBlock (true, 0.4);
    EXPECT_NEAR (follower.getNextStepPpq(), 0.4 + 1.0 * 1.1, 1e-9);
}

TEST_F (FollowerTest, HostStepsWaitWhileAStutterRuns)
{
    // The host starts during a stutter: the grid is anchored, nothing plays.
    hostBlock (true, 0.0, true);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_NEAR (follower.getNextStepPpq(), 0.5, 1e-9);

    // A step falls due during the stutter: skipped, the grid anchored anew.
    hostBlock (true, 0.7, true);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_NEAR (follower.getNextStepPpq(), 1.2, 1e-9);

    // A loop back during the stutter plays nothing either.
    hostBlock (true, 0.1, true);
    EXPECT_TRUE (sequencer.take().empty());

    hostBlock (true, 0.6);
    EXPECT_EQ (sequencer.take(), (Calls { "advance" }));
}

TEST_F (FollowerTest, HostDrivesOnlyInternallyAndWithAPosition)
{
    // "MIDI ONLY": the host plays, the sequencer is not driven.
    set (Index::dawSequencing, 1.0f);
    const auto block = hostBlock (true, 0.0);
    EXPECT_TRUE (block.playing);
    EXPECT_FALSE (block.hostDrives);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_DOUBLE_EQ (follower.getNextStepPpq(), -1.0);

    // "INTERNAL" again, but the host gives no position: the start plays its step, then
    // nothing moves until a position comes.
    set (Index::dawSequencing, 0.0f);
    follower.forgetHostTransport();
    hostBlock (false, std::nullopt);
    hostBlock (true, std::nullopt);
    EXPECT_EQ (sequencer.take(), (Calls { "externalSync on", "sequencer on reset", "advance" }));
    EXPECT_DOUBLE_EQ (follower.getNextStepPpq(), -1.0);
    hostBlock (true, std::nullopt);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_DOUBLE_EQ (follower.getLastHostPpq(), -1.0);

    // The first position anchors the grid.
    hostBlock (true, 2.0);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_NEAR (follower.getNextStepPpq(), 2.5, 1e-9);
}

TEST_F (FollowerTest, ForgottenOrLeftTransportWaitsForTheHostAgain)
{
    hostBlock (true, 0.0);
    follower.leaveHostTransport();
    EXPECT_FALSE (follower.isLastHostPlaying());
    EXPECT_DOUBLE_EQ (follower.getNextStepPpq(), -1.0);
    EXPECT_FALSE (follower.isWaitingForHostPlay());

    follower.forgetHostTransport();
    EXPECT_TRUE (follower.isWaitingForHostPlay());
    EXPECT_DOUBLE_EQ (follower.getLastHostPpq(), -1.0);
}

//==============================================================================
TEST_F (FollowerTest, StartPlaysStepZeroAndSwitchesTheSequencerOnAtOnce)
{
    startClock();
    EXPECT_EQ (sequencer.take(), (Calls { "clockSync on", "externalSync on", "sequencer on reset", "jump 0" }));
    EXPECT_TRUE (clockSteps.startedInBlock);
    EXPECT_TRUE (follower.isClockStarted());
    EXPECT_TRUE (follower.isClockSequencerOn());
    EXPECT_EQ (follower.getClockStepCounter(), 1);
    EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 12.0);

    // The switch is on at once; the host hears of it through the queue, within a gesture.
    EXPECT_TRUE (switchOn());
    EXPECT_FALSE (parameters.rawOn (Index::sequencerEnabled));
    ASSERT_EQ (parameters.getNumQueued(), 1);
    EXPECT_EQ (parameters.getQueued()[0].index, Index::sequencerEnabled);
    EXPECT_EQ (parameters.getQueued()[0].plainValue, 1.0f);
    EXPECT_TRUE (parameters.getQueued()[0].withGesture);

    // A switch that is on already is left alone.
    set (Index::sequencerEnabled, 1.0f);
    parameters.drain();
    messageBlock (startByte);
    EXPECT_EQ (parameters.getNumQueued(), 0);
}

TEST_F (FollowerTest, TicksAfterStartMarkTimeThenCountDownToOneStepPerBlock)
{
    startClock (100.0);
    sequencer.take();

    messageBlock (tickByte, 1000.0); // marks time only
    EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), 1000.0);
    EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 12.0);
    EXPECT_EQ (follower.getClockTickCount(), 0);

    double time = ticks (11, 1000.0 + samplesPerTick);
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_EQ (follower.getClockTickCount(), 11);

    // The twelfth tick plays step 1; the ticks after it in the same block keep time but
    // play nothing, even where a step would be due.
    set (Index::sequencerStepDuration, 0.25f); // steps of 3 ticks from here on
    clockModeBlock();
    for (int i = 0; i < 8; ++i, time += samplesPerTick)
        message (tickByte, time);
    EXPECT_EQ (sequencer.take(), (Calls { "jump 1" }));
    EXPECT_TRUE (clockSteps.steppedInBlock);
    EXPECT_EQ (follower.getClockStepCounter(), 2);
    EXPECT_EQ (follower.getClockTickCount(), 19);
    EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), time - samplesPerTick);

    ticks (3, time);
    EXPECT_EQ (sequencer.take(), (Calls { "jump 2" }));
}

TEST_F (FollowerTest, ContinueKeepsTheCountAndTheSwitch)
{
    startClock();
    double time = ticks (1 + 12 + 12, 0.0); // steps 1 and 2
    ASSERT_EQ (follower.getClockStepCounter(), 3);
    parameters.drain();

    // Continue after a Stop: the count starts again from 0 with the switch left off.
    messageBlock (stopByte, time);
    parameters.drain();
    sequencer.take();
    messageBlock (continueByte, time);
    EXPECT_EQ (sequencer.take(), (Calls { "clockSync on", "externalSync on", "sequencer on", "jump 0" }));
    EXPECT_EQ (parameters.getNumQueued(), 0);
    EXPECT_FALSE (switchOn());

    // Continue while running: no reset, the count goes on.
    time = ticks (1 + 12, time + samplesPerTick);
    sequencer.take();
    messageBlock (continueByte, time);
    EXPECT_EQ (sequencer.take(), (Calls { "clockSync on", "externalSync on", "sequencer on", "jump 2" }));
    EXPECT_EQ (follower.getClockStepCounter(), 3);
    EXPECT_TRUE (clockSteps.startedInBlock);
}

TEST_F (FollowerTest, StopReturnsToIdleAndSwitchesTheSequencerOffAtOnce)
{
    startClock();
    parameters.drain();
    const double time = ticks (200, 0.0);
    ASSERT_GT (follower.getClockTempo(), 0.0);
    sequencer.take();

    messageBlock (stopByte, time);
    EXPECT_EQ (sequencer.take(), (Calls { "sequencer off reset" }));
    EXPECT_FALSE (follower.isClockStarted());
    EXPECT_FALSE (follower.isClockSequencerOn());
    EXPECT_EQ (follower.getClockStepCounter(), 0);
    EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), -1.0);
    EXPECT_EQ (follower.getClockTickCount(), 0);

    EXPECT_FALSE (switchOn());
    EXPECT_TRUE (parameters.rawOn (Index::sequencerEnabled)); // until the queue drains
    ASSERT_EQ (parameters.getNumQueued(), 1);
    EXPECT_EQ (parameters.getQueued()[0].plainValue, 0.0f);
    EXPECT_TRUE (parameters.getQueued()[0].withGesture);
}

// The switch has one value: what a Start or Stop sets is what the next blocks read, so
// neither the blocks before the drain nor the drain itself look like a move of the switch.
TEST_F (FollowerTest, TheClocksOwnSwitchChangesAreNoMovesOfTheSwitch)
{
    startClock();
    sequencer.take();
    ticks (4, 0.0); // one marks time, three count down: step 0 is not played again
    EXPECT_TRUE (sequencer.take().empty());
    ASSERT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 9.0);

    // A clock-mode block before and after the queued switch change is drained: neither
    // plays a step; `check` looks at the follower after each.
    auto blocksAroundTheDrain = [this] (const char* when, auto check)
    {
        for (const bool drain : { false, true })
        {
            SCOPED_TRACE (std::string (when) + (drain ? "after the drain" : "before the drain"));
            if (drain)
                parameters.drain();
            clockModeBlock();
            EXPECT_TRUE (sequencer.take().empty());
            check();
        }
    };

    blocksAroundTheDrain ("", [this]
    {
        EXPECT_TRUE (follower.isClockSequencerOn());
        EXPECT_EQ (follower.getClockStepCounter(), 1);
        EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 9.0);
    });

    messageBlock (stopByte, 10000.0);
    sequencer.take();
    blocksAroundTheDrain ("stopped, ", [this] { EXPECT_FALSE (follower.isClockSequencerOn()); });
    EXPECT_FALSE (parameters.rawOn (Index::sequencerEnabled));
}

TEST_F (FollowerTest, StartThenStopBeforeTheDrainLeavesTheSwitchOff)
{
    startClock();
    messageBlock (stopByte, 100.0);
    EXPECT_FALSE (switchOn());
    ASSERT_EQ (parameters.getNumQueued(), 2); // on, then off: the drain applies them in order
    parameters.drain();
    EXPECT_FALSE (parameters.rawOn (Index::sequencerEnabled));

    clockModeBlock();
    EXPECT_FALSE (follower.isClockSequencerOn());
}

TEST_F (FollowerTest, TheSwitchMovedByHandInClockMode)
{
    clockModeBlock (true);
    set (Index::sequencerEnabled, 1.0f);
    clockModeBlock();
    EXPECT_EQ (sequencer.take(), (Calls { "sequencer on" }));
    EXPECT_TRUE (follower.isClockSequencerOn());
    EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 1.0);
    EXPECT_EQ (follower.getClockStepCounter(), 0);

    // Ticks now step the sequencer (no Start needed), from step 0 at the next tick.
    messageBlock (tickByte, 0.0);
    EXPECT_EQ (sequencer.take(), (Calls { "clockSync on", "externalSync on", "jump 0" }));
    follower.setMeasuredClockTempo (130.0);

    set (Index::sequencerEnabled, 0.0f);
    clockModeBlock();
    EXPECT_EQ (sequencer.take(), (Calls { "sequencer off reset" }));
    EXPECT_FALSE (follower.isClockSequencerOn());
    EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0);
}

TEST_F (FollowerTest, EnteringAndLeavingClockMode)
{
    struct Case { const char* what; bool entering; bool switchOn; bool sequencerOn; juce::int64 counter; Calls calls; };
    const Case cases[] = {
        { "entering with the switch on", true, true, true, 5, { "sequencer on" } },
        { "entering with the switch off", true, false, false, 5, {} },
        { "leaving", false, true, false, 0, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        set (Index::sequencerEnabled, c.switchOn ? 1.0f : 0.0f);
        clockModeBlock (false, false, ! c.entering); // the mode before
        message (tickByte, 10.0);                    // a clock seen and measured is forgotten
        follower.setMeasuredClockTempo (140.0);
        sequencer.currentStep = 5;
        sequencer.take();

        clockModeBlock (c.entering, ! c.entering, c.entering);
        EXPECT_EQ (sequencer.take(), c.calls);
        EXPECT_FALSE (follower.isClockStarted());
        EXPECT_EQ (follower.isClockSequencerOn(), c.sequencerOn);
        EXPECT_EQ (follower.getClockStepCounter(), c.counter);
        EXPECT_DOUBLE_EQ (follower.getClockTicksUntilStep(), c.sequencerOn ? 1.0 : 0.0);
        EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0);
        EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), -1.0);
        parameters.drain();
    }
}

TEST_F (FollowerTest, TempoMeasuredEveryNinetySixTicksClampedAndSmoothed)
{
    startClock();
    double time = ticks (1 + 95, 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0); // 95 counted
    time = ticks (1, time);
    EXPECT_NEAR (follower.getClockTempo(), 120.0, 1e-6);

    // A clock at 400 BPM counts as 300, and moves the tempo a tenth of the way.
    const double fastTick = 44100.0 * 60.0 / (400.0 * 24.0);
    time -= samplesPerTick; // the last tick
    for (int i = 0; i < 96; ++i)
        messageBlock (tickByte, time += fastTick);
    EXPECT_NEAR (follower.getClockTempo(), 120.0 + (300.0 - 120.0) * 0.1, 1e-6);
}

TEST_F (FollowerTest, NoTempoWithoutASampleRate)
{
    sequencer.sampleRate = 0.0;
    startClock();
    ticks (200, 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0);
    EXPECT_EQ (follower.getClockTickCount(), 0);
    EXPECT_GT (follower.getClockStepCounter(), 1); // the ticks still step
}

TEST_F (FollowerTest, TicksWithoutStartOnlyMarkTheClockAsSeen)
{
    clockModeBlock (true);
    ticks (30, 0.0);
    EXPECT_EQ (sequencer.take(), (Calls { "clockSync on", "externalSync on" }));
    EXPECT_TRUE (follower.isClockStarted());
    EXPECT_FALSE (follower.isClockSequencerOn());
    EXPECT_EQ (follower.getClockTickCount(), 0);
    EXPECT_EQ (follower.getClockStepCounter(), 0);
}

TEST_F (FollowerTest, WhileAStutterRunsTheClockKeepsTimeAndHonoursStop)
{
    startClock();
    parameters.drain();
    sequencer.take();

    clockModeBlock();
    EXPECT_TRUE (message (tickByte, 500.0, true));
    EXPECT_TRUE (message (startByte, 600.0, true));
    EXPECT_TRUE (message (continueByte, 700.0, true));
    EXPECT_TRUE (sequencer.take().empty());
    EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), 500.0);
    EXPECT_EQ (follower.getClockStepCounter(), 1);
    EXPECT_FALSE (clockSteps.startedInBlock);

    EXPECT_TRUE (message (stopByte, 800.0, true));
    EXPECT_EQ (sequencer.take(), (Calls { "sequencer off reset" }));
    EXPECT_FALSE (follower.isClockSequencerOn());
    EXPECT_EQ (parameters.getNumQueued(), 1);
}

TEST_F (FollowerTest, OtherMessagesAreNotTheClocks)
{
    startClock();
    sequencer.take();
    const int others[] = { 0xF2 /* song position */, 0xF3, 0xF9, 0xFE, 0xFF, 0x90, 0xB0 };
    for (const int status : others)
    {
        EXPECT_FALSE (message (status, 100.0)) << status;
        EXPECT_TRUE (sequencer.take().empty()) << status;
    }
    EXPECT_EQ (follower.getClockStepCounter(), 1);
}

TEST_F (FollowerTest, PrepareForgetsTheClockButNotThatItWasSeen)
{
    startClock();
    ticks (200, 0.0);
    follower.advanceSampleCounter (512);

    follower.prepare (true);
    EXPECT_TRUE (follower.isClockStarted());
    EXPECT_FALSE (follower.isClockSequencerOn());
    EXPECT_EQ (follower.getClockStepCounter(), 0);
    EXPECT_DOUBLE_EQ (follower.getClockTempo(), 0.0);
    EXPECT_DOUBLE_EQ (follower.getClockLastTickTime(), -1.0);
    EXPECT_EQ (follower.getSampleCounter(), 0);

    // The switch given to prepare is the one the next block compares against.
    set (Index::sequencerEnabled, 1.0f);
    sequencer.take();
    clockModeBlock();
    EXPECT_TRUE (sequencer.take().empty());
}
