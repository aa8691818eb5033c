// Recorded renders of the whole audio path (processor callback + slice engine) for a table
// of scenarios: each playback mode, each effect alone and together, the sequencer on its
// three clock sources, BREAK with a fixed seed, odd block sizes. Any rework of the render
// must keep every scenario within 1e-4 of the recording, sample by sample.
//
// The recording is compact: every `stride`-th frame exactly, plus per 256-frame chunk the
// sum and the sum of magnitudes of each channel. Setting KAVROL_WRITE_ENGINE_GOLDEN to a
// file name writes a fresh recording there instead of comparing (run once, on purpose).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "processor/AudioCallbackTestHelpers.h"
#include "engine/EngineGoldenData.h"

using namespace kavrol_callback_test;

namespace
{
constexpr double engineGoldenRate = 44100.0;
constexpr int goldenFrames = 44100;
constexpr int goldenStride = 61;
constexpr int goldenChunk = 256;
constexpr float goldenTolerance = 1.0e-4f;

struct GoldenRig
{
    KavrolAudioProcessor p;
    FakePlayHead head;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> out { 2, 4096 };
    double ppq = 0.0;
    double hostBpm = 140.0;
    bool hostOn = false;
    double nextTick = 0.0;
    double tickSamples = 0.0;
    bool clockOn = false;

    void note (int note, int offset) { addNoteOn (midi, note, 100, offset); }
    void set (const char* id, float plain) { setParam (p, id, plain); }
};

// Two seconds of a stereo loop: partials, a decaying kick per half second, a little noise.
juce::AudioBuffer<float> makeGoldenSample()
{
    const int n = 88200;
    juce::AudioBuffer<float> b (2, n);
    juce::uint32 state = 12345u;
    for (int i = 0; i < n; ++i)
    {
        state = state * 1664525u + 1013904223u;
        const double noise = ((double) (state >> 8) / 16777216.0 - 0.5) * 0.05;
        const double t = (double) i / engineGoldenRate;
        const double beat = std::fmod (t, 0.5);
        for (int ch = 0; ch < 2; ++ch)
        {
            const double v = 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * (110.0 + 3.0 * ch) * t)
                             + 0.15 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * t)
                             + 0.4 * std::exp (-beat * 30.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * t)
                             + (ch == 0 ? noise : -noise);
            b.setSample (ch, i, (float) v);
        }
    }
    return b;
}

using Script = std::function<void (GoldenRig&, int start, int size)>;

struct GoldenScenario
{
    const char* name;
    std::vector<int> blockSizes;   // cycled
    std::function<void (GoldenRig&)> setUp;
    Script script;
};

// True when the frame lies in this block; offset receives its place.
bool inBlock (int frame, int start, int size, int& offset)
{
    offset = frame - start;
    return frame >= start && frame < start + size;
}

// A note every `period` frames from frame 0, slices stepping by 5.
Script notesEvery (int period)
{
    return [period] (GoldenRig& r, int start, int size)
    {
        for (int f = ((start + period - 1) / period) * period; f < start + size; f += period)
            r.note (36 + (f / period) * 5 % 16, f - start);
    };
}

// Parameter switches at given frames (applied before the block holding the frame).
Script thenAt (Script first, std::vector<std::tuple<int, const char*, float>> changes)
{
    return [first, changes] (GoldenRig& r, int start, int size)
    {
        for (auto& [frame, id, value] : changes)
            if (int off = 0; inBlock (frame, start, size, off))
                r.set (id, value);
        if (first)
            first (r, start, size);
    };
}

void playMode (GoldenRig& r, int mode)
{
    r.set ("playbackMode", (float) mode);
    r.set ("crossfade", 8.0f);
}

void allEffects (GoldenRig& r)
{
    r.set ("targetBPM", 175.0f);
    r.set ("sequencerEnabled", 1.0f);
    r.set ("sequencerNumSteps", 8.0f);
    r.set ("sequencerSwing", 20.0f);
    r.set ("stutterTimes", 6.0f);
    r.set ("stutterRate", 8.0f);
    r.set ("stutterPitchStart", -4.0f);
    r.set ("stutterPitchEnd", 3.0f);
    r.set ("stutterVolStart", -6.0f);
    r.set ("stutterBraindance", 40.0f);
    r.set ("stretch", 30.0f);
    r.set ("stretchRate", 25.0f);
    r.set ("timestretchBraindance", 50.0f);
    r.set ("tapeStopOnTime", 150.0f);
    r.set ("tapeStopOffTime", 120.0f);
}

