/*
 * Builds one synthetic 30-second stereo loop, writes it to a temporary WAV file, and times
 * stretchPreservingPitch on it in a single Google Benchmark iteration, then runs the rubberband
 * tool once on that file for comparison. The material lives in a function-local static, so it is
 * built on first use, outside the timed span, and its destructor removes both temporary files at
 * program exit. The reference time is cached after its first call. Counters carry both times,
 * their ratio, and the output length beside the expected one.
 */
#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "analysis/PitchPreserveThread.h"
#include "BenchMaterial.h"

// Pitch-preserving re-stretch of a 30 s stereo loop from 120 to 175 BPM (time ratio
// 120 / 175), timed beside Debian's rubberband command-line tool doing the same stretch
// of the same material as a WAV file in the same run ("ratio" = ours / rubberband).
// The tool runs with the same engine (R2, "-2") and, like ours, without extra threads;
// its time includes reading and writing the WAV files.

namespace
{
    constexpr double stretchBenchRate = 44100.0;
    // 120 / 175 ≈ 0.6857; a ratio below 1 makes the output shorter, as the faster tempo needs.
    constexpr double stretchBenchRatio = 120.0 / 175.0;

    struct StretchBenchMaterial
    {
        juce::AudioBuffer<float> loop;
        juce::File wav, stretchedWav;
        juce::File tool;

        StretchBenchMaterial()
        {
            // 30 s at 44.1 kHz gives 1,323,000 frames per channel.
            const int length = (int) (30 * stretchBenchRate);
            loop.setSize (2, length);
            loop.clear();

            BenchNoise nextNoise (4711);
            auto noise = [&nextNoise] { return (float) nextNoise(); };

            // A drum loop at 120 BPM in eighths over a bass line, a little wider on the right.
            const int step = (int) (stretchBenchRate * 0.25);
            const double twoPi = juce::MathConstants<double>::twoPi;

            for (int k = 0, at = 0; at < length; ++k, at += step)
            {
                // Kind 0 falls on every fourth step, kind 1 two steps later, and kind 2 on each
                // odd step in between.
                const int kind = (k % 4 == 0) ? 0 : (k % 4 == 2 ? 1 : 2);

                // Each hit lasts at most 0.2 s (8820 frames), so it ends before the next step 0.25
                // s later; the bound on at + i cuts the last hit at the loop's end.
                for (int i = 0; i < (int) (0.2 * stretchBenchRate) && at + i < length; ++i)
                {
                    const double x = i / stretchBenchRate;
                    float v = 0.0f;

                    // The derivative of kind 0's phase gives a frequency of 50 + 100·e^(−x/0.03)
                    // Hz, falling from 150 Hz towards 50 Hz.
                    if (kind == 0)
                        v = 0.7f * (float) (std::sin (twoPi * (50.0 * x + 3.0 * (1.0 - std::exp (-x / 0.03)))) * std::exp (-x / 0.08));
                    else if (kind == 1)
                        v = 0.4f * noise() * (float) std::exp (-x / 0.04);
                    else
                        v = 0.2f * noise() * (float) std::exp (-x / 0.008);

                    loop.addSample (0, at + i, v);
                    // Only kind 2 is louder on channel 1, which is what widens the mix on the
                    // right.
                    loop.addSample (1, at + i, kind == 2 ? 1.3f * v : v);
                }
            }

            for (int i = 0; i < length; ++i)
            {
                const float bass = 0.2f * (float) std::sin (twoPi * 55.0 * i / stretchBenchRate);

                for (int ch = 0; ch < 2; ++ch)
                {
                    const float v = juce::jlimit (-1.0f, 1.0f, loop.getSample (ch, i) + bass + 0.002f * noise());
                    // Clipping and rounding to multiples of 1/32767 keep the buffer to values a
                    // 16-bit PCM file can represent.
                    loop.setSample (ch, i, std::round (v * 32767.0f) / 32767.0f);
                }
            }

            const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
            // getNonexistentChildFile picks a name not yet present in the temporary directory.
            wav = temp.getNonexistentChildFile ("kavrol_stretch_bench", ".wav");
            stretchedWav = temp.getNonexistentChildFile ("kavrol_stretch_bench_out", ".wav");
            writeBenchWav (wav, loop, stretchBenchRate);

            // The tool may be absent; stretchBenchReference checks existsAsFile before running it.
            tool = findBenchTool ("rubberband");
        }

        ~StretchBenchMaterial()
        {
            wav.deleteFile();
            stretchedWav.deleteFile();
        }
    };

    StretchBenchMaterial& stretchBenchMaterial()
    {
        static StretchBenchMaterial m;
        return m;
    }

    // Seconds the command-line tool takes for the same stretch, or -1 when it cannot run.
    double stretchBenchReference()
    {
        // −2 marks "not measured yet"; after the first call the value is a time or −1, and later
        // calls return it directly, so the tool runs at most once per process.
        static double measured = -2.0;

        if (measured > -2.0)
            return measured;

        auto& m = stretchBenchMaterial();

        if (! m.tool.existsAsFile())
            return measured = -1.0;

        // All tool output is discarded, so only the exit code counts; the ratio is written with 10
        // decimal places.
        const auto command = m.tool.getFullPathName().quoted() + " -2 --no-threads -q -t "
                           + juce::String (stretchBenchRatio, 10) + " "
                           + m.wav.getFullPathName().quoted() + " " + m.stretchedWav.getFullPathName().quoted()
                           + " > /dev/null 2>&1";

        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system (command.toRawUTF8());
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // Any non-zero exit code is reported as −1.
        return measured = (rc == 0 ? elapsed.count() : -1.0);
    }
}

static void BM_PitchPreserveStretch30sStereo (benchmark::State& state)
{
    auto& m = stretchBenchMaterial();
    // For 1,323,000 frames this is 1,323,000 · 120 / 175 = 907,200 frames.
    const double expected = std::ceil (m.loop.getNumSamples() * stretchBenchRatio);

    for (auto _ : state)
    {
        juce::AudioBuffer<float> out;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = stretchPreservingPitch (m.loop, stretchBenchRate, stretchBenchRatio, out);
        const std::chrono::duration<double> ours = std::chrono::steady_clock::now() - start;
        // Keeps the compiler from dropping the stretch as unused work.
        benchmark::DoNotOptimize (out.getReadPointer (0));

        // With manual time only the stretch call is reported; building the material and running
        // the tool stay outside it.
        state.SetIterationTime (ours.count());
        state.counters["ours_s"] = ours.count();
        // A failed stretch reports 0 output frames rather than whatever the buffer holds.
        state.counters["frames_out"] = ok ? (double) out.getNumSamples() : 0.0;
        state.counters["frames_expected"] = expected;

        const double reference = stretchBenchReference();

        // The −1 for a missing or failing tool fails this test, so the label stands in place of
        // the comparison counters.
        if (reference > 0.0)
        {
            state.counters["rubberband_s"] = reference;
            state.counters["ratio"] = ours.count() / reference;
        }
        else
        {
            state.SetLabel ("rubberband not available");
        }
    }
}
BENCHMARK (BM_PitchPreserveStretch30sStereo)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
