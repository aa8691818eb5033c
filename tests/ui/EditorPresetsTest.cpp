#include "EditorTestFixture.h"
#include "panels/PanelTestHelpers.h"

#include "processor/PresetStore.h"

#include <limits>
#include <map>
#include <optional>

using namespace editor_test;

namespace
{
// A processor whose editor the test opens itself, so that files and instance presets can
// be put in place first.
struct PresetEditorFixture : LateEditorFixture
{
    float plainDefault (const char* id) const
    {
        auto& p = parameter (id);
        return p.convertFrom0to1 (p.getDefaultValue());
    }

    juce::File presetFile (int slot) const
    {
        return sandbox.root.getChildFile ("presets").getChildFile ("preset_" + juce::String (slot) + ".xml");
    }
};

juce::ValueTree paramNode (const juce::String& id)
{
    juce::ValueTree node ("PARAM");
    node.setProperty ("id", id, nullptr);
    return node;
}

// The "PARAM" node of a parameter in a stored preset's parameter tree, or an invalid tree.
juce::ValueTree findParam (const juce::ValueTree& parameters, const juce::String& id)
{
    for (auto child : parameters)
        if (child["id"].toString() == id)
            return child;
    return {};
}
} // namespace

//==============================================================================
TEST_F (PresetEditorFixture, ReclickWritesTheFileAndSlotsKeepTheirOwnSound)
{
    openEditor();
    setPlain ("sourceBPM", 137.0f);
    setPlain ("numSlices", 12.0f);
    setPlain ("breakAmount", 50.0f);
    setPlain ("sequencerStepDuration", 2.0f);
    settle();

    // The active slot follows every change; its file is written only by a second click.
    EXPECT_FALSE (presetFile (1).existsAsFile());
    editor->optionsDialog.onPresetSelected (1);
    ASSERT_TRUE (presetFile (1).existsAsFile());

    auto xml = juce::parseXML (presetFile (1));
    ASSERT_NE (xml, nullptr);
    const auto fromFile = PresetStore::parsePresetTree (juce::ValueTree::fromXml (*xml));
    ASSERT_TRUE (fromFile.has_value());
    EXPECT_DOUBLE_EQ ((double) findParam (fromFile->parameters, "breakAmount")["actualValue"], 50.0);
    EXPECT_DOUBLE_EQ ((double) findParam (fromFile->parameters, "sequencerStepDuration")["actualValue"], 2.0);
    for (auto* id : { "sourceBPM", "pitchPreserve", "playbackMode", "numSlices", "sequencerEnabled" })
        EXPECT_FALSE (findParam (fromFile->parameters, id).isValid()) << id;
    EXPECT_FALSE (fromFile->parameters.hasProperty ("loadedFile"));

    // Slot 2 holds nothing yet: the defaults.
    editor->optionsDialog.onPresetSelected (2);
    settle();
    EXPECT_EQ (editor->activePreset, 2);
    EXPECT_EQ (editor->optionsDialog.getActivePresetSlot(), 2);
    EXPECT_EQ (processor->getActivePreset(), 2);
    EXPECT_FLOAT_EQ (raw ("breakAmount"), 0.0f);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), plainDefault ("sequencerStepDuration"));
    EXPECT_FALSE (presetFile (2).existsAsFile());

    editor->optionsDialog.onPresetSelected (1);
    settle();
    EXPECT_FLOAT_EQ (raw ("breakAmount"), 50.0f);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 2.0f);

    // The sample's own values never move with a preset.
    EXPECT_NEAR (raw ("sourceBPM"), 137.0f, 0.01f);
    EXPECT_FLOAT_EQ (raw ("numSlices"), 12.0f);
}

TEST_F (PresetEditorFixture, ASlotOtherThanTheFirstFollowsChangesAndStaysLitWhenClickedAgain)
{
    openEditor();
    auto* button = panel_test::findByText<juce::TextButton> (editor->optionsDialog, "PRESET 3");
    ASSERT_NE (button, nullptr);

    button->triggerClick();
    settle();
    ASSERT_EQ (editor->activePreset, 3);

    // A change of a parameter is mirrored into the active slot of the instance.
    setPlain ("breakAmount", 70.0f);
    settle();
    const auto slot = processor->getPresetSlot (3);
    ASSERT_TRUE (slot.has_value());
    EXPECT_DOUBLE_EQ ((double) findParam (slot->parameters, "breakAmount")["actualValue"], 70.0);

    // Clicked again: the slot is written and stays the one lit, alone.
    button->triggerClick();
    settle();
    EXPECT_TRUE (presetFile (3).existsAsFile());
    EXPECT_EQ (editor->activePreset, 3);
    for (int n = 1; n <= 8; ++n)
    {
        auto* b = panel_test::findByText<juce::TextButton> (editor->optionsDialog, "PRESET " + juce::String (n));
        ASSERT_NE (b, nullptr);
        EXPECT_EQ (b->getToggleState(), n == 3) << n;
    }
}