Script allEffectsScript()
{
    return thenAt (nullptr, { { 4000, "timestretchEnabled", 1.0f }, { 9000, "tapeStopEnabled", 1.0f },
                              { 16000, "stutterEnabled", 1.0f }, { 21000, "tapeStopEnabled", 0.0f },
                              { 26000, "reverse", 1.0f }, { 30000, "stutterEnabled", 1.0f },
                              { 36000, "timestretchEnabled", 0.0f }, { 40000, "reverse", 0.0f } });
}

Script hostScript()
{
    return [] (GoldenRig& r, int start, int size)
    {
        r.head.set (true, r.ppq, r.hostBpm);
        r.ppq += (double) size / engineGoldenRate * r.hostBpm / 60.0;
        juce::ignoreUnused (start);
    };
}

Script clockScript()
{
    return [] (GoldenRig& r, int start, int size)
    {
        if (start == 0)
            addRealtime (r.midi, 0xFA, 0);
        while (r.nextTick < (double) (start + size))
        {
            addRealtime (r.midi, 0xF8, juce::jmax (0, (int) (r.nextTick - start)));
            r.nextTick += r.tickSamples;
        }
    };
}

std::vector<GoldenScenario> goldenScenarios()
{
    std::vector<GoldenScenario> s;
    const std::vector<int> b512 { 512 };
    const std::vector<int> odd { 1, 37, 333, 511, 7, 1024, 129 };

    s.push_back ({ "looping", b512, [] (GoldenRig& r) { playMode (r, 2); }, notesEvery (8820) });
    s.push_back ({ "looping-reverse-rate", b512, [] (GoldenRig& r) { playMode (r, 2); r.set ("reverse", 1.0f); r.set ("rate", 1.37f); },
                   notesEvery (7000) });
    s.push_back ({ "oneshot-slice", b512, [] (GoldenRig& r) { playMode (r, 0); }, notesEvery (9500) });
    s.push_back ({ "oneshot-sample", b512, [] (GoldenRig& r) { playMode (r, 1); r.set ("rate", 0.71f); }, notesEvery (15000) });
    s.push_back ({ "pingpong", b512, [] (GoldenRig& r) { playMode (r, 3); r.set ("numSlices", 5.0f); }, notesEvery (20000) });
    s.push_back ({ "pingpong-reverse-long-fade", b512, [] (GoldenRig& r) { playMode (r, 3); r.set ("reverse", 1.0f); r.set ("crossfade", 120.0f); },
                   notesEvery (11025) });
    s.push_back ({ "stutter", b512,
                   [] (GoldenRig& r)
                   {
                       playMode (r, 2);
                       r.set ("stutterTimes", 5.0f);
                       r.set ("stutterRate", 6.0f);
                       r.set ("stutterPitchStart", -5.0f);
                       r.set ("stutterPitchEnd", 4.0f);
                       r.set ("stutterVolStart", -12.0f);
                       r.set ("stutterBraindance", 60.0f);
                   },
                   thenAt ([] (GoldenRig& r, int start, int size) { if (int o = 0; inBlock (0, start, size, o)) r.note (40, 0); },
                           { { 6000, "stutterEnabled", 1.0f }, { 30000, "stutterEnabled", 1.0f } }) });
    s.push_back ({ "tape-stop", b512, [] (GoldenRig& r) { playMode (r, 2); r.set ("tapeStopOnTime", 250.0f); r.set ("tapeStopOffTime", 180.0f); },
                   thenAt ([] (GoldenRig& r, int start, int size) { if (int o = 0; inBlock (100, start, size, o)) r.note (41, o); },
                           { { 8000, "tapeStopEnabled", 1.0f }, { 28000, "tapeStopEnabled", 0.0f } }) });
    s.push_back ({ "timestretch", b512,
                   [] (GoldenRig& r)
                   {
                       playMode (r, 2);
                       r.set ("stretch", 20.0f);
                       r.set ("stretchRate", 40.0f);
                       r.set ("timestretchBraindance", 70.0f);
                   },
                   thenAt ([] (GoldenRig& r, int start, int size) { if (int o = 0; inBlock (0, start, size, o)) r.note (38, 0); },
                           { { 3000, "timestretchEnabled", 1.0f }, { 33000, "timestretchEnabled", 0.0f } }) });
    s.push_back ({ "all-effects-sequencer-175", b512, allEffects, allEffectsScript() });
    s.push_back ({ "all-effects-odd-blocks", odd, allEffects, allEffectsScript() });
    s.push_back ({ "sequencer-internal", b512,
                   [] (GoldenRig& r)
                   {
                       r.set ("targetBPM", 160.0f);
                       r.set ("sequencerEnabled", 1.0f);
                       r.set ("sequencerStepDuration", 0.5f);
                       r.set ("sequencerSwing", 35.0f);
                   },
                   thenAt (nullptr, { { 20000, "sequencerRandomize", 1.0f } }) });
    s.push_back ({ "sequencer-host", b512,
                   [] (GoldenRig& r)
                   {
                       r.p.setPlayHead (&r.head);
                       r.set ("sequencerSwing", 25.0f);
                   },
                   hostScript() });
    s.push_back ({ "sequencer-midi-clock", b512,
                   [] (GoldenRig& r)
                   {
                       r.set ("midiSequencing", 2.0f);
                       r.tickSamples = engineGoldenRate * 60.0 / (175.0 * 24.0);
                   },
                   clockScript() });
    s.push_back ({ "sequencer-midi-clock-odd-blocks", odd,
                   [] (GoldenRig& r)
                   {
                       r.set ("midiSequencing", 2.0f);
                       r.tickSamples = engineGoldenRate * 60.0 / (131.0 * 24.0);
                   },
                   clockScript() });
    s.push_back ({ "break-60", b512,
                   [] (GoldenRig& r)
                   {
                       r.set ("targetBPM", 175.0f);
                       r.set ("sequencerEnabled", 1.0f);
                       r.set ("breakAmount", 60.0f);
                   },
                   nullptr });
    s.push_back ({ "break-60-odd-blocks", odd,
                   [] (GoldenRig& r)
                   {
                       r.set ("targetBPM", 175.0f);
                       r.set ("sequencerEnabled", 1.0f);
                       r.set ("breakAmount", 60.0f);
                   },
                   nullptr });
    return s;
}

