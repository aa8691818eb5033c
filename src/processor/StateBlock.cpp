#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterIds.h"
#include "processor/PresetStore.h"
#include "io/UntrustedInput.h"

#include <cmath>
#include <cstring>
#include <locale>
#include <set>
#include <sstream>

namespace
{
namespace StateIds
{
    const juce::Identifier stateFormatVersion ("stateFormatVersion");
    const juce::Identifier loadedFile ("loadedFile");
    const juce::Identifier slicePositions ("slicePositions");
    const juce::Identifier tarvoPreviousMode ("tarvoPreviousMode");
    const juce::Identifier ccMappingsText ("ccMappings");
    const juce::Identifier mapping ("Mapping");
    const juce::Identifier control ("control");
    const juce::Identifier cc ("cc");
    const juce::Identifier id ("id");
    const juce::Identifier value ("value");
    const juce::Identifier actualValue ("actualValue");
    const juce::Identifier param ("PARAM");
}

constexpr juce::uint32 blockMagic = 0x21324356; // "VC2!" little-endian
constexpr int maxPathBytes = 4096;
// Longest value kept of the root's numbers and of the attributes named after a parameter.
constexpr int maxRootValueBytes = 256;

// The block format written by AudioProcessor::copyXmlToBinary, read with the same rules
// as its getXmlFromBinary, but refusing text that is not valid UTF-8 or that the XML
// parser could not survive. When nothing comes of it, why is told when asked.
std::unique_ptr<juce::XmlElement> readBlockXml (const void* data, int sizeInBytes, juce::String* why = nullptr)
{
    auto refuse = [why] (const char* reason) -> std::unique_ptr<juce::XmlElement>
    {
        if (why != nullptr)
            *why = reason;
        return {};
    };

    if (data == nullptr || sizeInBytes <= 8)
        return refuse ("it is too short to be a saved state");

    const auto* bytes = static_cast<const char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != blockMagic)
        return refuse ("it does not begin as a saved state does");

    const auto declaredLength = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (declaredLength <= 0)
        return refuse ("its declared length is not above 0");

    const auto* text = bytes + 8;
    const auto available = (size_t) juce::jmin (sizeInBytes - 8, (int) declaredLength);
    const auto length = (size_t) ::strnlen (text, available);

    if (length == 0)
        return refuse ("it holds no text");

    if (length > UntrustedInput::maxXmlBytes)
        return refuse ("its text is larger than the 16 MiB that are read");

    auto xml = UntrustedInput::parseXml (text, length);
    if (xml == nullptr)
        return refuse ("its text is not XML that can be read safely");

    return xml;
}

// True when the block's text is within what readBlockXml reads and passes the checks it
// makes before parsing. The writer's own XML is well formed; what could still fail is
// its size and what the checks bound.
bool isReadableBlock (const juce::MemoryBlock& block)
{
    if (block.getSize() <= 9)
        return false;

    const auto* text = static_cast<const char*> (block.getData()) + 8;
    const auto length = block.getSize() - 9;
    return length <= UntrustedInput::maxXmlBytes && UntrustedInput::isSafeXml (text, length);
}

juce::String formatPositions (const std::vector<float>& positions)
{
    std::ostringstream out;
    out.imbue (std::locale::classic());
    out.setf (std::ios::fixed);
    out.precision (6);

    for (size_t i = 0; i < positions.size(); ++i)
    {
        if (i > 0)
            out << ',';
        out << (double) positions[i];
    }

    return juce::String (out.str());
}

// Splits at every comma, keeping empty pieces; a piece without a number (or with a
// number that is not finite, or one too long to read safely) gives 0. The text is walked
// once, byte by byte, and reading stops after maxCount pieces: a block can hold millions
// of pieces, and the engine could not keep them anyway.
std::vector<float> parsePositions (const juce::String& text, size_t maxCount)
{
    std::vector<float> positions;
    const char* piece = text.toRawUTF8();

    while (positions.size() < maxCount)
    {
        const char* end = piece;
        while (*end != 0 && *end != ',')
            ++end;

        const double v = UntrustedInput::readDouble (juce::String::fromUTF8 (piece, (int) (end - piece)));
        positions.push_back (std::isfinite (v) ? (float) juce::jlimit (-1.0e6, 1.0e6, v) : 0.0f);

        if (*end == 0)
            break;
        piece = end + 1;
    }

    return positions;
}

