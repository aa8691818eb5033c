#include "EditorTestFixture.h"

#include <vector>

using namespace editor_test;

namespace
{
// Sits on top of the whole editor and records the area of every paint that reaches it:
// whatever part of the window is repainted, this is painted there too.
struct RepaintProbe : juce::Component
{
    RepaintProbe() { setInterceptsMouseClicks (false, false); }
    void paint (juce::Graphics& g) override { areas.push_back (g.getClipBounds()); }
    std::vector<juce::Rectangle<int>> areas;
};

// A loop of decaying tones in eight slices, and the editor shown in a real window with
// the probe over it, every first paint done.
struct ShownEditorFixture : LateEditorFixture
{
    RepaintProbe probe;

    void showEditorWithLoop()
    {
        juce::AudioBuffer<float> loop (2, 88200);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < loop.getNumSamples(); ++i)
                loop.setSample (ch, i, 0.6f * std::exp (-(float) (i % 11025) / 2000.0f) * std::sin ((float) i * 0.07f));

        auto& engine = processor->sliceEngine;
        engine.loadSample (loop, 44100.0);
        engine.setEvenSlices (8);
        processor->syncNumSlicesParameterToEngine();

        openEditor();
        editor->addToDesktop (0);
        editor->setVisible (true);
        editor->addAndMakeVisible (probe);
        probe.setBounds (editor->getLocalBounds());
        probe.toFront (false);

        // The window's first paints (and any exposure the window system sends late on a
        // busy machine) are over once a quarter second passes with none.
        pumpUntil ([this] { return ! probe.areas.empty(); }, 5000);
        for (int quiet = 0; quiet < 40; ++quiet)
        {
            const auto seen = probe.areas.size();
            pump (250);
            if (probe.areas.size() == seen)
                break;
        }
        probe.areas.clear();
    }

    void TearDown() override
    {
        if (editor != nullptr)
            editor->removeChildComponent (&probe);
        LateEditorFixture::TearDown();
    }
};
} // namespace

TEST_F (ShownEditorFixture, AnIdleEditorRepaintsNothingAfterItsFirstPaint)
{
    showEditorWithLoop();
    ASSERT_FALSE (processor->sliceEngine.isPlaying());

    // About thirty ticks of the editor's own timer, and a few more called directly.
    pump (1000);
    for (int i = 0; i < 10; ++i)
        editor->timerCallback();
    pump (100);

    // The tests share one virtual display: another test's window closing over this one
    // makes the window system expose the whole window again. Such a paint covers the
    // window; anything the editor asks for itself is smaller, and a repaint on every tick
    // would come thirty times.
    const auto wholeWindow = editor->getLocalBounds();
    int exposures = 0;
    for (const auto& area : probe.areas)
    {
        EXPECT_EQ (area, wholeWindow) << "the editor repainted " << area.toString() << " while idle";
        exposures += area == wholeWindow ? 1 : 0;
    }
    EXPECT_LE (exposures, 2) << probe.areas.size() << " paints of the whole window while idle";
}

TEST_F (ShownEditorFixture, AMovingPlayheadRepaintsOnlyItsStrips)
{
    showEditorWithLoop();
    editor->stopTimer();

    // The main voice plays slice 0 (a quarter second, 21 blocks); the first tick lights
    // the slice and shows the playhead.
    processor->sliceEngine.triggerSlice (0, true);
    processBlocks (1);
    editor->timerCallback();
    ASSERT_TRUE (pumpUntil ([this] { return ! probe.areas.empty(); }, 60000)) << "the lit slice was not painted";
    pump (60);
    ASSERT_TRUE (processor->sliceEngine.isPlaying());
    probe.areas.clear();

    const auto waveformArea = editor->waveform.getBounds();
    const auto wholeWindow = editor->getLocalBounds();
    int paintedTicks = 0, exposures = 0;
    for (int tick = 0; tick < 12; ++tick)
    {
        processBlocks (1);
        editor->timerCallback();

        // Every block moves the playhead, so every tick asks for a paint. The window system
        // paints when it gets to it, which on a busy machine may be after the next tick's
        // request has joined this one's: each tick's paint is waited for before the next.
        EXPECT_TRUE (pumpUntil ([this] { return ! probe.areas.empty(); }, 60000)) << tick << ": nothing was painted";

        paintedTicks += probe.areas.empty() ? 0 : 1;
        for (const auto& area : probe.areas)
        {
            // Another test's window closing over this one on the shared display exposes
            // the whole window: not something the editor asked for.
            if (area == wholeWindow && ++exposures <= 2)
                continue;

            // Playheads move about 5 px a block: the old and the new strip, nothing else.
            EXPECT_TRUE (waveformArea.contains (area)) << tick << ": " << area.toString();
            EXPECT_LE (area.getWidth(), 16) << tick << ": " << area.toString();
        }
        probe.areas.clear();
    }
    EXPECT_EQ (paintedTicks, 12);
}
