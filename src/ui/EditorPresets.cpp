/*
 * Keeps the editor's sound presets and CC-mapping presets in step with the slots the processor
 * holds. Selecting a slot takes its data from the instance, else from its file through
 * PresetStore, else from the defaults; it applies that data and stores it back in the instance.
 * Applying writes parameters from a tree that may hold normalised or plain values, then onset
 * settings, CC mappings and the tooltip choice; capturing builds the same shape from the live
 * state, without per-sample or sequencer-state parameters. The flags isApplyingPreset,
 * suppressPresetCapture and isApplyingCCPreset stop changes made by applying from being captured
 * back into the active slot, and both change listeners at the end check them. Only
 * storeCurrentPreset writes a preset file, and only when asked to.
 */
#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/ParameterIds.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"
#include "io/UntrustedInput.h"

#include <cmath>
#include <functional>

namespace
{
    // Identifiers shared by the capture and apply paths below, so a captured tree is read back
    // under the same names.
    const juce::Identifier idProperty ("id");
    const juce::Identifier valueProperty ("value");
    const juce::Identifier actualValueProperty ("actualValue");
    const juce::Identifier loadedFileProperty ("loadedFile");
    const juce::Identifier slicePositionsProperty ("slicePositions");
    const juce::Identifier parametersType ("Parameters");
    const juce::Identifier onsetSettingsType ("OnsetSettings");

    // Visits the node and then its children in order, depth first. The visitor returns
    // false to leave out the node's children.
    void walkTree (juce::ValueTree node, const std::function<bool (juce::ValueTree&)>& visit)
    {
        if (! visit (node))
            return;

        for (int i = 0; i < node.getNumChildren(); ++i)
            walkTree (node.getChild (i), visit);
    }

    // A number of a tree that may come from a file, where it is text: over-long numbers
    // read as 0 rather than reaching the framework's reader.
    double readNumber (const juce::var& value)
    {
        return value.isString() ? UntrustedInput::readDouble (value.toString()) : (double) value;
    }

    // A plain value of the parameter's own unit as a normalised one, clamped to the range.
    float plainToNormalised (const juce::RangedAudioParameter& parameter, double plain)
    {
        // The plain value is clamped before conversion so it lands at an end of the range; for
        // example, with a range of 0 to 100 a plain 150 becomes 100 and then 1.0.
        const auto& range = parameter.getNormalisableRange();
        const auto clamped = juce::jlimit ((double) range.start, (double) range.end, plain);
        return juce::jlimit (0.0f, 1.0f, parameter.convertTo0to1 ((float) clamped));
    }
}

bool KavrolAudioProcessorEditor::isPerSampleParameter (const juce::String& parameterID)
{
    // These four describe the loaded sample, so applying and capturing presets both skip them.
    return parameterID == ParameterIds::sourceBPM || parameterID == ParameterIds::pitchPreserve || parameterID == ParameterIds::playbackMode
        || parameterID == ParameterIds::numSlices;
}

bool KavrolAudioProcessorEditor::isSequencerStateParameter (const juce::String& parameterID)
{
    // Whether the sequencer runs, and whether a tunnel is held open, are momentary
    // states rather than a sound: a preset applied at start-up must not start either.
    return parameterID == ParameterIds::sequencerEnabled || parameterID == ParameterIds::tunnelEnabled;
}

//==============================================================================
void KavrolAudioProcessorEditor::presetButtonClicked (int slot)
{
    // A click on another slot, or any click while a preset is being applied, only switches slot
    // and then runs saveSettings.
    if (slot != activePreset || isApplyingPreset)
    {
        selectPreset (slot);
        saveSettings();
        return;
    }

    // The active slot clicked again keeps what is heard now, in the instance and on disk,
    // and stays lit (the click has just toggled its button off).
    storeCurrentPreset (true);
    optionsDialog.showPreset (activePreset);
}

void KavrolAudioProcessorEditor::initialisePresetSlot (int slot)
{
    // An out-of-range slot number is clamped, so it resets the nearest valid slot instead of
    // failing.
    slot = PresetStore::clampSlot (slot);
    processor.storePresetSlot (slot, defaultPresetData);

    // Only the active slot is heard, so only then are the defaults applied at once and the active
    // slot announced again.
    if (slot == activePreset)
    {
        applyPresetData (defaultPresetData);
        processor.setActivePreset (activePreset);
    }
}

