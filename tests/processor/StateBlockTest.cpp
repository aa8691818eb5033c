/*
 * Tests the state block, which is the processor's XML wrapped in JUCE's binary layout of magic,
 * declared length, UTF-8 text and a terminating zero, and checks how setStateInformation treats
 * good, damaged, crafted and oversized blocks. Helpers build blocks from a processor, from edited
 * XML or from raw bytes. restore() also pumps the message loop until any sample the block names
 * has been installed. Tables pair each block with its expected outcome and then check parameters,
 * CC mappings, instance presets, slice boundaries and the tunnel origin. The later tests show that
 * what a restore leaves out is never written again, and whyStateBlockRefused reports whether the
 * next start would accept a block.
 */
#include <gtest/gtest.h>

#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{
// A temporary folder with a fixed name prefix; its dir member is the folder the tests write into.
struct StateTempDir : TempFolder
{
    StateTempDir() : TempFolder ("kavrol-state-") {}
};

// A short stereo WAV (2 s at 44.1 kHz unless told otherwise) written by the test.
juce::File writeStateTestWav (const juce::File& file, int numSamples = 88200)
{
    // JUCE's file output stream appends to an existing file, so the old file is deleted first to
    // make the WAV start from byte 0.
    file.deleteFile();
    auto stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
    if (writer == nullptr)
        return {};
    // When creation succeeds the writer owns the stream, so the unique_ptr lets it go. On failure
    // the stream stays owned here and is freed on return.
    stream.release();

    // The same sine on both channels, 0.3 peak and 0.01 radian per sample, so the sample is not
    // silent.
    juce::AudioBuffer<float> buffer (2, numSamples);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, 0.3f * std::sin ((float) i * 0.01f));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

// Lets tests speak in plain units: for example, 3.0 for "rate" is converted into that parameter's
// 0 to 1 range before it is set. The ASSERT only leaves this helper, not the calling test.
void setPlain (KavrolAudioProcessor& p, const juce::String& id, float plain)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

float plainOf (KavrolAudioProcessor& p, const juce::String& id)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    // An unknown id yields -12345, a value that fails every comparison with a real parameter
    // value.
    return parameter == nullptr ? -12345.0f : parameter->convertFrom0to1 (parameter->getValue());
}

juce::MemoryBlock blockOf (KavrolAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& block)
{
    const auto* bytes = static_cast<const char*> (block.getData());
    // Skips the 8 header bytes (magic and declared length) and drops the terminating zero, so a
    // 109-byte block yields 100 bytes of text.
    return juce::parseXML (juce::String::fromUTF8 (bytes + 8, (int) block.getSize() - 9));
}

juce::MemoryBlock blockFromXml (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

// The raw block layout: magic, declared length, bytes, terminating zero.
juce::MemoryBlock rawBlock (const void* text, size_t size, juce::uint32 magic = 0x21324356, juce::int64 declaredLength = -1)
{
    // Writes the layout field by field, so a test can forge the magic or the declared length
    // independently of the text that follows.
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    // A negative declaredLength stands for the true text size. Any other value is written as
    // given, even when it disagrees with the bytes.
    out.writeInt ((int) (declaredLength < 0 ? (juce::int64) size : declaredLength));
    out.write (text, size);
    out.writeByte (0);
    return out.getMemoryBlock();
}

juce::MemoryBlock rawBlock (const juce::String& text, juce::uint32 magic = 0x21324356, juce::int64 declaredLength = -1)
{
    // The size passed is the UTF-8 byte count, not the character count, so multi-byte text keeps
    // its full length.
    return rawBlock (text.toRawUTF8(), text.getNumBytesAsUTF8(), magic, declaredLength);
}

// Restores a block and waits until the sample it names (if any) has been read and
// installed, as the message loop installs it.
void restore (KavrolAudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
    // A restore that names a sample finishes on the message loop, so the loop is pumped until the
    // processor stops restoring; a block without a sample returns at once.
    EXPECT_TRUE (WorkMeters::pumpUntil ([&] { return ! p.isRestoringSample(); })) << "the restored sample never arrived";
}

juce::XmlElement* paramElement (juce::XmlElement& root, const juce::String& id)
{
    for (auto* child : root.getChildWithTagNameIterator ("PARAM"))
        if (child->getStringAttribute ("id") == id)
            return child;
    return nullptr;
}

// What the editor does when it applies a stored parameter tree to the parameters.
void applyParameterTreeLikeEditor (KavrolAudioProcessor& p, juce::ValueTree tree)
{
    // Unwraps up to two levels of "Parameters" wrapper, each time taking the first child, so bare,
    // singly wrapped and doubly wrapped trees all end at the same node.
    for (int level = 0; level < 2; ++level)
        if (tree.hasType ("Parameters") && tree.getNumChildren() > 0)
            tree = tree.getChild (0);

    std::function<void (const juce::ValueTree&)> visit = [&] (const juce::ValueTree& node)
    {
        const auto id = node["id"].toString();
        // These ids are left exactly as they are when a tree is applied, matching the list the
        // editor skips.
        static const juce::StringArray skipped { "sourceBPM", "pitchPreserve", "playbackMode", "numSlices", "sequencerEnabled" };

        if (id.isNotEmpty() && ! skipped.contains (id))
        {
            if (auto* parameter = p.valueTreeState.getParameter (id))
            {
                const auto& range = parameter->getNormalisableRange();
                double v = (double) node.getProperty ("value", 0.0);
                float normalised;
                // Precedence: an "actualValue" is read as plain and clamped to the range;
                // otherwise a "value" outside 0 to 1 is also read as plain; otherwise "value" is
                // already normalised. For "rate", a value of 3.0 is plain 3.0, while 0.5 and even
                // 1.0 are taken as normalised.
                if (node.hasProperty ("actualValue"))
                    normalised = range.convertTo0to1 (juce::jlimit (range.start, range.end, (float) (double) node["actualValue"]));
                else if (v < 0.0 || v > 1.0)
                    normalised = range.convertTo0to1 (juce::jlimit (range.start, range.end, (float) v));
                else
                    normalised = (float) v;
                parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, normalised));
            }
        }

        // Every child is visited recursively, so parameter nodes nested at any depth are applied
        // too.
        for (const auto& child : node)
            visit (child);
    };
    visit (tree);
}

// One 512-frame stereo block with an empty MIDI buffer, used where a test needs the audio callback
// to run once.
void runOneBlock (KavrolAudioProcessor& p)
{
    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer midi;
    p.processBlock (audio, midi);
}
} // namespace

//==============================================================================
TEST (StateBlock, NewProcessorBlockHoldsTheExpectedAttributes)
{
    KavrolAudioProcessor p;
    const auto block = blockOf (p);

    // Header check: the first four bytes hold the magic in little-endian order, the next four hold
    // the text length, which is the size minus 9 (eight header bytes and the terminating zero),
    // and the last byte is 0.
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto xml = xmlOf (block);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "KavrolParams");
    EXPECT_EQ (xml->getStringAttribute ("stateFormatVersion"), "1");
    EXPECT_EQ (xml->getStringAttribute ("tarvoPreviousMode"), "1");
    // The default 8 even slices give 9 boundaries, each printed with six decimals.
    EXPECT_EQ (xml->getStringAttribute ("slicePositions"),
               "0.000000,0.125000,0.250000,0.375000,0.500000,0.625000,0.750000,0.875000,1.000000");
    EXPECT_FALSE (xml->hasAttribute ("loadedFile"));
    EXPECT_FALSE (xml->hasAttribute ("ccMappings"));
    EXPECT_EQ (xml->getChildByName ("INSTANCE_PRESETS"), nullptr);
    // One child per parameter, 61 in all: the same count a default preset slot holds in a later
    // test. A new processor adds neither an instance-preset child nor a mapping child.
    EXPECT_EQ (xml->getNumChildElements(), 61);
}

TEST (StateBlock, MappingsAndInstancePresetsAreWritten)
{
    KavrolAudioProcessor p;
    p.ccMappingManager.setMapping (0, 21);
    p.ccMappingManager.setMapping (5, 64);
    p.setActivePreset (4);

    const auto xml = xmlOf (blockOf (p));
    // Mappings travel as a root attribute of "control:cc" pairs joined by ';', never as a child
    // element.
    EXPECT_EQ (xml->getStringAttribute ("ccMappings"), "0:21;5:64");
    EXPECT_EQ (xml->getChildByName ("CCMappings"), nullptr);
    ASSERT_NE (xml->getChildByName ("INSTANCE_PRESETS"), nullptr);
    EXPECT_EQ (xml->getChildByName ("INSTANCE_PRESETS")->getStringAttribute ("activePreset"), "4");

    // Writing twice never doubles the instance tree.
    p.setStateInformation (blockOf (p).getData(), (int) blockOf (p).getSize());
    const auto again = xmlOf (blockOf (p));
    int count = 0;
    for (auto* child : again->getChildWithTagNameIterator ("INSTANCE_PRESETS"))
        count += child != nullptr ? 1 : 0;
    EXPECT_EQ (count, 1);
}

