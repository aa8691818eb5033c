/*
 * Keeps this instance's banks of main presets and CC presets in the one ValueTree instancePresets,
 * and rebuilds such a tree from saved XML. Every accessor clamps the slot number, takes
 * presetsLock and finds slots through findPresetSlot and getOrCreatePresetGroup; the stores build
 * their content before taking the lock and then swap a slot's children. readInstancePresetTree
 * makes a new tree from an XmlElement. It keeps only known tags, attributes no longer than
 * maxPresetValueBytes, the first slot of each accepted number, parameter ids the live state knows
 * and in-range mapping controls. ensureAllPresetSlots fills every slot number that is still
 * missing with default content.
 */
#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"

#include <array>
#include <functional>
#include <map>
#include <vector>

namespace
{
namespace InstanceIds
{
    // Tag and property names of the instance tree; readInstancePresetTree matches the same names
    // in the XML, so renaming one also changes what saved state can be read.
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
    // Slot indices go through this one reader, so a live int and a restored text compare alike in
    // findPresetSlot.
    return PresetStore::readInteger (value);
}

int readActiveNumber (const juce::ValueTree& root, const juce::Identifier& property) noexcept
{
    // A missing tree or property reads as slot 1, and a stored number is clamped rather than
    // rejected, so the getters always return a number clampSlot allows.
    if (! root.isValid() || ! root.hasProperty (property))
        return 1;

    return PresetStore::clampSlot (readInt (root.getProperty (property)));
}

// Presets lock held: the instance tree exists from here on.
void makeInstanceTree (juce::ValueTree& instancePresets)
{
    // Writers call this first because getOrCreatePresetGroup on an invalid parent hands back a
    // group that is attached to nothing, and writes to it would be lost.
    if (! instancePresets.isValid())
        instancePresets = juce::ValueTree (PresetStore::Ids::instancePresets);
}

// Adds an empty slot node with that number at the end of the group.
juce::ValueTree appendSlotNode (juce::ValueTree& group, const juce::Identifier& slotType, int slot)
{
    juce::ValueTree node (slotType);
    // The index is stored as an int; findPresetSlot reads it back through readInt, so an index
    // restored as text matches too.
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

    // A new slot goes at the end of the group, so slots appear in the order they were first
    // stored, not in slot order.
    if (! node.isValid())
        node = appendSlotNode (group, slotType, slot);

    // Old content is removed first, so a slot never holds two records. An invalid content leaves
    // an empty slot node, which getPresetSlot still passes to the parser instead of answering
    // nullopt.
    node.removeAllChildren (nullptr);

    if (content.isValid())
        node.appendChild (content, nullptr);
}

//==============================================================================
// Reading a saved instance preset tree.

const juce::Identifier presetsParametersType ("Parameters");
// Tag and attribute names of the saved XML; each record copies only these, so any other attribute
// of the element is dropped.
const juce::Identifier onsetSettingsType ("OnsetSettings");
const juce::Identifier mappingType ("Mapping");
const juce::Identifier mappingControl ("control");
const juce::Identifier mappingCC ("cc");
const juce::Identifier parameterId ("id");
const juce::Identifier parameterValue ("value");
const juce::Identifier parameterActualValue ("actualValue");
const juce::Identifier parameterElement ("PARAM");

// The type of the parameter state, whose copy a captured preset holds. Named here rather
// than read from the live state, which a restore may replace while a host saves.
const juce::Identifier parameterStateType ("KavrolParams");

// The parameter tree root's own properties that a captured preset carries.
const juce::Identifier stateFormatVersion ("stateFormatVersion");
// Only this and the format version are carried over from the attributes of the parameter state's
// root.
const juce::Identifier tarvoPreviousMode ("tarvoPreviousMode");

// The onset-setting attributes readOnsetSettings copies, each only when present and short enough.
const juce::Identifier onsetKeys[] { "method", "optimize", "optimizeWindowMs", "consensusCluster",
                                     "useMinimumSpacing", "minimumSpacingMs" };

// The attribute's text when the element has it and it is not longer than a kept value
// may be; nullptr otherwise.
const juce::String* shortAttribute (const juce::XmlElement& element, const juce::Identifier& name)
{
    if (! element.hasAttribute (name.toString()))
        return nullptr;

    const auto& text = element.getStringAttribute (name.toString());
    // The length is counted in UTF-8 bytes, not characters: ten two-byte characters count as 20.
    // The pointer refers to text held by the element, so it lives only as long as the element.
    return text.getNumBytesAsUTF8() <= (size_t) KavrolAudioProcessor::maxPresetValueBytes ? &text : nullptr;
}

void copyShortAttribute (const juce::XmlElement& from, juce::ValueTree& to, const juce::Identifier& name)
{
    // A missing or over-long attribute leaves the property unset; it is never truncated.
    if (const auto* text = shortAttribute (from, name))
        to.setProperty (name, *text, nullptr);
}

// The first child that is an element (a tree made from the XML leaves text out).
const juce::XmlElement* firstChildElement (const juce::XmlElement& parent)
{
    for (const auto* child : parent.getChildIterator())
        if (! child->isTextElement())
            return child;
    return nullptr;
}

// A mapping table as the CC mapping reads one: every child holding a control the table
// has and a CC counts, the last row of a control winning; one "Mapping" per control.
juce::ValueTree readMappingTable (const juce::XmlElement& table)
{
    // rows is indexed by control number and order records each control's first appearance. Rows
    // for controls 3, 1, 3 give two Mapping nodes: control 3 with the second row's cc, then
    // control 1.
    std::array<juce::ValueTree, CCMappingManager::numControls> rows;
    std::vector<int> order;

    for (const auto* row : table.getChildIterator())
    {
        const auto* control = shortAttribute (*row, mappingControl);
        const auto* cc = shortAttribute (*row, mappingCC);
        if (control == nullptr || cc == nullptr)
            continue;

        // The parsed number is used only for the range check; the kept property stays the
        // attribute's text.
        const int index = PresetStore::readInteger (*control);
        if (index < 0 || index >= CCMappingManager::numControls)
            continue;

        auto& kept = rows[(size_t) index];
        if (! kept.isValid())
        {
            kept = juce::ValueTree (mappingType);
            order.push_back (index);
        }
        // A repeated control overwrites both properties of the row already kept, which keeps its
        // place in order.
        kept.setProperty (mappingControl, *control, nullptr);
        kept.setProperty (mappingCC, *cc, nullptr);
    }

    juce::ValueTree result (PresetStore::Ids::ccMappings);
    for (const int index : order)
        result.appendChild (rows[(size_t) index], nullptr);
    return result;
}

juce::ValueTree readOnsetSettings (const juce::XmlElement& settings)
{
    // The result always has this type, even when no key was copied.
    juce::ValueTree result (onsetSettingsType);
    for (const auto& key : onsetKeys)
        copyShortAttribute (settings, result, key);
    return result;
}

// A group of slots: slots numbered 1 to 8, the first of each number, each with its first
// record of contentType read by readContent.
template <typename ContentReader>
juce::ValueTree readSlotGroup (const juce::XmlElement& group, const juce::Identifier& groupType,
                               const juce::Identifier& slotType, const juce::Identifier& contentType,
                               const ContentReader& readContent)
{
    juce::ValueTree result (groupType);
    // The || tests isValidPresetSlot first, so taken is only indexed by a number that check
    // accepted.
    std::array<bool, PresetStore::lastSlot + 1> taken {};

    for (const auto* slot : group.getChildWithTagNameIterator (slotType.toString()))
    {
        const auto* indexText = shortAttribute (*slot, InstanceIds::index);
        // A missing or over-long index attribute becomes 0 and goes through the same check as a
        // parsed number.
        const int n = indexText != nullptr ? PresetStore::readInteger (*indexText) : 0;

        // Later slots with an accepted number are skipped: slots indexed 2, 2 and 5 give nodes 2
        // (the first one's content) and 5.
        if (! PresetStore::isValidPresetSlot (n) || taken[(size_t) n])
            continue;

        taken[(size_t) n] = true;
        juce::ValueTree node (slotType);
        node.setProperty (InstanceIds::index, n, nullptr);

        // Only the first child named contentType is read; a slot without one is kept as an empty
        // node.
        if (const auto* content = slot->getChildByName (contentType.toString()))
            node.appendChild (readContent (*content), nullptr);

        result.appendChild (node, nullptr);
    }

    return result;
}

// Presets lock held: every slot 1..8 missing from the group (made when missing) is added
// with the content makeContent() builds for it.
template <typename ContentBuilder>
void addMissingSlots (juce::ValueTree& instancePresets, const juce::Identifier& groupType,
                      const juce::Identifier& slotType, const ContentBuilder& makeContent)
{
    auto group = KavrolAudioProcessor::getOrCreatePresetGroup (instancePresets, groupType);

    // Slots that exist keep their content; makeContent runs once per missing slot, so each slot
    // gets its own tree.
    for (int n = PresetStore::firstSlot; n <= PresetStore::lastSlot; ++n)
        if (! KavrolAudioProcessor::findPresetSlot (group, slotType, n).isValid())
            appendSlotNode (group, slotType, n).appendChild (makeContent(), nullptr);
}
} // namespace

