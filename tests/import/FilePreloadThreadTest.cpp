/*
 * Tests the file preload thread by building real files on disk: plain and sparse WAVs, Renoise
 * instrument ZIPs and OP-1 AIFF kits. Each test runs a FilePreloadThread on one file, pumps the
 * message loop until its callback hands over a PreloadResult, and checks the audio, tempo, slice
 * positions and trees it carries. Before some loads, SlicePersistence stores remembered positions
 * and trees under the file's content key, so the tests can check which source wins. Other tests
 * check that nothing is delivered once exit is requested, that a stop cuts a long read short, and
 * the static grid and tempo helpers.
 */
#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "import/FilePreloadThread.h"
#include "import/SlicePersistence.h"
#include "processor/KavrolAudioProcessor.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace
{
    // A 16-bit WAV of a quiet ramp.
    void writeWav_preload (const juce::File& file, int channels, int numSamples, double rate)
    {
        // Each sample is 0.5 * ((i + c * 7) % 100) / 100, a sawtooth from 0 to 0.495 with channel
        // c shifted by 7 samples; for example i = 10 on channel 1 gives 17 / 100 * 0.5 = 0.085.
        juce::AudioBuffer<float> buffer (channels, numSamples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, 0.5f * (float) ((i + c * 7) % 100) / 100.0f);

        // FileOutputStream appends to an existing file, so the old file is removed first to make
        // the WAV start at byte zero.
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> out (new juce::FileOutputStream (file));
        juce::WavAudioFormat wav;
        // 16-bit PCM with no metadata; the writer takes ownership of the stream only when it is
        // created, so the stream is released below only after the null check has passed.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out.get(), rate, (unsigned int) channels, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        out.release();
        // The writer flushes the header and data when it is destroyed at the end of the function.
        writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
    }

    // Round-trips a mono WAV through a temporary file to get its bytes in memory; the temporary
    // file is deleted before returning.
    juce::MemoryBlock wavBytes_preload (int numSamples, double rate)
    {
        auto tmp = juce::File::createTempFile (".wav");
        writeWav_preload (tmp, 1, numSamples, rate);
        juce::MemoryBlock mb;
        tmp.loadFileAsData (mb);
        tmp.deleteFile();
        return mb;
    }

    // A Renoise instrument: "Instrument.xml" with slice markers and the sample as WAV.
    void writeRenoiseInstrument_preload (const juce::File& file, const std::vector<int>& markers, int numSamples)
    {
        // Each marker becomes one SamplePosition element inside SliceMarkers, in the order given.
        juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RenoiseInstrument doc_version=\"22\">"
                           "<Name>Loop</Name><SampleGenerator><Samples><Sample><Name>Loop</Name><SliceMarkers>";
        for (auto m : markers)
            xml << "<SliceMarker><SamplePosition>" << m << "</SamplePosition></SliceMarker>";
        xml << "</SliceMarkers></Sample></Samples></SampleGenerator></RenoiseInstrument>";

        juce::ZipFile::Builder builder;
        // The MemoryInputStream copies the UTF-8 bytes (last argument true), so the string may go
        // away before the archive is written; the builder owns the stream.
        builder.addEntry (new juce::MemoryInputStream (xml.toRawUTF8(), xml.getNumBytesAsUTF8(), true), 9, "Instrument.xml", juce::Time::getCurrentTime());
        auto audio = wavBytes_preload (numSamples, 44100.0);
        // The audio entry is stored uncompressed (level 0), and the XML above is compressed at
        // level 9.
        builder.addEntry (new juce::MemoryInputStream (audio, true), 0, "SampleData/Sample00 (Loop).wav", juce::Time::getCurrentTime());

        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (builder.writeToStream (out, nullptr));
    }

    // Writes the low `bytes` bytes of v, most significant first, as AIFF requires; v = 18 with 4
    // bytes gives 00 00 00 12.
    void writeBigEndian_preload (juce::MemoryOutputStream& out, juce::uint32 v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.writeByte ((char) ((v >> (8 * i)) & 0xff));
    }

    // An OP-1 drum kit: an AIFF whose "APPL" chunk carries "op-1" and the JSON block.
    void writeOP1Kit_preload (const juce::File& file, const juce::String& json, int numSamples)
    {
        // Holds everything that follows the FORM size field, starting with the form type, so its
        // size becomes that field.
        juce::MemoryOutputStream body;
        body.write ("AIFF", 4);
        body.write ("COMM", 4);
        // 18 is the COMM body length: 2 bytes of channels, 4 of frames, 2 of bits and 10 of sample
        // rate.
        writeBigEndian_preload (body, 18, 4);
        writeBigEndian_preload (body, 1, 2);                       // channels
        writeBigEndian_preload (body, (juce::uint32) numSamples, 4);
        writeBigEndian_preload (body, 16, 2);                      // bits
        const unsigned char rate44100[10] = { 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 };
        // These ten bytes finish the 18-byte COMM body.
        body.write (rate44100, 10);

        juce::MemoryOutputStream appl;
        appl.write ("op-1", 4);
        appl << json;
        // Pads with spaces to at least 8100 bytes and to an even length, so the chunk needs no
        // AIFF pad byte; "op-1" plus a short JSON string becomes exactly 8100 bytes.
        while (appl.getDataSize() < 8100 || (appl.getDataSize() & 1) != 0)
            appl.writeByte (' ');
        body.write ("APPL", 4);
        writeBigEndian_preload (body, (juce::uint32) appl.getDataSize(), 4);
        body.write (appl.getData(), appl.getDataSize());

        body.write ("SSND", 4);
        // The SSND size counts the 8 bytes of offset and block size plus 2 bytes per mono 16-bit
        // sample; 44100 samples give 88208.
        writeBigEndian_preload (body, (juce::uint32) (8 + numSamples * 2), 4);
        writeBigEndian_preload (body, 0, 4);
        writeBigEndian_preload (body, 0, 4);
        // Big-endian 16-bit ramp values (i % 200) * 50, from 0 up to 9950.
        for (int i = 0; i < numSamples; ++i)
            writeBigEndian_preload (body, (juce::uint32) ((i % 200) * 50), 2);

        juce::MemoryOutputStream whole;
        whole.write ("FORM", 4);
        // The FORM size excludes the 8 bytes of "FORM" and the size field itself.
        writeBigEndian_preload (whole, (juce::uint32) body.getDataSize(), 4);
        whole.write (body.getData(), body.getDataSize());
        ASSERT_TRUE (file.replaceWithData (whole.getData(), whole.getDataSize()));
    }

    // A WAV header announcing a huge 16-bit stereo sample over a sparse file: instant
    // to make, long to read in full.
    void writeSparseWav_preload (const juce::File& file, juce::uint32 dataBytes)
    {
        // A 44-byte canonical RIFF/WAVE header; MemoryOutputStream writes ints and shorts
        // little-endian, which RIFF expects.
        juce::MemoryOutputStream header;
        header.write ("RIFF", 4);
        // The RIFF size counts the 36 header bytes after this field plus the data.
        header.writeInt ((int) (36 + dataBytes));
        header.write ("WAVEfmt ", 8);
        header.writeInt (16);
        // Format 1 (PCM), 2 channels, then byte rate 44100 * 4 and block align 4, because a stereo
        // 16-bit frame is 4 bytes.
        header.writeShort (1);
        header.writeShort (2);
        header.writeInt (44100);
        header.writeInt (44100 * 4);
        header.writeShort (4);
        header.writeShort (16);
        header.write ("data", 4);
        header.writeInt ((int) dataBytes);

        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        out.write (header.getData(), header.getDataSize());
        // Seeking to the last two data bytes and writing one short makes the file 44 + dataBytes
        // long without writing the gap, which stays a hole where the file system supports sparse
        // files.
        ASSERT_TRUE (out.setPosition (44 + (juce::int64) dataBytes - 2));
        out.writeShort (0);
    }

    // Counts deliveries as well as keeping the last result, so a test can catch a second callback.
    struct LoadOutcome
    {
        std::shared_ptr<PreloadResult> result;
        int deliveries = 0;
    };

    // Starts a preload, waits on the message loop for the first callback, then stops and destroys
    // the thread the way its owner does.
    LoadOutcome runLoad_preload (KavrolAudioProcessor& processor, SlicePersistence& persistence,
                                 const juce::File& file, int sliceCount, juce::int64 requestId)
    {
        LoadOutcome outcome;
        auto thread = std::make_unique<FilePreloadThread> (processor.makeFileDecoder(), persistence, file, sliceCount,
                                                           [&outcome] (std::shared_ptr<PreloadResult> r)
                                                           {
                                                               outcome.result = std::move (r);
                                                               ++outcome.deliveries;
                                                           },
                                                           requestId);
        // Each load begins with startThread and ends with signalThreadShouldExit and destruction.
        thread->startThread();

        WorkMeters::pumpUntil ([&outcome] { return outcome.deliveries > 0; });

        // As the owner does: ask, wait, and never kill; the destructor waits for the rest.
        thread->signalThreadShouldExit();
        thread.reset();
        // Runs the loop 20 ms longer so that a late second delivery would still be counted before
        // the outcome is returned.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return outcome;
    }

    // n + 1 evenly spaced positions from 0 to 1; n = 4 gives 0, 0.25, 0.5, 0.75, 1.
    std::vector<float> grid_preload (int n)
    {
        std::vector<float> v;
        for (int i = 0; i <= n; ++i)
            v.push_back ((float) i / (float) n);
        return v;
    }
}

