/*
 * Tests RenoiseInstrumentLoader. The loader opens a ZIP-packed instrument, reads the samples
 * section of its Instrument.xml and one audio entry, and turns the first sample's slice markers
 * into start and end fractions of the decoded length. Helpers in the anonymous namespace build
 * everything in memory: a test tone is encoded, the XML description is written, both are packed as
 * archive entries, and the result is stored in a RnTempDir. Each test checks load's boolean,
 * errorMessage and the public result fields, or the static isRenoiseInstrument and parseCInteger.
 * Later tests lower the loader's limits (maxXmlBytes, maxAudioEntryBytes, maxDecodedSamples)
 * before calling load. They measure bytes read or peak memory to show that hostile or oversized
 * archives are refused early.
 */
#include "import/RenoiseInstrumentLoader.h"
#include "import/LoadOnThread.h"
#include "TempFolder.h"
#include "WorkMeters.h"
#include "PeakMemory.h"
#include "io/ConstantFlac.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
    // One archive entry: name is its path inside the ZIP, and data holds the uncompressed bytes
    // that rn_zipBytes packs.
    struct RnEntry
    {
        juce::String name;
        juce::MemoryBlock data;
        // Level handed to juce::ZipFile::Builder: 9 packs hardest, while the fuzz test also uses 0
        // so that one seed keeps its entries unpacked.
        int compression = 9;
    };

    // No terminating zero is included, so an entry's size is exactly the text's UTF-8 byte count,
    // which the exact-limit case of the oversized-entry test relies on.
    juce::MemoryBlock rn_text (const juce::String& s)
    {
        return juce::MemoryBlock (s.toRawUTF8(), s.getNumBytesAsUTF8());
    }

    // Encodes frames of a 16-bit test tone into memory and returns an empty block if the format
    // refuses the channel count or rate. The inner scope matters: the writer only finishes the
    // header sizes when it is destroyed, so block must be returned after the scope ends.
    juce::MemoryBlock rn_audioBytes (juce::AudioFormat& format, int channels, int frames, double rate = 44100.0)
    {
        juce::MemoryBlock block;
        {
            // The stream goes to createWriterFor; on success the writer owns and deletes it, on
            // failure it stays with this function, hence the delete below.
            auto* stream = new juce::MemoryOutputStream (block, false);
            std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, (unsigned int) channels, 16, {}, 0));

            if (writer == nullptr)
            {
                delete stream;
                return {};
            }

            // jmax keeps the buffer non-empty when frames is 0; nothing is written then, leaving a
            // header-only file of zero frames, as EmptySampleLoadsWithoutSlices needs.
            juce::AudioBuffer<float> buffer (channels, juce::jmax (1, frames));

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample (ch, i, 0.25f * (float) std::sin (0.01 * i + ch));

            if (frames > 0)
                writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        }
        return block;
    }

    // WAV shortcut for rn_audioBytes; the rate defaults to 44100.
    juce::MemoryBlock rn_wav (int channels, int frames, double rate = 44100.0)
    {
        juce::WavAudioFormat wav;
        return rn_audioBytes (wav, channels, frames, rate);
    }

    // Entries are added in the given order, which the audio-selection test treats as directory
    // order. Each MemoryInputStream points into e.data without copying, which holds because
    // entries outlives writeToStream.
    juce::MemoryBlock rn_zipBytes (const std::vector<RnEntry>& entries)
    {
        juce::ZipFile::Builder builder;

        for (const auto& e : entries)
            builder.addEntry (new juce::MemoryInputStream (e.data.getData(), e.data.getSize(), false),
                              e.compression, e.name, juce::Time());

        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    // One SliceMarker per position, with the text inserted verbatim so tests can pass junk or
    // out-of-range numbers; an empty list gives an empty SliceMarkers element.
    juce::String rn_markersXml (const std::vector<juce::String>& positions)
    {
        juce::String s;

        for (const auto& p : positions)
            s << "<SliceMarker><SamplePosition>" << p << "</SamplePosition></SliceMarker>";

        return s;
    }

    // An instrument description shaped like the real thing; the part after the samples
    // section is deliberately not well-formed, since only the samples section is parsed.
    juce::String rn_instrumentXml (const juce::String& markers, const juce::String& sampleExtra = {})
    {
        // sampleExtra lands inside the first Sample just before its SliceMarkers. The XML names a
        // .flac file while rn_writeInstrument stores a .wav entry, and the tests expect the
        // entry's name, so fileName comes from the archive. "  12" checks that leading spaces are
        // skipped. The second Sample has no markers and is not the one read.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<RenoiseInstrument doc_version=\"22\">\n"
               "  <GlobalProperties><Macros/></GlobalProperties>\n"
               "  <Samples>\n"
               "    <Sample type=\"Sample\">\n"
               "      <Name>Amen Loop</Name>\n"
               "      <FileName>SampleData/Sample00 (Amen Loop).flac</FileName>\n"
               "      <LoopMode>Forward</LoopMode>\n"
               "      <LoopStart>  12</LoopStart>\n"
               "      <LoopEnd>88199</LoopEnd>\n"
               + sampleExtra +
               "      <SliceMarkers>" + markers + "</SliceMarkers>\n"
               "    </Sample>\n"
               "    <Sample type=\"Sample\"><Name>Second</Name><SliceMarkers/></Sample>\n"
               "  </Samples>\n"
               "  <SampleEnvelopes><Broken attribute=></SampleEnvelopes>\n";
    }

    // Fixes the folder prefix for this suite; dir, file and write come from TempFolder.
    struct RnTempDir : TempFolder
    {
        RnTempDir() : TempFolder ("kavrol_renoise_test_") {}
    };

    // Archive with Instrument.xml first and one audio entry. The default entry name lies under
    // SampleData, and fileName lets one test write several archives into the same folder.
    juce::File rn_writeInstrument (const RnTempDir& tmp, const juce::String& xml,
                                   const juce::MemoryBlock& audio, const juce::String& audioName = "SampleData/Sample00 (Amen Loop).wav",
                                   const juce::String& fileName = "loop.xrni")
    {
        return tmp.write (fileName, rn_zipBytes ({ { "Instrument.xml", rn_text (xml) }, { audioName, audio } }));
    }

    // Sizes are compared with ASSERT first; in a void helper that returns from the helper only, so
    // the loop never indexes past either vector. Values are then compared within
    // EXPECT_DOUBLE_EQ's few-ulp tolerance.
    void rn_expectSlices (const RenoiseInstrumentLoader& loader,
                          const std::vector<double>& starts, const std::vector<double>& ends)
    {
        ASSERT_EQ (loader.sliceStarts.size(), starts.size());
        ASSERT_EQ (loader.sliceEnds.size(), ends.size());

        for (size_t i = 0; i < starts.size(); ++i)
        {
            EXPECT_DOUBLE_EQ (loader.sliceStarts[i], starts[i]) << "start " << i;
            EXPECT_DOUBLE_EQ (loader.sliceEnds[i], ends[i]) << "end " << i;
        }
    }
    // Plain write without the flush-to-disk of juce::FileOutputStream, to a new file each
    // time (truncating an existing file is slow on some file systems): the fuzz loop
    // writes thousands of small files.
    void rn_writeQuickly (const juce::File& f, const juce::MemoryBlock& data)
    {
        std::ofstream out (f.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (data.getData()), (std::streamsize) data.getSize());
    }
}

