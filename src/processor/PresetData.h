#pragma once

#include <juce_data_structures/juce_data_structures.h>

// One preset slot: a parameter-state snapshot, the onset-detection settings,
// the CC mapping table and the tooltip switch. Any of the trees may be invalid.
struct PresetData
{
    juce::ValueTree parameters;
    juce::ValueTree onsetSettings;
    juce::ValueTree ccMappings;
    bool disableTooltips = false;
};

// One CC-preset slot: a CC mapping table ("CCMappings" tree) or an invalid tree.
struct CCPresetData
{
    juce::ValueTree ccMappings;
};