// root is initialised from sandbox.root, which is correct only because sandbox is declared before
// it; every test shares this processor and persistence.
class FilePreloadTest : public ::testing::Test
{
protected:
    SliceFolderSandbox sandbox { "kavrol_preload_" };
    const juce::File root = sandbox.root;
    KavrolAudioProcessor processor;
    SlicePersistence persistence;

    // Saves immediately instead of waiting for the scheduled save, so the next load already finds
    // the remembered data; the key must be 32 characters long.
    void remember (const juce::File& f, std::vector<float> positions, juce::ValueTree state, juce::ValueTree custom = {})
    {
        auto key = SlicePersistence::computeContentKey (f);
        ASSERT_EQ (key.length(), 32);
        persistence.scheduleSave (key, positions, state, custom);
        ASSERT_TRUE (persistence.saveNow());
    }
};

TEST_F (FilePreloadTest, EvenGridAndBarTempo)
{
    // Any count below 2, negative included, gives the two-point grid; 8 gives nine points 0.125
    // apart.
    EXPECT_EQ (FilePreloadThread::makeEvenGrid (0), (std::vector<float> { 0.0f, 1.0f }));
    EXPECT_EQ (FilePreloadThread::makeEvenGrid (1), (std::vector<float> { 0.0f, 1.0f }));
    EXPECT_EQ (FilePreloadThread::makeEvenGrid (-3), (std::vector<float> { 0.0f, 1.0f }));
    EXPECT_EQ (FilePreloadThread::makeEvenGrid (8), (std::vector<float> { 0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f }));

    struct Case { double seconds; double bpm; };
    // Seconds to expected BPM: 2 s is one 4-beat bar at 120, and 5 s is 48 at one bar, doubled to
    // 96 at two bars; 1 s is always too fast, 4 s is 60, and 30 s or more, like 0 s, gives 0.
    const Case cases[] = { { 2.0, 120.0 }, { 5.0, 96.0 }, { 1.0, 0.0 }, { 4.0, 60.0 }, { 30.0, 0.0 }, { 45.0, 0.0 }, { 0.0, 0.0 } };

    for (auto& c : cases)
        EXPECT_DOUBLE_EQ (FilePreloadThread::estimateBpmFromBars ((juce::int64) (c.seconds * 48000.0), 48000.0), c.bpm) << c.seconds;

    // A zero sample rate gives 0 instead of a tempo.
    EXPECT_EQ (FilePreloadThread::estimateBpmFromBars (1000, 0.0), 0.0);
}

