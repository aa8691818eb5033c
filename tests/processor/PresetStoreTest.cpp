/*
 * Tests the preset store in two layers: converting a preset record to and from its "Preset" and
 * "CCPreset" value trees, with the lenient integer and boolean readers, and storing those trees as
 * files in numbered slots inside folders chosen by environment variables. The fixture points both
 * folder variables and the config home into a hidden temporary folder. The preset folder sits
 * several levels down and does not exist yet, so tests can check that saving and loading create
 * it. Helpers build a two-parameter state, a mapping list and a full record. sameContent compares
 * trees by property text, because values read back from a file come back as strings.
 */
#include <gtest/gtest.h>

#include "io/UntrustedInput.h"
#include "processor/PresetStore.h"
#include "TempFolder.h"

#include <limits>
#include <sys/stat.h>

namespace
{
class PresetStoreFiles : public ::testing::Test
{
protected:
    // Used as a directory, not a file: SetUp creates it and TearDown deletes it with everything
    // the tests put inside.
    juce::TemporaryFile root { juce::String(), juce::TemporaryFile::useHiddenFile };
    juce::File presetDir, ccDir;
    // Held in unique_ptr so they can be created in SetUp once the paths are known, and live until
    // the fixture ends so every test sees the redirected folders.
    std::unique_ptr<ScopedEnvVar> presetEnv, ccEnv, homeEnv;

    void SetUp() override
    {
        ASSERT_TRUE (root.getFile().createDirectory());
        // Nested under folders that do not exist yet, so a passing save or load shows the store
        // creates the whole missing path.
        presetDir = root.getFile().getChildFile ("not/yet/presets");
        ccDir = root.getFile().getChildFile ("cc");
        presetEnv = std::make_unique<ScopedEnvVar> ("KAVROL_PRESET_DIR", presetDir.getFullPathName());
        ccEnv = std::make_unique<ScopedEnvVar> ("KAVROL_CC_PRESET_DIR", ccDir.getFullPathName());
        // The config home goes under root as well, so folders made by the empty-variable fallback
        // test stay inside the temporary tree on platforms whose application-data folder follows
        // this variable.
        homeEnv = std::make_unique<ScopedEnvVar> ("XDG_CONFIG_HOME", root.getFile().getChildFile ("config").getFullPathName());
    }

    void TearDown() override { root.getFile().deleteRecursively(); }
};

// Builds a state with two PARAM children, each carrying id, value and actualValue as text.
// Round-trip checks compare against this shape.
juce::ValueTree makeParameterTree()
{
    juce::ValueTree state ("KavrolParams");
    // Each tuple holds three string literals, bound by value as const char pointers.
    for (auto [id, value, actual] : { std::tuple { "rate", "0.5", "2.0" }, std::tuple { "breakAmount", "0.25", "25" } })
    {
        juce::ValueTree param ("PARAM");
        param.setProperty ("id", id, nullptr);
        param.setProperty ("value", value, nullptr);
        param.setProperty ("actualValue", actual, nullptr);
        state.appendChild (param, nullptr);
    }
    return state;
}

// Builds a CCMappings tree with one Mapping child per (control, cc) pair, in list order. An empty
// list gives a tree with no children.
juce::ValueTree makeMappings (std::initializer_list<std::pair<int, int>> pairs)
{
    juce::ValueTree tree ("CCMappings");
    for (auto [control, cc] : pairs)
    {
        juce::ValueTree mapping ("Mapping");
        mapping.setProperty ("control", control, nullptr);
        mapping.setProperty ("cc", cc, nullptr);
        tree.appendChild (mapping, nullptr);
    }
    return tree;
}

// Sets every field of the record, so a round trip that dropped any one of them fails a check.
// Tests call it again to get an untouched copy to compare with.
PresetData makeFullPreset()
{
    PresetData preset;
    preset.parameters = makeParameterTree();
    preset.onsetSettings = juce::ValueTree ("OnsetSettings");
    preset.onsetSettings.setProperty ("method", "hfc", nullptr);
    preset.onsetSettings.setProperty ("optimizeWindowMs", 10.0, nullptr);
    preset.ccMappings = makeMappings ({ { 0, 21 }, { 5, 64 } });
    preset.disableTooltips = true;
    return preset;
}

// Equal content, with properties compared by their text (files bring strings back).
bool sameContent (const juce::ValueTree& a, const juce::ValueTree& b)
{
    // The shapes must match first (type, property count, child count), so children can then be
    // paired by index, which makes child order significant.
    if (a.getType() != b.getType() || a.getNumProperties() != b.getNumProperties() || a.getNumChildren() != b.getNumChildren())
        return false;
    for (int i = 0; i < a.getNumProperties(); ++i)
    {
        const auto name = a.getPropertyName (i);
        // Property values are compared as text, so a number such as 10.0 set in code matches the
        // string a loaded file gives for it.
        if (! b.hasProperty (name) || a[name].toString() != b[name].toString())
            return false;
    }
    for (int i = 0; i < a.getNumChildren(); ++i)
        if (! sameContent (a.getChild (i), b.getChild (i)))
            return false;
    return true;
}
} // namespace

