#include "processor/KavrolAudioProcessor.h"

#include <cmath>

namespace
{
constexpr int clockModeIndex = 2;     // "MIDI CLOCK"
constexpr int noteOnOnlyIndex = 1;    // "NOTE ON ONLY"
constexpr int internalDawIndex = 0;   // "INTERNAL"
// Host-transport steps played in one block at most; a jump further ahead re-anchors the
// step grid instead of running through every missed step (which could stall the callback).
constexpr int maxHostStepsPerBlock = 64;
// Channels the decimation state is reserved for, so that growing it on the audio thread
// for a buffer wider than the prepared bus never allocates.
constexpr size_t maxDecimationChannels = 64;

// The value a float parameter would hold for this plain value (clamped and snapped to its step).
float storedValueOf (const juce::RangedAudioParameter& p, float plain) noexcept
{
    return p.convertFrom0to1 (p.convertTo0to1 (plain));
}
} // namespace

//==============================================================================
double KavrolAudioProcessor::getBeatsForStep (int n) const noexcept
{
    const double base = (double) getRawParameter (ParameterIndex::sequencerStepDuration) * 0.5;
    const double s = (double) getRawParameter (ParameterIndex::sequencerSwing) * 0.5 / 100.0;
    if (base <= 0.0)
        return 0.0;
    if (s <= 0.0)
        return base;
    return (n % 2 == 1) ? base * (1.0 + s) : base * (1.0 - s);
}

double KavrolAudioProcessor::getClockTicksForStep (juce::int64 n) const noexcept
{
    const double base = (double) getRawParameter (ParameterIndex::sequencerStepDuration) * 12.0;
    const double s = (double) getRawParameter (ParameterIndex::sequencerSwing) * 0.5 / 100.0;
    if (base <= 0.0)
        return 1.0;
    double ticks = base;
    if (s > 0.0)
        ticks = (n % 2 == 1) ? base * (1.0 + s) : base * (1.0 - s);
    return juce::jmax (1.0, ticks);
}

int KavrolAudioProcessor::getEngineCurrentStep() noexcept
{
    const juce::ScopedLock sl (sliceEngine.lock);
    return sliceEngine.currentStep;
}

//==============================================================================
void KavrolAudioProcessor::prepareToPlay (double sampleRate, int)
{
    sliceEngine.prepare (sampleRate);

    // One filter state per output channel (existing entries kept, new ones 0). The spare
    // capacity lets the callback grow it for a wider buffer without allocating.
    const auto outputChannels = (size_t) juce::jmax (0, getTotalNumOutputChannels());
    decimationState.reserve (juce::jmax (outputChannels, maxDecimationChannels));
    decimationState.resize (outputChannels, 0.0f);

    clockSequencerOn = false;
    clockLastTickTime = -1.0;
    clockTicksUntilStep = 0.0;
    clockStepCounter = 0;
    clockFirstTickPending = false;
    clockTempo = 0.0;
    clockTickCount = 0;
    clockTickSamples = 0.0;
    sampleCounter = 0;
    clockStopHold = false;
    clockStartPushedOn = false;

    previousMidiMode = (int) getRawParameter (ParameterIndex::midiSequencing);
    previousSequencerOn = getRawParameter (ParameterIndex::sequencerEnabled) > 0.5f;

    if (slicePattern.empty())
        regenerateSlicePattern();
    setKnobMode (currentKnobMode, true);

    if (resetPending)
        resetSequencer();
}

void KavrolAudioProcessor::releaseResources()
{
    sliceEngine.haltPlayback();
}