TEST (StateBlock, LegacyMappingText)
{
    struct Case { const char* text; std::vector<std::pair<int, int>> expected; };
    // Empty pieces and a trailing blank piece are skipped. A piece with three fields is invalid,
    // and text with no valid entry gives an invalid tree rather than an empty one. Non-numeric
    // fields read as 0, so "x:y" becomes 0:0. Surrounding spaces are trimmed and negatives kept. A
    // lone "4" or ":" adds nothing. A number too large for an int clamps to the int maximum.
    const Case cases[] = {
        { "0:21;;5:64; ", { { 0, 21 }, { 5, 64 } } },
        { "0:21:3", {} },
        { "x:y", { { 0, 0 } } },
        { " 3 : -7 ", { { 3, -7 } } },
        { "1:2;;;:;::;4", { { 1, 2 } } },
        { "", {} },
        { "99999999999:5", { { std::numeric_limits<int>::max(), 5 } } },
    };

    for (const auto& c : cases)
    {
        const auto tree = KavrolAudioProcessor::parseLegacyCCMappings (c.text);
        if (c.expected.empty())
        {
            EXPECT_FALSE (tree.isValid()) << c.text;
            continue;
        }
        ASSERT_TRUE (tree.isValid()) << c.text;
        EXPECT_EQ (tree.getType().toString(), "CCMappings");
        ASSERT_EQ (tree.getNumChildren(), (int) c.expected.size()) << c.text;
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ ((int) tree.getChild ((int) i)["control"], c.expected[i].first) << c.text;
            EXPECT_EQ ((int) tree.getChild ((int) i)["cc"], c.expected[i].second) << c.text;
        }
    }
}

//==============================================================================
namespace
{
// The four ways a restore can end, told apart by checking a processor that was primed with known
// values beforehand.
enum class Outcome
{
    ignored,     // nothing changes, the sequencer keeps running
    resetOnly,   // only the sequencer stops
    applied,     // parameters restored
    otherRoot    // parameters kept, the rest taken
};

// One table row: a name, a builder that derives a block from the good XML, and the expected
// outcome.
struct CraftedCase
{
    const char* name;
    std::function<juce::MemoryBlock (const juce::XmlElement& good)> make;
    Outcome outcome;
};

// Edits a copy, so the shared good XML stays unchanged from one row to the next.
juce::MemoryBlock withEdit (const juce::XmlElement& good, const std::function<void (juce::XmlElement&)>& edit)
{
    juce::XmlElement copy (good);
    edit (copy);
    return blockFromXml (copy);
}

juce::String textOf (const juce::XmlElement& xml)
{
    // Single-line text, so that string replacement and raw block building work on the same text
    // the good block holds.
    return xml.toString (juce::XmlElement::TextFormat().singleLine());
}
} // namespace

TEST (StateBlock, CraftedBlocksTable)
{
    // The good block: rate 3.0, mappings 0:21, previous mode 5, preset slot 2 active.
    std::unique_ptr<juce::XmlElement> good;
    {
        KavrolAudioProcessor source;
        setPlain (source, "rate", 3.0f);
        source.ccMappingManager.setMapping (0, 21);
        source.setActivePreset (2);
        // previousKnobMode is set directly, so the good block carries the value 5 for it.
        source.previousKnobMode = 5;
        good = xmlOf (blockOf (source));
        ASSERT_NE (good, nullptr);
    }

    const auto goodText = textOf (*good);
    // Puts 50000 unclosed <x> elements before the closing root tag, so the text nests far deeper
    // than any real block.
    const auto deepInside = [&]
    {
        auto text = goodText;
        const auto nested = juce::String::repeatedString ("<x>", 50000);
        return rawBlock (text.replace ("</KavrolParams>", nested + "</KavrolParams>"));
    };

    // The row names stand for the outcome rules. A lower-case root, or a declared length far
    // larger than the text, still applies. A truncated block, a bad header, non-XML text, deep
    // nesting or entity definitions are ignored entirely. A version of 0, -1, missing or not a
    // number only resets the sequencer. A huge version applies. A foreign root keeps the
    // parameters but takes the rest.
    const std::vector<CraftedCase> cases = {
        { "good", [] (auto& g) { return blockFromXml (g); }, Outcome::applied },
        { "root in lower case", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setTagName ("kavrolparams"); }); }, Outcome::applied },
        { "absurd length, text intact", [&] (auto&) { return rawBlock (goodText, 0x21324356, 0x7fffffff); }, Outcome::applied },
        { "truncated to half", [] (auto& g) { auto b = blockFromXml (g); b.setSize (b.getSize() / 2); return b; }, Outcome::ignored },
        { "header only", [] (auto&) { return rawBlock ("", 0); }, Outcome::ignored },
        { "eight bytes", [] (auto& g) { auto b = blockFromXml (g); b.setSize (8); return b; }, Outcome::ignored },
        { "wrong magic", [&] (auto&) { return rawBlock (goodText, 0x12345678); }, Outcome::ignored },
        { "length zero", [&] (auto&) { return rawBlock (goodText, 0x21324356, 0); }, Outcome::ignored },
        { "length negative", [&] (auto&) { return rawBlock (goodText, 0x21324356, 0xfffffff0); }, Outcome::ignored },
        { "not xml", [] (auto&) { return rawBlock ("this is no xml"); }, Outcome::ignored },
        { "invalid utf-8", [] (auto&) { const char bad[] = "<KavrolParams stateFormatVersion=\"1\" x=\"\xff\xfe\xc3\"/>"; return rawBlock (bad, sizeof (bad) - 1); }, Outcome::ignored },
        { "deep nesting", [&] (auto&) { return deepInside(); }, Outcome::ignored },
        { "entity definitions", [] (auto&) { return rawBlock ("<!DOCTYPE a [<!ENTITY e \"&e;&e;\">]><KavrolParams stateFormatVersion=\"&e;\"/>"); }, Outcome::ignored },
        { "version 0", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setAttribute ("stateFormatVersion", "0"); }); }, Outcome::resetOnly },
        { "version -1", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setAttribute ("stateFormatVersion", "-1"); }); }, Outcome::resetOnly },
        { "version missing", [] (auto& g) { return withEdit (g, [] (auto& x) { x.removeAttribute ("stateFormatVersion"); }); }, Outcome::resetOnly },
        { "version not a number", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setAttribute ("stateFormatVersion", "abc"); }); }, Outcome::resetOnly },
        { "version huge", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setAttribute ("stateFormatVersion", "99999999999999999999"); }); }, Outcome::applied },
        { "other root", [] (auto& g) { return withEdit (g, [] (auto& x) { x.setTagName ("SomethingElse"); }); }, Outcome::otherRoot },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KavrolAudioProcessor p;
        // The processor is primed so that every outcome shows what changed: rate 2, sequencer on,
        // control 7 mapped to CC 50, previous mode 9.
        setPlain (p, "rate", 2.0f);
        setPlain (p, "sequencerEnabled", 1.0f);
        p.ccMappingManager.setMapping (7, 50);
        p.previousKnobMode = 9;

        // A hang guard, not a speed bound: the restore takes milliseconds.
        const auto start = std::chrono::steady_clock::now();
        restore (p, c.make (*good));
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (WorkMeters::hangGuardMs));

        switch (c.outcome)
        {
            // Ignored means nothing moved: the sequencer is still on, nothing counts as restored,
            // and no instance presets were created.
            case Outcome::ignored:
                EXPECT_FLOAT_EQ (plainOf (p, "rate"), 2.0f);
                EXPECT_FLOAT_EQ (plainOf (p, "sequencerEnabled"), 1.0f);
                EXPECT_FALSE (p.stateRestored);
                EXPECT_FALSE (p.hasInstancePresets());
                EXPECT_EQ (p.previousKnobMode, 9);
                break;
            // Only the sequencer switch goes off; parameters and the mapping table stay as they
            // were.
            case Outcome::resetOnly:
                EXPECT_FLOAT_EQ (plainOf (p, "rate"), 2.0f);
                EXPECT_FLOAT_EQ (plainOf (p, "sequencerEnabled"), 0.0f);
                EXPECT_FALSE (p.stateRestored);
                EXPECT_FALSE (p.hasInstancePresets());
                EXPECT_EQ (p.ccMappingManager.getCCForControl (7), 50);
                break;
            // Applied means the block's parameters and presets are in place, the mapping table is
            // replaced as a whole (so control 7 loses its CC), and the live tree keeps neither the
            // mapping attribute nor the preset child.
            case Outcome::applied:
                EXPECT_FLOAT_EQ (plainOf (p, "rate"), 3.0f);
                EXPECT_FLOAT_EQ (plainOf (p, "sequencerEnabled"), 0.0f);
                EXPECT_TRUE (p.stateRestored);
                EXPECT_TRUE (p.hasInstancePresets());
                EXPECT_EQ (p.getActivePreset(), 2);
                EXPECT_EQ (p.ccMappingManager.getCCForControl (0), 21);
                EXPECT_EQ (p.ccMappingManager.getCCForControl (7), -1);
                EXPECT_EQ (p.valueTreeState.state.getType().toString(), "KavrolParams");
                EXPECT_FALSE (p.valueTreeState.state.hasProperty ("ccMappings"));
                EXPECT_FALSE (p.valueTreeState.state.getChildWithName ("INSTANCE_PRESETS").isValid());
                break;
            // A foreign root leaves the parameters and mappings as they were, yet the presets and
            // the sequencer reset still take effect.
            case Outcome::otherRoot:
                EXPECT_FLOAT_EQ (plainOf (p, "rate"), 2.0f);
                EXPECT_FLOAT_EQ (plainOf (p, "sequencerEnabled"), 0.0f);
                EXPECT_FALSE (p.stateRestored);
                EXPECT_TRUE (p.hasInstancePresets());
                EXPECT_EQ (p.getActivePreset(), 2);
                EXPECT_EQ (p.ccMappingManager.getCCForControl (7), 50);
                break;
        }
    }
}

