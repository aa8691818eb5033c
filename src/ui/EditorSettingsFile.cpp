#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"
#include "io/UntrustedInput.h"
#include "processor/ParameterIds.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace
{
    const juce::String slicePositionsKey ("slicePositions");
    const juce::String disableTooltipsKey ("disableTooltips");
    const juce::String activePresetKey ("activePreset");
    const juce::String activeCCPresetKey ("activeCCPreset");

    // The settings file is a few lines; anything far bigger is not one of ours.
    constexpr juce::int64 maxSettingsFileBytes = (juce::int64) 1024 * 1024;
    // It holds four values. The framework's properties reader looks up every value among
    // those before it, so a file of many thousands would hold the start for a long time.
    constexpr int maxSettingsValues = 256;

    // The framework's properties reader trusts its file. A settings file that is missing
    // is fine (it reads as empty); one that exists is read only when it is XML that the
    // guarded reader accepts, since a damaged file could otherwise overrun the parser.
    bool isSettingsFileSafeToRead (const juce::File& file)
    {
        if (! file.exists())
            return true;

        juce::MemoryBlock bytes;
        if (! UntrustedInput::readFileWithCap (file, maxSettingsFileBytes, bytes))
            return false;

        if (bytes.getSize() == 0)
            return true;

        // The framework's reader crashes on text followed by an element inside a value.
        const auto doc = UntrustedInput::parseXml (bytes.getData(), bytes.getSize(), (size_t) maxSettingsFileBytes);
        return doc != nullptr && doc->getNumChildElements() <= maxSettingsValues
               && ! UntrustedInput::hasTextBeforeElement (*doc);
    }

    // A settings file that cannot be read safely is moved aside (never replaced unseen),
    // with one line saying where; true when the place is free for a new file.
    bool setAsideUnreadableSettingsFile (const juce::File& file)
    {
        if (isSettingsFileSafeToRead (file))
            return true;

        const auto movedTo = UntrustedInput::setAside (file);

        // A file that cannot be moved is met again at every save: said once.
        static juce::String reportedUnmovable;
        if (movedTo == juce::File() && std::exchange (reportedUnmovable, file.getFullPathName()) == file.getFullPathName())
            return false;

        juce::Logger::writeToLog ("KAVROL: the settings file " + file.getFullPathName() + " could not be read; "
                                  + (movedTo != juce::File() ? "it was moved to " + movedTo.getFullPathName()
                                                                   + ", and the settings start from their defaults."
                                                             : juce::String ("it could not be moved aside, and no settings will be saved.")));
        return movedTo != juce::File() && isSettingsFileSafeToRead (file);
    }
}

//==============================================================================
juce::ValueTree KavrolAudioProcessorEditor::captureSampleState()
{
    juce::ValueTree tree ("SampleState");
    tree.setProperty (ParameterIds::sourceBPM, (double) getParameterValue (ParameterIds::sourceBPM), nullptr);
    tree.setProperty (ParameterIds::pitchPreserve, getParameterValue (ParameterIds::pitchPreserve) > 0.5f, nullptr);
    tree.setProperty (ParameterIds::playbackMode, (double) getParameterValue (ParameterIds::playbackMode), nullptr);
    tree.setProperty (ParameterIds::numSlices, (double) getParameterValue (ParameterIds::numSlices), nullptr);
    tree.setProperty (ParameterIds::sequencerStepDuration, (double) getParameterValue (ParameterIds::sequencerStepDuration), nullptr);
    tree.setProperty ("sliceMode", autoSliceMode == 1 ? "auto" : "even", nullptr);
    return tree;
}

