/*
 * Runs any pending sequencer reset when playback is prepared, and renders every audio block as
 * silence, ignoring incoming MIDI.
 */
#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessor::prepareToPlay (double, int)
{
    if (resetPending)
        resetSequencer();
}

void KavrolAudioProcessor::releaseResources() {}

void KavrolAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    // The buffer is cleared before anything else so each block leaves as zeros whatever the host
    // passed in.
    buffer.clear();
}