TEST (StateBlock, HostileParameterValuesAreMadeSafe)
{
    KavrolAudioProcessor source;
    auto xml = xmlOf (blockOf (source));

    struct Case { const char* id; const char* value; float expected; };
    // Non-finite values fall back to the parameter's default. A huge finite value clamps to the
    // range end or start. Text that is not a number reads 0 and then clamps to the start.
    // numSlices is capped at 128, and a negative knob mode goes to 0.
    const Case cases[] = {
        { "rate", "nan", 1.0f },                   // default
        { "crossfade", "inf", 50.0f },             // default
        { "stretch", "-1e999", 50.0f },            // default
        { "targetBPM", "1e308", 300.0f },          // range end
        { "outputVolume", "-1e308", -100.0f },     // range start
        { "tunnelDistance", "abc", 1.0f },         // no number: 0, clamped to the start
        { "numSlices", "1000000", 128.0f },
        { "tarvoKnobMode", "-40", 0.0f },
    };
    for (const auto& c : cases)
    {
        auto* param = paramElement (*xml, c.id);
        ASSERT_NE (param, nullptr) << c.id;
        param->setAttribute ("value", c.value);
    }
    // A second element naming a known parameter, and an element with hostile attributes.
    auto* extra = xml->createNewChildElement ("PARAM");
    extra->setAttribute ("id", "nonexistent");
    extra->setAttribute ("value", "nan");
    xml->createNewChildElement ("Junk")->setAttribute ("id", juce::String::repeatedString ("z", 100000));
    // A non-numeric previous mode must end as 1, which the check at the end of this test expects.
    xml->setAttribute ("tarvoPreviousMode", "nan");

    KavrolAudioProcessor p;
    restore (p, blockFromXml (*xml));
    ASSERT_TRUE (p.stateRestored);

    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ (plainOf (p, c.id), c.expected) << c.id;
        EXPECT_TRUE (std::isfinite (p.getRawParameter (c.id))) << c.id;
    }
    // Every normalised value must be finite after the restore, not just the values the table
    // names.
    for (auto* parameter : p.getParameters())
        EXPECT_TRUE (std::isfinite (parameter->getValue()));
    EXPECT_EQ (p.previousKnobMode, 1);
}

TEST (StateBlock, PreviousKnobModeIsClamped)
{
    struct Case { const char* previous; int knobIndex; int expectedPrevious; int expectedCurrent; };
    // The current mode is the stored knob value plus one, so 17 gives 18. A previous mode above 17
    // drops to 17, and 0 or text gives 1. With knob 3 the current mode is 4, and the previous mode
    // is set to 4 as well.
    const Case cases[] = {
        { "25", 17, 17, 18 },   // a re-roll never returns to the re-roll itself
        { "18", 17, 17, 18 },
        { "0", 17, 1, 18 },
        { "abc", 17, 1, 18 },
        { "5", 17, 5, 18 },
        { "5", 3, 4, 4 },        // any other knob mode becomes the previous mode as well
    };

    for (const auto& c : cases)
    {
        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("tarvoPreviousMode", c.previous);
        paramElement (*xml, "tarvoKnobMode")->setAttribute ("value", c.knobIndex);

        KavrolAudioProcessor p;
        restore (p, blockFromXml (*xml));
        EXPECT_EQ (p.previousKnobMode, c.expectedPrevious) << c.previous;
        EXPECT_EQ (p.currentKnobMode, c.expectedCurrent) << c.previous;
    }
}

TEST (StateBlock, LegacyMappingsAndChildFallback)
{
    struct Case { const char* text; bool withChild; int control0, control5, control7; };
    // The attribute wins when it yields an entry. Otherwise the "CCMappings" child is read. When
    // neither gives anything, the processor's own table (7→50) is kept.
    const Case cases[] = {
        { "0:21;;5:64; ", false, 21, 64, -1 },
        { "garbage", true, 33, -1, -1 },        // no valid entry: the "CCMappings" child
        { "", true, 33, -1, -1 },
        { "garbage", false, -1, -1, 50 },        // neither: the table is kept
    };

    for (const auto& c : cases)
    {
        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        if (juce::String (c.text).isNotEmpty())
            xml->setAttribute ("ccMappings", c.text);
        if (c.withChild)
        {
            auto* child = xml->createNewChildElement ("CCMappings");
            auto* m = child->createNewChildElement ("Mapping");
            m->setAttribute ("control", 0);
            m->setAttribute ("cc", 33);
        }

        KavrolAudioProcessor p;
        p.ccMappingManager.setMapping (7, 50);
        restore (p, blockFromXml (*xml));
        EXPECT_EQ (p.ccMappingManager.getCCForControl (0), c.control0) << c.text;
        EXPECT_EQ (p.ccMappingManager.getCCForControl (5), c.control5) << c.text;
        EXPECT_EQ (p.ccMappingManager.getCCForControl (7), c.control7) << c.text;
        // Whichever source was read, no mapping child stays in the live tree.
        EXPECT_FALSE (p.valueTreeState.state.getChildWithName ("CCMappings").isValid());
    }
}

TEST (StateBlock, UnusableLoadedFileIsSkipped)
{
    StateTempDir temp;
    const auto fifo = temp.dir.getChildFile ("pipe.wav");
    // A named pipe made with POSIX mkfifo, so that opening it would block; the hang guard below
    // catches that.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto notAudio = temp.dir.getChildFile ("text.wav");
    notAudio.replaceWithText ("not audio at all");

    // Each path but the enormous one stays in the tree and is written again (a sample on
    // a drive that is not there now may come back); a path longer than a path can be
    // names nothing, ever, and is left out.
    const struct { juce::String path; bool writtenAgain; } rows[] = {
        { temp.dir.getChildFile ("missing.wav").getFullPathName(), true },
        { temp.dir.getFullPathName(), true },                                // a folder
        { "relative/path.wav", true },
        { "/" + juce::String::repeatedString ("a", 200000) + ".wav", false }, // enormous
        { fifo.getFullPathName(), true },                                    // would block when opened
        { notAudio.getFullPathName(), true },                                // unreadable as audio
        { "/dev/zero", true },
    };

    // For every row the restore still succeeds while no sample is loaded; only the enormous path
    // is missing from the next block.
    for (const auto& [path, writtenAgain] : rows)
    {
        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("loadedFile", path);
        xml->setAttribute ("slicePositions", "0,0.5,1");

        KavrolAudioProcessor p;
        // A hang guard, not a speed bound: the restore takes milliseconds.
        const auto start = std::chrono::steady_clock::now();
        restore (p, blockFromXml (*xml));
        EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (WorkMeters::hangGuardMs));
        EXPECT_TRUE (p.loadedFilePath.isEmpty()) << path.substring (0, 80);
        EXPECT_TRUE (p.stateRestored);
        // The written path is compared in full; only the failure message is shortened to 80
        // characters.
        EXPECT_EQ (xmlOf (blockOf (p))->getStringAttribute ("loadedFile"), writtenAgain ? path : juce::String())
            << path.substring (0, 80);
    }
}

