#pragma once

#include "processor/KavrolAudioProcessor.h"

// Shared fixture pieces of the audio callback tests (header-only, everything inline).
namespace kavrol_callback_test
{
struct FakePlayHead : juce::AudioPlayHead
{
    bool hasPosition = true;
    juce::AudioPlayHead::PositionInfo info;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        return info;
    }

    void set (bool playing, double ppq, double bpm = 120.0)
    {
        info.setIsPlaying (playing);
        info.setPpqPosition (ppq);
        info.setBpm (bpm);
    }
};

inline void setParam (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* param = p.valueTreeState.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

// A stereo test sample: a slow ramp per channel, so every slice differs.
inline juce::AudioBuffer<float> makeTestSample (int frames, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, 0.8f * std::sin ((float) i * 0.01f) * (ch == 0 ? 1.0f : 0.5f));
    return b;
}

// A processor prepared like a host does it, with a sample loaded, its timer stopped
// (tests drain the change queue by hand).
inline void prepareProcessor (KavrolAudioProcessor& p, double rate = 44100.0, int block = 512, int frames = 44100)
{
    p.stopTimer();
    p.sliceEngine.loadSample (makeTestSample (frames), 44100.0);
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);
    p.parameterChangeQueue.drain();
}

inline void addNoteOn (juce::MidiBuffer& m, int note, int velocity, int pos = 0)
{
    const juce::uint8 bytes[] = { 0x90, (juce::uint8) note, (juce::uint8) velocity };
    m.addEvent (bytes, 3, pos);
}

inline void addNoteOff (juce::MidiBuffer& m, int note, int pos = 0)
{
    const juce::uint8 bytes[] = { 0x80, (juce::uint8) note, 0 };
    m.addEvent (bytes, 3, pos);
}

inline void addRealtime (juce::MidiBuffer& m, int status, int pos = 0)
{
    const juce::uint8 byte = (juce::uint8) status;
    m.addEvent (&byte, 1, pos);
}

inline bool allFiniteNoDenormals (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const float x = b.getSample (ch, i);
            if (! std::isfinite (x) || std::fpclassify (x) == FP_SUBNORMAL)
                return false;
        }
    return true;
}
} // namespace kavrol_callback_test
