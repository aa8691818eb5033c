#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessor::handleControlChange (int, int) {}
