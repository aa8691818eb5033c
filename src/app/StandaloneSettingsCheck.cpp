#include "app/StandaloneSettingsCheck.h"
#include "io/UntrustedInput.h"

namespace StandaloneSettingsCheck
{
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

    return {};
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
