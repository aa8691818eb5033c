#include <gtest/gtest.h>
#include "io/AudioFileDecoder.h"
#include "io/ConstantFlac.h"
#include "PeakMemory.h"
#include "TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <sndfile.h>

namespace
{
    constexpr long long MiB = 1024 * 1024;

    // What a reservation the decoder never writes may still add to the resident size: the
    // address sanitizer marks the shadow of every block it hands out and takes back (one
    // byte per eight), so a claimed length costs an eighth of its floats there, and nothing
    // in the other builds.
    long long untouchedReservationCost (juce::int64 samples)
    {
       #if defined (__SANITIZE_ADDRESS__)
        return samples * (long long) sizeof (float) / 8;
       #else
        juce::ignoreUnused (samples);
        return 0;
       #endif
    }

    void putLE (juce::MemoryOutputStream& out, juce::uint32 v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out.writeByte ((char) ((v >> (8 * i)) & 0xff));
    }

    void putBE (juce::MemoryOutputStream& out, juce::uint32 v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i)
            out.writeByte ((char) ((v >> (8 * i)) & 0xff));
    }

    // The head of a PCM WAV whose data chunk claims `dataBytes`.
    juce::MemoryBlock wavHead (int channels, int bits, juce::uint32 dataBytes)
    {
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        putLE (out, 36 + dataBytes, 4);
        out.write ("WAVEfmt ", 8);
        putLE (out, 16, 4);
        putLE (out, 1, 2);
        putLE (out, (juce::uint32) channels, 2);
        putLE (out, 44100, 4);
        putLE (out, (juce::uint32) (44100 * channels * bits / 8), 4);
        putLE (out, (juce::uint32) (channels * bits / 8), 2);
        putLE (out, (juce::uint32) bits, 2);
        out.write ("data", 4);
        putLE (out, dataBytes, 4);
        return out.getMemoryBlock();
    }

    // The head of an AIFF whose COMM chunk claims `frames`.
    juce::MemoryBlock aiffHead (int channels, juce::uint32 frames)
    {
        juce::MemoryOutputStream out;
        out.write ("FORM", 4);
        putBE (out, 46, 4);
        out.write ("AIFFCOMM", 8);
        putBE (out, 18, 4);
        putBE (out, (juce::uint32) channels, 2);
        putBE (out, frames, 4);
        putBE (out, 16, 2);
        out.write ("\x40\x0e\xac\x44\0\0\0\0\0\0", 10);   // 44100 as an 80-bit float
        return out.getMemoryBlock();
    }

    juce::MemoryBlock flac (int channels, int blockSize, juce::int64 blocks, juce::int64 claimed = -1)
    {
        ConstantFlac::Spec spec;
        spec.channels = channels;
        spec.blockSize = blockSize;
        spec.blocks = blocks;
        spec.claimedFrames = claimed;
        spec.sampleRate = 192000;
        return ConstantFlac::make (spec);
    }

    AudioFileDecoder::Limits smallLimits (juce::int64 maxTotalSamples)
    {
        AudioFileDecoder::Limits limits;
        limits.maxTotalSamples = maxTotalSamples;
        return limits;
    }
}