TEST_F (FilePreloadTest, ResultsForATableOfInputs)
{
    auto tempoWav = root.getChildFile ("break_140bpm.wav");
    // The tempo comes from the name: expected BPM is 140, and 4 slices give the even grid.
    writeWav_preload (tempoWav, 2, 44100, 44100.0);

    auto rememberedWav = root.getChildFile ("remembered.wav");
    // A mono file at 22050 Hz that remembers four positions, a SampleState tree and onset settings
    // as custom settings.
    writeWav_preload (rememberedWav, 1, 22050, 22050.0);
    juce::ValueTree sampleState ("SampleState");
    sampleState.setProperty ("numSlices", 3.0, nullptr);
    juce::ValueTree onset ("OnsetSettings");
    onset.setProperty ("method", "Consensus", nullptr);
    remember (rememberedWav, { 0.0f, 0.3f, 0.7f, 1.0f }, sampleState, onset);

    // Remembered settings but only one position: an even grid with the remembered trees.
    auto onePositionWav = root.getChildFile ("one_position.wav");
    writeWav_preload (onePositionWav, 1, 30000, 44100.0);
    // The SampleState tree is remembered but no custom settings, so customSettings must come back
    // invalid.
    remember (onePositionWav, { 0.5f }, sampleState);

    // These three inputs look loadable by extension but are not: text, a .xrni that is not a ZIP,
    // and a folder named like a WAV.
    auto textFile = root.getChildFile ("notes.txt");
    textFile.replaceWithText ("not audio at all");
    auto fakeInstrument = root.getChildFile ("broken.xrni");
    fakeInstrument.replaceWithText ("this is no zip archive");
    auto folder = root.getChildFile ("folder.wav");
    folder.createDirectory();

    struct Case
    {
        const char* what;
        juce::File file;
        int sliceCount;
        bool success;
        std::vector<float> positions;
        // A failed load is expected to return no audio, 44100 as the sample rate, invalid trees
        // and an empty content key.
        double bpm;                    // negative: not checked
        const char* stateType;         // nullptr: invalid tree
        bool customSettings;
        int channels, samples;
        double rate;
    };

    const Case cases[] = {
        { "plain WAV with a tempo in its name", tempoWav, 4, true, grid_preload (4), 140.0, nullptr, false, 2, 44100, 44100.0 },
        { "file with remembered slices", rememberedWav, 4, true, { 0.0f, 0.3f, 0.7f, 1.0f }, -1.0, "SampleState", true, 1, 22050, 22050.0 },
        { "remembered trees, one position", onePositionWav, 1, true, grid_preload (1), -1.0, "SampleState", false, 1, 30000, 44100.0 },
        { "missing path", root.getChildFile ("missing.wav"), 4, false, {}, 0.0, nullptr, false, 0, 0, 44100.0 },
        { "empty path", juce::File(), 4, false, {}, 0.0, nullptr, false, 0, 0, 44100.0 },
        { "folder", folder, 4, false, {}, 0.0, nullptr, false, 0, 0, 44100.0 },
        { "text file", textFile, 4, false, {}, 0.0, nullptr, false, 0, 0, 44100.0 },
        { "non-ZIP .xrni", fakeInstrument, 4, false, {}, 0.0, nullptr, false, 0, 0, 44100.0 },
    };

    // Each case gets its own request id, so a result is matched to its load.
    juce::int64 requestId = 1000;

    for (auto& c : cases)
    {
        ++requestId;
        auto outcome = runLoad_preload (processor, persistence, c.file, c.sliceCount, requestId);
        ASSERT_NE (outcome.result, nullptr) << c.what;
        auto& r = *outcome.result;

        // Even a failed load delivers exactly one result.
        EXPECT_EQ (outcome.deliveries, 1) << c.what;
        EXPECT_EQ (r.requestId, requestId) << c.what;
        EXPECT_EQ (r.file, c.file) << c.what;
        EXPECT_EQ (r.success, c.success) << c.what;
        EXPECT_EQ (r.slicePositions, c.positions) << c.what;
        if (c.bpm >= 0.0)
        {
            EXPECT_DOUBLE_EQ (r.detectedBpm, c.bpm) << c.what;
        }
        EXPECT_EQ (r.sliceState.isValid(), c.stateType != nullptr) << c.what;
        if (c.stateType != nullptr)
        {
            EXPECT_EQ (r.sliceState.getType().toString(), juce::String (c.stateType)) << c.what;
        }
        EXPECT_EQ (r.customSettings.isValid(), c.customSettings) << c.what;
        EXPECT_EQ (r.audio.getNumChannels(), c.channels) << c.what;
        EXPECT_EQ (r.audio.getNumSamples(), c.samples) << c.what;
        EXPECT_DOUBLE_EQ (r.sampleRate, c.rate) << c.what;
        // The content key is filled in only when the load succeeds.
        EXPECT_EQ (r.contentKey, c.success ? SlicePersistence::computeContentKey (c.file) : juce::String()) << c.what;
    }
}

