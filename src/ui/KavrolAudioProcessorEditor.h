#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class KavrolAudioProcessor;

// The processor's editor window.
class KavrolAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit KavrolAudioProcessorEditor (KavrolAudioProcessor&);
    ~KavrolAudioProcessorEditor() override = default;

    void paint (juce::Graphics&) override;
    void resized() override {}

private:
    KavrolAudioProcessor& processorRef;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavrolAudioProcessorEditor)
};
