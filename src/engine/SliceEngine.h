#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// Placeholder slice player (replaced by the full engine).
class SliceEngine
{
public:
    juce::CriticalSection lock;
};