TEST_F (FilePreloadTest, RenoiseInstrumentBringsItsMarkersUnlessSlicesAreRemembered)
{
    // 88200 samples at 44.1 kHz: 2 s, so one bar at 120 BPM.
    auto instrument = root.getChildFile ("Loop.xrni");
    // Markers at 0, 22050 and 66150 in 88200 samples map to 0, 0.25 and 0.75, and the end adds
    // 1.0.
    writeRenoiseInstrument_preload (instrument, { 0, 22050, 66150 }, 88200);

    // The slice count of 4 asked for is overridden: the markers give four positions and numSlices
    // 3.
    auto first = runLoad_preload (processor, persistence, instrument, 4, 7);
    ASSERT_NE (first.result, nullptr);
    auto& r = *first.result;
    ASSERT_TRUE (r.success);
    EXPECT_EQ (r.requestId, 7);
    EXPECT_EQ (r.audio.getNumSamples(), 88200);
    EXPECT_DOUBLE_EQ (r.detectedBpm, 120.0);
    EXPECT_EQ (r.slicePositions, (std::vector<float> { 0.0f, 0.25f, 0.75f, 1.0f }));
    EXPECT_EQ (r.sliceState.getType().toString(), "RenoiseState");
    EXPECT_EQ ((int) r.sliceState["numSlices"], 3);
    EXPECT_EQ (r.contentKey, SlicePersistence::computeContentKey (instrument));

    // Remembered trees without positions are not mixed with the instrument's markers.
    juce::ValueTree state ("SampleState");
    // The remembered SampleState tree is also dropped: the result keeps the instrument's
    // RenoiseState.
    remember (instrument, { 0.2f }, state);
    auto second = runLoad_preload (processor, persistence, instrument, 4, 8);
    ASSERT_NE (second.result, nullptr);
    EXPECT_EQ (second.result->sliceState.getType().toString(), "RenoiseState");
    EXPECT_EQ (second.result->slicePositions, r.slicePositions);

    // Remembered positions win over the markers.
    remember (instrument, { 0.0f, 0.5f, 1.0f }, state);
    // With three remembered positions, both the positions and the SampleState tree replace what
    // the instrument brings.
    auto third = runLoad_preload (processor, persistence, instrument, 4, 9);
    ASSERT_NE (third.result, nullptr);
    EXPECT_EQ (third.result->slicePositions, (std::vector<float> { 0.0f, 0.5f, 1.0f }));
    EXPECT_EQ (third.result->sliceState.getType().toString(), "SampleState");
}

