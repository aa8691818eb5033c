/*
 * Gives the break randomiser and the parameter and switch queueing calls bodies that change no
 * state.
 */
#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessor::runBreakRandomiser() {}
void KavrolAudioProcessor::queueParameterValue (const juce::String&, float) {}
void KavrolAudioProcessor::setAndQueueSwitch (const juce::String&, float) {}