void KavrolAudioProcessorEditor::selectPreset (int slot)
{
    // activePreset changes before any data is applied, so anything stored from here on goes to the
    // new slot.
    activePreset = PresetStore::clampSlot (slot);
    optionsDialog.showPreset (activePreset);
    processor.setActivePreset (activePreset);

    // Lookup order: the instance's copy, then the slot's file, then the defaults.
    auto data = processor.getPresetSlot (activePreset);

    if (! data.has_value())
        data = PresetStore::loadPreset (activePreset);

    const PresetData applied = data.has_value() ? *data : defaultPresetData;
    applyPresetData (applied);

    // A slot read from its file, or filled with the defaults, lives in the instance from now on.
    processor.storePresetSlot (activePreset, applied);
}

void KavrolAudioProcessorEditor::storeCurrentPreset (bool writeFile)
{
    // While a preset is applied the state is half old and half new, so nothing is captured then.
    if (suppressPresetCapture || isApplyingPreset)
        return;

    // A single snapshot feeds both the instance and the file, so the two agree.
    const auto snapshot = captureCurrentPresetData();
    processor.storePresetSlot (activePreset, snapshot);
    processor.setActivePreset (activePreset);

    if (writeFile)
        PresetStore::savePreset (activePreset, snapshot);
}

void KavrolAudioProcessorEditor::storeCurrentCCPreset()
{
    // Same guard as for sound presets: no capture while a CC preset is being applied.
    if (suppressPresetCapture || isApplyingCCPreset)
        return;

    processor.storeCCPresetSlot (activeCCPreset, captureCCMappings());
    processor.setActiveCCPreset (activeCCPreset);
}

void KavrolAudioProcessorEditor::selectCCPreset (int slot)
{
    activeCCPreset = PresetStore::clampSlot (slot);
    optionsDialog.showCCPreset (activeCCPreset);
    processor.setActiveCCPreset (activeCCPreset);

    auto data = processor.getCCPresetSlot (activeCCPreset);

    if (! data.has_value())
        data = PresetStore::loadCCPreset (activeCCPreset);

    // A slot with no data falls back to the default mappings; an invalid tree leaves the table
    // unchanged in applyCCPreset but is still stored for the slot.
    const auto mappings = data.has_value() ? data->ccMappings : defaultCCPresetData.ccMappings;
    applyCCPreset (mappings);
    processor.storeCCPresetSlot (activeCCPreset, mappings);
}

void KavrolAudioProcessorEditor::applyCCPreset (const juce::ValueTree& mappings)
{
    isApplyingCCPreset = true;
    // One count per apply. For example, two quick applies raise it to 2; the first queued message
    // drops it to 1 and the guard stays up, and the second drops it to 0 and lowers it.
    ++pendingCCPresetApplyMessages;

    if (mappings.isValid())
        processor.ccMappingManager.loadMappingsFromTree (mappings);

    // The table's change reaches the settings panel as a posted refresh, which then
    // reports a settings change; this message is queued behind it, so that report still
    // finds the guard up and does not store the table into the active CC slot again.
    // Only the last of several quick applies lowers the guard.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this)]
    {
        // The editor may be gone by the time the message runs; the SafePointer is then null.
        if (safeThis == nullptr)
            return;

        if (--safeThis->pendingCCPresetApplyMessages <= 0)
        {
            // Reset to 0 so the count cannot go negative and block later applies.
            safeThis->pendingCCPresetApplyMessages = 0;
            safeThis->isApplyingCCPreset = false;
        }
    });

    optionsDialog.showCCPreset (activeCCPreset);
}

juce::ValueTree KavrolAudioProcessorEditor::captureCCMappings()
{
    return processor.ccMappingManager.createMappingsTree();
}

//==============================================================================
void KavrolAudioProcessorEditor::applyPresetData (const PresetData& data)
{
    // The setter restores the flag's earlier value when the method returns.
    const juce::ScopedValueSetter<bool> applying (isApplyingPreset, true);

    // Parameters go first, then onset settings, CC mappings (only when the tree is valid) and the
    // tooltip choice.
    applyParameterTree (data.parameters);

    if (data.onsetSettings.isValid())
        applyOnsetSettings (data.onsetSettings);

    if (data.ccMappings.isValid())
        processor.ccMappingManager.loadMappingsFromTree (data.ccMappings);

    optionsDialog.setDisableTooltips (data.disableTooltips);
    // Reads the choice just set on the dialog back out to set the tooltip delay.
    updateTooltipSetting();
}