TEST (PresetStoreTrees, BuildThenParseGivesTheSameRecordAsCopies)
{
    auto preset = makeFullPreset();
    // The expected layout is a Preset root with Parameters, OnsetSettings and CCMappings children,
    // in that order.
    const auto tree = PresetStore::buildPresetTree (preset);

    ASSERT_EQ (tree.getType().toString(), "Preset");
    ASSERT_EQ (tree.getNumChildren(), 3);
    EXPECT_EQ (tree.getChild (0).getType().toString(), "Parameters");
    EXPECT_EQ (tree.getChild (1).getType().toString(), "OnsetSettings");
    EXPECT_EQ (tree.getChild (2).getType().toString(), "CCMappings");

    // The built tree holds deep copies: changing the record afterwards does not reach it.
    preset.parameters.getChild (0).setProperty ("value", "0.99", nullptr);
    preset.ccMappings.removeAllChildren (nullptr);
    // The parameter state sits one level below the Parameters node, so the first PARAM is three
    // getChild steps from the root.
    EXPECT_EQ (tree.getChild (0).getChild (0).getChild (0)["value"].toString(), "0.5");
    EXPECT_EQ (tree.getChild (2).getNumChildren(), 2);

    // The comparison uses a fresh makeFullPreset, because the first record was changed above.
    const auto parsed = PresetStore::parsePresetTree (tree);
    ASSERT_TRUE (parsed.has_value());
    const auto original = makeFullPreset();
    EXPECT_TRUE (sameContent (parsed->parameters, original.parameters));
    EXPECT_TRUE (sameContent (parsed->onsetSettings, original.onsetSettings));
    EXPECT_TRUE (sameContent (parsed->ccMappings, original.ccMappings));
    EXPECT_TRUE (parsed->disableTooltips);
}

TEST (PresetStoreTrees, ParametersNodeIsNeverNested)
{
    PresetData preset;
    // The record's parameters are already a Parameters node wrapping the state, the shape a parsed
    // preset can hold.
    preset.parameters = juce::ValueTree ("Parameters");
    preset.parameters.appendChild (makeParameterTree(), nullptr);

    const auto tree = PresetStore::buildPresetTree (preset);
    const auto parametersNode = tree.getChildWithName ("Parameters");
    // Exactly one child, the state itself, shows the existing Parameters node was not wrapped in a
    // second one.
    ASSERT_EQ (parametersNode.getNumChildren(), 1);
    EXPECT_EQ (parametersNode.getChild (0).getType().toString(), "KavrolParams");
}

