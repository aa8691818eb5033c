#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"

namespace
{
namespace InstanceIds
{
    const juce::Identifier instancePresets ("INSTANCE_PRESETS");
    const juce::Identifier mainPresets ("MAIN_PRESETS");
    const juce::Identifier ccPresets ("CC_PRESETS");
    const juce::Identifier presetSlot ("PRESET_SLOT");
    const juce::Identifier ccPresetSlot ("CC_PRESET_SLOT");
    const juce::Identifier index ("index");
    const juce::Identifier activePreset ("activePreset");
    const juce::Identifier activeCCPreset ("activeCCPreset");
}

// Properties restored from a state block arrive as text; both forms read as integers.
int readInt (const juce::var& value) noexcept
{
    return PresetStore::readInteger (value);
}

int readActiveNumber (const juce::ValueTree& root, const juce::Identifier& property) noexcept
{
    if (! root.isValid() || ! root.hasProperty (property))
        return 1;

    return PresetStore::clampSlot (readInt (root.getProperty (property)));
}
} // namespace

//==============================================================================
juce::ValueTree KavrolAudioProcessor::findPresetSlot (const juce::ValueTree& group, const juce::Identifier& slotType, int slot)
{
    if (! group.isValid())
        return {};

    for (const auto& child : group)
        if (child.hasType (slotType) && readInt (child.getProperty (InstanceIds::index, 0)) == slot)
            return child;

    return {};
}

juce::ValueTree KavrolAudioProcessor::getOrCreatePresetGroup (juce::ValueTree& parent, const juce::Identifier& groupType)
{
    auto group = parent.getChildWithName (groupType);

    if (! group.isValid())
    {
        group = juce::ValueTree (groupType);
        if (parent.isValid())
            parent.appendChild (group, nullptr);
    }

    return group;
}

//==============================================================================
int KavrolAudioProcessor::getActivePreset() const
{
    const juce::ScopedLock sl (presetsLock);
    return readActiveNumber (instancePresets, InstanceIds::activePreset);
}

int KavrolAudioProcessor::getActiveCCPreset() const
{
    const juce::ScopedLock sl (presetsLock);
    return readActiveNumber (instancePresets, InstanceIds::activeCCPreset);
}

void KavrolAudioProcessor::setActivePreset (int slot)
{
    slot = PresetStore::clampSlot (slot);
    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (InstanceIds::instancePresets);

    instancePresets.setProperty (InstanceIds::activePreset, slot, nullptr);
}

void KavrolAudioProcessor::setActiveCCPreset (int slot)
{
    slot = PresetStore::clampSlot (slot);
    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (InstanceIds::instancePresets);

    instancePresets.setProperty (InstanceIds::activeCCPreset, slot, nullptr);
}

std::optional<PresetData> KavrolAudioProcessor::getPresetSlot (int slot) const
{
    slot = PresetStore::clampSlot (slot);
    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        return std::nullopt;

    const auto node = findPresetSlot (instancePresets.getChildWithName (InstanceIds::mainPresets), InstanceIds::presetSlot, slot);
    if (! node.isValid())
        return std::nullopt;

    // The record's trees are copies, so the caller never holds live nodes of the instance tree.
    auto result = PresetStore::parsePresetTree (node);
    if (result)
    {
        result->parameters = result->parameters.createCopy();
        result->onsetSettings = result->onsetSettings.createCopy();
        result->ccMappings = result->ccMappings.createCopy();
    }
    return result;
}

std::optional<CCPresetData> KavrolAudioProcessor::getCCPresetSlot (int slot) const
{
    slot = PresetStore::clampSlot (slot);
    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        return std::nullopt;

    const auto node = findPresetSlot (instancePresets.getChildWithName (InstanceIds::ccPresets), InstanceIds::ccPresetSlot, slot);
    if (! node.isValid())
        return std::nullopt;

    auto result = PresetStore::parseCCPresetTree (node);
    if (result)
        result->ccMappings = result->ccMappings.createCopy();
    return result;
}

void KavrolAudioProcessor::storePresetSlot (int slot, const PresetData& preset)
{
    slot = PresetStore::clampSlot (slot);
    const auto content = PresetStore::buildPresetTree (preset); // built outside the lock

    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (InstanceIds::instancePresets);

    auto group = getOrCreatePresetGroup (instancePresets, InstanceIds::mainPresets);
    auto node = findPresetSlot (group, InstanceIds::presetSlot, slot);

    if (! node.isValid())
    {
        node = juce::ValueTree (InstanceIds::presetSlot);
        node.setProperty (InstanceIds::index, slot, nullptr);
        group.appendChild (node, nullptr);
    }

    node.removeAllChildren (nullptr);

    if (content.isValid())
        node.appendChild (content, nullptr);
}

void KavrolAudioProcessor::storeCCPresetSlot (int slot, const juce::ValueTree& ccMappings)
{
    slot = PresetStore::clampSlot (slot);
    const auto content = PresetStore::buildCCPresetTree (ccMappings);

    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (InstanceIds::instancePresets);

    auto group = getOrCreatePresetGroup (instancePresets, InstanceIds::ccPresets);
    auto node = findPresetSlot (group, InstanceIds::ccPresetSlot, slot);

    if (! node.isValid())
    {
        node = juce::ValueTree (InstanceIds::ccPresetSlot);
        node.setProperty (InstanceIds::index, slot, nullptr);
        group.appendChild (node, nullptr);
    }

    node.removeAllChildren (nullptr);

    if (content.isValid())
        node.appendChild (content, nullptr);
}

void KavrolAudioProcessor::ensureAllPresetSlots (const PresetData& defaultPreset, const CCPresetData& defaultCCPreset)
{
    const juce::ScopedLock sl (presetsLock);

    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (InstanceIds::instancePresets);

    auto mainGroup = getOrCreatePresetGroup (instancePresets, InstanceIds::mainPresets);

    for (int n = PresetStore::firstSlot; n <= PresetStore::lastSlot; ++n)
    {
        if (findPresetSlot (mainGroup, InstanceIds::presetSlot, n).isValid())
            continue;

        juce::ValueTree node (InstanceIds::presetSlot);
        node.setProperty (InstanceIds::index, n, nullptr);
        node.appendChild (PresetStore::buildPresetTree (defaultPreset), nullptr);
        mainGroup.appendChild (node, nullptr);
    }

    auto ccGroup = getOrCreatePresetGroup (instancePresets, InstanceIds::ccPresets);

    for (int n = PresetStore::firstSlot; n <= PresetStore::lastSlot; ++n)
    {
        if (findPresetSlot (ccGroup, InstanceIds::ccPresetSlot, n).isValid())
            continue;

        juce::ValueTree node (InstanceIds::ccPresetSlot);
        node.setProperty (InstanceIds::index, n, nullptr);
        node.appendChild (PresetStore::buildCCPresetTree (defaultCCPreset.ccMappings), nullptr);
        ccGroup.appendChild (node, nullptr);
    }
}

bool KavrolAudioProcessor::hasInstancePresets() const
{
    const juce::ScopedLock sl (presetsLock);
    return instancePresets.isValid()
        && instancePresets.getChildWithName (InstanceIds::mainPresets).isValid()
        && instancePresets.getChildWithName (InstanceIds::ccPresets).isValid();
}