TEST (StateBlock, RestoreWithoutInstancePresetsCreatesDefaultSlotsThatApplyAsDefaults)
{
    KavrolAudioProcessor source;
    const auto block = blockOf (source); // a new processor writes no instance tree

    KavrolAudioProcessor p;
    // A stored slot and an active preset of 6 exist beforehand, so the check shows that a block
    // without instance presets replaces them rather than keeping them.
    p.storePresetSlot (3, PresetData {});
    p.setActivePreset (6);
    restore (p, block);

    ASSERT_TRUE (p.hasInstancePresets());
    // Both active numbers read as 1 even though the tree holds no active properties, because 1 is
    // what the getters report when that property is absent.
    EXPECT_EQ (p.getActivePreset(), 1);
    EXPECT_EQ (p.getActiveCCPreset(), 1);
    {
        const juce::ScopedLock sl (p.presetsLock);
        EXPECT_FALSE (p.instancePresets.hasProperty ("activePreset"));
        EXPECT_FALSE (p.instancePresets.hasProperty ("activeCCPreset"));
        // Eight default main slots and eight CC slots; each CC slot has an empty mapping list.
        EXPECT_EQ (p.instancePresets.getChildWithName ("MAIN_PRESETS").getNumChildren(), 8);
        EXPECT_EQ (p.instancePresets.getChildWithName ("CC_PRESETS").getNumChildren(), 8);
    }
    for (int n = 1; n <= 8; ++n)
    {
        const auto cc = p.getCCPresetSlot (n);
        ASSERT_TRUE (cc.has_value());
        EXPECT_EQ (cc->ccMappings.getNumChildren(), 0);
    }

    // Move every parameter away from its default, then apply slot 1 the way the editor does.
    for (auto* parameter : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            ranged->setValueNotifyingHost (ranged->getDefaultValue() > 0.5f ? 0.0f : 1.0f);

    const auto slot = p.getPresetSlot (1);
    ASSERT_TRUE (slot.has_value());
    ASSERT_TRUE (slot->parameters.isValid());
    // The default slot holds one node per parameter, and each node except sequencerEnabled carries
    // an "actualValue", so the editor's apply takes plain values.
    ASSERT_EQ (slot->parameters.getNumChildren(), 61);
    for (const auto& param : slot->parameters)
    {
        if (param["id"].toString() != "sequencerEnabled")
        {
            EXPECT_TRUE (param.hasProperty ("actualValue")) << param["id"].toString();
        }
    }
    applyParameterTreeLikeEditor (p, slot->parameters);

    // The same ids the editor skips keep their moved values, so they are left out of the
    // comparison.
    static const juce::StringArray skipped { "sourceBPM", "pitchPreserve", "playbackMode", "numSlices", "sequencerEnabled" };
    for (auto* parameter : p.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        ASSERT_NE (ranged, nullptr);
        if (skipped.contains (ranged->paramID))
            continue;
        EXPECT_NEAR (ranged->getValue(), ranged->getDefaultValue(), 1.0e-4f) << ranged->paramID;
    }
    // Two spot checks in plain units: both defaults are 1.
    EXPECT_FLOAT_EQ (plainOf (p, "rate"), 1.0f);
    EXPECT_FLOAT_EQ (plainOf (p, "tunnelDistance"), 1.0f);
}

TEST (StateBlock, RoundTripOfAChangedProcessor)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    ASSERT_TRUE (wav.existsAsFile());

    KavrolAudioProcessor a;
    a.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (a.loadAudioFileIntoEngine (wav));
    // Custom boundaries make 3 uneven slices, and the sync makes "numSlices" follow them.
    a.sliceEngine.setSlicePositions ({ 0.0f, 0.3f, 0.7f, 1.0f });
    a.syncNumSlicesParameterToEngine();
    setPlain (a, "rate", 2.5f);
    setPlain (a, "breakAmount", 42.0f);
    setPlain (a, "targetBPM", 133.0f);
    setPlain (a, "tarvoKnobMode", 4.0f);
    a.ccMappingManager.setMapping (0, 21);
    a.ccMappingManager.setMapping (5, 64);
    PresetData slotData;
    slotData.disableTooltips = true;
    slotData.onsetSettings = juce::ValueTree ("OnsetSettings");
    slotData.onsetSettings.setProperty ("method", "energy", nullptr);
    a.storePresetSlot (3, slotData);
    a.storeCCPresetSlot (5, a.ccMappingManager.createMappingsTree());
    a.setActivePreset (3);
    a.setActiveCCPreset (5);
    a.previousKnobMode = 6;
    // One audio block runs before saving, so the saved boundaries are the ones that survived a
    // callback.
    runOneBlock (a);
    const auto sourcePositions = a.sliceEngine.getSlicePositions();
    ASSERT_EQ (sourcePositions.size(), 4u);

    const auto block = blockOf (a);

    KavrolAudioProcessor b;
    b.prepareToPlay (44100.0, 512);
    // The target has its sequencer on, so the check below shows that a restore turns it off.
    setPlain (b, "sequencerEnabled", 1.0f);
    restore (b, block);

    EXPECT_TRUE (b.stateRestored);
    EXPECT_EQ (b.loadedFilePath, wav.getFullPathName());
    for (const auto* id : { "rate", "breakAmount", "targetBPM", "tarvoKnobMode" })
        EXPECT_FLOAT_EQ (plainOf (b, id), plainOf (a, id)) << id;
    EXPECT_FLOAT_EQ (plainOf (b, "sequencerEnabled"), 0.0f);
    EXPECT_EQ (b.ccMappingManager.getCCForControl (0), 21);
    EXPECT_EQ (b.ccMappingManager.getCCForControl (5), 64);
    EXPECT_EQ (b.getActivePreset(), 3);
    EXPECT_EQ (b.getActiveCCPreset(), 5);
    ASSERT_TRUE (b.getPresetSlot (3).has_value());
    EXPECT_TRUE (b.getPresetSlot (3)->disableTooltips);
    EXPECT_EQ (b.getPresetSlot (3)->onsetSettings["method"].toString(), "energy");
    EXPECT_EQ (b.getCCPresetSlot (5)->ccMappings.getNumChildren(), 2);
    // The stored knob value 4 becomes current mode 5, the same plus-one rule as above.
    EXPECT_EQ (b.currentKnobMode, 5);

    // The restored boundaries survive the next audio blocks: "numSlices" follows them.
    EXPECT_EQ (b.sliceEngine.getNumSlices(), 3);
    EXPECT_FLOAT_EQ (plainOf (b, "numSlices"), 3.0f);
    // The flag is false right after the restore, and the boundaries still survive the two blocks
    // that follow.
    EXPECT_FALSE (b.getSuppressEvenReslice());
    runOneBlock (b);
    runOneBlock (b);
    const auto restored = b.sliceEngine.getSlicePositions();
    ASSERT_EQ (restored.size(), sourcePositions.size());
    for (size_t i = 0; i < restored.size(); ++i)
        EXPECT_NEAR (restored[i], sourcePositions[i], 1.0e-6f);

    // And the block written next equals the one restored, attribute by attribute.
    const auto first = xmlOf (block);
    const auto second = xmlOf (blockOf (b));
    // These four attributes must round-trip unchanged, so a save right after a restore loses
    // nothing.
    for (const auto* name : { "stateFormatVersion", "loadedFile", "slicePositions", "ccMappings" })
        EXPECT_EQ (second->getStringAttribute (name), first->getStringAttribute (name)) << name;
}

// Only the parameters' own elements are restored: unknown elements, unknown or repeated
// parameters and what a parameter element holds are neither kept nor written again,
// while the instance presets and the mapping tree are still read from the block.
TEST (StateBlock, RestoreKeepsOnlyTheParameterElements)
{
    KavrolAudioProcessor source;
    setPlain (source, "rate", 2.5f);
    // The clean source writes no instance presets, so this count is the parameter elements alone.
    const auto parameterCount = xmlOf (blockOf (source))->getNumChildElements();

    auto xml = xmlOf (blockOf (source));
    xml->deleteAllChildElementsWithTagName ("INSTANCE_PRESETS");
    for (int i = 0; i < 20000; ++i)
        xml->createNewChildElement ("junk")->setAttribute ("n", i);

    // A second "rate" element placed after the original: the first one wins, so rate stays 2.5.
    auto* repeated = xml->createNewChildElement ("PARAM");       // the first "rate" counts
    repeated->setAttribute ("id", "rate");
    repeated->setAttribute ("value", "0.5");
    xml->createNewChildElement ("PARAM")->setAttribute ("id", "noSuchParameter");
    // An element nested inside a parameter element, which must not reach the live tree.
    paramElement (*xml, "breakAmount")->createNewChildElement ("inner")->setAttribute ("x", 1);

    auto* mappings = xml->createNewChildElement ("CCMappings");
    auto* mapping = mappings->createNewChildElement ("Mapping");
    mapping->setAttribute ("control", 3);
    mapping->setAttribute ("cc", 30);
    auto* presets = xml->createNewChildElement ("INSTANCE_PRESETS");
    presets->setAttribute ("activePreset", 4);

    KavrolAudioProcessor p;
    restore (p, blockFromXml (*xml));

    EXPECT_TRUE (p.stateRestored);
    EXPECT_FLOAT_EQ (plainOf (p, "rate"), 2.5f);
    EXPECT_EQ (p.ccMappingManager.getCCForControl (3), 30);
    EXPECT_EQ (p.getActivePreset(), 4);

    const auto live = p.valueTreeState.copyState();
    // The live tree holds exactly one PARAM child per parameter, none of them with children, so
    // junk, repeats and unknown ids never entered it.
    EXPECT_EQ (live.getNumChildren(), parameterCount);
    for (const auto& child : live)
    {
        EXPECT_TRUE (child.hasType ("PARAM"));
        EXPECT_EQ (child.getNumChildren(), 0);
    }

    const auto next = xmlOf (blockOf (p));
    EXPECT_EQ (next->getChildByName ("junk"), nullptr);
    EXPECT_EQ (next->getChildByName ("CCMappings"), nullptr);
    EXPECT_EQ (next->getChildByAttribute ("id", "noSuchParameter"), nullptr);
    // One more element than the parameters: the instance presets that the restore created.
    EXPECT_EQ (next->getNumChildElements(), parameterCount + 1);   // and the instance presets
}

