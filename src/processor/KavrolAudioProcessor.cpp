/*
 * Builds the plug-in's processor: its parameter state, the slice engine, and the BreakRandomiser
 * and HostClockFollower helpers, which reach the engine only through lambdas capturing this. A 33
 * ms timer on the message thread drains the parameter change queue and reports learned CCs. Plain
 * values are normalised and pushed onto that queue rather than set directly. Slice boundaries are
 * served from a copy refreshed only when the engine's slice generation changes.
 */
#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

KavrolAudioProcessor::KavrolAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, "KavrolParams", createParameterLayout()),
      breakRandomiser (parameterAccess, makeBreakRandomiserLinks()),
      hostClock (parameterAccess, makeHostClockLinks())
{
    formatManager.registerBasicFormats();
    // Copied right after construction, so it holds the layout's default values.
    defaultState = valueTreeState.copyState();
    // 33 ms gives about thirty drains of the parameter queue a second.
    startTimer (33);
}

KavrolAudioProcessor::~KavrolAudioProcessor()
{
    // The timer stops first, so no drain or CC report runs while the members go.
    stopTimer();
    // A restore still reading its sample stops before anything it uses goes.
    stopSampleRestoreThread();
}

BreakRandomiser::Links KavrolAudioProcessor::makeBreakRandomiserLinks()
{
    return {
        .numSlices = [this] { return sliceEngine.getNumSlices(); },
        .setPendingJump = [this] (int offset) { sliceEngine.setPendingJump (offset); },
        .playingSlice = [this]
        {
            auto& engine = sliceEngine;
            // The playhead and positions are read in one hold of the engine. A slice needs a
            // following boundary: with 4 positions, slices 0 to 2 are valid and slice 3 gives an
            // invalid result.
            return engine.exclusive ([&engine]
            {
                BreakRandomiser::PlayingSlice slice;
                const auto info = engine.getPlayheadInfo();
                const auto& positions = engine.slicePositions;
                if (info.valid && info.slice >= 0 && (size_t) info.slice + 1 < positions.size())
                {
                    slice.valid = true;
                    slice.start = positions[(size_t) info.slice];
                    slice.end = positions[(size_t) info.slice + 1];
                    slice.sampleFrames = engine.currentBuffer.getNumSamples();
                    slice.sampleRate = engine.bufferSampleRate;
                }
                return slice;
            });
        },
        .isTunnelActive = [this] { return tunnelActive.load(); },
        .rerollSlicePattern = [this]
        {
            regenerateSlicePattern();
            // After the pattern changes, the current knob mode is applied again.
            setKnobMode (currentKnobMode, false);
        },
    };
}

HostClockFollower::Links KavrolAudioProcessor::makeHostClockLinks()
{
    return {
        .currentStep = [this] { return getEngineCurrentStep(); },
        .setSequencerEnabled = [this] (bool on, bool resetPosition) { sliceEngine.setSequencerEnabled (on, resetPosition); },
        .setExternalSync = [this] (bool on) { sliceEngine.setExternalSync (on); },
        .setClockSync = [this] (bool on) { sliceEngine.setClockSync (on); },
        .advanceStep = [this] { sliceEngine.advanceStep(); },
        .jumpToStep = [this] (int step) { sliceEngine.jumpToStep (step); },
        .sampleRate = [this] { return getSampleRate(); },
    };
}

juce::AudioProcessorEditor* KavrolAudioProcessor::createEditor()
{
    return new KavrolAudioProcessorEditor (*this);
}

bool KavrolAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Only mono or stereo main outputs are accepted.
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

void KavrolAudioProcessor::timerCallback()
{
    parameterChangeQueue.drain();
    // MIDI learn on the audio thread only records the binding; it is reported here.
    ccMappingManager.reportLearnedCCs();
}

int KavrolAudioProcessor::mapPlaybackModeToEngine (int choiceIndex) noexcept
{
    // Maps the choice index to the engine's mode number: choice 0 gives 1 and choice 2 gives 0; an
    // unknown index also gives 0.
    switch (choiceIndex)
    {
        case 0: return 1;
        case 1: return 2;
        case 2: return 0;
        case 3: return 3;
        default: return 0;
    }
}