// Only a plain file is opened: a pipe or a device named like a sample would block or
// never end.
bool isReadableSampleFile (const juce::String& path)
{
    if (path.isEmpty() || path.getNumBytesAsUTF8() > (size_t) maxPathBytes || ! juce::File::isAbsolutePath (path))
        return false;

    return PresetStore::isRegularFile (juce::File (path));
}

// A path a block can carry and its restore read: not longer than a path can be, and UTF-8.
bool isStorablePath (const juce::String& path)
{
    return path.getNumBytesAsUTF8() <= (size_t) maxPathBytes
        && UntrustedInput::isValidUtf8 (path.toRawUTF8(), path.getNumBytesAsUTF8());
}

// The tree a block restores: of the root's attributes only those the system writes
// ("stateFormatVersion", "loadedFile", "slicePositions", "tarvoPreviousMode") and those
// named after a parameter, as properties; of its children only the "PARAM" elements that
// name a parameter (the first of each, as the parameter state reads them), with their
// "id" and "value". Whatever else a block carries (unknown attributes, however long,
// unknown elements, repeated or unknown parameters, children of a parameter) is left
// out: it would only be kept and written into every later block. The mapping text is
// read from the block itself and not kept either.
juce::ValueTree restorableState (const juce::XmlElement& xml, const juce::Identifier& type,
                                 juce::AudioProcessorValueTreeState& parameters)
{
    juce::ValueTree state (type);

    // In the block's order, a repeated attribute overwriting the one before, as the
    // framework makes a tree of an element. A path longer than a path can be names no
    // file, and a number needs no more than a few bytes: longer values are left out.
    for (int i = 0; i < xml.getNumAttributes(); ++i)
    {
        const auto& name = xml.getAttributeName (i);
        const auto bytes = xml.getAttributeValue (i).getNumBytesAsUTF8();
        const bool known = name == StateIds::slicePositions.toString()
                        || (name == StateIds::loadedFile.toString() && bytes <= (size_t) maxPathBytes)
                        || ((name == StateIds::stateFormatVersion.toString() || name == StateIds::tarvoPreviousMode.toString()
                             || parameters.getParameter (name) != nullptr)
                            && bytes <= (size_t) maxRootValueBytes);
        if (known)
            state.setProperty (name, xml.getAttributeValue (i), nullptr);
    }

    std::set<juce::String> taken;

    for (const auto* child : xml.getChildIterator())
    {
        if (! child->hasTagName (StateIds::param.toString()))
            continue;

        const auto& paramId = child->getStringAttribute (StateIds::id);
        if (parameters.getParameter (paramId) == nullptr || ! taken.insert (paramId).second)
            continue;

        juce::ValueTree param (StateIds::param);
        param.setProperty (StateIds::id, paramId, nullptr);
        if (child->hasAttribute (StateIds::value.toString()))
            param.setProperty (StateIds::value, child->getStringAttribute (StateIds::value), nullptr);
        state.appendChild (param, nullptr);
    }

    return state;
}

// Every value that names a parameter is made a finite number inside the parameter's
// range; text without a number reads as 0, "nan" and infinities give the default.
void sanitiseParameterValues (juce::ValueTree& state, juce::AudioProcessorValueTreeState& parameters)
{
    for (auto child : state)
    {
        if (! child.hasProperty (StateIds::id))
            continue;

        auto* parameter = parameters.getParameter (child[StateIds::id].toString());
        if (parameter == nullptr || ! child.hasProperty (StateIds::value))
            continue;

        const auto& raw = child[StateIds::value];
        double v = raw.isString() ? UntrustedInput::readDouble (raw.toString()) : (double) raw;
        const auto& range = parameter->getNormalisableRange();

        if (! std::isfinite (v))
            v = parameter->convertFrom0to1 (parameter->getDefaultValue());

        child.setProperty (StateIds::value, juce::jlimit ((double) range.start, (double) range.end, v), nullptr);
    }
}

// The "PARAM" child of a state tree that holds the given parameter id; invalid when none.
juce::ValueTree findParameterChild (const juce::ValueTree& state, const juce::String& parameterID)
{
    for (auto child : state)
        if (child.hasProperty (StateIds::id) && child[StateIds::id].toString() == parameterID)
            return child;
    return {};
}

