#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <array>
#include <atomic>

#include "processor/ParameterIds.h"

// The parameter objects and raw value pointers of every parameter, fetched once when the
// processor is made, so that the audio thread reads a parameter through an array index
// instead of a search by name. The pointers stay valid for the life of the state they
// came from (the state owns its parameters and never replaces them).
class ParameterHandles
{
public:
    /** Resolves every id of ParameterIds. Throws std::logic_error naming the id when the
        state does not hold one of them: a layout and an id table that disagree stop the
        processor from being made at all, in every build. */
    explicit ParameterHandles (juce::AudioProcessorValueTreeState& state);

    /** Plain (raw) value of a parameter. */
    float raw (ParameterIndex index) const noexcept { return values[(size_t) index]->load(); }
    /** A switch read from its raw value (above 0.5). */
    bool rawOn (ParameterIndex index) const noexcept { return raw (index) > 0.5f; }
    /** A switch read from the parameter's own normalised value (above 0.5), which runs ahead
        of the raw value when a change was set directly. */
    bool isOn (ParameterIndex index) const noexcept { return parameters[(size_t) index]->getValue() > 0.5f; }

    juce::RangedAudioParameter& parameter (ParameterIndex index) const noexcept { return *parameters[(size_t) index]; }

private:
    std::array<juce::RangedAudioParameter*, numParameters> parameters {};
    std::array<std::atomic<float>*, numParameters> values {};

    JUCE_DECLARE_NON_COPYABLE (ParameterHandles)
};
