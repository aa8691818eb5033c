/*
 * Times onset detection on five minutes of synthetic mono drums, once for each of the nine
 * consensus methods and once for the full consensus. Each benchmark reports its own elapsed time,
 * and when the command-line tool can run, the tool's time on the same file with the same method
 * and threshold plus their ratio. The material is built once and shared: the sample vector feeds
 * our detector, and a temporary 16-bit WAV of the same values feeds the tool. The consensus row
 * reuses the per-method tool timings cached by timeReference.
 */
#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include "analysis/AutoSliceThread.h"
#include "analysis/OnsetDetector.h"
#include "BenchMaterial.h"

// Onset detection over five minutes of mono drum material, per method and for
// the nine-method consensus, timed beside Debian's aubioonset on the same file
// and method in the same run ("ratio" = ours / aubioonset).

namespace
{
    // Built lazily by material(), so the five-minute synthesis and WAV write happen once per run;
    // the destructor removes the temporary WAV.
    struct OnsetBenchMaterial
    {
        std::vector<double> samples;
        juce::File wav;
        juce::File tool;

        OnsetBenchMaterial()
        {
            const double rate = 44100.0, twoPi = 6.283185307179586;
            // 300 s at 44.1 kHz gives 13,230,000 samples.
            const size_t length = (size_t) (5 * 60 * rate);
            samples.assign (length, 0.0);

            BenchNoise noise (12345);

            // A kick, snare and hat pattern at 120 BPM in sixteenths, with a little hiss.
            const auto step = (size_t) (rate * 0.125);
            // step is 5512 samples, a sixteenth at 120 BPM; k counts sixteenths and at is their
            // start sample.
            for (size_t k = 0, at = 0; at < length; ++k, at += step)
            {
                const int slot = (int) (k % 16);
                // Slots 0 and 8 are kicks, 4 and 12 snares, other even slots hats, and odd slots
                // (-1) stay silent.
                const int kind = (slot % 8 == 0) ? 0 : (slot % 8 == 4 ? 1 : (slot % 2 == 0 ? 2 : -1));
                // Each hit lasts 0.2 s (8820 samples), longer than a step, so tails sum into later
                // hits; the bound on at + i clips the last hit at the file end.
                for (size_t i = 0; kind >= 0 && i < (size_t) (0.2 * rate) && at + i < length; ++i)
                {
                    const double x = (double) i / rate;
                    if (kind == 0)
                        samples[at + i] += 0.7 * std::sin (twoPi * (50.0 * x + 3.0 * (1.0 - std::exp (-x / 0.03)))) * std::exp (-x / 0.08);
                    else if (kind == 1)
                        samples[at + i] += 0.4 * noise() * std::exp (-x / 0.04);
                    else
                        samples[at + i] += 0.2 * noise() * std::exp (-x / 0.008);
                }
            }

            // Adds hiss, clamps to [-1, 1], and rounds to 16-bit steps, so our detector sees the
            // same values the WAV gives the tool.
            for (auto& s : samples)
                s = std::round (juce::jlimit (-1.0, 1.0, s + 0.002 * noise()) * 32767.0) / 32767.0;

            wav = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("kavrol_onset_bench", ".wav");
            juce::AudioBuffer<float> buffer (1, (int) length);
            for (size_t i = 0; i < length; ++i)
                buffer.setSample (0, (int) i, (float) samples[i]);
            writeBenchWav (wav, buffer, rate);

            tool = findBenchTool ("aubioonset");
        }

        ~OnsetBenchMaterial() { wav.deleteFile(); }
    };

    OnsetBenchMaterial& material()
    {
        static OnsetBenchMaterial m;
        return m;
    }

    // Seconds aubioonset takes for the file and method, or -1 when it cannot run.
    // Measured once per method and run, then reused by the consensus benchmark.
    double timeReference (const juce::String& method)
    {
        // A tool that is missing returns before anything is stored here, but a failed run is
        // cached as -1.
        static std::map<juce::String, double> measured;
        if (auto it = measured.find (method); it != measured.end())
            return it->second;

        auto& m = material();
        if (! m.tool.existsAsFile())
            return -1.0;

        // Uses our detector's default threshold for the method so both sides run at the same
        // sensitivity.
        const auto threshold = OnsetDetector (method, 44100).getThreshold();
        const auto command = m.tool.getFullPathName().quoted() + " -i " + m.wav.getFullPathName().quoted()
                           + " -O " + method + " -B 512 -H 256 -t " + juce::String (threshold)
                           + " -M 0.05 -s -70 > /dev/null 2>&1";

        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system (command.toRawUTF8());
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // A nonzero exit code counts as unavailable, so report shows no ratio for it.
        return measured[method] = (rc == 0 ? elapsed.count() : -1.0);
    }

    void report (benchmark::State& state, double ours, double reference, size_t onsets)
    {
        // The benchmarks use UseManualTime, so this elapsed time replaces the library's own loop
        // timing.
        state.SetIterationTime (ours);
        state.counters["ours_s"] = ours;
        state.counters["onsets"] = (double) onsets;
        // Zero or negative means no reference, so the ratio is omitted instead of dividing by it.
        if (reference > 0.0)
        {
            state.counters["aubioonset_s"] = reference;
            state.counters["ratio"] = ours / reference;
        }
        else
        {
            state.SetLabel ("aubioonset not available");
        }
    }
}

static void BM_OnsetDetectFiveMinutes (benchmark::State& state)
{
    // DenseRange (0, 8) yields indices 0 to 8, one benchmark per consensus method.
    const auto method = AutoSliceAnalysis::consensusMethods()[(int) state.range (0)];
    auto& m = material();
    state.SetLabel (method.toStdString());

    for (auto _ : state)
    {
        // The detector construction sits outside the timed span, so only detectOnsets is measured.
        const double threshold = OnsetDetector (method, 44100).getThreshold();
        const auto start = std::chrono::steady_clock::now();
        const auto times = AutoSliceAnalysis::detectOnsets (m.samples, 44100.0, method, threshold, 50.0);
        const std::chrono::duration<double> ours = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize (times.data());

        report (state, ours.count(), timeReference (method), times.size());
        state.SetLabel (method.toStdString());
    }
}
BENCHMARK (BM_OnsetDetectFiveMinutes)->DenseRange (0, 8)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

static void BM_OnsetConsensusFiveMinutes (benchmark::State& state)
{
    auto& m = material();
    AutoSliceOptions options;
    options.method = "consensus";
    // numSlices 0 is passed together with the consensus method to findSliceOnsets.
    options.numSlices = 0;

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto times = AutoSliceAnalysis::findSliceOnsets (m.samples, 44100.0, options);
        const std::chrono::duration<double> ours = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize (times.data());

        // The reference runs each of the nine methods once (times shared with the per-method runs).
        double reference = 0.0;
        for (const auto& method : AutoSliceAnalysis::consensusMethods())
        {
            const double t = timeReference (method);
            // One missing tool timing makes the whole reference -1, so no partial sum is reported
            // as the ratio.
            if (t < 0.0)
            {
                reference = -1.0;
                break;
            }
            reference += t;
        }

        report (state, ours.count(), reference, times.size());
    }
}
BENCHMARK (BM_OnsetConsensusFiveMinutes)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
