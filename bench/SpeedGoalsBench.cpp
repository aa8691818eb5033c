// The speed goals, each as a ratio measured in this one run against its reference:
//   engine      all effects with the sequencer at 175 BPM against a bare 4-point cubic read
//   onset/M     onset detection with method M on a 288 s mono file against `aubioonset -O M`
//   consensus   the nine-method consensus against one method (hfc)
//   stretch     pitch-preserving stretch of 30 s stereo at 175/120 against `rubberband -2 --no-threads`
//   load        decode + content hash + tempo guess of a 30 s WAV against the larger of a
//               plain decode and the MD5 of the file's bytes
// Ours and the reference alternate; each row reports the median of the per-pair ratios
// ("ratio"), the goal, and whether the median meets it where the run can judge that
// (bench_clock::goalVerdict: from three pairs on when the goal lies outside the middle half
// of the pairs, and for elapsed times only on a machine that is not busy); no row fails
// the run. Times are CPU seconds of the
// measuring thread (of the child process for the command-line tools), except the load
// row, whose work is spread over two threads on purpose: it reports elapsed time and the
// process's CPU time, each warm and as a first load.
// KAVROL_BENCH_REPEATS sets the number of pairs (default 5); the rows whose pair takes well
// under a second (load, consensus) always run at least cheapRowPairs, so that one pair
// disturbed by other work on the machine does not decide their median. Rows whose tool is
// missing say so and report no ratio.

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "BenchMaterial.h"
#include "analysis/AutoSliceThread.h"
#include "analysis/OnsetDetector.h"
#include "analysis/PitchPreserveThread.h"
#include "engine/SliceEngine.h"
#include "import/SlicePersistence.h"
#include "processor/KavrolAudioProcessor.h"

#include "BenchClock.h"

extern char** environ;

namespace
{
using bench_clock::repeats;
using bench_clock::threadCpu;
using bench_clock::wallClock;
using bench_clock::median;
using bench_clock::goalVerdict;

constexpr double goalRate = 44100.0;
// The fewest pairs of a row whose pair takes well under a second.
constexpr int cheapRowPairs = 7;

/** CPU seconds (user + system) of a child process running the arguments; -1 when it
    could not be run or failed. Output goes to /dev/null. */
double childCpu (const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    if (rc != 0)
        return -1.0;

    int status = 0;
    rusage usage {};
    if (wait4 (pid, &status, 0, &usage) != pid || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return -1.0;
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_utime.tv_usec * 1.0e-6
           + (double) usage.ru_stime.tv_sec + (double) usage.ru_stime.tv_usec * 1.0e-6;
}

/** Runs ours and the reference alternately and reports the row; returns the verdict on the
    goal (empty when the reference could not be run). elapsed: the times are elapsed time. */
std::string reportPairs (benchmark::State& state, double goal, const std::function<double()>& ours,
                         const std::function<double()>& reference, const char* referenceName, int minimumPairs = 1,
                         bool elapsed = false)
{
    std::vector<double> oursTimes, refTimes, ratios;
    const int pairs = std::max (repeats(), minimumPairs);
    for (int k = 0; k < pairs; ++k)
    {
        const double a = ours();
        const double b = reference();
        if (b <= 0.0)
        {
            state.SkipWithError ((std::string (referenceName) + " not available: row skipped").c_str());
            return {};
        }
        oursTimes.push_back (a);
        refTimes.push_back (b);
        ratios.push_back (a / b);
    }

    const double ratio = median (ratios);
    state.SetIterationTime (median (oursTimes));
    state.counters["ours_ms"] = median (oursTimes) * 1000.0;
    state.counters["ref_ms"] = median (refTimes) * 1000.0;
    state.counters["ratio"] = ratio;
    state.counters["goal"] = goal;
    const auto verdict = goalVerdict (ratios, goal, elapsed);
    state.SetLabel (verdict + ", ref = " + referenceName);
    return verdict;
}

juce::File benchTempFile (const char* name, const char* ext)
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, ext);
}

