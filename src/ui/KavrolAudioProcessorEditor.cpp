#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

KavrolAudioProcessorEditor::KavrolAudioProcessorEditor (KavrolAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    setSize (840, 550);
}

void KavrolAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff101010));
}
