// Goals of loading a long sample, each measured in this one run:
//   peak memory   the most memory a load (decode + content hash + tempo guess, then the
//                 install in the engine) holds above what was held before, against the
//                 size of the decoded audio; goal 1.1x
//   stall         the longest time the message thread is held while a 10-minute stereo
//                 WAV loads on the loading thread and is installed, seen by a probe
//                 timer on the message thread; goal 100 ms
//   stall, PRESERVE on   the same through the editor with pitch preservation on and the
//                 project tempo away from the sample's: the load is re-stretched on its
//                 own thread before it is installed (needs DISPLAY, as the editor rows)
//   start-up with a long sample   the message thread's CPU time from the restore of a
//                 saved state naming a 10-minute stereo WAV until its window is shown,
//                 against the same with a 1-second WAV: the decode and the hash run on
//                 the restore's own thread, so the window does not wait; goal at most
//                 50 ms more (median of KAVROL_BENCH_REPEATS pairs; needs DISPLAY). The
//                 longest gap between 2 ms probe ticks until the loop is drawn is given
//                 beside it
// The stall rows judge their goal only on a machine that is not busy (an elapsed gap on a
// busy one is the scheduler's; bench_clock::goalVerdict); no row fails the run.
// The loading thread and the install are the processor's own: FilePreloadThread reads the
// file and posts its result, and the posted result is moved into the slice engine the way
// the editor installs it. The slice-data folder is pointed at a temporary folder.

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchClock.h"
#include "BenchMaterial.h"
#include "engine/SliceEngine.h"
#include "import/FilePreloadThread.h"
#include "import/SlicePersistence.h"
#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

namespace
{
constexpr double loadRate = 44100.0;

double now()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long statusField (const char* name)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const std::string key (name);
    while (std::getline (status, line))
        if (line.rfind (key, 0) == 0)
            return std::stoll (line.substr (key.size())) * 1024;
    return -1;
}

bool resetPeakMemory()
{
    std::ofstream out ("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// A stereo 16-bit WAV of drum-like material (noise bursts on a sixteenth grid over a tone)
// of the given length, in a temporary folder that goes with the object.
struct LongWav
{
    explicit LongWav (double seconds, const char* name = "long.wav") : file (dir.getChildFile (name))
    {
        dir.createDirectory();
        const auto frames = (juce::int64) (seconds * loadRate);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file), loadRate,
                                                                                 2, 16, {}, 0));
        juce::AudioBuffer<float> block (2, 65536);
        BenchNoise noise (7);
        const auto sixteenth = (juce::int64) (loadRate * 0.125);
        for (juce::int64 at = 0; at < frames; at += block.getNumSamples())
        {
            const int n = (int) std::min ((juce::int64) block.getNumSamples(), frames - at);
            for (int i = 0; i < n; ++i)
            {
                const auto t = at + i;
                const float env = std::exp (-(float) (t % sixteenth) / 2000.0f);
                const float v = 0.4f * env * (float) noise() + 0.2f * std::sin ((float) (t % 100000) * 0.03f);
                block.setSample (0, i, v);
                block.setSample (1, i, 0.9f * v);
            }
            writer->writeFromAudioSampleBuffer (block, 0, n);
        }
    }

    ~LongWav() { dir.deleteRecursively(); }

    juce::File dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrol_load_goals", "");
    juce::File file;
};