void KavrolAudioProcessorEditor::applyParameterTree (const juce::ValueTree& tree)
{
    if (! tree.isValid())
        return;

    // Parameter changes call the state listeners; with this flag up, valueTreePropertyChanged
    // returns before capturing anything.
    const juce::ScopedValueSetter<bool> suppress (suppressPresetCapture, true);

    // A slot's tree may arrive wrapped in one or two "Parameters" nodes.
    auto root = tree;
    // The descent runs at most twice and only into the first child of a non-empty "Parameters"
    // node; for example, Parameters > Parameters > parameter nodes reaches the inner node.
    for (int level = 0; level < 2; ++level)
        if (root.hasType (parametersType) && root.getNumChildren() > 0)
            root = root.getChild (0);

    walkTree (root, [this] (juce::ValueTree& node)
    {
        const auto id = node[idProperty].toString();

        // Nodes without an id are containers; returning true keeps the walk going into their
        // children.
        if (! node.hasProperty (idProperty) || id.isEmpty() || isPerSampleParameter (id)
            || isSequencerStateParameter (id))
            return true;

        auto* parameter = processor.valueTreeState.getParameter (id);
        if (parameter == nullptr)
            return true;

        double normalised = 0.0;

        // actualValue is preferred because it is in plain units and is clamped against the
        // parameter's current range.
        if (node.hasProperty (actualValueProperty))
        {
            const auto plain = readNumber (node[actualValueProperty]);
            if (! std::isfinite (plain))
                return true;
            normalised = plainToNormalised (*parameter, plain);
        }
        else
        {
            // A node with neither property gives 0.0, the bottom of the parameter's range.
            const auto v = node.hasProperty (valueProperty) ? readNumber (node[valueProperty]) : 0.0;
            if (! std::isfinite (v))
                return true;
            // Outside 0..1 it can only be a plain value of the parameter's own unit.
            normalised = (v < 0.0 || v > 1.0) ? plainToNormalised (*parameter, v) : v;
        }

        // The host is told of each change, as with a user edit.
        parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, (float) normalised));
        return true;
    });
}

PresetData KavrolAudioProcessorEditor::createDefaultPresetData()
{
    PresetData data;

    if (processor.defaultState.isValid())
    {
        // A copy, so filling in defaults never alters the processor's default state.
        data.parameters = processor.defaultState.createCopy();

        walkTree (data.parameters, [this] (juce::ValueTree& node)
        {
            if (! node.hasProperty (idProperty))
                return true;

            const auto id = node[idProperty].toString();
            // Returning false skips this node's children; the node itself stays in the tree, and
            // applyParameterTree skips it by id.
            if (isSequencerStateParameter (id))
                return false;

            if (auto* parameter = processor.valueTreeState.getParameter (id))
            {
                const float normalised = parameter->getDefaultValue();
                node.setProperty (valueProperty, normalised, nullptr);
                // Both properties are written, in the same shape captureParameterTree produces.
                node.setProperty (actualValueProperty, parameter->convertFrom0to1 (normalised), nullptr);
            }

            return true;
        });
    }

    data.onsetSettings = captureOnsetSettings();
    data.disableTooltips = false;

    // These six start at a plain 0 in the default preset, overriding their parameters' own
    // defaults.
    for (auto* id : { ParameterIds::outputVolume, ParameterIds::decimation, ParameterIds::stutterVolStart, ParameterIds::stutterVolEnd, ParameterIds::stutterPitchStart,
                      ParameterIds::stutterPitchEnd })
        setSnapshotParameter (data, id, 0.0f);

    // No mappings: applying the defaults leaves the CC table as it is.
    return data;
}