// Renders one scenario: interleaved stereo, goldenFrames frames.
std::vector<float> renderScenario (const GoldenScenario& sc)
{
    GoldenRig r;
    r.p.stopTimer();
    r.p.sliceEngine.loadSample (makeGoldenSample(), engineGoldenRate);
    r.p.setRateAndBufferSizeDetails (engineGoldenRate, 4096);
    r.p.prepareToPlay (engineGoldenRate, 4096);
    r.p.parameterChangeQueue.drain();
    r.p.breakRandomiser.seed (1234);
    {
        const juce::ScopedLock sl (r.p.sliceEngine.lock);
        r.p.sliceEngine.randomGenerator.seed (4321);
    }
    sc.setUp (r);

    std::vector<float> result;
    result.reserve ((size_t) goldenFrames * 2);
    int start = 0;
    for (size_t k = 0; start < goldenFrames; ++k)
    {
        const int size = juce::jmin (sc.blockSizes[k % sc.blockSizes.size()], goldenFrames - start);
        if (sc.script)
            sc.script (r, start, size);
        r.out.setSize (2, size, false, false, true);
        r.p.processBlock (r.out, r.midi);
        r.midi.clear();
        r.p.parameterChangeQueue.drain();
        for (int i = 0; i < size; ++i)
            for (int ch = 0; ch < 2; ++ch)
                result.push_back (r.out.getSample (ch, i));
        start += size;
    }
    r.p.setPlayHead (nullptr);
    return result;
}

struct Summary
{
    std::vector<float> samples;   // every goldenStride-th frame, both channels
    std::vector<float> sums;      // per chunk and channel: sum, sum of magnitudes
};

Summary summarise (const std::vector<float>& render)
{
    Summary s;
    const int frames = (int) render.size() / 2;
    for (int f = 0; f < frames; f += goldenStride)
        for (int ch = 0; ch < 2; ++ch)
            s.samples.push_back (render[(size_t) (f * 2 + ch)]);
    for (int c = 0; c < frames; c += goldenChunk)
        for (int ch = 0; ch < 2; ++ch)
        {
            double sum = 0.0, mag = 0.0;
            for (int f = c; f < juce::jmin (frames, c + goldenChunk); ++f)
            {
                sum += render[(size_t) (f * 2 + ch)];
                mag += std::abs (render[(size_t) (f * 2 + ch)]);
            }
            s.sums.push_back ((float) sum);
            s.sums.push_back ((float) mag);
        }
    return s;
}

