// The window's goals, measured on a real editor shown on the display (DISPLAY must name
// an X server, for example Xvfb; without one the rows say so and report nothing):
//   editor idle      message-thread CPU, as % of one core, of the editor with a drum loop
//                    loaded and the engine stopped (goal <= 1 %)
//   editor playing   the same while the sequencer plays with BREAK at 100, an audio
//                    callback stand-in running processBlock at the block rate (goal <= 5 %)
//   Both also report the floor of such a window on this machine, measured in alternation
//   with it: an empty window of the editor's size whose only work is one empty 33 ms
//   timer (the message loop's own cost of waking up thirty times a second), and the
//   ratio to it.
//   waveform paint   one paint of the waveform view while a loop plays, against the
//                    fastest honest floor for drawing it: copying one opaque image of its size
// The CPU rows run the real message loop (timers, repaints and the X11 peer) for
// KAVROL_EDITOR_BENCH_SECONDS (default 2) per run and report the median of
// KAVROL_BENCH_REPEATS runs (default 5). The editor's settings and slice files go to a
// temporary folder.

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>

#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"

namespace juce
{
// The framework's own step of the message loop (Linux): with false it sleeps until an
// event arrives, as the application's loop does. (runDispatchLoopUntil polls and sleeps
// 1 ms between polls, which would be measured as the window's cost.)
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

#include "BenchClock.h"

namespace
{
constexpr double rate = 44100.0;
constexpr int blockSize = 512;


double runSeconds()
{
    if (const char* v = std::getenv ("KAVROL_EDITOR_BENCH_SECONDS"))
        return juce::jlimit (0.2, 60.0, std::atof (v));
    return 2.0;
}




bool haveDisplay()
{
    const char* d = std::getenv ("DISPLAY");
    return d != nullptr && *d != 0;
}

// Two seconds of drums at 120 BPM on a 16th grid: kicks, snares, hats and ghost notes,
// each a decaying tone or noise burst of its own spectrum.
juce::AudioBuffer<float> makeDrumLoop()
{
    const int n = (int) (2.0 * rate);
    juce::AudioBuffer<float> b (2, n);
    b.clear();
    std::mt19937 random (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    const int sixteenth = n / 16;

    for (int step = 0; step < 16; ++step)
    {
        const bool kick = step % 8 == 0 || step == 10;
        const bool snare = step % 8 == 4;
        const float level = kick || snare ? 0.8f : (step % 2 == 0 ? 0.35f : 0.15f);
        const float decay = kick ? 18.0f : (snare ? 30.0f : 90.0f);
        for (int i = 0; i < sixteenth * 2 && step * sixteenth + i < n; ++i)
        {
            const float t = (float) i / (float) rate;
            const float env = level * std::exp (-t * decay);
            float v = 0.0f;
            if (kick)
                v = std::sin (juce::MathConstants<float>::twoPi * (50.0f + 80.0f * std::exp (-t * 40.0f)) * t);
            else if (snare)
                v = 0.6f * noise (random) + 0.4f * std::sin (juce::MathConstants<float>::twoPi * 190.0f * t);
            else
                v = noise (random);
            for (int ch = 0; ch < 2; ++ch)
                b.addSample (ch, step * sixteenth + i, env * v);
        }
    }
    return b;
}

// Folders the editor writes to, inside one temporary folder for the bench's life.
struct BenchFolders
{
    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("kavrol-editor-bench", "", false);

    BenchFolders()
    {
        root.createDirectory();
        for (const char* name : { "HOME", "XDG_CONFIG_HOME", "KAVROL_PRESET_DIR", "KAVROL_CC_PRESET_DIR", "KAVROL_SLICE_DIR" })
        {
            const auto folder = root.getChildFile (name);
            folder.createDirectory();
            setenv (name, folder.getFullPathName().toRawUTF8(), 1);
        }
    }

    ~BenchFolders() { root.deleteRecursively(); }
};

void setPlain (KavrolAudioProcessor& p, const char* id, float plain)
{
    if (auto* parameter = p.valueTreeState.getParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

// Runs processBlock at the pace of a 512-sample block at 44.1 kHz, as a device would.
class AudioCallbackStandIn : public juce::Thread
{
public:
    explicit AudioCallbackStandIn (KavrolAudioProcessor& p) : juce::Thread ("bench audio"), processor (p) {}
    ~AudioCallbackStandIn() override { stopThread (2000); }

    void run() override
    {
        juce::AudioBuffer<float> audio (2, blockSize);
        juce::MidiBuffer midi;
        const double period = (double) blockSize / rate;
        double next = bench_clock::wallClock();
        while (! threadShouldExit())
        {
            audio.clear();
            midi.clear();
            processor.processBlock (audio, midi);
            next += period;
            const double wait = next - bench_clock::wallClock();
            if (wait > 0.0)
                juce::Thread::sleep ((int) std::ceil (wait * 1000.0));
        }
    }

private:
    KavrolAudioProcessor& processor;
};

// A processor with the loop in 16 slices and its editor shown on the desktop.
struct ShownEditor
{
    std::unique_ptr<KavrolAudioProcessor> processor;
    std::unique_ptr<KavrolAudioProcessorEditor> editor;
    std::unique_ptr<AudioCallbackStandIn> audio;

    explicit ShownEditor (bool playing)
    {
        static const auto loop = makeDrumLoop();
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (rate, blockSize);
        processor->sliceEngine.loadSample (loop, rate);
        processor->sliceEngine.setEvenSlices (16);
        processor->syncNumSlicesParameterToEngine();
        setPlain (*processor, "sourceBPM", 120.0f);
        setPlain (*processor, "targetBPM", 120.0f);

        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
        editor->addToDesktop (0);
        editor->setVisible (true);

        if (playing)
        {
            setPlain (*processor, "breakAmount", 100.0f);
            setPlain (*processor, "sequencerEnabled", 1.0f);
            audio = std::make_unique<AudioCallbackStandIn> (*processor);
            audio->startThread (juce::Thread::Priority::high);
        }

        // The first paints, the attachments' first updates and the posted calls settle.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (600);
    }

    ~ShownEditor()
    {
        audio.reset();
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        processor.reset();
    }
};

// Runs the message loop for the run's length, waiting for events the way the
// application's loop does; returns the % of one core the message thread spent.
double runMessageLoop()
{
    const double cpu0 = bench_clock::threadCpu(), wall0 = bench_clock::wallClock();
    while (bench_clock::wallClock() - wall0 < runSeconds())
        juce::dispatchNextMessageOnSystemQueue (false);
    const double cpu = bench_clock::threadCpu() - cpu0, wall = bench_clock::wallClock() - wall0;
    return wall > 0.0 ? 100.0 * cpu / wall : 0.0;
}

double messageThreadPercent (bool playing, bool& enginePlayed, juce::Rectangle<int>& editorBounds)
{
    ShownEditor shown (playing);
    const double percent = runMessageLoop();
    enginePlayed = shown.processor->sliceEngine.isPlaying();
    editorBounds = shown.editor->getLocalBounds();
    return percent;
}

// The floor: a shown window of the editor's size that only runs an empty 33 ms timer.
struct EmptyTimedWindow : juce::Component, juce::Timer
{
    void timerCallback() override {}
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
};

double floorPercent (juce::Rectangle<int> size)
{
    EmptyTimedWindow window;
    window.setSize (size.getWidth(), size.getHeight());
    window.addToDesktop (0);
    window.setVisible (true);
    window.startTimer (33);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (600);
    return runMessageLoop();
}

void reportCpuRow (benchmark::State& state, bool playing, double goalPercent, const char* name)
{
    if (! haveDisplay())
    {
        state.SkipWithError ("no DISPLAY: row skipped");
        for (auto _ : state) {}
        return;
    }

    const BenchFolders folders;
    std::vector<double> percents, floors, ratios;
    bool enginePlayed = false;
    juce::Rectangle<int> editorBounds;
    for (auto _ : state)
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            const double ours = messageThreadPercent (playing, enginePlayed, editorBounds);
            const double floor = floorPercent (editorBounds);
            percents.push_back (ours);
            floors.push_back (floor);
            ratios.push_back (ours / std::max (floor, 1.0e-6));
        }

    const double percent = bench_clock::median (percents);
    state.SetIterationTime (percent / 100.0);
    state.counters["message_thread_pct"] = percent;
    state.counters["goal_pct"] = goalPercent;
    state.counters["empty_window_pct"] = bench_clock::median (floors);
    state.counters["ratio_to_empty_window"] = bench_clock::median (ratios);
    state.counters["engine_playing"] = enginePlayed ? 1.0 : 0.0;
    state.SetLabel (std::string (name) + ": " + bench_clock::goalVerdict (percents, goalPercent, false));
}

void BM_Goal_EditorIdleMessageThread (benchmark::State& state)
{
    reportCpuRow (state, false, 1.0, "editor idle, loop loaded, stopped");
}
BENCHMARK (BM_Goal_EditorIdleMessageThread)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

void BM_Goal_EditorPlayingMessageThread (benchmark::State& state)
{
    reportCpuRow (state, true, 5.0, "editor playing, BREAK 100");
}
BENCHMARK (BM_Goal_EditorPlayingMessageThread)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

// CPU seconds of `count` paints of the waveform view (the whole view each time, into an
// image of its size), with the playheads moving a little between paints as they do
// while a loop plays.
double paintWaveform (KavrolAudioProcessorEditor& editor, int count)
{
    auto& view = editor.waveform;
    juce::Image target (juce::Image::RGB, view.getWidth(), view.getHeight(), true, juce::SoftwareImageType());
    view.setPlaying (true);
    const double start = bench_clock::threadCpu();
    for (int i = 0; i < count; ++i)
    {
        const float p = 0.3f + 0.0005f * (float) (i % 64);
        view.setPrimaryPlayhead (p, true, 0.0f, false, 0.85f, 0.4f);
        juce::Graphics g (target);
        view.paintEntireComponent (g, true);
    }
    return bench_clock::threadCpu() - start;
}

double blitImage (int width, int height, int count)
{
    juce::Image source (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    source.clear (source.getBounds(), juce::Colours::black);
    juce::Image target (juce::Image::RGB, width, height, true, juce::SoftwareImageType());
    const double start = bench_clock::threadCpu();
    for (int i = 0; i < count; ++i)
    {
        juce::Graphics g (target);
        g.drawImageAt (source, 0, 0);
    }
    return bench_clock::threadCpu() - start;
}

void BM_Goal_WaveformPaintAgainstImageCopy (benchmark::State& state)
{
    const BenchFolders folders;
    KavrolAudioProcessor processor;
    processor.prepareToPlay (rate, blockSize);
    static const auto loop = makeDrumLoop();
    processor.sliceEngine.loadSample (loop, rate);
    processor.sliceEngine.setEvenSlices (16);
    processor.syncNumSlicesParameterToEngine();
    auto editor = std::make_unique<KavrolAudioProcessorEditor> (processor);
    const int w = editor->waveform.getWidth(), h = editor->waveform.getHeight();
    constexpr int paints = 200;

    std::vector<double> ours, floor, ratios;
    for (auto _ : state)
        for (int k = 0; k < bench_clock::repeats(); ++k)
        {
            const double a = paintWaveform (*editor, paints);
            const double b = blitImage (w, h, paints);
            ours.push_back (a);
            floor.push_back (b);
            ratios.push_back (a / std::max (b, 1.0e-9));
        }

    editor.reset();
    state.SetIterationTime (bench_clock::median (ours) / paints);
    state.counters["paint_us"] = bench_clock::median (ours) / paints * 1.0e6;
    state.counters["image_copy_us"] = bench_clock::median (floor) / paints * 1.0e6;
    state.counters["ratio"] = bench_clock::median (ratios);
    state.SetLabel ("one waveform paint while playing, against one copy of an image of its size");
}
BENCHMARK (BM_Goal_WaveformPaintAgainstImageCopy)->Iterations (1)->UseManualTime()->Unit (benchmark::kMicrosecond);
} // namespace
