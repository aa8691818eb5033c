#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "TempFolder.h"
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "import/SlicePersistence.h"
#include "io/AudioFileDecoder.h"
#include "io/ByteRelay.h"
#include "processor/KavrolAudioProcessor.h"

// Decoding with the content hash computed beside it gives the same audio, tempo guess
// and key as decoding and hashing one after the other; failures leave the outputs alone.
TEST (DecodeAndHash, MatchesDecodeThenHashAndLeavesOutputsAloneOnFailure)
{
    TempFolder folder ("kavrol-decode-hash-");
    const auto wavFile = folder.file ("loop_174bpm.wav");
    {
        juce::AudioBuffer<float> audio (2, 30000);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, 0.5f * std::sin ((float) i * (0.01f + 0.003f * (float) ch)));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (wavFile), 44100.0, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    const auto notAudio = folder.write ("noise.wav", juce::MemoryBlock ("not a wave file at all", 22));

    KavrolAudioProcessor p;
    p.stopTimer();

    juce::AudioBuffer<float> expected;
    double expectedRate = 0.0, expectedBpm = 0.0;
    ASSERT_TRUE (p.decodeAudioFile (wavFile, expected, expectedRate, expectedBpm));

    juce::AudioBuffer<float> buffer;
    double rate = 0.0, bpm = 0.0;
    juce::String key;
    ASSERT_TRUE (p.decodeAndHashAudioFile (wavFile, buffer, rate, bpm, key));
    EXPECT_EQ (key, SlicePersistence::computeContentKey (wavFile));
    EXPECT_EQ (key.length(), 32);
    EXPECT_EQ (rate, expectedRate);
    EXPECT_EQ (bpm, expectedBpm);
    ASSERT_EQ (buffer.getNumSamples(), expected.getNumSamples());
    ASSERT_EQ (buffer.getNumChannels(), expected.getNumChannels());
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (ch), expected.getReadPointer (ch), sizeof (float) * (size_t) buffer.getNumSamples()), 0);

    for (const auto& bad : { notAudio, folder.file ("missing.wav") })
    {
        SCOPED_TRACE (bad.getFileName());
        juce::AudioBuffer<float> untouched (1, 5);
        double r = 7.0, b = 9.0;
        juce::String k ("kept");
        EXPECT_FALSE (p.decodeAndHashAudioFile (bad, untouched, r, b, k));
        EXPECT_EQ (untouched.getNumSamples(), 5);
        EXPECT_EQ (r, 7.0);
        EXPECT_EQ (b, 9.0);
        EXPECT_EQ (k, "kept");
    }
}

namespace
{
juce::MemoryBlock encodedLoop (juce::AudioFormat& format, int channels, int bits, int frames)
{
    juce::AudioBuffer<float> audio (channels, frames);
    juce::Random random (channels * 100 + bits);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, 0.4f * std::sin ((float) i * 0.02f) * (float) std::exp (-(i % 11025) / 3000.0)
                                        + 0.1f * (random.nextFloat() - 0.5f));
    juce::MemoryBlock data;
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (data, false),
                                                                                 44100.0, (unsigned) channels, bits, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
    }
    return data;
}

// A WAV with a chunk of its own after the audio, which the decoder skips over.
juce::MemoryBlock withTrailingChunk (juce::MemoryBlock wav)
{
    const char tail[] = "note\x0a\0\0\0made here.";
    wav.append (tail, 18);
    const auto riffSize = (juce::uint32) wav.getSize() - 8;
    for (int i = 0; i < 4; ++i)
        wav[4 + i] = (char) ((riffSize >> (8 * i)) & 0xff);
    return wav;
}
} // namespace