TEST_F (PresetEditorFixture, ApplyingAParameterTreeReadsEachNodeByItsForm)
{
    openEditor();

    struct Row
    {
        const char* id;
        std::optional<double> value, actualValue;
        float expected;
        bool ignored = false;
    };

    const Row rows[] = {
        { "breakAmount", std::nullopt, 999.0, 100.0f },   // plain value beyond the range: its end
        { "rate", 1.5, std::nullopt, 1.5f },              // "value" outside 0..1 is plain
        { "stretch", std::nullopt, std::nullopt, 1.0f },  // neither: the start of the range
        { "crossfade", 0.0, std::nullopt, 0.0f },         // a normalised 0
        { "outputVolume", 0.0, -500.0, -100.0f },          // "actualValue" wins over "value"
        { "tapeStopOnTime", std::numeric_limits<double>::quiet_NaN(), std::nullopt, 0.0f, true }, // not a number: ignored
    };

    const float tapeStopBefore = raw ("tapeStopOnTime");

    juce::ValueTree state ("KavrolParams");
    for (const auto& row : rows)
    {
        auto node = paramNode (row.id);
        if (row.value)
            node.setProperty ("value", *row.value, nullptr);
        if (row.actualValue)
            node.setProperty ("actualValue", *row.actualValue, nullptr);
        state.appendChild (node, nullptr);
    }

    auto unknown = paramNode ("noSuchParameter");
    unknown.setProperty ("actualValue", 5.0, nullptr);
    state.appendChild (unknown, nullptr);

    // Never applied from a preset, whatever the node says.
    const std::pair<const char*, double> neverApplied[] = {
        { "sourceBPM", 250.0 }, { "pitchPreserve", 1.0 }, { "playbackMode", 3.0 }, { "numSlices", 64.0 },
        { "sequencerEnabled", 1.0 } };
    std::map<std::string, float> before;
    for (const auto& [id, plain] : neverApplied)
    {
        before[id] = raw (id);
        auto node = paramNode (id);
        node.setProperty ("actualValue", plain, nullptr);
        state.appendChild (node, nullptr);
    }

    // Wrapped in two "Parameters" levels, as an old slot may hold it.
    juce::ValueTree inner ("Parameters"), outer ("Parameters");
    inner.appendChild (state, nullptr);
    outer.appendChild (inner, nullptr);

    editor->applyParameterTree (outer);
    EXPECT_FALSE (editor->suppressPresetCapture);

    for (const auto& row : rows)
    {
        if (row.ignored)
            EXPECT_FLOAT_EQ (raw (row.id), tapeStopBefore) << row.id;
        else
            EXPECT_NEAR (raw (row.id), row.expected, 0.01f) << row.id;
    }

    for (const auto& [id, plain] : neverApplied)
        EXPECT_FLOAT_EQ (raw (id), before[id]) << id;
}

TEST_F (PresetEditorFixture, DefaultPresetSilencesTheOutputStageOnlyWhereMeant)
{
    openEditor();
    setPlain ("outputVolume", -12.0f);
    setPlain ("decimation", 5.0f);
    setPlain ("crossfade", 400.0f);
    processor->ccMappingManager.setMapping (3, 40);
    editor->optionsDialog.setDisableTooltips (true);
    settle();

    editor->optionsDialog.onInitializePreset (1);
    settle();

    EXPECT_FLOAT_EQ (raw ("outputVolume"), 0.0f);
    EXPECT_FLOAT_EQ (raw ("decimation"), 0.0f);
    EXPECT_FLOAT_EQ (raw ("stutterVolStart"), 0.0f);
    EXPECT_NEAR (raw ("crossfade"), plainDefault ("crossfade"), 0.01f);
    EXPECT_FALSE (editor->optionsDialog.getDisableTooltips());
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (3), 40);

    // Initialising a slot that is not active touches only that instance slot.
    setPlain ("crossfade", 400.0f);
    settle();
    editor->initialisePresetSlot (5);
    settle();
    EXPECT_NEAR (raw ("crossfade"), 400.0f, 0.01f);
    const auto slot5 = processor->getPresetSlot (5);
    ASSERT_TRUE (slot5.has_value());
    EXPECT_NEAR ((double) findParam (slot5->parameters, "crossfade")["actualValue"], plainDefault ("crossfade"), 0.01);
    EXPECT_FALSE (presetFile (5).existsAsFile());
}