// Points the slice-data folder at a temporary folder for the life of the object.
struct TemporarySliceFolder
{
    TemporarySliceFolder()
    {
        folder.createDirectory();
        setenv ("KAVROL_SLICE_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~TemporarySliceFolder()
    {
        unsetenv ("KAVROL_SLICE_DIR");
        folder.deleteRecursively();
    }
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kavrol_load_slices", "");
};

// Ticks on the message thread and keeps the longest gap between two ticks (seconds).
struct MessageThreadProbe : juce::Timer
{
    void timerCallback() override
    {
        const double t = now();
        longest = std::max (longest, t - last);
        last = t;
    }
    double last = now(), longest = 0.0;
};

// One load through the processor's loading thread, its result moved into the engine on
// the message thread. Returns the longest gap between the probe's ticks on the message
// thread while it ran (seconds), or -1 when the load failed.
double loadWithProbe (KavrolAudioProcessor& processor, SlicePersistence& persistence, const juce::File& file,
                      double& installSeconds)
{
    bool done = false, ok = false;
    auto install = [&] (std::shared_ptr<PreloadResult> result)
    {
        if (result->success)
        {
            const double start = now();
            processor.sliceEngine.loadSample (std::move (result->audio), result->sampleRate);
            processor.sliceEngine.setSlicePositions (result->slicePositions);
            installSeconds = now() - start;
            ok = true;
        }
        done = true;
    };

    MessageThreadProbe probe;
    probe.startTimer (2);
    FilePreloadThread thread (processor.makeFileDecoder(), persistence, file, 8, install, 1);
    thread.startThread();

    const double deadline = now() + 300.0;
    while (! done && now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    // a last tick after the install shows a stall at its end
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    probe.stopTimer();
    thread.stopThread (10000);

    return ok ? probe.longest : -1.0;
}

//==============================================================================
// Peak memory of a load of a 3-minute stereo WAV (64 MB as floats), after an earlier
// sample has been dropped from the engine.
void BM_Goal_LoadPeakMemory (benchmark::State& state)
{
    const LongWav wav (180.0);
    const TemporarySliceFolder slices;
    KavrolAudioProcessor processor;
    processor.stopTimer();

    for (auto _ : state)
    {
        double worst = 0.0, decodedBytes = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            processor.sliceEngine.loadSample (juce::AudioBuffer<float> (1, 1), loadRate);
            if (! resetPeakMemory())
            {
                state.SkipWithError ("the peak resident size cannot be reset here");
                return;
            }
            const auto before = statusField ("VmRSS:");

            juce::AudioBuffer<float> buffer;
            double rate = 0.0, bpm = 0.0;
            juce::String key;
            if (! processor.decodeAndHashAudioFile (wav.file, buffer, rate, bpm, key))
            {
                state.SkipWithError ("the load failed");
                return;
            }
            decodedBytes = (double) buffer.getNumChannels() * buffer.getNumSamples() * sizeof (float);
            processor.sliceEngine.loadSample (std::move (buffer), rate);

            const auto peak = statusField ("VmHWM:");
            worst = std::max (worst, (double) (peak - before) / decodedBytes);
        }

        state.SetIterationTime (1.0e-3);
        state.counters["decoded_MB"] = decodedBytes / (1024.0 * 1024.0);
        state.counters["ratio"] = worst;
        state.counters["goal"] = 1.1;
        state.SetLabel (bench_clock::goalVerdict (worst <= 1.1, false) + ", ratio = peak above the start / decoded audio");
    }
}
BENCHMARK (BM_Goal_LoadPeakMemory)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// The longest message-thread stall while a 10-minute stereo WAV loads and replaces
// another one of the same length in the engine.
void BM_Goal_LoadMessageThreadStall (benchmark::State& state)
{
    const LongWav wav (600.0);
    const TemporarySliceFolder slices;
    KavrolAudioProcessor processor;
    processor.stopTimer();
    SlicePersistence persistence;

    for (auto _ : state)
    {
        double worst = 0.0, longestInstall = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            double install = 0.0;
            const double stall = loadWithProbe (processor, persistence, wav.file, install);
            longestInstall = std::max (longestInstall, install);
            if (stall < 0.0)
            {
                state.SkipWithError ("the load failed");
                return;
            }
            worst = std::max (worst, stall);
        }

        state.SetIterationTime (worst);
        state.counters["stall_ms"] = worst * 1000.0;
        state.counters["goal_ms"] = 100.0;
        state.counters["install_ms"] = longestInstall * 1000.0;   // of which the install itself
        state.SetLabel (bench_clock::goalVerdict (worst * 1000.0 <= 100.0, true) + " (longest gap between 2 ms probe ticks)");
    }
}
BENCHMARK (BM_Goal_LoadMessageThreadStall)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// Folders the editor writes to (settings, presets, slice data), in one temporary folder
// for the life of the object.
struct EditorFolders
{
    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("kavrol-load-bench", "", false);