//==============================================================================
TEST (RenoiseInstrumentLoader, MarkersBecomeSlicesUpToTheEnd)
{
    RnTempDir tmp;
    // Markers 0, 22050 and 66150 in 88200 frames give starts of 0, 0.25 and 0.75. Each slice ends
    // where the next starts, and the last ends at 1.0. The 48 kHz rate shows only in sampleRate,
    // not in the fractions.
    auto file = rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "22050", "66150" })), rn_wav (2, 88200, 48000.0));

    RenoiseInstrumentLoader loader;
    // The streamed errorMessage is printed only when the assertion fails.
    ASSERT_TRUE (loader.load (file)) << loader.errorMessage;
    EXPECT_TRUE (loader.errorMessage.isEmpty());

    rn_expectSlices (loader, { 0.0, 0.25, 0.75 }, { 0.25, 0.75, 1.0 });
    EXPECT_EQ (loader.lengthInSamples, 88200);
    EXPECT_EQ (loader.audio.getNumChannels(), 2);
    EXPECT_EQ (loader.audio.getNumSamples(), 88200);
    EXPECT_DOUBLE_EQ (loader.sampleRate, 48000.0);
    // The magnitude of channel 0 over all frames must exceed 0.1, which the 0.25 tone gives, so
    // real decoded audio arrived and not silence.
    EXPECT_GT (loader.audio.getMagnitude (0, 88200), 0.1f);

    EXPECT_EQ (loader.sampleInfo.name, "Amen Loop");
    EXPECT_EQ (loader.sampleInfo.fileName, "SampleData/Sample00 (Amen Loop).wav"); // the entry name
    EXPECT_EQ (loader.sampleInfo.loopMode, "Forward");
    // 12 comes from the padded "  12" in the XML.
    EXPECT_EQ (loader.sampleInfo.loopStart, 12);
    EXPECT_EQ (loader.sampleInfo.loopEnd, 88199);
    EXPECT_EQ (loader.sampleInfo.sliceMarkers, (std::vector<int> { 0, 22050, 66150 }));
}

TEST (RenoiseInstrumentLoader, AudioBeforeTheFirstMarkerIsInNoSlice)
{
    RnTempDir tmp;
    // Frames 0 to 9999 lie before the first marker: slices start at 10000/100000 = 0.1 and
    // 50000/100000 = 0.5, and no slice covers 0 to 0.1.
    auto file = rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "10000", "50000" })), rn_wav (1, 100000));

    RenoiseInstrumentLoader loader;
    ASSERT_TRUE (loader.load (file)) << loader.errorMessage;
    rn_expectSlices (loader, { 0.1, 0.5 }, { 0.5, 1.0 });
}

TEST (RenoiseInstrumentLoader, MarkerElementsAndTheirTextForms)
{
    // Element names match regardless of case; a marker's first SamplePosition counts,
    // a marker without one gives nothing; text converts like C's atoi, saturating.
    const juce::String markers =
        "<SliceMarker><SamplePosition>100</SamplePosition><SamplePosition>999</SamplePosition></SliceMarker>"
        "<SliceMarker><Other>5</Other></SliceMarker>"
        "<slicemarker><sampleposition>  -7xyz</sampleposition></slicemarker>"
        "<NotAMarker><SamplePosition>3</SamplePosition></NotAMarker>"
        "<SliceMarker><SamplePosition>junk</SamplePosition></SliceMarker>"
        "<SliceMarker><SamplePosition>99999999999999999999</SamplePosition></SliceMarker>"
        "<SliceMarker><SamplePosition>-99999999999999999999</SamplePosition></SliceMarker>";

    RnTempDir tmp;
    auto file = rn_writeInstrument (tmp, rn_instrumentXml (markers), rn_wav (1, 1000));

    RenoiseInstrumentLoader loader;
    ASSERT_TRUE (loader.load (file)) << loader.errorMessage;
    // Read in order: 100 from the first SamplePosition, nothing from the marker holding only
    // Other, -7 from "  -7xyz", nothing from NotAMarker, 0 from "junk", and the saturated int
    // bounds from the 20-digit texts.
    EXPECT_EQ (loader.sampleInfo.sliceMarkers,
               (std::vector<int> { 100, -7, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min() }));

    // Used in document order as they are, without sorting or range checks.
    ASSERT_EQ (loader.sliceStarts.size(), 5u);
    // 100 / 1000 frames = 0.1.
    EXPECT_DOUBLE_EQ (loader.sliceStarts[0], 0.1);
    // Slice 0 ends at the next marker, -7, giving -7/1000 = -0.007, which lies before its own
    // start.
    EXPECT_DOUBLE_EQ (loader.sliceEnds[0], -0.007);
    // The saturated maximum divided by 1000 frames, far past 1.0.
    EXPECT_DOUBLE_EQ (loader.sliceStarts[3], std::numeric_limits<int>::max() / 1000.0);
    // The last slice ends at 1.0 even though it starts at the minimum int divided by 1000.
    EXPECT_DOUBLE_EQ (loader.sliceEnds[4], 1.0);
}

