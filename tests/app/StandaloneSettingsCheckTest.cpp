#include <gtest/gtest.h>

#include "app/StandaloneSettingsCheck.h"
#include "processor/KavrolAudioProcessor.h"
#include "TempFolder.h"

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace
{
// A settings file as the wrapper writes it, with the given markup inside one value.
juce::String settingsText (const juce::String& valueMarkup)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
           "  <VALUE name=\"filterState\" val=\"VC2!AAAA\"/>\n"
           "  <VALUE name=\"audioSetup\">" + valueMarkup + "</VALUE>\n"
           "</PROPERTIES>\n";
}

// A settings file with the given VALUE elements after the usual audio set-up.
juce::String settingsWithValues (const juce::String& values, const juce::String& setupAttributes = {})
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
           "  <VALUE name=\"audioSetup\"><DEVICESETUP deviceType=\"ALSA\"" + setupAttributes + "/></VALUE>\n"
           + values + "</PROPERTIES>\n";
}

// n values of distinct names: with the root and the audio set-up, n + 3 elements.
juce::String manyValues (int n)
{
    juce::String values;
    for (int i = 0; i < n; ++i)
        values << "  <VALUE name=\"v" << i << "\" val=\"1\"/>\n";
    return settingsWithValues (values);
}

juce::String midiInputs (int n)
{
    juce::String inputs;
    for (int i = 0; i < n; ++i)
        inputs << "<MIDIINPUT name=\"m" << i << "\" identifier=\"" << i << "\"/>";
    return settingsText ("<DEVICESETUP deviceType=\"ALSA\">" + inputs + "</DEVICESETUP>");
}

juce::String value (const juce::String& name, const juce::String& val)
{
    return "  <VALUE name=\"" + name + "\" val=\"" + val + "\"/>\n";
}

// The text's own bytes, line ends as they are.
bool writeBytes (const juce::File& file, const juce::String& text)
{
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
    out.write (text.toRawUTF8(), (std::streamsize) text.getNumBytesAsUTF8());
    return out.good();
}
} // namespace

