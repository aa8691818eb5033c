/*
 * Tests the OP-1 drum kit loader against AIFF files built in memory. op1_aiff encodes a plain
 * AIFF, op1_json builds the metadata text, and op1_kitFromAiff splices both into an "APPL" chunk
 * and fixes the FORM size; the result is written into a temporary folder and handed to the loader.
 * The cases cover recognition, how start/end points become slice fractions, the error text of each
 * failure, the bounds of the JSON block, integer reading of arrays, random mutations, and reading
 * only the head of a large kit, including on a thread asked to stop.
 */
#include "import/OP1DrumKitLoader.h"
#include "import/LoadOnThread.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace
{
    struct Op1TempDir : TempFolder
    {
        // Passes a prefix for the temporary folder's name; the folder itself comes from
        // TempFolder.
        Op1TempDir() : TempFolder ("kavrol_op1_test_") {}
    };

    // Returns a complete 16-bit, 44.1 kHz AIFF in memory with `frames` frames. Only channel 0
    // carries a sine; any further channels stay silent from the clear.
    juce::MemoryBlock op1_aiff (int frames, int channels = 1)
    {
        juce::MemoryBlock block;
        {
            // The inner scope destroys the writer before the block is returned, so everything it
            // writes into the block is finished by then.
            juce::AiffAudioFormat aiff;
            std::unique_ptr<juce::AudioFormatWriter> writer (
                aiff.createWriterFor (new juce::MemoryOutputStream (block, false), 44100.0, (unsigned int) channels, 16, {}, 0));
            // An AudioBuffer is never made with zero frames; with frames == 0 nothing is written,
            // which gives an AIFF with no sample data.
            juce::AudioBuffer<float> buffer (channels, juce::jmax (1, frames));
            buffer.clear();

            for (int i = 0; i < frames; ++i)
                buffer.setSample (0, i, 0.3f * (float) std::sin (0.05 * i));

            if (frames > 0)
                writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        }
        return block;
    }

    // Puts an application chunk "APPL" holding "op-1" and the JSON block right after
    // the COMM chunk (bytes 12..37 of a plain AIFF), as the OP-1 does: "op-1" lands at
    // byte 46 and the block's "{" at byte 50. The chunk is padded so that the file
    // reaches at least minFileSize bytes.
    juce::MemoryBlock op1_kitFromAiff (const juce::MemoryBlock& plainAiff, const juce::String& json, int minFileSize = 9000)
    {
        const auto* src = static_cast<const char*> (plainAiff.getData());
        // The splice below relies on the writer's layout: a 12-byte FORM/AIFF header, then a COMM
        // chunk of 8 + 18 bytes ending at byte 38.
        jassert (memcmp (src + 12, "COMM", 4) == 0);

        juce::MemoryOutputStream payload;
        payload.write ("op-1", 4);
        payload.write (json.toRawUTF8(), json.getNumBytesAsUTF8());

        // Padding so the finished file is minFileSize bytes: plain size + 8 for the APPL header +
        // payload. When the AIFF alone is already larger, extra is negative and nothing is added.
        const int extra = minFileSize - (int) plainAiff.getSize() - 8 - (int) payload.getDataSize();
        for (int i = 0; i < extra; ++i)
            payload.writeByte (' ');

        // AIFF chunk data is padded to an even length, so an odd payload gets one more space and
        // the chunk size stays even.
        if ((payload.getDataSize() & 1) != 0)
            payload.writeByte (' ');

        juce::MemoryOutputStream out;
        // The header and COMM chunk are copied unchanged, the APPL chunk follows, then everything
        // after byte 38 (the sound data chunk) resumes.
        out.write (src, 38);
        out.write ("APPL", 4);
        out.writeIntBigEndian ((int) payload.getDataSize());
        out << payload.getMemoryBlock();
        out.write (src + 38, plainAiff.getSize() - 38);

        auto result = out.getMemoryBlock();
        // The FORM size counts every byte after the first 8 and is patched big-endian into bytes
        // 4..7 for the grown file. For example, a 9000-byte result stores 8992.
        const auto formSize = (int) result.getSize() - 8;
        auto* bytes = static_cast<juce::uint8*> (result.getData());
        bytes[4] = (juce::uint8) (formSize >> 24); bytes[5] = (juce::uint8) (formSize >> 16);
        bytes[6] = (juce::uint8) (formSize >> 8);  bytes[7] = (juce::uint8) formSize;
        return result;
    }

    // Builds a three-slot drum JSON block in which only the start and end arrays vary; starts and
    // ends are comma-separated lists placed inside the brackets.
    juce::String op1_json (const juce::String& starts, const juce::String& ends)
    {
        return "{\"drum_version\":2,\"type\":\"drum\",\"name\":\"user kit\",\"octave\":-1,"
               "\"pitch\":[0,-512,0],\"start\":[" + starts + "],\"end\":[" + ends + "],"
               "\"playmode\":[8192,8192,8192],\"reverse\":[8192,12000,8192],\"volume\":[8192,8192,8192],"
               "\"dyna_env\":[0,8192,0,8192,0,0,0,0],\"fx_active\":false,\"fx_type\":\"delay\","
               "\"fx_params\":[8000,8000,8000,8000,8000,8000,8000,8000],\"lfo_active\":false}";
    }

    // Copies the text without its terminating zero, overwriting bytes from offset onward; the
    // caller must leave room.
    void op1_setBytes (juce::MemoryBlock& block, int offset, const char* text)
    {
        memcpy (static_cast<char*> (block.getData()) + offset, text, strlen (text));
    }

    // Plain write without the flush-to-disk of juce::FileOutputStream, to a new file each
    // time (truncating an existing file is slow on some file systems): the fuzz loop
    // writes thousands of small files.
    void op1_writeQuickly (const juce::File& f, const juce::MemoryBlock& data)
    {
        std::ofstream out (f.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (data.getData()), (std::streamsize) data.getSize());
    }
}