TEST_F (FilePreloadTest, OP1KitBringsItsSlicesAndRememberedTreesReplaceItsState)
{
    // Slots giving s = 0, 11025, 22050 and a last end of 44100 in a 44100-sample kit.
    const juce::String json = "{\"drum_version\":2,\"type\":\"drum\",\"name\":\"kit\",\"octave\":0,"
                              "\"start\":[0,46529028,91268478],\"end\":[47985850,92725300,182204200]}";
    auto kit = root.getChildFile ("kit.aif");
    writeOP1Kit_preload (kit, json, 44100);

    auto first = runLoad_preload (processor, persistence, kit, 4, 21);
    ASSERT_NE (first.result, nullptr);
    ASSERT_TRUE (first.result->success);
    // Three slots give four positions, and the requested count of 4 is not used.
    EXPECT_EQ (first.result->slicePositions, (std::vector<float> { 0.0f, 0.25f, 0.5f, 1.0f }));
    EXPECT_EQ (first.result->sliceState.getType().toString(), "OP1State");
    EXPECT_EQ ((int) first.result->sliceState["numSlices"], 3);

    juce::ValueTree state ("SampleState");
    // Unlike the Renoise case, a single remembered position keeps the kit's positions but still
    // swaps OP1State for the remembered tree.
    remember (kit, { 0.9f }, state);
    auto second = runLoad_preload (processor, persistence, kit, 4, 22);
    ASSERT_NE (second.result, nullptr);
    EXPECT_EQ (second.result->slicePositions, (std::vector<float> { 0.0f, 0.25f, 0.5f, 1.0f }));
    EXPECT_EQ (second.result->sliceState.getType().toString(), "SampleState");
}