void KavrolAudioProcessorEditor::setSnapshotParameter (PresetData& data, const juce::String& parameterID,
                                                       float plainValue)
{
    auto* parameter = processor.valueTreeState.getParameter (parameterID);
    // Does nothing when the parameter or the tree is missing; only the first node with this id is
    // changed.
    if (parameter == nullptr || ! data.parameters.isValid())
        return;

    const float normalised = parameter->convertTo0to1 (plainValue);
    bool found = false;

    walkTree (data.parameters, [&] (juce::ValueTree& node)
    {
        // walkTree still visits siblings after a false return, so this check ends the work once
        // the node is found.
        if (found)
            return false;

        if (node.hasProperty (idProperty) && node[idProperty].toString() == parameterID)
        {
            node.setProperty (valueProperty, normalised, nullptr);
            // The plain value is kept too, so applyParameterTree uses it in preference to the
            // normalised one.
            node.setProperty (actualValueProperty, plainValue, nullptr);
            found = true;
            return false;
        }

        return true;
    });
}

PresetData KavrolAudioProcessorEditor::captureCurrentPresetData()
{
    PresetData data;
    data.parameters = captureParameterTree();
    data.onsetSettings = captureOnsetSettings();
    // The CC table travels with the sound preset; applyPresetData loads it back only when it is
    // valid.
    data.ccMappings = processor.ccMappingManager.createMappingsTree();
    data.disableTooltips = optionsDialog.getDisableTooltips();
    return data;
}

juce::ValueTree KavrolAudioProcessorEditor::captureParameterTree()
{
    // copyState gives a copy, so the edits below do not touch the live state.
    auto copy = processor.valueTreeState.copyState();
    if (! copy.isValid())
        return copy;

    walkTree (copy, [this] (juce::ValueTree& node)
    {
        if (! node.hasProperty (idProperty))
            return true;

        const auto id = node[idProperty].toString();
        if (isSequencerStateParameter (id))
            return false;

        if (auto* parameter = processor.valueTreeState.getParameter (id))
            node.setProperty (actualValueProperty, parameter->convertFrom0to1 (parameter->getValue()), nullptr);

        return true;
    });

    // Top-level properties tied to the loaded sample, not to a sound.
    copy.removeProperty (loadedFileProperty, nullptr);
    copy.removeProperty (slicePositionsProperty, nullptr);

    // The per-sample values travel with the sample, and whether the sequencer runs is
    // never part of a sound: neither is kept in a preset. Nor is anything that is not a
    // parameter.
    for (int i = copy.getNumChildren(); --i >= 0;)
    {
        // The loop runs from the last child down, so removing child i does not shift the children
        // still to be checked.
        const auto child = copy.getChild (i);
        const auto id = child[idProperty].toString();

        if (! child.hasProperty (idProperty) || isPerSampleParameter (id) || isSequencerStateParameter (id))
            copy.removeChild (i, nullptr);
    }

    return copy;
}

juce::ValueTree KavrolAudioProcessorEditor::captureOnsetSettings()
{
    // Keys here must match the ones applyOnsetSettings reads back.
    juce::ValueTree tree (onsetSettingsType);
    tree.setProperty ("method", juce::String (optionsDialog.getOnsetMethodName()), nullptr);
    tree.setProperty ("optimize", optionsDialog.getOptimize(), nullptr);
    tree.setProperty ("optimizeWindowMs", optionsDialog.getOptimizeWindowMs(), nullptr);
    // Stored as an integer and read back through PresetStore::readInteger.
    tree.setProperty ("consensusCluster", (int) optionsDialog.getConsensusCluster(), nullptr);
    tree.setProperty ("useMinimumSpacing", optionsDialog.getUseMinimumSpacing(), nullptr);
    tree.setProperty ("minimumSpacingMs", optionsDialog.getMinimumSpacingMs(), nullptr);
    return tree;
}