// The key of a decode with the hash beside it is the MD5 of the whole file, however the
// decoder read the file (from the start to the end, skipping chunks it does not need,
// seeking back, or leaving bytes at the end unread), and the audio is what a plain
// decode gives. A plain WAV is read once: every byte the hash needs came from the
// decoder's own reads.
TEST (DecodeAndHash, TheKeyIsTheMd5OfTheWholeFileHoweverTheDecoderReadsIt)
{
    TempFolder folder ("kavrol-decode-hash-");
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;

    struct Case
    {
        const char* name;
        juce::MemoryBlock data;
        bool readOnce;
    };
    auto oddTail = encodedLoop (wav, 1, 16, 44100);
    oddTail.append ("x", 1);
    const Case cases[] = {
        { "stereo16_long.wav", encodedLoop (wav, 2, 16, 44100 * 8), true },
        { "mono24.wav", encodedLoop (wav, 1, 24, 30001), true },
        { "short.wav", encodedLoop (wav, 1, 16, 100), true },
        { "trailing_chunk.wav", withTrailingChunk (encodedLoop (wav, 2, 16, 44100 * 3)), false },
        { "odd_tail.wav", oddTail, false },
        { "stereo.aiff", encodedLoop (aiff, 2, 16, 44100 * 3), false },
        { "loop.flac", encodedLoop (flac, 2, 16, 44100 * 3), false },
    };

    KavrolAudioProcessor p;
    p.stopTimer();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = folder.write (c.name, c.data);
        const auto md5 = SlicePersistence::computeContentKey (file);   // the file read on its own
        ASSERT_EQ (md5.length(), 32);

        juce::AudioBuffer<float> expected, buffer;
        double expectedRate = 0.0, expectedBpm = 0.0, rate = 0.0, bpm = 0.0;
        juce::String key;
        ASSERT_TRUE (p.decodeAudioFile (file, expected, expectedRate, expectedBpm));
        ASSERT_TRUE (p.decodeAndHashAudioFile (file, buffer, rate, bpm, key));
        EXPECT_EQ (key, md5);
        ASSERT_EQ (buffer.getNumSamples(), expected.getNumSamples());
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            EXPECT_EQ (std::memcmp (buffer.getReadPointer (ch), expected.getReadPointer (ch),
                                    sizeof (float) * (size_t) buffer.getNumSamples()), 0);

        // The decoder's part: what it passes on is the file's start, and for a plain WAV
        // the whole file.
        ByteRelay relay;
        juce::String hashed;
        std::thread hashing ([&] { hashed = SlicePersistence::computeContentKey (file, nullptr, relay); relay.leave(); });
        double r = 0.0;
        juce::AudioBuffer<float> decoded;
        EXPECT_TRUE (AudioFileDecoder::decodeFile (file, {}, decoded, r, &relay));
        const auto relayed = relay.getBytesGiven();
        relay.finish();
        hashing.join();
        EXPECT_EQ (hashed, md5);
        EXPECT_GT (relayed, 0);
        if (c.readOnce)
        {
            EXPECT_EQ (relayed, (juce::int64) c.data.getSize());
        }
    }
}

// A hash whose read of the file never comes back (a stuck device) does not hold up the
// load for longer than the stall limit: the decode returns without a key, and the helper
// is left behind rather than joined; once it does return, it touches nothing of the call.
TEST (DecodeAndHash, AHelperStuckInItsReadIsLeftBehindAfterTheStallLimit)
{
    TempFolder folder ("kavrol-decode-hash-");
    const auto wavFile = folder.file ("stuck.wav");
    {
        juce::AudioBuffer<float> audio (1, 4410);
        audio.clear();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (wavFile), 44100.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, left = false;
    };
    const auto gate = std::make_shared<Gate>();

    KavrolAudioProcessor p;
    p.stopTimer();
    p.contentHashing.stallLimitMs = 200;
    p.contentHashing.hash = [gate] (const juce::File&, const std::function<bool()>&, ByteRelay&)
    {
        std::unique_lock<std::mutex> lock (gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        // Never asks whether to stop; comes back by itself after a while, so a wait
        // without a limit fails here instead of hanging.
        gate->changed.wait_for (lock, std::chrono::seconds (5), [&] { return gate->open; });
        gate->left = true;
        gate->changed.notify_all();
        return juce::String ("0123456789abcdef0123456789abcdef");
    };

    juce::AudioBuffer<float> buffer;
    double rate = 0.0, bpm = 0.0;
    juce::String key ("before");
    EXPECT_TRUE (p.decodeAndHashAudioFile (wavFile, buffer, rate, bpm, key));
    EXPECT_TRUE (key.isEmpty());
    EXPECT_EQ (buffer.getNumSamples(), 4410);

    {
        std::unique_lock<std::mutex> lock (gate->mutex);
        EXPECT_TRUE (gate->entered);
        EXPECT_FALSE (gate->left);   // the call came back while the helper was still stuck
        gate->open = true;
        gate->changed.notify_all();
        EXPECT_TRUE (gate->changed.wait_for (lock, std::chrono::seconds (10), [&] { return gate->left; }));
    }
}