TEST (RenoiseInstrumentLoader, CIntegerConversion)
{
    struct Case { const char* text; int expected; };
    // "- 5" gives 0 because the sign must be followed directly by a digit. "1e5" gives 1 and "3.9"
    // gives 3 because conversion stops at the first non-digit. "2147483648" and "-2147483649"
    // clamp to the int range instead of wrapping.
    const Case cases[] = {
        { "42", 42 }, { "  42abc", 42 }, { "+8", 8 }, { "-8", -8 }, { "abc", 0 }, { "", 0 },
        { "- 5", 0 }, { "\n\t 17", 17 }, { "2147483647", 2147483647 }, { "2147483648", 2147483647 },
        { "-2147483648", std::numeric_limits<int>::min() }, { "-2147483649", std::numeric_limits<int>::min() },
        { "1e5", 1 }, { "3.9", 3 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RenoiseInstrumentLoader::parseCInteger (c.text), c.expected) << '"' << c.text << '"';
}

TEST (RenoiseInstrumentLoader, SamplesTagWithAttributesAndCaseOfElementNames)
{
    // The Samples tag carries an attribute, and sample, NAME and sliceMARKERS use other cases.
    // There is no XML declaration, and the section is still found and read.
    const juce::String xml = "<RenoiseInstrument><Samples count=\"1\"><sample><NAME>x</NAME><sliceMARKERS>"
                             + rn_markersXml ({ "0", "500" }) + "</sliceMARKERS></sample></Samples></RenoiseInstrument>";
    RnTempDir tmp;
    RenoiseInstrumentLoader loader;
    ASSERT_TRUE (loader.load (rn_writeInstrument (tmp, xml, rn_wav (1, 1000)))) << loader.errorMessage;
    EXPECT_EQ (loader.sampleInfo.name, "x");
    rn_expectSlices (loader, { 0.0, 0.5 }, { 0.5, 1.0 });
}

TEST (RenoiseInstrumentLoader, AudioEntryIsPickedByNameAndDecodedByContent)
{
    const auto xml = rn_text (rn_instrumentXml (rn_markersXml ({ "0", "100" })));
    juce::FlacAudioFormat flac;
    RnTempDir tmp;

    // Entries in archive order, the entry expected to be chosen, and its frame count.
    struct Case { std::vector<RnEntry> entries; juce::String expectedEntry; int frames; };
    const std::vector<Case> cases = {
        // FLAC under SampleData; a description file there is never audio.
        { { { "Instrument.xml", xml }, { "SampleData/notes.xml", rn_text ("<x/>") },
            { "SampleData/Sample00.flac", rn_audioBytes (flac, 2, 4000) } }, "SampleData/Sample00.flac", 4000 },
        // No extension: the "SampleData" in the name is enough; the format comes from the data.
        { { { "Instrument.xml", xml }, { "SampleData/Sample00", rn_wav (1, 300) } }, "SampleData/Sample00", 300 },
        // The extension does not decide the format either, and its case does not matter.
        { { { "readme.txt", rn_text ("hello") }, { "Instrument.xml", xml }, { "loop.MP3", rn_wav (1, 200) } }, "loop.MP3", 200 },
        // Directory order: the first candidate wins.
        { { { "Instrument.xml", xml }, { "a.AIF", rn_wav (1, 111) }, { "b.wav", rn_wav (1, 222) } }, "a.AIF", 111 },
    };

    int n = 0;

    for (const auto& c : cases)
    {
        // Each case gets its own file (case0.xrni, case1.xrni, and so on) in the shared folder.
        auto file = tmp.write ("case" + juce::String (n++) + ".xrni", rn_zipBytes (c.entries));
        RenoiseInstrumentLoader loader;
        ASSERT_TRUE (loader.load (file)) << loader.errorMessage;
        // fileName reports the chosen archive entry, whatever the XML's FileName says.
        EXPECT_EQ (loader.sampleInfo.fileName, c.expectedEntry);
        EXPECT_EQ (loader.lengthInSamples, c.frames) << c.expectedEntry;
        EXPECT_EQ (loader.audio.getNumSamples(), c.frames) << c.expectedEntry;
    }
}

TEST (RenoiseInstrumentLoader, EmptySampleLoadsWithoutSlices)
{
    RnTempDir tmp;
    RenoiseInstrumentLoader loader;
    // rn_wav (1, 0) is a header-only WAV. With zero length, the markers 0 and 10 yield no slices,
    // but the load still succeeds.
    ASSERT_TRUE (loader.load (rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "10" })), rn_wav (1, 0))))
        << loader.errorMessage;
    EXPECT_EQ (loader.lengthInSamples, 0);
    EXPECT_TRUE (loader.sliceStarts.empty());
    EXPECT_TRUE (loader.sliceEnds.empty());
}

