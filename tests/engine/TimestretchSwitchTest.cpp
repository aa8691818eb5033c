#include <gtest/gtest.h>

#include "engine/EngineTestBuffers.h"

using namespace engine_test;

// Time-stretch switched on before anything has played: the sequencer's first step gives
// it something to hold, instead of the engine staying silent.
TEST (TimestretchSwitch, OnBeforeAnythingPlayedStillSoundsWithTheSequencer)
{
    SliceEngine engine;
    engine.loadSample (makeConstantBuffer (2, 44100, 0.5f), 44100.0);
    engine.prepare (44100.0);
    engine.setEvenSlices (8);
    engine.setTargetBpm (120.0f);
    engine.setTimestretchEnabled (true);
    engine.setSequencerEnabled (true, true);

    float peak = 0.0f;
    for (int b = 0; b < 40; ++b)
    {
        engine.runInternalSequencer (512);
        const auto out = renderSamples (engine, 512);
        peak = juce::jmax (peak, out.getMagnitude (0, 0, 512));
    }
    EXPECT_TRUE (engine.isPlaying());
    EXPECT_GT (peak, 0.25f);
    const juce::ScopedLock sl (engine.lock);
    EXPECT_TRUE (engine.readHeads[engine.activeHead].active);
    EXPECT_TRUE (engine.mainVoice.freeRunning);
}

// The callback hands the time-stretch switch over every block. During a stutter that must
// not switch grains back on nor let the repeat voice wrap through the whole buffer; the
// switch comes back when the stutter ends, and a switch made during it is applied then.
TEST (TimestretchSwitch, StutterKeepsTimestretchSuspendedAndGivesTheSwitchBack)
{
    struct Case { bool onBefore, onDuring; };
    for (const Case c : { Case { true, true }, Case { false, true }, Case { true, false } })
    {
        SCOPED_TRACE (juce::String (int (c.onBefore)) + "/" + juce::String (int (c.onDuring)));
        SliceEngine engine;
        engine.loadSample (makeRampBuffer (88200), 44100.0);
        engine.prepare (44100.0);
        engine.setEvenSlices (8);
        engine.setTargetBpm (120.0f);
        engine.triggerSlice (2, true);
        renderSamples (engine, 512);
        engine.setTimestretchEnabled (c.onBefore);
        renderSamples (engine, 512);

        engine.setStutterTimes (4);
        engine.setStutterRate (4.0f);
        engine.setStutterEnabled (true);

        bool sawStutter = false;
        for (int b = 0; b < 60; ++b)
        {
            engine.setTimestretchEnabled (c.onDuring);   // as the callback does every block
            renderSamples (engine, 512);
            if (engine.isStutterActive())
            {
                sawStutter = true;
                const juce::ScopedLock sl (engine.lock);
                EXPECT_FALSE (engine.timestretchEnabled);
                EXPECT_FALSE (engine.mainVoice.freeRunning);
            }
        }
        EXPECT_TRUE (sawStutter);
        EXPECT_FALSE (engine.isStutterActive());

        const juce::ScopedLock sl (engine.lock);
        EXPECT_EQ (engine.timestretchEnabled, c.onDuring);
        EXPECT_EQ (engine.mainVoice.freeRunning, c.onDuring);
        if (c.onDuring)
        {
            EXPECT_TRUE (engine.readHeads[engine.activeHead].active);
        }
    }
}