void KavrolAudioProcessor::switchSequencerOff()
{
    auto& p = parameterHandles.parameter (ParameterIndex::sequencerEnabled);
    const float off = p.convertTo0to1 (0.0f);
    // Normalised values are compared with a tolerance, so a switch that is already off does not
    // notify the host again.
    if (std::abs (p.getValue() - off) > 0.000001f)
        p.setValueNotifyingHost (off);
}

void KavrolAudioProcessor::resetSequencer()
{
    // The engine is stopped and its sequencer disabled before the parameter goes off; the
    // host-transport memory is cleared last, under the engine's hold.
    sliceEngine.stop();
    sliceEngine.setSequencerEnabled (false, false);
    switchSequencerOff();
    // The audio callback follows the host transport while it holds the engine.
    sliceEngine.exclusive ([this] { hostClock.forgetHostTransport(); });
    resetPending = false;
}

void KavrolAudioProcessor::installSlicePositions (const std::vector<float>& positions)
{
    // The suppression lasts through both the install and the parameter sync.
    const ScopedEvenResliceSuppression suppression (*this);
    sliceEngine.setSlicePositions (positions);
    syncNumSlicesParameterToEngine();
}

void KavrolAudioProcessor::installEvenSlices (int n)
{
    const ScopedEvenResliceSuppression suppression (*this);
    sliceEngine.setEvenSlices (n);
    syncNumSlicesParameterToEngine();
}

bool KavrolAudioProcessor::moveSliceBoundary (int i, float value)
{
    const ScopedEvenResliceSuppression suppression (*this);
    const bool moved = sliceEngine.moveSliceBoundary (i, value);
    if (moved)
        syncNumSlicesParameterToEngine();
    return moved;
}

std::vector<float> KavrolAudioProcessor::getSliceBoundaries (int* numSlicesOut)
{
    const juce::ScopedLock sl (sliceCopyLock);
    // The copy is refreshed only when it is invalid or the engine's generation has moved;
    // otherwise the cached boundaries are returned by value under sliceCopyLock.
    if (! sliceCopyValid || sliceEngine.getDisplayState().sliceGeneration != sliceCopyGeneration)
    {
        // The generation is read with the boundaries, in the same hold of the engine.
        juce::uint32 generation = 0;
        int count = 0;
        auto boundaries = sliceEngine.getSliceBoundaries (&count, &generation);
        sliceBoundaryCopy = std::move (boundaries);
        sliceCountCopy = count;
        sliceCopyGeneration = generation;
        sliceCopyValid = true;
    }

    if (numSlicesOut != nullptr)
        *numSlicesOut = sliceCountCopy;
    return sliceBoundaryCopy;
}

void KavrolAudioProcessor::pushParameterChange (juce::StringRef id, float plainValue, bool withGesture) noexcept
{
    // An unknown id is ignored; nothing is queued.
    if (auto* p = valueTreeState.getParameter (id))
        parameterChangeQueue.push (p, p->convertTo0to1 (plainValue), withGesture);
}

float KavrolAudioProcessor::getRawParameter (juce::StringRef id) const noexcept
{
    // An unknown id reads as 0.
    if (auto* raw = valueTreeState.getRawParameterValue (id))
        return raw->load();
    return 0.0f;
}

void KavrolAudioProcessor::pushParameterChange (ParameterIndex index, float plainValue, bool withGesture) noexcept
{
    auto& p = parameterHandles.parameter (index);
    parameterChangeQueue.push (&p, p.convertTo0to1 (plainValue), withGesture);
}

bool KavrolAudioProcessor::isParameterOn (juce::StringRef id) const noexcept
{
    // A switch counts as on when its normalised value is above 0.5; an unknown id counts as off.
    if (auto* p = valueTreeState.getParameter (id))
        return p->getValue() > 0.5f;
    return false;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KavrolAudioProcessor();
}