// A refused file is moved next to itself with its bytes intact and the application's
// defaults take over; an acceptable file, an empty one or none stays where it is.
TEST (StandaloneSettingsCheck, HostileFilesAreMovedAsideAndGoodOnesStay)
{
    struct Case { const char* what; std::optional<juce::String> text; bool refused; };
    const Case cases[] = {
        { "missing", std::nullopt, false },
        { "empty", juce::String(), false },
        { "as written", settingsText ("<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"default\"/>"), false },
        { "processing instruction", settingsText ("<?pi runs for ever?><DEVICESETUP/>"), true },
        { "text before an element", settingsText ("<b>t<c><d/></c></b>"), true },
        { "not XML", juce::String ("PROP\x01\x02 binary"), true },
        { "another root", "<OTHER><VALUE name=\"a\" val=\"1\"/></OTHER>", true },
        { "cut off", settingsText ("<DEVICESETUP/>").dropLastCharacters (20), true },
        { "document type", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + settingsText ("<DEVICESETUP/>"), true },
        // Counts the framework's readers are quadratic in.
        { "elements at the bound", manyValues (StandaloneSettingsCheck::maxElements - 3), false },
        { "one value more", manyValues (StandaloneSettingsCheck::maxElements - 2), true },
        { "many remembered MIDI inputs", midiInputs (StandaloneSettingsCheck::maxElements), true },
        { "channel masks at the bound", settingsWithValues ({}, " audioDeviceInChans=\"" + juce::String::repeatedString ("1", StandaloneSettingsCheck::maxChannelMaskLength)
                                                              + "\" audioDeviceOutChans=\"11\""), false },
        { "input mask one digit longer", settingsWithValues ({}, " audioDeviceInChans=\"" + juce::String::repeatedString ("1", StandaloneSettingsCheck::maxChannelMaskLength + 1) + "\""), true },
        { "output mask one digit longer", settingsWithValues ({}, " audioDeviceOutChans=\"" + juce::String::repeatedString ("0", StandaloneSettingsCheck::maxChannelMaskLength + 1) + "\""), true },
        // Numbers the framework reads with undefined behaviour, or that make it allocate
        // gigabytes; the ones it writes pass.
        { "numbers as written", settingsWithValues (value ("windowX", "-2147483647") + value ("windowY", "120") + value ("shouldMuteInput", "1")
                                                    + value ("filterState", "4.AAAAAA"), " audioDeviceRate=\"44100.0\" audioDeviceBufferSize=\"512\""), false },
        { "rate with a huge exponent", settingsWithValues ({}, " audioDeviceRate=\"1e9999999999\""), true },
        { "rate of many digits", settingsWithValues ({}, " audioDeviceRate=\"" + juce::String::repeatedString ("4", 19) + "\""), true },
        { "buffer size past an int", settingsWithValues ({}, " audioDeviceBufferSize=\"2147483648\""), true },
        { "window position of the smallest int", settingsWithValues (value ("windowX", "-2147483648")), true },
        { "window position of many digits", settingsWithValues (value ("windowY", juce::String::repeatedString ("9", 40))), true },
        { "muting past an int", settingsWithValues (value ("shouldMuteInput", "4294967296")), true },
        { "state length of gigabytes", settingsWithValues (value ("filterState", "2000000000.AAAA")), true },
        { "negative state length", settingsWithValues (value ("filterState", "-5.AAAA")), true },
        { "state without a length", settingsWithValues (value ("filterState", "AAAA")), false },
        // An audio set-up kept as text is parsed by the framework's own reader.
        { "set-up as text", settingsWithValues (value ("audioSetup", "&lt;DEVICESETUP audioDeviceRate=&quot;48000&quot;/&gt;")), false },
        { "set-up text with an instruction", settingsWithValues (value ("audioSetup", "&lt;a&gt;&lt;?pi?&gt;&lt;/a&gt;")), true },
        { "set-up text with a huge exponent", settingsWithValues (value ("audioSetup", "&lt;DEVICESETUP audioDeviceRate=&quot;1e9999999999&quot;/&gt;")), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder folder ("kavrol-app-settings-");
        const auto file = folder.file ("KAVROL.settings");
        if (c.text)
        {
            ASSERT_TRUE (writeBytes (file, *c.text));
        }

        const auto outcome = StandaloneSettingsCheck::checkAndMoveAside (file);
        EXPECT_EQ (outcome.refused, c.refused) << outcome.reason;

        const auto siblings = folder.dir.findChildFiles (juce::File::findFiles, false);
        if (! c.refused)
        {
            EXPECT_TRUE (outcome.message.isEmpty());
            EXPECT_EQ (siblings.size(), c.text ? 1 : 0);
            if (c.text)
            {
                EXPECT_EQ (file.loadFileAsString(), *c.text);
            }
            continue;
        }

        EXPECT_FALSE (file.exists());
        ASSERT_EQ (siblings.size(), 1);
        EXPECT_EQ (siblings[0], outcome.movedTo);
        EXPECT_TRUE (outcome.movedTo.getFileName().startsWith ("KAVROL.settings.unreadable-"));
        EXPECT_EQ (outcome.movedTo.loadFileAsString(), *c.text);
        EXPECT_TRUE (outcome.message.contains (outcome.movedTo.getFullPathName()));
        EXPECT_TRUE (outcome.message.contains ("default settings"));
    }
}

// Refused twice in the same second: the second file gets a name of its own.
TEST (StandaloneSettingsCheck, AnEarlierRefusedFileIsNeverOverwritten)
{
    TempFolder folder ("kavrol-app-settings-");
    const auto file = folder.file ("KAVROL.settings");

    juce::Array<juce::File> moved;
    for (const auto* text : { "first <?pi?>", "second <?pi?>" })
    {
        ASSERT_TRUE (writeBytes (file, text));
        moved.add (StandaloneSettingsCheck::checkAndMoveAside (file).movedTo);
    }

    ASSERT_EQ (moved.size(), 2);
    EXPECT_NE (moved[0], moved[1]);
    EXPECT_EQ (moved[0].loadFileAsString(), "first <?pi?>");
    EXPECT_EQ (moved[1].loadFileAsString(), "second <?pi?>");
}

// A pipe in the file's place is never opened, and is moved aside like a damaged file.
TEST (StandaloneSettingsCheck, APipeInPlaceOfTheFileIsNotOpened)
{
    TempFolder folder ("kavrol-app-settings-");
    const auto file = folder.file ("KAVROL.settings");
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);

    const auto outcome = StandaloneSettingsCheck::checkAndMoveAside (file);
    EXPECT_TRUE (outcome.refused);
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (outcome.movedTo.exists());
}

// The file checked is the one the wrapper reads: "<name>.settings" in ~/.config.
TEST (StandaloneSettingsCheck, TheWrapperFileLiesInTheConfigFolder)
{
    TempFolder folder ("kavrol-app-home-");
    ScopedEnvVar home ("HOME", folder.dir.getFullPathName());
    EXPECT_EQ (StandaloneSettingsCheck::wrapperOptions ("KAVROL").getDefaultFile(),
               folder.dir.getChildFile (".config/KAVROL.settings"));
}