//==============================================================================
// Compressed audio can describe far more audio than its size: a few kilobytes of FLAC
// blocks of constant value hold hours. What would pass the memory budget is refused
// without holding it; what fits decodes exactly, however the header's length lies.
TEST (AudioFileDecoder, CompressedSilenceWithinAndBeyondTheBudget)
{
    TempFolder temp ("kavrol-decoder-");

    struct Case
    {
        const char* what;
        juce::MemoryBlock data;
        AudioFileDecoder::Limits limits;
        bool decodes;
        juce::int64 frames;   // when it decodes
        juce::int64 claimedSamples = 0;   // reserved on the header's word
    };

    const Case cases[] = {
        // 230 M stereo frames at 192 kHz in about 60 KB (1.8 GB of floats)
        { "length beyond the budget", flac (2, 65535, 3515), {}, false, 0 },
        // a stream without a length is stopped where it passes the limit
        { "no length, beyond the limit", flac (2, 65535, 40, 0), smallLimits (1 << 21), false, 0 },
        { "no length, within the limit", flac (2, 4096, 200, 0), smallLimits (1 << 21), true, 200 * 4096 },
        { "length claimed far beyond the audio", flac (2, 4096, 3, 50000000), {}, true, 3 * 4096, 2 * 50000000LL },
        { "exact length", flac (1, 4096, 5), {}, true, 5 * 4096 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = temp.write (juce::String (c.what).replaceCharacter (' ', '_') + ".flac", c.data);

        for (const bool fromMemory : { false, true })
        {
            juce::AudioBuffer<float> buffer (1, 7);
            double rate = -1.0;
            bool ok = false;
            const auto growth = PeakMemory::growthDuring ([&]
            {
                ok = fromMemory ? AudioFileDecoder::decodeMemory (c.data.getData(), c.data.getSize(), c.limits, buffer, rate)
                                : AudioFileDecoder::decodeFile (file, c.limits, buffer, rate);
            });

            ASSERT_EQ (ok, c.decodes) << (fromMemory ? "memory" : "file");
            if (growth >= 0)
            {
                EXPECT_LT (growth, 48 * MiB + untouchedReservationCost (c.claimedSamples)) << (fromMemory ? "memory" : "file");
            }

            if (! c.decodes)
            {
                EXPECT_EQ (buffer.getNumSamples(), 7);   // untouched
                EXPECT_EQ (rate, -1.0);
                continue;
            }

            EXPECT_EQ (rate, 192000.0);
            ASSERT_EQ (buffer.getNumSamples(), (int) c.frames);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                EXPECT_FLOAT_EQ (buffer.getSample (ch, 0), 1000.0f / 32768.0f);
                EXPECT_FLOAT_EQ (buffer.getSample (ch, (int) c.frames - 1), 1000.0f / 32768.0f);
            }
        }
    }
}

// The decoded audio is written once, into the buffer handed out: the load holds little
// more than the decoded sample at its peak (not a second full copy of it).
TEST (AudioFileDecoder, DecodingHoldsLittleMoreThanTheDecodedAudio)
{
    TempFolder temp ("kavrol-decoder-");
    const int channels = 2, frames = 2 * 1024 * 1024;
    const auto file = temp.file ("long.wav");
    {
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, (unsigned) channels, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        juce::AudioBuffer<float> block (channels, 65536);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i, 0.5f * std::sin ((float) i * 0.01f * (float) (ch + 1)));
        for (int written = 0; written < frames; written += block.getNumSamples())
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()));
    }

    juce::AudioBuffer<float> buffer;
    double rate = 0.0;
    bool ok = false;
    const auto growth = PeakMemory::growthDuring ([&] { ok = AudioFileDecoder::decodeFile (file, {}, buffer, rate); });

    ASSERT_TRUE (ok);
    ASSERT_EQ (buffer.getNumSamples(), frames);
    EXPECT_NEAR (buffer.getSample (1, frames - 1), 0.5f * std::sin ((float) (65535) * 0.02f), 1.0e-4f);

    if (growth < 0)
        GTEST_SKIP() << "the peak resident size cannot be reset here";

    const long long decodedBytes = (long long) channels * frames * (long long) sizeof (float);
    EXPECT_LT (growth, decodedBytes * 12 / 10 + MiB);
}

