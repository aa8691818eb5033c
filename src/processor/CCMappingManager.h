#pragma once

#include <juce_core/juce_core.h>

// Placeholder: maps the mappable controls to MIDI CC numbers (filled in with learn support).
class CCMappingManager
{
public:
    CCMappingManager() = default;
};