//==============================================================================
void KavrolAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // No denormals for the whole block.
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    // Was a stutter running when the block began?
    bool stutterWasRunning = false;
    {
        const juce::ScopedLock sl (sliceEngine.lock);
        stutterWasRunning = sliceEngine.stutterRunning;
    }

    // Parameter values read once for the whole block.
    const float rateValue = getRawParameter (ParameterIndex::rate);
    const bool reverseOn = getRawParameter (ParameterIndex::reverse) > 0.5f;
    int n = (int) getRawParameter (ParameterIndex::numSlices);
    const float crossfadeMs = getRawParameter (ParameterIndex::crossfade);
    const int playbackChoice = (int) getRawParameter (ParameterIndex::playbackMode);
    const float sourceBpmValue = getRawParameter (ParameterIndex::sourceBPM);
    const float targetBpmValue = getRawParameter (ParameterIndex::targetBPM);
    double t = targetBpmValue;
    const float stretchValue = getRawParameter (ParameterIndex::stretch);
    const float stretchRateValue = getRawParameter (ParameterIndex::stretchRate);
    const float stretchBraindanceValue = getRawParameter (ParameterIndex::timestretchBraindance);
    bool timestretchOn = getRawParameter (ParameterIndex::timestretchEnabled) > 0.5f;
    const int m = (int) getRawParameter (ParameterIndex::midiSequencing);
    const bool clockMode = m == clockModeIndex;
    const bool enteringClockMode = clockMode && previousMidiMode != clockModeIndex;
    const bool leavingClockMode = ! clockMode && previousMidiMode == clockModeIndex;

    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* hostPlayHead = getPlayHead())
        position = hostPlayHead->getPosition();

    // Host tempo (outside clock mode). The comparison uses the value "targetBPM" would
    // store, so a tempo off its 0.1 grid is not pushed again at every block.
    if (! clockMode && position.hasValue())
    {
        if (auto hostBpm = position->getBpm(); hostBpm.hasValue() && *hostBpm > 0.0 && std::isfinite (*hostBpm))
        {
            auto& p = parameterHandles.parameter (ParameterIndex::targetBPM);
            if (std::abs (storedValueOf (p, (float) *hostBpm) - targetBpmValue) > 0.01f)
                parameterChangeQueue.push (&p, p.convertTo0to1 ((float) *hostBpm), false);
            t = *hostBpm;
        }
    }

    // Engine settings from this block's parameters.
    sliceEngine.setSourceBpm (juce::jlimit (20.0f, 300.0f, sourceBpmValue));
    sliceEngine.setRate (juce::jlimit (0.1f, 4.0f, rateValue));
    sliceEngine.setReverse (reverseOn);

    // "numSlices", the suppression flag and the engine's count are read together under the
    // engine lock: a restore installs its positions and writes "numSlices" inside that lock,
    // so a stale count read earlier in the block can never re-slice over its boundaries.
    bool suppressed = false;
    {
        const juce::ScopedLock sl (sliceEngine.lock);
        suppressed = suppressEvenReslice.load (std::memory_order_relaxed);
        n = (int) getRawParameter (ParameterIndex::numSlices);
        const int k = juce::jmax (n, 1);
        if (! suppressed && k != sliceEngine.numSlices)
            sliceEngine.setEvenSlices (k);
    }

    if (const int mode = getKnobModeFromParameter(); mode != currentKnobMode)
        setKnobMode (mode, true);

    if (n != lastNumSlices)
    {
        if (! suppressed && lastNumSlices != -1)
            setKnobMode (currentKnobMode, true);
        lastNumSlices = n;
    }

    sliceEngine.setCrossfadeSeconds (juce::jlimit (0.0f, 5.0f, crossfadeMs * 0.001f));
    sliceEngine.updateTimeConstants();
    sliceEngine.setPlaybackMode (mapPlaybackModeToEngine (playbackChoice));
    sliceEngine.setStretchFactor (juce::jlimit (0.001f, 4.0f, 1.0f / juce::jmax (stretchValue, 1.0f)));
    sliceEngine.setTimestretchEnabled (timestretchOn);
    sliceEngine.setGrainLengthMs (juce::jlimit (1.0f, 1000.0f, 1000.0f / juce::jmax (stretchRateValue, 1.0f)));
    sliceEngine.updateTimeConstants();
    sliceEngine.setTimestretchBraindance (juce::jlimit (0.0f, 100.0f, stretchBraindanceValue));

    // Sequencer parameters.
    const bool seqOn = getRawParameter (ParameterIndex::sequencerEnabled) > 0.5f;
    int steps = (int) getRawParameter (ParameterIndex::sequencerNumSteps);
    const float stepDuration = getRawParameter (ParameterIndex::sequencerStepDuration);
    const float swing = getRawParameter (ParameterIndex::sequencerSwing);
    const bool randomize = getRawParameter (ParameterIndex::sequencerRandomize) > 0.5f;
    const bool withReplacement = getRawParameter (ParameterIndex::sequencerWithReplacement) > 0.5f;
    const int daw = (int) getRawParameter (ParameterIndex::dawSequencing);
    bool sequencerTurnedOff = ! seqOn && previousSequencerOn;

    if (clockStopHold && (! seqOn || ! clockMode))
        clockStopHold = false;

    {
        const int knob = currentKnobMode == 18 ? previousKnobMode : currentKnobMode;
        if (knob == 1)
        {
            if (n > 0 && steps != n)
            {
                steps = n;
                pushParameterChange (ParameterIndex::sequencerNumSteps, (float) n, true);
            }
        }
        else if (knob >= 2 && knob <= 17)
        {
            if (steps != knob - 1)
            {
                steps = knob - 1;
                pushParameterChange (ParameterIndex::sequencerNumSteps, (float) steps, true);
            }
        }
    }

    // Host transport, outside clock mode only. Its memory is also reset by resetSequencer
    // on the message thread; both sides hold the engine lock for it.
    bool hostDrives = false;
    bool hostPlaying = false;
    {
        const juce::ScopedLock sl (sliceEngine.lock);
        hostDrives = daw == internalDawIndex && ! waitForHostPlay;
        if (clockMode)
        {
            lastHostPlaying = false;
            lastHostPpq = nextStepPpq = -1.0;
            hostDrives = false;
        }
        else if (position.hasValue())
        {
            hostPlaying = followHostTransport (*position, hostDrives, stutterWasRunning, sequencerTurnedOff,
                                               swing, stepDuration);
        }
    }
    lastSwing = swing;
    lastStepDuration = stepDuration;

    // Who runs the sequencer.
    const bool clockDriving = clockMode && clockStarted;
    bool run = false;
    if (clockMode)
        run = clockDriving ? clockSequencerOn : (seqOn && ! clockStopHold);
    else
        run = hostDrives ? (hostPlaying || seqOn) : seqOn;

    sliceEngine.setExternalSync (clockDriving || (hostPlaying && hostDrives));
    sliceEngine.setClockSync (clockDriving);
    if (! clockDriving)
        sliceEngine.setSequencerEnabled (run, true);

    // Step count, duration, swing.
    sliceEngine.setNumSteps (juce::jlimit (1, 32, steps));
    sliceEngine.setStepDuration (juce::jlimit (0.25, 16.0, (double) stepDuration));
    sliceEngine.setSwing (juce::jlimit (0.0f, 100.0f, swing));

    // Random order on a rising edge.
    if (randomize && ! previousRandomize)
        sliceEngine.setRandomOrder();
    previousRandomize = randomize;

    // With replacement.
    if (withReplacement != previousWithReplacement)
    {
        regenerateSlicePattern();
        setKnobMode (currentKnobMode, false);
        previousWithReplacement = withReplacement;
    }
    sliceEngine.setWithReplacement (withReplacement);

    // Stutter and tape stop.
    bool stutterOn = getRawParameter (ParameterIndex::stutterEnabled) > 0.5f;
    const float stutterTimesValue = getRawParameter (ParameterIndex::stutterTimes);
    const float stutterRateValue = getRawParameter (ParameterIndex::stutterRate);
    const float volStart = getRawParameter (ParameterIndex::stutterVolStart);
    const float volEnd = getRawParameter (ParameterIndex::stutterVolEnd);
    const float pitchStart = getRawParameter (ParameterIndex::stutterPitchStart);
    const float pitchEnd = getRawParameter (ParameterIndex::stutterPitchEnd);
    const float stutterXfade = getRawParameter (ParameterIndex::stutterXfadeMs);
    const float stutterBraindanceValue = getRawParameter (ParameterIndex::stutterBraindance);

    if (sequencerTurnedOff)
    {
        sliceEngine.setTimestretchEnabled (false);
        if (isParameterOn (ParameterIndex::timestretchEnabled))
            pushParameterChange (ParameterIndex::timestretchEnabled, 0.0f, true);
        timestretchOn = false;

        bool stutterBusy = false;
        {
            const juce::ScopedLock sl (sliceEngine.lock);
            stutterBusy = sliceEngine.stutterRunning || sliceEngine.stutterDone;
        }
        if (stutterBusy)
            sliceEngine.stopStutter();
        if (isParameterOn (ParameterIndex::stutterEnabled))
            pushParameterChange (ParameterIndex::stutterEnabled, 0.0f, true);
        stutterOn = false;
    }

    sliceEngine.setStutterEnabled (stutterOn);
    sliceEngine.setStutterTimes (juce::jlimit (1, 64, (int) stutterTimesValue));
    sliceEngine.setStutterRate (juce::jlimit (0.25f, 32.0f, stutterRateValue));
    sliceEngine.setStutterVolume (juce::jlimit (-60.0f, 6.0f, volStart), juce::jlimit (-60.0f, 6.0f, volEnd));
    sliceEngine.setStutterPitch (juce::jlimit (-24.0f, 24.0f, pitchStart), juce::jlimit (-24.0f, 24.0f, pitchEnd));
    sliceEngine.setStutterXfadeMs (juce::jlimit (1.0f, 2000.0f, stutterXfade));
    sliceEngine.setStutterBraindance (juce::jlimit (0.0f, 100.0f, stutterBraindanceValue));

    sliceEngine.setTapeStopEnabled (getRawParameter (ParameterIndex::tapeStopEnabled) > 0.5f);
    sliceEngine.setTapeStopOnTime (juce::jlimit (10.0f, 4000.0f, getRawParameter (ParameterIndex::tapeStopOnTime)));
    sliceEngine.setTapeStopOffTime (juce::jlimit (10.0f, 4000.0f, getRawParameter (ParameterIndex::tapeStopOffTime)));

    // Clock-mode transitions.
    if (enteringClockMode || leavingClockMode)
    {
        clockSequencerOn = clockStarted = false;
        clockFirstTickPending = false;
        clockLastTickTime = -1.0;
        clockTicksUntilStep = 0.0;
        clockTempo = 0.0;
        clockTickCount = 0;
        clockTickSamples = 0.0;
        clockStartPushedOn = false;

        if (enteringClockMode)
        {
            clockStepCounter = getEngineCurrentStep();
            if (seqOn)
            {
                clockSequencerOn = true;
                clockTicksUntilStep = 1.0;
                sliceEngine.setSequencerEnabled (true, false);
            }
        }
        else
        {
            clockStepCounter = 0;
        }
    }

    if (clockMode && seqOn != previousSequencerOn)
    {
        if (seqOn && clockStartPushedOn)
        {
            // The switch a MIDI Start turned on has arrived: the clock is already running.
        }
        else
        {
            clockFirstTickPending = false;
            clockLastTickTime = -1.0;
            clockTickCount = 0;
            clockTickSamples = 0.0;
            clockStepCounter = 0;

            if (seqOn)
            {
                clockSequencerOn = true;
                clockTicksUntilStep = 1.0;
                sliceEngine.setSequencerEnabled (true, false);
            }
            else
            {
                clockSequencerOn = false;
                clockTicksUntilStep = 0.0;
                clockTempo = 0.0;
                sliceEngine.setSequencerEnabled (false, true);
            }
        }
        clockStartPushedOn = false;
    }

    // MIDI events.
    handleMidiEvents (midi, clockMode, m, stutterWasRunning, timestretchOn, n);

    // Clock tempo (compared as "targetBPM" would store it, like the host tempo).
    if (clockMode && clockSequencerOn && seqOn && clockTempo > 0.0)
    {
        t = clockTempo;
        auto& p = parameterHandles.parameter (ParameterIndex::targetBPM);
        if (std::abs (storedValueOf (p, (float) t) - targetBpmValue) > 0.01f)
            parameterChangeQueue.push (&p, p.convertTo0to1 ((float) t), false);
    }

    // The tempo the engine plays at, kept to 20..300 BPM.
    sliceEngine.setTargetBpm ((float) juce::jlimit (20.0, 300.0, std::isfinite (t) ? t : 175.0));

    // The engine adds into a silent buffer.
    buffer.clear();

    // One run of the break randomiser per taken step event.
    while (sliceEngine.takeStepEvent())
        runBreakRandomiser();

    // The engine renders the block.
    sliceEngine.renderBlock (buffer);

    // Output stage.
    applyOutputStage (buffer);

    // A stutter that finished by itself switches its parameter off.
    if (sliceEngine.isStutterFinished())
        pushParameterChange (ParameterIndex::stutterEnabled, 0.0f, true);

    // What the next block compares against.
    previousMidiMode = m;
    previousSequencerOn = seqOn;
    sampleCounter += numSamples;
}

