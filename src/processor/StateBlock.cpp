#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = valueTreeState.copyState();
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void KavrolAudioProcessor::setStateInformation (const void*, int) {}
