#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// An integer parameter the host offers no automation lane for.
class NonAutomatableIntParameter : public juce::AudioParameterInt
{
public:
    using juce::AudioParameterInt::AudioParameterInt;
    ~NonAutomatableIntParameter() override = default;
    bool isAutomatable() const override { return false; }
};