//==============================================================================
bool KavrolAudioProcessor::followHostTransport (const juce::AudioPlayHead::PositionInfo& position, bool& hostDrives,
                                                bool stutterWasRunning, bool& sequencerTurnedOff,
                                                float swing, float stepDuration)
{
    const bool playing = position.getIsPlaying();
    const auto ppq = position.getPpqPosition();
    const bool hasPpq = ppq.hasValue() && std::isfinite (*ppq);
    const double p = hasPpq ? *ppq : 0.0;

    auto stepBeatsFromHere = [this]
    {
        const double beats = getBeatsForStep (getEngineCurrentStep());
        return beats > 0.0 ? beats : -1.0;
    };
    auto anchorAt = [&] (double at)
    {
        const double beats = stepBeatsFromHere();
        nextStepPpq = beats > 0.0 ? at + beats : -1.0;
    };
    auto reanchor = [&]
    {
        if (hasPpq)
        {
            lastHostPpq = p;
            anchorAt (p);
        }
        else
        {
            lastHostPpq = nextStepPpq = -1.0;
        }
    };

    // The host is seen playing: stop waiting for it.
    if (playing && waitForHostPlay)
    {
        waitForHostPlay = false;
        hostDrives = (int) getRawParameter (ParameterIndex::dawSequencing) == internalDawIndex;
    }

    // Start or stop of the transport.
    if (playing != lastHostPlaying)
    {
        lastHostPlaying = playing;

        if (stutterWasRunning)
        {
            reanchor();
        }
        else if (playing && hostDrives)
        {
            sliceEngine.setExternalSync (true);
            sliceEngine.setSequencerEnabled (true, true);
            sliceEngine.advanceStep();
            reanchor();
        }
        else
        {
            lastHostPpq = nextStepPpq = -1.0;
            if (! playing)
                sequencerTurnedOff = true;
        }
    }

    // Steps due at the host position.
    if (playing && hostDrives)
    {
        if (hasPpq)
        {
            if (nextStepPpq > -1.0
                && (std::abs (swing - lastSwing) > 0.000001f || std::abs (stepDuration - lastStepDuration) > 0.000001f))
                anchorAt (p);

            if (lastHostPpq > -1.0 && p < lastHostPpq)
            {
                // The host jumped back (a loop): one step now, the grid re-anchored here.
                if (! stutterWasRunning)
                    sliceEngine.advanceStep();
                anchorAt (p);
            }
            else
            {
                int played = 0;
                while (nextStepPpq > -1.0 && nextStepPpq > lastHostPpq && p >= nextStepPpq)
                {
                    if (stutterWasRunning)
                    {
                        anchorAt (p);
                        break;
                    }
                    if (played >= maxHostStepsPerBlock)
                    {
                        anchorAt (p);
                        break;
                    }
                    sliceEngine.advanceStep();
                    ++played;
                    const double beats = stepBeatsFromHere();
                    nextStepPpq = beats > 0.0 ? nextStepPpq + beats : -1.0;
                }

                if (nextStepPpq <= -1.0 && stepDuration * 0.5f > 0.0f)
                    anchorAt (p);
            }

            lastHostPpq = p;
        }
        // Playing without a position: nothing changes.
    }
    else
    {
        lastHostPpq = nextStepPpq = -1.0;
    }

    return playing;
}

