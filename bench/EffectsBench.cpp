// Render cost of the step sequencer and the engine effects (stutter, tape stop,
// time-stretch) at 175 BPM with 16 steps, beside a plain cubic-read baseline measured
// in the same run. "rtf" is the real-time factor (seconds of audio per second of CPU);
// "xBaseline" is that factor divided by the baseline's.
#include <benchmark/benchmark.h>

#include "engine/SliceEngine.h"

#include <chrono>
#include <cmath>
#include <random>

namespace
{
// Rate, block size and channel count are shared by the baseline and every engine row, so their
// real-time factors compare like for like.
constexpr double fxSampleRate = 44100.0;
constexpr int fxBlockSize = 512;
constexpr int fxChannels = 2;

// Four seconds of white noise at half scale per channel (176400 samples at 44.1 kHz), seeded with
// 11 so every run renders the same material.
juce::AudioBuffer<float> makeFxLoop()
{
    const int n = (int) (fxSampleRate * 4.0);
    juce::AudioBuffer<float> b (fxChannels, n);
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int ch = 0; ch < fxChannels; ++ch)
        for (int i = 0; i < n; ++i)
            b.setSample (ch, i, noise (rng) * 0.5f);
    return b;
}

// Built once on first call and returned by reference, so the baseline and every engine setup read
// from the same buffer.
const juce::AudioBuffer<float>& fxLoop()
{
    static const juce::AudioBuffer<float> loop = makeFxLoop();
    return loop;
}

// The baseline: one voice read with 4-point cubic interpolation per channel and
// sample, the least any engine render does.
struct CubicBaseline
{
    double position = 0.0;

    void render (juce::AudioBuffer<float>& out)
    {
        const auto& src = fxLoop();
        const int n = src.getNumSamples();
        for (int s = 0; s < out.getNumSamples(); ++s)
        {
            // Indices clamp rather than wrap: at position 0 the left neighbour is index 0, and
            // near the end the right neighbours stay at n - 1.
            const int i1 = (int) position;
            const float t = (float) (position - i1);
            const int i0 = i1 > 0 ? i1 - 1 : 0;
            const int i2 = std::min (i1 + 1, n - 1);
            const int i3 = std::min (i1 + 2, n - 1);
            for (int ch = 0; ch < out.getNumChannels(); ++ch)
            {
                const float* d = src.getReadPointer (ch);
                out.addSample (ch, s, SliceEngine::interpolateCubic (d[i0], d[i1], d[i2], d[i3], t));
            }
            position += 1.0;
            // Resetting at n - 1 means i1 never reaches the last sample. With 176400 samples,
            // position 176399 goes back to 0.
            if (position >= n - 1)
                position = 0.0;
        }
    }
};

// Baseline real-time factor, measured once per run with the same block size.
double baselineRtf()
{
    // The static lambda runs only on the first call, so every row reports the same baseline. 4000
    // blocks of 512 samples is about 46.4 s of audio, divided by the wall seconds they took. The
    // max keeps a zero duration from dividing by zero.
    static const double rtf = []
    {
        CubicBaseline baseline;
        juce::AudioBuffer<float> out (fxChannels, fxBlockSize);
        const int blocks = 4000;
        const auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            out.clear();
            baseline.render (out);
            // Keeps the compiler from discarding the render whose output is never read.
            benchmark::DoNotOptimize (out.getReadPointer (0));
        }
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        return (blocks * fxBlockSize / fxSampleRate) / std::max (seconds, 1.0e-9);
    }();
    return rtf;
}

enum class FxEffect { none, stutter, tapeStop, timestretch };

