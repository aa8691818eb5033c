/*
 * Drives the sequencer's steps from two outside time sources: the host transport's quarter-note
 * position and incoming MIDI clock messages. On the host path, followHostTransport spots start and
 * stop edges, then advances a step each time the host position passes nextStepPpq, a grid that is
 * re-anchored on loops, big jumps and step-setting changes. On the clock path, handleClockMessage
 * dispatches Start, Continue, Stop and ticks; ticks count down clockTicksUntilStep and give a
 * smoothed tempo. Steps, sync flags and the sequencer switch are reached only through the links
 * callbacks and the parameter access.
 */
#include "processor/HostClockFollower.h"

#include <cmath>

namespace
{
// Only this dawSequencing value lets the host transport drive steps once the host is seen playing.
constexpr int internalDawIndex = 0;   // "INTERNAL"
// Host-transport steps played in one block at most; a jump further ahead re-anchors the
// step grid instead of running through every missed step (which could stall the callback).
constexpr int maxHostStepsPerBlock = 64;
} // namespace

HostClockFollower::HostClockFollower (ParameterAccess& parametersToUse, Links linksToUse)
    : parameters (parametersToUse), links (std::move (linksToUse))
{
}

// Setting followedSwitch to the current switch means followClockModeChanges sees no switch change
// on its first call.
void HostClockFollower::prepare (bool sequencerOn) noexcept
{
    clockSequencerOn = false;
    clockLastTickTime = -1.0;
    clockTicksUntilStep = 0.0;
    clockStepCounter = 0;
    clockFirstTickPending = false;
    clockTempo = 0.0;
    clockTickCount = 0;
    clockTickSamples = 0.0;
    sampleCounter = 0;
    followedSwitch = sequencerOn;
}

// Unlike leaveHostTransport, this also re-arms waitForHostPlay, so the next playing block reads
// dawSequencing into hostDrives again; -1 marks "no position".
void HostClockFollower::forgetHostTransport() noexcept
{
    lastHostPlaying = false;
    lastHostPpq = -1.0;
    nextStepPpq = -1.0;
    waitForHostPlay = true;
}

void HostClockFollower::leaveHostTransport() noexcept
{
    lastHostPlaying = false;
    lastHostPpq = nextStepPpq = -1.0;
}

void HostClockFollower::noteStepSettings (float swing, float stepDuration) noexcept
{
    lastSwing = swing;
    lastStepDuration = stepDuration;
}

// Step length in beats is half the step-duration value; swing is a percentage, halved, that
// lengthens odd steps and shortens even ones. Example: duration 1, swing 50 gives base 0.5 and
// share 0.25, so odd steps last 0.625 and even steps 0.375, and each pair still sums to one beat.
// A duration of zero or less gives 0, which callers treat as no grid.
double HostClockFollower::getBeatsForStep (int stepIndex) const noexcept
{
    const double base = (double) parameters.raw (ParameterIndex::sequencerStepDuration) * 0.5;
    const double swingShare = (double) parameters.raw (ParameterIndex::sequencerSwing) * 0.5 / 100.0;
    if (base <= 0.0)
        return 0.0;
    if (swingShare <= 0.0)
        return base;
    return (stepIndex % 2 == 1) ? base * (1.0 + swingShare) : base * (1.0 - swingShare);
}

// The same length in MIDI clock ticks (24 per beat, so 12 per duration unit). Duration 1 and swing
// 50 give 15 ticks for odd steps and 9 for even ones. The floor of one tick makes every countdown
// end.
double HostClockFollower::getClockTicksForStep (juce::int64 stepIndex) const noexcept
{
    const double base = (double) parameters.raw (ParameterIndex::sequencerStepDuration) * 12.0;
    const double swingShare = (double) parameters.raw (ParameterIndex::sequencerSwing) * 0.5 / 100.0;
    if (base <= 0.0)
        return 1.0;
    double ticks = base;
    if (swingShare > 0.0)
        ticks = (stepIndex % 2 == 1) ? base * (1.0 + swingShare) : base * (1.0 - swingShare);
    return juce::jmax (1.0, ticks);
}

