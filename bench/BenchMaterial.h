#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/SliceEngine.h"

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

// The baseline of the engine benchmarks: one block of every channel of `source` read with
// the engine's 4-point cubic interpolation at a constant increment, wrapping at the end,
// added into `out`; `position` moves on by one block.
inline void readBareCubicBlock (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& out,
                                double& position, double increment)
{
    const int n = source.getNumSamples();
    const int blockSize = out.getNumSamples();
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
    {
        const float* d = source.getReadPointer (ch);
        float* o = out.getWritePointer (ch);
        double p = position;
        for (int s = 0; s < blockSize; ++s)
        {
            const int i1 = (int) p;
            const float t = (float) (p - (double) i1);
            const int i0 = i1 > 0 ? i1 - 1 : n - 1;
            const int i2 = i1 + 1 < n ? i1 + 1 : 0;
            const int i3 = i2 + 1 < n ? i2 + 1 : 0;
            o[s] += SliceEngine::interpolateCubic (d[i0], d[i1], d[i2], d[i3], t);
            p += increment;
            if (p >= (double) n)
                p -= (double) n;
        }
    }
    position += increment * blockSize;
    while (position >= (double) n)
        position -= (double) n;
}