TEST (RenoiseInstrumentLoader, Recognition)
{
    RnTempDir tmp;
    // The nested case shows that any entry ending in .xml, in any case and folder, qualifies, so
    // this one-entry archive is enough.
    const auto zipWithInstrument = rn_zipBytes ({ { "Instrument.xml", rn_text ("<x/>") } });
    // A directory named like an instrument, which must be refused.
    tmp.dir.getChildFile ("folder.xrni").createDirectory();

    struct Case { juce::File file; bool expected; };
    // The extension matches xrni in any case. .zip and .xrni.bak are refused despite identical
    // contents. An archive without an XML entry, a non-archive, a missing path, a directory and a
    // default File all give false.
    const Case cases[] = {
        { tmp.write ("loop.xrni", zipWithInstrument), true },
        { tmp.write ("loop.XRNI", zipWithInstrument), true },
        { tmp.write ("nested.Xrni", rn_zipBytes ({ { "Something/my instrument.XML", rn_text ("<x/>") } })), true },
        { tmp.write ("loop.zip", zipWithInstrument), false },
        { tmp.write ("loop.xrni.bak", zipWithInstrument), false },
        { tmp.write ("noxml.xrni", rn_zipBytes ({ { "Sample.wav", rn_wav (1, 10) } })), false },
        { tmp.write ("notzip.xrni", rn_text ("this is not an archive at all")), false },
        { tmp.dir.getChildFile ("missing.xrni"), false },
        { tmp.dir.getChildFile ("folder.xrni"), false },
        { juce::File(), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (RenoiseInstrumentLoader::isRenoiseInstrument (c.file), c.expected) << c.file.getFullPathName();
}

// Files named like an instrument that are no archive, or whose directory record would
// make the ZIP reader take in the whole file, are refused after reading their first
// bytes and at most their last megabyte. The large parts are holes, so the files cost
// no disk space, though reading them counts.
TEST (RenoiseInstrumentLoader, HostileArchivesAreRefusedBeforeTheZipReaderReadsThemWhole)
{
    RnTempDir tmp;
    constexpr juce::int64 size = 24 * 1024 * 1024;

    // Writes head at the start, seeks to size minus the tail and writes the tail there. The gap is
    // never written, so it reads back as zeros and takes no space where the file system keeps
    // sparse files.
    const auto sparse = [&tmp] (const char* name, const juce::MemoryBlock& head, const juce::MemoryBlock& tail)
    {
        const auto file = tmp.file (name);
        std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (head.getData()), (std::streamsize) head.getSize());
        out.seekp ((std::streamoff) (size - (juce::int64) tail.getSize()));
        out.write (static_cast<const char*> (tail.getData()), (std::streamsize) tail.getSize());
        return file;
    };

    // An end record naming its directory at the given offset.
    const auto endRecord = [] (juce::uint32 directoryOffset)
    {
        juce::MemoryOutputStream out;
        out.writeInt (0x06054b50);
        out.writeShort (0); out.writeShort (0); out.writeShort (1); out.writeShort (1);
        out.writeInt (46);
        out.writeInt ((int) directoryOffset);
        out.writeShort (0);
        return out.getMemoryBlock();
    };

    // The four bytes a ZIP local header starts with, so each file looks like an archive from its
    // first bytes.
    const juce::MemoryBlock localHeader ("PK\x03\x04", 4);
    const juce::MemoryBlock text ("just some text, not an archive", 30);

    struct Case { const char* what; juce::File file; };
    const Case cases[] = {
        { "text", sparse ("text.xrni", text, text) },
        { "no end record", sparse ("noend.xrni", localHeader, text) },
        { "directory spanning the file", sparse ("span.xrni", localHeader, endRecord (4)) },
        { "directory beyond the end", sparse ("beyond.xrni", localHeader, endRecord (0xfffffff0u)) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Confirms the sparse write produced the full size, so the read bound below means
        // something.
        ASSERT_EQ (c.file.getSize(), size);

        // Counts bytes read by the whole process; the read check below runs only when this gives a
        // non-negative count.
        const auto before = WorkMeters::bytesReadByProcess();
        EXPECT_FALSE (RenoiseInstrumentLoader::isRenoiseInstrument (c.file));

        RenoiseInstrumentLoader loader;
        // These files give the same ZIP-open message as any other non-archive.
        EXPECT_FALSE (loader.load (c.file));
        EXPECT_EQ (loader.errorMessage, "Failed to open as ZIP archive: " + c.file.getFullPathName());

        if (before >= 0)
        {
            // Both calls together must read under 4 MB of the 24 MB file, which leaves room for
            // the head and at most the last megabyte per call.
            EXPECT_LT (WorkMeters::bytesReadByProcess() - before, 4 * 1024 * 1024);
        }
    }
}

TEST (RenoiseInstrumentLoader, EveryFailureHasItsText)
{
    RnTempDir tmp;
    // Two markers and a good WAV, so each case below breaks exactly one step.
    const auto goodXml = rn_instrumentXml (rn_markersXml ({ "0", "100" }));
    const auto wav = rn_wav (1, 1000);
    tmp.dir.getChildFile ("folder.xrni").createDirectory();

    // Writes the given XML with a valid WAV under SampleData, so only the XML can make the load
    // fail.
    const auto instrument = [&] (const juce::String& name, const juce::String& xml)
    {
        return rn_writeInstrument (tmp, xml, wav, "SampleData/Sample00.wav", name);
    };

    struct Case { juce::File file; juce::String expected; };
    // A directory gets the missing-file message, and a ZIP with no entries counts as not opening.
    // "</Samples>" placed before "<Samples>" is a parse failure, not a missing end tag. nomarkers
    // renames the element so that no SliceMarkers exists. In noaudio, SampleData/info.xml is not
    // taken as audio and readme.txt is no candidate. In garbage, the entry is chosen by its name,
    // decoding then fails, and the message names the entry.
    const std::vector<Case> cases = {
        { tmp.dir.getChildFile ("missing.xrni"), "File does not exist: " + tmp.dir.getChildFile ("missing.xrni").getFullPathName() },
        { tmp.dir.getChildFile ("folder.xrni"), "File does not exist: " + tmp.dir.getChildFile ("folder.xrni").getFullPathName() },
        { tmp.write ("notzip.xrni", rn_text ("plain text")), "Failed to open as ZIP archive: " + tmp.dir.getChildFile ("notzip.xrni").getFullPathName() },
        { tmp.write ("emptyzip.xrni", rn_zipBytes ({})), "Failed to open as ZIP archive: " + tmp.dir.getChildFile ("emptyzip.xrni").getFullPathName() },
        { tmp.write ("noinstrument.xrni", rn_zipBytes ({ { "Sample.wav", wav } })), "Instrument.xml not found in archive" },
        { instrument ("emptyxml.xrni", ""), "Instrument.xml is empty" },
        { instrument ("nosamples.xrni", "<RenoiseInstrument><Name>x</Name></RenoiseInstrument>"), "Could not find <Samples> section in XML" },
        { instrument ("noend.xrni", "<RenoiseInstrument><Samples><Sample/>"), "Could not find </Samples> end tag in XML" },
        { instrument ("endfirst.xrni", "</Samples><Samples><Sample/>"), "Failed to parse Samples XML" },
        { instrument ("badsection.xrni", "<Samples><Sample><Name>x</Sample></Samples>"), "Failed to parse Samples XML" },
        { instrument ("nosample.xrni", "<Samples><Other/></Samples>"), "No Sample element found in Samples" },
        { instrument ("nomarkers.xrni", rn_instrumentXml ("").replace ("SliceMarkers", "Markers")), "No SliceMarkers element found" },
        { instrument ("zeromarkers.xrni", rn_instrumentXml ("")), "Not enough slice markers (need at least 2, found 0)" },
        { instrument ("onemarker.xrni", rn_instrumentXml (rn_markersXml ({ "0" }))), "Not enough slice markers (need at least 2, found 1)" },
        { tmp.write ("noaudio.xrni", rn_zipBytes ({ { "Instrument.xml", rn_text (goodXml) }, { "SampleData/info.xml", rn_text ("<a/>") },
                                                    { "readme.txt", rn_text ("x") } })),
          "No audio sample found in archive" },
        { tmp.write ("garbage.xrni", rn_zipBytes ({ { "Instrument.xml", rn_text (goodXml) },
                                                    { "SampleData/Sample00.wav", rn_text (juce::String::repeatedString ("garbage ", 500)) } })),
          "Failed to decode audio sample: SampleData/Sample00.wav" },
    };

    for (const auto& c : cases)
    {
        RenoiseInstrumentLoader loader;
        EXPECT_FALSE (loader.load (c.file)) << c.file.getFileName();
        EXPECT_EQ (loader.errorMessage, c.expected) << c.file.getFileName();
        // A failed load leaves no slices behind.
        EXPECT_TRUE (loader.sliceStarts.empty()) << c.file.getFileName();
    }

    RenoiseInstrumentLoader loader;
    // A default File has an empty path, so the message ends right after the colon and space.
    EXPECT_FALSE (loader.load (juce::File()));
    EXPECT_EQ (loader.errorMessage, "File does not exist: ");
}

TEST (RenoiseInstrumentLoader, ALoadResetsTheEarlierImport)
{
    RnTempDir tmp;
    RenoiseInstrumentLoader loader;
    // The first load fills every field.
    ASSERT_TRUE (loader.load (rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "100" })), rn_wav (1, 1000))));
    // The failure resets the earlier import: audio empty, length 0, sampleRate back to its 44100
    // default, markers cleared.
    EXPECT_FALSE (loader.load (tmp.dir.getChildFile ("missing.xrni")));
    EXPECT_TRUE (loader.sliceStarts.empty());
    EXPECT_EQ (loader.audio.getNumSamples(), 0);
    EXPECT_EQ (loader.lengthInSamples, 0);
    EXPECT_DOUBLE_EQ (loader.sampleRate, 44100.0);
    EXPECT_TRUE (loader.sampleInfo.sliceMarkers.empty());

    ASSERT_TRUE (loader.load (rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "100" })), rn_wav (1, 1000))));
    // A later success clears the errorMessage the failure left.
    EXPECT_TRUE (loader.errorMessage.isEmpty());
}

