/*
 * Tests the processor's file decoding and loading: tempo guesses from file names and from
 * durations, decoding of each format a JUCE writer produces, installing a decoded file in the
 * slice engine, and the many ways a bad file must fail without changing anything. Real files come
 * from JUCE writers through writeSampleFile, while writeRawWav builds WAV headers by hand so that
 * fields such as the data size, channel count or rate can hold values no writer would emit. The
 * fixture makes a temp folder and stops the processor's timer before each test.
 */
#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "TempFolder.h"
#include "WorkMeters.h"

namespace
{
// Writes a sine of the given length with a JUCE writer of the format the extension names.
bool writeSampleFile (const juce::File& f, int channels, int frames, double rate, int bits = 16)
{
    // The format is picked from the lower-cased extension; an unknown extension returns false
    // before the file is touched.
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = f.getFileExtension().toLowerCase();
    if (ext == ".wav") format = std::make_unique<juce::WavAudioFormat>();
    else if (ext == ".aif" || ext == ".aiff") format = std::make_unique<juce::AiffAudioFormat>();
    else if (ext == ".flac") format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".ogg") format = std::make_unique<juce::OggVorbisAudioFormat>();
    else return false;

    // Deleted first so the new stream does not add to an older file of the same name.
    f.deleteFile();
    auto stream = f.createOutputStream();
    if (stream == nullptr) return false;
    // The last argument is the quality option index: 5 for Ogg, 0 for the others.
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, (unsigned) channels, bits, {}, ext == ".ogg" ? 5 : 0));
    if (writer == nullptr) return false;
    // Released only once the writer exists, so a failed writer leaves the stream with the
    // unique_ptr, which frees it.
    stream.release();

    // Channel ch is a sine whose frequency is scaled by ch + 1 at amplitude 0.5, which is why the
    // decode tests can expect a magnitude above 0.3.
    juce::AudioBuffer<float> b (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, 0.5f * std::sin ((float) i * 0.05f * (float) (ch + 1)));
    return writer->writeFromAudioSampleBuffer (b, 0, frames);
}

// Writes the low byte first, e.g. v = 0x1234 with bytes = 2 gives 0x34 then 0x12.
void putLittleEndian (juce::MemoryOutputStream& out, juce::uint32 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte ((char) ((v >> (8 * i)) & 0xff));
}

// A hand-made PCM WAV header with the given fields, followed by dataBytes bytes of audio.
void writeRawWav (const juce::File& f, int channels, int rate, int bits, juce::uint32 claimedDataBytes, int dataBytes)
{
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    // The RIFF size counts what follows its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8
    // for the data chunk header make 36, plus the bytes actually written, not the claimed ones.
    putLittleEndian (out, 36 + (juce::uint32) dataBytes, 4);
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    putLittleEndian (out, 16, 4);
    putLittleEndian (out, 1, 2);
    putLittleEndian (out, (juce::uint32) channels, 2);
    putLittleEndian (out, (juce::uint32) rate, 4);
    // Byte rate, e.g. 44100 * 2 * 16 / 8 = 176400 for 16-bit stereo.
    putLittleEndian (out, (juce::uint32) (rate * channels * bits / 8), 4);
    putLittleEndian (out, (juce::uint32) (channels * bits / 8), 2);
    putLittleEndian (out, (juce::uint32) bits, 2);
    out.write ("data", 4);
    // claimedDataBytes may be far larger than dataBytes, so the header can describe audio the file
    // does not hold.
    putLittleEndian (out, claimedDataBytes, 4);
    for (int i = 0; i < dataBytes; ++i)
        out.writeByte ((char) (i & 0x7f));
    f.replaceWithData (out.getData(), out.getDataSize());
}

struct FileLoadingFixture : ::testing::Test
{
    TempFolder temp { "kavrol-fileload-" };
    KavrolAudioProcessor processor;
    FileLoadingFixture() { processor.stopTimer(); }
};
} // namespace

//==============================================================================
TEST (FileLoadingTempo, FromFileNames)
{
    // Below 100, as in 90bpm and 99bpm_201, and for an overflowing run of digits the table expects
    // 0, while leading zeros and a number after a later "bpm" are still read.
    const std::pair<const char*, double> cases[] = {
        { "break_170bpm.wav", 170 },  { "loop-bpm-174.wav", 174 },   { "BPM_128_drums.wav", 128 },
        { "120 bpm 90.aif", 120 },    { "90bpm.wav", 0 },            { "bpm", 0 },
        { "drums.wav", 0 },           { "x bpm_bpm140.wav", 140 },   { "bpm150.wav", 150 },
        { "99bpm_201.wav", 0 },       { "200BPM.wav", 200 },         { "100-bpm.wav", 100 },
        { "bpm99999999999999999999.wav", 0 }, { "0000140bpm.wav", 140 }, { "", 0 },
    };
    for (auto [name, expected] : cases)
        EXPECT_DOUBLE_EQ (KavrolAudioProcessor::parseBpmFromFileName (name), expected) << name;
}