//==============================================================================
juce::ValueTree KavrolAudioProcessor::findPresetSlot (const juce::ValueTree& group, const juce::Identifier& slotType, int slot)
{
    // An invalid group, such as getChildWithName returns for a missing tag, gives an invalid tree,
    // which callers take as "no slot".
    if (! group.isValid())
        return {};

    // A child without an index reads as 0. The first match wins, so a later child with the same
    // index is never returned.
    for (const auto& child : group)
        if (child.hasType (slotType) && readInt (child.getProperty (InstanceIds::index, 0)) == slot)
            return child;

    return {};
}

juce::ValueTree KavrolAudioProcessor::getOrCreatePresetGroup (juce::ValueTree& parent, const juce::Identifier& groupType)
{
    auto group = parent.getChildWithName (groupType);

    // When parent is invalid the new group is returned without a parent; the writers in this file
    // run makeInstanceTree first, so their groups are attached.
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
    // Every access to instancePresets in this file holds presetsLock, reads included.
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
    // Clamped before the lock, so an out-of-range request stores whatever clampSlot yields; it is
    // never refused.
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

    // No tree yet means nothing was stored. A missing group gives an invalid tree, which
    // findPresetSlot answers with an invalid node.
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

    // Only the mapping table is copied here; that is the one tree this record's use reaches.
    auto result = PresetStore::parseCCPresetTree (node);
    if (result)
        result->ccMappings = result->ccMappings.createCopy();
    return result;
}