//==============================================================================
TEST (RenoiseInstrumentLoader, OversizedEntriesFailInsteadOfFillingMemory)
{
    RnTempDir tmp;
    const auto goodXml = rn_text (rn_instrumentXml (rn_markersXml ({ "0", "100" })));

    // A highly compressible entry (a small "bomb"): 8 MB of zeros packs into a few kB.
    juce::MemoryBlock zeros (8 * 1024 * 1024, true);
    // In bombXml, Instrument.xml is the 8 MB of zeros; in bombAudio, the audio entry is, next to a
    // good XML.
    auto bombXml = tmp.write ("bombxml.xrni", rn_zipBytes ({ { "Instrument.xml", zeros }, { "s.wav", rn_wav (1, 10) } }));
    auto bombAudio = tmp.write ("bombaudio.xrni", rn_zipBytes ({ { "Instrument.xml", goodXml }, { "s.wav", zeros } }));
    // Checks that the archive really is small, so the refusal comes from the inflated size against
    // the limit, not from the file's size.
    ASSERT_LT (bombXml.getSize(), 200 * 1024);

    {
        RenoiseInstrumentLoader loader;
        // A 1 MB limit against 8 MB of inflated XML: reading fails with the read message instead
        // of reaching the parser.
        loader.maxXmlBytes = 1024 * 1024;
        EXPECT_FALSE (loader.load (bombXml));
        EXPECT_EQ (loader.errorMessage, "Failed to read Instrument.xml from archive");
    }
    {
        RenoiseInstrumentLoader loader;
        // The audio entry is named s.wav outside SampleData; it is still chosen and then stopped
        // by the 1 MB entry limit.
        loader.maxAudioEntryBytes = 1024 * 1024;
        EXPECT_FALSE (loader.load (bombAudio));
        EXPECT_EQ (loader.errorMessage, "Failed to read audio sample from archive");
    }
    {
        // Exactly at the limit is still fine.
        RenoiseInstrumentLoader loader;
        // A limit equal to the XML's byte count still loads, so the limit is inclusive.
        loader.maxXmlBytes = (juce::int64) goodXml.getSize();
        EXPECT_TRUE (loader.load (rn_writeInstrument (tmp, goodXml.toString(), rn_wav (1, 1000)))) << loader.errorMessage;
    }
}