TEST (FileLoadingTempo, FromDurations)
{
    // 2.0 s gives 120 and 1.6 s gives 150, as four beats would; 0.9 s must give exactly 133, and
    // zero, negative, very long or non-finite durations give 0.
    const std::pair<double, double> cases[] = {
        { 2.0, 120 }, { 1.6, 150 }, { 0.9, 133 }, { 2.4, 100 }, { 30.0, 128 },
        { 0.0, 0 }, { -1.0, 0 }, { 1000.0, 0 }, { 0.001, 0 },
        { std::numeric_limits<double>::infinity(), 0 }, { std::numeric_limits<double>::quiet_NaN(), 0 },
    };
    for (auto [seconds, expected] : cases)
        EXPECT_DOUBLE_EQ (KavrolAudioProcessor::estimateBpmFromDuration (seconds), expected) << seconds;
}

//==============================================================================
TEST_F (FileLoadingFixture, DecodesEveryWrittenFormat)
{
    const char* names[] = { "a.wav", "a.aiff", "a.flac", "a.ogg" };
    for (auto* name : names)
    {
        SCOPED_TRACE (name);
        const auto f = temp.file (name);
        ASSERT_TRUE (writeSampleFile (f, 2, 22050, 44100.0));
        juce::AudioBuffer<float> b;
        double rate = 0, bpm = -1;
        ASSERT_TRUE (processor.decodeAudioFile (f, b, rate, bpm));
        EXPECT_EQ (b.getNumChannels(), 2);
        // 2048 frames of slack cover what the Ogg encoder adds or drops.
        EXPECT_NEAR (b.getNumSamples(), 22050, 2048); // Ogg may pad or trim a little
        EXPECT_DOUBLE_EQ (rate, 44100.0);
        EXPECT_DOUBLE_EQ (bpm, 0.0); // 0.5 s: no duration guess within 100..200
        EXPECT_GT (b.getMagnitude (0, 0, b.getNumSamples()), 0.3f);
    }
}

TEST_F (FileLoadingFixture, NameTempoWinsOverDuration)
{
    const auto f = temp.file ("kick_bpm150.wav");
    // 88200 frames at 44100 Hz is 2.0 s, so only the name can account for 150.
    ASSERT_TRUE (writeSampleFile (f, 1, 88200, 44100.0)); // 2.0 s would give 120
    juce::AudioBuffer<float> b;
    double rate = 0, bpm = 0;
    ASSERT_TRUE (processor.decodeAudioFile (f, b, rate, bpm));
    EXPECT_DOUBLE_EQ (bpm, 150.0);

    const auto g = temp.file ("plain.wav");
    ASSERT_TRUE (writeSampleFile (g, 1, 88200, 44100.0));
    ASSERT_TRUE (processor.decodeAudioFile (g, b, rate, bpm));
    EXPECT_DOUBLE_EQ (bpm, 120.0);
}

TEST_F (FileLoadingFixture, LoadIntoEngineInstallsSampleTempoSlicesAndPath)
{
    const auto f = temp.file ("mono_96k_bpm140.wav");
    ASSERT_TRUE (writeSampleFile (f, 1, 96000, 96000.0));
    // Set before the load, and the load is expected to keep 12 slices and mirror them in the
    // numSlices parameter.
    processor.sliceEngine.setEvenSlices (12);

    juce::StringArray changes;
    // Counts audioProcessorChanged calls; one load must notify the host exactly once.
    struct L : juce::AudioProcessorListener
    {
        int& n; explicit L (int& c) : n (c) {}
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override { ++n; }
    };
    int hostUpdates = 0;
    L listener (hostUpdates);
    processor.addListener (&listener);

    ASSERT_TRUE (processor.loadAudioFileIntoEngine (f));
    EXPECT_EQ (processor.sliceEngine.currentBuffer.getNumChannels(), 1);
    EXPECT_EQ (processor.sliceEngine.currentBuffer.getNumSamples(), 96000);
    EXPECT_DOUBLE_EQ (processor.sliceEngine.bufferSampleRate, 96000.0);
    EXPECT_NEAR (processor.getRawParameter ("sourceBPM"), 140.0f, 1.0e-3f);
    EXPECT_EQ (processor.sliceEngine.getNumSlices(), 12);
    EXPECT_FLOAT_EQ (processor.getRawParameter ("numSlices"), 12.0f); // kept equal to the engine
    EXPECT_FALSE (processor.getSuppressEvenReslice());
    EXPECT_EQ (processor.loadedFilePath, f.getFullPathName());
    EXPECT_EQ (processor.valueTreeState.state.getProperty ("loadedFile").toString(), f.getFullPathName());
    EXPECT_EQ (hostUpdates, 1);

    // The same path again does not notify the host.
    processor.setLoadedFile (f.getFullPathName());
    EXPECT_EQ (hostUpdates, 1);
    processor.removeListener (&listener);
}