// Of the root's attributes only the system's own and those named after a parameter are
// kept: unknown ones, a 15 MB one among them, are neither kept in the live tree nor
// written into later blocks.
TEST (StateBlock, RestoreKeepsOnlyTheKnownRootAttributes)
{
    KavrolAudioProcessor source;
    auto xml = xmlOf (blockOf (source));
    const auto missing = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("no-such-sample.wav");
    xml->setAttribute ("loadedFile", missing.getFullPathName());
    xml->setAttribute ("tarvoPreviousMode", "3");
    xml->setAttribute ("ccMappings", "0:21");
    // A root attribute named after a parameter is kept, while unknown names are dropped.
    xml->setAttribute ("rate", "2");
    xml->setAttribute ("junk", juce::String::repeatedString ("x", 15 * 1024 * 1024));
    for (int i = 0; i < 100; ++i)
        xml->setAttribute ("unknown" + juce::String (i), i);

    KavrolAudioProcessor p;
    restore (p, blockFromXml (*xml));
    ASSERT_TRUE (p.stateRestored);

    const auto live = p.valueTreeState.copyState();
    juce::StringArray kept;
    for (int i = 0; i < live.getNumProperties(); ++i)
        kept.add (live.getPropertyName (i).toString());
    // Sorted so the list can be compared with an alphabetical one. ccMappings is absent from the
    // live tree even though its mapping was applied.
    kept.sort (false);
    EXPECT_EQ (kept, juce::StringArray ({ "loadedFile", "rate", "slicePositions", "stateFormatVersion", "tarvoPreviousMode" }));
    EXPECT_EQ (live["loadedFile"].toString(), missing.getFullPathName());

    const auto next = blockOf (p);
    // The next block is under 100000 bytes, so the 15 MB attribute was not carried into it.
    EXPECT_LT (next.getSize(), (size_t) 100000);
    const auto written = xmlOf (next);
    EXPECT_FALSE (written->hasAttribute ("junk"));
    EXPECT_FALSE (written->hasAttribute ("unknown0"));
    EXPECT_EQ (written->getStringAttribute ("loadedFile"), missing.getFullPathName());
    EXPECT_EQ (p.ccMappingManager.getCCForControl (0), 21);
}

TEST (StateBlock, FuzzedBlocksNeverCrash)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("fuzz.wav"));

    juce::String goodText;
    {
        KavrolAudioProcessor source;
        ASSERT_TRUE (source.loadAudioFileIntoEngine (wav));
        source.ccMappingManager.setMapping (1, 10);
        // The good text carries a sample, a mapping and a preset slot, so mutations reach every
        // part of a block.
        source.storePresetSlot (2, source.createRestoreDefaultPreset());
        source.setActivePreset (2);
        goodText = textOf (*xmlOf (blockOf (source)));
    }
    const std::string good = goodText.toStdString();

    static const char* const fragments[] = {
        "nan", "inf", "-1e999", "99999999999999999999", "<", ">", "\"", "&amp;", "&#0;", "<x>", "</x>", "/>",
        "<PARAM id=\"rate\" value=\"nan\"/>", "<INSTANCE_PRESETS activePreset=\"-7\"><MAIN_PRESETS><PRESET_SLOT index=\"x\"/></MAIN_PRESETS></INSTANCE_PRESETS>",
        "<CCMappings><Mapping control=\"99999\" cc=\"-5\"/></CCMappings>", ";:;", ",,,", "\xc3\xa9", "\xff",
    };

    // A fixed seed makes the mutations the same on every run.
    std::mt19937 random (20240613);
    KavrolAudioProcessor p;
    p.prepareToPlay (44100.0, 512);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (4);
    int iterations = 0;

    // A fixed share of the mutations always runs, so what is checked does not depend on
    // the machine's speed; the rest runs while the time allows.
    const int alwaysRun = 500;

    // At least 500 iterations always run, then more up to 3000 while the 4-second deadline allows.
    for (; iterations < alwaysRun || (iterations < 3000 && std::chrono::steady_clock::now() < deadline); ++iterations)
    {
        std::string text = good;
        // Each text gets 1 to 4 mutations.
        const int mutations = 1 + (int) (random() % 4);

        for (int m = 0; m < mutations && ! text.empty(); ++m)
        {
            const size_t at = random() % text.size();
            // The mutation kinds are: overwrite a byte, erase up to 16 bytes, insert a fragment,
            // cut the text off, or insert a copy of up to 63 bytes taken from elsewhere in the
            // text.
            switch (random() % 5)
            {
                case 0: text[at] = (char) (random() % 256); break;
                case 1: text.erase (at, 1 + random() % 16); break;
                case 2: text.insert (at, fragments[random() % std::size (fragments)]); break;
                case 3: text.resize (at); break;
                default: text.insert (at, text.substr (random() % text.size(), random() % 64)); break;
            }
        }

        auto block = rawBlock (text.data(), text.size());
        // One block in eight also has a header byte flipped; XOR with 1 to 255 always changes that
        // byte.
        if (random() % 8 == 0) // damage the header too
            static_cast<char*> (block.getData())[random() % 8] ^= (char) (1 + random() % 255);

        restore (p, block);
        // Every 64th iteration runs the audio callback, so the restored state is also played.
        if (iterations % 64 == 0)
            runOneBlock (p);
    }

    for (auto* parameter : p.getParameters())
        EXPECT_TRUE (std::isfinite (parameter->getValue()));

    // Still fully working afterwards.
    KavrolAudioProcessor source;
    setPlain (source, "rate", 3.0f);
    // After fuzzing, a good block still applies fully.
    restore (p, blockOf (source));
    EXPECT_FLOAT_EQ (plainOf (p, "rate"), 3.0f);
}

