#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

bool KavrolAudioProcessorEditor::isPerSampleParameter (const juce::String& parameterID)
{
    return parameterID == "sourceBPM" || parameterID == "pitchPreserve" || parameterID == "playbackMode"
        || parameterID == "numSlices";
}

bool KavrolAudioProcessorEditor::isSequencerStateParameter (const juce::String& parameterID)
{
    return parameterID == "sequencerEnabled";
}

void KavrolAudioProcessorEditor::presetButtonClicked (int)
{
}

void KavrolAudioProcessorEditor::initialisePresetSlot (int)
{
}

void KavrolAudioProcessorEditor::selectPreset (int slot)
{
    activePreset = juce::jlimit (1, 8, slot);
    optionsDialog.showPreset (activePreset);
}

void KavrolAudioProcessorEditor::storeCurrentPreset (bool)
{
}

void KavrolAudioProcessorEditor::storeCurrentCCPreset()
{
}

void KavrolAudioProcessorEditor::selectCCPreset (int slot)
{
    activeCCPreset = juce::jlimit (1, 8, slot);
    optionsDialog.showCCPreset (activeCCPreset);
}

void KavrolAudioProcessorEditor::applyCCPreset (const juce::ValueTree&)
{
}

juce::ValueTree KavrolAudioProcessorEditor::captureCCMappings()
{
    return processor.ccMappingManager.createMappingsTree();
}

void KavrolAudioProcessorEditor::applyPresetData (const PresetData&)
{
}

void KavrolAudioProcessorEditor::applyParameterTree (const juce::ValueTree&)
{
}

PresetData KavrolAudioProcessorEditor::createDefaultPresetData()
{
    return {};
}

void KavrolAudioProcessorEditor::setSnapshotParameter (PresetData&, const juce::String&, float)
{
}

PresetData KavrolAudioProcessorEditor::captureCurrentPresetData()
{
    return {};
}

juce::ValueTree KavrolAudioProcessorEditor::captureParameterTree()
{
    return {};
}

juce::ValueTree KavrolAudioProcessorEditor::captureOnsetSettings()
{
    juce::ValueTree tree ("OnsetSettings");
    tree.setProperty ("method", juce::String (optionsDialog.getOnsetMethodName()), nullptr);
    tree.setProperty ("optimize", optionsDialog.getOptimize(), nullptr);
    tree.setProperty ("optimizeWindowMs", optionsDialog.getOptimizeWindowMs(), nullptr);
    tree.setProperty ("consensusCluster", (int) optionsDialog.getConsensusCluster(), nullptr);
    tree.setProperty ("useMinimumSpacing", optionsDialog.getUseMinimumSpacing(), nullptr);
    tree.setProperty ("minimumSpacingMs", optionsDialog.getMinimumSpacingMs(), nullptr);
    return tree;
}

void KavrolAudioProcessorEditor::applyOnsetSettings (const juce::ValueTree&)
{
}

void KavrolAudioProcessorEditor::initialisePresets (bool)
{
}

void KavrolAudioProcessorEditor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
{
}

void KavrolAudioProcessorEditor::handleSettingsChanged()
{
}

void KavrolAudioProcessorEditor::updateTooltipSetting()
{
    if (tooltipWindow != nullptr)
        tooltipWindow->setMillisecondsBeforeTipAppears (optionsDialog.getDisableTooltips() ? 999999999 : 700);
}
