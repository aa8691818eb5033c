#include "processor/KavrolAudioProcessor.h"
#include "processor/MidiInputQueue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
constexpr int clockModeIndex = 2;     // "MIDI CLOCK"
constexpr int noteOnOnlyIndex = 1;    // "NOTE ON ONLY"
constexpr int internalDawIndex = 0;   // "INTERNAL"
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
int KavrolAudioProcessor::getEngineCurrentStep() noexcept
{
    return sliceEngine.getCurrentStep();
}

//==============================================================================
void KavrolAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    sliceEngine.prepare (sampleRate, samplesPerBlock);
    numHeldBackMidi = 0;   // their times count from the last start

    // One filter state per output channel (existing entries kept, new ones 0). The spare
    // capacity lets the callback grow it for a wider buffer without allocating.
    const auto outputChannels = (size_t) juce::jmax (0, getTotalNumOutputChannels());
    decimationState.reserve (juce::jmax (outputChannels, maxDecimationChannels));
    decimationState.resize (outputChannels, 0.0f);

    previousMidiMode = (int) getRawParameter (ParameterIndex::midiSequencing);
    previousSequencerOn = getRawParameter (ParameterIndex::sequencerEnabled) > 0.5f;
    hostClock.prepare (previousSequencerOn);

    if (slicePattern.empty())
        regenerateSlicePattern();
    setKnobMode (currentKnobMode, true);

    if (resetPending)
        resetSequencer();
}

void KavrolAudioProcessor::releaseResources()
{
    sliceEngine.noteAudioStopped();
    sliceEngine.haltPlayback();
}

//==============================================================================
// The audio callback, one step per concern. The steps run in this order because each
// hands the next what it decided: the block's parameter values, the engine's settings,
// who drives the sequencer, the MIDI of the block, the step events, the render and the
// output stage.
//
// The engine is taken once, without waiting, after the parameters and the host position
// are read, and kept to the end of the render; the window's operations queued for it run
// as it is taken. Nothing in the block takes a lock another thread may hold.
void KavrolAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // No denormals for the whole block.
    juce::ScopedNoDenormals noDenormals;

    if (auto* queue = getAttachedMidiInputQueue())
        queue->drainInto (midi, buffer.getNumSamples(), getSampleRate(), MidiInputQueue::nowSeconds());

    auto block = readBlockParameters();
    const auto position = readHostPosition();

    if (! sliceEngine.beginAudioBlock (buffer.getNumSamples()))
    {
        renderWithoutEngine (buffer, midi);
        return;
    }

    block.stutterWasRunning = sliceEngine.stutterRunning;
    followHostTempo (block, position);
    applyEngineSettings (block);
    applySequencerSettings (block, position);
    followClockModeChanges (block);
    handleMidiEvents (midi, block.clockMode, block.midiMode, block.stutterWasRunning, block.timestretchOn, block.numSlices);
    followClockTempo (block);

    // The tempo the engine plays at, kept to 20..300 BPM.
    sliceEngine.setTargetBpm ((float) juce::jlimit (20.0, 300.0, std::isfinite (block.tempo) ? block.tempo : 175.0));

    renderWithStepEvents (buffer);
    publishBlockChanges (block, buffer.getNumSamples());
    sliceEngine.endAudioBlock();
    applyOutputStage (buffer);
}