// A saved table has at most one entry per control, so the text is read no further than
// that many entries (empty pieces are no entries); millions of pieces restore at once.
TEST (StateBlock, LegacyMappingTextIsReadUpToOneEntryPerControl)
{
    const auto repeated = [] (const char* piece, int times)
    {
        std::string text;
        text.reserve ((size_t) times * std::strlen (piece));
        for (int i = 0; i < times; ++i)
            text += piece;
        return juce::String (text);
    };
    // The entry budget is one per control.
    constexpr int controls = CCMappingManager::numControls;

    struct Case { const char* name; juce::String text; int children; int control0, control5; };
    // Each piece with text uses one entry, valid or not, but empty or blank pieces are free. With
    // controls − 1 "9:1" pieces, "5:64" is the last entry read. With controls of them, it falls
    // outside the budget. controls invalid pieces use up the budget and leave 0 children. In the
    // "one bad among good" row, "x" plus controls − 2 good pieces plus "5:64" fill the budget, so
    // "0:7" is never read. Repeated controls each still count as a child.
    const Case cases[] = {
        { "last entry read", repeated ("9:1;", controls - 1) + "5:64", controls, -1, 64 },
        { "entry after the last", repeated ("9:1;", controls) + "5:64", controls, -1, -1 },
        { "bad entries count", repeated ("1:2:3;", controls) + "5:64", 0, -1, -1 },
        { "one bad among good", "x;" + repeated ("9:1;", controls - 2) + "5:64;0:7", controls - 1, -1, 64 },
        { "separators", repeated (";", 300000) + "5:64", 1, -1, 64 },
        { "blank pieces", "0:21" + repeated (" ; : ;", 300000) + "5:64", 2, 21, 64 },
        { "many entries", repeated ("0:1;", 1000000), controls, 1, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto tree = KavrolAudioProcessor::parseLegacyCCMappings (c.text);
        // An invalid tree counts as zero children.
        EXPECT_EQ (tree.isValid() ? tree.getNumChildren() : 0, c.children);

        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("ccMappings", c.text);

        KavrolAudioProcessor p;
        restore (p, blockFromXml (*xml));
        EXPECT_EQ (p.ccMappingManager.getCCForControl (0), c.control0);
        EXPECT_EQ (p.ccMappingManager.getCCForControl (5), c.control5);
    }
}

TEST (StateBlock, RestoredBoundaryTextIsReadPieceByPiece)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    ASSERT_TRUE (wav.existsAsFile());

    struct Case { const char* text; std::vector<float> expected; const char* written; };
    // Pieces are sorted, 0 and 1 are added at the ends, and repeated values are merged. For
    // example, "0.5,,1" reads 0.5, 0, 1 and becomes 0, 0.5, 1. Text that is not a number and
    // infinities read 0 like the empty piece.
    const Case cases[] = {
        { "0.5,,1", { 0.0f, 0.5f, 1.0f }, "0.000000,0.500000,1.000000" },          // the empty piece reads 0
        { "0,0.25,1", { 0.0f, 0.25f, 1.0f }, "0.000000,0.250000,1.000000" },
        { "abc,0.25", { 0.0f, 0.25f, 1.0f }, "0.000000,0.250000,1.000000" },        // completed with 1
        { "1e999,0.75,-1e999", { 0.0f, 0.75f, 1.0f }, "0.000000,0.750000,1.000000" }, // infinities read 0
        { "0.75,0.25,0.5", { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f }, "0.000000,0.250000,0.500000,0.750000,1.000000" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("loadedFile", wav.getFullPathName());
        xml->setAttribute ("slicePositions", c.text);

        KavrolAudioProcessor p;
        p.prepareToPlay (44100.0, 512);
        restore (p, blockFromXml (*xml));
        runOneBlock (p); // the restored boundaries survive the audio callback

        const auto positions = p.sliceEngine.getSlicePositions();
        ASSERT_EQ (positions.size(), c.expected.size());
        for (size_t i = 0; i < positions.size(); ++i)
            EXPECT_FLOAT_EQ (positions[i], c.expected[i]) << i;
        // "numSlices" follows the boundaries: boundary count minus one.
        EXPECT_FLOAT_EQ (plainOf (p, "numSlices"), (float) c.expected.size() - 1.0f);
        EXPECT_EQ (xmlOf (blockOf (p))->getStringAttribute ("slicePositions"), c.written);
    }
}

// A 2-second sample keeps at most 42 boundaries, and an even grid of 128 slices has
// 129: pieces after the 129th are never read, so a huge list restores at once.
TEST (StateBlock, BoundaryListsLongerThanTheEngineHoldsAreCut)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    ASSERT_TRUE (wav.existsAsFile());

    const auto repeated = [] (const char* piece, int count)
    {
        juce::MemoryOutputStream out;
        for (int i = 0; i < count; ++i)
            out << piece;
        return out.toString();
    };

    struct Case { const char* name; juce::String text; std::vector<float> expected; };
    // Only the first 129 pieces are read. In the first row 0.25 is piece 130 and is never read; in
    // the second it is piece 129 and is read. In the million row, 0.25 followed by 128 copies of
    // 0.75 gives 0, 0.25, 0.75, 1, and the final 0.5 is never reached. Empty pieces read 0 and
    // merge with it.
    const Case cases[] = {
        { "piece 130 is ignored", repeated ("0.5,", 129) + "0.25", { 0.0f, 0.5f, 1.0f } },
        { "piece 129 is read", repeated ("0.5,", 128) + "0.25", { 0.0f, 0.25f, 0.5f, 1.0f } },
        { "a million pieces", "0.25," + repeated ("0.750000,", 1000000) + "0.5", { 0.0f, 0.25f, 0.75f, 1.0f } },
        { "eight million commas", "0.5" + repeated (",", 8000000), { 0.0f, 0.5f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KavrolAudioProcessor source;
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("loadedFile", wav.getFullPathName());
        xml->setAttribute ("slicePositions", c.text);

        KavrolAudioProcessor p;
        restore (p, blockFromXml (*xml));
        EXPECT_EQ (p.sliceEngine.getSlicePositions(), c.expected);
        EXPECT_FLOAT_EQ (plainOf (p, "numSlices"), (float) c.expected.size() - 1.0f);
    }
}

TEST (StateBlock, TheRestoredTempoWinsOverTheGuessWhichFillsInOnlyWithoutOne)
{
    StateTempDir temp;
    // Two seconds guess 120 BPM from the length; a tenth of a second gives no guess.
    const auto guessed = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    const auto unguessed = writeStateTestWav (temp.dir.getChildFile ("blip.wav"), 4410);

    // The user's tempo for the sample travels in the block; a block without one (an
    // older or hand-made one) takes the file's guess.
    struct Case { juce::File file; bool blockHasTempo; float expected; };
    // A tempo in the block wins whether or not the file yields a guess. Without the sourceBPM
    // element, the 2-second file's guess of 120 fills it in.
    for (const auto& c : { Case { guessed, true, 100.0f }, Case { unguessed, true, 100.0f },
                           Case { guessed, false, 120.0f } })
    {
        SCOPED_TRACE (c.file.getFileName() + (c.blockHasTempo ? " with tempo" : " without tempo"));
        KavrolAudioProcessor source;
        setPlain (source, "sourceBPM", 100.0f);
        auto xml = xmlOf (blockOf (source));
        xml->setAttribute ("loadedFile", c.file.getFullPathName());
        if (! c.blockHasTempo)
            for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
                if (child->getStringAttribute ("id") == "sourceBPM")
                {
                    xml->removeChildElement (child, true);
                    break;
                }

        KavrolAudioProcessor p;
        restore (p, blockFromXml (*xml));
        EXPECT_EQ (p.loadedFilePath, c.file.getFullPathName());
        EXPECT_FLOAT_EQ (plainOf (p, "sourceBPM"), c.expected);
    }
}

TEST (StateBlock, ATunnelIsNeverSavedNorRestored)
{
    StateTempDir temp;
    const auto origin = writeStateTestWav (temp.dir.getChildFile ("origin.wav"));
    const auto neighbour = writeStateTestWav (temp.dir.getChildFile ("neighbour.wav"), 4410);

    KavrolAudioProcessor p;
    ASSERT_TRUE (p.loadAudioFileIntoEngine (neighbour));
    setPlain (p, "sourceBPM", 150.0f);
    setPlain (p, "tunnelEnabled", 1.0f);

    // A tunnel origin with its own file, boundaries and sample values, all different from the live
    // sample's.
    KavrolAudioProcessor::TunnelOrigin tunnel;
    tunnel.path = origin.getFullPathName();
    tunnel.slicePositions = { 0.0f, 0.25f, 1.0f };
    tunnel.sampleParameters.set ("sourceBPM", 100.0);
    tunnel.sampleParameters.set ("numSlices", 2.0);
    p.setTunnelOrigin (tunnel);

    // While the tunnel runs, the block names where it started, as it was then.
    const auto xml = xmlOf (blockOf (p));
    EXPECT_EQ (xml->getStringAttribute ("loadedFile"), origin.getFullPathName());
    EXPECT_EQ (xml->getStringAttribute ("slicePositions"), "0.000000,0.250000,1.000000");
    auto paramValue = [&xml] (const char* id)
    {
        for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
            if (child->getStringAttribute ("id") == id)
                return child->getDoubleAttribute ("value");
        return -1.0;
    };
    EXPECT_DOUBLE_EQ (paramValue ("sourceBPM"), 100.0);
    EXPECT_DOUBLE_EQ (paramValue ("numSlices"), 2.0);
    // The switch is written as 0 even though the live tunnel is on.
    EXPECT_DOUBLE_EQ (paramValue ("tunnelEnabled"), 0.0);

    // The live state is not touched by saving.
    EXPECT_EQ (p.loadedFilePath, neighbour.getFullPathName());
    EXPECT_FLOAT_EQ (plainOf (p, "sourceBPM"), 150.0f);

    // Restored, it plays the origin with its slices and values, and no tunnel; even a
    // block that was saved with the switch on starts without one.
    KavrolAudioProcessor restored;
    restore (restored, blockFromXml (*xml));
    EXPECT_EQ (restored.loadedFilePath, origin.getFullPathName());
    EXPECT_EQ (restored.sliceEngine.getSlicePositions(), (std::vector<float> { 0.0f, 0.25f, 1.0f }));
    EXPECT_FLOAT_EQ (plainOf (restored, "sourceBPM"), 100.0f);
    EXPECT_FLOAT_EQ (plainOf (restored, "tunnelEnabled"), 0.0f);
    EXPECT_FALSE (restored.getTunnelOrigin().has_value());

    // Once the origin is cleared, the block names the live sample. The live switch is still on,
    // yet the restore starts with the tunnel off.
    p.clearTunnelOrigin();
    const auto afterwards = xmlOf (blockOf (p));
    EXPECT_EQ (afterwards->getStringAttribute ("loadedFile"), neighbour.getFullPathName());
    KavrolAudioProcessor switchedOn;
    restore (switchedOn, blockFromXml (*afterwards));
    EXPECT_FLOAT_EQ (plainOf (switchedOn, "tunnelEnabled"), 0.0f);
}

// A slot that repeats a number and one outside 1 to 8 are never reached by the slot
// operations: the restore leaves them out, and the first slot of a number is the one kept.
TEST (StateBlock, SlotsTheOperationsNeverReachAreLeftOut)
{
    KavrolAudioProcessor source;
    {
        const juce::ScopedLock sl (source.presetsLock);
        source.instancePresets = juce::ValueTree ("INSTANCE_PRESETS");
        juce::ValueTree main ("MAIN_PRESETS");
        // Slot 5 appears twice and slot 12 lies outside 1 to 8; each slot carries its own method
        // name so the survivor can be identified.
        for (auto [index, method] : { std::pair { "5", "first" }, std::pair { "5", "second" }, std::pair { "12", "outside" } })
        {
            PresetData data;
            data.onsetSettings = juce::ValueTree ("OnsetSettings");
            data.onsetSettings.setProperty ("method", method, nullptr);
            juce::ValueTree slot ("PRESET_SLOT");
            slot.setProperty ("index", index, nullptr);
            slot.appendChild (PresetStore::buildPresetTree (data), nullptr);
            main.appendChild (slot, nullptr);
        }
        source.instancePresets.appendChild (main, nullptr);
    }

    // Two generations of blocks.
    KavrolAudioProcessor middle, last;
    // Two generations, so anything the first restore drops must stay gone in the block written
    // after it.
    restore (middle, blockOf (source));
    restore (last, blockOf (middle));

    EXPECT_EQ (last.getPresetSlot (5)->onsetSettings["method"].toString(), "first");
    EXPECT_FALSE (last.getPresetSlot (8)->onsetSettings.isValid()); // a default slot, not "12"

    const juce::ScopedLock sl (last.presetsLock);
    const auto main = last.instancePresets.getChildWithName ("MAIN_PRESETS");
    ASSERT_EQ (main.getNumChildren(), 8);
    std::vector<int> indices;
    for (const auto& slot : main)
        indices.push_back (PresetStore::readInteger (slot["index"]));
    // The kept slot 5 comes first, then the default slots fill in the missing numbers in ascending
    // order.
    EXPECT_EQ (indices, (std::vector<int> { 5, 1, 2, 3, 4, 6, 7, 8 }));
}

TEST (StateBlock, MoreSlicesThanNumSlicesHoldsBecomeAnEvenGridAtTheNextBlock)
{
    // 200 slices of a 20-second sample are 100 ms apart, so the engine keeps them all, but
    // "numSlices" reaches only 128: the next audio block cuts the sample into 128 even slices.
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("long.wav"), 20 * 44100);
    ASSERT_TRUE (wav.existsAsFile());

    juce::StringArray pieces;
    // 201 boundaries 0.005 apart: 200 slices of 100 ms each in 20 seconds.
    for (int i = 0; i <= 200; ++i)
        pieces.add (juce::String ((double) i / 200.0, 6));

    KavrolAudioProcessor source;
    auto xml = xmlOf (blockOf (source));
    xml->setAttribute ("loadedFile", wav.getFullPathName());
    xml->setAttribute ("slicePositions", pieces.joinIntoString (","));

    KavrolAudioProcessor p;
    p.prepareToPlay (44100.0, 512);
    restore (p, blockFromXml (*xml));
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 200);
    // The engine holds 200 slices while the parameter is clamped to 128, and no flag stops the
    // next block from re-slicing.
    EXPECT_FLOAT_EQ (plainOf (p, "numSlices"), 128.0f);
    EXPECT_FALSE (p.getSuppressEvenReslice());

    runOneBlock (p);
    const auto positions = p.sliceEngine.getSlicePositions();
    ASSERT_EQ (positions.size(), 129u);
    // 128 even slices give 129 boundaries; boundary 64 is 64/128 = 0.5.
    EXPECT_FLOAT_EQ (positions[64], 0.5f);
    EXPECT_FLOAT_EQ (plainOf (p, "numSlices"), 128.0f);
    EXPECT_EQ (p.loadedFilePath, wav.getFullPathName());
}