void KavrolAudioProcessor::storePresetSlot (int slot, const PresetData& preset)
{
    slot = PresetStore::clampSlot (slot);
    // The lock is held only for the swap of the slot's children, not while the preset is
    // serialised.
    const auto content = PresetStore::buildPresetTree (preset); // built outside the lock

    const juce::ScopedLock sl (presetsLock);
    replaceSlotContent (instancePresets, InstanceIds::mainPresets, InstanceIds::presetSlot, slot, content);
}

void KavrolAudioProcessor::storeCCPresetSlot (int slot, const juce::ValueTree& ccMappings)
{
    slot = PresetStore::clampSlot (slot);
    // As with main presets, the CC content is built before presetsLock is taken.
    const auto content = PresetStore::buildCCPresetTree (ccMappings);

    const juce::ScopedLock sl (presetsLock);
    replaceSlotContent (instancePresets, InstanceIds::ccPresets, InstanceIds::ccPresetSlot, slot, content);
}

void KavrolAudioProcessor::ensureAllPresetSlots (const PresetData& defaultPreset, const CCPresetData& defaultCCPreset)
{
    // One hold of the lock covers both groups, so no store can land between checking a slot and
    // filling it.
    const juce::ScopedLock sl (presetsLock);
    makeInstanceTree (instancePresets);

    addMissingSlots (instancePresets, InstanceIds::mainPresets, InstanceIds::presetSlot,
                     [&] { return PresetStore::buildPresetTree (defaultPreset); });
    addMissingSlots (instancePresets, InstanceIds::ccPresets, InstanceIds::ccPresetSlot,
                     [&] { return PresetStore::buildCCPresetTree (defaultCCPreset.ccMappings); });
}

