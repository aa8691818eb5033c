#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

juce::ValueTree KavrolAudioProcessorEditor::captureSampleState()
{
    juce::ValueTree tree ("SampleState");
    tree.setProperty ("sourceBPM", (double) getParameterValue ("sourceBPM"), nullptr);
    tree.setProperty ("pitchPreserve", getParameterValue ("pitchPreserve") > 0.5f, nullptr);
    tree.setProperty ("playbackMode", (double) getParameterValue ("playbackMode"), nullptr);
    tree.setProperty ("numSlices", (double) getParameterValue ("numSlices"), nullptr);
    tree.setProperty ("sequencerStepDuration", (double) getParameterValue ("sequencerStepDuration"), nullptr);
    tree.setProperty ("sliceMode", autoSliceMode == 1 ? "auto" : "even", nullptr);
    return tree;
}

void KavrolAudioProcessorEditor::applySampleState (const juce::ValueTree&)
{
}

void KavrolAudioProcessorEditor::saveSliceState (bool)
{
}

juce::PropertiesFile::Options KavrolAudioProcessorEditor::getSettingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "KAVROL";
    options.filenameSuffix = ".settings";
    options.folderName = "KAVROL";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::String KavrolAudioProcessorEditor::getSlicePositionsText()
{
    return {};
}

void KavrolAudioProcessorEditor::loadSettings()
{
}

void KavrolAudioProcessorEditor::saveSettings()
{
}
