/*
 * Tests the processor's instance presets: the active main and CC preset numbers, the eight main
 * and eight CC slots kept in the `instancePresets` tree, and the reading of a saved tree. The
 * helpers build marked `PresetData` and mapping trees, and they read the `MAIN_PRESETS` group
 * while holding `presetsLock`. Several tests write `instancePresets` directly under that lock, as
 * a restore would, and then check what the slot getters return. The order of the slot nodes in a
 * group is checked as well, because new slots are appended after those already present.
 */
#include <gtest/gtest.h>

#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"

#include <map>
#include <vector>

namespace
{
// Puts the marker into the onset settings' "method" property, so a test can tell which stored
// preset a read returned; the flag only sets `disableTooltips`.
PresetData presetWithTooltips (bool flag, const char* marker)
{
    PresetData p;
    p.disableTooltips = flag;
    p.onsetSettings = juce::ValueTree ("OnsetSettings");
    p.onsetSettings.setProperty ("method", marker, nullptr);
    return p;
}

// Builds a one-row mapping table; for example, `mappingsWith (2, 40)` gives a single row mapping
// control 2 to CC 40.
juce::ValueTree mappingsWith (int control, int cc)
{
    juce::ValueTree tree ("CCMappings");
    juce::ValueTree m ("Mapping");
    m.setProperty ("control", control, nullptr);
    m.setProperty ("cc", cc, nullptr);
    tree.appendChild (m, nullptr);
    return tree;
}

// Takes `presetsLock` because the test reads the processor's tree directly; if no `MAIN_PRESETS`
// child exists, the result is an invalid tree.
juce::ValueTree mainGroup (KavrolAudioProcessor& p)
{
    const juce::ScopedLock sl (p.presetsLock);
    return p.instancePresets.getChildWithName ("MAIN_PRESETS");
}

// Reads each child's "index" as an int in child order, so a test checks both which slots exist and
// the order they were appended in.
std::vector<int> slotIndices (const juce::ValueTree& group)
{
    std::vector<int> result;
    for (const auto& child : group)
        result.push_back ((int) child["index"]);
    return result;
}
} // namespace

TEST (InstancePresets, ActiveNumbersDefaultAndClamp)
{
    KavrolAudioProcessor p;
    EXPECT_EQ (p.getActivePreset(), 1);
    EXPECT_EQ (p.getActiveCCPreset(), 1);

    // Each case sets both numbers: 12 reads back as 8, 0 and -3 as 1, and 5 stays 5, so both
    // numbers are held to the range 1 to 8.
    struct Case { int set, expected; };
    for (const auto c : { Case { 12, 8 }, Case { 0, 1 }, Case { -3, 1 }, Case { 5, 5 } })
    {
        p.setActivePreset (c.set);
        p.setActiveCCPreset (c.set);
        EXPECT_EQ (p.getActivePreset(), c.expected) << c.set;
        EXPECT_EQ (p.getActiveCCPreset(), c.expected) << c.set;
    }

    // A root made only by the active number has no groups: no instance presets yet.
    KavrolAudioProcessor fresh;
    fresh.setActivePreset (3);
    EXPECT_FALSE (fresh.hasInstancePresets());
    EXPECT_FALSE (fresh.getPresetSlot (1).has_value());

    // Out-of-range numbers in a restored tree read back clamped.
    {
        const juce::ScopedLock sl (fresh.presetsLock);
        // The values are text, as a restored tree holds them: "42" reads back as the upper bound
        // 8, and the non-numeric "nan" reads back as the lower bound 1.
        fresh.instancePresets.setProperty ("activePreset", "42", nullptr);
        fresh.instancePresets.setProperty ("activeCCPreset", "nan", nullptr);
    }
    EXPECT_EQ (fresh.getActivePreset(), 8);
    EXPECT_EQ (fresh.getActiveCCPreset(), 1);
}

TEST (InstancePresets, StoreClampsAndReplaces)
{
    KavrolAudioProcessor p;
    // Slot 9 is stored as slot 8 and CC slot 0 as CC slot 1.
    p.storePresetSlot (9, presetWithTooltips (true, "a"));
    p.storeCCPresetSlot (0, mappingsWith (2, 40));

    ASSERT_TRUE (p.getPresetSlot (8).has_value());
    EXPECT_TRUE (p.getPresetSlot (8)->disableTooltips);
    EXPECT_TRUE (p.getPresetSlot (100)->disableTooltips); // read requests clamp as well
    ASSERT_TRUE (p.getCCPresetSlot (1).has_value());
    EXPECT_EQ ((int) p.getCCPresetSlot (1)->ccMappings.getChild (0)["cc"], 40);
    // Slot 1 was never written, so it has no value even though other slots exist.
    EXPECT_FALSE (p.getPresetSlot (1).has_value());
    // CC slot 2 stays empty while the tree already reports instance presets.
    EXPECT_FALSE (p.hasInstancePresets() && p.getCCPresetSlot (2).has_value());
    EXPECT_TRUE (p.hasInstancePresets());

    // Storing again into slot 8 replaces it in place: the group still holds one slot node, and
    // that node holds one preset.
    p.storePresetSlot (8, presetWithTooltips (false, "b"));
    const auto group = mainGroup (p);
    ASSERT_EQ (group.getNumChildren(), 1);
    ASSERT_EQ (group.getChild (0).getNumChildren(), 1);
    EXPECT_EQ (p.getPresetSlot (8)->onsetSettings["method"].toString(), "b");

    // The slot keeps its own copy: changing the caller's trees later does not reach it.
    auto mine = presetWithTooltips (false, "c");
    // `mine` is changed after the store; the slot must still return "c".
    p.storePresetSlot (2, mine);
    mine.onsetSettings.setProperty ("method", "changed", nullptr);
    EXPECT_EQ (p.getPresetSlot (2)->onsetSettings["method"].toString(), "c");

    // And what a read hands out does not write through into the slot.
    auto read = p.getPresetSlot (2);
    read->onsetSettings.setProperty ("method", "written", nullptr);
    EXPECT_EQ (p.getPresetSlot (2)->onsetSettings["method"].toString(), "c");
}

TEST (InstancePresets, RestoredTreeForms)
{
    KavrolAudioProcessor p;
    {
        const juce::ScopedLock sl (p.presetsLock);
        p.instancePresets = juce::ValueTree ("INSTANCE_PRESETS");
        juce::ValueTree main ("MAIN_PRESETS");
        // The indices are written as text; "5" appears twice, and "12" lies outside 1 to 8.
        for (auto [index, marker] : { std::pair { "3", "text" }, std::pair { "5", "first" }, std::pair { "5", "second" }, std::pair { "12", "outside" } })
        {
            juce::ValueTree slot ("PRESET_SLOT");
            slot.setProperty ("index", index, nullptr);
            slot.appendChild (PresetStore::buildPresetTree (presetWithTooltips (false, marker)), nullptr);
            main.appendChild (slot, nullptr);
        }
        p.instancePresets.appendChild (main, nullptr);
    }

    EXPECT_EQ (p.getPresetSlot (3)->onsetSettings["method"].toString(), "text");
    // With two slots numbered 5, a read uses the first one.
    EXPECT_EQ (p.getPresetSlot (5)->onsetSettings["method"].toString(), "first");
    EXPECT_FALSE (p.getPresetSlot (8).has_value()); // "12" is never reached

    // The store replaces only the first slot numbered 5: the group keeps four children, and the
    // second "5" node, child 2, still holds "second".
    p.storePresetSlot (5, presetWithTooltips (false, "new"));
    const auto group = mainGroup (p);
    ASSERT_EQ (group.getNumChildren(), 4);
    EXPECT_EQ (PresetStore::parsePresetTree (group.getChild (2))->onsetSettings["method"].toString(), "second");
    EXPECT_EQ (p.getPresetSlot (5)->onsetSettings["method"].toString(), "new");

    // An invalid group gives an invalid slot, while the exact text index 12 is still found,
    // because this lookup does not clamp.
    EXPECT_FALSE (KavrolAudioProcessor::findPresetSlot ({}, "PRESET_SLOT", 1).isValid());
    EXPECT_TRUE (KavrolAudioProcessor::findPresetSlot (group, "PRESET_SLOT", 12).isValid());
}

TEST (InstancePresets, EnsureAllSlotsFillsOnlyWhatIsMissing)
{
    KavrolAudioProcessor p;
    p.storePresetSlot (2, presetWithTooltips (true, "two"));
    p.storePresetSlot (5, presetWithTooltips (true, "five"));

    const auto defaults = presetWithTooltips (false, "default");
    // These defaults fill only the slots that are missing; the CC default is a single row mapping
    // control 1 to CC 11.
    p.ensureAllPresetSlots (defaults, CCPresetData { mappingsWith (1, 11) });

    // Slots 2 and 5 already existed, so they stay first; the six missing slots are appended in
    // ascending order.
    EXPECT_EQ (slotIndices (mainGroup (p)), (std::vector<int> { 2, 5, 1, 3, 4, 6, 7, 8 }));
    EXPECT_EQ (p.getPresetSlot (2)->onsetSettings["method"].toString(), "two");
    EXPECT_EQ (p.getPresetSlot (7)->onsetSettings["method"].toString(), "default");
    // No CC slot existed before, so each of the eight gets the default row with CC 11.
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ ((int) p.getCCPresetSlot (n)->ccMappings.getChild (0)["cc"], 11) << n;
    EXPECT_TRUE (p.hasInstancePresets());

    // A second call changes nothing, and the active numbers stay untouched.
    juce::String before;
    {
        const juce::ScopedLock sl (p.presetsLock);
        before = p.instancePresets.toXmlString();
    }
    // Every slot now exists, so these different defaults must leave the XML unchanged.
    p.ensureAllPresetSlots (presetWithTooltips (true, "other"), CCPresetData {});
    const juce::ScopedLock sl (p.presetsLock);
    EXPECT_EQ (p.instancePresets.toXmlString(), before);
    // Filling slots never writes the active number; the root gains no "activePreset".
    EXPECT_FALSE (p.instancePresets.hasProperty ("activePreset"));
}

