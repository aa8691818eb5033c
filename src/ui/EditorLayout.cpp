#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessorEditor::resized()
{
}

void KavrolAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (colours.c0));
    g.setColour (juce::Colour (colours.c2));
    g.drawRect (getLocalBounds().toFloat(), 2.0f);
}

bool KavrolAudioProcessorEditor::keyPressed (const juce::KeyPress&)
{
    return false;
}

void KavrolAudioProcessorEditor::mouseUp (const juce::MouseEvent& event)
{
    // A click on one of these toggles marks its effect as switched by hand.
    if (event.eventComponent == &reverseButton)
        processor.manualReverse = reverseButton.getToggleState();
    else if (event.eventComponent == &stretchButton)
        processor.manualTimestretch = stretchButton.getToggleState();
    else if (event.eventComponent == &stutterButton)
        processor.manualStutter = stutterButton.getToggleState();
    else if (event.eventComponent == &tapeStopButton)
        processor.manualTapeStop = tapeStopButton.getToggleState();
}

void KavrolAudioProcessorEditor::setAdvancedControlsVisible (bool visible)
{
    const std::initializer_list<juce::Component*> controls {
                                midiDragButton.get(), &sampleBpmCaption, &sampleBpmValueLabel,
                                &projectBpmCaption, &projectBpmValueLabel, &slicesCaption, &sliceCountValueLabel,
                                &preserveButton, &autoButton, &evenButton, &playbackModeBox, &waveform,
                                &fileNameLabel, &reverseButton, &stretchButton, &stutterButton, &tapeStopButton,
                                &tunnelButton, &rerollButton, &rateSlider, &rateCaption, &stretchSlider,
                                &stretchCaption, &stretchRateSlider, &stretchRateCaption, &crossfadeSlider,
                                &crossfadeCaption, &stutterSlider, &stutterCaption, &stutterRateSlider,
                                &stutterRateCaption, &tapeStopOnSlider, &tapeStopOnCaption, &tapeStopOffSlider,
                                &tapeStopOffCaption, &tunnelDurationSlider, &tunnelDurationCaption,
                                &tunnelDistanceSlider, &tunnelDistanceCaption };
    for (auto* c : controls)
        if (c != nullptr)
            c->setVisible (visible);
}