//==============================================================================
bool HostClockFollower::followHostTransport (const juce::AudioPlayHead::PositionInfo& position, bool& hostDrives,
                                                bool stutterWasRunning, bool& sequencerTurnedOff,
                                                float swing, float stepDuration)
{
    const bool playing = position.getIsPlaying();
    const auto ppq = position.getPpqPosition();
    // A missing or non-finite position counts as none; hostPpq is then 0 but never used as a
    // position.
    const bool hasPpq = ppq.hasValue() && std::isfinite (*ppq);
    const double hostPpq = hasPpq ? *ppq : 0.0;

    // The host is seen playing: stop waiting for it.
    if (playing && waitForHostPlay)
    {
        waitForHostPlay = false;
        // hostDrives is decided only on the first playing block after waiting, not on every block.
        hostDrives = (int) parameters.raw (ParameterIndex::dawSequencing) == internalDawIndex;
    }

    if (playing != lastHostPlaying)
        followHostStartOrStop (playing, hasPpq, hostPpq, hostDrives, stutterWasRunning, sequencerTurnedOff);

    if (playing && hostDrives)
    {
        // Playing without a position: nothing changes.
        if (hasPpq)
        {
            playDueHostSteps (hostPpq, stutterWasRunning, swing, stepDuration);
            lastHostPpq = hostPpq;
        }
    }
    else
    {
        // When the host is stopped or not driving, the grid is dropped, so the next start anchors
        // a fresh one.
        lastHostPpq = nextStepPpq = -1.0;
    }

    return playing;
}

double HostClockFollower::beatsOfCurrentHostStep() noexcept
{
    const double beats = getBeatsForStep (links.currentStep());
    return beats > 0.0 ? beats : -1.0;
}

// The next step falls due one current-step length after hostPpq; a zero length leaves no grid
// (-1).
void HostClockFollower::anchorHostStepsAt (double hostPpq) noexcept
{
    const double beats = beatsOfCurrentHostStep();
    nextStepPpq = beats > 0.0 ? hostPpq + beats : -1.0;
}

void HostClockFollower::followHostStartOrStop (bool playing, bool hasPpq, double hostPpq, bool hostDrives,
                                                  bool stutterWasRunning, bool& sequencerTurnedOff)
{
    lastHostPlaying = playing;

    auto reanchor = [&]
    {
        if (hasPpq)
        {
            lastHostPpq = hostPpq;
            anchorHostStepsAt (hostPpq);
        }
        else
        {
            lastHostPpq = nextStepPpq = -1.0;
        }
    };

    // While a stutter runs, only the grid follows the host; the sequencer itself is left alone.
    if (stutterWasRunning)
    {
        reanchor();
    }
    else if (playing && hostDrives)
    {
        // A start the host drives enables sync and the sequencer, then plays one step at once and
        // anchors the grid from here.
        links.setExternalSync (true);
        links.setSequencerEnabled (true, true);
        links.advanceStep();
        reanchor();
    }
    else
    {
        lastHostPpq = nextStepPpq = -1.0;
        // Only a stop raises sequencerTurnedOff; the caller acts on it.
        if (! playing)
            sequencerTurnedOff = true;
    }
}

