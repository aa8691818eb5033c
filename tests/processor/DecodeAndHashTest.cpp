#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "TempFolder.h"
#include "import/SlicePersistence.h"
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