//==============================================================================
namespace
{
// A processor as a user leaves it: a loop with its own boundaries, a changed parameter, a
// preset of their own in slot 3 and a CC preset in slot 2, both active.
struct UsersProcessor
{
    // A constructor cannot use ASSERT, so a failed load throws instead.
    explicit UsersProcessor (const juce::File& wav)
    {
        p.prepareToPlay (44100.0, 512);
        if (! p.loadAudioFileIntoEngine (wav))
            throw std::runtime_error ("no loop");
        // Four boundaries: 3 uneven slices.
        p.installSlicePositions ({ 0.0f, 0.3f, 0.7f, 1.0f });
        setPlain (p, "rate", 2.5f);

        PresetData mine;
        // A parameter snapshot taken after rate was set, so the preset holds rate 2.5.
        mine.parameters = p.valueTreeState.copyState();
        mine.onsetSettings = juce::ValueTree ("OnsetSettings");
        mine.onsetSettings.setProperty ("method", "mine", nullptr);
        p.storePresetSlot (3, mine);
        // Slot 4 holds the same preset because one junk row targets a value inside slot 4.
        p.storePresetSlot (4, mine);

        juce::ValueTree mappings ("CCMappings");
        juce::ValueTree row ("Mapping");
        row.setProperty ("control", 7, nullptr);
        row.setProperty ("cc", 70, nullptr);
        mappings.appendChild (row, nullptr);
        p.storeCCPresetSlot (2, mappings);
        p.setActivePreset (3);
        p.setActiveCCPreset (2);
    }

    KavrolAudioProcessor p;
};

// What the user had is all there.
void expectUsersState (KavrolAudioProcessor& p, const juce::File& wav)
{
    EXPECT_TRUE (p.stateRestored);
    EXPECT_EQ (p.loadedFilePath, wav.getFullPathName());
    EXPECT_EQ (p.sliceEngine.getNumSlices(), 3);
    EXPECT_FLOAT_EQ (plainOf (p, "rate"), 2.5f);
    EXPECT_EQ (p.getActivePreset(), 3);
    EXPECT_EQ (p.getActiveCCPreset(), 2);
    ASSERT_TRUE (p.getPresetSlot (3).has_value());
    EXPECT_EQ (p.getPresetSlot (3)->onsetSettings["method"].toString(), "mine");
    ASSERT_TRUE (p.getPresetSlot (3)->parameters.isValid());
    const auto rate = p.getPresetSlot (3)->parameters.getChildWithProperty ("id", "rate");
    // The preset keeps rate as plain 2.5, read here from its text.
    EXPECT_NEAR (rate["value"].toString().getDoubleValue(), 2.5, 1e-6);
    ASSERT_TRUE (p.getCCPresetSlot (2).has_value());
    const auto mappings = p.getCCPresetSlot (2)->ccMappings;
    ASSERT_EQ (mappings.getNumChildren(), 1);
    EXPECT_EQ (PresetStore::readInteger (mappings.getChild (0)["control"]), 7);
    EXPECT_EQ (PresetStore::readInteger (mappings.getChild (0)["cc"]), 70);
}

std::string blockText (const juce::MemoryBlock& block)
{
    // The raw text between the 8-byte header and the terminating zero.
    return std::string (static_cast<const char*> (block.getData()) + 8, block.getSize() - 9);
}

juce::MemoryBlock blockFromText (const std::string& text)
{
    return rawBlock (text.data(), text.size());
}

// The text with more put right after the first occurrence of the marker that follows the
// first occurrence of the place (when one is given).
std::string insertedAfter (std::string text, const std::string& marker, const std::string& more,
                           const std::string& place = {})
{
    // An empty place is found at 0, so the search starts at the beginning. A place that is missing
    // passes npos on and throws, just as a missing marker does.
    const auto from = text.find (place);
    const auto at = from == std::string::npos ? from : text.find (marker, from);
    if (at == std::string::npos)
        throw std::runtime_error ("no " + marker);
    return text.insert (at + marker.size(), more);
}

std::string repeated (const std::string& piece, size_t count)
{
    std::string result;
    result.reserve (piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        result += piece;
    return result;
}
} // namespace

// Whatever a block's instance presets carry besides the groups, the slots 1 to 8 and what
// the presets hold is neither kept nor written again: the next block is as small as a
// clean one, the next start reads it, and the user's loop, parameters and presets are
// there each time. The last row brings the block just under the largest text the reader
// takes; kept, it made the next block one the next start refused.
TEST (StateBlock, JunkInTheInstancePresetsIsNotWrittenAgain)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    UsersProcessor source (wav);
    const auto clean = blockOf (source.p);
    const auto cleanText = blockText (clean);
    // What the clean block's restore writes next (the restore fills the missing slots).
    KavrolAudioProcessor reference;
    restore (reference, clean);
    const auto cleanNextSize = blockOf (reference).getSize();
    const size_t mebibyte = 1024 * 1024;