TEST (RenoiseInstrumentLoader, HeaderClaimingGigabytesIsRefused)
{
    // A WAV of a few bytes whose data chunk claims almost 4 GB (2 G frames of mono
    // 16-bit): refused before a buffer of that size is made.
    auto wav = rn_wav (1, 16);
    auto* bytes = static_cast<juce::uint8*> (wav.getData());
    int dataChunk = -1;

    // The scan starts at byte 12, past the RIFF id, its size and the WAVE id; i + 8 keeps both the
    // chunk id and the four size bytes after it inside the block.
    for (int i = 12; i + 8 <= (int) wav.getSize(); ++i)
        if (memcmp (bytes + i, "data", 4) == 0) { dataChunk = i; break; }

    ASSERT_GE (dataChunk, 0);
    const juce::uint32 huge = 0xFFFFFFF0u;
    // The data chunk's size field follows its id; 0xFFFFFFF0 bytes at 2 bytes per mono frame claim
    // about 2 G frames.
    memcpy (bytes + dataChunk + 4, &huge, 4);

    RnTempDir tmp;
    auto file = rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "100" })), wav, "SampleData/Sample00.wav");

    RenoiseInstrumentLoader loader;
    EXPECT_FALSE (loader.load (file));
    EXPECT_EQ (loader.errorMessage, "Failed to decode audio sample: SampleData/Sample00.wav");
    // The refused load keeps no partial buffer.
    EXPECT_EQ (loader.audio.getNumSamples(), 0);

    // The same limit applies to frames times channels.
    RenoiseInstrumentLoader small;
    // 2 channels times 1000 frames = 2000 samples: 1999 refuses and 2000 loads, so the limit
    // counts frames times channels and is inclusive.
    small.maxDecodedSamples = 1999;
    EXPECT_FALSE (small.load (rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "100" })), rn_wav (2, 1000), "s.wav", "b.xrni")));
    EXPECT_EQ (small.errorMessage, "Failed to decode audio sample: s.wav");
    small.maxDecodedSamples = 2000;
    // Reuses b.xrni written just above; only the limit has changed.
    EXPECT_TRUE (small.load (tmp.dir.getChildFile ("b.xrni"))) << small.errorMessage;
}

TEST (RenoiseInstrumentLoader, RandomMutationsNeverCrash)
{
    RnTempDir tmp;
    const auto xml = rn_text (rn_instrumentXml (rn_markersXml ({ "0", "300", "700" })));
    // One seed is deflated and one is stored at level 0, so mutations hit both compressed streams
    // and raw WAV and XML bytes.
    const std::vector<juce::MemoryBlock> seeds = {
        rn_zipBytes ({ { "Instrument.xml", xml, 9 }, { "SampleData/Sample00.wav", rn_wav (1, 1000), 9 } }),
        rn_zipBytes ({ { "Instrument.xml", xml, 0 }, { "SampleData/Sample00.wav", rn_wav (2, 500), 0 } }),
    };

    // A fixed seed repeats the same mutation sequence on every run.
    juce::Random rng (20240611);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (4);
    int iterations = 0, loaded = 0;

    // A fixed share of the mutations always runs, so what is checked does not depend on
    // the machine's speed; the rest runs while the time allows.
    const int alwaysRun = 500;

    // At least 500 mutations run, and beyond that up to 3000 while the 4 seconds last.
    for (; iterations < alwaysRun || (iterations < 3000 && std::chrono::steady_clock::now() < deadline); ++iterations)
    {
        // A copy, so each mutation starts from an intact seed.
        juce::MemoryBlock data = seeds[(size_t) rng.nextInt ((int) seeds.size())];
        auto* bytes = static_cast<juce::uint8*> (data.getData());
        const int size = (int) data.getSize();

        switch (rng.nextInt (4))
        {
            case 0: // a few random bytes
                // One to eight bytes replaced at random positions.
                for (int k = 1 + rng.nextInt (8); --k >= 0;)
                    bytes[rng.nextInt (size)] = (juce::uint8) rng.nextInt (256);
                break;
            case 1: // a 32-bit field set to an extreme
            {
                // size - 4 keeps the four-byte write inside the block.
                const int at = rng.nextInt (size - 4);
                const juce::uint32 v = rng.nextBool() ? 0xFFFFFFFFu : (juce::uint32) rng.nextInt();
                memcpy (bytes + at, &v, 4);
                break;
            }
            case 2: // truncated
                // Cuts the block to between 0 and size - 1 bytes; bytes is not used after this.
                data.setSize ((size_t) rng.nextInt (size));
                break;
            default: // a run of zeros
            {
                const int at = rng.nextInt (size);
                // A run of 1 to 64 zeros, clipped at the block's end.
                memset (bytes + at, 0, (size_t) juce::jmin (size - at, 1 + rng.nextInt (64)));
                break;
            }
        }

        // The iteration number makes a new file each time, as rn_writeQuickly's comment asks.
        const auto file = tmp.dir.getChildFile ("fuzz" + juce::String (iterations) + ".xrni");
        rn_writeQuickly (file, data);

        // The result is ignored; the check only has to return.
        RenoiseInstrumentLoader::isRenoiseInstrument (file);
        RenoiseInstrumentLoader loader;
        // Low limits keep the memory of any accepted mutant bounded and give the checks below
        // fixed numbers.
        loader.maxDecodedSamples = 1 << 20;
        loader.maxAudioEntryBytes = 1 << 22;
        loader.maxXmlBytes = 1 << 22;

        if (loader.load (file))
        {
            ++loaded;
            // A success must respect the decoded-sample limit and have paired start and end
            // vectors.
            EXPECT_LE ((juce::int64) loader.audio.getNumChannels() * loader.audio.getNumSamples(), loader.maxDecodedSamples);
            EXPECT_EQ (loader.sliceStarts.size(), loader.sliceEnds.size());
        }
        else
        {
            // Every failure carries a message.
            EXPECT_FALSE (loader.errorMessage.isEmpty());
        }
    }

    std::printf ("[ fuzz ] %d mutations, %d loaded\n", iterations, loaded);
    // At least one mutant must still load, so the loop also reaches the decode and slice code, not
    // only early refusals.
    EXPECT_GT (loaded, 0);
}

