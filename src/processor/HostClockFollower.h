#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>

#include "processor/ParameterAccess.h"

// Follows whoever keeps time for the sequencer from outside: the host's transport (its
// play state and position in quarter notes, outside MIDI clock mode) or a MIDI clock
// (Start, Continue, Stop and the 24 ticks per quarter note, in "MIDI CLOCK" mode), and
// steps the engine on their grid.
//
// Audio thread, except prepare (before playback) and forgetHostTransport, which the
// processor calls on the message thread while it holds the engine; the audio callback
// follows the host transport while it holds the engine. Parameters are read and changed through a
// ParameterAccess, the engine's sequencer is reached through the Links.
//
// The "sequencerEnabled" switch has one value, the parameter's own: a MIDI Start or Stop
// sets it at once (the host hears of it when the queue drains) and the callback reads it
// from there, so the clock never meets its own change coming back from the queue.
class HostClockFollower
{
public:
    /** The engine's sequencer calls the follower makes, and the sample rate the clock's
        tempo is measured at (audio thread). */
    struct Links
    {
        std::function<int()> currentStep;
        std::function<void (bool on, bool resetPosition)> setSequencerEnabled;
        std::function<void (bool on)> setExternalSync;
        std::function<void (bool on)> setClockSync;
        std::function<void()> advanceStep;
        std::function<void (int step)> jumpToStep;
        std::function<double()> sampleRate;
    };

    HostClockFollower (ParameterAccess& parameters, Links links);

    /** Steps the clock has taken in one block (at most one, and none after a Start). */
    struct ClockSteps
    {
        bool startedInBlock = false, steppedInBlock = false;
    };

    /** Forgets the clock and restarts the sample count (before playback starts);
        sequencerOn is the switch the next block compares against. */
    void prepare (bool sequencerOn) noexcept;
    /** Forgets the host transport and waits for the host to play again. */
    void forgetHostTransport() noexcept;

    /** Host-transport length of a sequencer step in beats (swing: odd steps long). */
    double getBeatsForStep (int stepIndex) const noexcept;
    /** MIDI-clock length of a step in clock ticks (24 per quarter note), never below 1. */
    double getClockTicksForStep (juce::int64 stepIndex) const noexcept;

    //==== host transport (called while the engine is held) ===================
    /** Host-transport stepping of one block; returns whether the host reported playing. */
    bool followHostTransport (const juce::AudioPlayHead::PositionInfo& position, bool& hostDrives,
                              bool stutterWasRunning, bool& sequencerTurnedOff, float swing, float stepDuration);
    /** Clock mode: the host transport is not followed. */
    void leaveHostTransport() noexcept;
    /** The step length settings the next block compares against. */
    void noteStepSettings (float swing, float stepDuration) noexcept;

    //==== MIDI clock ===========================================================
    /** Entering or leaving clock mode, and the sequencer switch moved in clock mode (once
        per block, with the switch as the block read it). */
    void followClockModeChanges (bool entering, bool leaving, bool clockMode, bool sequencerOn);
    /** Handles a clock message (Start, Continue, Stop, Timing Clock); false for any other status. */
    bool handleClockMessage (int status, double eventTime, bool stutterWasRunning, ClockSteps& clockSteps);
    /** Sets the tempo as if measured from the ticks (tests of the tempo's use). */
    void setMeasuredClockTempo (double bpm) noexcept { clockTempo = bpm; }

    /** Samples since prepare: the time base of the block's MIDI events. */
    juce::int64 getSampleCounter() const noexcept { return sampleCounter; }
    void advanceSampleCounter (int numSamples) noexcept { sampleCounter += numSamples; }

    //==== state, read only ====================================================
    bool isWaitingForHostPlay() const noexcept { return waitForHostPlay; }
    bool isLastHostPlaying() const noexcept { return lastHostPlaying; }
    double getLastHostPpq() const noexcept { return lastHostPpq; }
    double getNextStepPpq() const noexcept { return nextStepPpq; }
    bool isClockStarted() const noexcept { return clockStarted; }
    bool isClockSequencerOn() const noexcept { return clockSequencerOn; }
    double getClockTempo() const noexcept { return clockTempo; }
    double getClockLastTickTime() const noexcept { return clockLastTickTime; }
    double getClockTicksUntilStep() const noexcept { return clockTicksUntilStep; }
    juce::int64 getClockStepCounter() const noexcept { return clockStepCounter; }
    int getClockTickCount() const noexcept { return clockTickCount; }

private:
    double beatsOfCurrentHostStep() noexcept;
    void anchorHostStepsAt (double hostPpq) noexcept;
    void followHostStartOrStop (bool playing, bool hasPpq, double hostPpq, bool hostDrives,
                                bool stutterWasRunning, bool& sequencerTurnedOff);
    void playDueHostSteps (double hostPpq, bool stutterWasRunning, float swing, float stepDuration);

    void startClock (bool fromStart);
    void stopClock();
    void handleClockTick (double eventTime, ClockSteps& clockSteps);
    void forgetClockTiming() noexcept;

    ParameterAccess& parameters;
    const Links links;

    // Host-transport memory: the audio callback and forgetHostTransport touch it while they
    // hold the engine.
    bool waitForHostPlay = true;
    double lastHostPpq = -1.0;
    bool lastHostPlaying = false;
    double nextStepPpq = -1.0;
    float lastSwing = 0.0f, lastStepDuration = 1.0f;

    bool clockSequencerOn = false, clockStarted = false;
    double clockTicksUntilStep = 0.0;
    juce::int64 clockStepCounter = 0;
    bool clockFirstTickPending = false;
    double clockLastTickTime = -1.0, clockTempo = 0.0;
    int clockTickCount = 0;
    double clockTickSamples = 0.0;
    juce::int64 sampleCounter = 0;
    // The sequencer switch the clock's state follows: the switch as the last block read it,
    // or as a Start or Stop in that block set it. The switch moves in clock mode when the
    // block reads another value.
    bool followedSwitch = false;
};