void writeArray (FILE* f, const std::string& name, const std::vector<float>& v)
{
    std::fprintf (f, "inline const float %s[] = {", name.c_str());
    for (size_t i = 0; i < v.size(); ++i)
        std::fprintf (f, "%s%.9g,", i % 12 == 0 ? "\n" : "", (double) v[i]);
    std::fprintf (f, "\n};\n");
}

void writeGolden (const char* path, const std::vector<GoldenScenario>& scenarios)
{
    FILE* f = std::fopen (path, "w");
    ASSERT_NE (f, nullptr);
    std::fprintf (f, "#pragma once\n// Recorded by EngineGoldenTest (KAVROL_WRITE_ENGINE_GOLDEN); do not edit by hand.\n\n"
                     "namespace engine_golden\n{\nstruct Recording\n{\n    const char* name;\n    const float* samples;\n"
                     "    int numSamples;\n    const float* sums;\n    int numSums;\n};\n\n");
    std::vector<std::string> entries;
    for (size_t i = 0; i < scenarios.size(); ++i)
    {
        const auto first = renderScenario (scenarios[i]);
        const auto again = renderScenario (scenarios[i]);
        ASSERT_EQ (first, again) << scenarios[i].name << " does not render the same twice";
        const auto s = summarise (first);
        const auto base = "s" + std::to_string (i);
        writeArray (f, base + "Samples", s.samples);
        writeArray (f, base + "Sums", s.sums);
        entries.push_back ("    { \"" + std::string (scenarios[i].name) + "\", " + base + "Samples, " + std::to_string (s.samples.size())
                           + ", " + base + "Sums, " + std::to_string (s.sums.size()) + " },\n");
    }
    std::fprintf (f, "\ninline const Recording recordings[] = {\n");
    for (auto& e : entries)
        std::fputs (e.c_str(), f);
    std::fprintf (f, "};\n} // namespace engine_golden\n");
    std::fclose (f);
}
} // namespace

TEST (EngineGolden, RendersMatchTheRecording)
{
    const auto scenarios = goldenScenarios();
    if (const char* path = std::getenv ("KAVROL_WRITE_ENGINE_GOLDEN"))
    {
        writeGolden (path, scenarios);
        GTEST_SKIP() << "recording written to " << path;
    }

    for (const auto& sc : scenarios)
    {
        SCOPED_TRACE (sc.name);
        const engine_golden::Recording* rec = nullptr;
        for (const auto& r : engine_golden::recordings)
            if (std::string (r.name) == sc.name)
                rec = &r;
        ASSERT_NE (rec, nullptr) << "no recording";

        const auto render = renderScenario (sc);
        const auto s = summarise (render);
        ASSERT_EQ ((int) s.samples.size(), rec->numSamples);
        ASSERT_EQ ((int) s.sums.size(), rec->numSums);

        int bad = 0;
        for (int i = 0; i < rec->numSamples && bad < 5; ++i)
            if (! (std::abs (s.samples[(size_t) i] - rec->samples[i]) <= goldenTolerance))
            {
                ++bad;
                ADD_FAILURE() << "frame " << (i / 2) * goldenStride << " channel " << i % 2 << ": " << s.samples[(size_t) i]
                              << " recorded " << rec->samples[i];
            }

        // A chunk whose every sample stays within the tolerance keeps both sums within
        // chunk * tolerance (plus float rounding of the stored sums).
        const float sumTolerance = (float) goldenChunk * goldenTolerance + 1.0e-4f;
        for (int i = 0; i < rec->numSums && bad < 5; ++i)
            if (! (std::abs (s.sums[(size_t) i] - rec->sums[i]) <= sumTolerance * juce::jmax (1.0f, std::abs (rec->sums[i]) * 1.0e-5f)))
            {
                ++bad;
                ADD_FAILURE() << "chunk " << (i / 4) << (i % 2 == 0 ? " sum" : " magnitude") << " channel " << (i / 2) % 2 << ": "
                              << s.sums[(size_t) i] << " recorded " << rec->sums[i];
            }

        // The scenario must actually make sound, or it guards nothing.
        float peak = 0.0f;
        for (float x : render)
            peak = juce::jmax (peak, std::abs (x));
        EXPECT_GT (peak, 0.01f);
    }
}
