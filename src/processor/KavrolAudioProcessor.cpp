#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

KavrolAudioProcessor::KavrolAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, "KavrolParams", createParameterLayout()),
      breakRandomiser (parameterAccess, makeBreakRandomiserLinks()),
      hostClock (parameterAccess, makeHostClockLinks())
{
    formatManager.registerBasicFormats();
    defaultState = valueTreeState.copyState();
    startTimer (33);
}

KavrolAudioProcessor::~KavrolAudioProcessor()
{
    stopTimer();
}

BreakRandomiser::Links KavrolAudioProcessor::makeBreakRandomiserLinks()
{
    return {
        .numSlices = [this]
        {
            const juce::ScopedLock sl (sliceEngine.lock);
            return sliceEngine.numSlices;
        },
        .setPendingJump = [this] (int offset) { sliceEngine.setPendingJump (offset); },
        .playingSlice = [this]
        {
            BreakRandomiser::PlayingSlice slice;
            const juce::ScopedLock sl (sliceEngine.lock);
            const auto info = sliceEngine.getPlayheadInfo();
            const auto& positions = sliceEngine.slicePositions;
            if (info.valid && info.slice >= 0 && (size_t) info.slice + 1 < positions.size())
            {
                slice.valid = true;
                slice.start = positions[(size_t) info.slice];
                slice.end = positions[(size_t) info.slice + 1];
                slice.sampleFrames = sliceEngine.currentBuffer.getNumSamples();
                slice.sampleRate = sliceEngine.bufferSampleRate;
            }
            return slice;
        },
        .isTunnelActive = [this] { return tunnelActive.load(); },
        .rerollSlicePattern = [this]
        {
            regenerateSlicePattern();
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
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

void KavrolAudioProcessor::timerCallback()
{
    parameterChangeQueue.drain();
}

int KavrolAudioProcessor::mapPlaybackModeToEngine (int choiceIndex) noexcept
{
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
    if (std::abs (p.getValue() - off) > 0.000001f)
        p.setValueNotifyingHost (off);
}

void KavrolAudioProcessor::resetSequencer()
{
    sliceEngine.stop();
    sliceEngine.setSequencerEnabled (false, false);
    switchSequencerOff();
    {
        // The audio callback follows the host transport under the same lock.
        const juce::ScopedLock sl (sliceEngine.lock);
        hostClock.forgetHostTransport();
    }
    resetPending = false;
}

void KavrolAudioProcessor::installSlicePositions (const std::vector<float>& positions)
{
    const ScopedEvenResliceSuppression suppression (*this);
    // The audio callback compares "numSlices" with the engine's count under this lock,
    // so it sees either neither change or both.
    const juce::ScopedLock sl (sliceEngine.lock);
    sliceEngine.setSlicePositions (positions);
    syncNumSlicesParameterToEngine();
}

void KavrolAudioProcessor::installEvenSlices (int n)
{
    const ScopedEvenResliceSuppression suppression (*this);
    const juce::ScopedLock sl (sliceEngine.lock);
    sliceEngine.setEvenSlices (n);
    syncNumSlicesParameterToEngine();
}

void KavrolAudioProcessor::pushParameterChange (juce::StringRef id, float plainValue, bool withGesture) noexcept
{
    if (auto* p = valueTreeState.getParameter (id))
        parameterChangeQueue.push (p, p->convertTo0to1 (plainValue), withGesture);
}

float KavrolAudioProcessor::getRawParameter (juce::StringRef id) const noexcept
{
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
    if (auto* p = valueTreeState.getParameter (id))
        return p->getValue() > 0.5f;
    return false;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KavrolAudioProcessor();
}