//==============================================================================
juce::ValueTree KavrolAudioProcessor::readInstancePresetTree (const juce::XmlElement& element) const
{
    // A preset's parameters as the editor reaches them: the first child of "Parameters",
    // unwrapped from up to two further "Parameters" levels, then every node below that
    // names a parameter, in order (so a later node of an id is the one that counts).
    auto readParameters = [this] (const juce::XmlElement& parameters)
    {
        // The result always has a Parameters node; when there is no element child it stays empty.
        juce::ValueTree result (presetsParametersType);

        const auto* root = firstChildElement (parameters);
        if (root == nullptr)
            return result;

        // Example: Parameters > Parameters > Parameters > KavrolParams. root starts at the second
        // Parameters, level 0 moves it to the third and level 1 moves it to KavrolParams. A fourth
        // Parameters level would remain the root.
        for (int level = 0; level < 2; ++level)
            if (root->hasTagName (presetsParametersType.toString()))
                if (const auto* inner = firstChildElement (*root))
                    root = inner;

        // The state node always gets parameterStateType, whatever the root's tag is.
        juce::ValueTree state (parameterStateType);
        copyShortAttribute (*root, state, stateFormatVersion);
        copyShortAttribute (*root, state, tarvoPreviousMode);

        std::map<juce::String, juce::ValueTree> byId;

        // The depth is bounded by the guarded XML reader that made the element.
        std::function<void (const juce::XmlElement&)> visit = [&] (const juce::XmlElement& node)
        {
            const auto* id = shortAttribute (node, parameterId);

            // Only ids the live valueTreeState knows are kept; a node with an unknown id is
            // skipped, but its children are still visited.
            if (id != nullptr && id->isNotEmpty() && valueTreeState.getParameter (*id) != nullptr)
            {
                juce::ValueTree param (parameterElement);
                param.setProperty (parameterId, *id, nullptr);
                copyShortAttribute (node, param, parameterValue);
                copyShortAttribute (node, param, parameterActualValue);

                // For a repeated id, the later node's properties replace all of the kept node's
                // (copyPropertiesFrom also removes those the source lacks). The node keeps the
                // position of the id's first appearance.
                auto& kept = byId[*id];
                if (kept.isValid())
                    kept.copyPropertiesFrom (param, nullptr);
                else
                {
                    kept = param;
                    state.appendChild (param, nullptr);
                }
            }

            // Children of a parameter node are visited as well, so parameters nested at any depth
            // are found.
            for (const auto* child : node.getChildIterator())
                if (! child->isTextElement())
                    visit (*child);
        };
        visit (*root);

        result.appendChild (state, nullptr);
        return result;
    };

    auto readPreset = [&readParameters] (const juce::XmlElement& preset)
    {
        juce::ValueTree result (PresetStore::Ids::preset);
        copyShortAttribute (preset, result, PresetStore::Ids::disableTooltips);

        // Each part comes from the first child with its tag; a missing part is simply absent from
        // the record.
        if (const auto* parameters = preset.getChildByName (presetsParametersType.toString()))
            result.appendChild (readParameters (*parameters), nullptr);
        if (const auto* onset = preset.getChildByName (onsetSettingsType.toString()))
            result.appendChild (readOnsetSettings (*onset), nullptr);
        if (const auto* mappings = preset.getChildByName (PresetStore::Ids::ccMappings.toString()))
            result.appendChild (readMappingTable (*mappings), nullptr);

        return result;
    };

    auto readCCPreset = [] (const juce::XmlElement& ccPreset)
    {
        // A table of another type would be ignored when applied: only "CCMappings" is kept.
        juce::ValueTree result (PresetStore::Ids::ccPreset);
        if (const auto* mappings = ccPreset.getChildByName (PresetStore::Ids::ccMappings.toString()))
            result.appendChild (readMappingTable (*mappings), nullptr);
        return result;
    };

    juce::ValueTree tree (PresetStore::Ids::instancePresets);

    // The active numbers are clamped as they are read, as setActivePreset does.
    for (const auto& active : { InstanceIds::activePreset, InstanceIds::activeCCPreset })
        if (const auto* text = shortAttribute (element, active))
            tree.setProperty (active, PresetStore::clampSlot (PresetStore::readInteger (*text)), nullptr);

    bool haveMain = false, haveCC = false;

    for (const auto* child : element.getChildIterator())
    {
        // Only the first MAIN_PRESETS and the first CC_PRESETS element are read; later groups with
        // these tags, and other tags, are ignored.
        if (! haveMain && child->hasTagName (InstanceIds::mainPresets.toString()))
        {
            haveMain = true;
            tree.appendChild (readSlotGroup (*child, InstanceIds::mainPresets, InstanceIds::presetSlot,
                                             PresetStore::Ids::preset, readPreset), nullptr);
        }
        else if (! haveCC && child->hasTagName (InstanceIds::ccPresets.toString()))
        {
            haveCC = true;
            tree.appendChild (readSlotGroup (*child, InstanceIds::ccPresets, InstanceIds::ccPresetSlot,
                                             PresetStore::Ids::ccPreset, readCCPreset), nullptr);
        }
    }

    return tree;
}

bool KavrolAudioProcessor::hasInstancePresets() const
{
    const juce::ScopedLock sl (presetsLock);
    // Both groups must exist; a tree with only one of them counts as having no instance presets.
    return instancePresets.isValid()
        && instancePresets.getChildWithName (InstanceIds::mainPresets).isValid()
        && instancePresets.getChildWithName (InstanceIds::ccPresets).isValid();
}
