#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <functional>
#include <string>

#include "processor/CCMappingManager.h"
#include "ui/look/ThemeColours.h"

// Placeholder until the settings panel lands: holds the onset settings and tooltip switch.
class OptionsDialog : public juce::Component
{
public:
    OptionsDialog (juce::AudioProcessorValueTreeState& s, CCMappingManager& m) : state (s), ccMappings (m) {}

    std::function<void()> onSettingsChanged;
    std::function<void (int)> onPresetSelected;
    std::function<void (int)> onInitializePreset;
    std::function<void (int)> onCCPresetSelected;

    void showPreset (int n) { activePresetSlot = juce::jlimit (1, 8, n); }
    void showCCPreset (int n) { activeCCPresetSlot = juce::jlimit (1, 8, n); }
    std::string getOnsetMethodName() const { return method; }
    void setOnsetMethodByName (const juce::String& name) { method = name.toStdString(); }
    bool getOptimize() const { return optimize; }
    void setOptimize (bool b) { optimize = b; }
    double getOptimizeWindowMs() const { return optimizeWindowMs; }
    void setOptimizeWindowMs (double v) { optimizeWindowMs = v; }
    int getConsensusCluster() const { return consensusCluster; }
    void setConsensusCluster (int v) { consensusCluster = v; }
    bool getUseMinimumSpacing() const { return useMinimumSpacing; }
    void setUseMinimumSpacing (bool b) { useMinimumSpacing = b; }
    double getMinimumSpacingMs() const { return minimumSpacingMs; }
    void setMinimumSpacingMs (double v) { minimumSpacingMs = v; }
    bool getDisableTooltips() const { return disableTooltips; }
    void setDisableTooltips (bool b) { disableTooltips = b; }
    void setColourScheme (const ThemeColours& c) { colours = c; repaint(); }
    void applyColourScheme() {}
    void updateMappingLabels() {}

    juce::AudioProcessorValueTreeState& state;
    CCMappingManager& ccMappings;
    int activePresetSlot = 1, activeCCPresetSlot = 1;
    std::string method = "hfc";
    bool optimize = true, useMinimumSpacing = true, disableTooltips = false;
    double optimizeWindowMs = 10.0, minimumSpacingMs = 80.0;
    int consensusCluster = 3;
    ThemeColours colours;
};