void HostClockFollower::playDueHostSteps (double hostPpq, bool stutterWasRunning, float swing, float stepDuration)
{
    // A swing or duration that differs from the values last passed to noteStepSettings re-anchors
    // the grid at the host position rather than keeping old step times.
    if (nextStepPpq > -1.0
        && (std::abs (swing - lastSwing) > 0.000001f || std::abs (stepDuration - lastStepDuration) > 0.000001f))
        anchorHostStepsAt (hostPpq);

    if (lastHostPpq > -1.0 && hostPpq < lastHostPpq)
    {
        // The host jumped back (a loop): one step now, the grid re-anchored here.
        if (! stutterWasRunning)
            links.advanceStep();
        anchorHostStepsAt (hostPpq);
        return;
    }

    int played = 0;
    // Every grid point crossed since the last block plays, each new step measured by its own swung
    // length. Example with 0.5-beat steps: nextStepPpq 4.0 and the host moving from 3.9 to 4.6
    // plays steps at 4.0 and 4.5, leaving nextStepPpq at 5.0.
    while (nextStepPpq > -1.0 && nextStepPpq > lastHostPpq && hostPpq >= nextStepPpq)
    {
        // During a stutter, or past the per-block cap, the grid jumps to the host position instead
        // of stepping.
        if (stutterWasRunning || played >= maxHostStepsPerBlock)
        {
            anchorHostStepsAt (hostPpq);
            break;
        }
        links.advanceStep();
        ++played;
        const double beats = beatsOfCurrentHostStep();
        nextStepPpq = beats > 0.0 ? nextStepPpq + beats : -1.0;
    }

    // A grid lost to a zero step length comes back once the passed duration is positive again.
    if (nextStepPpq <= -1.0 && stepDuration * 0.5f > 0.0f)
        anchorHostStepsAt (hostPpq);
}

// Clears tick timing so the tempo average restarts from fresh ticks.
void HostClockFollower::forgetClockTiming() noexcept
{
    clockFirstTickPending = false;
    clockLastTickTime = -1.0;
    clockTickCount = 0;
    clockTickSamples = 0.0;
}

bool HostClockFollower::handleClockMessage (int status, double eventTime, bool stutterWasRunning, ClockSteps& clockSteps)
{
    // MIDI system real-time statuses: Timing Clock, Start, Continue, Stop. Any other status
    // returns false and is left to the caller.
    const bool isClockMessage = status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC;
    if (! isClockMessage)
        return false;

    // While a stutter runs, the clock only keeps time; a Stop is still honoured.
    if (stutterWasRunning && status != 0xFC)
    {
        if (status == 0xF8)
            clockLastTickTime = eventTime;
        return true;
    }

    if (status == 0xFA || status == 0xFB) // Start, Continue
    {
        startClock (status == 0xFA);
        clockSteps.startedInBlock = true;
    }
    else if (status == 0xFC) // Stop
    {
        stopClock();
    }
    else // Timing Clock
    {
        handleClockTick (eventTime, clockSteps);
    }
    return true;
}

void HostClockFollower::startClock (bool fromStart)
{
    // Start is a Continue from step 0 with the tick timing forgotten.
    clockSequencerOn = clockStarted = true;
    links.setClockSync (true);
    links.setExternalSync (true);
    clockFirstTickPending = true;

    // Only Start rewinds the count to step 0 and forces the sequencer switch on; Continue resumes
    // at the kept counter.
    if (fromStart)
    {
        clockStepCounter = 0;
        clockLastTickTime = -1.0;
        clockTickCount = 0;
        clockTickSamples = 0.0;
        if (! parameters.isOn (ParameterIndex::sequencerEnabled))
            parameters.setSwitch (ParameterIndex::sequencerEnabled, true, true);
        followedSwitch = true;
    }

    links.setSequencerEnabled (true, fromStart);
    // The modulo keeps the counter within int range for the cast; the step after this one gets its
    // tick count loaded.
    links.jumpToStep ((int) (clockStepCounter % 0x40000000));
    clockStepCounter += 1;
    clockTicksUntilStep = getClockTicksForStep (clockStepCounter);
}