    const struct { const char* what; std::string text; } rows[] = {
        { "an unknown 15 MB attribute",
          insertedAfter (cleanText, "<INSTANCE_PRESETS", " junk=\"" + std::string (15 * mebibyte, 'x') + "\"") },
        { "a million unknown children",
          insertedAfter (cleanText, "<MAIN_PRESETS>", repeated ("<j/>", 1000000)) },
        { "200 000 repeated slots after the user's own",
          insertedAfter (cleanText, "</PRESET_SLOT>", repeated ("<PRESET_SLOT index=\"3\"><Preset/></PRESET_SLOT>", 200000)) },
        { "junk up to just under the reader's limit in a value the presets use",
          insertedAfter (cleanText, "<OnsetSettings method=\"", std::string (16 * mebibyte - cleanText.size() - 64, 'm'),
                         "<PRESET_SLOT index=\"4\">") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        ASSERT_LT (row.text.size(), 16 * mebibyte);
        const auto hostile = blockFromText (row.text);
        // The reader must accept each junk block, so the test reaches the restore and not just a
        // refusal.
        ASSERT_EQ (KavrolAudioProcessor::whyStateBlockRefused (hostile.getData(), (int) hostile.getSize()), "");

        KavrolAudioProcessor first;
        first.prepareToPlay (44100.0, 512);
        restore (first, hostile);
        expectUsersState (first, wav);

        const auto next = blockOf (first);
        // A next block no larger than the clean one shows the junk was not kept. The second
        // processor then shows that block restores in full.
        EXPECT_LE (next.getSize(), cleanNextSize);
        EXPECT_EQ (KavrolAudioProcessor::whyStateBlockRefused (next.getData(), (int) next.getSize()), "");

        KavrolAudioProcessor second;
        second.prepareToPlay (44100.0, 512);
        restore (second, next);
        expectUsersState (second, wav);
    }
}

// A preset read from a slot file lives in the instance presets as the file had it; only
// what the presets' readers use is written into the block, and the preset applies as
// before.
TEST (StateBlock, JunkAPresetBroughtInIsNotWritten)
{
    KavrolAudioProcessor p;

    PresetData fromFile;
    fromFile.parameters = p.valueTreeState.copyState();
    // A 15 MB attribute and 20000 junk children on the parameter tree, which must not reach the
    // block.
    fromFile.parameters.setProperty ("junk", juce::String::repeatedString ("x", 15 * 1024 * 1024), nullptr);
    for (int i = 0; i < 20000; ++i)
        fromFile.parameters.appendChild (juce::ValueTree ("junk"), nullptr);
    auto rate = fromFile.parameters.getChildWithProperty ("id", "rate");
    rate.setProperty ("value", 1.5, nullptr);
    rate.setProperty ("note", juce::String::repeatedString ("y", 1000), nullptr);
    // A second breakAmount node placed after the first: the editor's walk applies it last, so 33
    // wins.
    juce::ValueTree later ("PARAM");                    // a later node of an id is the one applied
    later.setProperty ("id", "breakAmount", nullptr);
    later.setProperty ("value", 33.0, nullptr);
    fromFile.parameters.appendChild (later, nullptr);
    fromFile.onsetSettings = juce::ValueTree ("OnsetSettings");
    fromFile.onsetSettings.setProperty ("method", "energy", nullptr);
    fromFile.onsetSettings.setProperty ("junk", juce::String::repeatedString ("z", 1000), nullptr);
    p.storePresetSlot (6, fromFile);

    const auto block = blockOf (p);
    // A block under 100000 bytes shows the junk attribute and children were not written.
    EXPECT_LT (block.getSize(), (size_t) 100000);
    EXPECT_EQ (KavrolAudioProcessor::whyStateBlockRefused (block.getData(), (int) block.getSize()), "");

    KavrolAudioProcessor restored;
    restore (restored, block);
    const auto slot = restored.getPresetSlot (6);
    ASSERT_TRUE (slot.has_value());
    EXPECT_EQ (slot->onsetSettings["method"].toString(), "energy");
    EXPECT_FALSE (slot->onsetSettings.hasProperty ("junk"));

    // Applied as the editor applies a slot, both give every parameter the same value.
    KavrolAudioProcessor direct, viaBlock;
    applyParameterTreeLikeEditor (direct, fromFile.parameters);
    applyParameterTreeLikeEditor (viaBlock, slot->parameters);
    // Applied through the block or straight from the file, every parameter must end with the same
    // plain value.
    for (const auto* id : allParameterIds)
        EXPECT_FLOAT_EQ (plainOf (viaBlock, id), plainOf (direct, id)) << id;
    EXPECT_FLOAT_EQ (plainOf (viaBlock, "rate"), 1.5f);
    EXPECT_FLOAT_EQ (plainOf (viaBlock, "breakAmount"), 33.0f);
}

// The one part of a block that nothing but a sample's length bounds: boundaries far more
// than the reader takes leave the block, not the sample, the parameters or the presets.
TEST (StateBlock, ABlockTheReaderWouldRefuseIsNeverWritten)
{
    StateTempDir temp;
    const auto wav = writeStateTestWav (temp.dir.getChildFile ("loop.wav"));
    UsersProcessor source (wav);

    KavrolAudioProcessor::TunnelOrigin origin;
    origin.path = wav.getFullPathName();
    // 2.2 million boundaries, far beyond what the reader takes in the boundary text.
    origin.slicePositions.resize (2200000);
    for (size_t i = 0; i < origin.slicePositions.size(); ++i)
        origin.slicePositions[i] = (float) i / (float) origin.slicePositions.size();
    source.p.setTunnelOrigin (origin);

    const auto block = blockOf (source.p);
    // Even with those boundaries the block is one the reader accepts.
    EXPECT_EQ (KavrolAudioProcessor::whyStateBlockRefused (block.getData(), (int) block.getSize()), "");

    KavrolAudioProcessor restored;
    restored.prepareToPlay (44100.0, 512);
    restore (restored, block);
    // The sample, the parameters and the presets all come back.
    EXPECT_TRUE (restored.stateRestored);
    EXPECT_EQ (restored.loadedFilePath, wav.getFullPathName());
    EXPECT_FLOAT_EQ (plainOf (restored, "rate"), 2.5f);
    ASSERT_TRUE (restored.getPresetSlot (3).has_value());
    EXPECT_EQ (restored.getPresetSlot (3)->onsetSettings["method"].toString(), "mine");
    EXPECT_EQ (restored.getActiveCCPreset(), 2);
}

TEST (StateBlock, WhyABlockIsRefused)
{
    KavrolAudioProcessor p;
    const auto good = blockOf (p);
    auto goodXml = xmlOf (good);

    auto withVersion = [&goodXml] (const char* version)
    {
        juce::XmlElement copy (*goodXml);
        if (version == nullptr)
            copy.removeAttribute ("stateFormatVersion");
        else
            copy.setAttribute ("stateFormatVersion", version);
        return blockFromXml (copy);
    };

    // A root whose text, including its 16 MiB attribute, is just over the 16 MiB limit.
    const auto tooLarge = std::string ("<KavrolParams stateFormatVersion=\"1\" x=\"")
                        + std::string (16 * 1024 * 1024, 'x') + "\"/>";

    // The app's own block is accepted. Short blocks, a wrong magic, a zero length, text over 16
    // MiB, mismatched tags, a version of 0 and a missing version are all refused, each with a
    // reason.
    const struct { const char* what; juce::MemoryBlock block; bool refused; } rows[] = {
        { "the app's own block", good, false },
        { "too short", rawBlock ("", 0), true },
        { "another magic number", rawBlock (juce::String ("<a/>"), 0x12345678), true },
        { "a length of 0", rawBlock (juce::String ("<a/>"), 0x21324356, 0), true },
        { "text over 16 MiB", rawBlock (tooLarge.data(), tooLarge.size()), true },
        { "text that is not XML", rawBlock (juce::String ("<a><b></a>")), true },
        { "a version of 0", withVersion ("0"), true },
        { "no version", withVersion (nullptr), true },
    };

    for (const auto& row : rows)
    {
        const auto why = KavrolAudioProcessor::whyStateBlockRefused (row.block.getData(), (int) row.block.getSize());
        // A refusal is a non-empty reason; an accepted block gives an empty string.
        EXPECT_EQ (why.isNotEmpty(), row.refused) << row.what << ": " << why;
    }
}