TEST (RenoiseInstrumentLoader, NestingDepthOfTheSamplesSection)
{
    // The XML parser descends one call per element level: a section nested a million
    // deep once overflowed the loader thread's stack. Such a section fails like any
    // unparsable one; ordinary descriptions, however many elements they hold, still load.
    const auto nested = [] (int levels)
    {
        juce::MemoryOutputStream text;
        text << "<Samples><Sample><SliceMarkers>" << rn_markersXml ({ "0", "500" }) << "</SliceMarkers>";
        for (int i = 0; i < levels; ++i) text << "<a>";
        for (int i = 0; i < levels; ++i) text << "</a>";
        text << "</Sample></Samples>";
        return text.toString();
    };

    juce::String manySiblings;
    // 5000 self-closing Extra elements whose attribute values hold "/>" and ">", each followed by
    // a Pair. Passed as sampleExtra, they sit in the first Sample before its SliceMarkers.
    for (int i = 0; i < 5000; ++i)
        manySiblings << "<Extra note=\"a/>b\" other='>'/><Pair>" << i << "</Pair>";

    struct Case { const char* what; juce::String xml; bool loads; };
    const std::vector<Case> cases = {
        { "a million levels", nested (1000000), false },
        { "a thousand levels", nested (1000), false },
        { "ten levels", nested (10), true },
        { "thousands of siblings, tag characters in attribute values",
          rn_instrumentXml (rn_markersXml ({ "0", "500" }), manySiblings), true },
    };

    RnTempDir tmp;
    int n = 0;

    for (const auto& c : cases)
    {
        RenoiseInstrumentLoader loader;
        // Each case has its own file (n0.xrni, n1.xrni, and so on) and the audio entry s.wav.
        const bool loaded = loader.load (rn_writeInstrument (tmp, c.xml, rn_wav (1, 1000), "s.wav", "n" + juce::String (n++) + ".xrni"));
        EXPECT_EQ (loaded, c.loads) << c.what << ": " << loader.errorMessage;

        if (c.loads)
        {
            EXPECT_EQ (loader.sampleInfo.sliceMarkers, (std::vector<int> { 0, 500 })) << c.what;
        }
        else
        {
            // A section that is too deep reports the same parse failure as a malformed one.
            EXPECT_EQ (loader.errorMessage, "Failed to parse Samples XML") << c.what;
        }
    }
}

//==============================================================================
// Long samples are decoded piece by piece: the pieces must join up exactly, and a loader
// thread that has been asked to stop gives up instead of decoding to the end.
TEST (RenoiseInstrumentLoader, LongSampleDecodesWholeAndStopsWhenAsked)
{
    RnTempDir tmp;
    constexpr int frames = 200003; // several decoding pieces and a ragged end
    auto wavBytes = rn_wav (2, frames);
    auto file = rn_writeInstrument (tmp, rn_instrumentXml (rn_markersXml ({ "0", "100000" })), wavBytes);

    juce::WavAudioFormat wav;
    // Reference decode straight from the same bytes with JUCE's WAV reader; the MemoryInputStream
    // does not copy wavBytes, and the reader deletes the stream.
    std::unique_ptr<juce::AudioFormatReader> direct (
        wav.createReaderFor (new juce::MemoryInputStream (wavBytes, false), true));
    ASSERT_NE (direct, nullptr);
    juce::AudioBuffer<float> expected (2, frames);
    // Reads all frames of both channels into expected in one pass.
    direct->read (&expected, 0, frames, 0, true, true);

    for (bool stopFirst : { false, true })
    {
        RenoiseInstrumentLoader loader;
        // stopFirst selects whether the loader thread is asked to stop; in that case the load must
        // report failure.
        const bool ok = loadOnThread (loader, file, stopFirst);

        if (stopFirst)
        {
            EXPECT_FALSE (ok);
            continue;
        }

        ASSERT_TRUE (ok) << loader.errorMessage;
        ASSERT_EQ (loader.audio.getNumSamples(), frames);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (loader.audio.getSample (ch, i), expected.getSample (ch, i)) << ch << " " << i;
    }
}