// A sound settings file whose stored state the processor would not restore: the file is
// copied aside whole, state and all, and the state is taken out of the file, which keeps
// the rest; the wrapper then starts with a default state and writes it over nothing the
// user had. A state the processor takes, and no state at all, leave the file as it is.
TEST (StandaloneSettingsCheck, AStateTheProcessorRefusesIsKeptInACopy)
{
    // Stands for the processor's reader: refuses any block that begins with "bad".
    const StandaloneSettingsCheck::StateCheck check = [] (const juce::MemoryBlock& block)
    {
        return block.toString().startsWith ("bad") ? juce::String ("it is bad") : juce::String();
    };
    auto stored = [] (const char* bytes)
    {
        juce::MemoryBlock block (bytes, std::strlen (bytes));
        return value ("filterState", block.toBase64Encoding());
    };
    const auto windowX = value ("windowX", "40");

    struct Case { const char* what; juce::String text; bool kept; };
    const Case cases[] = {
        { "a state it restores", settingsWithValues (windowX + stored ("good state")), false },
        { "no state", settingsWithValues (windowX), false },
        { "an empty state", settingsWithValues (windowX + value ("filterState", "")), false },
        { "a state it refuses", settingsWithValues (windowX + stored ("bad state")), true },
        { "the last of two states refused", settingsWithValues (stored ("good state") + windowX + stored ("bad state")), true },
        { "a value that is no stored state", settingsWithValues (windowX + value ("filterState", "not base64")), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder folder ("kavrol-app-settings-");
        const auto file = folder.file ("KAVROL.settings");
        ASSERT_TRUE (writeBytes (file, c.text));

        const auto outcome = StandaloneSettingsCheck::checkAndMoveAside (file, check);
        EXPECT_EQ (outcome.refused, c.kept) << outcome.reason;
        const auto siblings = folder.dir.findChildFiles (juce::File::findFiles, false);

        if (! c.kept)
        {
            EXPECT_TRUE (outcome.message.isEmpty());
            EXPECT_EQ (siblings.size(), 1);
            EXPECT_EQ (file.loadFileAsString(), c.text);
            continue;
        }

        ASSERT_EQ (siblings.size(), 2);
        EXPECT_TRUE (outcome.movedTo.getFileName().startsWith ("KAVROL.settings.unreadable-"));
        EXPECT_EQ (outcome.movedTo.loadFileAsString(), c.text);
        EXPECT_TRUE (outcome.message.contains (outcome.movedTo.getFullPathName()));
        EXPECT_TRUE (outcome.message.contains ("default state"));

        // The file itself: all but the state, and still one the check passes.
        juce::PropertiesFile::Options options;
        juce::PropertiesFile settings (file, options);
        EXPECT_FALSE (settings.containsKey ("filterState"));
        EXPECT_EQ (settings.getValue ("windowX"), "40");
        EXPECT_TRUE (settings.getXmlValue ("audioSetup") != nullptr);
        EXPECT_TRUE (StandaloneSettingsCheck::checkAndMoveAside (file, check).message.isEmpty());
    }
}

// With the processor's own reader as the check, as the application runs it: the block a
// processor writes stays, a block whose text is over the 16 MiB the reader takes (as an
// earlier version could write) is kept in the copy.
TEST (StandaloneSettingsCheck, TheProcessorsReaderDecidesWhichStateIsKeptAside)
{
    const StandaloneSettingsCheck::StateCheck check = [] (const juce::MemoryBlock& block)
    {
        return KavrolAudioProcessor::whyStateBlockRefused (block.getData(), (int) block.getSize());
    };

    juce::MemoryBlock own;
    {
        KavrolAudioProcessor p;
        p.getStateInformation (own);
    }
    auto xml = juce::AudioProcessor::getXmlFromBinary (own.getData(), (int) own.getSize());
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("padding", juce::String::repeatedString ("x", 16 * 1024 * 1024));
    juce::MemoryBlock oversized;
    juce::AudioProcessor::copyXmlToBinary (*xml, oversized);

    for (const auto& [block, kept] : { std::pair { own, false }, std::pair { oversized, true } })
    {
        TempFolder folder ("kavrol-app-settings-");
        const auto file = folder.file ("KAVROL.settings");
        ASSERT_TRUE (writeBytes (file, settingsWithValues (value ("filterState", block.toBase64Encoding()))));

        const auto outcome = StandaloneSettingsCheck::checkAndMoveAside (file, check);
        EXPECT_EQ (outcome.refused, kept) << outcome.reason;
        EXPECT_EQ (outcome.movedTo.existsAsFile(), kept);
    }
}