// Sets a parameter's stored value in a state tree, adding its "PARAM" child when missing.
void setParameterChildValue (juce::ValueTree& state, const juce::String& parameterID, double plainValue)
{
    auto child = findParameterChild (state, parameterID);
    if (! child.isValid())
    {
        child = juce::ValueTree ("PARAM");
        child.setProperty (StateIds::id, parameterID, nullptr);
        state.appendChild (child, nullptr);
    }
    child.setProperty (StateIds::value, plainValue, nullptr);
}
} // namespace

//==============================================================================
std::vector<float> KavrolAudioProcessor::parseSlicePositions (const juce::String& text, size_t maxCount)
{
    return parsePositions (text, maxCount);
}

void KavrolAudioProcessor::setTunnelOrigin (TunnelOrigin origin)
{
    const juce::ScopedLock sl (tunnelOriginLock);
    tunnelOrigin = std::move (origin);
}

void KavrolAudioProcessor::clearTunnelOrigin()
{
    const juce::ScopedLock sl (tunnelOriginLock);
    tunnelOrigin.reset();
}

std::optional<KavrolAudioProcessor::TunnelOrigin> KavrolAudioProcessor::getTunnelOrigin() const
{
    const juce::ScopedLock sl (tunnelOriginLock);
    return tunnelOrigin;
}

//==============================================================================
juce::ValueTree KavrolAudioProcessor::parseLegacyCCMappings (const juce::String& text)
{
    juce::ValueTree tree (PresetStore::Ids::ccMappings);

    // One pass over the characters. Entries end at ";", fields at ":"; fields that are
    // empty or white space are dropped, and an entry whose fields are all dropped is no
    // entry. A saved table has at most one entry per control, so reading stops after
    // that many: a block padded with millions of pieces costs no more than a real one.
    constexpr int maxEntries = CCMappingManager::numControls;

    auto p = text.getCharPointer();
    auto fieldStart = p;
    bool fieldBlank = true;
    int fieldsKept = 0;
    juce::CharPointer_UTF8 keptStart[2] { p, p }, keptEnd[2] { p, p };
    int entries = 0;

    for (;;)
    {
        const auto here = p;
        const auto c = p.getAndAdvance();

        if (c != 0 && c != ';' && c != ':')
        {
            if (! juce::CharacterFunctions::isWhitespace (c))
                fieldBlank = false;
            continue;
        }

        if (! fieldBlank)
        {
            if (fieldsKept < 2)
            {
                keptStart[fieldsKept] = fieldStart;
                keptEnd[fieldsKept] = here;
            }
            fieldsKept = juce::jmin (fieldsKept + 1, 3);
        }

        if (c != ':' && fieldsKept > 0)
        {
            if (fieldsKept == 2)
            {
                juce::ValueTree child (StateIds::mapping);
                child.setProperty (StateIds::control, PresetStore::readInteger (juce::String (keptStart[0], keptEnd[0])), nullptr);
                child.setProperty (StateIds::cc, PresetStore::readInteger (juce::String (keptStart[1], keptEnd[1])), nullptr);
                tree.appendChild (child, nullptr);
            }

            fieldsKept = 0;
            if (++entries >= maxEntries)
                break;
        }

        if (c == 0)
            break;

        fieldStart = p;
        fieldBlank = true;
    }

    return tree.getNumChildren() > 0 ? tree : juce::ValueTree();
}

PresetData KavrolAudioProcessor::createRestoreDefaultPreset() const
{
    PresetData preset;
    preset.parameters = defaultState.createCopy();

    // Both forms are stored: "value" normalised and "actualValue" plain, so that applying
    // the slot later gives every parameter its default whatever its range.
    std::function<void (juce::ValueTree&)> visit = [&] (juce::ValueTree& node)
    {
        if (node.hasProperty (StateIds::id))
        {
            const auto paramId = node[StateIds::id].toString();
            if (paramId == ParameterIds::sequencerEnabled)
                return;

            if (auto* parameter = valueTreeState.getParameter (paramId))
            {
                const float normalised = parameter->getDefaultValue();
                node.setProperty (StateIds::value, normalised, nullptr);
                node.setProperty (StateIds::actualValue, parameter->convertFrom0to1 (normalised), nullptr);
            }
        }

        for (auto child : node)
            visit (child);
    };

    if (preset.parameters.isValid())
        visit (preset.parameters);

    return preset;
}

