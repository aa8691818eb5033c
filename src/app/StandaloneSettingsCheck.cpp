#include "app/StandaloneSettingsCheck.h"
#include "io/UntrustedInput.h"

#include <limits>

namespace StandaloneSettingsCheck
{
namespace
{
// Elements in the tree (text elements not counted), counting stops a little past limit.
int countElements (const juce::XmlElement& element, int limit)
{
    int count = 1;
    for (auto* child : element.getChildIterator())
    {
        if (count > limit)
            break;
        if (! child->isTextElement())
            count += countElements (*child, limit - count);
    }
    return count;
}

// True when the text, read as the framework reads an int (white space, a sign, digits up
// to the first other character), gives a number in the range of an int. The framework's
// reader wraps around past that range, and negating the smallest int is undefined.
bool isIntInRange (const juce::String& text)
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    if (*p == '-')
        ++p;

    juce::int64 value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        value = value * 10 + (*p - '0');
        if (value > std::numeric_limits<int>::max())
            return false;
    }
    return true;
}

// The stored state's length, the number before the first "." that the framework reads to
// size the block before decoding: a wrapped or enormous one would make it allocate
// gigabytes. Fine without a ".", where nothing is decoded.
bool isStateLengthSafe (const juce::String& text)
{
    const int dot = text.indexOfChar ('.');
    if (dot < 0)
        return true;

    const auto prefix = text.substring (0, dot);
    return isIntInRange (prefix) && prefix.getLargeIntValue() >= 0 && prefix.getLargeIntValue() <= maxFileBytes;
}

// Why the audio set-up's element cannot be handed to the framework's device manager;
// empty when it can.
juce::String whyDeviceSetupUnsafe (const juce::XmlElement& setup)
{
    for (int i = 0; i < setup.getNumAttributes(); ++i)
    {
        const auto& name = setup.getAttributeName (i);
        const auto& value = setup.getAttributeValue (i);

        if ((name == "audioDeviceInChans" || name == "audioDeviceOutChans") && value.length() > maxChannelMaskLength)
            return "a channel mask is longer than " + juce::String (maxChannelMaskLength) + " digits";

        if ((name == "audioDeviceBufferSize" && ! isIntInRange (value))
            || (name == "audioDeviceRate" && UntrustedInput::hasOverlongNumber (value)))
            return "a number of the audio set-up is too long or out of range";
    }

    return {};
}

// Why the values of a parsed settings file cannot be handed to the framework; empty when
// they can.
juce::String whyValuesUnsafe (const juce::XmlElement& doc)
{
    const auto tooMany = "it holds more than " + juce::String (maxElements) + " elements";
    int elements = countElements (doc, maxElements);
    if (elements > maxElements)
        return tooMany;

    for (auto* value : doc.getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = value->getStringAttribute ("name");
        const auto text = value->getStringAttribute ("val");

        if ((name == "windowX" || name == "windowY" || name == "shouldMuteInput") && ! isIntInRange (text))
            return "a number in it is too long or out of range";

        if (name == "filterState" && ! isStateLengthSafe (text))
            return "the stored state's length is out of range";

        if (name != "audioSetup")
            continue;

        // The set-up is kept as an element; one kept as text is parsed by the framework's
        // own reader when it is read, so it must pass the guarded one first.
        std::unique_ptr<juce::XmlElement> parsed;
        const juce::XmlElement* setup = value->getFirstChildElement();

        if (setup == nullptr && text.isNotEmpty())
        {
            parsed = UntrustedInput::parseXml (text, (size_t) maxFileBytes);
            if (parsed == nullptr || UntrustedInput::hasTextBeforeElement (*parsed))
                return "the audio set-up is not XML that can be read safely";
            elements += countElements (*parsed, maxElements);
            if (elements > maxElements)
                return tooMany;
            setup = parsed.get();
        }

        if (setup != nullptr)
        {
            const auto why = whyDeviceSetupUnsafe (*setup);
            if (why.isNotEmpty())
                return why;
        }
    }

    return {};
}
} // namespace

juce::PropertiesFile::Options wrapperOptions (const juce::String& applicationName)
{
    juce::PropertiesFile::Options options;
    options.applicationName = applicationName;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
   #if JUCE_LINUX || JUCE_BSD
    options.folderName = "~/.config";
   #else
    options.folderName = "";
   #endif
    return options;
}