// A stream without a length grows its buffer as the audio comes. Near the limit the last
// growth moves almost all of the audio; the old buffer's pages go back as they are copied,
// so the peak stays near the decoded audio instead of nearly twice it.
TEST (AudioFileDecoder, ALengthlessStreamNearTheLimitHoldsLittleMoreThanItsAudio)
{
    TempFolder temp ("kavrol-decoder-");
    constexpr juce::int64 limit = (juce::int64) 1 << 24;      // 64 MiB of floats
    constexpr int blockSize = 65535, blocks = 128;            // 2 x 8388480 frames, just under it
    const auto data = flac (2, blockSize, blocks, 0);
    const auto file = temp.write ("nolength.flac", data);

    for (const bool fromMemory : { false, true })
    {
        SCOPED_TRACE (fromMemory ? "memory" : "file");
        juce::AudioBuffer<float> buffer;
        double rate = 0.0;
        bool ok = false;
        const auto growth = PeakMemory::growthDuring ([&]
        {
            ok = fromMemory ? AudioFileDecoder::decodeMemory (data.getData(), data.getSize(), smallLimits (limit), buffer, rate)
                            : AudioFileDecoder::decodeFile (file, smallLimits (limit), buffer, rate);
        });

        ASSERT_TRUE (ok);
        const int frames = blockSize * blocks;
        ASSERT_EQ (buffer.getNumSamples(), frames);
        EXPECT_FLOAT_EQ (buffer.getSample (1, frames - 1), 1000.0f / 32768.0f);
        EXPECT_FLOAT_EQ (buffer.getSample (0, frames / 2), 1000.0f / 32768.0f);

        if (growth < 0)
            GTEST_SKIP() << "the peak resident size cannot be reset here";

        const long long decodedBytes = 2ll * frames * (long long) sizeof (float);
        EXPECT_LT (growth, decodedBytes * 5 / 4 + 4 * MiB);
    }
}

