// Goals of a sample that lies in a folder of 100 000 loops (sample libraries keep that many
// in one folder), measured on a real editor shown on the display (DISPLAY must name an X
// server; without one the rows say so and report nothing):
//   step        the message thread's CPU time for one press of the right arrow, from the
//               press until the next loop is installed and drawn: goal 50 ms at most, for
//               the dearest of the steps; the same step in a folder of 8 loops is given
//               beside it
//   start-up    the message thread's CPU time of a start-up with a saved state naming such
//               a loop (the state restored, the window made and shown, the loop drawn
//               and the folder's listing in place), against the same start-up with the
//               loop alone in its folder: goal at most 50 ms more, as the median of
//               KAVROL_BENCH_REPEATS interleaved pairs
// The folder holds 8 real loops that sort first and 99 992 empty files named like loops;
// its last change is dated back a minute, as a library's folder is. The editor's settings
// and slice files go to a temporary folder.

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BenchClock.h"
#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

namespace juce
{
// The framework's own step of the message loop (Linux): with false it sleeps until an
// event arrives, as the application's loop does.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr int bigFolderEntries = 100000;
constexpr int realLoops = 8;
constexpr double goalMs = 50.0;

juce::File tempFolder (const char* prefix)
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (prefix, "", false);
    folder.createDirectory();
    return folder;
}

// Folders the editor writes to, inside one temporary folder for the object's life.
struct EditorFolders
{
    juce::File root = tempFolder ("kavrol-folder-bench");

    EditorFolders()
    {
        for (const char* name : { "HOME", "XDG_CONFIG_HOME", "KAVROL_PRESET_DIR", "KAVROL_CC_PRESET_DIR", "KAVROL_SLICE_DIR" })
        {
            const auto folder = root.getChildFile (name);
            folder.createDirectory();
            setenv (name, folder.getFullPathName().toRawUTF8(), 1);
        }
    }

    ~EditorFolders() { root.deleteRecursively(); }
};

void writeLoop (const juce::File& file, int seed)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 1, 16, {}, 0));
    juce::AudioBuffer<float> audio (1, 11025);
    juce::Random random (seed);
    for (int i = 0; i < audio.getNumSamples(); ++i)
        audio.setSample (0, i, (random.nextFloat() - 0.5f) * 0.5f);
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

// A folder of `entries` loops: the first eight (a0.wav to a7.wav, fewer in a smaller
// folder) are real and sort first; the rest are empty files named like loops. Removed
// with the object.
struct LoopFolder
{
    explicit LoopFolder (int entries)
    {
        for (int i = 0; i < std::min (entries, realLoops); ++i)
            writeLoop (loop (i), i + 1);

        const auto prefix = juce::File::addTrailingSeparator (dir.getFullPathName()).toStdString();
        for (int i = realLoops; i < entries; ++i)
        {
            char name[32];
            std::snprintf (name, sizeof (name), "loop_%06d.wav", i);
            const int fd = ::open ((prefix + name).c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0)
                ::close (fd);
            names.push_back (prefix + name);
        }

        // A library's folder changed long ago: its listing is trusted at once.
        timespec times[2] {};
        ::clock_gettime (CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 60;
        times[1] = times[0];
        ::utimensat (AT_FDCWD, dir.getFullPathName().toRawUTF8(), times, 0);
    }

    ~LoopFolder()
    {
        for (const auto& name : names)
            ::unlink (name.c_str());
        dir.deleteRecursively();
    }

    juce::File loop (int i) const { return dir.getChildFile ("a" + juce::String (i) + ".wav"); }

    juce::File dir = tempFolder ("kavrol-folder-loops");
    std::vector<std::string> names;
};

// Runs the message loop, waiting for events as the application's loop does, until the
// condition holds (or a minute has passed: false).
template <typename Condition>
bool dispatchUntil (Condition&& condition)
{
    const double deadline = bench_clock::wallClock() + 60.0;
    while (! condition())
    {
        if (bench_clock::wallClock() > deadline)
            return false;
        juce::dispatchNextMessageOnSystemQueue (false);
    }
    return true;
}

void dispatchFor (double seconds)
{
    const double end = bench_clock::wallClock() + seconds;
    while (bench_clock::wallClock() < end)
        juce::dispatchNextMessageOnSystemQueue (false);
}

bool isSettledOn (KavrolAudioProcessorEditor& editor, const juce::File& file)
{
    return editor.loadedFilePath == file.getFullPathName() && ! editor.isPreloading
           && editor.heldPreloadResult == nullptr && ! editor.folderListing->isBusy()
           && editor.pendingFolderStep == 0;
}

struct ShownEditor
{
    std::unique_ptr<KavrolAudioProcessor> processor = std::make_unique<KavrolAudioProcessor>();
    std::unique_ptr<KavrolAudioProcessorEditor> editor;

    void show()
    {
        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
        editor->addToDesktop (0);
        editor->setVisible (true);
    }

