/*
 * Runs the complete processor audio callback on an eight-second stereo loop in 512-sample blocks
 * at 44.1 kHz, sending a MIDI note-on at each beat of 120 BPM. Parameters are set through the
 * host-facing path, and the change queue is drained once before the loop and then every third
 * block. The library times the loop, and the result is reported as seconds of audio per second of
 * run time.
 */
#include <benchmark/benchmark.h>
#include "processor/KavrolAudioProcessor.h"

#include <chrono>

namespace
{
juce::AudioBuffer<float> makeLoop_procBench (int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    juce::Random rng (1234);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, 0.3f * std::sin ((float) i * 0.013f) + 0.1f * (rng.nextFloat() - 0.5f));
    return b;
}

void setParam_procBench (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* param = p.valueTreeState.getParameter (id);
    // Takes a plain value and converts it to the normalised 0 to 1 range the host setter expects.
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

// The whole audio callback: an 8 s stereo loop (four bars at 120 BPM), sequencer off,
// a note every beat, 44.1 kHz in 512-sample blocks. "realtime_factor" is seconds of
// audio per second of CPU.
void BM_ProcessBlockNotesEveryBeat (benchmark::State& state)
{
    constexpr double rate = 44100.0;
    constexpr int block = 512;
    KavrolAudioProcessor p;
    p.stopTimer();
    p.sliceEngine.loadSample (makeLoop_procBench ((int) rate * 8), rate);
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);
    setParam_procBench (p, "sourceBPM", 120.0f);
    setParam_procBench (p, "targetBPM", 120.0f);
    p.parameterChangeQueue.drain();

    juce::AudioBuffer<float> out (2, block);
    juce::MidiBuffer midi;
    midi.ensureSize (256);
    const double samplesPerBeat = rate * 60.0 / 120.0;
    double nextBeat = 0.0;
    juce::int64 position = 0;
    int note = 0;
    juce::int64 samples = 0;

    for (auto _ : state)
    {
        // A beat is 22050 samples; each note is placed at offset 0 of the first block that reaches
        // or passes the beat, so it may arrive up to 511 samples late.
        if ((double) position >= nextBeat)
        {
            // Note-on, velocity 100, cycling through notes 36 to 67.
            const juce::uint8 on[] = { 0x90, (juce::uint8) (36 + (note++ % 32)), 100 };
            midi.addEvent (on, 3, 0);
            nextBeat += samplesPerBeat;
        }
        p.processBlock (out, midi);
        midi.clear();
        benchmark::DoNotOptimize (out.getReadPointer (0));
        position += block;
        samples += block;
        // Drains after every third block, so queued parameter changes reach the processor between
        // blocks as well as at setup.
        if ((position / block) % 3 == 0)
            p.parameterChangeQueue.drain();
    }

    // kIsRate divides the audio seconds by the measured time, giving the realtime factor.
    state.counters["realtime_factor"] = benchmark::Counter ((double) samples / rate, benchmark::Counter::kIsRate);
}
BENCHMARK (BM_ProcessBlockNotesEveryBeat)->Unit (benchmark::kMicrosecond);

} // namespace