//==============================================================================
TEST (OP1DrumKitLoader, SlotPointsBecomeSlices)
{
    Op1TempDir tmp;
    // Frames, start and end are chosen so that the worked example of the scaling test applies
    // here: the loader must give 1000 and 2200 samples out of 44100.
    auto kit = tmp.write ("kit.aif", op1_kitFromAiff (op1_aiff (44100), op1_json ("5847578", "12174000")));

    ASSERT_TRUE (OP1DrumKitLoader::isOP1DrumKit (kit));

    OP1DrumKitLoader loader;
    ASSERT_TRUE (loader.load (kit)) << loader.errorMessage;
    EXPECT_TRUE (loader.errorMessage.isEmpty());
    EXPECT_EQ (loader.sampleCount, 44100);
    ASSERT_EQ (loader.sliceStarts.size(), 1u);
    EXPECT_DOUBLE_EQ (loader.sliceStarts[0], 1000.0 / 44100.0);
    EXPECT_DOUBLE_EQ (loader.sliceEnds[0], 2200.0 / 44100.0);

    EXPECT_EQ (loader.metadata.drumVersion, 2);
    EXPECT_EQ (loader.metadata.type, "drum");
    EXPECT_EQ (loader.metadata.name, "user kit");
    EXPECT_EQ (loader.metadata.octave, -1);
    EXPECT_EQ (loader.metadata.pitch, (std::vector<int> { 0, -512, 0 }));
    EXPECT_EQ (loader.metadata.reverse, (std::vector<int> { 8192, 12000, 8192 }));
    EXPECT_EQ (loader.metadata.volume.size(), 3u);
    EXPECT_EQ (loader.metadata.playmode.size(), 3u);

    // The kit is still an ordinary AIFF file for the decoder.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // A decoder that knows nothing of the APPL chunk must still read the full length, so the
    // inserted chunk leaves the file valid AIFF.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (kit));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 44100);
}