TEST_F (FilePreloadTest, NoResultIsPostedOnceTheThreadIsAskedToExit)
{
    int deliveries = 0;
    juce::int64 seenId = -1;
    FilePreloadThread thread (processor.makeFileDecoder(), persistence, root.getChildFile ("x.wav"), 4,
                              [&] (std::shared_ptr<PreloadResult> r) { ++deliveries; seenId = r->requestId; }, 42);

    auto result = std::make_shared<PreloadResult>();
    result->requestId = 42;

    // deliverResult is called on a thread that was never started; the callback runs only once the
    // message loop is pumped.
    thread.deliverResult (result);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (deliveries, 1);
    EXPECT_EQ (seenId, 42);

    thread.signalThreadShouldExit();
    // After the exit request the same result is passed in again, and the count must stay at one.
    thread.deliverResult (result);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (deliveries, 1);
}

TEST_F (FilePreloadTest, StoppingTheLoadOfALongFileEndsItsReadAtOnce)
{
    // About 24 minutes of stereo audio (within the memory budget of a sample) announced
    // over a sparse file: reading all of it takes far longer than a stop, in every build.
    auto longFile = root.getChildFile ("long_170bpm.wav");
    // 240 MiB is 251658240 bytes, or 62914560 stereo frames, about 1427 s at 44.1 kHz; this still
    // fits the uint32 size fields.
    const juce::int64 dataBytes = (juce::int64) 240 * 1024 * 1024;
    writeSparseWav_preload (longFile, (juce::uint32) dataBytes);

    // The stop is measured in bytes read after it, which a busy machine or a sanitizer
    // build does not change, rather than in the time it takes.
    const auto readBefore = WorkMeters::bytesReadByProcess();
    // A negative count means the platform gives no per-process read figures, so the test cannot
    // measure.
    ASSERT_GE (readBefore, 0) << "the system reports no read counts";

    int deliveries = 0;
    auto thread = std::make_unique<FilePreloadThread> (processor.makeFileDecoder(), persistence, longFile, 4,
                                                       [&] (std::shared_ptr<PreloadResult>) { ++deliveries; }, 5);
    thread->startThread();

    // Ask for the stop in the middle of the decode: once a few megabytes are read.
    const juce::int64 underWay = 4 * 1024 * 1024;
    // Waits until 4 MiB more have been read since the start, so the stop lands during the decode;
    // the poll fails rather than hanging.
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return WorkMeters::bytesReadByProcess() - readBefore >= underWay; }));
    thread->signalThreadShouldExit();
    // Read right after the request, so any later reads count against the stop.
    const auto readAtStop = WorkMeters::bytesReadByProcess();

    // The wait is bounded by the hang guard, and a thread that keeps reading fails here instead of
    // blocking the suite.
    ASSERT_TRUE (thread->waitForThreadToExit (WorkMeters::hangGuardMs));
    thread.reset();
    const auto readAfterStop = WorkMeters::bytesReadByProcess() - readAtStop;

    // The decode looks at the request between pieces of at most a few hundred kilobytes,
    // so only the piece in hand is finished; one that did not look would read the
    // remaining hundreds of megabytes.
    EXPECT_LT (readAtStop - readBefore, dataBytes / 2);
    // Under 2 MiB read after the stop allows for the piece in progress and other reads by the
    // process, against more than 100 MiB left to read.
    EXPECT_LT (readAfterStop, (juce::int64) 2 * 1024 * 1024);

    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    // A stopped load posts no result, not even a failed one.
    EXPECT_EQ (deliveries, 0);
}