TEST_F (PresetEditorFixture, SlotNumbersAreClampedWhereTheyEnter)
{
    openEditor();
    for (const auto& [asked, expected] : { std::pair { 0, 1 }, { -3, 1 }, { 12, 8 }, { 9, 8 }, { 4, 4 } })
    {
        editor->selectPreset (asked);
        EXPECT_EQ (editor->activePreset, expected) << asked;
        editor->selectCCPreset (asked);
        EXPECT_EQ (editor->activeCCPreset, expected) << asked;
        EXPECT_EQ (editor->optionsDialog.getActiveCCPresetSlot(), expected) << asked;
    }
}

TEST_F (PresetEditorFixture, OnlyTheLastOfQuickCCAppliesLowersTheGuard)
{
    openEditor();
    CCMappingManager first, second;
    first.setMapping (0, 21);
    second.setMapping (1, 22);

    // A message queued between the two applies' clearing messages still finds the guard
    // up: the table refresh the second apply posted has not been reported yet.
    bool guardUpBetween = false;
    editor->applyCCPreset (first.createMappingsTree());
    juce::MessageManager::callAsync ([this, &guardUpBetween] { guardUpBetween = editor->isApplyingCCPreset; });
    editor->applyCCPreset (second.createMappingsTree());
    settle();

    EXPECT_TRUE (guardUpBetween);
    EXPECT_FALSE (editor->isApplyingCCPreset);
    EXPECT_EQ (editor->pendingCCPresetApplyMessages, 0);
}

TEST_F (PresetEditorFixture, CCSlotsKeepTheirOwnMappings)
{
    // The table as the editor finds it (as a restored state may bring it).
    processor->ccMappingManager.setMapping (5, 55);
    openEditor();
    ASSERT_EQ (processor->ccMappingManager.getCCForControl (0), -1);

    // A mapping made while CC slot 1 is active is stored into it.
    processor->ccMappingManager.setMapping (0, 21);
    ASSERT_TRUE (pumpUntil ([this]
    {
        const auto slot = processor->getCCPresetSlot (1);
        return slot.has_value() && slot->ccMappings.getNumChildren() == 2;
    }));

    // Slot 2 was filled with the table as it was when the editor opened.
    editor->optionsDialog.onCCPresetSelected (2);
    settle();
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (0), -1);
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (5), 55);
    EXPECT_EQ (processor->getActiveCCPreset(), 2);
    EXPECT_FALSE (editor->isApplyingCCPreset);
    const auto slot2 = processor->getCCPresetSlot (2);
    ASSERT_TRUE (slot2.has_value());
    EXPECT_EQ (slot2->ccMappings.getNumChildren(), 1);

    editor->optionsDialog.onCCPresetSelected (1);
    settle();
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (0), 21);

    // Clicking the active CC slot again applies its instance copy anew; no file is written.
    processor->ccMappingManager.removeMapping (0);
    processor->storeCCPresetSlot (1, processor->ccMappingManager.createMappingsTree());
    processor->ccMappingManager.setMapping (0, 21);
    editor->optionsDialog.onCCPresetSelected (1);
    settle();
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (0), -1);
    EXPECT_EQ (sandbox.root.getChildFile ("cc_presets").findChildFiles (juce::File::findFiles, false).size(), 0);

    // A preset with its own table replaces the table but keeps the CC slot number.
    editor->selectCCPreset (3);
    settle();
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (5), 55);

    CCMappingManager other;
    other.setMapping (7, 99);
    PresetData withTable = editor->defaultPresetData;
    withTable.ccMappings = other.createMappingsTree();
    processor->storePresetSlot (2, withTable);
    editor->selectPreset (2);
    settle();
    EXPECT_EQ (processor->ccMappingManager.getCCForControl (7), 99);
    EXPECT_EQ (editor->activeCCPreset, 3);
    EXPECT_EQ (processor->getActiveCCPreset(), 3);
}