// An instrument's audio entry whose few compressed kilobytes describe more audio than
// one sample may take (hundreds of megabytes of WAV, or a FLAC of 268 M frames) is
// refused as undecodable from its first bytes, without inflating or decoding it; one
// that fits loads.
TEST (RenoiseInstrumentLoader, EntriesBeyondTheSampleBudgetAreRefusedUnread)
{
    RnTempDir tmp;
    const auto xml = rn_instrumentXml (rn_markersXml ({ "0", "100" }));

    // 48 MB of silent 16-bit stereo WAV, deflated to a few hundred kilobytes.
    juce::MemoryBlock bigWav = rn_wav (2, 1);
    {
        // rn_wav (2, 1) ends with one 4-byte frame; everything before those 4 bytes is taken as
        // the header, which ends with the data chunk's size field.
        auto* bytes = static_cast<char*> (bigWav.getData());
        const size_t header = bigWav.getSize() - 4;   // one frame of 2 x 16 bits
        const juce::uint32 dataBytes = 48u * 1024 * 1024;
        // The header followed by 48 MB of zeros, that is silence.
        juce::MemoryBlock wav (header + dataBytes, true);
        memcpy (wav.getData(), bytes, header);
        auto* w = static_cast<unsigned char*> (wav.getData());
        // The RIFF size counts everything after the first 8 bytes: header - 8 plus the data.
        const juce::uint32 riff = (juce::uint32) (header - 8) + dataBytes;
        for (int i = 0; i < 4; ++i)
        {
            w[4 + i] = (unsigned char) (riff >> (8 * i));
            // Little-endian writes at offset 4 (RIFF size) and at header - 4 (data chunk size).
            w[header - 4 + (size_t) i] = (unsigned char) (dataBytes >> (8 * i));
        }
        bigWav = std::move (wav);
    }

    ConstantFlac::Spec longFlac;
    longFlac.channels = 1;
    longFlac.blockSize = 65535;
    longFlac.blocks = 4096;   // 268 M frames in about 60 KB
    longFlac.sampleRate = 192000;

    ConstantFlac::Spec shortFlac = longFlac;
    // Two blocks of 65535 frames = 131070, the count checked for the case that loads.
    shortFlac.blocks = 2;

    struct Case { const char* what; juce::MemoryBlock audio; juce::int64 budget; bool loads; };
    // The WAV holds 48 MiB / 2 bytes = 25,165,824 samples, over its 8 M budget. Both FLACs are
    // measured against the default budget.
    const Case cases[] = {
        { "WAV beyond", std::move (bigWav), (juce::int64) 8 * 1024 * 1024, false },
        { "FLAC beyond", ConstantFlac::make (longFlac), RenoiseInstrumentLoader::defaultMaxDecodedSamples, false },
        { "FLAC within", ConstantFlac::make (shortFlac), RenoiseInstrumentLoader::defaultMaxDecodedSamples, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The entry ends in .bin and lies under SampleData, so it is chosen by folder and decoded
        // by content. The archive name is the case label without spaces.
        const auto file = rn_writeInstrument (tmp, xml, c.audio, "SampleData/Sample00.bin", juce::String (c.what).removeCharacters (" ") + ".xrni");

        RenoiseInstrumentLoader loader;
        loader.maxDecodedSamples = c.budget;
        bool ok = false;
        // Peak memory growth during the load; the check below runs only when this is non-negative.
        const auto growth = PeakMemory::growthDuring ([&] { ok = loader.load (file); });

        EXPECT_EQ (ok, c.loads) << loader.errorMessage;
        if (growth >= 0)
        {
            // 32 MB is below the 48 MB of inflated WAV, so refusal must come before the entry is
            // inflated whole.
            EXPECT_LT (growth, 32ll * 1024 * 1024);
        }

        if (c.loads)
            EXPECT_EQ (loader.audio.getNumSamples(), 2 * 65535);
        else
            EXPECT_EQ (loader.errorMessage, "Failed to decode audio sample: SampleData/Sample00.bin");
    }
}

// The audio entry is decoded as it is inflated: whatever the entry holds, the load holds
// little more than the decoded audio. A WAV whose header lies beyond the first 64 KB (after
// a large chunk) loads without its encoded bytes being held too, and an entry of zeros,
// which no decoder takes, is refused after its first bytes.
TEST (RenoiseInstrumentLoader, AudioEntriesAreDecodedAsTheyAreInflated)
{
    RnTempDir tmp;
    const auto xml = rn_instrumentXml (rn_markersXml ({ "0", "100" }));
    constexpr juce::uint32 frames = 16u * 1024 * 1024;   // 16-bit mono: 32 MiB encoded, 64 MiB decoded
    constexpr juce::uint32 junkBytes = 70 * 1024;

    juce::MemoryBlock lateHeader;
    {
        juce::MemoryOutputStream out (lateHeader, false);
        // Writes the low bytes of v, least significant first, the given count of them.
        const auto le = [&out] (juce::uint32 v, int bytes) { for (int i = 0; i < bytes; ++i) out.writeByte ((char) (v >> (8 * i))); };
        out.write ("RIFF", 4);
        // RIFF size: 4 for WAVE, plus the JUNK chunk (8 + 70 KiB), the fmt chunk (8 + 16) and the
        // data chunk (8 + frames x 2).
        le (4 + (8 + junkBytes) + (8 + 16) + (8 + frames * 2), 4);
        out.write ("WAVEJUNK", 8);
        le (junkBytes, 4);
        // 70 KiB of zeros push the fmt chunk past the first 64 KB.
        out.writeRepeatedByte (0, junkBytes);
        out.write ("fmt ", 4);
        le (16, 4);
        // fmt fields: PCM format 1, mono, 44100 Hz, byte rate 88200 = 44100 x 2, block align 2, 16
        // bits.
        le (1, 2); le (1, 2); le (44100, 4); le (88200, 4); le (2, 2); le (16, 2);
        out.write ("data", 4);
        le (frames * 2, 4);
        for (juce::uint32 i = 0; i < frames; ++i)
            le (0x1000, 2);
    }

    struct Case { const char* what; juce::MemoryBlock audio; bool loads; long long maxGrowth; };
    const Case cases[] = {
        { "header after a large chunk", std::move (lateHeader), true, 64ll * 1024 * 1024 * 5 / 4 + 4 * 1024 * 1024 },
        { "zeros", juce::MemoryBlock (64 * 1024 * 1024, true), false, 8ll * 1024 * 1024 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = rn_writeInstrument (tmp, xml, c.audio, "SampleData/Sample00.wav",
                                              juce::String (c.what).removeCharacters (" ") + ".xrni");

        RenoiseInstrumentLoader loader;
        bool ok = false;
        const auto growth = PeakMemory::growthDuring ([&] { ok = loader.load (file); });

        ASSERT_EQ (ok, c.loads) << loader.errorMessage;
        if (c.loads)
        {
            ASSERT_EQ (loader.audio.getNumSamples(), (int) frames);
            // 0x1000 / 32768 = 0.125 in the last frame, showing decoding reached the end.
            EXPECT_EQ (loader.audio.getSample (0, (int) frames - 1), 0x1000 / 32768.0f);
        }
        else
        {
            EXPECT_EQ (loader.errorMessage, "Failed to decode audio sample: SampleData/Sample00.wav");
        }

        // The thread sanitizer's shadow of the decoded audio counts in the peak several
        // times over; the other builds hold what the audio holds.
       #if defined (__SANITIZE_THREAD__)
        juce::ignoreUnused (growth);
       #else
        // Checked only when the growth measurement is non-negative.
        if (growth >= 0)
        {
            EXPECT_LT (growth, c.maxGrowth);
        }
       #endif
    }
}
