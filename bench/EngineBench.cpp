// Slice engine render cost: 10 s of a stereo loop through renderBlock in 512-sample
// blocks with a slice re-triggered every 100 ms, against the bare cost of reading the
// same number of samples with 4-point cubic interpolation. Real-time factors are seconds
// of audio per second of the rendering thread's CPU time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

#include "BenchMaterial.h"
#include "engine/SliceEngine.h"

namespace
{
constexpr double kEngineBenchRate = 44100.0;
constexpr int kEngineBenchBlock = 512;
constexpr int kEngineBenchTotal = 441000;              // 10 s
constexpr int kEngineBenchRetrigger = 4410;            // 100 ms

/** CPU time of the calling thread in seconds. */
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

juce::AudioBuffer<float> makeBenchLoop()
{
    // two seconds of a stereo "loop": a few partials and a decaying click per beat
    const int n = 88200;
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
    {
        auto* d = b.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) i / kEngineBenchRate;
            const double beat = std::fmod (t, 0.5);
            d[i] = (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * (110.0 + 3.0 * ch) * t)
                            + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * t)
                            + 0.4 * std::exp (-beat * 40.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 60.0 * t));
        }
    }
    return b;
}

void setUpBenchEngine (SliceEngine& engine)
{
    engine.loadSample (makeBenchLoop(), kEngineBenchRate);
    engine.prepare (kEngineBenchRate);
    engine.setEvenSlices (16);
    engine.setSourceBpm (120.0f);
    engine.setTargetBpm (126.0f);   // a tempo ratio, so reads are fractional
}

/** Ten seconds through the engine; returns the CPU seconds spent. */
double renderTenSeconds (SliceEngine& engine, juce::AudioBuffer<float>& out)
{
    const double start = threadCpuSeconds();
    int sinceTrigger = kEngineBenchRetrigger;
    int slice = 0;
    for (int done = 0; done < kEngineBenchTotal; done += kEngineBenchBlock)
    {
        if (sinceTrigger >= kEngineBenchRetrigger)
        {
            engine.triggerSlice (slice, true);
            slice = (slice + 5) % 16;
            sinceTrigger -= kEngineBenchRetrigger;
        }
        out.clear();
        engine.renderBlock (out);
        benchmark::DoNotOptimize (out.getReadPointer (0));
        sinceTrigger += kEngineBenchBlock;
    }
    return threadCpuSeconds() - start;
}

/** The same number of output samples read with plain Catmull-Rom interpolation. */
double cubicReadTenSeconds (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& out)
{
    const double start = threadCpuSeconds();
    const double increment = 126.0 / 120.0;
    double position = 0.0;
    for (int done = 0; done < kEngineBenchTotal; done += kEngineBenchBlock)
    {
        out.clear();
        readBareCubicBlock (source, out, position, increment);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    return threadCpuSeconds() - start;
}

/** Seconds of audio rendered over all of the state's iterations. */
double benchAudioSeconds (const benchmark::State& state)
{
    return (double) state.iterations() * kEngineBenchTotal / kEngineBenchRate;
}

/** a / b, or 0 when nothing was measured. */
double ratioOrZero (double a, double b)
{
    return b > 0.0 ? a / b : 0.0;
}

/** Runs one ten-second pass per iteration and reports seconds of audio per CPU second. */
template <typename TenSecondPass>
void reportRealtimeFactor (benchmark::State& state, TenSecondPass&& pass)
{
    double seconds = 0.0;
    for (auto _ : state)
        seconds += pass();

    state.counters["realtime_factor"] = ratioOrZero (benchAudioSeconds (state), seconds);
}
} // namespace

static void BM_EngineRenderLoop (benchmark::State& state)
{
    SliceEngine engine;
    setUpBenchEngine (engine);
    juce::AudioBuffer<float> out (2, kEngineBenchBlock);

    reportRealtimeFactor (state, [&] { return renderTenSeconds (engine, out); });
}
BENCHMARK (BM_EngineRenderLoop)->Unit (benchmark::kMillisecond);

static void BM_EngineCubicReadBaseline (benchmark::State& state)
{
    const auto source = makeBenchLoop();
    juce::AudioBuffer<float> out (2, kEngineBenchBlock);

    reportRealtimeFactor (state, [&] { return cubicReadTenSeconds (source, out); });
}
BENCHMARK (BM_EngineCubicReadBaseline)->Unit (benchmark::kMillisecond);

/** Both in the same iteration: the engine's cost as a multiple of the bare cubic read. */
static void BM_EngineRenderVsCubicRead (benchmark::State& state)
{
    SliceEngine engine;
    setUpBenchEngine (engine);
    const auto source = makeBenchLoop();
    juce::AudioBuffer<float> out (2, kEngineBenchBlock);

    double engineSeconds = 0.0, baselineSeconds = 0.0;
    for (auto _ : state)
    {
        engineSeconds += renderTenSeconds (engine, out);
        baselineSeconds += cubicReadTenSeconds (source, out);
    }

    const double audio = benchAudioSeconds (state);
    state.counters["engine_rtf"] = ratioOrZero (audio, engineSeconds);
    state.counters["cubic_rtf"] = ratioOrZero (audio, baselineSeconds);
    state.counters["engine_cost_x"] = ratioOrZero (engineSeconds, baselineSeconds);
}
BENCHMARK (BM_EngineRenderVsCubicRead)->Unit (benchmark::kMillisecond);
