#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

KavrolAudioProcessor::KavrolAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      valueTreeState (*this, nullptr, "KavrolParams", createParameterLayout())
{
    formatManager.registerBasicFormats();
    defaultState = valueTreeState.copyState();
    startTimer (33);
}

KavrolAudioProcessor::~KavrolAudioProcessor()
{
    stopTimer();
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