//==============================================================================
void KavrolAudioProcessor::handleMidiEvents (const juce::MidiBuffer& midi, bool clockMode, int midiMode,
                                             bool stutterWasRunning, bool timestretchOn, int numSlicesValue)
{
    bool startedInBlock = false, steppedInBlock = false;
    const double sampleRate = getSampleRate();

    for (const auto metadata : midi)
    {
        const auto* data = metadata.data;
        const int size = metadata.numBytes;
        if (data == nullptr || size < 1)
            continue;

        const auto T = (double) (sampleCounter + metadata.samplePosition);
        const int status = data[0];

        if (clockMode)
        {
            const bool realTime = status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC;

            // While a stutter runs, the clock only keeps time; a Stop is still honoured.
            if (stutterWasRunning && realTime && status != 0xFC)
            {
                if (status == 0xF8)
                    clockLastTickTime = T;
                continue;
            }

            if (status == 0xFA || status == 0xFB) // Start, Continue
            {
                // Start is a Continue from step 0 with the tick timing forgotten.
                const bool fromStart = status == 0xFA;
                clockSequencerOn = clockStarted = true;
                clockStopHold = false;
                sliceEngine.setClockSync (true);
                sliceEngine.setExternalSync (true);
                clockFirstTickPending = true;

                if (fromStart)
                {
                    clockStepCounter = 0;
                    clockLastTickTime = -1.0;
                    clockTickCount = 0;
                    clockTickSamples = 0.0;
                    if (! isParameterOn (ParameterIndex::sequencerEnabled))
                    {
                        pushParameterChange (ParameterIndex::sequencerEnabled, 1.0f, true);
                        clockStartPushedOn = true;
                    }
                }

                sliceEngine.setSequencerEnabled (true, fromStart);
                sliceEngine.jumpToStep ((int) (clockStepCounter % 0x40000000));
                clockStepCounter += 1;
                clockTicksUntilStep = getClockTicksForStep (clockStepCounter);
                startedInBlock = true;
                continue;
            }

            if (status == 0xFC) // Stop
            {
                clockSequencerOn = clockStarted = false;
                clockTicksUntilStep = 0.0;
                clockTempo = 0.0;
                clockLastTickTime = -1.0;
                clockStepCounter = 0;
                clockFirstTickPending = false;
                clockTickCount = 0;
                clockTickSamples = 0.0;
                // A Start's "on" that the queue has not applied yet would switch the
                // sequencer on after this Stop: queue the "off" behind it as well.
                const bool startStillQueued = clockStartPushedOn;
                clockStartPushedOn = false;
                if (isParameterOn (ParameterIndex::sequencerEnabled) || startStillQueued)
                    pushParameterChange (ParameterIndex::sequencerEnabled, 0.0f, true);
                if (getRawParameter (ParameterIndex::sequencerEnabled) > 0.5f)
                    clockStopHold = true;
                sliceEngine.setSequencerEnabled (false, true);
                continue;
            }

            if (status == 0xF8) // Timing Clock
            {
                if (! clockStarted)
                {
                    clockStarted = true;
                    sliceEngine.setClockSync (true);
                    sliceEngine.setExternalSync (true);
                }

                if (clockSequencerOn && clockFirstTickPending)
                {
                    clockFirstTickPending = false;
                    clockLastTickTime = T;
                    continue;
                }

                // Every tick counts toward the tempo, also those after a step in this block.
                const double d = T - clockLastTickTime;
                if (clockLastTickTime >= 0.0 && sampleRate > 0.0 && d > 0.0 && clockSequencerOn)
                {
                    clockTickCount += 1;
                    clockTickSamples += d;
                    if (clockTickCount >= 96 && clockTickSamples > 0.0)
                    {
                        const double bpm = juce::jlimit (20.0, 300.0, sampleRate * 60.0 * clockTickCount / (clockTickSamples * 24.0));
                        clockTempo = clockTempo == 0.0 ? bpm : clockTempo + (bpm - clockTempo) * 0.1;
                        clockTickCount = 0;
                        clockTickSamples = 0.0;
                    }
                }
                clockLastTickTime = T;

                // At most one clock step per block.
                if (clockSequencerOn && ! startedInBlock && ! steppedInBlock)
                {
                    if (clockTicksUntilStep <= 0.0)
                        clockTicksUntilStep = getClockTicksForStep (clockStepCounter);
                    clockTicksUntilStep -= 1.0;
                    if (clockTicksUntilStep <= 0.0)
                    {
                        sliceEngine.jumpToStep ((int) (clockStepCounter % 0x40000000));
                        clockStepCounter += 1;
                        clockTicksUntilStep += getClockTicksForStep (clockStepCounter);
                        steppedInBlock = true;
                    }
                }
                continue;
            }
        }

        const int type = status & 0xF0;
        if (type == 0x90 || type == 0x80)
        {
            if (clockMode || size < 3)
                continue;

            const int note = data[1] & 0x7F;
            const int velocity = data[2] & 0x7F;

            if (type == 0x90 && velocity > 0)
            {
                if (timestretchOn || sliceEngine.isStutterActive())
                    continue;
                if (numSlicesValue > 0)
                    sliceEngine.triggerSlice (note % numSlicesValue, true);
            }
            else
            {
                if (timestretchOn || sliceEngine.isStutterActive() || midiMode == noteOnOnlyIndex)
                    continue;
                sliceEngine.releaseNote();
            }
            continue;
        }

        if (type == 0xB0 && size >= 3)
            handleControlChange (data[1] & 0x7F, data[2] & 0x7F);
    }
}