TEST_F (PresetEditorFixture, DefaultSlotsMadeByAStateRestoreApplyAsDefaults)
{
    // A saved state without instance presets: the restore fills every slot with defaults.
    setPlain ("outputVolume", -20.0f);
    setPlain ("breakAmount", 30.0f);
    setPlain ("crossfade", 900.0f);
    juce::MemoryBlock block;
    processor->getStateInformation (block);

    processor = std::make_unique<KavrolAudioProcessor>();
    processor->prepareToPlay (44100.0, 512);
    processor->setStateInformation (block.getData(), (int) block.getSize());
    ASSERT_TRUE (processor->hasInstancePresets());

    openEditor();
    EXPECT_NEAR (raw ("outputVolume"), plainDefault ("outputVolume"), 0.01f);
    EXPECT_GT (raw ("outputVolume"), -99.0f);
    EXPECT_NEAR (raw ("breakAmount"), plainDefault ("breakAmount"), 0.01f);
    EXPECT_NEAR (raw ("crossfade"), plainDefault ("crossfade"), 0.01f);
}

TEST_F (PresetEditorFixture, AnAllowSettingSurvivesReopeningTheEditorAndARestart)
{
    openEditor();
    ASSERT_FLOAT_EQ (raw ("breakAllowReverse"), 1.0f);

    // The panel's toggle follows the parameter and reports the change.
    setPlain ("breakAllowReverse", 0.0f);
    settle();

    editor.reset();
    pump (20);
    openEditor();
    EXPECT_FLOAT_EQ (raw ("breakAllowReverse"), 0.0f);

    juce::MemoryBlock block;
    processor->getStateInformation (block);
    editor.reset();
    pump (20);
    processor = std::make_unique<KavrolAudioProcessor>();
    processor->prepareToPlay (44100.0, 512);
    processor->setStateInformation (block.getData(), (int) block.getSize());
    openEditor();
    EXPECT_FLOAT_EQ (raw ("breakAllowReverse"), 0.0f);
}

TEST_F (PresetEditorFixture, OnsetSettingsTravelWithPresets)
{
    openEditor();
    auto& dialog = editor->optionsDialog;

    juce::ValueTree onset ("OnsetSettings");
    onset.setProperty ("method", "specflux", nullptr);
    onset.setProperty ("optimizeWindowMs", "40", nullptr);
    onset.setProperty ("consensusCluster", 5, nullptr);
    editor->applyOnsetSettings (onset);
    EXPECT_EQ (dialog.getOnsetMethodName(), "specflux");
    EXPECT_DOUBLE_EQ (dialog.getOptimizeWindowMs(), 40.0);
    EXPECT_EQ (dialog.getConsensusCluster(), 5);
    EXPECT_TRUE (dialog.getOptimize());                       // missing: unchanged
    EXPECT_DOUBLE_EQ (dialog.getMinimumSpacingMs(), 80.0);

    // Flags from a file: a digit run too long for an int still reads as non-zero.
    for (const auto* flag : { "0", "4294967296" })
    {
        juce::ValueTree flags ("OnsetSettings");
        flags.setProperty ("optimize", flag, nullptr);
        flags.setProperty ("useMinimumSpacing", flag, nullptr);
        editor->applyOnsetSettings (flags);
        EXPECT_EQ (dialog.getOptimize(), juce::String (flag) != "0") << flag;
        EXPECT_EQ (dialog.getUseMinimumSpacing(), juce::String (flag) != "0") << flag;
    }

    // A tree of another type is ignored; an unknown method name selects "hfc".
    juce::ValueTree other ("SampleState");
    other.setProperty ("method", "energy", nullptr);
    editor->applyOnsetSettings (other);
    EXPECT_EQ (dialog.getOnsetMethodName(), "specflux");
    onset.setProperty ("method", "nonsense", nullptr);
    editor->applyOnsetSettings (onset);
    EXPECT_EQ (dialog.getOnsetMethodName(), "hfc");

    // The default preset carries the panel's initial onset settings.
    EXPECT_EQ (editor->defaultPresetData.onsetSettings["method"].toString(), "hfc");
    EXPECT_DOUBLE_EQ ((double) editor->defaultPresetData.onsetSettings["minimumSpacingMs"], 80.0);
}