TEST (OP1DrumKitLoader, ScalingRoundingAndSkippingRules)
{
    struct Case
    {
        const char* what;
        std::vector<int> start, end;
        juce::int64 length;
        std::vector<double> starts, ends;
    };

    const double L = 44100.0;
    // Every expected value follows from dividing a point by 4058, rounding halves away from zero,
    // then subtracting 441 for a start and 800 for an end. A start below 0 becomes 0, and a slot
    // is skipped when its end is not past its start or its start equals the previous slot's start.
    // For example, 5847578 / 4058 = 1441, and 1441 − 441 = 1000; 12174000 / 4058 = 3000, and 3000
    // − 800 = 2200. For int max, 2147483647 / 4058 rounds to 529198, giving s = 528757 and e =
    // 528398.
    const std::vector<Case> cases = {
        { "worked example", { 5847578 }, { 12174000 }, 44100, { 1000 / L }, { 2200 / L } },
        { "start 0 clamps to 0; a second 0 is the same slice", { 0, 0, 4058 * 1441 }, { 4058 * 3000, 4058 * 3000, 4058 * 3000 }, 44100,
          { 0.0, 1000 / L }, { 2200 / L, 2200 / L } },
        { "e <= s is skipped but its s still counts as previous",
          { 4058 * 1441, 4058 * 1441, 4058 * 2441 }, { 4058 * 1800, 4058 * 3000, 4058 * 4000 }, 44100,
          { 2000 / L }, { 3200 / L } },
        { "halves round away from zero", { 4058 * 1441 + 2029, 4058 * 1441 + 2028 }, { 4058 * 3000 + 2029, 4058 * 3000 + 2029 }, 44100,
          { 1001 / L, 1000 / L }, { 2201 / L, 2201 / L } },
        // 1440.5 rounds to 1441 away from zero, to 1440 when halves go to even
        { "a start half rounds away from zero", { 4058 * 1440 + 2029 }, { 4058 * 3000 }, 44100, { 1000 / L }, { 2200 / L } },
        { "negative points", { -2029, -4058 * 100 }, { 4058 * 900, 4058 * 1800 }, 44100, { 0.0 }, { 100 / L } },
        { "nothing clamps an end past the sample", { 4058 * 441 }, { 4058 * 100000 }, 1000, { 0.0 }, { 99200 / 1000.0 } },
        { "length 0 gives nothing", { 4058 * 1441 }, { 4058 * 3000 }, 0, {}, {} },
        { "a negative length gives nothing", { 4058 * 1441 }, { 4058 * 3000 }, -5, {}, {} },
        { "extreme points do not overflow", { std::numeric_limits<int>::max() }, { std::numeric_limits<int>::max() }, 44100,
          {}, {} }, // e = s - 359 <= s
    };

    for (const auto& c : cases)
    {
        // A fresh loader for each case, filled directly, so computeSlices runs without a file and
        // sees only this case's points and length.
        OP1DrumKitLoader loader;
        loader.metadata.start = c.start;
        loader.metadata.end = c.end;
        loader.sampleCount = c.length;
        loader.computeSlices();

        ASSERT_EQ (loader.sliceStarts.size(), c.starts.size()) << c.what;
        ASSERT_EQ (loader.sliceEnds.size(), c.ends.size()) << c.what;

        for (size_t i = 0; i < c.starts.size(); ++i)
        {
            EXPECT_DOUBLE_EQ (loader.sliceStarts[i], c.starts[i]) << c.what << " #" << i;
            EXPECT_DOUBLE_EQ (loader.sliceEnds[i], c.ends[i]) << c.what << " #" << i;
        }
    }
}

TEST (OP1DrumKitLoader, OnlyAsManySlotsAsTheShorterArray)
{
    juce::StringArray starts, ends;

    // Slot k starts at 441 + 1000k units, which is 1000k samples, and ends at 500 + 1000k samples;
    // only the first 20 slots have ends.
    for (int k = 0; k < 24; ++k)
    {
        starts.add (juce::String (4058 * (441 + 1000 * k)));

        if (k < 20)
            ends.add (juce::String (4058 * (800 + 1000 * k + 500)));
    }

    Op1TempDir tmp;
    auto kit = tmp.write ("kit.aiff", op1_kitFromAiff (op1_aiff (30000), op1_json (starts.joinIntoString (","), ends.joinIntoString (","))));

    OP1DrumKitLoader loader;
    ASSERT_TRUE (loader.load (kit)) << loader.errorMessage;
    EXPECT_EQ (loader.metadata.start.size(), 24u);
    EXPECT_EQ (loader.metadata.end.size(), 20u);
    ASSERT_EQ (loader.sliceStarts.size(), 20u);
    // Slot 19 is the last one with both points: 19000 and 19500 samples over the 30000-sample
    // file.
    EXPECT_DOUBLE_EQ (loader.sliceStarts[19], 19000.0 / 30000.0);
    EXPECT_DOUBLE_EQ (loader.sliceEnds[19], 19500.0 / 30000.0);
}