void KavrolAudioProcessorEditor::applySampleState (const juce::ValueTree& tree)
{
    if (! tree.isValid())
        return;

    const juce::ScopedValueSetter<bool> suppress (suppressPresetCapture, true);

    // Any tree type is read: the import trees carry only some of these.
    for (auto* id : { ParameterIds::sourceBPM, ParameterIds::pitchPreserve, ParameterIds::playbackMode, ParameterIds::numSlices, ParameterIds::sequencerStepDuration })
    {
        if (! tree.hasProperty (id))
            continue;

        auto* parameter = processor.valueTreeState.getParameter (id);
        if (parameter == nullptr)
            continue;

        const auto& stored = tree[id];
        const double number = stored.isString() ? UntrustedInput::readDouble (stored.toString()) : (double) stored;
        const double plain = std::strcmp (id, ParameterIds::pitchPreserve) == 0 ? (number != 0.0 || stored.toString().trim().equalsIgnoreCase ("true") ? 1.0 : 0.0)
                                                                   : number;
        if (! std::isfinite (plain))
            continue;

        const auto& range = parameter->getNormalisableRange();
        const auto clamped = juce::jlimit ((double) range.start, (double) range.end, plain);
        parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, parameter->convertTo0to1 ((float) clamped)));
    }

    if (tree.hasProperty ("sliceMode"))
        autoSliceMode = tree["sliceMode"].toString().equalsIgnoreCase ("auto") ? 1 : 0;
}

void KavrolAudioProcessorEditor::applyRememberedStateOfProcessorSample()
{
    PersistedSliceData remembered;
    if (loadedContentKey.isEmpty() || ! SlicePersistence::loadSliceData (loadedContentKey, remembered)
        || ! remembered.parameterState.isValid())
        return;

    // The boundaries (and with them the slice count) are the ones the processor holds.
    auto tree = remembered.parameterState.createCopy();
    tree.removeProperty (ParameterIds::numSlices, nullptr);

    // A restored state carries this sample's parameter values as they were last, newer
    // than or equal to the remembered ones; only how it was sliced is not among them.
    if (processor.stateRestored)
        for (auto* id : { ParameterIds::sourceBPM, ParameterIds::pitchPreserve, ParameterIds::playbackMode, ParameterIds::sequencerStepDuration })
            tree.removeProperty (id, nullptr);

    applySampleState (tree);
}

void KavrolAudioProcessorEditor::rememberTunnelOrigin()
{
    if (loadedFilePath.isEmpty())
    {
        processor.clearTunnelOrigin();
        return;
    }

    KavrolAudioProcessor::TunnelOrigin origin;
    origin.path = loadedFilePath;
    origin.slicePositions = processor.sliceEngine.getSlicePositions();
    for (auto* id : { ParameterIds::sourceBPM, ParameterIds::pitchPreserve, ParameterIds::playbackMode, ParameterIds::numSlices, ParameterIds::sequencerStepDuration })
        if (processor.valueTreeState.getParameter (id) != nullptr)
            origin.sampleParameters.set (id, (double) getParameterValue (id));

    processor.setTunnelOrigin (std::move (origin));
}

void KavrolAudioProcessorEditor::returnToTunnelOrigin()
{
    const auto origin = processor.getTunnelOrigin();
    if (! origin.has_value())
        return;

    // The origin is forgotten once its sample is installed again (or cannot be).
    if (! juce::File::isAbsolutePath (origin->path) || ! loadFile (juce::File (origin->path)))
        processor.clearTunnelOrigin();
}

void KavrolAudioProcessorEditor::saveSliceState (bool forced)
{
    if (loadedContentKey.isEmpty() || suppressPresetCapture)
        return;

    auto& engine = processor.sliceEngine;
    int delayMs = forced ? 100 : (engine.isPlaying() ? 5000 : 1000);

    // A save for another sample, or one after the last was written, starts a new wait.
    const auto now = juce::Time::getMillisecondCounter();
    if (! slicePersistence.isSavePending() || sliceSaveRequestKey != loadedContentKey)
    {
        sliceSaveFirstRequestMs = now;
        sliceSaveRequestKey = loadedContentKey;
    }

    // While playing, BREAK flips effect switches many times a second and each flip asks
    // again: the debounce alone would keep moving the write away for ever. The first
    // request of a pending save bounds it.
    const auto waitedMs = (juce::int64) (now - sliceSaveFirstRequestMs);
    const auto remainingMs = (juce::int64) maxSliceSaveWaitMs - waitedMs;
    delayMs = (int) juce::jmin ((juce::int64) delayMs, juce::jmax ((juce::int64) 0, remainingMs));

    int count = 0;
    const auto positions = processor.getSliceBoundaries (&count);

    slicePersistence.setDebounceMs (delayMs);
    // A pending save of another sample is written by the persistence before this one.
    slicePersistence.scheduleSave (loadedContentKey, positions, captureSampleState(), juce::ValueTree());

    if (remainingMs <= SlicePersistence::minimumDebounceMs)
        slicePersistence.saveNow();
}

