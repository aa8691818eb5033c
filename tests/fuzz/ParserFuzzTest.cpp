// Inputs that once crashed, hung or exhausted memory in a parser of outside input, kept
// as regression cases built from their bytes, and a mutation fuzzer per parser.

#include "fuzz/FuzzHarness.h"
#include "TempFolder.h"

#include "app/StandaloneSettingsCheck.h"
#include "import/OP1DrumKitLoader.h"
#include "import/RenoiseInstrumentLoader.h"
#include "import/SlicePersistence.h"
#include "io/AudioFileDecoder.h"
#include "io/ConstantFlac.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/PresetStore.h"
#include "io/UntrustedInput.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <unistd.h>

namespace
{
using fuzz::Bytes;
using fuzz::bytesOf;

// Joins byte pieces; a is taken by value, so each + returns a new buffer and leaves both operands
// as they were.
Bytes operator+ (Bytes a, const Bytes& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// One content key for every slice-data test; getSliceFile and loadSliceData both take it, so a
// test reads back from the file it wrote.
const std::string kContentKey = "0123456789abcdef0123456789abcdef";

// Removes the file and writes a new one: truncating or renaming over an existing file
// makes some file systems flush it to disk, which the fuzz loops cannot afford.
void writeQuickly (const juce::File& f, const Bytes& data)
{
    ::unlink (f.getFullPathName().toRawUTF8());
    // The file is complete once this returns, since out is closed when it leaves scope.
    std::ofstream out (f.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (data.data()), (std::streamsize) data.size());
}

// The opening of an element with one attribute more than an element may carry, each of
// its own name; the caller closes it.
std::string openWithTooManyAttributes (const std::string& tag)
{
    std::string text = "<" + tag;
    // i runs from 0 up to and including the limit, giving limit + 1 attributes named a0, a1, and
    // so on; were the limit 2, the text would end in a0, a1 and a2.
    for (int i = 0; i <= UntrustedInput::maxXmlAttributesPerElement; ++i)
        text += " a" + std::to_string (i) + "=\"1\"";
    return text;
}

// A state block in the form copyXmlToBinary writes: magic, length, text, zero byte.
Bytes stateBlock (const Bytes& text)
{
    Bytes b { 'V', 'C', '2', '!' };
    // The length counts the text plus its terminating zero and follows the magic little-endian: 10
    // bytes of text give n = 11 and the bytes 0x0b, 0, 0, 0.
    const auto n = (juce::uint32) text.size() + 1;
    for (int k = 0; k < 4; ++k)
        b.push_back ((unsigned char) (n >> (8 * k)));
    b.insert (b.end(), text.begin(), text.end());
    b.push_back (0);
    return b;
}

// Encodes a 0.25-amplitude sine, its phase shifted by channel, at 44.1 kHz; an empty result means
// the format made no writer for these settings.
Bytes audioBytes (juce::AudioFormat& format, int channels, int frames, int bits = 16)
{
    juce::MemoryBlock block;
    {
        // The writer takes the stream over once it is created; when no writer is made, the stream
        // is still ours and is deleted below.
        auto* stream = new juce::MemoryOutputStream (block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream, 44100.0, (unsigned) channels, bits, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
        juce::AudioBuffer<float> buffer (channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (ch, i, 0.25f * std::sin (0.05f * (float) i + (float) ch));
        // The inner scope ends before bytesOf, so the writer's destructor has finished writing
        // into block before it is copied.
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    }
    return bytesOf (block);
}

// Each format object lives only for the call; all four pass the default of 16 bits.
Bytes wavBytes (int channels, int frames) { juce::WavAudioFormat f; return audioBytes (f, channels, frames); }
Bytes aiffBytes (int channels, int frames) { juce::AiffAudioFormat f; return audioBytes (f, channels, frames); }
Bytes flacBytes (int channels, int frames) { juce::FlacAudioFormat f; return audioBytes (f, channels, frames); }
Bytes oggBytes (int channels, int frames) { juce::OggVorbisAudioFormat f; return audioBytes (f, channels, frames); }

// An MP3 written through libsndfile's encoder.
Bytes mp3Bytes (const TempFolder& temp, int frames)
{
    const auto file = temp.file ("seed.mp3");
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    // Samples are interleaved stereo and i / 2 gives both channels of a frame one value; if
    // libsndfile cannot open the file, nothing is written and the returned seed is whatever
    // loadFileAsData finds.
    if (auto* snd = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info))
    {
        std::vector<float> samples ((size_t) frames * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin (0.03f * (float) (i / 2));
        sf_writef_float (snd, samples.data(), frames);
        sf_close (snd);
    }
    juce::MemoryBlock b;
    file.loadFileAsData (b);
    return bytesOf (b);
}

int findChunk (const Bytes& b, const char* id)
{
    // Scans byte by byte from offset 12, past the RIFF header, for the four-byte id with room for
    // its size field after it, and returns the first match's offset or -1.
    for (size_t i = 12; i + 8 <= b.size(); ++i)
        if (std::memcmp (b.data() + i, id, 4) == 0)
            return (int) i;
    return -1;
}

// Little-endian, with no bounds check: at + 4 must not pass b.size().
void putLE32 (Bytes& b, size_t at, juce::uint32 v)
{
    for (int k = 0; k < 4; ++k)
        b[at + (size_t) k] = (unsigned char) (v >> (8 * k));
}

// A WAVE_FORMAT_EXTENSIBLE header with the given channel count and a little data.
Bytes extensibleWav (int channels)
{
    juce::MemoryOutputStream out;
    // Four frames of 16-bit samples, 2 bytes per sample per channel: 2 channels take 16 bytes and
    // 300 take 2400.
    const int dataBytes = channels * 2 * 4;
    out.write ("RIFF", 4);
    // The RIFF size covers "WAVE", the fmt chunk header and its 40-byte body, the data chunk
    // header and the data.
    out.writeInt (4 + 8 + 40 + 8 + dataBytes);
    out.write ("WAVEfmt ", 8);
    out.writeInt (40);
    // The extensible format tag; then channels, sample rate, bytes per second, block align, bits
    // per sample, the extension size of 22, valid bits and the channel mask, all little-endian.
    out.writeShort ((short) 0xfffe);
    out.writeShort ((short) channels);
    out.writeInt (44100);
    out.writeInt (44100 * channels * 2);
    out.writeShort ((short) (channels * 2));
    out.writeShort (16);
    out.writeShort (22);
    out.writeShort (16);
    out.writeInt (0); // channel mask
    const unsigned char pcmGuid[16] = { 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
    out.write (pcmGuid, 16);
    out.write ("data", 4);
    out.writeInt (dataBytes);
    out.writeRepeatedByte (0, (size_t) dataBytes);
    return bytesOf (out.getMemoryBlock());
}

juce::MemoryBlock zipOf (const std::vector<std::pair<juce::String, Bytes>>& entries)
{
    // Compression level 0 stores entries as they are; each MemoryInputStream keeps its own copy of
    // the bytes and is handed to the builder.
    juce::ZipFile::Builder builder;
    for (const auto& [name, data] : entries)
        builder.addEntry (new juce::MemoryInputStream (data.data(), data.size(), true), 0, name, juce::Time());
    juce::MemoryOutputStream out;
    builder.writeToStream (out, nullptr);
    return out.getMemoryBlock();
}

// A one-sample instrument description whose sample names SampleData/Sample00.wav, the entry name
// every archive below uses; markers are spliced into SliceMarkers as given.
std::string instrumentXml (const std::string& markers)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RenoiseInstrument doc_version=\"22\">\n"
           "<Samples><Sample type=\"Sample\"><Name>Loop</Name><FileName>SampleData/Sample00.wav</FileName>"
           "<LoopStart>0</LoopStart><LoopEnd>99</LoopEnd><SliceMarkers>" + markers + "</SliceMarkers></Sample></Samples>\n"
           "</RenoiseInstrument>\n";
}

std::string markers (std::initializer_list<const char*> positions)
{
    std::string s;
    for (auto* p : positions)
        s += std::string ("<SliceMarker><SamplePosition>") + p + "</SamplePosition></SliceMarker>";
    return s;
}

// An OP-1 drum kit: an AIFF with an application chunk holding "op-1" and the JSON block.
Bytes op1Kit (const std::string& json)
{
    // Built once: a mono AIFF of 400 frames, which is why a good kit reports 400 samples.
    static const auto plain = aiffBytes (1, 400);
    juce::MemoryOutputStream payload;
    payload.write ("op-1", 4);
    payload.write (json.data(), json.size());
    // Spaces pad the chunk so that the plain AIFF, 8 bytes of chunk header and the payload come to
    // 8200 bytes; a JSON too long for that gets no padding.
    const int extra = 8200 - (int) plain.size() - 8 - (int) payload.getDataSize();
    for (int i = 0; i < extra; ++i)
        payload.writeByte (' ');
    // An odd payload gets one more space, so the chunk keeps the even length AIFF chunks need.
    if ((payload.getDataSize() & 1) != 0)
        payload.writeByte (' ');

    juce::MemoryOutputStream out;
    // The first 38 bytes of the plain AIFF go before the new chunk and the rest after it.
    out.write (plain.data(), 38);
    out.write ("APPL", 4);
    out.writeIntBigEndian ((int) payload.getDataSize());
    out << payload.getMemoryBlock();
    out.write (plain.data() + 38, plain.size() - 38);
    auto result = bytesOf (out.getMemoryBlock());
    // The FORM size, big-endian at bytes 4..7, is rewritten to cover the added chunk: a file of
    // 8200 bytes gets 8192, written as 0, 0, 0x20, 0.
    const auto formSize = (juce::uint32) result.size() - 8;
    for (int k = 0; k < 4; ++k)
        result[(size_t) (4 + k)] = (unsigned char) (formSize >> (24 - 8 * k));
    return result;
}

// A kit with three slices: the good case of the OP-1 test and a seed of the OP-1 fuzzer.
const std::string kOp1Json = "{\"drum_version\":2,\"type\":\"drum\",\"name\":\"kit\",\"octave\":0,"
                             "\"start\":[0,1000000,2000000],\"end\":[900000,1900000,2900000]}";

// XML tokens shared by the fuzzers: declaration and markup pieces, entity and character
// references, a document type naming a device file, bare high bytes and numbers too long for the
// framework's readers.
const std::vector<std::string> xmlTokens = { "<?", "?>", "<!DOCTYPE a SYSTEM \"/dev/zero\">", "<!ENTITY e \"x\">", "&e;",
                                             "&#x", "&#", "&amp;", "&#x41;", "&#65;", "<a>", "</a>", "<a/>", "<![CDATA[",
                                             "]]>", "<!--", "-->", "\"", "'", "=", "\xff", "\xc3", "\xe2\x82",
                                             "99999999999999999999", "1e9999999999", "-2147483648", "nan", ",", "<?xml?>" };

} // namespace

//==============================================================================
TEST (OutsideInput, GuardedXmlRefusesWhatTheParserCannotSurvive)
{
    // Each input goes in with its exact length, so the embedded zero byte and the empty input are
    // tested as bytes; the last one nests 5000 elements.
    const std::vector<Bytes> refused = {
        bytesOf ("<C><?" "?>\""),                                                   // endless loop
        bytesOf ("<e>&#x"),                                                      // over-read
        bytesOf ("<e>&#x41</e>"), bytesOf ("<e>&#;</e>"), bytesOf ("<e>&nbsp;</e>"), bytesOf ("<e a=\"&#x\"/>"),
        bytesOf ("<e>&#0;</e>"), bytesOf ("<e>&#x110000;</e>"), bytesOf ("<e>&#xd800;</e>"), bytesOf ("<e>&#12345678;</e>"),
        bytesOf ("<?<?xml") + Bytes { 0xff },                                    // not UTF-8
        bytesOf ("<a>\xc3</a>"), bytesOf ("<a>\xed\xa0\x80</a>"), bytesOf ("<a>\xc0\xaf</a>"),
        bytesOf ("<!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\"><PROPERTIES>&e;</PROPERTIES>"),
        bytesOf ("<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>"),
        bytesOf ("<a><?pi?></a>"), bytesOf ("<a/><?pi?>"), bytesOf ("<a/><b/>"), bytesOf ("text<a/>"),
        bytesOf ("<a>"), bytesOf ("</a>"), bytesOf ("<a></a></a>"), bytesOf ("< a/>"), bytesOf ("<a x=\"<\"/>"),
        bytesOf ("<a><!-- open</a>"), bytesOf ("<![CDATA[x]]><a/>"), bytesOf (""), Bytes { '<', 'a', '>', 0, '<', '/', 'a', '>' },
        bytesOf (juce::String::repeatedString ("<a>", 5000).toStdString() + juce::String::repeatedString ("</a>", 5000).toStdString()),
    };

    for (const auto& input : refused)
        EXPECT_EQ (UntrustedInput::parseXml (input.data(), input.size()), nullptr) << fuzz::hexOf (input);

    // A declaration with CRLF line ends, a byte-order mark, a comment and CDATA holding markup,
    // and single-quoted attributes must all parse.
    const std::vector<std::string> accepted = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<a x=\"1&gt;2 &amp; &#10;&#x263A;\"><b>&lt;&quot;&apos;&AMP;</b><c/></a>\r\n",
        "\xef\xbb\xbf<a/>", "<!-- <x><x> --><a><![CDATA[<b>&#x]]></a>", "<a x='\"'>\xe2\x82\xac</a>",
    };

    for (const auto& input : accepted)
        EXPECT_NE (UntrustedInput::parseXml (input.data(), input.size()), nullptr) << input;

    // What the framework writes always reads back.
    juce::XmlElement e ("SampleState");
    // A tab, a newline, quotes, markup characters and a control character, which the writer must
    // escape for the read-back to match.
    e.setAttribute ("text", juce::String::fromUTF8 ("tab\tline\nquote\"<>&\xe2\x82\xac \x01"));
    e.createNewChildElement ("Child")->addTextElement ("a & b < c");
    const auto written = e.toString();
    auto back = UntrustedInput::parseXml (written);
    ASSERT_NE (back, nullptr);
    // With false the attribute order counts too, so the read-back matches the element exactly.
    EXPECT_TRUE (back->isEquivalentTo (&e, false));

    // Nesting up to the limit is fine.
    const auto deepest = juce::String::repeatedString ("<a>", UntrustedInput::maxXmlDepth)
                       + juce::String::repeatedString ("</a>", UntrustedInput::maxXmlDepth);
    // Exactly maxXmlDepth nested elements parse and one more is refused, so the depth limit is
    // inclusive.
    EXPECT_NE (UntrustedInput::parseXml (deepest), nullptr);
    EXPECT_EQ (UntrustedInput::parseXml ("<b>" + deepest + "</b>"), nullptr);

    // Size cap.
    const std::string big = "<a>" + std::string (1000, 'x') + "</a>";
    // big is 3 + 1000 + 4 = 1007 bytes, so a cap of 1000 refuses it and a cap of its own size
    // accepts it.
    EXPECT_EQ (UntrustedInput::parseXml (big.data(), big.size(), 1000), nullptr);
    EXPECT_NE (UntrustedInput::parseXml (big.data(), big.size(), big.size()), nullptr);
}

TEST (OutsideInput, OverlongNumbersAreRefusedBeforeTheFrameworkReadsThem)
{
    struct Case { const char* text; bool overlong; double value; };
    // 18 digits read and 19 are overlong; a 9-digit exponent reads, as HUGE_VAL, while a 10-digit
    // one is overlong even when leading zeros make it small, so digit count decides. Overlong,
    // non-numeric and empty text all read as 0.
    const Case cases[] = {
        { "0.250000", false, 0.25 }, { "-1.5e3", false, -1500.0 }, { "123456789012345678", false, 123456789012345678.0 },
        { "1234567890123456789", true, 0.0 }, { "12345678901234567890", true, 0.0 }, { "1e999999999", false, HUGE_VAL },
        { "1e9999999999", true, 0.0 }, { "1E-0000000001", true, 0.0 }, { "abc", false, 0.0 }, { "", false, 0.0 },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (UntrustedInput::hasOverlongNumber (c.text), c.overlong) << c.text;
        EXPECT_EQ (UntrustedInput::readDouble (c.text), c.value) << c.text;
    }
}

TEST (OutsideInput, Utf8Check)
{
    struct Case { std::string bytes; bool valid; };
    // Each string is passed with its own length, so no terminating zero takes part; the failing
    // cases are the sequences the check must refuse.
    const Case cases[] = {
        { "plain", true }, { "\xc3\xa9", true }, { "\xe2\x82\xac", true }, { "\xf0\x9f\x98\x80", true },
        { "\xc3", false }, { "\xe2\x82", false }, { "\x80", false }, { "\xc0\x80", false }, { "\xe0\x80\x80", false },
        { "\xed\xa0\x80", false }, { "\xf4\x90\x80\x80", false }, { "\xff", false }, { "\xf8\x88\x80\x80\x80", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (UntrustedInput::isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << fuzz::hexOf (bytesOf (c.bytes));
}

TEST (OutsideInput, DamagedPresetFilesAreAbsent)
{
    TempFolder temp ("kavrol-fuzz-preset-");
    // Lives for the whole test, so the preset files of slot 1 land in the temporary folder.
    ScopedEnvVar presetDir ("KAVROL_PRESET_DIR", temp.dir.getFullPathName());

    for (const auto& input : { bytesOf ("<C><?" "?>\""), bytesOf ("<e>&#x"), bytesOf ("<Preset>&#x"),
                               bytesOf ("<Preset><Parameters><?x?></Parameters></Preset>"),
                               bytesOf ("<?<?xml") + Bytes { 0xff } })
    {
        // The same bytes go to the preset and the CC-preset file of slot 1; each load must give no
        // value at all, not a partly filled one.
        writeQuickly (PresetStore::getPresetFile (1), input);
        EXPECT_FALSE (PresetStore::loadPreset (1).has_value()) << fuzz::hexOf (input);
        writeQuickly (PresetStore::getCCPresetFile (1), input);
        EXPECT_FALSE (PresetStore::loadCCPreset (1).has_value()) << fuzz::hexOf (input);
    }

    // A save and load after the damage shows slot 1 still works and that a set field survives the
    // trip.
    PresetData preset;
    preset.disableTooltips = true;
    PresetStore::savePreset (1, preset);
    const auto loaded = PresetStore::loadPreset (1);
    ASSERT_TRUE (loaded.has_value());
    EXPECT_TRUE (loaded->disableTooltips);
}

TEST (OutsideInput, DamagedStateBlocksChangeNothing)
{
    KavrolAudioProcessor processor;
    auto* volume = processor.valueTreeState.getParameter ("outputVolume");
    ASSERT_NE (volume, nullptr);
    // getValue returns the normalised value, so before is on the same scale as each later read.
    volume->setValueNotifyingHost (0.123f);
    const float before = volume->getValue();

    for (const auto& text : { bytesOf ("<C><?" "?>\""), bytesOf ("<e>&#x"),
                              bytesOf ("<KavrolParams stateFormatVersion=\"1\"><?p?></KavrolParams>"),
                              bytesOf ("<KavrolParams stateFormatVersion=\"1\">&#x"),
                              bytesOf ("<!DOCTYPE KavrolParams SYSTEM \"/dev/zero\"><KavrolParams stateFormatVersion=\"1\">&e;</KavrolParams>"),
                              bytesOf ("<KavrolParams stateFormatVersion=\"1\" x=\"") + Bytes { 0xff, '"', '/', '>' } })
    {
        // Each text is wrapped in the binary state form so it reaches the XML reader; the volume
        // must keep its value through all of them.
        const auto block = stateBlock (text);
        processor.setStateInformation (block.data(), (int) block.size());
        EXPECT_FLOAT_EQ (volume->getValue(), before) << fuzz::hexOf (text);
    }

    // Numbers too long for the framework's reader are read as no number.
    const auto numbers = stateBlock (bytesOf (
        "<KavrolParams stateFormatVersion=\"1\" tarvoPreviousMode=\"99999999999999999999\" "
        "slicePositions=\"0,1e99999999999,1\"><PARAM id=\"outputVolume\" value=\"1e-9999999999\"/>"
        "<PARAM id=\"numSlices\" value=\"123456789012345678901234\"/></KavrolParams>"));
    // Only finiteness is checked: the overlong numbers must not become infinity or NaN in the
    // volume.
    processor.setStateInformation (numbers.data(), (int) numbers.size());
    EXPECT_TRUE (std::isfinite (volume->getValue()));
}

TEST (OutsideInput, DamagedSliceDataFilesRememberNothing)
{
    SliceFolderSandbox sandbox ("kavrol-fuzz-slices-");
    const auto file = SlicePersistence::getSliceFile (kContentKey);

    // Damage in both the XML and the binary PROP form: bad headers, invalid text, markup inside
    // values, an unfinished reference and 5000-deep nesting.
    const std::vector<Bytes> damaged = {
        bytesOf ("<?<?xml") + Bytes { 0xff },
        bytesOf ("<!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\"><PROPERTIES><VALUE name=\"slicePositions\" val=\"&e;\"/></PROPERTIES>"),
        bytesOf ("PROP") + Bytes { 0, 0, 0, 0x80 },
        bytesOf ("PROP") + Bytes { 1, 0, 0, 0 } + bytesOf ("slicePositions") + Bytes { 0 } + bytesOf ("0,\xff,1") + Bytes { 0 },
        bytesOf ("CPRP") + Bytes { 0x1f, 0x8b, 8, 0 },
        bytesOf ("<PROPERTIES><VALUE name=\"slicePositions\">0,0.5,1<a/></VALUE></PROPERTIES>"),
        bytesOf ("<PROPERTIES><VALUE name=\"slicePositions\" val=\"0,1\"><?x?></VALUE></PROPERTIES>"),
        bytesOf ("<PROPERTIES><VALUE name=\"parameterState\">&#x"),
        bytesOf ("<PROPERTIES>" + juce::String::repeatedString ("<a>", 5000).toStdString()
                 + juce::String::repeatedString ("</a>", 5000).toStdString() + "</PROPERTIES>"),
    };

    for (const auto& input : damaged)
    {
        writeQuickly (file, input);
        PersistedSliceData data;
        // A failed load must also leave data untouched, so a half-read file never yields slice
        // positions.
        EXPECT_FALSE (SlicePersistence::loadSliceData (kContentKey, data)) << fuzz::hexOf (input);
        EXPECT_TRUE (data.slicePositions.empty());
    }

    // Over-long numbers among the positions read as 0.
    writeQuickly (file, bytesOf ("<PROPERTIES><VALUE name=\"slicePositions\" val=\"0.5,1e99999999999,99999999999999999999999\"/></PROPERTIES>"));
    PersistedSliceData numbers;
    ASSERT_TRUE (SlicePersistence::loadSliceData (kContentKey, numbers));
    // Each overlong position reads as 0 while the short one keeps its value, so the file still
    // loads with three entries.
    EXPECT_EQ (numbers.slicePositions, (std::vector<float> { 0.5f, 0.0f, 0.0f }));

    // The binary form that the framework's properties file also reads still reads.
    writeQuickly (file, bytesOf ("PROP") + Bytes { 1, 0, 0, 0 } + bytesOf ("slicePositions") + Bytes { 0 }
                            + bytesOf ("0.000000,0.500000,1.000000") + Bytes { 0 });
    // The file above is "PROP", a little-endian count of 1, then the key and the value, each ended
    // by a zero byte.
    PersistedSliceData binary;
    ASSERT_TRUE (SlicePersistence::loadSliceData (kContentKey, binary));
    EXPECT_EQ (binary.slicePositions, (std::vector<float> { 0.0f, 0.5f, 1.0f }));

    // A damaged file is replaced by the next save.
    writeQuickly (file, bytesOf ("<C><?" "?>\""));
    // scheduleSave queues positions and saveNow writes them at once; the save must succeed over
    // the damaged file, and the load after it sees only the new positions.
    SlicePersistence persistence;
    persistence.scheduleSave (kContentKey, { 0.0f, 0.25f, 1.0f }, {}, {});
    EXPECT_TRUE (persistence.saveNow());
    PersistedSliceData repaired;
    ASSERT_TRUE (SlicePersistence::loadSliceData (kContentKey, repaired));
    EXPECT_EQ (repaired.slicePositions, (std::vector<float> { 0.0f, 0.25f, 1.0f }));
}

TEST (OutsideInput, SliceDataFilesAreWrittenAsThePropertiesFileWritesThem)
{
    SliceFolderSandbox sandbox ("kavrol-fuzz-slicecompat-");
    const auto file = SlicePersistence::getSliceFile (kContentKey);

    juce::ValueTree state ("SampleState");
    // The name holds & and < so that escaping is part of the byte comparison below.
    state.setProperty ("sourceBPM", 172.5, nullptr).setProperty ("name", "a & <b>", nullptr);
    juce::ValueTree onset ("OnsetSettings");
    onset.setProperty ("method", "Complex", nullptr);

    // An older value under a key this save does not set stays.
    {
        // Written by the framework with the options and application name used below, so the save
        // that follows meets a file with two keys it does not set.
        juce::PropertiesFile::Options o = SlicePersistence::createStorageOptions();
        o.applicationName = "KavrolSliceData";
        juce::PropertiesFile props (file, o);
        props.setValue ("customSettings", onset.toXmlString());
        props.setValue ("somethingElse", "kept");
        ASSERT_TRUE (props.saveIfNeeded());
    }

    SlicePersistence persistence;
    // The save keeps the two older keys: the reference below holds them too, and the bytes must
    // match.
    persistence.scheduleSave (kContentKey, { 0.0f, 0.5f, 1.0f }, state, {});
    ASSERT_TRUE (persistence.saveNow());
    const auto ours = file.loadFileAsString();

    // The same values written by the framework's properties file give the same bytes.
    const auto reference = sandbox.root.getChildFile ("reference.xml");
    {
        // The reference holds the two older keys and the two this save sets, positions as
        // six-decimal text and state as XML, so equal bytes mean equal keys, order and formatting.
        juce::PropertiesFile::Options o = SlicePersistence::createStorageOptions();
        o.applicationName = "KavrolSliceData";
        juce::PropertiesFile props (reference, o);
        props.setValue ("customSettings", onset.toXmlString());
        props.setValue ("somethingElse", "kept");
        props.setValue ("slicePositions", "0.000000,0.500000,1.000000");
        props.setValue ("parameterState", state.toXmlString());
        ASSERT_TRUE (props.saveIfNeeded());
    }
    EXPECT_EQ (ours, reference.loadFileAsString());

    // And the framework reads ours back.
    juce::PropertiesFile::Options o = SlicePersistence::createStorageOptions();
    o.applicationName = "KavrolSliceData";
    juce::PropertiesFile back (file, o);
    EXPECT_EQ (back.getValue ("slicePositions"), "0.000000,0.500000,1.000000");
    EXPECT_EQ (back.getValue ("somethingElse"), "kept");
    // getXmlValue parses the stored state; fromXml rebuilds the tree to compare with state.
    auto stateXml = back.getXmlValue ("parameterState");
    ASSERT_NE (stateXml, nullptr);
    EXPECT_TRUE (juce::ValueTree::fromXml (*stateXml).isEquivalentTo (state));

    // The project's own loader reads the same file: both the state tree and the onset settings
    // from the first write come back.
    PersistedSliceData data;
    ASSERT_TRUE (SlicePersistence::loadSliceData (kContentKey, data));
    EXPECT_TRUE (data.parameterState.isEquivalentTo (state));
    EXPECT_TRUE (data.customSettings.isEquivalentTo (onset));
}

TEST (OutsideInput, OP1MetadataWithOverlongNumbersOrBadTextFails)
{
    TempFolder temp ("kavrol-fuzz-op1-");
    struct Case { std::string json; const char* error; };
    // Two overlong numbers and two texts with invalid bytes, each inside an otherwise valid kit;
    // each must fail with its exact message.
    const Case cases[] = {
        { "{\"start\":[12345678901234567890],\"end\":[1]}", "Failed to parse OP1 JSON: a number is too long" },
        { "{\"start\":[1e1234567890],\"end\":[1]}", "Failed to parse OP1 JSON: a number is too long" },
        { "{\"start\":[1],\"end\":[1],\"name\":\"\xff\xfe\"}", "Failed to parse OP1 JSON: the text is not valid UTF-8" },
        { "{\"start\":[1],\"end\":[1],\"name\":\"\xe2\x82\"}", "Failed to parse OP1 JSON: the text is not valid UTF-8" },
    };

    for (const auto& c : cases)
    {
        // The file name is reused, writeQuickly replaces it each time, and each case gets a new
        // loader, so no error text carries over.
        const auto f = temp.file ("kit.aif");
        writeQuickly (f, op1Kit (c.json));
        OP1DrumKitLoader loader;
        EXPECT_FALSE (loader.load (f));
        EXPECT_EQ (loader.errorMessage, c.error);
    }

    const auto good = temp.file ("good.aif");
    writeQuickly (good, op1Kit (kOp1Json));
    OP1DrumKitLoader loader;
    EXPECT_TRUE (loader.load (good)) << loader.errorMessage;
    // 400 is the frame count of the AIFF that op1Kit builds every kit on.
    EXPECT_EQ (loader.sampleCount, 400);
}

TEST (OutsideInput, AudioHeadersThatLieDecodeOnlyWhatIsThere)
{
    TempFolder temp ("kavrol-fuzz-audio-");
    KavrolAudioProcessor processor;

    // Writes the bytes under the given name and returns only whether decoding succeeded; rate and
    // tempo are thrown away.
    const auto decode = [&] (const juce::String& name, const Bytes& bytes, juce::AudioBuffer<float>& out)
    {
        const auto f = temp.file (name);
        writeQuickly (f, bytes);
        double rate = 0.0, bpm = 0.0;
        return processor.decodeAudioFile (f, out, rate, bpm);
    };

    // An extensible WAV header with 300 channels is refused; with 2 it is read.
    juce::AudioBuffer<float> b;
    // Both headers have the same layout; only the channel count differs.
    EXPECT_FALSE (decode ("ext300.wav", extensibleWav (300), b));
    EXPECT_TRUE (decode ("ext2.wav", extensibleWav (2), b));
    EXPECT_EQ (b.getNumChannels(), 2);

    // A FLAC whose header claims 230 million frames decodes to the frames it holds.
    auto flac = flacBytes (1, 4000);
    ASSERT_GT (flac.size(), (size_t) 42);
    ASSERT_EQ (std::memcmp (flac.data(), "fLaC", 4), 0);
    // STREAMINFO: the total sample count is the low 36 bits of bytes 21..25 of the file.
    const juce::uint64 claimed = 230000000;
    // 230000000 is below 2^32, so the top four bits of the count are 0: byte 21 keeps its high
    // nibble and gets 0 in its low nibble.
    flac[21] = (unsigned char) ((flac[21] & 0xf0) | ((claimed >> 32) & 0x0f));
    flac[22] = (unsigned char) (claimed >> 24);
    flac[23] = (unsigned char) (claimed >> 16);
    flac[24] = (unsigned char) (claimed >> 8);
    flac[25] = (unsigned char) claimed;
    juce::AudioBuffer<float> fromFlac;
    // The decoder may refuse the file; only when it accepts it must the result stay at or below
    // 4096 frames, close to the 4000 written.
    if (decode ("lying.flac", flac, fromFlac))
    {
        EXPECT_LE (fromFlac.getNumSamples(), 4096);
    }

    // 14-byte MPEG layer III frames with joint stereo and intensity stereo set: read or
    // refused, never a crash.
    for (const Bytes& mp3 : { Bytes { 0xff, 0xfb, 0x90, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
                              Bytes { 0xff, 0xfb, 0x90, 0x74, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },
                              Bytes { 0xff, 0xf3, 0x14, 0x74, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22 } })
    {
        juce::AudioBuffer<float> out;
        // The result is ignored: either outcome passes, as long as out holds no more than 65536
        // samples.
        decode ("tiny.mp3", mp3, out);
        EXPECT_LE (out.getNumSamples(), 1 << 16);
    }

    // An MP3 written by libsndfile's encoder is read back.
    const auto mp3 = mp3Bytes (temp, 44100);
    juce::AudioBuffer<float> fromMp3;
    EXPECT_TRUE (decode ("real.mp3", mp3, fromMp3));
    // The frame count must come within 4096 of the 44100 written.
    EXPECT_NEAR (fromMp3.getNumSamples(), 44100, 4096);

    // From memory (an instrument's entry) the data alone decides the format.
    juce::AudioBuffer<float> mp3FromMemory, oggFromMemory;
    double rate = 0.0;
    // An empty name gives no file name, so the bytes decide the format; the memory decode must
    // give the same length as the file decode of the same MP3.
    EXPECT_TRUE (AudioFileDecoder::decodeMemory (mp3.data(), mp3.size(), {}, mp3FromMemory, rate));
    EXPECT_EQ (mp3FromMemory.getNumSamples(), fromMp3.getNumSamples());
    const auto ogg = oggBytes (2, 5000);
    EXPECT_TRUE (AudioFileDecoder::decodeMemory (ogg.data(), ogg.size(), {}, oggFromMemory, rate));
    EXPECT_EQ (oggFromMemory.getNumChannels(), 2);
}

TEST (OutsideInput, RenoiseWavEntryClaimingMoreThanItHoldsFails)
{
    TempFolder temp ("kavrol-fuzz-xrni-");
    auto wav = wavBytes (1, 32);
    // The offset of the "data" id; its size field starts 4 bytes later.
    const auto data = findChunk (wav, "data");
    ASSERT_GE (data, 0);
    putLE32 (wav, (size_t) data + 4, 0x40000000u); // 1 GiB of audio in a 100-byte entry

    const auto file = temp.write ("lying.xrni", zipOf ({ { "Instrument.xml", bytesOf (instrumentXml (markers ({ "0", "10" }))) },
                                                         { "SampleData/Sample00.wav", wav } }));
    // The claimed size is far beyond what an archive under 1000 bytes can hold.
    EXPECT_LT (file.getSize(), 1000);
    RenoiseInstrumentLoader loader;
    EXPECT_FALSE (loader.load (file));
    // The loader must fail on the audio entry and leave its buffer empty.
    EXPECT_EQ (loader.errorMessage, "Failed to decode audio sample: SampleData/Sample00.wav");
    EXPECT_EQ (loader.audio.getNumSamples(), 0);

    // Description text that is not UTF-8 is unreadable.
    const auto badText = temp.write ("badtext.xrni", zipOf ({ { "Instrument.xml", bytesOf (instrumentXml (markers ({ "0", "10" })) + "\xff") },
                                                              { "SampleData/Sample00.wav", wavBytes (1, 32) } }));
    // Only the 0xff after the description's end differs from a valid archive, and reading
    // Instrument.xml fails.
    EXPECT_FALSE (loader.load (badText));
    EXPECT_EQ (loader.errorMessage, "Failed to read Instrument.xml from archive");
}

TEST (OutsideInput, RunningOutOfMemoryWhileReadingFailsTheRead)
{
    struct ThrowingStream : juce::InputStream
    {
        // -1 reports an unknown length, so the reader cannot take the size up front and must call
        // read, which throws.
        juce::int64 getTotalLength() override { return -1; }
        bool isExhausted() override { return false; }
        int read (void*, int) override { throw std::bad_alloc(); }
        juce::int64 getPosition() override { return 0; }
        bool setPosition (juce::int64) override { return false; }
    } stream;

    // dest starts with one byte, so the test sees a failed read empty it rather than keep old
    // content.
    juce::MemoryBlock dest ("x", 1);
    EXPECT_FALSE (UntrustedInput::readStreamWithCap (stream, 1 << 20, dest));
    EXPECT_EQ (dest.getSize(), (size_t) 0);
}

//==============================================================================
// The fuzzers: bounded by KAVROL_FUZZ_SECONDS (1 s each by default).

TEST (ParserFuzz, PresetXml)
{
    // A full preset and a CC preset, two inputs that once broke the parser, a mix of references,
    // CDATA and a comment, and a preset with one attribute over the limit.
    const std::vector<Bytes> seeds = {
        bytesOf ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<Preset disableTooltips=\"1\"><Parameters><KavrolParams>"
                 "<PARAM id=\"numSlices\" value=\"8\" actualValue=\"8\"/></KavrolParams></Parameters>"
                 "<OnsetSettings method=\"Complex\"/><CCMappings><Mapping control=\"0\" cc=\"21\"/></CCMappings></Preset>\r\n"),
        bytesOf ("<CCPreset><CCMappings><Mapping control=\"1\" cc=\"2\"/></CCMappings></CCPreset>"),
        bytesOf ("<C><?" "?>\""), bytesOf ("<e>&#x"), bytesOf ("<a>&amp;&#x41;<![CDATA[x]]><!--c--></a>"),
        bytesOf (openWithTooManyAttributes ("Preset") + "/>"),
    };

    fuzz::run ("preset XML", seeds, xmlTokens, [] (const Bytes& input)
    {
        // Only trees the guarded parser accepts reach the preset readers; both readers see every
        // tree, whatever its root name.
        if (auto xml = UntrustedInput::parseXml (input.data(), input.size()))
        {
            const auto tree = juce::ValueTree::fromXml (*xml);
            PresetStore::parsePresetTree (tree);
            PresetStore::parseCCPresetTree (tree);
        }
    });
}

TEST (ParserFuzz, StateBlock)
{
    KavrolAudioProcessor processor;
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    // Skips the 8-byte header of magic and length and the trailing zero, leaving the XML text that
    // stateBlock wraps again.
    const auto savedText = Bytes (static_cast<const unsigned char*> (saved.getData()) + 8,
                                  static_cast<const unsigned char*> (saved.getData()) + saved.getSize() - 1);

    // The last seed is 15000 × 4 = 60000 bytes, below the 65536 that Mutator::next keeps.
    const std::vector<Bytes> seeds = {
        savedText,
        bytesOf ("<KavrolParams stateFormatVersion=\"1\" slicePositions=\"0,0.5,1\" tarvoPreviousMode=\"3\" ccMappings=\"0:21;5:64\">"
                 "<PARAM id=\"numSlices\" value=\"4\"/><INSTANCE_PRESETS activePreset=\"2\"><MAIN_PRESETS><PRESET_SLOT index=\"1\">"
                 "<Preset disableTooltips=\"0\"/></PRESET_SLOT></MAIN_PRESETS></INSTANCE_PRESETS></KavrolParams>"),
        bytesOf ("<kavrolparams stateFormatVersion=\"2\"><CCMappings><Mapping control=\"3\" cc=\"7\"/></CCMappings></kavrolparams>"),
        bytesOf (openWithTooManyAttributes ("KavrolParams stateFormatVersion=\"1\"") + "><PARAM id=\"rate\" value=\"2\"/></KavrolParams>"),
        // more mapping entries than there are controls, between blank pieces
        bytesOf ("<KavrolParams stateFormatVersion=\"1\" ccMappings=\"" + juce::String::repeatedString ("0:1; ;;", 40).toStdString()
                 + "5:64\"/>"),
        // a value of many references (the largest a seed can hold stays below their bound)
        bytesOf ("<KavrolParams stateFormatVersion=\"1\" ccMappings=\"" + juce::String::repeatedString ("&#9;", 15000).toStdString() + "\"/>"),
    };

    auto tokens = xmlTokens;
    // Attribute and element pieces of the processor's state, added to the shared XML tokens.
    tokens.insert (tokens.end(), { "stateFormatVersion=\"1\"", "slicePositions=\"", "ccMappings=\"", ":", ";", "<PARAM id=\"numSlices\" value=\"",
                                   "<INSTANCE_PRESETS>", "loadedFile=\"/dev/zero\"" });

    // raw counts every call, seeds included, so every eighth input (the 8th, 16th, and so on)
    // skips the wrapper and tests the block header too.
    long raw = 0;
    fuzz::run ("state block", seeds, tokens, [&] (const Bytes& input)
    {
        // Most inputs are wrapped as a block; some go in as raw bytes.
        const auto block = (++raw % 8 == 0) ? input : stateBlock (input);
        processor.setStateInformation (block.data(), (int) block.size());
    });
}

TEST (ParserFuzz, SliceDataFile)
{
    SliceFolderSandbox sandbox ("kavrol-fuzz-slicefile-");
    const auto file = SlicePersistence::getSliceFile (kContentKey);

    // A real save first, so the first seed is exactly what SlicePersistence writes.
    juce::ValueTree state ("SampleState");
    state.setProperty ("sourceBPM", 170.0, nullptr);
    {
        SlicePersistence persistence;
        persistence.scheduleSave (kContentKey, { 0.0f, 0.25f, 0.5f, 1.0f }, state, juce::ValueTree ("OnsetSettings"));
        persistence.saveNow();
    }
    juce::MemoryBlock written;
    file.loadFileAsData (written);

    // More keys besides the known ones than a write keeps, in both forms.
    const auto junkKeys = [] (bool binary)
    {
        // The binary count, 81 little-endian, matches the 81 pairs written; pair 40 is
        // slicePositions and the rest are k0, k1, and so on, each with value 1.
        Bytes out = binary ? bytesOf ("PROP") + Bytes { 81, 0, 0, 0 } : bytesOf ("<PROPERTIES>");
        for (int i = 0; i < 81; ++i)
        {
            const auto name = (i == 40 ? std::string ("slicePositions") : "k" + std::to_string (i));
            const auto value = std::string (i == 40 ? "0,0.5,1" : "1");
            out = out + (binary ? bytesOf (name) + Bytes { 0 } + bytesOf (value) + Bytes { 0 }
                                : bytesOf ("<VALUE name=\"" + name + "\" val=\"" + value + "\"/>"));
        }
        return binary ? out : out + bytesOf ("</PROPERTIES>");
    };

    const std::vector<Bytes> seeds = {
        bytesOf (written),
        bytesOf ("PROP") + Bytes { 2, 0, 0, 0 } + bytesOf ("slicePositions") + Bytes { 0 } + bytesOf ("0,0.5,1") + Bytes { 0 }
            + bytesOf ("parameterState") + Bytes { 0 } + bytesOf ("<SampleState a=\"1\"/>") + Bytes { 0 },
        bytesOf ("<PROPERTIES><VALUE name=\"slicePositions\" val=\"0,1\"/></PROPERTIES>"),
        bytesOf ("<PROPERTIES>" + openWithTooManyAttributes ("VALUE name=\"slicePositions\" val=\"0,1\"") + "/></PROPERTIES>"),
        junkKeys (false),
        junkKeys (true),
    };

    auto tokens = xmlTokens;
    tokens.insert (tokens.end(), { "<VALUE name=\"", "val=\"", "PROP", "<PROPERTIES>" });

    // One persistence object for the whole run, so every 64th input saves over whatever damaged
    // file the last input left.
    SlicePersistence persistence;
    long count = 0;
    fuzz::run ("slice-data file", seeds, tokens, [&] (const Bytes& input)
    {
        writeQuickly (file, input);
        PersistedSliceData data;
        SlicePersistence::loadSliceData (kContentKey, data);

        // Now and then a save over the damaged file, which keeps its other keys.
        if (++count % 64 == 0)
        {
            persistence.scheduleSave (kContentKey, { 0.0f, 1.0f }, {}, {});
            persistence.saveNow();
            PersistedSliceData again;
            EXPECT_TRUE (SlicePersistence::loadSliceData (kContentKey, again));
        }
    });
}

TEST (ParserFuzz, StandaloneSettingsFile)
{
    TempFolder temp ("kavrol-fuzz-settings-");
    const auto file = temp.file ("KAVROL.settings");

    // A device setup stored as nested XML inside its VALUE, shared by every seed that settings
    // builds.
    const std::string setup = "<VALUE name=\"audioSetup\"><DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"default\" "
                              "audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"256\" audioDeviceInChans=\"11\" "
                              "audioDeviceOutChans=\"1111\"><MIDIINPUT name=\"m\" identifier=\"1\"/></DEVICESETUP></VALUE>";
    const auto settings = [&] (const std::string& values)
    {
        return bytesOf ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + setup + values + "</PROPERTIES>\n");
    };
    std::string manyValues;
    // With PROPERTIES, the setup VALUE, DEVICESETUP and MIDIINPUT, this seed holds maxElements + 4
    // elements.
    for (int i = 0; i < StandaloneSettingsCheck::maxElements; ++i)
        manyValues += "<VALUE name=\"v" + std::to_string (i) + "\" val=\"1\"/>";

    // The third seed stores audioSetup a second time as escaped text, with a 10-digit exponent
    // rate and an input mask one character over maxChannelMaskLength.
    const std::vector<Bytes> seeds = {
        settings ("<VALUE name=\"filterState\" val=\"4.AAAAAA\"/><VALUE name=\"shouldMuteInput\" val=\"1\"/>"
                  "<VALUE name=\"windowX\" val=\"10\"/><VALUE name=\"windowY\" val=\"-20\"/>"),
        settings (manyValues),
        settings ("<VALUE name=\"audioSetup\" val=\"&lt;DEVICESETUP audioDeviceRate=&quot;1e9999999999&quot; audioDeviceInChans=&quot;"
                  + std::string ((size_t) StandaloneSettingsCheck::maxChannelMaskLength + 1, '1') + "&quot;/&gt;\"/>"),
        settings ("<VALUE name=\"filterState\" val=\"2000000000.AAAA\"/><VALUE name=\"windowX\" val=\"-2147483648\"/>"),
        bytesOf ("<PROPERTIES>" + openWithTooManyAttributes ("VALUE name=\"windowX\" val=\"1\"") + "/></PROPERTIES>"),
    };

    auto tokens = xmlTokens;
    tokens.insert (tokens.end(), { "<VALUE name=\"", "val=\"", "audioSetup", "filterState", "windowX", "shouldMuteInput",
                                   "<DEVICESETUP ", "audioDeviceRate=\"", "audioDeviceBufferSize=\"", "audioDeviceInChans=\"",
                                   "<MIDIINPUT name=\"", "&lt;", "&quot;", "." });

    juce::PropertiesFile::Options options;
    // doNotSave keeps the setValue below from writing back the file the fuzzer owns.
    options.doNotSave = true;

    fuzz::run ("stand-alone settings file", seeds, tokens, [&] (const Bytes& input)
    {
        writeQuickly (file, input);
        // A non-empty reason means the check refused the file; only files it passes are read
        // further.
        if (StandaloneSettingsCheck::whyUnsafe (file).isNotEmpty())
            return;

        // What the framework's stand-alone window and device manager read of a file the
        // check lets through.
        juce::PropertiesFile props (file, options);
        juce::ignoreUnused (props.getIntValue ("windowX"), props.getIntValue ("windowY"), props.getBoolValue ("shouldMuteInput"));
        juce::MemoryBlock state;
        state.fromBase64Encoding (props.getValue ("filterState"));
        // The decoded filter state may not exceed maxFileBytes.
        EXPECT_LE ((juce::int64) state.getSize(), StandaloneSettingsCheck::maxFileBytes);

        if (auto xml = props.getXmlValue ("audioSetup"))
        {
            juce::ignoreUnused (xml->getIntAttribute ("audioDeviceBufferSize"), xml->getDoubleAttribute ("audioDeviceRate"));
            juce::BigInteger in, out;
            // Masks are read as base-2 text, with "11" as the default when the attribute is
            // missing.
            in.parseString (xml->getStringAttribute ("audioDeviceInChans", "11"), 2);
            out.parseString (xml->getStringAttribute ("audioDeviceOutChans", "11"), 2);
            // Storing the parsed XML back runs the framework's write path; doNotSave keeps it in
            // memory.
            props.setValue ("audioSetup", xml.get());
        }
    });
}

TEST (ParserFuzz, RenoiseInstrument)
{
    TempFolder temp ("kavrol-fuzz-renoise-");
    const auto xml = bytesOf (instrumentXml (markers ({ "0", "20", "60" })));
    const auto wav = wavBytes (1, 100);
    const auto zip = bytesOf (zipOf ({ { "Instrument.xml", xml }, { "SampleData/Sample00.wav", wav } }));

    // A WAV whose header follows a chunk of another kind, inside an archive.
    auto lateHeader = bytesOf ("RIFF") + Bytes { 0, 0, 0, 0 } + bytesOf ("WAVEJUNK") + Bytes { 200, 0, 0, 0 } + Bytes (200, 0);
    // The WAV minus its 12-byte RIFF header follows a 200-byte JUNK chunk, so its fmt chunk comes
    // after another chunk.
    lateHeader = lateHeader + Bytes (wav.begin() + 12, wav.end());
    // The RIFF size is the total length minus 8, written little-endian over the zero placeholder.
    const auto riffSize = (juce::uint32) lateHeader.size() - 8;
    for (int i = 0; i < 4; ++i)
        lateHeader[(size_t) (4 + i)] = (unsigned char) (riffSize >> (8 * i));
    const auto lateZip = bytesOf (zipOf ({ { "Instrument.xml", xml }, { "SampleData/Sample00.wav", lateHeader } }));

    // The description, the WAV and the archive all serve as seeds, since each call below may use
    // the input as any of the three.
    const std::vector<Bytes> seeds = { xml, wav, zip, lateHeader, lateZip };
    auto tokens = xmlTokens;
    tokens.insert (tokens.end(), { "<SliceMarker><SamplePosition>", "</SamplePosition></SliceMarker>", "data", "RIFF", "fmt " });

    const auto file = temp.file ("fuzz.xrni");
    long count = 0;
    fuzz::run ("Renoise instrument", seeds, tokens, [&] (const Bytes& input)
    {
        // The mutated bytes stand for the description, the audio entry or the whole archive.
        switch (count++ % 3)
        {
            // count % 3 rotates: 0 puts the input in as the description beside a good WAV, 1 as
            // the WAV beside a good description, 2 writes it as the whole file.
            case 0: writeQuickly (file, bytesOf (zipOf ({ { "Instrument.xml", input }, { "SampleData/Sample00.wav", wav } }))); break;
            case 1: writeQuickly (file, bytesOf (zipOf ({ { "Instrument.xml", xml }, { "SampleData/Sample00.wav", input } }))); break;
            default: writeQuickly (file, input); break;
        }

        RenoiseInstrumentLoader loader;
        // Loading is tried only on files recognised as instruments; an accepted one may hold at
        // most 2^24 samples across all channels.
        if (RenoiseInstrumentLoader::isRenoiseInstrument (file) && loader.load (file))
        {
            EXPECT_LE ((juce::int64) loader.audio.getNumSamples() * loader.audio.getNumChannels(), (juce::int64) 1 << 24);
        }
    });
}

TEST (ParserFuzz, OP1Kit)
{
    TempFolder temp ("kavrol-fuzz-op1kit-");
    const std::vector<Bytes> seeds = { bytesOf (kOp1Json), bytesOf ("{\"start\":[1,2],\"end\":[3,4],\"x\":{\"y\":[-1.5e3]}}") };
    std::vector<std::string> tokens = { "{", "}", "[", "]", ",", ":", "\"", "99999999999999999999", "1e9999999999", "-",
                                        "\xff", "\xc3", "\\u", "\\ud800", "null", "true", "1.5e308", "\"start\":[", "\"end\":[" };

    const auto file = temp.file ("kit.aif");
    fuzz::run ("OP-1 kit", seeds, tokens, [&] (const Bytes& input)
    {
        // Every input becomes the JSON inside a kit built around the same AIFF; isOP1DrumKit still
        // decides whether the load is tried.
        writeQuickly (file, op1Kit (std::string (input.begin(), input.end())));
        OP1DrumKitLoader loader;
        if (OP1DrumKitLoader::isOP1DrumKit (file))
            loader.load (file);
    });
}

TEST (ParserFuzz, AudioDecode)
{
    TempFolder temp ("kavrol-fuzz-decode-");
    // A seed in each format the decoder reads, plus a bare MPEG frame.
    std::vector<Bytes> seeds = { wavBytes (1, 64), wavBytes (2, 64), aiffBytes (2, 64), flacBytes (1, 300),
                                 oggBytes (1, 2000), extensibleWav (2), mp3Bytes (temp, 1200),
                                 Bytes { 0xff, 0xfb, 0x90, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } };

    // A FLAC stream that gives no length, so the decode grows its buffer.
    ConstantFlac::Spec lengthless;
    lengthless.blocks = 3;
    lengthless.claimedFrames = 0;
    seeds.push_back (bytesOf (ConstantFlac::make (lengthless)));
    std::vector<std::string> tokens = { "RIFF", "WAVE", "fmt ", "data", "FORM", "AIFF", "COMM", "SSND", "fLaC", "OggS",
                                        "ID3", "\xff\xfb", "\xfe\xff", "\xff\xff\xff\xff" };

    const auto file = temp.file ("fuzz.wav");
    long count = 0;
    fuzz::run ("audio decode", seeds, tokens, [&] (const Bytes& input)
    {
        // The buffer starts empty on each call, so the bound below counts this input only: (size +
        // 64) × 4096 frames, 262144 for an empty input.
        juce::AudioBuffer<float> buffer;
        double rate = 0.0;

        // Even calls decode from memory and odd ones from a file named .wav, so both entry points
        // see every kind of input.
        if (count++ % 2 == 0)
        {
            AudioFileDecoder::decodeMemory (input.data(), input.size(), {}, buffer, rate);
        }
        else
        {
            writeQuickly (file, input);
            AudioFileDecoder::decodeFile (file, {}, buffer, rate);
        }

        // Whatever a header claims, no more is decoded than a few thousand frames per byte.
        EXPECT_LE ((juce::int64) buffer.getNumSamples(), (juce::int64) (input.size() + 64) * 4096);
    });
}