TEST_F (FilePreloadTest, InstrumentTempoComesOnlyFromItsLengthInBars)
{
    // Every name carries a tempo that a plain file would take; an instrument ignores it.
    struct Case { const char* name; int numSamples; double bpm; };
    const Case cases[] = {
        { "two_seconds_140bpm.xrni", 88200, 120.0 },       // 1 bar
        { "five_seconds_140bpm.xrni", 220500, 96.0 },      // 1 bar gives 48, 2 bars 96
        { "one_second_140bpm.xrni", 44100, 0.0 },          // 240, 480, 960, 1920: all too fast
        { "four_seconds_140bpm.xrni", 176400, 60.0 },      // exactly the lower bound
        { "thirty_seconds_140bpm.xrni", 1323000, 0.0 },    // 30 s or more: no guess
    };

    juce::int64 requestId = 300;

    for (auto& c : cases)
    {
        auto instrument = root.getChildFile (c.name);
        // Markers at 0 and at half the length give positions 0, 0.5 and 1 whatever the file's
        // length.
        writeRenoiseInstrument_preload (instrument, { 0, c.numSamples / 2 }, c.numSamples);

        // Request ids start at 301 and rise by one per case.
        auto outcome = runLoad_preload (processor, persistence, instrument, 3, ++requestId);
        ASSERT_NE (outcome.result, nullptr) << c.name;
        EXPECT_TRUE (outcome.result->success) << c.name;
        EXPECT_EQ (outcome.result->audio.getNumSamples(), c.numSamples) << c.name;
        EXPECT_DOUBLE_EQ (outcome.result->detectedBpm, c.bpm) << c.name;
        EXPECT_EQ (outcome.result->slicePositions, (std::vector<float> { 0.0f, 0.5f, 1.0f })) << c.name;
        EXPECT_EQ (outcome.result->sliceState.getType().toString(), "RenoiseState") << c.name;
        // Each instrument is removed after its case.
        instrument.deleteFile();
    }
}

TEST_F (FilePreloadTest, RememberedTreesReplaceAKitStateEvenWhenInvalid)
{
    const juce::String json = "{\"drum_version\":2,\"type\":\"drum\",\"name\":\"kit\",\"octave\":0,"
                              "\"start\":[0,46529028,91268478],\"end\":[47985850,92725300,182204200]}";
    auto kit = root.getChildFile ("kit2.aif");
    writeOP1Kit_preload (kit, json, 44100);

    // One remembered position, no parameter state, but onset settings.
    juce::ValueTree onset ("OnsetSettings");
    onset.setProperty ("method", "Consensus", nullptr);
    // An empty tree is saved as the state, so the result's slice state becomes invalid, while the
    // onset settings pass through unchanged.
    remember (kit, { 0.4f }, {}, onset);

    auto outcome = runLoad_preload (processor, persistence, kit, 4, 31);
    ASSERT_NE (outcome.result, nullptr);
    ASSERT_TRUE (outcome.result->success);
    EXPECT_EQ (outcome.result->slicePositions, (std::vector<float> { 0.0f, 0.25f, 0.5f, 1.0f }));
    EXPECT_FALSE (outcome.result->sliceState.isValid());   // the kit's "OP1State" is replaced
    // isEquivalentTo compares the type, properties and children, not the identity of the tree.
    EXPECT_TRUE (outcome.result->customSettings.isEquivalentTo (onset));
}

TEST_F (FilePreloadTest, AResultMessageWithoutACallbackDoesNothing)
{
    auto result = std::make_shared<PreloadResult>();
    std::weak_ptr<PreloadResult> watch = result;

    // An empty std::function callback; processing the message must not call it.
    FilePreloadThread thread (processor.makeFileDecoder(), persistence, root.getChildFile ("x.wav"), 4, {}, 3);
    // The message now holds the only strong reference, so once it has been processed the weak
    // pointer expires.
    thread.deliverResult (std::move (result));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    // Delivered and destroyed: the message's share of the result is gone.
    EXPECT_TRUE (watch.expired());
}