void KavrolAudioProcessor::renderWithoutEngine (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept
{
    // Another thread holds the engine: only one that found no block running for a while
    // (the stream was stopped or stalled) does, so the stream was silent until now. The
    // block stays silent and the clock moves on; its MIDI is kept, with the times it came
    // at, for the next block that takes the engine (the MIDI clock's ticks and its Start
    // and Stop, and the notes, are not lost). The next block plays.
    bool blockStart = true;
    for (const auto metadata : midi)
    {
        if (metadata.numBytes < 1 || metadata.numBytes > HeldBackMidi::maxBytes || numHeldBackMidi >= maxHeldBackMidi)
            continue;
        auto& held = heldBackMidi[(size_t) numHeldBackMidi++];
        std::copy (metadata.data, metadata.data + metadata.numBytes, held.bytes);
        held.numBytes = metadata.numBytes;
        held.time = hostClock.getSampleCounter() + metadata.samplePosition;
        held.startsBlock = std::exchange (blockStart, false);
    }

    buffer.clear();
    hostClock.advanceSampleCounter (buffer.getNumSamples());
}

KavrolAudioProcessor::BlockParameters KavrolAudioProcessor::readBlockParameters() noexcept
{
    BlockParameters block;

    const auto& values = parameterHandles;
    block.rate = values.raw (ParameterIndex::rate);
    block.reverse = values.rawOn (ParameterIndex::reverse);
    block.crossfadeMs = values.raw (ParameterIndex::crossfade);
    block.playbackChoice = (int) values.raw (ParameterIndex::playbackMode);
    block.sourceBpm = values.raw (ParameterIndex::sourceBPM);
    block.targetBpm = values.raw (ParameterIndex::targetBPM);
    block.tempo = block.targetBpm;
    block.stretch = values.raw (ParameterIndex::stretch);
    block.stretchRate = values.raw (ParameterIndex::stretchRate);
    block.stretchBraindance = values.raw (ParameterIndex::timestretchBraindance);
    block.timestretchOn = values.rawOn (ParameterIndex::timestretchEnabled);

    block.midiMode = (int) values.raw (ParameterIndex::midiSequencing);
    block.clockMode = block.midiMode == clockModeIndex;
    block.enteringClockMode = block.clockMode && previousMidiMode != clockModeIndex;
    block.leavingClockMode = ! block.clockMode && previousMidiMode == clockModeIndex;

    // The switch as its own value stands (read the way its raw value will read): a MIDI
    // Start or Stop sets it at once, ahead of the raw value that follows the queue.
    const auto& sequencerSwitch = values.parameter (ParameterIndex::sequencerEnabled);
    block.sequencerOn = sequencerSwitch.convertFrom0to1 (sequencerSwitch.getValue()) > 0.5f;
    block.steps = (int) values.raw (ParameterIndex::sequencerNumSteps);
    block.stepDuration = values.raw (ParameterIndex::sequencerStepDuration);
    block.swing = values.raw (ParameterIndex::sequencerSwing);
    block.randomize = values.rawOn (ParameterIndex::sequencerRandomize);
    block.withReplacement = values.rawOn (ParameterIndex::sequencerWithReplacement);
    block.dawMode = (int) values.raw (ParameterIndex::dawSequencing);
    block.sequencerTurnedOff = ! block.sequencerOn && previousSequencerOn;

    block.stutterOn = values.rawOn (ParameterIndex::stutterEnabled);
    block.stutterTimes = values.raw (ParameterIndex::stutterTimes);
    block.stutterRate = values.raw (ParameterIndex::stutterRate);
    block.stutterVolStart = values.raw (ParameterIndex::stutterVolStart);
    block.stutterVolEnd = values.raw (ParameterIndex::stutterVolEnd);
    block.stutterPitchStart = values.raw (ParameterIndex::stutterPitchStart);
    block.stutterPitchEnd = values.raw (ParameterIndex::stutterPitchEnd);
    block.stutterXfadeMs = values.raw (ParameterIndex::stutterXfadeMs);
    block.stutterBraindance = values.raw (ParameterIndex::stutterBraindance);

    block.tapeStopOn = values.rawOn (ParameterIndex::tapeStopEnabled);
    block.tapeStopOnTime = values.raw (ParameterIndex::tapeStopOnTime);
    block.tapeStopOffTime = values.raw (ParameterIndex::tapeStopOffTime);
    return block;
}

KavrolAudioProcessor::HostPosition KavrolAudioProcessor::readHostPosition() const
{
    if (auto* hostPlayHead = getPlayHead())
        return hostPlayHead->getPosition();
    return {};
}

void KavrolAudioProcessor::followHostTempo (BlockParameters& block, const HostPosition& position) noexcept
{
    // Host tempo (outside clock mode). The comparison uses the value "targetBPM" would
    // store, so a tempo off its 0.1 grid is not pushed again at every block.
    if (block.clockMode || ! position.hasValue())
        return;

    const auto hostBpm = position->getBpm();
    if (! hostBpm.hasValue() || ! (*hostBpm > 0.0) || ! std::isfinite (*hostBpm))
        return;

    auto& targetBpm = parameterHandles.parameter (ParameterIndex::targetBPM);
    if (std::abs (storedValueOf (targetBpm, (float) *hostBpm) - block.targetBpm) > 0.01f)
        parameterChangeQueue.push (&targetBpm, targetBpm.convertTo0to1 ((float) *hostBpm), false);
    block.tempo = *hostBpm;
}

void KavrolAudioProcessor::applyEngineSettings (BlockParameters& block)
{
    // "numSlices" is read after the suppression flag, and both after the engine was taken
    // (and the queued slice edits ran): an edit raises the flag before it is queued and
    // sets "numSlices" before it lowers the flag, so a block either sees the flag or the
    // new count, and never re-slices evenly over installed boundaries.
    const bool suppressed = suppressEvenReslice.load();
    block.numSlices = (int) parameterHandles.raw (ParameterIndex::numSlices);
    const int sliceCount = juce::jmax (block.numSlices, 1);
    if (! suppressed && sliceCount != sliceEngine.numSlices)
        sliceEngine.setEvenSlices (sliceCount);

    if (const int mode = getKnobModeFromParameter(); mode != currentKnobMode)
        setKnobMode (mode, true);

    if (block.numSlices != lastNumSlices)
    {
        if (! suppressed && lastNumSlices != -1)
            setKnobMode (currentKnobMode, true);
        lastNumSlices = block.numSlices;
    }

    followKnobStepCount (block);
    const bool stopStutter = endEffectsWithSequencer (block);
    auto settings = makeEngineSettings (block);
    settings.stopStutter = stopStutter;
    sliceEngine.applyBlockSettings (settings);
}

EngineBlockSettings KavrolAudioProcessor::makeEngineSettings (const BlockParameters& block) noexcept
{
    EngineBlockSettings s;
    s.sourceBpm = juce::jlimit (20.0f, 300.0f, block.sourceBpm);
    s.rate = juce::jlimit (0.1f, 4.0f, block.rate);
    s.reverse = block.reverse;
    s.crossfadeSeconds = juce::jlimit (0.0f, 5.0f, block.crossfadeMs * 0.001f);
    s.playbackMode = mapPlaybackModeToEngine (block.playbackChoice);
    s.stretchFactor = juce::jlimit (0.001f, 4.0f, 1.0f / juce::jmax (block.stretch, 1.0f));
    s.timestretchOn = block.timestretchOn;
    s.grainMs = juce::jlimit (1.0f, 1000.0f, 1000.0f / juce::jmax (block.stretchRate, 1.0f));
    s.timestretchBraindance = juce::jlimit (0.0f, 100.0f, block.stretchBraindance);

    s.numSteps = juce::jlimit (1, 32, block.steps);
    s.stepDuration = juce::jlimit (0.25, 16.0, (double) block.stepDuration);
    s.swing = juce::jlimit (0.0f, 100.0f, block.swing);

    s.stutterOn = block.stutterOn;
    s.stutterTimes = juce::jlimit (1, 64, (int) block.stutterTimes);
    s.stutterRate = juce::jlimit (0.25f, 32.0f, block.stutterRate);
    s.stutterVolStartDb = juce::jlimit (-60.0f, 6.0f, block.stutterVolStart);
    s.stutterVolEndDb = juce::jlimit (-60.0f, 6.0f, block.stutterVolEnd);
    s.stutterPitchStart = juce::jlimit (-24.0f, 24.0f, block.stutterPitchStart);
    s.stutterPitchEnd = juce::jlimit (-24.0f, 24.0f, block.stutterPitchEnd);
    s.stutterXfadeMs = juce::jlimit (1.0f, 2000.0f, block.stutterXfadeMs);
    s.stutterBraindance = juce::jlimit (0.0f, 100.0f, block.stutterBraindance);

    s.tapeStopOn = block.tapeStopOn;
    s.tapeStopOnMs = juce::jlimit (10.0f, 4000.0f, block.tapeStopOnTime);
    s.tapeStopOffMs = juce::jlimit (10.0f, 4000.0f, block.tapeStopOffTime);
    return s;
}

void KavrolAudioProcessor::followKnobStepCount (BlockParameters& block) noexcept
{
    // "Straight" plays every slice; the pattern modes play as many steps as their number.
    const int knob = currentKnobMode == 18 ? previousKnobMode : currentKnobMode;
    int wanted = block.steps;
    if (knob == 1 && block.numSlices > 0)
        wanted = block.numSlices;
    else if (knob >= 2 && knob <= 17)
        wanted = knob - 1;

    if (wanted != block.steps)
    {
        block.steps = wanted;
        pushParameterChange (ParameterIndex::sequencerNumSteps, (float) wanted, true);
    }
}

void KavrolAudioProcessor::applySequencerSettings (BlockParameters& block, const HostPosition& position)
{
    // Host transport, outside clock mode only. Its memory is also reset by resetSequencer,
    // which runs that while it holds the engine.
    block.hostDrives = block.dawMode == internalDawIndex && ! hostClock.isWaitingForHostPlay();
    if (block.clockMode)
    {
        hostClock.leaveHostTransport();
        block.hostDrives = false;
    }
    else if (position.hasValue())
    {
        const bool turnedOffBefore = block.sequencerTurnedOff;
        block.hostPlaying = hostClock.followHostTransport (*position, block.hostDrives, block.stutterWasRunning,
                                                           block.sequencerTurnedOff, block.swing, block.stepDuration);

        // A host that stopped switches the sequencer off after the settings went in: its
        // effects end now.
        if (block.sequencerTurnedOff && ! turnedOffBefore)
        {
            sliceEngine.setTimestretchEnabled (false);
            if (endEffectsWithSequencer (block))
                sliceEngine.stopStutter();
            sliceEngine.setStutterEnabled (false);
        }
    }
    hostClock.noteStepSettings (block.swing, block.stepDuration);

    // Who runs the sequencer: the MIDI clock once it runs, else the host while it plays.
    const bool clockDriving = block.clockMode && hostClock.isClockStarted();
    bool run = false;
    if (block.clockMode)
        run = clockDriving ? hostClock.isClockSequencerOn() : block.sequencerOn;
    else
        run = block.hostDrives ? (block.hostPlaying || block.sequencerOn) : block.sequencerOn;

    sliceEngine.setExternalSync (clockDriving || (block.hostPlaying && block.hostDrives));
    sliceEngine.setClockSync (clockDriving);
    if (! clockDriving)
        sliceEngine.setSequencerEnabled (run, true);

    // Random order on a rising edge.
    if (block.randomize && ! previousRandomize)
        sliceEngine.setRandomOrder();
    previousRandomize = block.randomize;

    if (block.withReplacement != previousWithReplacement)
    {
        regenerateSlicePattern();
        setKnobMode (currentKnobMode, false);
        previousWithReplacement = block.withReplacement;
    }
    sliceEngine.setWithReplacement (block.withReplacement);
}

bool KavrolAudioProcessor::endEffectsWithSequencer (BlockParameters& block) noexcept
{
    // A sequencer switched off ends time-stretch and stutter with it; true when a stutter
    // is to be stopped once the settings are in.
    if (! block.sequencerTurnedOff)
        return false;

    if (isParameterOn (ParameterIndex::timestretchEnabled))
        pushParameterChange (ParameterIndex::timestretchEnabled, 0.0f, true);
    block.timestretchOn = false;

    if (isParameterOn (ParameterIndex::stutterEnabled))
        pushParameterChange (ParameterIndex::stutterEnabled, 0.0f, true);
    block.stutterOn = false;
    return sliceEngine.stutterRunning || sliceEngine.stutterDone;
}

void KavrolAudioProcessor::followClockModeChanges (const BlockParameters& block)
{
    hostClock.followClockModeChanges (block.enteringClockMode, block.leavingClockMode, block.clockMode, block.sequencerOn);
}

void KavrolAudioProcessor::followClockTempo (BlockParameters& block) noexcept
{
    // Compared as "targetBPM" would store it, like the host tempo.
    if (! (block.clockMode && hostClock.isClockSequencerOn() && block.sequencerOn && hostClock.getClockTempo() > 0.0))
        return;

    block.tempo = hostClock.getClockTempo();
    auto& targetBpm = parameterHandles.parameter (ParameterIndex::targetBPM);
    if (std::abs (storedValueOf (targetBpm, (float) block.tempo) - block.targetBpm) > 0.01f)
        parameterChangeQueue.push (&targetBpm, targetBpm.convertTo0to1 ((float) block.tempo), false);
}

void KavrolAudioProcessor::renderWithStepEvents (juce::AudioBuffer<float>& buffer)
{
    // The engine adds into a silent buffer.
    buffer.clear();

    // One run of the break randomiser per taken step event.
    while (sliceEngine.takeStepEvent())
        runBreakRandomiser();

    sliceEngine.renderBlock (buffer);
}

void KavrolAudioProcessor::publishBlockChanges (const BlockParameters& block, int numSamples) noexcept
{
    // A stutter that finished by itself switches its parameter off.
    if (sliceEngine.isStutterFinished())
        pushParameterChange (ParameterIndex::stutterEnabled, 0.0f, true);

    // What the next block compares against.
    previousMidiMode = block.midiMode;
    previousSequencerOn = block.sequencerOn;
    hostClock.advanceSampleCounter (numSamples);
}

//==============================================================================
void KavrolAudioProcessor::handleMidiEvents (const juce::MidiBuffer& midi, bool clockMode, int midiMode,
                                             bool stutterWasRunning, bool timestretchOn, int numSlicesValue)
{
    HostClockFollower::ClockSteps clockSteps;

    auto handleEvent = [&] (const juce::uint8* data, int size, double eventTime)
    {
        if (data == nullptr || size < 1)
            return;

        const int status = data[0];
        if (clockMode && hostClock.handleClockMessage (status, eventTime, stutterWasRunning, clockSteps))
            return;

        const int type = status & 0xF0;
        if (type == 0x90 || type == 0x80)
        {
            if (! clockMode && size >= 3)
                handleNote (type == 0x90 && (data[2] & 0x7F) > 0, data[1] & 0x7F, midiMode, timestretchOn, numSlicesValue);
        }
        else if (type == 0xB0 && size >= 3)
        {
            handleControlChange (data[1] & 0x7F, data[2] & 0x7F);
        }
    };

    // First what blocks without the engine kept, each of those blocks as one of its own.
    for (int i = 0; i < numHeldBackMidi; ++i)
    {
        const auto& held = heldBackMidi[(size_t) i];
        if (held.startsBlock)
            clockSteps = {};
        handleEvent (held.bytes, held.numBytes, (double) held.time);
    }
    if (numHeldBackMidi > 0)
        clockSteps = {};
    numHeldBackMidi = 0;

    for (const auto metadata : midi)
        handleEvent (metadata.data, metadata.numBytes, (double) (hostClock.getSampleCounter() + metadata.samplePosition));
}

void KavrolAudioProcessor::handleNote (bool noteOn, int note, int midiMode, bool timestretchOn, int numSlicesValue)
{
    // Notes neither start nor end slices while time-stretch or a stutter holds the sound.
    if (timestretchOn || sliceEngine.isStutterActive())
        return;

    if (noteOn)
    {
        if (numSlicesValue > 0)
            sliceEngine.triggerSlice (note % numSlicesValue, true);
    }
    else if (midiMode != noteOnOnlyIndex)
    {
        sliceEngine.releaseNote();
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