TEST (OP1DrumKitLoader, Recognition)
{
    Op1TempDir tmp;
    const auto kitBytes = op1_kitFromAiff (op1_aiff (100), op1_json ("0", "4058000"));
    const auto plainAiff = op1_aiff (100);
    tmp.dir.getChildFile ("folder.aif").createDirectory();

    // Zero-filled blocks with "op-1" placed at chosen offsets. Together with the kit files, they
    // show that recognition needs at least 50 bytes and the exact lowercase "op-1" wholly within
    // the first 100 bytes.
    juce::MemoryBlock at96 (120, true), at97 (120, true), short49 (49, true), exactly50 (50, true), upper (120, true);
    op1_setBytes (at96, 96, "op-1");     // last four of the first 100 bytes
    op1_setBytes (at97, 97, "op-1");     // runs past byte 100
    op1_setBytes (short49, 10, "op-1");  // fewer than 50 bytes
    op1_setBytes (exactly50, 46, "op-1");
    op1_setBytes (upper, 20, "OP-1");

    struct Case { juce::File file; bool expected; };
    // The extension must be .aif or .aiff in any letter case, and .aifc and .wav are refused even
    // with kit content. A missing file, a folder or an empty File is never a kit.
    const Case cases[] = {
        { tmp.write ("kit.aif", kitBytes), true },
        { tmp.write ("kit.AIF", kitBytes), true },
        { tmp.write ("kit.AiFf", kitBytes), true },
        { tmp.write ("kit.wav", kitBytes), false },
        { tmp.write ("kit.aifc", kitBytes), false },
        { tmp.write ("plain.aif", plainAiff), false },
        { tmp.write ("at96.aif", at96), true },
        { tmp.write ("at97.aif", at97), false },
        { tmp.write ("short49.aif", short49), false },
        { tmp.write ("exactly50.aif", exactly50), true },
        { tmp.write ("upper.aif", upper), false },
        { tmp.dir.getChildFile ("missing.aif"), false },
        { tmp.dir.getChildFile ("folder.aif"), false },
        { juce::File(), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (OP1DrumKitLoader::isOP1DrumKit (c.file), c.expected) << c.file.getFullPathName();
}

TEST (OP1DrumKitLoader, EveryFailureHasItsText)
{
    Op1TempDir tmp;
    const auto audio = op1_aiff (2000);
    tmp.dir.getChildFile ("folder.aif").createDirectory();

    // 7999 bytes with a valid block.
    auto kit7999 = op1_kitFromAiff (audio, op1_json ("0", "4058000"));
    // Cutting a valid kit to 7999 bytes shows that a file needs at least 8000 bytes before any
    // metadata is looked for.
    kit7999.setSize (7999);

    // The only "{" at byte 40 (below 50).
    juce::MemoryBlock brace40 (9000, true);
    // "FORM" at byte 0 and the JSON at byte 40 show that a "{" before byte 50 is not searched for.
    op1_setBytes (brace40, 0, "FORM");
    op1_setBytes (brace40, 40, "{\"start\":[1],\"end\":[2]}");

    // A "{" whose block does not close before byte 8000.
    juce::MemoryBlock openOnly (9000, true);
    // Braces are counted without regard to quotes, so the JSON in the next case ends at the "}"
    // inside "a}b". The expected parser message is therefore the one for the text
    // "{\"name\":\"a}".
    op1_setBytes (openOnly, 50, "{\"start\":[1],\"end\":[2]");
    op1_setBytes (openOnly, 8000, "}");

    const auto badJson = op1_kitFromAiff (audio, "{\"start\":[1,,2],\"end\":[3]}");
    // An unmatched "}" inside a string value ends the block early.
    const auto braceInString = op1_kitFromAiff (audio, "{\"name\":\"a}b\",\"start\":[1],\"end\":[2]}");

    // A valid block in a file that is no audio at all.
    auto notAudio = op1_kitFromAiff (audio, op1_json ("0", "4058000"));
    // Overwriting the FORM tag keeps the metadata findable and valid, so only the audio reader
    // fails.
    op1_setBytes (notAudio, 0, "XXXX");

    juce::var parsed;
    // The expected texts embed juce::JSON's own error message, so they stay right whatever wording
    // the parser uses.
    const auto parserMessage = [&parsed] (const juce::String& text) { return juce::JSON::parse (text, parsed).getErrorMessage(); };

    struct Case { juce::File file; juce::String expected; };
    const std::vector<Case> cases = {
        { tmp.dir.getChildFile ("missing.aif"), "File does not exist: " + tmp.dir.getChildFile ("missing.aif").getFullPathName() },
        { tmp.dir.getChildFile ("folder.aif"), "File does not exist: " + tmp.dir.getChildFile ("folder.aif").getFullPathName() },
        { tmp.write ("k7999.aif", kit7999), "File too small to contain OP1 metadata" },
        { tmp.write ("brace40.aif", brace40), "Could not find OP1 JSON start in file" },
        { tmp.write ("openonly.aif", openOnly), "Could not find OP1 JSON end in file" },
        { tmp.write ("badjson.aif", badJson), "Failed to parse OP1 JSON: " + parserMessage ("{\"start\":[1,,2],\"end\":[3]}") },
        { tmp.write ("instring.aif", braceInString), "Failed to parse OP1 JSON: " + parserMessage ("{\"name\":\"a}") },
        { tmp.write ("nostart.aif", op1_kitFromAiff (audio, "{\"end\":[1,2]}")), "OP1 JSON missing start or end arrays" },
        { tmp.write ("emptyend.aif", op1_kitFromAiff (audio, "{\"start\":[1,2],\"end\":[]}")), "OP1 JSON missing start or end arrays" },
        { tmp.write ("startnotarray.aif", op1_kitFromAiff (audio, "{\"start\":5,\"end\":[1]}")), "OP1 JSON missing start or end arrays" },
        { tmp.write ("notaudio.aif", notAudio), "Failed to create audio reader for: " + tmp.dir.getChildFile ("notaudio.aif").getFullPathName() },
    };

    for (const auto& c : cases)
    {
        OP1DrumKitLoader loader;
        EXPECT_FALSE (loader.load (c.file)) << c.file.getFileName();
        EXPECT_EQ (loader.errorMessage, c.expected) << c.file.getFileName();
        EXPECT_TRUE (loader.sliceStarts.empty()) << c.file.getFileName();
    }

    EXPECT_TRUE (parserMessage ("{\"start\":[1,,2],\"end\":[3]}").isNotEmpty());

    OP1DrumKitLoader loader;
    // An empty File still reaches the "does not exist" text, with an empty path after the colon.
    EXPECT_FALSE (loader.load (juce::File()));
    EXPECT_EQ (loader.errorMessage, "File does not exist: ");

    // A file above the reading limit is refused as unreadable rather than loaded whole.
    OP1DrumKitLoader limited;
    // The kit is about 9000 bytes, so a limit of 8500 must fail with the read error rather than
    // reading the file.
    limited.maxFileBytes = 8500;
    const auto big = tmp.write ("big.aif", op1_kitFromAiff (audio, op1_json ("0", "4058000")));
    ASSERT_GT (big.getSize(), 8500);
    EXPECT_FALSE (limited.load (big));
    EXPECT_EQ (limited.errorMessage, "Failed to read file: " + big.getFullPathName());
}

TEST (OP1DrumKitLoader, JsonTopLevelMustBeAnObject)
{
    OP1DrumKitLoader loader;
    // The parser gives only objects and arrays at the top level; an array counts as an
    // object value but holds no object.
    EXPECT_FALSE (loader.parseMetadataJson ("[1, 2, 3]"));
    EXPECT_EQ (loader.errorMessage, "Failed to get JSON object");

    EXPECT_FALSE (loader.parseMetadataJson ("42"));
    EXPECT_TRUE (loader.errorMessage.startsWith ("Failed to parse OP1 JSON: "));

    EXPECT_TRUE (loader.parseMetadataJson ("{\"start\":[1],\"end\":[2]}")) << loader.errorMessage;
    // Keys missing from a valid object leave their defaults: 0, an empty name, an empty pitch
    // array.
    EXPECT_EQ (loader.metadata.drumVersion, 0);
    EXPECT_TRUE (loader.metadata.name.isEmpty());
    EXPECT_TRUE (loader.metadata.pitch.empty());
}

TEST (OP1DrumKitLoader, JsonBlockBoundaries)
{
    struct Case { int braceAt; int closeAt; bool found; };
    // A "{" at byte 49 is not searched for, and the closing "}" must lie before byte 8000. A brace
    // at 7998 closed at 7999 is found; a block closed at byte 8000 is not.
    const Case cases[] = {
        { 50, 100, true }, { 49, 100, false }, { 7998, 7999, true }, { 50, 8000, false },
    };

    for (const auto& c : cases)
    {
        juce::MemoryBlock bytes (8200, true);
        memset (bytes.getData(), ' ', bytes.getSize());
        op1_setBytes (bytes, c.braceAt, "{");
        op1_setBytes (bytes, c.closeAt, "}");

        OP1DrumKitLoader loader;
        juce::String json;
        EXPECT_EQ (loader.extractMetadataJson (bytes, json), c.found) << c.braceAt << ".." << c.closeAt;

        if (c.found)
        {
            // The extracted text runs from the opening brace through its closing brace, inclusive.
            EXPECT_EQ (json.length(), c.closeAt - c.braceAt + 1);
        }
    }

    // Nested braces count; the block ends at the brace that closes the first one.
    juce::MemoryBlock nested (8000, true);
    op1_setBytes (nested, 60, "{\"a\":{\"b\":{}},\"start\":[1],\"end\":[2]} trailing }");
    OP1DrumKitLoader loader;
    juce::String json;
    ASSERT_TRUE (loader.extractMetadataJson (nested, json));
    // Depth counting ignores the "}" in the trailing text after the outer block closes.
    EXPECT_EQ (json, "{\"a\":{\"b\":{}},\"start\":[1],\"end\":[2]}");
}

TEST (OP1DrumKitLoader, ArrayElementsAsIntegers)
{
    juce::var parsed;
    // Mixed elements show the conversion rules: doubles truncate toward zero and out-of-range
    // values clamp to the int limits. "12abc" reads as 12 and true as 1, while null, an array and
    // an object read as 0.
    ASSERT_TRUE (juce::JSON::parse ("[1, -2, 3.9, -3.9, 1e30, -1e30, 9999999999, \"12abc\", true, null, [5], {}]", parsed).wasOk());

    // The existing 77 stays first, so readIntArray appends rather than replacing.
    std::vector<int> values { 77 };
    OP1DrumKitLoader::readIntArray (parsed, values);
    EXPECT_EQ (values, (std::vector<int> { 77, 1, -2, 3, -3, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(),
                                           std::numeric_limits<int>::max(), 12, 1, 0, 0, 0 }));

    std::vector<int> none;
    // Anything that is not an array, including a string that looks like one, adds nothing.
    OP1DrumKitLoader::readIntArray (juce::var (5), none);
    OP1DrumKitLoader::readIntArray (juce::var ("[1,2]"), none);
    OP1DrumKitLoader::readIntArray (juce::var(), none);
    EXPECT_TRUE (none.empty());
}

TEST (OP1DrumKitLoader, RandomMutationsNeverCrash)
{
    Op1TempDir tmp;
    // A stereo seed with three valid slots, so unmutated regions still load; it is larger than
    // 8100 bytes, so span always fits inside the data.
    const auto seed = op1_kitFromAiff (op1_aiff (3000, 2), op1_json ("0,4058000,8116000", "4058000,8116000,12174000"));

    // A fixed seed gives the same mutation sequence on every run.
    juce::Random rng (8000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (4);
    int iterations = 0, loaded = 0;

    // A fixed share of the mutations always runs, so what is checked does not depend on
    // the machine's speed; the rest runs while the time allows.
    const int alwaysRun = 500;

    // At least 500 and at most 3000 iterations; after the first 500, the loop stops at the
    // four-second deadline.
    for (; iterations < alwaysRun || (iterations < 3000 && std::chrono::steady_clock::now() < deadline); ++iterations)
    {
        juce::MemoryBlock data = seed;
        auto* bytes = static_cast<juce::uint8*> (data.getData());
        const int size = (int) data.getSize();
        // Most mutations hit the header and the JSON block, where the parsing happens.
        const int span = rng.nextBool() ? 8100 : size;

        switch (rng.nextInt (5))
        {
            case 0:
                for (int k = 1 + rng.nextInt (8); --k >= 0;)
                    bytes[rng.nextInt (span)] = (juce::uint8) rng.nextInt (256);
                break;
            case 1:
            {
                // span − 4 keeps the four written bytes inside the block.
                const int at = rng.nextInt (span - 4);
                const juce::uint32 v = rng.nextBool() ? 0xFFFFFFFFu : (juce::uint32) rng.nextInt();
                memcpy (bytes + at, &v, 4);
                break;
            }
            case 2:
                // Truncation to a random size below the original, possibly empty, which exercises
                // the size checks.
                data.setSize ((size_t) rng.nextInt (size));
                break;
            case 3: // a brace or quote in the block
                // Bytes 50..649 are where the seed's JSON block lies; one of the seven syntax
                // characters is planted there.
                bytes[50 + rng.nextInt (600)] = (juce::uint8) "{}\"[],:"[rng.nextInt (7)];
                break;
            default:
            {
                const int at = rng.nextInt (span);
                // The zero run is cut at the end of the data.
                memset (bytes + at, 0, (size_t) juce::jmin (size - at, 1 + rng.nextInt (64)));
                break;
            }
        }

        // A new file name for each iteration, so op1_writeQuickly never rewrites an existing file.
        const auto file = tmp.dir.getChildFile ("fuzz" + juce::String (iterations) + ".aif");
        op1_writeQuickly (file, data);

        // The result is ignored; the call only has to return without crashing on mutated input.
        OP1DrumKitLoader::isOP1DrumKit (file);
        OP1DrumKitLoader loader;

        if (loader.load (file))
        {
            ++loaded;
            EXPECT_EQ (loader.sliceStarts.size(), loader.sliceEnds.size());
            // Skipped slots can only reduce the count, so a successful load never has more slices
            // than the shorter of its two arrays.
            EXPECT_LE (loader.sliceStarts.size(), juce::jmin (loader.metadata.start.size(), loader.metadata.end.size()));
        }
        else
        {
            EXPECT_FALSE (loader.errorMessage.isEmpty());
        }
    }

    std::printf ("[ fuzz ] %d mutations, %d loaded\n", iterations, loaded);
    EXPECT_GT (loaded, 0);
}

TEST (OP1DrumKitLoader, DeeplyNestedJsonBlockDoesNotCrash)
{
    // As deep as the 8000-byte block allows.
    const auto json = "{\"start\":[1],\"end\":[2],\"x\":" + juce::String::repeatedString ("[", 3900)
                      + juce::String::repeatedString ("]", 3900) + "}";
    Op1TempDir tmp;
    OP1DrumKitLoader loader;
    // 3900 nested brackets plus the keys stay under 8000 bytes from byte 50, so the whole block is
    // found and parsed.
    EXPECT_TRUE (loader.load (tmp.write ("deep.aif", op1_kitFromAiff (op1_aiff (2000), json, 9000)))) << loader.errorMessage;
}

//==============================================================================
// The kit is read in pieces: a file of several pieces loads, and a loading thread that has
// been asked to stop gives up with the read failure.
// Only the metadata region and the audio header are read: the audio after them is
// left to the decoder.
TEST (OP1DrumKitLoader, OnlyTheHeadOfALargeKitIsRead)
{
    Op1TempDir tmp;
    // Three million stereo 16-bit frames give about 12 MB, which is past the 10 MiB checked next.
    const auto kit = tmp.write ("long.aif", op1_kitFromAiff (op1_aiff (3000000, 2), op1_json ("5847578", "12174000")));
    ASSERT_GT (kit.getSize(), 10 * 1024 * 1024);

    const auto before = WorkMeters::bytesReadByProcess();
    OP1DrumKitLoader loader;
    ASSERT_TRUE (loader.load (kit)) << loader.errorMessage;
    EXPECT_EQ (loader.sampleCount, 3000000);
    EXPECT_FALSE (loader.sliceStarts.empty());
    // A negative count means the meter is not available here, and the byte check is then skipped.
    if (before >= 0)
    {
        EXPECT_LT (WorkMeters::bytesReadByProcess() - before, 1024 * 1024);
    }
}

TEST (OP1DrumKitLoader, LargeKitLoadsAndAStoppedThreadGivesUp)
{
    Op1TempDir tmp;
    auto kit = tmp.write ("big.aif", op1_kitFromAiff (op1_aiff (300000, 2), op1_json ("5847578", "12174000")));
    // 300000 stereo frames make about 1.2 MB, more than 256 KiB.
    ASSERT_GT (kit.getSize(), 1 << 18);

    for (bool stopFirst : { false, true })
    {
        OP1DrumKitLoader loader;
        // loadOnThread blocks until the thread ends. With stopFirst, the thread has already been
        // asked to exit before load starts, so load must fail with the read error text.
        EXPECT_EQ (loadOnThread (loader, kit, stopFirst), ! stopFirst) << loader.errorMessage;

        if (stopFirst)
            EXPECT_TRUE (loader.errorMessage.startsWith ("Failed to read file: "));
        else
            EXPECT_EQ (loader.sampleCount, 300000);
    }
}