//==============================================================================
// Engine: ten seconds of a two-second stereo loop in 512-sample blocks.
constexpr int engineBlock = 512;
constexpr int engineFrames = 441000;

enum EngineLoad { allEffects = 0, sequencerAlone, stutterAlone, tapeStopAlone, stretchHeld };

// CPU seconds of ten seconds through the engine with the given load.
double renderEngine (int load, const juce::AudioBuffer<float>& loop)
{
    SliceEngine engine;
    engine.loadSample (loop, goalRate);
    engine.prepare (goalRate);
    engine.setEvenSlices (16);
    engine.setSourceBpm (120.0f);
    engine.setTargetBpm (175.0f);
    {
        const juce::ScopedLock sl (engine.lock);
        engine.randomGenerator.seed (1);
    }
    engine.setStutterTimes (4);
    engine.setStutterRate (8.0f);
    engine.setStutterPitch (-3.0f, 3.0f);
    engine.setStutterBraindance (50.0f);
    engine.setStretchFactor (0.5f);
    engine.setGrainLengthMs (33.0f);
    engine.setTimestretchBraindance (50.0f);
    engine.setTapeStopOnTime (200.0f);
    engine.setTapeStopOffTime (200.0f);

    const bool sequencer = load == allEffects || load == sequencerAlone;
    if (sequencer)
    {
        engine.setNumSteps (16);
        engine.setStepDuration (0.5);
        engine.setSequencerEnabled (true, true);
    }
    else
    {
        engine.triggerSlice (0, true);
    }
    // Time-stretch is switched on once something plays (it holds the playing sound).
    const bool stretch = load == allEffects || load == stretchHeld;

    juce::AudioBuffer<float> out (2, engineBlock);
    const int beat = (int) (goalRate * 60.0 / 175.0);
    const double start = threadCpu();
    for (int done = 0, k = 0; done < engineFrames; done += engineBlock, ++k)
    {
        const int beatIndex = done / beat;
        if ((load == allEffects || load == stutterAlone) && done % beat < engineBlock && ! engine.isStutterActive())
            engine.setStutterEnabled (true);
        if (load == allEffects || load == tapeStopAlone)
            engine.setTapeStopEnabled (beatIndex % 4 == 1);
        if (load == stutterAlone && done % (4 * beat) < engineBlock)
            engine.triggerSlice ((k * 5) % 16, true);

        if (stretch && k == 1)
            engine.setTimestretchEnabled (true);

        out.clear();
        engine.renderBlock (out);   // which also runs the sequencer when it is on
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    return threadCpu() - start;
}

// CPU seconds of the same number of stereo samples read with 4-point cubic interpolation.
double cubicRead (const juce::AudioBuffer<float>& source)
{
    juce::AudioBuffer<float> out (2, engineBlock);
    const double increment = 175.0 / 120.0;
    double position = 0.0;
    const double start = threadCpu();
    for (int done = 0; done < engineFrames; done += engineBlock)
    {
        out.clear();
        readBareCubicBlock (source, out, position, increment);
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }
    return threadCpu() - start;
}

void BM_Goal_EngineAgainstCubicRead (benchmark::State& state)
{
    static const auto loop = makeBenchLoop (goalRate);
    const int load = (int) state.range (0);
    const char* names[] = { "all effects + sequencer 175", "sequencer alone", "stutter", "tape stop", "time-stretch held" };
    double lastEngine = 0.0;
    std::string verdict;
    for (auto _ : state)
        verdict = reportPairs (state, load == allEffects ? 2.0 : 1.0e9,
                               [&] { return lastEngine = renderEngine (load, loop); }, [&] { return cubicRead (loop); }, "cubic read");
    if (state.counters.count ("ours_ms") > 0)
    {
        state.counters["realtime_x"] = (engineFrames / goalRate) / (state.counters["ours_ms"] / 1000.0);
        // Only the row with every effect has a goal; the others show where its cost goes.
        state.SetLabel (std::string (names[load]) + ": " + (load == allEffects ? verdict : "row, no goal"));
    }
}
BENCHMARK (BM_Goal_EngineAgainstCubicRead)->DenseRange (0, 4)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

//==============================================================================
// Onsets: 288 s of mono drums at 120 BPM in sixteenths, as a 16-bit WAV for the tool
// and as the same quantised samples for ours.
struct OnsetMaterial
{
    std::vector<double> samples;
    juce::File wav;
    juce::File tool = findBenchTool ("aubioonset");

    OnsetMaterial()
    {
        const double twoPi = juce::MathConstants<double>::twoPi;
        const size_t length = (size_t) (288 * goalRate);
        samples.assign (length, 0.0);
        BenchNoise noise (12345);
        const auto step = (size_t) (goalRate * 0.125);
        for (size_t k = 0, at = 0; at < length; ++k, at += step)
        {
            const int slot = (int) (k % 16);
            const int kind = (slot % 8 == 0) ? 0 : (slot % 8 == 4 ? 1 : (slot % 2 == 0 ? 2 : -1));
            for (size_t i = 0; kind >= 0 && i < (size_t) (0.2 * goalRate) && at + i < length; ++i)
            {
                const double x = (double) i / goalRate;
                if (kind == 0)
                    samples[at + i] += 0.7 * std::sin (twoPi * (50.0 * x + 3.0 * (1.0 - std::exp (-x / 0.03)))) * std::exp (-x / 0.08);
                else if (kind == 1)
                    samples[at + i] += 0.4 * noise() * std::exp (-x / 0.04);
                else
                    samples[at + i] += 0.2 * noise() * std::exp (-x / 0.008);
            }
        }
        for (auto& s : samples)
            s = std::round (juce::jlimit (-1.0, 1.0, s + 0.002 * noise()) * 32767.0) / 32767.0;

        wav = benchTempFile ("kavrol_goal_onsets", ".wav");
        juce::AudioBuffer<float> buffer (1, (int) length);
        for (size_t i = 0; i < length; ++i)
            buffer.setSample (0, (int) i, (float) samples[i]);
        writeBenchWav (wav, buffer, goalRate);
    }

    ~OnsetMaterial() { wav.deleteFile(); }
};

OnsetMaterial& onsetMaterial()
{
    static OnsetMaterial m;
    return m;
}

const char* const onsetGoalMethods[] = { "hfc", "energy", "complex", "phase", "specdiff", "kl", "mkl", "specflux" };

void BM_Goal_OnsetAgainstAubio (benchmark::State& state)
{
    auto& m = onsetMaterial();
    const juce::String method = onsetGoalMethods[state.range (0)];
    const double threshold = OnsetDetector (method, 44100).getThreshold();

    auto ours = [&]
    {
        const double start = threadCpu();
        const auto times = AutoSliceAnalysis::detectOnsets (m.samples, goalRate, method, threshold, 50.0);
        benchmark::DoNotOptimize (times.data());
        return threadCpu() - start;
    };
    auto aubio = [&]
    {
        if (! m.tool.existsAsFile())
            return -1.0;
        return childCpu ({ m.tool.getFullPathName().toStdString(), "-i", m.wav.getFullPathName().toStdString(), "-O",
                           method.toStdString(), "-B", "512", "-H", "256", "-t", juce::String (threshold).toStdString(),
                           "-M", "0.05", "-s", "-70" });
    };

    std::string verdict;
    for (auto _ : state)
        verdict = reportPairs (state, 0.8, ours, aubio, "aubioonset");
    if (state.counters.count ("ratio") > 0)
        state.SetLabel (method.toStdString() + ": " + verdict);
}
BENCHMARK (BM_Goal_OnsetAgainstAubio)->DenseRange (0, 7)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// The consensus of the nine methods against one method, both on 60 s of drum-like
// material (the cost of the phase methods depends on how many bins change).
void BM_Goal_ConsensusAgainstOneMethod (benchmark::State& state)
{
    static const std::vector<double> samples = makeBenchDrums (60.0, goalRate);
    AutoSliceOptions options;
    options.method = "consensus";
    options.numSlices = 0;
    const double threshold = OnsetDetector ("hfc", 44100).getThreshold();

    auto consensus = [&]
    {
        const double start = threadCpu();
        const auto times = AutoSliceAnalysis::detectConsensusOnsets (samples, goalRate, options);
        benchmark::DoNotOptimize (times.data());
        return threadCpu() - start;
    };
    auto one = [&]
    {
        const double start = threadCpu();
        const auto times = AutoSliceAnalysis::detectOnsets (samples, goalRate, "hfc", threshold, 50.0);
        benchmark::DoNotOptimize (times.data());
        return threadCpu() - start;
    };

    for (auto _ : state)
        reportPairs (state, 4.0, consensus, one, "one method (hfc)", cheapRowPairs);
}
BENCHMARK (BM_Goal_ConsensusAgainstOneMethod)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

//==============================================================================
// Stretch: 30 s of a stereo drum loop over a bass line, time ratio 175/120.
void BM_Goal_StretchAgainstRubberband (benchmark::State& state)
{
    const double ratio = 175.0 / 120.0;
    const int length = (int) (30 * goalRate);
    juce::AudioBuffer<float> loop (2, length);
    loop.clear();
    BenchNoise noise (4711);
    const double twoPi = juce::MathConstants<double>::twoPi;
    for (int k = 0, at = 0; at < length; ++k, at += (int) (goalRate * 0.25))
        for (int i = 0; i < (int) (0.2 * goalRate) && at + i < length; ++i)
        {
            const double x = i / goalRate;
            const int kind = k % 4 == 0 ? 0 : (k % 4 == 2 ? 1 : 2);
            const float v = kind == 0 ? 0.7f * (float) (std::sin (twoPi * (50.0 * x + 3.0 * (1.0 - std::exp (-x / 0.03)))) * std::exp (-x / 0.08))
                                      : (float) ((kind == 1 ? 0.4 : 0.2) * noise() * std::exp (-x / (kind == 1 ? 0.04 : 0.008)));
            loop.addSample (0, at + i, v);
            loop.addSample (1, at + i, kind == 2 ? 1.3f * v : v);
        }
    for (int i = 0; i < length; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const float v = juce::jlimit (-1.0f, 1.0f, loop.getSample (ch, i) + 0.2f * (float) std::sin (twoPi * 55.0 * i / goalRate));
            loop.setSample (ch, i, std::round (v * 32767.0f) / 32767.0f);
        }

    const auto in = benchTempFile ("kavrol_goal_stretch", ".wav");
    const auto outFile = benchTempFile ("kavrol_goal_stretch_out", ".wav");
    writeBenchWav (in, loop, goalRate);
    const auto tool = findBenchTool ("rubberband");
    const auto expected = (int) std::ceil (length * ratio);
    int framesOut = 0;

    auto ours = [&]
    {
        juce::AudioBuffer<float> out;
        const double start = threadCpu();
        stretchPreservingPitch (loop, goalRate, ratio, out);
        const double t = threadCpu() - start;
        framesOut = out.getNumSamples();
        return t;
    };
    auto rubberband = [&]
    {
        if (! tool.existsAsFile())
            return -1.0;
        return childCpu ({ tool.getFullPathName().toStdString(), "-2", "--no-threads", "-q", "-t",
                           juce::String (ratio, 10).toStdString(), in.getFullPathName().toStdString(),
                           outFile.getFullPathName().toStdString() });
    };

    for (auto _ : state)
        reportPairs (state, 1.05, ours, rubberband, "rubberband -2 --no-threads");
    state.counters["frames_out"] = framesOut;
    state.counters["frames_expected"] = expected;
    if (framesOut != expected)
        state.SetLabel ("WRONG LENGTH");
    in.deleteFile();
    outFile.deleteFile();
}
BENCHMARK (BM_Goal_StretchAgainstRubberband)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

//==============================================================================
// Load: a 30 s stereo 16-bit WAV (the file stays in the page cache between runs), timed
// four ways: elapsed or CPU time (the process's, all threads), and warm or as a first
// load. A warm load finds its memory in the allocator already; a first load gets fresh
// pages from the system for every large buffer, as the first load in a process does
// (the reference's buffers too).
enum LoadTiming { warmWall = 0, warmCpu, firstWall, firstCpu };

double processCpu()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

void BM_Goal_LoadAgainstDecodeOrMd5 (benchmark::State& state)
{
    const auto timing = (LoadTiming) state.range (0);
    const bool cpu = timing == warmCpu || timing == firstCpu;
    const bool first = timing == firstWall || timing == firstCpu;
    const auto clock = cpu ? &processCpu : &wallClock;

    const auto dir = benchTempFile ("kavrol_goal_load", "");
    dir.createDirectory();
    const auto file = dir.getChildFile ("loop_30s.wav");
    {
        juce::AudioBuffer<float> audio (2, (int) (30 * goalRate));
        BenchNoise noise (99);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (ch, i, 0.3f * std::sin ((float) i * 0.013f) + 0.1f * (float) noise());
        writeBenchWav (file, audio, goalRate);
    }

    KavrolAudioProcessor p;
    p.stopTimer();

    // Buffers above 256 KB come straight from the system, and go back to it when freed.
    if (first)
        mallopt (M_MMAP_THRESHOLD, 256 * 1024);

    auto ours = [&]
    {
        const double start = clock();
        juce::AudioBuffer<float> buffer;
        double rate = 0.0, bpm = 0.0;
        juce::String key;
        const bool ok = p.decodeAndHashAudioFile (file, buffer, rate, bpm, key);
        benchmark::DoNotOptimize (ok);
        return clock() - start;
    };
    auto plainDecode = [&]
    {
        const double start = clock();
        SF_INFO info {};
        SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
        std::vector<float> frames ((size_t) info.frames * (size_t) info.channels);
        sf_readf_float (sf, frames.data(), info.frames);
        sf_close (sf);
        benchmark::DoNotOptimize (frames.data());
        return clock() - start;
    };
    auto md5 = [&]
    {
        const double start = clock();
        const auto key = SlicePersistence::computeContentKey (file);   // the project's MD5 of the bytes
        benchmark::DoNotOptimize (key.getCharPointer().getAddress());
        return clock() - start;
    };

    static const char* const names[] = { "warm, wall", "warm, CPU", "first, wall", "first, CPU" };
    std::vector<double> decodeTimes, md5Times;
    auto reference = [&]
    {
        decodeTimes.push_back (plainDecode());
        md5Times.push_back (md5());
        return juce::jmax (decodeTimes.back(), md5Times.back());
    };
    std::string verdict;
    for (auto _ : state)
        verdict = reportPairs (state, 1.2, ours, reference, "max (plain decode, MD5)", cheapRowPairs, ! cpu);
    if (! decodeTimes.empty())
    {
        state.counters["decode_ms"] = median (decodeTimes) * 1000.0;
        state.counters["md5_ms"] = median (md5Times) * 1000.0;
    }
    if (state.counters.count ("ratio") > 0)
        state.SetLabel (std::string (names[timing]) + ": " + verdict + ", ref = max (plain decode, MD5)");

    if (first)
        mallopt (M_MMAP_THRESHOLD, 128 * 1024);
    dir.deleteRecursively();
}
BENCHMARK (BM_Goal_LoadAgainstDecodeOrMd5)->DenseRange (0, 3)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
