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
        if ((double) position >= nextBeat)
        {
            const juce::uint8 on[] = { 0x90, (juce::uint8) (36 + (note++ % 32)), 100 };
            midi.addEvent (on, 3, 0);
            nextBeat += samplesPerBeat;
        }
        p.processBlock (out, midi);
        midi.clear();
        benchmark::DoNotOptimize (out.getReadPointer (0));
        position += block;
        samples += block;
        if ((position / block) % 3 == 0)
            p.parameterChangeQueue.drain();
    }

    state.counters["realtime_factor"] = benchmark::Counter ((double) samples / rate, benchmark::Counter::kIsRate);
}
BENCHMARK (BM_ProcessBlockNotesEveryBeat)->Unit (benchmark::kMicrosecond);

// Decoding a 30 s stereo 16-bit WAV against a plain read of the same file's bytes.
void BM_DecodeWavAgainstPlainRead (benchmark::State& state)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kavrol-bench-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    dir.createDirectory();
    const auto file = dir.getChildFile ("loop_30s.wav");
    {
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
        stream.release();
        const auto audio = makeLoop_procBench (44100 * 30);
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    KavrolAudioProcessor p;
    p.stopTimer();
    double decodeSeconds = 0.0, readSeconds = 0.0;
    using Clock = std::chrono::steady_clock;

    for (auto _ : state)
    {
        auto t0 = Clock::now();
        juce::AudioBuffer<float> buffer;
        double sr = 0, bpm = 0;
        const bool ok = p.decodeAudioFile (file, buffer, sr, bpm);
        auto t1 = Clock::now();
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize (ok);
        benchmark::DoNotOptimize (bytes.getData());
        decodeSeconds += std::chrono::duration<double> (t1 - t0).count();
        readSeconds += std::chrono::duration<double> (t2 - t1).count();
    }

    const double n = (double) state.iterations();
    state.counters["decode_ms"] = decodeSeconds / n * 1000.0;
    state.counters["plain_read_ms"] = readSeconds / n * 1000.0;
    state.counters["decode_over_read"] = readSeconds > 0.0 ? decodeSeconds / readSeconds : 0.0;
    dir.deleteRecursively();
}
BENCHMARK (BM_DecodeWavAgainstPlainRead)->Unit (benchmark::kMillisecond)->Iterations (5);
} // namespace