// The first bytes of WAV, AIFF and FLAC data say how much audio follows: enough to refuse
// an archive entry before it is read whole.
TEST (AudioFileDecoder, HeadsClaimingMoreThanTheLimits)
{
    const auto limits = smallLimits (1 << 20);   // 1 Mi samples

    struct Case { const char* what; juce::MemoryBlock head; bool beyond; };
    const Case cases[] = {
        { "WAV within", wavHead (2, 16, 2 * 2 * 500000), false },
        { "WAV beyond", wavHead (2, 16, 2 * 2 * 600000), true },
        { "WAV of 8-bit samples beyond", wavHead (1, 8, 1100000), true },
        { "WAV with no channels", wavHead (0, 16, 64), false },
        { "AIFF within", aiffHead (2, 500000), false },
        { "AIFF beyond", aiffHead (2, 600000), true },
        { "FLAC within", flac (2, 4096, 1, 500000), false },
        { "FLAC beyond", flac (2, 4096, 1, 600000), true },
        { "FLAC of unknown length", flac (2, 4096, 1, 0), false },
        { "not audio", juce::MemoryBlock ("PK\x03\x04 something else", 20), false },
        { "WAV cut inside its header", juce::MemoryBlock (wavHead (2, 16, 1u << 30).getData(), 30), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (AudioFileDecoder::headClaimsBeyondLimits (c.head.getData(), c.head.getSize(), limits), c.beyond) << c.what;

    EXPECT_FALSE (AudioFileDecoder::headClaimsBeyondLimits (nullptr, 0, limits));
}

// Every channel of 16-bit and 24-bit files gets exactly the values the library's own
// float reading gives, over the whole range and for lengths that end mid-way through a
// group of frames.
TEST (AudioFileDecoder, SamplesMatchTheLibrarysFloatReading)
{
    TempFolder temp ("kavrol-decoder-");

    struct Case { int channels; int bits; int frames; };
    const Case cases[] = { { 1, 16, 13 }, { 2, 16, 13 }, { 2, 16, 40000 }, { 3, 16, 1001 }, { 2, 24, 1001 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, " + juce::String (c.bits) + " bits, " + juce::String (c.frames) + " frames");
        const auto file = temp.file ("pcm" + juce::String (c.channels) + "_" + juce::String (c.bits) + "_" + juce::String (c.frames) + ".wav");
        {
            // the extremes first, then a ramp through the range
            std::vector<int> values ((size_t) c.frames * (size_t) c.channels);
            for (size_t k = 0; k < values.size(); ++k)
                values[k] = k == 0 ? -32768 : k == 1 ? 32767 : (int) ((k * 7919) % 65536) - 32768;

            SF_INFO info {};
            info.channels = c.channels;
            info.samplerate = 44100;
            info.format = SF_FORMAT_WAV | (c.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
            SNDFILE* out = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
            ASSERT_NE (out, nullptr);
            std::vector<int> scaled (values.size());
            for (size_t k = 0; k < values.size(); ++k)
                scaled[k] = values[k] * 65536 + (c.bits == 24 ? (int) (k % 256) * 256 : 0);
            sf_writef_int (out, scaled.data(), c.frames);
            sf_close (out);
        }

        std::vector<float> expected ((size_t) c.frames * (size_t) c.channels);
        {
            SF_INFO info {};
            SNDFILE* in = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
            ASSERT_NE (in, nullptr);
            ASSERT_EQ (sf_readf_float (in, expected.data(), c.frames), c.frames);
            sf_close (in);
        }

        juce::AudioBuffer<float> buffer;
        double rate = 0.0;
        ASSERT_TRUE (AudioFileDecoder::decodeFile (file, {}, buffer, rate));
        ASSERT_EQ (buffer.getNumChannels(), c.channels);
        ASSERT_EQ (buffer.getNumSamples(), c.frames);

        int mismatches = 0;
        for (int i = 0; i < c.frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                if (buffer.getSample (ch, i) != expected[(size_t) i * (size_t) c.channels + (size_t) ch])
                    ++mismatches;
        EXPECT_EQ (mismatches, 0);
    }
}

namespace
{
juce::MemoryBlock encodedNoise (juce::AudioFormat& format, int channels, int frames)
{
    juce::AudioBuffer<float> audio (channels, frames);
    juce::Random random (frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, 0.5f * (random.nextFloat() - 0.5f));
    juce::MemoryBlock data;
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (data, false),
                                                                                 44100.0, (unsigned) channels, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
    }
    return data;
}

// The bytes with a chunk appended whose header claims `claimed` bytes, of which `held` follow.
juce::MemoryBlock withChunk (juce::MemoryBlock data, bool bigEndian, juce::uint32 claimed, int held)
{
    juce::MemoryOutputStream out;
    out.write ("junk", 4);
    if (bigEndian)
        putBE (out, claimed, 4);
    else
        putLE (out, claimed, 4);
    for (int i = 0; i < held; ++i)
        out.writeByte ('x');
    data.append (out.getData(), out.getDataSize());
    const auto formSize = (juce::uint32) data.getSize() - 8;
    for (int i = 0; i < 4; ++i)
        data[4 + i] = (char) ((formSize >> (bigEndian ? 24 - 8 * i : 8 * i)) & 0xff);
    return data;
}
} // namespace

// The decoder reads files through the same library, from its own reads of the file: files
// whose chunks after the audio are damaged (claiming more than the file holds, or cut
// off in their header) decode, or are refused, just as the library reading the file
// itself decides, with the same samples.
TEST (AudioFileDecoder, DamagedChunksAfterTheAudioAreReadAsTheLibraryReadsTheFile)
{
    TempFolder temp ("kavrol-decoder-");
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    const auto plainWav = encodedNoise (wav, 2, 5000);
    const auto plainAiff = encodedNoise (aiff, 2, 5000);
    auto cutHeader = plainWav;
    cutHeader.append ("jun", 3);

    struct Case { const char* name; juce::MemoryBlock data; };
    const Case cases[] = {
        { "claims_past_end.wav", withChunk (plainWav, false, 1 << 20, 10) },
        { "claims_past_end.aiff", withChunk (plainAiff, true, 1 << 20, 10) },
        { "claims_all.wav", withChunk (plainWav, false, 0xfffffff0u, 0) },
        { "odd_unpadded.wav", withChunk (plainWav, false, 3, 3) },
        { "cut_chunk_header.wav", cutHeader },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = temp.write (c.name, c.data);

        std::vector<float> expected;
        SF_INFO info {};
        bool libraryReads = false;
        if (SNDFILE* in = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info))
        {
            expected.resize ((size_t) info.frames * (size_t) info.channels);
            libraryReads = sf_readf_float (in, expected.data(), info.frames) == info.frames && sf_error (in) == SF_ERR_NO_ERROR;
            sf_close (in);
        }

        juce::AudioBuffer<float> buffer;
        double rate = 0.0;
        ASSERT_EQ (AudioFileDecoder::decodeFile (file, {}, buffer, rate), libraryReads);
        if (! libraryReads)
            continue;

        ASSERT_EQ (buffer.getNumChannels(), info.channels);
        ASSERT_EQ ((sf_count_t) buffer.getNumSamples(), info.frames);
        int mismatches = 0;
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            for (int ch = 0; ch < info.channels; ++ch)
                if (buffer.getSample (ch, i) != expected[(size_t) i * (size_t) info.channels + (size_t) ch])
                    ++mismatches;
        EXPECT_EQ (mismatches, 0);
    }
}

namespace
{
// An inflating stream (as an archive entry gives) that counts the bytes it delivers.
struct CountingInflater : juce::InputStream
{
    explicit CountingInflater (const juce::MemoryBlock& plain)
    {
        {
            juce::MemoryOutputStream out (packed, false);
            juce::GZIPCompressorOutputStream zip (out, 9, juce::GZIPCompressorOutputStream::windowBitsRaw);
            zip.write (plain.getData(), plain.getSize());
        }
        inflater = std::make_unique<juce::GZIPDecompressorInputStream> (
            new juce::MemoryInputStream (packed, false), true, juce::GZIPDecompressorInputStream::deflateFormat,
            (juce::int64) plain.getSize());
    }

    juce::int64 getTotalLength() override { return inflater->getTotalLength(); }
    bool isExhausted() override { return inflater->isExhausted(); }
    juce::int64 getPosition() override { return inflater->getPosition(); }
    bool setPosition (juce::int64 p) override { return inflater->setPosition (p); }
    int read (void* dest, int bytes) override
    {
        const auto n = inflater->read (dest, bytes);
        delivered += juce::jmax (0, n);
        return n;
    }

    juce::MemoryBlock packed;
    std::unique_ptr<juce::GZIPDecompressorInputStream> inflater;
    juce::int64 delivered = 0;
};
} // namespace

// Audio decoded from an inflating stream, which is read as the decoder asks and rewound
// by inflating again, gives what the same bytes give in memory, for every format the
// library reads, and passes through a few times the stream at most.
TEST (AudioFileDecoder, AStreamDecodesAsTheSameBytesInMemory)
{
    TempFolder temp ("kavrol-decoder-");
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flacFormat;
    juce::OggVorbisAudioFormat ogg;

    juce::MemoryBlock mp3;
    {
        const auto file = temp.file ("noise.mp3");
        SF_INFO info {};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SNDFILE* out = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
        ASSERT_NE (out, nullptr);
        std::vector<float> samples (2 * 20000);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin (0.03f * (float) (i / 2));
        sf_writef_float (out, samples.data(), 20000);
        sf_close (out);
        ASSERT_TRUE (file.loadFileAsData (mp3));
    }

    struct Case { const char* name; juce::MemoryBlock data; };
    const Case cases[] = {
        { "WAV with a chunk after the audio", withChunk (encodedNoise (wav, 2, 30000), false, 64, 64) },
        { "AIFF", encodedNoise (aiff, 2, 30000) },
        { "FLAC", encodedNoise (flacFormat, 2, 30000) },
        { "Ogg Vorbis", encodedNoise (ogg, 2, 30000) },
        { "MP3", mp3 },
        { "FLAC without a length", flac (2, 4096, 10, 0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> expected;
        double expectedRate = 0.0;
        ASSERT_TRUE (AudioFileDecoder::decodeMemory (c.data.getData(), c.data.getSize(), {}, expected, expectedRate));

        CountingInflater stream (c.data);
        juce::AudioBuffer<float> buffer;
        double rate = 0.0;
        ASSERT_TRUE (AudioFileDecoder::decodeStream (stream, (juce::int64) c.data.getSize(), {}, buffer, rate));
        EXPECT_EQ (rate, expectedRate);
        ASSERT_EQ (buffer.getNumChannels(), expected.getNumChannels());
        ASSERT_EQ (buffer.getNumSamples(), expected.getNumSamples());

        int mismatches = 0;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (buffer.getSample (ch, i) != expected.getSample (ch, i))
                    ++mismatches;
        EXPECT_EQ (mismatches, 0);
        EXPECT_LE (stream.delivered, 8 * (juce::int64) c.data.getSize());
        std::printf ("[ stream ] %s: %.2f times its length read\n", c.name, (double) stream.delivered / (double) c.data.getSize());
    }
}
