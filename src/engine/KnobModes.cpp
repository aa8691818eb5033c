/*
 * Gives the knob-mode, slice-pattern and step-count calls bodies that change nothing.
 */
#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessor::setKnobMode (int, bool) {}
void KavrolAudioProcessor::regenerateSlicePattern() {}
void KavrolAudioProcessor::queueSequencerNumSteps (int) {}