    ~ShownEditor()
    {
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        processor.reset();
    }
};

// Message-thread CPU seconds of each of the steps through the folder's real loops, from
// the press until the loop is installed and 100 ms of the message loop have drawn it;
// empty when something did not arrive.
std::vector<double> stepCosts (const LoopFolder& folder)
{
    ShownEditor shown;
    shown.processor->prepareToPlay (44100.0, 512);
    shown.show();
    auto& editor = *shown.editor;
    if (! editor.loadFile (folder.loop (0)) || ! dispatchUntil ([&] { return isSettledOn (editor, folder.loop (0)); }))
        return {};
    dispatchFor (0.3);

    std::vector<double> costs;
    for (int i = 1; i < realLoops; ++i)
    {
        const double start = bench_clock::threadCpu();
        editor.stepFile (1);
        if (! dispatchUntil ([&] { return isSettledOn (editor, folder.loop (i)); }))
            return {};
        dispatchFor (0.1);
        costs.push_back (bench_clock::threadCpu() - start);
    }
    return costs;
}

void BM_Goal_FolderStepMessageThread (benchmark::State& state)
{
    if (bench_clock::skippedWithoutDisplay (state))
        return;

    const EditorFolders folders;
    const LoopFolder big (bigFolderEntries), small (realLoops);

    for (auto _ : state)
    {
        std::vector<double> bigCosts, smallCosts;
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            const auto b = stepCosts (big);
            const auto s = stepCosts (small);
            if (b.empty() || s.empty())
            {
                state.SkipWithError ("a step's loop was not installed");
                return;
            }
            bigCosts.insert (bigCosts.end(), b.begin(), b.end());
            smallCosts.insert (smallCosts.end(), s.begin(), s.end());
        }

        const double worst = *std::max_element (bigCosts.begin(), bigCosts.end());
        state.SetIterationTime (worst);
        state.counters["step_ms"] = worst * 1000.0;
        state.counters["goal_ms"] = goalMs;
        state.counters["step_median_ms"] = bench_clock::median (bigCosts) * 1000.0;
        state.counters["step_8_loops_ms"] = bench_clock::median (smallCosts) * 1000.0;
        state.SetLabel (bench_clock::goalVerdict (worst * 1000.0 <= goalMs, false)
                        + " (message-thread CPU of the dearest step at 100000 files, press to loop drawn)");
    }
}
BENCHMARK (BM_Goal_FolderStepMessageThread)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// A saved state naming the file with four slices, as the application keeps it.
juce::MemoryBlock stateNaming (const juce::File& file)
{
    KavrolAudioProcessor before;
    before.stopTimer();
    before.loadAudioFileIntoEngine (file);
    before.installSlicePositions ({ 0.0f, 0.25f, 0.5f, 0.75f, 1.0f });
    juce::MemoryBlock block;
    before.getStateInformation (block);
    return block;
}

// Message-thread CPU seconds of a start-up with the state (restore, window made and
// shown, loop drawn, folder listed), and the seconds until the window was shown; -1 when
// the loop did not arrive.
double startUpCost (const juce::MemoryBlock& state, const juce::File& file, double& windowSeconds)
{
    ShownEditor shown;
    const double start = bench_clock::threadCpu(), wallStart = bench_clock::wallClock();
    shown.processor->setStateInformation (state.getData(), (int) state.getSize());
    shown.processor->prepareToPlay (44100.0, 512);
    shown.show();
    windowSeconds = bench_clock::wallClock() - wallStart;
    if (! dispatchUntil ([&] { return isSettledOn (*shown.editor, file); }))
        return -1.0;
    dispatchFor (0.2);
    return bench_clock::threadCpu() - start;
}

void BM_Goal_StartUpBesideABigFolder (benchmark::State& state)
{
    if (bench_clock::skippedWithoutDisplay (state))
        return;

    const EditorFolders folders;
    const LoopFolder big (bigFolderEntries), alone (1);
    const auto bigState = stateNaming (big.loop (0));
    const auto aloneState = stateNaming (alone.loop (0));

    for (auto _ : state)
    {
        double window = 0.0;
        // Once each first: fonts, images and the framework's first-use costs.
        startUpCost (aloneState, alone.loop (0), window);
        startUpCost (bigState, big.loop (0), window);

        std::vector<double> extra, bigCosts, aloneCosts, bigWindows;
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            double bigWindow = 0.0, aloneWindow = 0.0;
            const double a = startUpCost (aloneState, alone.loop (0), aloneWindow);
            const double b = startUpCost (bigState, big.loop (0), bigWindow);
            if (a < 0.0 || b < 0.0)
            {
                state.SkipWithError ("the restored loop was not shown");
                return;
            }
            extra.push_back (b - a);
            bigCosts.push_back (b);
            aloneCosts.push_back (a);
            bigWindows.push_back (bigWindow);
        }

        const double extraMs = bench_clock::median (extra) * 1000.0;
        state.SetIterationTime (std::max (0.0, bench_clock::median (extra)));
        state.counters["extra_ms"] = extraMs;
        state.counters["goal_ms"] = goalMs;
        state.counters["start_up_ms"] = bench_clock::median (bigCosts) * 1000.0;
        state.counters["alone_ms"] = bench_clock::median (aloneCosts) * 1000.0;
        state.counters["window_shown_ms"] = bench_clock::median (bigWindows) * 1000.0;
        state.SetLabel (bench_clock::goalVerdict (extraMs <= goalMs, false)
                        + " (message-thread CPU of the start-up beside 100000 files, less the same alone)");
    }
}
BENCHMARK (BM_Goal_StartUpBesideABigFolder)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace
