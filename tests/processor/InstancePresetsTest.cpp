#include <gtest/gtest.h>

#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"

namespace
{
PresetData presetWithTooltips (bool flag, const char* marker)
{
    PresetData p;
    p.disableTooltips = flag;
    p.onsetSettings = juce::ValueTree ("OnsetSettings");
    p.onsetSettings.setProperty ("method", marker, nullptr);
    return p;
}

juce::ValueTree mappingsWith (int control, int cc)
{
    juce::ValueTree tree ("CCMappings");
    juce::ValueTree m ("Mapping");
    m.setProperty ("control", control, nullptr);
    m.setProperty ("cc", cc, nullptr);
    tree.appendChild (m, nullptr);
    return tree;
}

juce::ValueTree mainGroup (KavrolAudioProcessor& p)
{
    const juce::ScopedLock sl (p.presetsLock);
    return p.instancePresets.getChildWithName ("MAIN_PRESETS");
}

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
        fresh.instancePresets.setProperty ("activePreset", "42", nullptr);
        fresh.instancePresets.setProperty ("activeCCPreset", "nan", nullptr);
    }
    EXPECT_EQ (fresh.getActivePreset(), 8);
    EXPECT_EQ (fresh.getActiveCCPreset(), 1);
}

TEST (InstancePresets, StoreClampsAndReplaces)
{
    KavrolAudioProcessor p;
    p.storePresetSlot (9, presetWithTooltips (true, "a"));
    p.storeCCPresetSlot (0, mappingsWith (2, 40));

    ASSERT_TRUE (p.getPresetSlot (8).has_value());
    EXPECT_TRUE (p.getPresetSlot (8)->disableTooltips);
    EXPECT_TRUE (p.getPresetSlot (100)->disableTooltips); // read requests clamp as well
    ASSERT_TRUE (p.getCCPresetSlot (1).has_value());
    EXPECT_EQ ((int) p.getCCPresetSlot (1)->ccMappings.getChild (0)["cc"], 40);
    EXPECT_FALSE (p.getPresetSlot (1).has_value());
    EXPECT_FALSE (p.hasInstancePresets() && p.getCCPresetSlot (2).has_value());
    EXPECT_TRUE (p.hasInstancePresets());

    p.storePresetSlot (8, presetWithTooltips (false, "b"));
    const auto group = mainGroup (p);
    ASSERT_EQ (group.getNumChildren(), 1);
    ASSERT_EQ (group.getChild (0).getNumChildren(), 1);
    EXPECT_EQ (p.getPresetSlot (8)->onsetSettings["method"].toString(), "b");

    // The slot keeps its own copy: changing the caller's trees later does not reach it.
    auto mine = presetWithTooltips (false, "c");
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
    EXPECT_EQ (p.getPresetSlot (5)->onsetSettings["method"].toString(), "first");
    EXPECT_FALSE (p.getPresetSlot (8).has_value()); // "12" is never reached

    p.storePresetSlot (5, presetWithTooltips (false, "new"));
    const auto group = mainGroup (p);
    ASSERT_EQ (group.getNumChildren(), 4);
    EXPECT_EQ (PresetStore::parsePresetTree (group.getChild (2))->onsetSettings["method"].toString(), "second");
    EXPECT_EQ (p.getPresetSlot (5)->onsetSettings["method"].toString(), "new");

    EXPECT_FALSE (KavrolAudioProcessor::findPresetSlot ({}, "PRESET_SLOT", 1).isValid());
    EXPECT_TRUE (KavrolAudioProcessor::findPresetSlot (group, "PRESET_SLOT", 12).isValid());
}

TEST (InstancePresets, EnsureAllSlotsFillsOnlyWhatIsMissing)
{
    KavrolAudioProcessor p;
    p.storePresetSlot (2, presetWithTooltips (true, "two"));
    p.storePresetSlot (5, presetWithTooltips (true, "five"));

    const auto defaults = presetWithTooltips (false, "default");
    p.ensureAllPresetSlots (defaults, CCPresetData { mappingsWith (1, 11) });

    EXPECT_EQ (slotIndices (mainGroup (p)), (std::vector<int> { 2, 5, 1, 3, 4, 6, 7, 8 }));
    EXPECT_EQ (p.getPresetSlot (2)->onsetSettings["method"].toString(), "two");
    EXPECT_EQ (p.getPresetSlot (7)->onsetSettings["method"].toString(), "default");
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ ((int) p.getCCPresetSlot (n)->ccMappings.getChild (0)["cc"], 11) << n;
    EXPECT_TRUE (p.hasInstancePresets());

    // A second call changes nothing, and the active numbers stay untouched.
    juce::String before;
    {
        const juce::ScopedLock sl (p.presetsLock);
        before = p.instancePresets.toXmlString();
    }
    p.ensureAllPresetSlots (presetWithTooltips (true, "other"), CCPresetData {});
    const juce::ScopedLock sl (p.presetsLock);
    EXPECT_EQ (p.instancePresets.toXmlString(), before);
    EXPECT_FALSE (p.instancePresets.hasProperty ("activePreset"));
}