//==============================================================================
void KavrolAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto state = valueTreeState.copyState();

    // During a tunnel the state names the sample the tunnel started from, as it was
    // then, and never asks for a tunnel at the next start. While a restored state's
    // sample is still being read, the state names that sample with the boundaries the
    // restored state gave.
    const auto origin = getTunnelOrigin();
    const auto restoring = getPendingSampleRestore();
    const auto savedFilePath = origin.has_value() ? origin->path : restoring.has_value() ? restoring->path : loadedFilePath;

    if (origin.has_value())
    {
        for (const auto& parameter : origin->sampleParameters)
            setParameterChildValue (state, parameter.name.toString(), (double) parameter.value);
        setParameterChildValue (state, ParameterIds::tunnelEnabled, 0.0);
    }

    // A path that the restore could never use (too long, or not UTF-8) would only make the
    // block one the reader refuses.
    const bool pathUsable = isStorablePath (savedFilePath);

    if (savedFilePath.isNotEmpty() && pathUsable)
        state.setProperty (StateIds::loadedFile, savedFilePath, nullptr);
    else if (! pathUsable || ! isStorablePath (state[StateIds::loadedFile].toString()))
        state.removeProperty (StateIds::loadedFile, nullptr);

    const auto positionsText = origin.has_value()      ? formatPositions (origin->slicePositions)
                             : restoring.has_value() ? restoring->slicePositions
                                                     : formatPositions (sliceEngine.getSlicePositions());
    if (positionsText.isNotEmpty())
        state.setProperty (StateIds::slicePositions, positionsText, nullptr);

    state.setProperty (StateIds::tarvoPreviousMode, previousKnobMode.load(), nullptr);

    juce::ValueTree presetsCopy;
    {
        const juce::ScopedLock sl (presetsLock);
        if (instancePresets.isValid())
            presetsCopy = instancePresets.createCopy();
    }

    // Only what the presets' readers use is written, whatever a preset file brought in.
    if (presetsCopy.isValid())
        if (const auto presetsXml = presetsCopy.createXml())
            presetsCopy = readInstancePresetTree (*presetsXml);

    if (presetsCopy.isValid())
    {
        for (int i = state.getNumChildren(); --i >= 0;)
            if (state.getChild (i).hasType (PresetStore::Ids::instancePresets))
                state.removeChild (i, nullptr);

        state.appendChild (presetsCopy, nullptr);
    }

    auto xml = state.createXml();
    if (xml == nullptr)
        return;

    xml->setAttribute (StateIds::stateFormatVersion, "1");

    if (savedFilePath.isNotEmpty() && pathUsable)
        xml->setAttribute (StateIds::loadedFile, savedFilePath);

    if (positionsText.isNotEmpty())
        xml->setAttribute (StateIds::slicePositions, positionsText);

    xml->setAttribute (StateIds::tarvoPreviousMode, juce::String (previousKnobMode.load()));

    const auto mappings = ccMappingManager.createMappingsTree();
    juce::String mappingText;

    for (int i = 0; i < mappings.getNumChildren(); ++i)
    {
        const auto child = mappings.getChild (i);
        if (! child.hasProperty (StateIds::control) || ! child.hasProperty (StateIds::cc))
            continue;

        if (i > 0)
            mappingText << ';';
        mappingText << PresetStore::readInteger (child[StateIds::control]) << ':'
                    << PresetStore::readInteger (child[StateIds::cc]);
    }

    if (mappingText.isNotEmpty())
        xml->setAttribute (StateIds::ccMappingsText, mappingText);

    copyXmlToBinary (*xml, destData);

    if (isReadableBlock (destData))
        return;

    // Everything above is bounded but the boundary list, which only a sample far longer
    // than any the engine takes could make too large. A block the next start refuses
    // would lose the sample, the parameters and the presets with it: the boundaries (the
    // sample is sliced evenly when it comes back) and any attribute the block can do
    // without are left out instead.
    for (int i = xml->getNumAttributes(); --i >= 0;)
    {
        const auto name = xml->getAttributeName (i);
        if (name != StateIds::stateFormatVersion.toString() && name != StateIds::loadedFile.toString()
            && name != StateIds::tarvoPreviousMode.toString() && name != StateIds::ccMappingsText.toString())
            xml->removeAttribute (name);
    }

    copyXmlToBinary (*xml, destData);
    juce::Logger::writeToLog ("KAVROL: the saved state leaves out the slice boundaries, which would make it "
                              "too large to be read back.");
}