TEST (PresetStoreTrees, ParseFallbacks)
{
    // An invalid tree and a root of any other type both give no value.
    EXPECT_FALSE (PresetStore::parsePresetTree ({}).has_value());
    EXPECT_FALSE (PresetStore::parsePresetTree (juce::ValueTree ("Other")).has_value());

    // A slot container is read through its "Preset" child.
    juce::ValueTree slot ("PRESET_SLOT");
    slot.appendChild (PresetStore::buildPresetTree (makeFullPreset()), nullptr);
    const auto fromSlot = PresetStore::parsePresetTree (slot);
    ASSERT_TRUE (fromSlot.has_value());
    EXPECT_TRUE (fromSlot->disableTooltips);

    // No "Parameters", no tooltip flag: present, parameters invalid, tooltips off.
    const auto bare = PresetStore::parsePresetTree (juce::ValueTree ("Preset"));
    ASSERT_TRUE (bare.has_value());
    EXPECT_FALSE (bare->parameters.isValid());
    EXPECT_FALSE (bare->onsetSettings.isValid());
    EXPECT_FALSE (bare->disableTooltips);

    // Two children under "Parameters": only the first counts; none: the node itself.
    juce::ValueTree preset ("Preset");
    juce::ValueTree parameters ("Parameters");
    parameters.appendChild (juce::ValueTree ("First"), nullptr);
    parameters.appendChild (juce::ValueTree ("Second"), nullptr);
    preset.appendChild (parameters, nullptr);
    EXPECT_EQ (PresetStore::parsePresetTree (preset)->parameters.getType().toString(), "First");
    parameters.removeAllChildren (nullptr);
    EXPECT_EQ (PresetStore::parsePresetTree (preset)->parameters.getType().toString(), "Parameters");
}

TEST (PresetStoreTrees, CCPresetBuildAndParse)
{
    // A CC preset root carries no properties, only the mappings child.
    const auto built = PresetStore::buildCCPresetTree (makeMappings ({ { 3, 7 } }));
    EXPECT_EQ (built.getType().toString(), "CCPreset");
    EXPECT_EQ (built.getNumProperties(), 0);
    ASSERT_TRUE (PresetStore::parseCCPresetTree (built).has_value());
    EXPECT_EQ (PresetStore::parseCCPresetTree (built)->ccMappings.getNumChildren(), 1);

    // Invalid mappings give a CCPreset root with no children, not an invalid child.
    EXPECT_EQ (PresetStore::buildCCPresetTree ({}).getNumChildren(), 0);

    // Without "CCMappings" the first child stands in; without children the mappings are invalid.
    juce::ValueTree other ("CCPreset");
    other.appendChild (juce::ValueTree ("Whatever"), nullptr);
    EXPECT_EQ (PresetStore::parseCCPresetTree (other)->ccMappings.getType().toString(), "Whatever");
    const auto empty = PresetStore::parseCCPresetTree (juce::ValueTree ("CCPreset"));
    ASSERT_TRUE (empty.has_value());
    EXPECT_FALSE (empty->ccMappings.isValid());

    // Only a CCPreset root is accepted; a full preset root and an invalid tree are refused.
    EXPECT_FALSE (PresetStore::parseCCPresetTree (juce::ValueTree ("Preset")).has_value());
    EXPECT_FALSE (PresetStore::parseCCPresetTree ({}).has_value());
}

TEST (PresetStoreTrees, ReadIntegerLikeTheStateText)
{
    struct Case { juce::var value; int expected; };
    // Leading spaces and a sign are read, and trailing text ends the number ("  -12abc" gives
    // -12). Text without digits and empty text give 0. Fractions drop toward zero ("4.9" gives 4,
    // 2.7 gives 2). Digit runs beyond int range clamp to the nearest limit instead of wrapping.
    // NaN and void give 0, and true gives 1.
    const Case cases[] = {
        { "3", 3 }, { "  -12abc", -12 }, { "+7", 7 }, { "abc", 0 }, { "", 0 }, { "4.9", 4 },
        { "99999999999999999999", std::numeric_limits<int>::max() },
        { "-99999999999999999999", std::numeric_limits<int>::min() },
        { 5, 5 }, { 2.7, 2 }, { std::numeric_limits<double>::quiet_NaN(), 0 }, { true, 1 }, { juce::var(), 0 },
    };
    // The value's text is appended to any failure message, so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ (PresetStore::readInteger (c.value), c.expected) << c.value.toString();
}

