/*
 * Reads and writes numbered preset slots as XML files: one folder holds full presets and another
 * holds CC presets, each chosen by an environment variable or placed under the user's application
 * data. Saving turns a PresetData into a Preset tree and writes it. Loading reads the slot's file
 * under a size cap, accepts it only when its root element has the expected name, and parses the
 * tree back, so buildPresetTree and parsePresetTree must stay mirror images. A slot outside
 * firstSlot..lastSlot makes a save do nothing and a load return nothing. readInteger and
 * readBoolean turn loosely typed stored values into ints and flags without throwing.
 */
#include "processor/PresetStore.h"
#include "io/UntrustedInput.h"

#include <cmath>
#include <cstring>
#include <limits>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/stat.h>
#endif

namespace PresetStore
{
namespace Ids
{
    const juce::Identifier preset ("Preset");
    const juce::Identifier parameters ("Parameters");
    const juce::Identifier onsetSettings ("OnsetSettings");
    const juce::Identifier ccMappings ("CCMappings");
    const juce::Identifier ccPreset ("CCPreset");
    const juce::Identifier disableTooltips ("disableTooltips");
    const juce::Identifier instancePresets ("INSTANCE_PRESETS");
}

namespace
{
// A set, non-empty environment variable is taken as a path relative to the current working
// directory. Otherwise the folder sits under KAVROL in the user's application data directory.
juce::File resolveFolder (const char* variableName, const char* defaultFolderName)
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable (variableName, {});

    juce::File folder;

    if (fromEnvironment.isNotEmpty())
        folder = juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment);
    else
        folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                     .getChildFile ("KAVROL")
                     .getChildFile (defaultFolderName);

    if (! folder.isDirectory())
        folder.createDirectory(); // creates missing parents; a failure is not reported

    return folder;
}

// Reads a slot file as a tree when its document element is named exactly rootType;
// otherwise an invalid tree.
juce::ValueTree readSlotFile (const juce::File& file, const juce::Identifier& rootType)
{
    // A default-constructed File, or a path that is not a regular file, yields an invalid tree
    // without any read.
    if (file == juce::File() || ! isRegularFile (file))
        return {};

    juce::MemoryBlock bytes;
    // A failed read, including one stopped by the maxXmlBytes cap, yields an invalid tree.
    if (! UntrustedInput::readFileWithCap (file, (juce::int64) UntrustedInput::maxXmlBytes, bytes))
        return {};

    auto xml = UntrustedInput::parseXml (bytes.getData(), bytes.getSize());

    // The root tag must match exactly, so a CCPreset file put in the preset folder, or a Preset
    // file put in the CC folder, is rejected.
    if (xml == nullptr || xml->getTagName() != rootType.toString())
        return {};

    return juce::ValueTree::fromXml (*xml);
}

// The record node of a slot tree: the tree itself when it has that type, else its
// child of that type (invalid when there is neither).
juce::ValueTree findRecordNode (const juce::ValueTree& tree, const juce::Identifier& recordType)
{
    return tree.hasType (recordType) ? tree : tree.getChildWithName (recordType);
}
} // namespace

bool isRegularFile (const juce::File& file)
{
    return UntrustedInput::isRegularFile (file);
}

// Accepts ints, 64-bit ints, bools, doubles and strings. Numbers are clamped into int range, a
// double is truncated toward zero (2.9 gives 2), and a non-finite double or any other type gives
// 0.
int readInteger (const juce::var& value) noexcept
{
    constexpr auto lo = (juce::int64) std::numeric_limits<int>::min();
    constexpr auto hi = (juce::int64) std::numeric_limits<int>::max();

    if (value.isInt() || value.isInt64() || value.isBool())
        return (int) juce::jlimit (lo, hi, (juce::int64) value);

    if (value.isDouble())
    {
        const double d = (double) value;
        return std::isfinite (d) ? (int) juce::jlimit ((double) lo, (double) hi, d) : 0;
    }

    if (! value.isString())
        return 0;

    // A string is read leniently: leading whitespace and one sign are skipped, and digits are read
    // up to the first non-digit. So " -42abc" gives -42, "12.7" gives 12, and "abc" gives 0.
    auto p = value.toString().getCharPointer();

    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::int64 result = 0;
    while (juce::CharacterFunctions::isDigit (*p))
    {
        // Capping at hi + 1 stops overflow on long digit runs and still lets the negative case
        // reach int's minimum exactly: "-2147483648" gives -2147483648, while "99999999999" clamps
        // to 2147483647.
        result = juce::jmin (result * 10 + (p.getAndAdvance() - '0'), hi + 1);
    }

    return (int) juce::jlimit (lo, hi, negative ? -result : result);
}

bool readBoolean (const juce::var& value) noexcept
{
    if (! value.isString())
        return (bool) value;

    // A string is true when it reads as a non-zero integer or equals "true" in any case once
    // trimmed. So "1", "-3" and " TRUE " are true, while "0", "yes" and "off" are false.
    return readInteger (value) != 0 || value.toString().trim().equalsIgnoreCase ("true");
}