juce::String KavrolAudioProcessor::whyStateBlockRefused (const void* data, int sizeInBytes)
{
    juce::String why;
    const auto xml = readBlockXml (data, sizeInBytes, &why);
    if (xml == nullptr)
        return why;

    if (! xml->hasAttribute (StateIds::stateFormatVersion.toString())
        || PresetStore::readInteger (xml->getStringAttribute (StateIds::stateFormatVersion)) <= 0)
        return "it names no state format version above 0";

    return {};
}

void KavrolAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readBlockXml (data, sizeInBytes);
    if (xml == nullptr)
        return;

    if (! xml->hasAttribute (StateIds::stateFormatVersion.toString())
        || PresetStore::readInteger (xml->getStringAttribute (StateIds::stateFormatVersion)) <= 0)
    {
        resetSequencer();
        return;
    }

    stateRestored = false;
    clearTunnelOrigin();
    // The tempo the block brings for its sample wins over the tempo guessed from the file.
    bool restoredSourceBpm = false;
    int knobMode = currentKnobMode;
    int previousMode = xml->hasAttribute (StateIds::tarvoPreviousMode.toString())
                           ? PresetStore::readInteger (xml->getStringAttribute (StateIds::tarvoPreviousMode))
                           : currentKnobMode.load();

    const auto stateType = valueTreeState.state.getType();
    juce::ValueTree newState;

    // Same content under the state's own type name, whatever the letter case of the block.
    if (xml->getTagName().equalsIgnoreCase (stateType.toString()))
        newState = restorableState (*xml, stateType, valueTreeState);

    // The instance presets and the mapping tree are read from the block itself.
    juce::ValueTree presetsTree;
    if (auto* element = xml->getChildByName (PresetStore::Ids::instancePresets))
        presetsTree = readInstancePresetTree (*element);

    {
        const juce::ScopedLock sl (presetsLock);
        instancePresets = presetsTree;
    }

    CCPresetData defaultCCPreset;
    defaultCCPreset.ccMappings = juce::ValueTree (PresetStore::Ids::ccMappings);
    ensureAllPresetSlots (createRestoreDefaultPreset(), defaultCCPreset);

    if (newState.isValid())
    {
        juce::ValueTree mappings;
        const auto mappingText = xml->getStringAttribute (StateIds::ccMappingsText);

        if (mappingText.isNotEmpty())
            mappings = parseLegacyCCMappings (mappingText);

        if (! mappings.isValid())
            if (auto* element = xml->getChildByName (PresetStore::Ids::ccMappings))
                mappings = juce::ValueTree::fromXml (*element);

        if (mappings.isValid())
            ccMappingManager.loadMappingsFromTree (mappings);

        newState.removeProperty (StateIds::ccMappingsText, nullptr);

        if (newState.hasProperty (StateIds::tarvoPreviousMode))
            previousMode = PresetStore::readInteger (newState[StateIds::tarvoPreviousMode]);

        // A restored state never starts in a tunnel.
        setParameterChildValue (newState, ParameterIds::tunnelEnabled, 0.0);

        sanitiseParameterValues (newState, valueTreeState);
        restoredSourceBpm = findParameterChild (newState, ParameterIds::sourceBPM).hasProperty (StateIds::value);
        valueTreeState.replaceState (newState);
        stateRestored = true;

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (valueTreeState.getParameter (ParameterIds::tarvoKnobMode)))
            knobMode = choice->getIndex() + 1;
    }

    knobMode = juce::jlimit (1, 18, knobMode);
    // The mode to return to after a re-roll is never the re-roll itself.
    previousMode = juce::jlimit (1, 17, previousMode);

    auto path = xml->getStringAttribute (StateIds::loadedFile);
    if (path.isEmpty() && newState.isValid() && newState.hasProperty (StateIds::loadedFile))
        path = newState[StateIds::loadedFile].toString();

    previousKnobMode = previousMode;
    setKnobMode (knobMode, true);
    resetSequencer();

    // A restore of an earlier state still reading its sample is given up. The sample
    // this state names is read off this thread; it is installed with the state's
    // boundaries when it arrives, and the loaded file is set then.
    cancelSampleRestore();
    if (isReadableSampleFile (path))
    {
        auto positionsText = xml->getStringAttribute (StateIds::slicePositions);
        if (positionsText.isEmpty() && newState.isValid() && newState.hasProperty (StateIds::slicePositions))
            positionsText = newState[StateIds::slicePositions].toString();

        SampleRestoreRequest request;
        request.path = path;
        request.slicePositions = positionsText;
        request.applyTempoGuess = ! restoredSourceBpm;
        startSampleRestore (std::move (request));
    }
}