void KavrolAudioProcessorEditor::applyOnsetSettings (const juce::ValueTree& tree)
{
    // A tree of any other type is ignored as a whole.
    if (! tree.isValid() || ! tree.hasType (onsetSettingsType))
        return;

    // Keeps the dialog's setters from having the active slot captured while they run.
    const juce::ScopedValueSetter<bool> suppress (suppressPresetCapture, true);

    // Numbers from a file may be text; anything that is not a finite number is left out.
    auto readFiniteNumber = [&tree] (const char* key, double& result)
    {
        const auto value = readNumber (tree[key]);
        if (! std::isfinite (value))
            return false;
        result = value;
        return true;
    };

    double number = 0.0;

    // Each key is applied only when present, so a partial tree leaves the other settings as they
    // are.
    if (tree.hasProperty ("method"))
        optionsDialog.setOnsetMethodByName (tree["method"].toString());
    if (tree.hasProperty ("optimize"))
        optionsDialog.setOptimize (PresetStore::readBoolean (tree["optimize"]));
    // A non-finite or unreadable number leaves that setting unchanged.
    if (tree.hasProperty ("optimizeWindowMs") && readFiniteNumber ("optimizeWindowMs", number))
        optionsDialog.setOptimizeWindowMs (number);
    if (tree.hasProperty ("consensusCluster"))
        optionsDialog.setConsensusCluster (PresetStore::readInteger (tree["consensusCluster"]));
    if (tree.hasProperty ("useMinimumSpacing"))
        optionsDialog.setUseMinimumSpacing (PresetStore::readBoolean (tree["useMinimumSpacing"]));
    if (tree.hasProperty ("minimumSpacingMs") && readFiniteNumber ("minimumSpacingMs", number))
        optionsDialog.setMinimumSpacingMs (number);
}

void KavrolAudioProcessorEditor::initialisePresets (bool captureActiveSlots)
{
    // Slots the instance already holds are never overwritten from disk.
    if (processor.hasInstancePresets())
        return;

    for (int slot = PresetStore::firstSlot; slot <= PresetStore::lastSlot; ++slot)
    {
        PresetData data;

        // With captureActiveSlots, the active slot takes what is heard now rather than its file.
        if (slot == activePreset && captureActiveSlots)
            data = captureCurrentPresetData();
        else if (auto fromFile = PresetStore::loadPreset (slot))
            data = *fromFile;
        else
            data = defaultPresetData;

        processor.storePresetSlot (slot, data);
    }

    for (int slot = PresetStore::firstSlot; slot <= PresetStore::lastSlot; ++slot)
    {
        juce::ValueTree mappings;

        if (slot == activeCCPreset && captureActiveSlots)
            mappings = captureCCMappings();
        else if (auto fromFile = PresetStore::loadCCPreset (slot))
            mappings = fromFile->ccMappings;
        else
            mappings = defaultCCPresetData.ccMappings;

        processor.storeCCPresetSlot (slot, mappings);
    }

    // The active slots are announced only after every slot has been filled.
    processor.setActivePreset (activePreset);
    processor.setActiveCCPreset (activeCCPreset);
}

//==============================================================================
void KavrolAudioProcessorEditor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property)
{
    // The loaded-file display refreshes even while capture is suppressed.
    if (property == loadedFileProperty)
        scheduleLoadedFileDisplayRefresh();

    if (suppressPresetCapture)
        return;

    // Runs before the checks on preset application, so slice state is saved even then.
    saveSliceState (false);

    // isApplyingPreset also covers the CC mappings and tooltip steps of applyPresetData, which do
    // not raise suppressPresetCapture.
    if (! suppressPresetCapture && ! isApplyingPreset)
    {
        processor.storePresetSlot (activePreset, captureCurrentPresetData());
        processor.setActivePreset (activePreset);
    }

    // This guard stays up until the message queued by applyCCPreset has run.
    if (! isApplyingCCPreset)
        storeCurrentCCPreset();
}

void KavrolAudioProcessorEditor::handleSettingsChanged()
{
    // Applying a preset changes dialog settings; returning here keeps those changes from being
    // saved or captured.
    if (isApplyingPreset)
        return;

    saveSliceState (false);
    updateTooltipSetting();
    saveSettings();

    if (! suppressPresetCapture)
    {
        processor.storePresetSlot (activePreset, captureCurrentPresetData());
        processor.setActivePreset (activePreset);
    }

    if (! isApplyingCCPreset)
        storeCurrentCCPreset();
}

void KavrolAudioProcessorEditor::updateTooltipSetting()
{
    // The delay comes from the dialog, so this must run after the dialog's tooltip choice changes.
    tooltipDelayMs = optionsDialog.getDisableTooltips() ? tooltipsOffDelayMs : tooltipsOnDelayMs;

    if (tooltipWindow != nullptr)
        tooltipWindow->setMillisecondsBeforeTipAppears (tooltipDelayMs);
}