namespace
{
// whyUnsafe, handing out the parsed file when it is fine.
juce::String whyUnsafe (const juce::File& file, std::unique_ptr<juce::XmlElement>& parsed)
{
    if (! file.exists())
        return {};

    if (! UntrustedInput::isRegularFile (file))
        return "it is not a regular file";

    if (file.getSize() > maxFileBytes)
        return "it is larger than " + juce::String (maxFileBytes / (1024 * 1024)) + " MB";

    juce::MemoryBlock bytes;
    if (! UntrustedInput::readFileWithCap (file, maxFileBytes, bytes))
        return "it could not be read";

    if (bytes.getSize() == 0)
        return {};

    // The wrapper writes XML; the framework's binary forms are refused, as a compressed
    // one could expand without bound.
    auto doc = UntrustedInput::parseXml (bytes.getData(), bytes.getSize(), (size_t) maxFileBytes);
    if (doc == nullptr)
        return "it is not XML that can be read safely";

    if (! doc->hasTagName ("PROPERTIES"))
        return "it is not a settings file";

    if (UntrustedInput::hasTextBeforeElement (*doc))
        return "a value holds text before an element";

    const auto why = whyValuesUnsafe (*doc);
    if (why.isEmpty())
        parsed = std::move (doc);
    return why;
}

// The stored state of a settings file that passed the check, when the check refuses it:
// kept in a copy of the file and taken out of the file itself.
Outcome keepRefusedState (const juce::File& file, juce::XmlElement& doc, const StateCheck& stateCheck)
{
    Outcome outcome;

    // The framework's reader keeps the last value of a name.
    juce::Array<juce::XmlElement*> values;
    for (auto* value : doc.getChildWithTagNameIterator ("VALUE"))
        if (value->getStringAttribute ("name") == "filterState")
            values.add (value);

    auto* stored = values.getLast();

    if (stored == nullptr || stored->getStringAttribute ("val").isEmpty())
        return outcome;

    // The wrapper restores only what decodes to at least one byte; anything else is
    // dropped as silently as a block the processor refuses.
    juce::MemoryBlock block;
    juce::String why;
    if (! block.fromBase64Encoding (stored->getStringAttribute ("val")))
        why = "it is not a stored state";
    else if (block.getSize() > 0)
        why = stateCheck (block);

    if (why.isEmpty())
        return outcome;

    outcome.refused = true;
    outcome.reason = "its saved state cannot be restored: " + why;
    outcome.movedTo = UntrustedInput::setAside (file, true);

    if (outcome.movedTo == juce::File())
    {
        outcome.message = "The saved state in " + file.getFullPathName() + " cannot be restored (" + why
                        + ") and the file could not be copied aside; it is left as it is, and nothing will be "
                          "saved. The application starts with a default state.";
        return outcome;
    }

    for (auto* value : values)
        doc.removeChildElement (value, true);
    doc.writeTo (file);   // when this fails, the copy still keeps the state

    outcome.message = "The saved state in " + file.getFullPathName() + " cannot be restored (" + why
                    + "); the file, with the state, was copied to " + outcome.movedTo.getFullPathName()
                    + ". The application starts with a default state.";
    return outcome;
}
} // namespace

juce::String whyUnsafe (const juce::File& file)
{
    std::unique_ptr<juce::XmlElement> parsed;
    return whyUnsafe (file, parsed);
}

Outcome checkAndMoveAside (const juce::File& file, const StateCheck& stateCheck)
{
    Outcome outcome;
    std::unique_ptr<juce::XmlElement> parsed;
    outcome.reason = whyUnsafe (file, parsed);

    if (outcome.reason.isEmpty())
        return stateCheck != nullptr && parsed != nullptr ? keepRefusedState (file, *parsed, stateCheck) : outcome;

    outcome.refused = true;
    outcome.movedTo = UntrustedInput::setAside (file);

    outcome.message = "The settings file " + file.getFullPathName() + " was not read (" + outcome.reason + "); "
                      + (outcome.movedTo != juce::File() ? "it was moved to " + outcome.movedTo.getFullPathName()
                                                         : juce::String ("it could not be moved aside, and nothing will be saved"))
                      + ". The application starts with its default settings.";
    return outcome;
}
} // namespace StandaloneSettingsCheck
