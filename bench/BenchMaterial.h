#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Pieces shared by the benchmarks that compare with a command-line tool on a WAV file.

// A seeded white-noise source in [-1, 1): the same sequence on every run.
struct BenchNoise
{
    explicit BenchNoise (juce::uint64 seed) : state (seed) {}

    double operator()()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double) (state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }

    juce::uint64 state;
};

// Writes the buffer as a 16-bit WAV file at the given rate.
inline void writeBenchWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    juce::WavAudioFormat format;
    if (std::unique_ptr<juce::AudioFormatWriter> writer { format.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                                  (unsigned int) buffer.getNumChannels(), 16, {}, 0) })
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

// The installed command-line tool of that name, or a file that does not exist.
inline juce::File findBenchTool (const char* name)
{
    for (const char* dir : { "/usr/bin", "/usr/local/bin", "/bin" })
        if (const auto f = juce::File (dir).getChildFile (name); f.existsAsFile())
            return f;

    return {};
}