void HostClockFollower::stopClock()
{
    clockSequencerOn = clockStarted = false;
    clockTicksUntilStep = 0.0;
    clockTempo = 0.0;
    clockStepCounter = 0;
    forgetClockTiming();

    // The switch goes off at once, so the next block neither lets the engine step by
    // itself nor sees the clock's own change coming back from the queue.
    if (parameters.isOn (ParameterIndex::sequencerEnabled))
        parameters.setSwitch (ParameterIndex::sequencerEnabled, false, true);
    followedSwitch = false;
    links.setSequencerEnabled (false, true);
}

void HostClockFollower::handleClockTick (double eventTime, ClockSteps& clockSteps)
{
    if (! clockStarted)
    {
        clockStarted = true;
        links.setClockSync (true);
        links.setExternalSync (true);
    }

    // After Start or Continue, the first tick only sets the time base, so a gap spanning the stop
    // is never counted toward tempo.
    if (clockSequencerOn && clockFirstTickPending)
    {
        clockFirstTickPending = false;
        clockLastTickTime = eventTime;
        return;
    }

    // Every tick counts toward the tempo, also those after a step in this block.
    const double sampleRate = links.sampleRate();
    const double sinceLastTick = eventTime - clockLastTickTime;
    if (clockLastTickTime >= 0.0 && sampleRate > 0.0 && sinceLastTick > 0.0 && clockSequencerOn)
    {
        clockTickCount += 1;
        clockTickSamples += sinceLastTick;
        // 96 ticks are four beats. At 48000 Hz and 120 bpm, ticks are 1000 samples apart:
        // 48000*60*96/(96000*24) = 120. Each estimate is clamped to 20..300 and moves the tempo a
        // tenth of the way.
        if (clockTickCount >= 96 && clockTickSamples > 0.0)
        {
            const double bpm = juce::jlimit (20.0, 300.0, sampleRate * 60.0 * clockTickCount / (clockTickSamples * 24.0));
            clockTempo = clockTempo == 0.0 ? bpm : clockTempo + (bpm - clockTempo) * 0.1;
            clockTickCount = 0;
            clockTickSamples = 0.0;
        }
    }
    clockLastTickTime = eventTime;

    // At most one clock step per block.
    if (clockSequencerOn && ! clockSteps.startedInBlock && ! clockSteps.steppedInBlock)
    {
        // A count of zero or less means no count is loaded yet; it is loaded before the decrement.
        if (clockTicksUntilStep <= 0.0)
            clockTicksUntilStep = getClockTicksForStep (clockStepCounter);
        clockTicksUntilStep -= 1.0;
        if (clockTicksUntilStep <= 0.0)
        {
            links.jumpToStep ((int) (clockStepCounter % 0x40000000));
            clockStepCounter += 1;
            // Adding rather than assigning carries any overshoot into the next step's count.
            clockTicksUntilStep += getClockTicksForStep (clockStepCounter);
            clockSteps.steppedInBlock = true;
        }
    }
}

void HostClockFollower::followClockModeChanges (bool entering, bool leaving, bool clockMode, bool sequencerOn)
{
    if (entering || leaving)
    {
        clockSequencerOn = clockStarted = false;
        forgetClockTiming();
        clockTicksUntilStep = 0.0;
        clockTempo = 0.0;
        // Entering clock mode keeps counting from the current step; with the switch on, a count of
        // one tick makes the first tick step.
        clockStepCounter = entering ? links.currentStep() : 0;

        if (entering && sequencerOn)
        {
            clockSequencerOn = true;
            clockTicksUntilStep = 1.0;
            links.setSequencerEnabled (true, false);
        }
    }

    // A switch flip inside clock mode restarts the count from step 0; turning it off also forgets
    // the tempo.
    if (clockMode && sequencerOn != followedSwitch)
    {
        forgetClockTiming();
        clockStepCounter = 0;
        clockSequencerOn = sequencerOn;
        clockTicksUntilStep = sequencerOn ? 1.0 : 0.0;
        if (! sequencerOn)
            clockTempo = 0.0;
        links.setSequencerEnabled (sequencerOn, ! sequencerOn);
    }
    followedSwitch = sequencerOn;
}

