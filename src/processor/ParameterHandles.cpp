/*
 * Resolves each id once into the slot of its ParameterIndex; the first id missing from the state
 * throws, so no half-filled table is ever used.
 */
#include "processor/ParameterHandles.h"

#include <stdexcept>
#include <string>

ParameterHandles::ParameterHandles (juce::AudioProcessorValueTreeState& state)
{
    for (size_t i = 0; i < numParameters; ++i)
    {
        const char* id = allParameterIds[i];
        parameters[i] = state.getParameter (id);
        values[i] = state.getRawParameterValue (id);

        if (parameters[i] == nullptr || values[i] == nullptr)
            throw std::logic_error (std::string ("parameter layout has no parameter \"") + id + "\"");
    }
}
