// The audio callback's goal: the whole processBlock, with every effect and the sequencer at
// 175 BPM, against the fastest honest bare read of the same number of stereo samples
// (4-point cubic, one index and fraction for both channels). Ours and the reference
// alternate; the row reports the median of the per-pair ratios against a goal of 2.5
// (bench_clock::goalVerdict says when a run can judge it).
// Times are CPU seconds of this thread; only the processBlock calls are counted (the
// message-thread drain of the change queue between blocks is not).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchClock.h"
#include "BenchMaterial.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterIds.h"

namespace
{
constexpr double callbackRate = 44100.0;
constexpr int callbackBlock = 512;
constexpr int callbackFrames = 441000;   // ten seconds
constexpr double callbackGoal = 2.5;

void setCallbackParameter (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

// CPU seconds of ten seconds through processBlock: sequencer at 175 BPM over 16 slices,
// a stutter (with pitch ramp and braindance) started on every beat, tape stop on every
// fourth beat, time-stretch held, decimation and output gain in the output stage.
double renderCallback (const juce::AudioBuffer<float>& loop)
{
    KavrolAudioProcessor p;
    p.stopTimer();
    p.sliceEngine.loadSample (loop, callbackRate);
    p.setRateAndBufferSizeDetails (callbackRate, callbackBlock);
    p.prepareToPlay (callbackRate, callbackBlock);
    {
        const juce::ScopedLock sl (p.sliceEngine.lock);
        p.sliceEngine.randomGenerator.seed (1);
    }

    namespace id = ParameterIds;
    setCallbackParameter (p, id::sourceBPM, 120.0f);
    setCallbackParameter (p, id::targetBPM, 175.0f);
    setCallbackParameter (p, id::numSlices, 16.0f);
    setCallbackParameter (p, id::sequencerStepDuration, 0.5f);
    setCallbackParameter (p, id::stutterTimes, 4.0f);
    setCallbackParameter (p, id::stutterRate, 8.0f);
    setCallbackParameter (p, id::stutterPitchStart, -3.0f);
    setCallbackParameter (p, id::stutterPitchEnd, 3.0f);
    setCallbackParameter (p, id::stutterBraindance, 50.0f);
    setCallbackParameter (p, id::stretch, 2.0f);
    setCallbackParameter (p, id::stretchRate, 30.0f);
    setCallbackParameter (p, id::timestretchBraindance, 50.0f);
    setCallbackParameter (p, id::tapeStopOnTime, 200.0f);
    setCallbackParameter (p, id::tapeStopOffTime, 200.0f);
    setCallbackParameter (p, id::decimation, 3.0f);
    setCallbackParameter (p, id::outputVolume, -3.0f);
    setCallbackParameter (p, id::outputStereo, 1.0f);
    setCallbackParameter (p, id::sequencerEnabled, 1.0f);
    p.parameterChangeQueue.drain();

    juce::AudioBuffer<float> out (2, callbackBlock);
    juce::MidiBuffer midi;
    const int beat = (int) (callbackRate * 60.0 / 175.0);
    double cpu = 0.0;

    for (int done = 0, k = 0; done < callbackFrames; done += callbackBlock, ++k)
    {
        const int beatIndex = done / beat;
        if (done % beat < callbackBlock && ! p.sliceEngine.isStutterActive())
        {
            setCallbackParameter (p, id::stutterEnabled, 0.0f);
            setCallbackParameter (p, id::stutterEnabled, 1.0f);
        }
        setCallbackParameter (p, id::tapeStopEnabled, beatIndex % 4 == 1 ? 1.0f : 0.0f);
        if (k == 1)
            setCallbackParameter (p, id::timestretchEnabled, 1.0f);

        const double start = bench_clock::threadCpu();
        p.processBlock (out, midi);
        cpu += bench_clock::threadCpu() - start;
        benchmark::DoNotOptimize (out.getReadPointer (0));

        if (k % 3 == 2)
            p.parameterChangeQueue.drain();
    }
    return cpu;
}

// The bare read: one index and fraction per frame, used for both channels.
double bareStereoCubicRead (const juce::AudioBuffer<float>& source)
{
    juce::AudioBuffer<float> out (2, callbackBlock);
    double position = 0.0;
    double cpu = 0.0;

    for (int done = 0; done < callbackFrames; done += callbackBlock)
    {
        const double start = bench_clock::threadCpu();
        out.clear();
        readBareCubicBlock (source, out, position, 175.0 / 120.0);
        cpu += bench_clock::threadCpu() - start;
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    return cpu;
}

void BM_Goal_ProcessBlockAgainstCubicRead (benchmark::State& state)
{
    static const auto loop = makeBenchLoop (callbackRate);
    std::vector<double> ours, reference, ratios;
    for (auto _ : state)
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            ours.push_back (renderCallback (loop));
            reference.push_back (bareStereoCubicRead (loop));
            ratios.push_back (ours.back() / reference.back());
        }

    const double ratio = bench_clock::median (ratios);
    state.SetIterationTime (bench_clock::median (ours));
    state.counters["ours_ms"] = bench_clock::median (ours) * 1000.0;
    state.counters["ref_ms"] = bench_clock::median (reference) * 1000.0;
    state.counters["ratio"] = ratio;
    state.counters["goal"] = callbackGoal;
    state.SetLabel (std::string ("processBlock, all effects + sequencer 175: ")
                    + bench_clock::goalVerdict (ratios, callbackGoal, false) + ", ref = stereo cubic read");
}
BENCHMARK (BM_Goal_ProcessBlockAgainstCubicRead)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
