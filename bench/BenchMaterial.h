#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <type_traits>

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

// The baseline of the engine benchmarks: one block of the first two channels of `source` read with
// the engine's 4-point cubic interpolation (the same formula, inlined) at a constant
// increment, wrapping at the end, added into `out`; `position` moves on by one block.
// The read position, its four indices and the fraction are worked out once per sample for
// all channels, as the fastest plain reader would.
inline void readBareCubicBlock (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& out,
                                double& position, double increment)
{
    const int n = source.getNumSamples();
    const int blockSize = out.getNumSamples();
    const int numOut = out.getNumChannels();
    const int numIn = source.getNumChannels();
    if (n <= 0 || numIn <= 0 || numOut <= 0)
        return;

    const auto cubic = [] (const float* d, int i0, int i1, int i2, int i3, float t)
    {
        // The engine's cubic, written out here so that the baseline is inlined and bare.
        const float y0 = d[i0], y1 = d[i1], y2 = d[i2], y3 = d[i3];
        const float a1 = 0.5f * y2 - 0.5f * y0;
        const float a2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float a3 = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
        return ((a3 * t + a2) * t + a1) * t + y1;
    };

    const float* left = source.getReadPointer (0);
    const float* right = source.getReadPointer (std::min (1, numIn - 1));
    float* outLeft = out.getWritePointer (0);
    float* outRight = numOut > 1 ? out.getWritePointer (1) : nullptr;

    const auto run = [&] (auto stereo)
    {
        double p = position;
        for (int s = 0; s < blockSize; ++s)
        {
            const int i1 = (int) p;
            const float t = (float) (p - (double) i1);
            const int i0 = i1 > 0 ? i1 - 1 : n - 1;
            const int i2 = i1 + 1 < n ? i1 + 1 : 0;
            const int i3 = i2 + 1 < n ? i2 + 1 : 0;
            outLeft[s] += cubic (left, i0, i1, i2, i3, t);
            if constexpr (decltype (stereo)::value)
                outRight[s] += cubic (right, i0, i1, i2, i3, t);
            p += increment;
            if (p >= (double) n)
                p -= (double) n;
        }
        position = p;
    };

    if (outRight != nullptr)
        run (std::true_type {});
    else
        run (std::false_type {});
}
