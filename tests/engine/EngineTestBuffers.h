#pragma once

#include "engine/SliceEngine.h"

// Sample buffers and rendering shared by the slice engine tests (header-only).
namespace engine_test
{
// A mono ramp of the given length: sample i holds i / length, so any read position can
// be told from the output.
inline juce::AudioBuffer<float> makeRampBuffer (int length)
{
    juce::AudioBuffer<float> b (1, length);
    for (int i = 0; i < length; ++i)
        b.setSample (0, i, (float) i / (float) length);
    return b;
}

// Every sample of every channel at the same value.
inline juce::AudioBuffer<float> makeConstantBuffer (int channels, int length, float value)
{
    juce::AudioBuffer<float> b (channels, length);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, length);
    return b;
}

/** Renders n samples into a fresh cleared buffer and returns it. */
inline juce::AudioBuffer<float> renderSamples (SliceEngine& e, int n, int channels = 2)
{
    juce::AudioBuffer<float> out (channels, n);
    out.clear();
    e.renderBlock (out);
    return out;
}

// Loads a stereo sample of a constant level, prepares the engine at the sample's rate
// and sets a 10 ms crossfade (441 samples at 44.1 kHz).
inline void setUpConstantLevelEngine (SliceEngine& engine, int length, float level, double rate)
{
    engine.loadSample (makeConstantBuffer (2, length, level), rate);
    engine.prepare (rate);
    engine.setCrossfadeSeconds (0.01f);
}
} // namespace engine_test