void setUpFxEngine (SliceEngine& engine, FxEffect effect)
{
    engine.prepare (fxSampleRate);
    engine.loadSample (fxLoop(), fxSampleRate);
    engine.setEvenSlices (16);
    // Equal source and target tempo, so no tempo change is applied. Each effect's parameters are
    // set here, but runFxBench switches the effects on.
    engine.setSourceBpm (175.0f);
    engine.setTargetBpm (175.0f);
    engine.setCrossfadeSeconds (0.01f);
    engine.setGrainLengthMs (30.0f);
    engine.setNumSteps (16);
    engine.setStepDuration (1.0);
    engine.setSequencerEnabled (true, true);

    switch (effect)
    {
        case FxEffect::stutter:
            engine.setStutterTimes (8);
            engine.setStutterRate (8.0f);
            engine.setStutterPitch (0.0f, 7.0f);
            engine.setStutterVolume (0.0f, -12.0f);
            engine.setStutterBraindance (50.0f);
            break;
        case FxEffect::tapeStop:
            engine.setTapeStopOnTime (300.0f);
            engine.setTapeStopOffTime (300.0f);
            break;
        case FxEffect::timestretch:
            engine.setStretchFactor (0.5f);
            engine.setTimestretchBraindance (50.0f);
            break;
        case FxEffect::none:
            break;
    }
}

void runFxBench (benchmark::State& state, FxEffect effect)
{
    SliceEngine engine;
    setUpFxEngine (engine, effect);
    juce::AudioBuffer<float> out (fxChannels, fxBlockSize);

    // Start playing before any effect is switched on.
    engine.renderBlock (out);
    // Time-stretch is enabled only after the first block has started playback. The other effects
    // are toggled inside the loop.
    if (effect == FxEffect::timestretch)
        engine.setTimestretchEnabled (true);

    juce::int64 blocks = 0;
    for (auto _ : state)
    {
        // A stutter that has finished is switched off for one block and back on in the next, so it
        // restarts after each completion.
        if (effect == FxEffect::stutter)
        {
            // Keep the stutter going as the randomiser would: off once it is done, then on.
            if (engine.isStutterFinished())
                engine.setStutterEnabled (false);
            else
                engine.setStutterEnabled (true);
        }
        else if (effect == FxEffect::tapeStop && blocks % 200 == 0)
        {
            // Tape stop is on for blocks 0 to 199, off for 200 to 399, and so on. Each phase is
            // 200 × 512 / 44100, about 2.32 s.
            engine.setTapeStopEnabled (((blocks / 200) % 2) == 0);
        }

        out.clear();
        engine.renderBlock (out);
        engine.takeStepEvent();
        benchmark::DoNotOptimize (out.getReadPointer (0));
        ++blocks;
    }

    const double audioSeconds = (double) blocks * fxBlockSize / fxSampleRate;
    // kIsRate divides by the row's elapsed time, so audio seconds become audio seconds per CPU
    // second, the real-time factor.
    state.counters["rtf"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
    state.counters["baselineRtf"] = baselineRtf();
    // audioSeconds divided by the baseline factor, then by elapsed time through kIsRate, gives
    // this row's factor divided by the baseline's.
    state.counters["xBaseline"] = benchmark::Counter (audioSeconds / baselineRtf(), benchmark::Counter::kIsRate);
}

// The baseline as a timed row of its own, measured per iteration by the framework. baselineRtf
// instead takes its single measurement outside any row's timing.
void FxBench_CubicBaseline (benchmark::State& state)
{
    CubicBaseline baseline;
    juce::AudioBuffer<float> out (fxChannels, fxBlockSize);
    juce::int64 blocks = 0;
    for (auto _ : state)
    {
        out.clear();
        baseline.render (out);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        ++blocks;
    }
    state.counters["rtf"] = benchmark::Counter ((double) blocks * fxBlockSize / fxSampleRate, benchmark::Counter::kIsRate);
}

void FxBench_Sequencer175 (benchmark::State& state)            { runFxBench (state, FxEffect::none); }
void FxBench_Sequencer175Stutter (benchmark::State& state)     { runFxBench (state, FxEffect::stutter); }
void FxBench_Sequencer175TapeStop (benchmark::State& state)    { runFxBench (state, FxEffect::tapeStop); }
void FxBench_Sequencer175Timestretch (benchmark::State& state) { runFxBench (state, FxEffect::timestretch); }
} // namespace

BENCHMARK (FxBench_CubicBaseline);
BENCHMARK (FxBench_Sequencer175);
BENCHMARK (FxBench_Sequencer175Stutter);
BENCHMARK (FxBench_Sequencer175TapeStop);
BENCHMARK (FxBench_Sequencer175Timestretch);