//==============================================================================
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
    int count = 0;
    const auto positions = processor.getSliceBoundaries (&count);
    return count < 0 ? juce::String() : SlicePersistence::positionsToText (positions);
}

void KavrolAudioProcessorEditor::loadSettings()
{
    const auto options = getSettingsFileOptions();
    std::unique_ptr<juce::PropertiesFile> settings;

    // An unreadable file gives the defaults, as a missing one does; it is kept aside.
    if (setAsideUnreadableSettingsFile (options.getDefaultFile()))
        settings = std::make_unique<juce::PropertiesFile> (options);

    auto readValue = [&settings] (const juce::String& key) -> juce::var
    {
        if (settings == nullptr || ! settings->containsKey (key))
            return {};
        return settings->getValue (key);
    };

    const auto tooltips = readValue (disableTooltipsKey);
    optionsDialog.setDisableTooltips (! tooltips.isVoid()
                                      && (PresetStore::readInteger (tooltips) != 0
                                          || tooltips.toString().trim().equalsIgnoreCase ("true")));
    updateTooltipSetting();

    const bool hadInstancePresets = processor.hasInstancePresets();

    if (hadInstancePresets)
    {
        activePreset = processor.getActivePreset();
        activeCCPreset = processor.getActiveCCPreset();
    }
    else
    {
        const auto preset = readValue (activePresetKey);
        const auto ccPreset = readValue (activeCCPresetKey);
        activePreset = PresetStore::clampSlot (preset.isVoid() ? activePreset : PresetStore::readInteger (preset));
        activeCCPreset = PresetStore::clampSlot (ccPreset.isVoid() ? 1 : PresetStore::readInteger (ccPreset));
    }

    optionsDialog.showPreset (activePreset);
    optionsDialog.showCCPreset (activeCCPreset);

    if (! hadInstancePresets)
        initialisePresets (processor.stateRestored);

    selectPreset (activePreset);
    selectCCPreset (activeCCPreset);

    if (processor.sliceEngine.currentBuffer.getNumSamples() > 0 && processor.loadedFilePath.isNotEmpty())
    {
        loadedFilePath = processor.loadedFilePath;

        // The key the processor's own load read with the sample: the file is not read
        // again here.
        const juce::File file (loadedFilePath);
        if (juce::File::isAbsolutePath (loadedFilePath) && file.existsAsFile())
        {
            loadedContentKey = processor.loadedContentKey;
            // Before anything can save this sample's slice data again.
            applyRememberedStateOfProcessorSample();
        }

        updateNavigationButtons();
        updateFileScrubSlider();
    }
}

void KavrolAudioProcessorEditor::saveSettings()
{
    const auto options = getSettingsFileOptions();
    const auto file = options.getDefaultFile();

    // A file that cannot be read safely is set aside rather than read or replaced; when it
    // cannot be moved, nothing is written.
    if (! setAsideUnreadableSettingsFile (file))
        return;

    juce::PropertiesFile settings (options);
    settings.setValue (slicePositionsKey, getSlicePositionsText());
    settings.setValue (disableTooltipsKey, optionsDialog.getDisableTooltips());
    settings.setValue (activePresetKey, activePreset);
    settings.setValue (activeCCPresetKey, activeCCPreset);
    settings.saveIfNeeded();
}
