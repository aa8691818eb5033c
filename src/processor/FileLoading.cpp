#include "processor/KavrolAudioProcessor.h"

bool KavrolAudioProcessor::decodeAudioFile (const juce::File&, juce::AudioBuffer<float>&, double&, double&) { return false; }
