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

juce::String whyUnsafe (const juce::File& file)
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
    const auto doc = UntrustedInput::parseXml (bytes.getData(), bytes.getSize(), (size_t) maxFileBytes);
    if (doc == nullptr)
        return "it is not XML that can be read safely";

    if (! doc->hasTagName ("PROPERTIES"))
        return "it is not a settings file";

    if (UntrustedInput::hasTextBeforeElement (*doc))
        return "a value holds text before an element";

    return whyValuesUnsafe (*doc);
}

Outcome checkAndMoveAside (const juce::File& file)
{
    Outcome outcome;
    outcome.reason = whyUnsafe (file);

    if (outcome.reason.isEmpty())
        return outcome;

    outcome.refused = true;

    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    const auto target = file.getSiblingFile (file.getFileName() + ".unreadable-" + stamp).getNonexistentSibling (false);

    if (file.moveFileTo (target))
        outcome.movedTo = target;

    outcome.message = "The settings file " + file.getFullPathName() + " was not read (" + outcome.reason + "); "
                      + (outcome.movedTo != juce::File() ? "it was moved to " + outcome.movedTo.getFullPathName()
                                                         : juce::String ("it could not be moved aside, and nothing will be saved"))
                      + ". The application starts with its default settings.";
    return outcome;
}
} // namespace StandaloneSettingsCheck