TEST_F (FileLoadingFixture, NoTempoGuessLeavesSourceBpmAlone)
{
    const auto f = temp.file ("short.wav");
    ASSERT_TRUE (writeSampleFile (f, 2, 4410, 44100.0));
    ASSERT_TRUE (processor.loadAudioFileIntoEngine (f));
    // 4410 frames is 0.1 s, which gives no tempo guess, so sourceBPM keeps 120.
    EXPECT_NEAR (processor.getRawParameter ("sourceBPM"), 120.0f, 1.0e-3f);
}

TEST_F (FileLoadingFixture, BadInputFailsAndLeavesEverythingAsItWas)
{
    const auto good = temp.file ("good.wav");
    ASSERT_TRUE (writeSampleFile (good, 2, 4410, 44100.0));
    ASSERT_TRUE (processor.loadAudioFileIntoEngine (good));

    // A valid file cut short.
    const auto truncated = temp.file ("truncated.wav");
    ASSERT_TRUE (writeSampleFile (truncated, 2, 44100, 44100.0));
    {
        juce::MemoryBlock whole;
        truncated.loadFileAsData (whole);
        // Keeps the 44-byte header and 400 bytes of audio while the header still describes a
        // second of stereo audio.
        truncated.replaceWithData (whole.getData(), 44 + 400);
    }
    const auto huge = temp.file ("huge.wav");
    // 0x80000000 bytes of 8-bit mono is 2^31 frames.
    writeRawWav (huge, 1, 44100, 8, 0x80000000u, 64); // claims 2^31 frames
    const auto hugeStereo = temp.file ("huge2.wav");
    // 0xfffffff0 bytes of 16-bit stereo is just under 2^30 frames.
    writeRawWav (hugeStereo, 2, 44100, 16, 0xfffffff0u, 64);
    const auto zeroChannels = temp.file ("zero.wav");
    writeRawWav (zeroChannels, 0, 44100, 16, 64, 64);
    const auto crazyRate = temp.file ("rate.wav");
    // A sample rate of 5 Hz.
    writeRawWav (crazyRate, 1, 5, 16, 64, 64);
    const auto text = temp.file ("text.wav");
    text.replaceWithText ("this is not audio at all, just some words in a file\n");
    const auto empty = temp.file ("empty.wav");
    empty.replaceWithData ("", 0);
    const auto missing = temp.file ("missing.wav");
    const auto badFlac = temp.file ("bad.flac");
    badFlac.replaceWithText ("fLaC but nothing else");

    // The temp folder itself is in the list, so a directory must fail as well.
    for (const auto& f : { truncated, huge, hugeStereo, zeroChannels, crazyRate, text, empty, missing, badFlac, temp.dir })
    {
        SCOPED_TRACE (f.getFileName().toStdString());
        // Outputs with odd shapes and values, so any write made by a failing decode shows up.
        juce::AudioBuffer<float> sentinel (3, 7);
        sentinel.clear();
        double rate = 12.0, bpm = 34.0;
        EXPECT_FALSE (processor.decodeAudioFile (f, sentinel, rate, bpm));
        EXPECT_EQ (sentinel.getNumChannels(), 3);
        EXPECT_EQ (sentinel.getNumSamples(), 7);
        EXPECT_DOUBLE_EQ (rate, 12.0);
        EXPECT_DOUBLE_EQ (bpm, 34.0);

        EXPECT_FALSE (processor.loadAudioFileIntoEngine (f));
        // The engine must still hold good.wav's 4410 stereo frames.
        EXPECT_EQ (processor.sliceEngine.currentBuffer.getNumSamples(), 4410);
        EXPECT_EQ (processor.sliceEngine.currentBuffer.getNumChannels(), 2);
        EXPECT_EQ (processor.loadedFilePath, good.getFullPathName());
    }
}

TEST_F (FileLoadingFixture, StopRequestOfTheCallingThreadEndsTheDecode)
{
    const auto f = temp.file ("long.wav");
    ASSERT_TRUE (writeSampleFile (f, 1, 200000, 44100.0));

    struct Loader : juce::Thread
    {
        KavrolAudioProcessor& p; juce::File file; std::atomic<int> result { -1 };
        Loader (KavrolAudioProcessor& proc, juce::File fl) : juce::Thread ("loader"), p (proc), file (fl) {}
        void run() override
        {
            // The stop request is made before the decode starts, so the decode must see it and
            // return false; result stays -1 only if run never gets this far.
            signalThreadShouldExit();
            juce::AudioBuffer<float> b; double r = 0, bpm = 0;
            result = p.decodeAudioFile (file, b, r, bpm) ? 1 : 0;
        }
    } loader (processor, f);
    loader.startThread();
    // hangGuardMs bounds the wait, so a decode that ignores the request fails the test instead of
    // hanging it.
    ASSERT_TRUE (loader.waitForThreadToExit (WorkMeters::hangGuardMs));
    EXPECT_EQ (loader.result.load(), 0);
}