bool isValidPresetSlot (int slot) noexcept
{
    return slot >= firstSlot && slot <= lastSlot;
}

int clampSlot (int slot) noexcept
{
    return juce::jlimit (firstSlot, lastSlot, slot);
}

//==============================================================================
juce::File getPresetDirectory()
{
    return resolveFolder ("KAVROL_PRESET_DIR", "presets");
}

juce::File getPresetFile (int slot)
{
    // Slot 3 maps to preset_3.xml. The slot is not checked here, so callers check it first, as
    // savePreset and loadPreset do.
    return getPresetDirectory().getChildFile ("preset_" + juce::String (slot) + ".xml");
}

void savePreset (int slot, const PresetData& preset)
{
    if (! isValidPresetSlot (slot))
        return;

    const auto folder = getPresetDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();

    // The document's root is Preset, the name that readSlotFile demands on load.
    if (auto xml = buildPresetTree (preset).createXml())
        xml->writeTo (getPresetFile (slot)); // default text format; the result is not reported
}

std::optional<PresetData> loadPreset (int slot)
{
    if (! isValidPresetSlot (slot))
        return std::nullopt;

    return parsePresetTree (readSlotFile (getPresetFile (slot), Ids::preset));
}

std::optional<PresetData> parsePresetTree (const juce::ValueTree& tree)
{
    // Both a bare Preset tree and a tree holding one as a child are accepted. An invalid tree,
    // which readSlotFile returns on any failure, gives nullopt.
    const auto presetTree = findRecordNode (tree, Ids::preset);
    if (! presetTree.isValid())
        return std::nullopt;

    PresetData data;

    const auto parametersNode = presetTree.getChildWithName (Ids::parameters);
    if (parametersNode.isValid())
        data.parameters = parametersNode.getNumChildren() > 0 ? parametersNode.getChild (0) : parametersNode;

    data.onsetSettings = presetTree.getChildWithName (Ids::onsetSettings);
    data.ccMappings = presetTree.getChildWithName (Ids::ccMappings);
    // Stored either as a bool or as text; a missing property gives false.
    data.disableTooltips = readBoolean (presetTree.getProperty (Ids::disableTooltips, false));
    return data;
}

juce::ValueTree buildPresetTree (const PresetData& preset)
{
    juce::ValueTree tree (Ids::preset);
    tree.setProperty (Ids::disableTooltips, preset.disableTooltips, nullptr);

    if (preset.parameters.isValid())
    {
        juce::ValueTree parametersNode (Ids::parameters);

        // A state that already is a Parameters node has its children copied in, so it is not
        // wrapped twice. Any other state becomes the single child, which parsePresetTree reads
        // back as the state.
        if (preset.parameters.hasType (Ids::parameters))
        {
            for (const auto& child : preset.parameters)
                parametersNode.appendChild (child.createCopy(), nullptr);
        }
        else
        {
            parametersNode.appendChild (preset.parameters.createCopy(), nullptr);
        }

        tree.appendChild (parametersNode, nullptr);
    }

    // These two come back on load only when their own types are OnsetSettings and CCMappings,
    // since parsePresetTree finds them by type.
    if (preset.onsetSettings.isValid())
        tree.appendChild (preset.onsetSettings.createCopy(), nullptr);

    if (preset.ccMappings.isValid())
        tree.appendChild (preset.ccMappings.createCopy(), nullptr);

    return tree;
}

//==============================================================================
juce::File getCCPresetDirectory()
{
    return resolveFolder ("KAVROL_CC_PRESET_DIR", "cc_presets");
}

juce::File getCCPresetFile (int slot)
{
    return getCCPresetDirectory().getChildFile ("cc_preset_" + juce::String (slot) + ".xml");
}

std::optional<CCPresetData> loadCCPreset (int slot)
{
    if (! isValidPresetSlot (slot))
        return std::nullopt;

    return parseCCPresetTree (readSlotFile (getCCPresetFile (slot), Ids::ccPreset));
}

std::optional<CCPresetData> parseCCPresetTree (const juce::ValueTree& tree)
{
    const auto presetTree = findRecordNode (tree, Ids::ccPreset);
    if (! presetTree.isValid())
        return std::nullopt;

    CCPresetData data;
    data.ccMappings = presetTree.getChildWithName (Ids::ccMappings);

    // When there is no CCMappings child, the first child of any type is taken. A CCPreset with no
    // children still returns data, with an invalid mapping tree.
    if (! data.ccMappings.isValid() && presetTree.getNumChildren() > 0)
        data.ccMappings = presetTree.getChild (0);

    return data;
}

juce::ValueTree buildCCPresetTree (const juce::ValueTree& ccMappings)
{
    juce::ValueTree tree (Ids::ccPreset);

    // An invalid table leaves the CCPreset empty, which parseCCPresetTree reads back as data with
    // an invalid table.
    if (ccMappings.isValid())
        tree.appendChild (ccMappings.createCopy(), nullptr);

    return tree;
}
} // namespace PresetStore