//==============================================================================
void KavrolAudioProcessor::applyOutputStage (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    if (numChannels <= 0 || numSamples <= 0)
        return;

    // Decimation: sample-and-hold over decimation + 1 samples (counted from the start of the
    // block), then a one-pole low-pass. Each run of held samples feeds the filter one value,
    // so the run's input term is computed once and the per-sample work is the recursion.
    const int decimation = (int) getRawParameter (ParameterIndex::decimation);
    const double sampleRate = getSampleRate();
    if (decimation > 0 && sampleRate > 0.0)
    {
        const int hold = decimation + 1;
        const double feedback = std::exp (-2.0 * juce::MathConstants<double>::pi * (sampleRate / hold) / sampleRate);
        const double inputWeight = 1.0 - feedback;

        // Grow the state to the channel count (new entries 0) within the capacity that
        // prepareToPlay reserved; a channel beyond even that starts from 0 every block.
        if ((size_t) numChannels > decimationState.size())
            decimationState.resize (juce::jmin ((size_t) numChannels, decimationState.capacity()), 0.0f);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const bool hasState = (size_t) ch < decimationState.size();
            auto* samples = buffer.getWritePointer (ch);
            double filtered = hasState ? decimationState[(size_t) ch] : 0.0;

            for (int runStart = 0; runStart < numSamples; runStart += hold)
            {
                const int runEnd = juce::jmin (numSamples, runStart + hold);
                const double drive = (double) samples[runStart] * inputWeight;
                for (int i = runStart; i < runEnd; ++i)
                {
                    filtered = drive + filtered * feedback;
                    samples[i] = (float) filtered;
                }
            }

            if (hasState)
                decimationState[(size_t) ch] = (float) filtered;
        }
    }

    // Volume: -99 dB and below is silence.
    const float db = getRawParameter (ParameterIndex::outputVolume);
    const float gain = db <= -98.9995f ? 0.0f : juce::Decibels::decibelsToGain (db, -100.0f);
    buffer.applyGain (gain);

    // Mono: channel 0 into every other channel.
    if (getRawParameter (ParameterIndex::outputStereo) <= 0.5f && numChannels >= 2)
        for (int ch = 1; ch < numChannels; ++ch)
            buffer.copyFrom (ch, 0, buffer, 0, 0, numSamples);
}