// A saved instance tree is read as the slot operations and the editor read it: the first
// group of each kind, slots 1 to 8 once each, the first of a number; in a preset the node
// of a parameter the editor would apply last, the onset settings and the mapping rows that
// count; the rest, and every value too long to be one the program writes, is left out.
TEST (InstancePresets, ASavedTreeIsReadAsItIsUsed)
{
    // A run of 300 nines, longer than any value the program writes, placed in attributes and in
    // one slot index so that each is dropped.
    const juce::String longValue = juce::String::repeatedString ("9", 300);
    const auto text = "<INSTANCE_PRESETS activePreset=\"12\" activeCCPreset=\"" + longValue + "\" junk=\"1\">"
        "<OTHER/>"
        "<MAIN_PRESETS>"
          "<PRESET_SLOT index=\"3abc\"><Preset disableTooltips=\"1\" junk=\"2\">"
            "<Parameters><Parameters><KavrolParams tarvoPreviousMode=\"4\" loadedFile=\"/x.wav\">"
              "<PARAM id=\"rate\" value=\"1.5\" actualValue=\"1.5\" junk=\"3\"><deep><PARAM id=\"decimation\" value=\"0.25\"/></deep></PARAM>"
              "<PARAM id=\"noSuchParameter\" value=\"1\"/>"
              "<PARAM id=\"rate\" value=\"2\"/>"
              "<PARAM id=\"breakAmount\" value=\"" + longValue + "\"/>"
            "</KavrolParams><ignored/></Parameters></Parameters>"
            "<OnsetSettings method=\"energy\" minimumSpacingMs=\"" + longValue + "\" junk=\"4\"><child/></OnsetSettings>"
            "<CCMappings><Mapping control=\"1\" cc=\"10\"/><Row control=\"1\" cc=\"11\"/><Mapping control=\"40\" cc=\"1\"/>"
              "<Mapping control=\"2\"/><Mapping control=\"3\" cc=\"30\" junk=\"5\"/></CCMappings>"
          "</Preset><Preset><OnsetSettings method=\"second\"/></Preset></PRESET_SLOT>"
          "<PRESET_SLOT index=\"3\"><Preset><OnsetSettings method=\"repeated\"/></Preset></PRESET_SLOT>"
          "<PRESET_SLOT index=\"0\"/><PRESET_SLOT index=\"9\"/><PRESET_SLOT/>"
          "<PRESET_SLOT index=\"" + longValue + "\"/>"
          "<PRESET_SLOT index=\"5\"/>"
          "<junk/>"
        "</MAIN_PRESETS>"
        "<MAIN_PRESETS><PRESET_SLOT index=\"1\"/></MAIN_PRESETS>"
        "<CC_PRESETS><CC_PRESET_SLOT index=\"2\"><CCPreset><Other><Mapping control=\"1\" cc=\"1\"/></Other></CCPreset></CC_PRESET_SLOT>"
          "<CC_PRESET_SLOT index=\"4\"><CCPreset><CCMappings><Mapping control=\"0\" cc=\"21\"/></CCMappings></CCPreset></CC_PRESET_SLOT>"
        "</CC_PRESETS>"
        "</INSTANCE_PRESETS>";

    // `parseXML` gives nullptr for text it cannot parse, and the assertion stops the test there.
    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);

    KavrolAudioProcessor p;
    // The result is placed into `instancePresets` under the lock, as a state restore would place
    // it.
    const auto tree = p.readInstancePresetTree (*xml);
    {
        const juce::ScopedLock sl (p.presetsLock);
        p.instancePresets = tree;
    }

    // The root: the active numbers, 1 to 8, and the two groups in their order.
    EXPECT_EQ (p.getActivePreset(), 8);
    // The overlong CC number is dropped rather than clamped.
    EXPECT_FALSE (tree.hasProperty ("activeCCPreset"));
    EXPECT_FALSE (tree.hasProperty ("junk"));
    // `OTHER` and the second `MAIN_PRESETS` group are dropped, leaving the first main group and
    // the CC group in that order.
    ASSERT_EQ (tree.getNumChildren(), 2);
    EXPECT_TRUE (tree.getChild (0).hasType ("MAIN_PRESETS"));
    EXPECT_TRUE (tree.getChild (1).hasType ("CC_PRESETS"));

    // Slots 3 (the first) and 5; nothing else.
    EXPECT_EQ (slotIndices (mainGroup (p)), (std::vector<int> { 3, 5 }));
    const auto slot3 = mainGroup (p).getChild (0);
    // Only the first `Preset` of the slot survives; the one marked "second" is gone.
    ASSERT_EQ (slot3.getNumChildren(), 1);
    const auto preset = slot3.getChild (0);
    // Only `disableTooltips` remains as a property, with three children: the parameters, the onset
    // settings and the mappings.
    EXPECT_EQ (preset.getNumProperties(), 1);
    EXPECT_EQ (preset.getNumChildren(), 3);

    const auto data = p.getPresetSlot (3);
    ASSERT_TRUE (data.has_value());
    EXPECT_TRUE (data->disableTooltips);

    // Every parameter node the editor would reach, once, with the values it would apply.
    const auto& parameters = data->parameters;
    // `tarvoPreviousMode` is kept on the parameters node, while `loadedFile` is dropped.
    EXPECT_EQ (parameters["tarvoPreviousMode"].toString(), "4");
    EXPECT_FALSE (parameters.hasProperty ("loadedFile"));
    std::map<juce::String, juce::String> values;
    // Each surviving node must be a flat `PARAM` without junk, keyed by its id.
    for (const auto& node : parameters)
    {
        EXPECT_TRUE (node.hasType ("PARAM"));
        EXPECT_EQ (node.getNumChildren(), 0);
        EXPECT_FALSE (node.hasProperty ("junk"));
        values[node["id"].toString()] = node.getProperty ("value", "<none>").toString();
    }
    // "rate" takes the later value "2", "decimation" is lifted out of the nested node, the unknown
    // id is dropped, and "breakAmount" stays but loses its overlong value.
    EXPECT_EQ (values, (std::map<juce::String, juce::String> { { "rate", "2" }, { "decimation", "0.25" },
                                                               { "breakAmount", "<none>" } }));

    EXPECT_EQ (data->onsetSettings["method"].toString(), "energy");
    // Only "method" survives: the overlong spacing value, the junk attribute and the child are all
    // dropped.
    EXPECT_EQ (data->onsetSettings.getNumProperties(), 1);
    EXPECT_EQ (data->onsetSettings.getNumChildren(), 0);

    // The rows that count: control 1 from its last row, control 3; nothing else.
    CCMappingManager table;
    // A fresh table loads the rows as the editor would, so the check sees the mapping each control
    // actually gets.
    table.loadMappingsFromTree (data->ccMappings);
    // Of the five rows, two remain: the 1-to-11 row replaces the earlier 1-to-10 row, while the
    // control-40 row and the control-2 row without a CC are dropped.
    EXPECT_EQ (data->ccMappings.getNumChildren(), 2);
    EXPECT_EQ (table.getCCForControl (1), 11);
    EXPECT_EQ (table.getCCForControl (3), 30);

    // A CC preset whose table is of another type holds none (applying it changed nothing).
    ASSERT_TRUE (p.getCCPresetSlot (2).has_value());
    EXPECT_FALSE (p.getCCPresetSlot (2)->ccMappings.isValid());
    ASSERT_TRUE (p.getCCPresetSlot (4).has_value());
    // The control-0 row in slot 4 is kept.
    EXPECT_EQ (p.getCCPresetSlot (4)->ccMappings.getNumChildren(), 1);
}
