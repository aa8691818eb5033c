#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <vector>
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

// Two seconds of stereo at the given rate: a decaying low thump on every beat at 120 BPM
// over a tone (the material of the engine and audio-callback rows).
inline juce::AudioBuffer<float> makeBenchLoop (double rate)
{
    const int n = (int) (2.0 * rate);
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) i / rate;
            const double beat = std::fmod (t, 0.5);
            b.setSample (ch, i, (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * (110.0 + 3.0 * ch) * t)
                                         + 0.4 * std::exp (-beat * 40.0) * std::sin (juce::MathConstants<double>::twoPi * 60.0 * t)));
        }
    return b;
}

// Drum-like material on a sixteenth grid at the given tempo: kicks (a falling sine), snares
// (tone and noise), closed and open hats (bright noise) and quiet ghost notes, each with
// its own decay, velocities that vary, a little timing drift and a faint noise floor.
// Detectors that do per-bin work only where a bin changes see the load of real drums
// rather than of clean bursts in silence. Quantised to 16 bits as a WAV would be.
inline std::vector<double> makeBenchDrums (double seconds, double rate, double bpm = 124.0, juce::uint64 seed = 2024)
{
    const double twoPi = juce::MathConstants<double>::twoPi;
    const auto length = (size_t) (seconds * rate);
    std::vector<double> samples (length, 0.0);
    BenchNoise noise (seed);

    enum Voice { kick, snare, ghost, hat, openHat };
    // One bar: { step, voice, gain }.
    struct Strike { int step; Voice voice; double gain; };
    static const Strike bar[] = {
        { 0, kick, 1.0 },  { 0, hat, 0.8 },   { 1, hat, 0.35 },  { 2, hat, 0.6 },    { 3, kick, 0.6 },
        { 3, hat, 0.35 },  { 4, snare, 1.0 }, { 4, hat, 0.8 },   { 5, ghost, 0.2 },  { 6, hat, 0.6 },
        { 7, ghost, 0.25 }, { 7, hat, 0.3 },  { 8, kick, 0.9 },  { 8, hat, 0.8 },    { 9, ghost, 0.18 },
        { 10, kick, 0.8 }, { 10, openHat, 0.5 }, { 11, hat, 0.35 }, { 12, snare, 0.95 }, { 12, hat, 0.8 },
        { 13, ghost, 0.2 }, { 14, hat, 0.6 }, { 15, ghost, 0.22 }, { 15, hat, 0.3 },
    };

    const double step = 60.0 / bpm / 4.0;
    const auto strikeLength = (size_t) (0.5 * rate);

    for (size_t k = 0; (double) k * step * rate < (double) length; ++k)
    {
        const double drift = 0.004 * noise();
        const auto at = (size_t) std::max (0.0, ((double) k * step + drift) * rate);

        for (const auto& s : bar)
        {
            if (s.step != (int) (k % 16))
                continue;

            const double gain = s.gain * (0.8 + 0.2 * noise());
            double last = 0.0;
            for (size_t i = 0; i < strikeLength && at + i < length; ++i)
            {
                const double x = (double) i / rate;
                const double n = noise();
                const double bright = n - last;
                last = n;
                double v = 0.0;
                switch (s.voice)
                {
                    case kick:
                        v = 0.9 * std::sin (twoPi * (48.0 * x + 2.2 * (1.0 - std::exp (-x / 0.025)))) * std::exp (-x / 0.14)
                          + 0.3 * n * std::exp (-x / 0.002);
                        break;
                    case snare:
                    case ghost:
                        v = 0.35 * std::sin (twoPi * 185.0 * x) * std::exp (-x / 0.06) + 0.45 * n * std::exp (-x / 0.11)
                          + 0.15 * bright * std::exp (-x / 0.05);
                        break;
                    case hat:     v = 0.35 * bright * std::exp (-x / 0.018); break;
                    case openHat: v = 0.3 * bright * std::exp (-x / 0.16); break;
                }
                samples[at + i] += gain * v;
            }
        }
    }

    for (auto& s : samples)
        s = std::round (juce::jlimit (-1.0, 1.0, s + 0.003 * noise()) * 32767.0) / 32767.0;
    return samples;
}
