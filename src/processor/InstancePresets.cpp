#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"

namespace
{
namespace InstanceIds
{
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

// Presets lock held: the instance tree exists from here on.
void makeInstanceTree (juce::ValueTree& instancePresets)
{
    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (PresetStore::Ids::instancePresets);
}

// Adds an empty slot node with that number at the end of the group.
juce::ValueTree appendSlotNode (juce::ValueTree& group, const juce::Identifier& slotType, int slot)
{
    juce::ValueTree node (slotType);
    node.setProperty (InstanceIds::index, slot, nullptr);
    group.appendChild (node, nullptr);
    return node;
}

// Presets lock held: the slot (made with its group when missing) holds only content.
void replaceSlotContent (juce::ValueTree& instancePresets, const juce::Identifier& groupType,
                         const juce::Identifier& slotType, int slot, const juce::ValueTree& content)
{
    makeInstanceTree (instancePresets);

    auto group = KavrolAudioProcessor::getOrCreatePresetGroup (instancePresets, groupType);
    auto node = KavrolAudioProcessor::findPresetSlot (group, slotType, slot);

    if (! node.isValid())
        node = appendSlotNode (group, slotType, slot);

    node.removeAllChildren (nullptr);

    if (content.isValid())
        node.appendChild (content, nullptr);
}

// Presets lock held: every slot 1..8 missing from the group (made when missing) is added
// with the content makeContent() builds for it.
template <typename ContentBuilder>
void addMissingSlots (juce::ValueTree& instancePresets, const juce::Identifier& groupType,
                      const juce::Identifier& slotType, const ContentBuilder& makeContent)
{
    auto group = KavrolAudioProcessor::getOrCreatePresetGroup (instancePresets, groupType);

    for (int n = PresetStore::firstSlot; n <= PresetStore::lastSlot; ++n)
        if (! KavrolAudioProcessor::findPresetSlot (group, slotType, n).isValid())
            appendSlotNode (group, slotType, n).appendChild (makeContent(), nullptr);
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
    makeInstanceTree (instancePresets);
    instancePresets.setProperty (InstanceIds::activePreset, slot, nullptr);
}

void KavrolAudioProcessor::setActiveCCPreset (int slot)
{
    slot = PresetStore::clampSlot (slot);
    const juce::ScopedLock sl (presetsLock);
    makeInstanceTree (instancePresets);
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
    replaceSlotContent (instancePresets, InstanceIds::mainPresets, InstanceIds::presetSlot, slot, content);
}

void KavrolAudioProcessor::storeCCPresetSlot (int slot, const juce::ValueTree& ccMappings)
{
    slot = PresetStore::clampSlot (slot);
    const auto content = PresetStore::buildCCPresetTree (ccMappings);

    const juce::ScopedLock sl (presetsLock);
    replaceSlotContent (instancePresets, InstanceIds::ccPresets, InstanceIds::ccPresetSlot, slot, content);
}

void KavrolAudioProcessor::ensureAllPresetSlots (const PresetData& defaultPreset, const CCPresetData& defaultCCPreset)
{
    const juce::ScopedLock sl (presetsLock);
    makeInstanceTree (instancePresets);

    addMissingSlots (instancePresets, InstanceIds::mainPresets, InstanceIds::presetSlot,
                     [&] { return PresetStore::buildPresetTree (defaultPreset); });
    addMissingSlots (instancePresets, InstanceIds::ccPresets, InstanceIds::ccPresetSlot,
                     [&] { return PresetStore::buildCCPresetTree (defaultCCPreset.ccMappings); });
}

bool KavrolAudioProcessor::hasInstancePresets() const
{
    const juce::ScopedLock sl (presetsLock);
    return instancePresets.isValid()
        && instancePresets.getChildWithName (InstanceIds::mainPresets).isValid()
        && instancePresets.getChildWithName (InstanceIds::ccPresets).isValid();
}