    EditorFolders()
    {
        root.createDirectory();
        for (const char* name : { "HOME", "XDG_CONFIG_HOME", "KAVROL_PRESET_DIR", "KAVROL_CC_PRESET_DIR", "KAVROL_SLICE_DIR" })
        {
            const auto folder = root.getChildFile (name);
            folder.createDirectory();
            setenv (name, folder.getFullPathName().toRawUTF8(), 1);
        }
    }

    ~EditorFolders() { root.deleteRecursively(); }
};

void setPlainValue (KavrolAudioProcessor& p, const char* id, float plain)
{
    if (auto* parameter = p.valueTreeState.getParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

// The longest message-thread stall while the editor loads a 10-minute stereo WAV with
// PRESERVE on (the sample at 120 BPM by its name, the project at 150): decode and hash
// on the loading thread, the re-stretch on its own, then the install over a sample of
// the same length.
void BM_Goal_LoadMessageThreadStallPreserving (benchmark::State& state)
{
    if (bench_clock::skippedWithoutDisplay (state))
        return;

    const EditorFolders folders;
    const LongWav wav (600.0, "long_120bpm.wav");
    const auto frames = (int) (600.0 * loadRate);

    for (auto _ : state)
    {
        KavrolAudioProcessor processor;
        processor.prepareToPlay (loadRate, 512);
        {
            juce::AudioBuffer<float> previous (2, frames);
            previous.clear();
            processor.sliceEngine.loadSample (std::move (previous), loadRate);
        }
        auto editor = std::make_unique<KavrolAudioProcessorEditor> (processor);
        editor->addToDesktop (0);
        editor->setVisible (true);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (600);

        // Set once the editor has applied its own start-up state. The sample playing now
        // is in tempo (nothing to re-stretch); the new one is at 120 BPM by its name.
        setPlainValue (processor, "sourceBPM", 150.0f);
        setPlainValue (processor, "targetBPM", 150.0f);
        setPlainValue (processor, "pitchPreserve", 1.0f);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (600);

        MessageThreadProbe probe;

        const auto path = wav.file.getFullPathName();
        const auto settled = [&]
        {
            return editor->loadedFilePath == path && ! editor->isPreloading && editor->heldPreloadResult == nullptr
                   && ! editor->isPitchPreserveRendering;
        };

        probe.startTimer (2);
        const double start = now();
        const bool asked = editor->loadFile (wav.file);
        const double deadline = start + 900.0;
        while (asked && ! settled() && now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        const double loadSeconds = now() - start;
        // the install hold and the first paints of the new sample
        juce::MessageManager::getInstance()->runDispatchLoopUntil (600);
        probe.stopTimer();

        const bool stretched = settled() && processor.sliceEngine.originalBuffer.getNumSamples() == frames
                               && std::abs (processor.sliceEngine.currentBuffer.getNumSamples() - frames * 0.8) < frames * 0.02;
        const auto shown = "installed " + std::to_string (settled()) + ", playing "
                           + std::to_string (processor.sliceEngine.currentBuffer.getNumSamples()) + " frames, original "
                           + std::to_string (processor.sliceEngine.originalBuffer.getNumSamples()) + " frames";
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        if (! stretched)
        {
            state.SkipWithError (("the load was not installed re-stretched: " + shown).c_str());
            return;
        }

        state.SetIterationTime (probe.longest);
        state.counters["stall_ms"] = probe.longest * 1000.0;
        state.counters["goal_ms"] = 100.0;
        state.counters["load_s"] = loadSeconds;   // decode, hash, re-stretch and install
        state.SetLabel (bench_clock::goalVerdict (probe.longest * 1000.0 <= 100.0, true) + " (longest gap between 2 ms probe ticks)");
    }
}
BENCHMARK (BM_Goal_LoadMessageThreadStallPreserving)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// A saved state naming the file, as the application keeps it.
juce::MemoryBlock stateNaming (const juce::File& file)
{
    KavrolAudioProcessor before;
    before.stopTimer();
    before.loadAudioFileIntoEngine (file);
    juce::MemoryBlock block;
    before.getStateInformation (block);
    return block;
}

struct StartUp
{
    double windowCpu = -1.0;    // message-thread CPU seconds from the restore to the window shown
    double longestStall = 0.0;  // longest gap between probe ticks until the loop was drawn
};

// A start-up as the stand-alone makes it: the processor, the restore of the saved state,
// the audio set up, the window made and shown; then the loop's arrival and first paints.
StartUp startUpWith (const juce::MemoryBlock& saved, const juce::File& file)
{
    StartUp result;
    auto processor = std::make_unique<KavrolAudioProcessor>();
    MessageThreadProbe probe;
    probe.startTimer (2);

    const double cpu0 = bench_clock::threadCpu();
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    processor->prepareToPlay (loadRate, 512);
    auto editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    editor->addToDesktop (0);
    editor->setVisible (true);
    const double windowCpu = bench_clock::threadCpu() - cpu0;

    const double deadline = now() + 300.0;
    while (editor->loadedFilePath != file.getFullPathName() && now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    probe.stopTimer();

    if (editor->loadedFilePath == file.getFullPathName())
    {
        result.windowCpu = windowCpu;
        result.longestStall = probe.longest;
    }

    editor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return result;
}

void BM_Goal_StartUpWithALongRestoredSample (benchmark::State& state)
{
    if (bench_clock::skippedWithoutDisplay (state))
        return;

    const EditorFolders folders;
    const LongWav longWav (600.0, "long.wav"), shortWav (1.0, "short.wav");
    const auto longState = stateNaming (longWav.file), shortState = stateNaming (shortWav.file);

    for (auto _ : state)
    {
        // Once each first: fonts, images and the framework's first-use costs.
        startUpWith (shortState, shortWav.file);
        startUpWith (longState, longWav.file);

        std::vector<double> extra, longCpu, shortCpu, stalls;
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            const auto s = startUpWith (shortState, shortWav.file);
            const auto l = startUpWith (longState, longWav.file);
            if (s.windowCpu < 0.0 || l.windowCpu < 0.0)
            {
                state.SkipWithError ("the restored loop was not shown");
                return;
            }
            extra.push_back (l.windowCpu - s.windowCpu);
            longCpu.push_back (l.windowCpu);
            shortCpu.push_back (s.windowCpu);
            stalls.push_back (l.longestStall);
        }

        const double extraMs = bench_clock::median (extra) * 1000.0;
        state.SetIterationTime (std::max (0.0, bench_clock::median (extra)));
        state.counters["extra_ms"] = extraMs;
        state.counters["goal_ms"] = 50.0;
        state.counters["window_cpu_ms"] = bench_clock::median (longCpu) * 1000.0;
        state.counters["short_sample_ms"] = bench_clock::median (shortCpu) * 1000.0;
        state.counters["longest_stall_ms"] = bench_clock::median (stalls) * 1000.0;
        state.SetLabel (bench_clock::goalVerdict (extraMs <= 50.0, false)
                        + " (message-thread CPU from the restore of a 10-minute sample to its window shown, less the same with 1 s)");
    }
}
BENCHMARK (BM_Goal_StartUpWithALongRestoredSample)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