// Flags as the framework reads them, but a long digit run is a non-zero number rather
// than whatever its overflow leaves (2^32 would wrap round to 0).
TEST (PresetStoreTrees, ReadBooleanLikeTheFrameworkWithoutOverflow)
{
    struct Case { juce::var value; bool expected; };
    // Word flags ignore case and surrounding spaces (" TRUE "). Any non-zero number is true,
    // including negatives and fractions such as 0.5. Text that is neither a number nor a flag word
    // is false.
    const Case cases[] = {
        { "1", true }, { "0", false }, { "true", true }, { " TRUE ", true }, { "false", false }, { "abc", false },
        { "", false }, { "-3", true }, { "4294967296", true }, { "99999999999999999999", true },
        { 0, false }, { 2, true }, { 0.5, true }, { true, true }, { false, false }, { juce::var(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PresetStore::readBoolean (c.value), c.expected) << c.value.toString();

    // parsePresetTree reads the disableTooltips property through the same rule.
    juce::ValueTree preset ("Preset");
    preset.setProperty ("disableTooltips", "4294967296", nullptr);
    EXPECT_TRUE (PresetStore::parsePresetTree (preset)->disableTooltips);
}

TEST (PresetStoreTrees, UntrustedXmlRefusesDeepNestingAndDoctype)
{
    // A ">" inside a quoted attribute, plus empty and self-closed elements, must still parse.
    EXPECT_NE (UntrustedInput::parseXml ("<a x=\"1>2\"><b/><c></c></a>"), nullptr);

    const auto deep = juce::String::repeatedString ("<a>", 100000);
    // A run of opening tags far past the depth limit yields null.
    EXPECT_EQ (UntrustedInput::parseXml (deep), nullptr);

    // Exactly maxXmlDepth levels, properly closed, still parses, so the limit is inclusive.
    const auto sixtyFour = juce::String::repeatedString ("<a>", PresetStore::maxXmlDepth)
                         + juce::String::repeatedString ("</a>", PresetStore::maxXmlDepth);
    EXPECT_NE (UntrustedInput::parseXml (sixtyFour), nullptr);

    // A document type declaration is refused, here one declaring a self-referencing entity.
    // Truncated markup is refused too.
    EXPECT_EQ (UntrustedInput::parseXml ("<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>"), nullptr);
    EXPECT_EQ (UntrustedInput::parseXml ("<a"), nullptr);
    // Tag-like text inside a comment or a CDATA section does not count toward depth, and an XML
    // declaration is accepted.
    EXPECT_NE (UntrustedInput::parseXml ("<?xml version=\"1.0\"?><!-- <x><x> --><a><![CDATA[<b><b>]]></a>"), nullptr);
}

//==============================================================================
TEST_F (PresetStoreFiles, SaveThenLoadRoundTripsAndCreatesTheFolder)
{
    // The folder is absent before the first save, which must create it.
    EXPECT_FALSE (presetDir.exists());
    PresetStore::savePreset (3, makeFullPreset());
    EXPECT_TRUE (presetDir.isDirectory());

    const auto file = presetDir.getChildFile ("preset_3.xml");
    ASSERT_TRUE (file.existsAsFile());
    const auto text = file.loadFileAsString();
    // The saved file starts with a UTF-8 declaration, uses CRLF line endings and writes the
    // boolean flag as "1".
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE (text.contains ("\r\n"));
    EXPECT_TRUE (text.contains ("disableTooltips=\"1\""));

    const auto loaded = PresetStore::loadPreset (3);
    ASSERT_TRUE (loaded.has_value());
    const auto original = makeFullPreset();
    EXPECT_TRUE (sameContent (loaded->parameters, original.parameters));
    EXPECT_TRUE (sameContent (loaded->onsetSettings, original.onsetSettings));
    EXPECT_TRUE (sameContent (loaded->ccMappings, original.ccMappings));
    EXPECT_TRUE (loaded->disableTooltips);

    // Saving again replaces the file.
    PresetData second;
    // A default record has invalid parameters and tooltips off, so reloading it shows the earlier
    // file was fully replaced.
    PresetStore::savePreset (3, second);
    const auto reloaded = PresetStore::loadPreset (3);
    ASSERT_TRUE (reloaded.has_value());
    EXPECT_FALSE (reloaded->parameters.isValid());
    EXPECT_FALSE (reloaded->disableTooltips);
}

TEST_F (PresetStoreFiles, SlotsOutsideOneToEightWriteNothingAndReadAbsent)
{
    // Files named after the outside numbers exist (the file-name functions do not check),
    // and so do the neighbouring valid slots: none of them is touched or read.
    const juce::String marker = "<Preset disableTooltips=\"1\"/>";
    for (int slot : { 0, 9, -7 })
    {
        // Files with valid content are planted at the out-of-range slots, so a load that returned
        // a value could only have read one of them.
        ASSERT_TRUE (PresetStore::getPresetFile (slot).replaceWithText (marker));
        ASSERT_TRUE (PresetStore::getCCPresetFile (slot).replaceWithText ("<CCPreset><CCMappings/></CCPreset>"));
    }
    EXPECT_EQ (PresetStore::getPresetFile (9).getFileName(), "preset_9.xml");
    EXPECT_EQ (PresetStore::getCCPresetFile (0).getFileName(), "cc_preset_0.xml");

    // Reference text for the two edge slots. clampSlot maps 0 to 1 and 12 to 8, so a save that
    // clamped instead of refusing would overwrite these.
    PresetStore::savePreset (1, PresetData {});
    PresetStore::savePreset (8, PresetData {});
    const auto before1 = PresetStore::getPresetFile (1).loadFileAsString();
    const auto before8 = PresetStore::getPresetFile (8).loadFileAsString();

    struct Case { int slot; };
    // The range check must hold down to the most negative int.
    for (const auto c : { Case { 0 }, Case { 9 }, Case { -7 }, Case { 1000 }, Case { std::numeric_limits<int>::min() } })
    {
        SCOPED_TRACE (c.slot);
        PresetStore::savePreset (c.slot, makeFullPreset());
        // Loading gives absent even where a readable file exists for that number.
        EXPECT_FALSE (PresetStore::loadPreset (c.slot).has_value());
        EXPECT_FALSE (PresetStore::loadCCPreset (c.slot).has_value());
    }

    EXPECT_EQ (PresetStore::getPresetFile (1).loadFileAsString(), before1);
    EXPECT_EQ (PresetStore::getPresetFile (8).loadFileAsString(), before8);
    for (int slot : { 0, 9, -7 })
        EXPECT_EQ (PresetStore::getPresetFile (slot).loadFileAsString(), marker) << slot;
    // Slot 1000 never had a file, and the refused save did not create one.
    EXPECT_FALSE (PresetStore::getPresetFile (1000).exists());

    for (int slot : { 1, 8 })
        EXPECT_TRUE (PresetStore::isValidPresetSlot (slot));
    for (int slot : { 0, 9, -1 })
        EXPECT_FALSE (PresetStore::isValidPresetSlot (slot));
    EXPECT_EQ (PresetStore::clampSlot (0), 1);
    EXPECT_EQ (PresetStore::clampSlot (-5), 1);
    EXPECT_EQ (PresetStore::clampSlot (12), 8);
}

TEST_F (PresetStoreFiles, PipeInPlaceOfTheFileIsNotOpened)
{
    // Opening a pipe with no writer would block the load for good.
    const auto file = PresetStore::getPresetFile (5);
    // POSIX named pipe with owner read/write. The load must return absent promptly instead of
    // waiting on it.
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FALSE (PresetStore::loadPreset (5).has_value());

    const auto ccFile = PresetStore::getCCPresetFile (5);
    ASSERT_EQ (::mkfifo (ccFile.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FALSE (PresetStore::loadCCPreset (5).has_value());
}

TEST_F (PresetStoreFiles, MissingFileStillCreatesFolderAndGivesAbsent)
{
    // Loading creates the missing folder even though the result is absent.
    EXPECT_FALSE (PresetStore::loadPreset (2).has_value());
    EXPECT_TRUE (presetDir.isDirectory());
    EXPECT_FALSE (PresetStore::loadCCPreset (2).has_value());
    EXPECT_TRUE (ccDir.isDirectory());
}

TEST_F (PresetStoreFiles, EmptyVariableFallsBackToApplicationDataFolder)
{
    // These override the fixture's variables for this test only. Empty values count as unset, so
    // the store falls back to a presets or cc_presets folder under the application-data folder.
    ScopedEnvVar emptyPresetDir ("KAVROL_PRESET_DIR", juce::String());
    ScopedEnvVar emptyCCDir ("KAVROL_CC_PRESET_DIR", juce::String());
    const auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("KAVROL");
    EXPECT_EQ (PresetStore::getPresetDirectory(), appData.getChildFile ("presets"));
    EXPECT_EQ (PresetStore::getCCPresetDirectory(), appData.getChildFile ("cc_presets"));
    // Looking up the preset folder creates it.
    EXPECT_TRUE (appData.getChildFile ("presets").isDirectory());
}

TEST_F (PresetStoreFiles, CorruptFilesGiveAbsent)
{
    // Twenty thousand nested, unclosed Preset tags.
    const auto deep = juce::String::repeatedString ("<Preset>", 20000);

    // Every case must give absent. The root name is case-sensitive, a CC preset root is not a
    // preset, and a declared entity is refused before it can expand.
    const std::pair<const char*, juce::String> cases[] = {
        { "empty file", "" },
        { "not xml", "this is not xml at all" },
        { "truncated", "<?xml version=\"1.0\"?>\r\n<Preset disableTooltips=\"1\"><Parameters>" },
        { "wrong root", "<Other/>" },
        { "root differs in case", "<preset disableTooltips=\"1\"/>" },
        { "cc preset root", "<CCPreset/>" },
        { "binary", juce::String::fromUTF8 ("\x01\x02\xff\xfe garbage") },
        { "entity bomb", "<!DOCTYPE Preset [<!ENTITY a \"&a;&a;\">]><Preset disableTooltips=\"&a;\"/>" },
        { "deep nesting", deep },
    };

    const auto file = PresetStore::getPresetFile (4);
    for (const auto& [name, content] : cases)
    {
        // The same slot file is overwritten for each case.
        ASSERT_TRUE (file.replaceWithText (content));
        EXPECT_FALSE (PresetStore::loadPreset (4).has_value()) << name;
    }

    // A folder in place of the file.
    file.deleteFile();
    // A directory at the slot file's path must also give absent.
    ASSERT_TRUE (file.createDirectory());
    EXPECT_FALSE (PresetStore::loadPreset (4).has_value());

    // CC presets: wrong root and malformed text are absent too.
    const auto ccFile = PresetStore::getCCPresetFile (4);
    // The same checks for CC presets: a full preset root, a lowercase root and an unclosed
    // document.
    for (const juce::String content : { "<Preset/>", "<ccpreset/>", "<CCPreset><CCMappings>" })
    {
        ASSERT_TRUE (ccFile.replaceWithText (content));
        EXPECT_FALSE (PresetStore::loadCCPreset (4).has_value()) << content;
    }
}

TEST_F (PresetStoreFiles, CCPresetFileIsRead)
{
    const auto file = PresetStore::getCCPresetFile (6);
    // Written in the format savePreset produces: a declaration and CRLF line ends.
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                       "<CCPreset><CCMappings><Mapping control=\"2\" cc=\"30\"/></CCMappings></CCPreset>\r\n"));
    const auto loaded = PresetStore::loadCCPreset (6);
    ASSERT_TRUE (loaded.has_value());
    ASSERT_EQ (loaded->ccMappings.getNumChildren(), 1);
    // The attribute comes back as the string "30", and the var cast turns it into an int.
    EXPECT_EQ ((int) loaded->ccMappings.getChild (0)["cc"], 30);
}
