/*
 * Tests of how the slice engine keeps its boundary list and its sample buffers: the cleaning, gap
 * rule and clamping of slice positions; how a playing voice is handed over when a boundary or the
 * buffer under it changes; the retired-buffer list that lets a fading voice finish on the old
 * audio; and where copies, heap work and large frees happen. Most tests start from a fixture
 * engine holding a one-second sample at a constant level, so a position fraction maps straight to
 * a frame and output levels show which audio plays. The allocation-counting tests skip themselves
 * when counting is unavailable. The lending tests check that a lent view keeps its memory alive
 * past any replacement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EngineTestBuffers.h"
#include "engine/AllocationCounter.h"
#include "StandInAudioThread.h"

#include <functional>
#include <pthread.h>

namespace
{
// One second of audio: a position fraction f lands on frame f * 44100, so 0.05 is frame 2205 and
// 50 ms.
constexpr double kBufferRate = 44100.0;
constexpr int kBufferLength = 44100;
// Fed to the cleaning and to single moves to check that a non-finite position is dropped or
// ignored.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using engine_test::renderSamples;
using engine_test::makeConstantBuffer;

// Each test gets an engine holding a one-second sample at level 0.5, with the engine's default
// eight even slices.
struct EngineBuffers : public ::testing::Test
{
    SliceEngine engine;

    void SetUp() override
    {
        engine_test::setUpConstantLevelEngine (engine, kBufferLength, 0.5f, kBufferRate);
    }
};
} // namespace

//==============================================================================
struct CleaningCase
{
    const char* name;
    int length;            // 0 = no sample loaded
    // Passed to setSlicePositions; expected is what getSlicePositions must then return.
    std::vector<float> in;
    std::vector<float> expected;
};

// Cleaning adds the ends 0 and 1, clamps out-of-range values onto them, drops non-finite ones,
// sorts and merges duplicates. With a sample loaded, boundaries closer than 50 ms are thinned. In
// the 1 s case the gap is 0.05, so 0.02 (near 0) and 0.97 (near 1) go and 0.1 stays. The 882-frame
// sample lasts 20 ms, so 0.5 is only 10 ms from either end and only 0 and 1 remain. The ten-second
// cases have a gap of 0.005, which keeps every value they list.
TEST (EngineSlicePositions, CleaningTable)
{
    // The fresh engine's list of eight even slices: every case with fewer than two finite values
    // expects to find it untouched.
    const std::vector<float> eight { 0, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1 };
    const CleaningCase cases[] = {
        { "two unsorted values", kBufferLength * 10, { 0.5f, 0.2f }, { 0, 0.2f, 0.5f, 1 } },
        { "out of range merged", kBufferLength * 10, { -0.5f, 0.3f, 1.5f }, { 0, 0.3f, 1 } },
        { "duplicates", kBufferLength * 10, { 0.5f, 0.5f, 0 }, { 0, 0.5f, 1 } },
        { "50 ms rule, 1 s sample", kBufferLength, { 0, 0.02f, 0.1f, 0.97f, 1 }, { 0, 0.1f, 1 } },
        { "no sample: no gap rule", 0, { 0, 0.02f, 1 }, { 0, 0.02f, 1 } },
        { "nan dropped", kBufferLength * 10, { 0.5f, kNaN, 0.25f }, { 0, 0.25f, 0.5f, 1 } },
        { "infinity dropped", kBufferLength * 10, { std::numeric_limits<float>::infinity(), 0.4f, 0.6f }, { 0, 0.4f, 0.6f, 1 } },
        { "one finite value: unchanged", kBufferLength, { kNaN, 0.5f }, eight },
        { "single value: unchanged", kBufferLength, { 0.5f }, eight },
        { "empty: unchanged", kBufferLength, {}, eight },
        { "sample shorter than 50 ms keeps one slice", 882, { 0, 0.5f, 1 }, { 0, 1 } },
    };

    for (const auto& c : cases)
    {
        // A fresh engine for each case, so each starts from those defaults and no case sees
        // another's list.
        SliceEngine e;
        // A length of 0 loads nothing, and with no sample the gap rule does not apply.
        if (c.length > 0)
            e.loadSample (makeConstantBuffer (1, c.length, 0.1f), kBufferRate);
        e.setSlicePositions (c.in);
        const auto got = e.getSlicePositions();
        ASSERT_EQ (got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_FLOAT_EQ (got[i], c.expected[i]) << c.name << " [" << i << "]";
        // numSlices always follows the list: one fewer than its boundaries.
        EXPECT_EQ (e.numSlices, (int) got.size() - 1) << c.name;
    }
}

// The restore reads no more boundaries than this capacity: it must never be below what
// the gap rule keeps from the densest list, whatever the length and rate.
TEST (EngineSlicePositions, CapacityBoundsWhatTheGapRuleKeeps)
{
    // The cases cover a sample shorter than the gap (882 frames at 44100 Hz), odd lengths, other
    // rates and a half-second sample at 192 kHz.
    struct Case { int length; double rate; };
    for (const auto c : { Case { 882, kBufferRate }, Case { 2205, kBufferRate }, Case { 88200, kBufferRate },
                          Case { 44100 * 3 + 17, 48000.0 }, Case { 1000, 1000.0 }, Case { 96000, 192000.0 } })
    {
        SCOPED_TRACE (testing::Message() << c.length << " at " << c.rate);
        SliceEngine e;
        e.loadSample (makeConstantBuffer (1, c.length, 0.1f), c.rate);

        // 20001 boundaries a step of 0.00005 apart, closer than the 50 ms gap in any case here
        // (the least is about 0.018 of the sample), so the gap rule alone decides how many are
        // kept.
        std::vector<float> dense (20001);
        for (size_t i = 0; i < dense.size(); ++i)
            dense[i] = (float) i / (float) (dense.size() - 1);
        e.setSlicePositions (dense);

        const auto kept = (int) e.getSlicePositions().size();
        const auto capacity = e.getSlicePositionCapacity();
        EXPECT_LE (kept, capacity);
        // The capacity may exceed what is kept by at most three, so the restore reads little more
        // than needed.
        EXPECT_GE (kept + 3, capacity);   // and not far above it
    }

    SliceEngine empty;
    // With no sample loaded nothing bounds the count, so the capacity is the largest int.
    EXPECT_EQ (empty.getSlicePositionCapacity(), std::numeric_limits<int>::max());
}

TEST_F (EngineBuffers, CleaningClampsTheCurrentSlice)
{
    // Slice 12 of 16 is current when the list shrinks to two slices; it must clamp to the last
    // one, index 1.
    engine.setEvenSlices (16);
    engine.triggerSlice (12, true);
    engine.setSlicePositions ({ 0, 0.5f, 1 });
    EXPECT_EQ (engine.currentSlice, 1);
    EXPECT_EQ (engine.numSlices, 2);
}

// Even slicing bypasses the gap rule: 16 slices of a 20 ms sample are 1.25 ms apart, yet all 17
// boundaries stay.
TEST (EngineSlicePositions, EvenSlicesAreNotThinned)
{
    SliceEngine e;
    e.loadSample (makeConstantBuffer (1, 882, 0.1f), kBufferRate);   // 20 ms
    e.setEvenSlices (16);
    ASSERT_EQ (e.getSlicePositions().size(), 17u);
    EXPECT_EQ (e.numSlices, 16);
    EXPECT_FLOAT_EQ (e.getSlicePosition (1), 1.0f / 16.0f);
    EXPECT_FLOAT_EQ (e.getSlicePosition (16), 1.0f);

    // A count of zero still leaves one slice, from 0 to 1.
    e.setEvenSlices (0);
    EXPECT_EQ (e.numSlices, 1);
    EXPECT_EQ (e.getSlicePositions(), (std::vector<float> { 0, 1 }));
}

TEST (EngineSlicePositions, SetNumSlicesOnlyReslicesOnChange)
{
    SliceEngine e;
    e.setSlicePositions ({ 0, 0.1f, 0.7f, 1 });
    e.setNumSlices (3);                               // same count: custom positions stay
    EXPECT_FLOAT_EQ (e.getSlicePosition (1), 0.1f);
    // A new count re-slices evenly, so two slices put boundary 1 at 0.5 and the custom 0.1 is
    // lost.
    e.setNumSlices (2);
    EXPECT_FLOAT_EQ (e.getSlicePosition (1), 0.5f);
    // A negative count is clamped to one slice.
    e.setNumSlices (-4);
    EXPECT_EQ (e.numSlices, 1);
}

TEST (EngineSlicePositions, SingleBoundaryMovesInPlace)
{
    SliceEngine e;
    // Boundary 3 of the default eight is moved below boundary 2 (0.25) and stays there; neighbours
    // are not touched.
    e.setSlicePosition (3, 0.05f);                    // no sorting
    EXPECT_FLOAT_EQ (e.getSlicePosition (3), 0.05f);
    EXPECT_FLOAT_EQ (e.getSlicePosition (2), 0.25f);
    // A value above 1 is clamped to 1.
    e.setSlicePosition (1, 7.0f);
    EXPECT_FLOAT_EQ (e.getSlicePosition (1), 1.0f);
    e.setSlicePosition (1, kNaN);                     // ignored
    EXPECT_FLOAT_EQ (e.getSlicePosition (1), 1.0f);
    e.setSlicePosition (42, 0.5f);                    // ignored
    // A negative index is ignored as well, so the list keeps its nine boundaries.
    e.setSlicePosition (-1, 0.5f);
    EXPECT_EQ (e.getSlicePositions().size(), 9u);
    // Reading a boundary out of range gives 0.
    EXPECT_EQ (e.getSlicePosition (9), 0.0f);
    EXPECT_EQ (e.getSlicePosition (-1), 0.0f);
}

TEST_F (EngineBuffers, EvenSlicingToFewerKeepsTheCurrentSlice)
{
    engine.setEvenSlices (16);
    engine.triggerSlice (10, true);
    renderSamples (engine, 500);
    const float start = engine.mainVoice.sliceStart;
    // Re-slicing to fewer even slices does not touch the playing voice: currentSlice stays at 10
    // though only 4 slices exist, and the voice keeps its slice start.
    engine.setEvenSlices (4);
    EXPECT_EQ (engine.currentSlice, 10);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceStart, start);
    engine.triggerSlice (10, true);                   // the next trigger clamps
    EXPECT_EQ (engine.currentSlice, 3);
}

//==============================================================================
TEST_F (EngineBuffers, ShrinkingTheSliceUnderTheVoiceRestartsItInLoop)
{
    // Slice 0 of the default eight runs to 0.125 (frame 5512), so after 4000 frames the voice is
    // still inside it with no fade going on.
    engine.triggerSlice (0, true);
    renderSamples (engine, 4000);
    ASSERT_TRUE (engine.fadingVoices.empty());

    engine.setSlicePosition (1, 0.05f);               // end now at sample 2205, behind the voice
    // The old voice is moved to the fading list at frame 4000, and the main voice restarts from
    // the slice start, fading in, with the new end.
    ASSERT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_DOUBLE_EQ (engine.fadingVoices[0].position, 4000.0);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 0.0);
    EXPECT_EQ (engine.mainVoice.state, SliceEngine::FadeIn);
    EXPECT_FLOAT_EQ (engine.mainVoice.sliceEnd, 0.05f);
    EXPECT_FLOAT_EQ (engine.currentSliceEnd, 0.05f);

    // widening while the voice is inside changes only the region
    renderSamples (engine, 1000);
    // The new end 0.2 (frame 8820) lies ahead of the voice at 1000, so nothing fades and the voice
    // carries on where it was.
    engine.setSlicePosition (1, 0.2f);
    EXPECT_TRUE (engine.fadingVoices.empty());
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 1000.0);
}

// In ping-pong mode the voice is not restarted but turned: it runs in reverse from frame 2204, the
// last one before the new end at 2205.
TEST_F (EngineBuffers, ShrinkingTheSliceTurnsAPingPongVoice)
{
    engine.setPlaybackMode (SliceEngine::PingPong);
    engine.triggerSlice (0, true);
    renderSamples (engine, 4000);
    engine.setSlicePosition (1, 0.05f);
    ASSERT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_TRUE (engine.mainVoice.reverse);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 2204.0);
}

//==============================================================================
TEST_F (EngineBuffers, InstallWhilePlayingCrossfadesFromRetiredAudio)
{
    // Slice 2 of the default eight spans 0.25 to 0.375.
    engine.triggerSlice (2, true);
    renderSamples (engine, 1000);
    ASSERT_TRUE (engine.fadingVoices.empty());
    const float* oldAudio = engine.currentBuffer.getReadPointer (0);

    // A stereo 48000-frame sample at 48 kHz, installed at slice 2 and 0.5 of the way through it.
    // That is position 0.25 + 0.5 * 0.125 = 0.3125 of the new sample, frame 15000.
    engine.installSampleBuffer (makeConstantBuffer (2, 48000, 0.25f), {}, 48000.0, 2, 0.5f);

    // the old audio was moved, not copied, into the retired list
    ASSERT_EQ (engine.retiredBuffers.size(), 1u);
    // Retired ids start at 1, so the first retired buffer takes 1 and the next id is 2.
    EXPECT_EQ (engine.retiredBuffers[0].id, 1);
    EXPECT_EQ (engine.retiredBuffers[0].buffer.getReadPointer (0), oldAudio);
    EXPECT_DOUBLE_EQ (engine.retiredBuffers[0].sampleRate, kBufferRate);
    EXPECT_EQ (engine.nextRetiredId, 2);

    ASSERT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_EQ (engine.fadingVoices[0].bufferId, 1);
    // The fading voice plays the old 44.1 kHz audio at 44100 / 48000 of the speed once the
    // engine's buffer rate is 48 kHz, about 0.919.
    EXPECT_FLOAT_EQ (engine.fadingVoices[0].speed, (float) (44100.0 / 48000.0));   // keeps its pitch

    EXPECT_EQ (engine.mainVoice.bufferId, 0);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 0.3125 * 48000.0);
    EXPECT_FLOAT_EQ (engine.mainVoice.speed, 1.0f);
    EXPECT_EQ (engine.currentSlice, 2);
    EXPECT_TRUE (engine.playing);
    EXPECT_DOUBLE_EQ (engine.bufferSampleRate, 48000.0);
    EXPECT_EQ (engine.getUnstretchedBuffer().getNumSamples(), 48000);
    // An install always clears pitchPreserved; any render for the new sample must be installed
    // afresh.
    EXPECT_FALSE (engine.pitchPreserved);

    auto out = renderSamples (engine, 1000);
    // The first output frame is still the old level and frame 900 is wholly the new one, so the
    // crossfade ends within 900 frames and the fading voice is then gone.
    EXPECT_NEAR (out.getSample (0, 0), 0.5f, 1.0e-6f);          // all old at the start
    EXPECT_NEAR (out.getSample (0, 900), 0.25f, 1.0e-6f);       // all new after the fade
    EXPECT_TRUE (engine.fadingVoices.empty());

    // the render only marks the retired audio unused; it is freed on this thread later
    ASSERT_EQ (engine.retiredBuffers.size(), 1u);
    EXPECT_FALSE (engine.retiredBuffers[0].inUse);
    engine.releaseUnusedRetiredBuffers();
    EXPECT_TRUE (engine.retiredBuffers.empty());
}

TEST_F (EngineBuffers, InstallWhileStoppedIsSilentUntilTheNextTrigger)
{
    // Installed while stopped, at slice 1 of { 0, 0.5, 1 } and fraction 0: playing turns on, but
    // with fadeState Idle nothing is heard.
    engine.installSampleBuffer (makeConstantBuffer (2, kBufferLength, 0.25f), { 0, 0.5f, 1 }, kBufferRate, 1, 0.0f);
    EXPECT_TRUE (engine.playing);
    EXPECT_EQ (engine.fadeState, SliceEngine::Idle);
    EXPECT_EQ (engine.currentSlice, 1);
    EXPECT_EQ (engine.numSlices, 2);

    auto out = renderSamples (engine, 2000);
    EXPECT_EQ (out.getMagnitude (0, 2000), 0.0f);
    // The silent voice still advances from 22050 (0.5 * 44100) by the 2000 rendered frames.
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 22050.0 + 2000.0);   // the voice keeps moving

    // A trigger brings the sound in; by frame 1500 it plays at the new level.
    engine.triggerSlice (0, true);
    out = renderSamples (engine, 2000);
    EXPECT_NEAR (out.getSample (0, 1500), 0.25f, 1.0e-6f);
}

TEST_F (EngineBuffers, InstallTakesPositionsAsTheyAre)
{
    engine.installSampleBuffer (makeConstantBuffer (1, kBufferLength, 0.25f), { 0, 0.001f, 1 }, kBufferRate, 5, 2.0f);
    EXPECT_EQ (engine.getSlicePositions(), (std::vector<float> { 0, 0.001f, 1 }));
    EXPECT_EQ (engine.currentSlice, 1);                         // clamped
    EXPECT_NEAR (engine.mainVoice.position, (double) kBufferLength, 0.01);   // position 1 in slice 1

    // A single position is fewer than two, so the list of three stays, and a rate of 0 keeps the
    // old rate.
    engine.installSampleBuffer (makeConstantBuffer (1, kBufferLength, 0.25f), { 0.5f }, 0.0, 0, 0.0f);
    EXPECT_EQ (engine.getSlicePositions().size(), 3u);          // fewer than 2: old positions stay
    EXPECT_DOUBLE_EQ (engine.bufferSampleRate, kBufferRate);          // a rate of 0 keeps the old one

    // The NaN is dropped from the list, while the other positions are taken as given.
    engine.installSampleBuffer (makeConstantBuffer (1, kBufferLength, 0.25f), { 0, kNaN, 0.5f, 1 }, kBufferRate, 0, 0.0f);
    EXPECT_EQ (engine.getSlicePositions(), (std::vector<float> { 0, 0.5f, 1 }));
}

TEST_F (EngineBuffers, InstallingAnEmptyBufferResets)
{
    engine.triggerSlice (1, true);
    renderSamples (engine, 100);
    // An empty buffer stops playback, drops the retired list with the fading voices and resets the
    // id counter to 1.
    engine.installSampleBuffer (juce::AudioBuffer<float>(), {}, kBufferRate, 0, 0.0f);
    EXPECT_FALSE (engine.playing);
    EXPECT_TRUE (engine.retiredBuffers.empty());
    EXPECT_EQ (engine.nextRetiredId, 1);
    EXPECT_TRUE (engine.fadingVoices.empty());
}

// A render handed over is played where it lies: a long render is not copied again on the
// message thread. One lent (a const reference) is copied, and the lender's stays intact.
TEST_F (EngineBuffers, AHandedOverRenderIsPlayedWithoutACopy)
{
    auto handedOver = makeConstantBuffer (2, 2 * kBufferLength, 0.25f);
    const float* const rendered = handedOver.getReadPointer (1);
    // Moved in, the render is played from the very memory it was made in.
    engine.installPitchPreservedBuffer (std::move (handedOver));
    EXPECT_EQ (engine.currentBuffer.getReadPointer (1), rendered);

    const auto lent = makeConstantBuffer (2, 3 * kBufferLength, 0.5f);
    // A const buffer is copied instead, and the copy keeps its length while the lender's stays
    // whole.
    engine.installPitchPreservedBuffer (lent);
    EXPECT_NE (engine.currentBuffer.getReadPointer (1), lent.getReadPointer (1));
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), 3 * kBufferLength);
    EXPECT_EQ (lent.getNumSamples(), 3 * kBufferLength);
    // While a render plays, originalBuffer holds the unstretched one-second sample.
    EXPECT_EQ (engine.originalBuffer.getNumSamples(), kBufferLength);
}

TEST_F (EngineBuffers, PitchPreservedSwitchKeepsTheFractionOfTheSample)
{
    engine.triggerSlice (0, true);
    renderSamples (engine, 1000);

    engine.installPitchPreservedBuffer (makeConstantBuffer (2, 2 * kBufferLength, 0.25f));
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), 2 * kBufferLength);
    // A render twice as long keeps the fraction: frame 1000 of 44100 becomes 2000 of 88200. The
    // old voice fades out on retired buffer 1.
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 2000.0);
    EXPECT_EQ (engine.mainVoice.bufferId, 0);
    ASSERT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_EQ (engine.fadingVoices[0].bufferId, 1);
    EXPECT_FALSE (engine.pitchPreserved);                       // the caller sets it
    EXPECT_DOUBLE_EQ (engine.bufferSampleRate, kBufferRate);
    EXPECT_EQ (engine.originalBuffer.getNumSamples(), kBufferLength);

    renderSamples (engine, 1000);
    engine.restoreOriginalBuffer();
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), kBufferLength);
    EXPECT_DOUBLE_EQ (engine.mainVoice.position, 1500.0);       // 3000 of 88200 -> 1500 of 44100
    // Each switch while playing retires one buffer, so ids 1 and 2 are used and the next is 3.
    EXPECT_EQ (engine.nextRetiredId, 3);
    auto out = renderSamples (engine, 1000);
    // Back on the original, frame 900 plays the original level 0.5 once the fade has ended.
    EXPECT_NEAR (out.getSample (0, 900), 0.5f, 1.0e-6f);
}

TEST_F (EngineBuffers, PitchPreservedSwitchKeepsTheReadHeadsAtTheirFraction)
{
    // Grains of the last slice; a render of 0.4 the length leaves the heads' old sample
    // positions beyond its end unless they are rescaled with the voice.
    engine.triggerSlice (7, true);
    engine.setTimestretchEnabled (true);
    renderSamples (engine, 1000);
    const int active = engine.activeHead;
    const double before = engine.readHeads[active].position;
    // Slice 7 spans 0.875 to 1, so the active head is beyond 0.4 of the sample, where the shorter
    // render has no frames.
    ASSERT_GT (before, 0.4 * kBufferLength);

    const int shorter = (int) (0.4 * kBufferLength);
    engine.installPitchPreservedBuffer (makeConstantBuffer (2, shorter, 0.25f));
    // The head is rescaled by 17640 / 44100, the same factor as the voice.
    EXPECT_DOUBLE_EQ (engine.readHeads[active].position, before / kBufferLength * shorter);
    EXPECT_TRUE (engine.readHeads[active].active);

    engine.restoreOriginalBuffer();
    // Restoring scales the head back, equal to the old position within rounding.
    EXPECT_NEAR (engine.readHeads[active].position, before, 1.0e-6);
}

TEST_F (EngineBuffers, SwitchWhileStoppedOnlyReplacesTheBuffer)
{
    // While stopped nothing is retired and nothing fades; the buffer is only swapped.
    engine.installPitchPreservedBuffer (makeConstantBuffer (2, 2 * kBufferLength, 0.25f));
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), 2 * kBufferLength);
    EXPECT_TRUE (engine.retiredBuffers.empty());
    EXPECT_TRUE (engine.fadingVoices.empty());
    EXPECT_FALSE (engine.playing);

    engine.installPitchPreservedBuffer (juce::AudioBuffer<float>());   // empty: nothing
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), 2 * kBufferLength);

    engine.restoreOriginalBuffer();
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), kBufferLength);
}

TEST_F (EngineBuffers, LoadSampleDropsRetiredBuffersAndStoresTheRate)
{
    engine.triggerSlice (0, true);
    renderSamples (engine, 100);
    engine.installSampleBuffer (makeConstantBuffer (2, kBufferLength, 0.25f), {}, kBufferRate, 0, 0.0f);
    // Sets pitchPreserved so that the load can be seen to clear it.
    engine.setPitchPreserved (true);
    ASSERT_FALSE (engine.retiredBuffers.empty());

    // Unlike an install, a load takes a rate of 0 as it is, and it leaves the slice positions
    // alone. It also drops the retired list, resets the ids to 1, stops playback and clears
    // pitchPreserved.
    engine.loadSample (makeConstantBuffer (1, 1000, 0.1f), 0.0);
    EXPECT_TRUE (engine.retiredBuffers.empty());
    EXPECT_EQ (engine.nextRetiredId, 1);
    EXPECT_FALSE (engine.pitchPreserved);
    EXPECT_FALSE (engine.playing);
    EXPECT_DOUBLE_EQ (engine.bufferSampleRate, 0.0);
    EXPECT_EQ (engine.getUnstretchedBuffer().getNumSamples(), 1000);
    EXPECT_EQ (engine.getSlicePositions().size(), 9u);          // slice positions untouched
}

// The engine keeps one copy of a sample: a buffer moved in is played where it lies, and
// the unstretched copy exists only while a pitch-preserved render plays, and goes back
// into play without a copy.
TEST_F (EngineBuffers, OneCopyOfTheSampleUnlessAStretchedCopyPlays)
{
    // The stopped pass runs first; both passes share the fixture engine, which the last load of
    // each pass returns to a one-second stereo sample.
    for (const bool playing : { false, true })
    {
        SCOPED_TRACE (playing ? "playing" : "stopped");
        auto sample = makeConstantBuffer (2, kBufferLength, 0.5f);
        const float* data = sample.getReadPointer (1);

        if (playing)
        {
            engine.triggerSlice (0, true);
            engine.installSampleBuffer (std::move (sample), { 0.0f, 0.5f, 1.0f }, kBufferRate, 1, 0.25f);
        }
        else
        {
            engine.loadSample (std::move (sample), kBufferRate);
        }

        EXPECT_EQ (engine.currentBuffer.getReadPointer (1), data);
        EXPECT_EQ (engine.originalBuffer.getNumSamples(), 0);
        // With no render playing, originalBuffer is empty and the unstretched buffer is the
        // current one itself.
        EXPECT_EQ (engine.getUnstretchedBuffer().getReadPointer (1), data);

        engine.installPitchPreservedBuffer (makeConstantBuffer (2, 2 * kBufferLength, 0.25f));
        EXPECT_EQ (engine.currentBuffer.getNumSamples(), 2 * kBufferLength);
        EXPECT_EQ (engine.getUnstretchedBuffer().getNumSamples(), kBufferLength);
        EXPECT_EQ (engine.getUnstretchedBuffer().getSample (1, kBufferLength - 1), 0.5f);
        // Taken so the restore can be shown to move this memory back into play, not copy it.
        const float* unstretched = engine.originalBuffer.getReadPointer (1);

        engine.restoreOriginalBuffer();
        EXPECT_EQ (engine.currentBuffer.getReadPointer (1), unstretched);
        EXPECT_EQ (engine.originalBuffer.getNumSamples(), 0);
        EXPECT_EQ (engine.isPlaying(), playing);

        // A load replaces an unstretched copy left from an earlier sample.
        engine.setOriginalBuffer (makeConstantBuffer (1, 10, 0.1f));
        engine.loadSample (makeConstantBuffer (1, 100, 0.2f), kBufferRate);
        EXPECT_EQ (engine.getUnstretchedBuffer().getNumSamples(), 100);
        engine.loadSample (makeConstantBuffer (2, kBufferLength, 0.5f), kBufferRate);
    }
}

TEST_F (EngineBuffers, VoiceOnAVanishedRetiredBufferIsSilentAndStill)
{
    // No retired buffer has id 7, so reading gives silence and advancing leaves the position where
    // it was.
    SliceVoice v;
    v.bufferId = 7;
    v.position = 100.0;
    EXPECT_EQ (engine.readVoiceSample (v, 0, true), 0.0f);
    engine.advanceVoice (v, 1.0, true);
    EXPECT_DOUBLE_EQ (v.position, 100.0);
}

//==============================================================================
// Buffer copies and frees keep the audio thread waiting when they happen under the engine
// lock: every operation that replaces, retires or drops buffers does that heap work before
// taking the lock or after dropping it.
TEST_F (EngineBuffers, NoHeapWorkWhileHoldingTheLock)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";
    // The lock's address is watched as a pthread mutex, which needs a CriticalSection to be no
    // more than one.
    static_assert (sizeof (juce::CriticalSection) == sizeof (pthread_mutex_t), "a CriticalSection wraps one pthread mutex");

    // Gives the pitch-preserved and restore steps an original to switch between.
    engine.setOriginalBuffer (makeConstantBuffer (2, kBufferLength, 0.5f));
    const auto stretched = makeConstantBuffer (2, kBufferLength * 2, 0.4f);
    const auto other = makeConstantBuffer (2, kBufferLength, 0.3f);

    struct Step { const char* what; std::function<void()> run; };
    const Step steps[] = {
        { "trigger", [&] { engine.triggerSlice (1, true); renderSamples (engine, 64); } },
        { "pitch-preserved render", [&] { engine.installPitchPreservedBuffer (stretched); } },
        { "back to the original", [&] { engine.restoreOriginalBuffer(); } },
        // more installs than the retired list first has room for, so it has to grow
        { "installs while playing", [&] { for (int i = 0; i < 12; ++i) engine.installSampleBuffer (other, {}, kBufferRate, 1, 0.5f); } },
        { "retired buffers released", [&] { renderSamples (engine, 2000); engine.releaseUnusedRetiredBuffers(); } },
        { "stop with retired buffers", [&] { engine.installSampleBuffer (other, {}, kBufferRate, 1, 0.5f); engine.stop(); } },
        { "load with retired buffers", [&] { engine.triggerSlice (1, true); engine.installSampleBuffer (other, {}, kBufferRate, 1, 0.5f);
                                             engine.loadSample (other, kBufferRate); } },
        { "empty install", [&] { engine.triggerSlice (1, true); engine.installSampleBuffer (juce::AudioBuffer<float>(), {}, kBufferRate, 0, 0.0f); } },
    };

    // The steps run in order on one engine, each building on the last: the trigger starts
    // playback, so later installs retire buffers for the release and stop steps to drop.
    for (const auto& step : steps)
    {
        // Only heap operations made while engine.lock is held are counted, step by step.
        kavrolWatchMutex (&engine.lock);
        const long long before = kavrolHeapOpsUnderWatchedLock();
        step.run();
        const long long underLock = kavrolHeapOpsUnderWatchedLock() - before;
        kavrolWatchMutex (nullptr);
        EXPECT_EQ (underLock, 0) << step.what;
    }
}

//==============================================================================
// A replaced sample of some size is freed on a thread of its own, not on the calling
// (message) thread: the system takes seconds to take back a few hundred megabytes.
TEST_F (EngineBuffers, ReplacedSamplesAreFreedOffTheCallingThread)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    constexpr int big = 1 << 21;   // 16 MB in two channels
    // prepare builds the large buffer before counting starts; run replaces or drops it while
    // counting.
    struct Step { const char* what; bool playing; std::function<void()> prepare, run; };
    const Step steps[] = {
        { "an original replaced", false,
          [&] { engine.setOriginalBuffer (makeConstantBuffer (2, big, 0.1f)); },
          [&] { engine.setOriginalBuffer (makeConstantBuffer (2, 8, 0.2f)); } },
        { "a render replaced by the original", false,
          [&] { engine.loadSample (makeConstantBuffer (2, 8, 0.5f), kBufferRate);
                engine.installPitchPreservedBuffer (makeConstantBuffer (2, big, 0.3f)); },
          [&] { engine.restoreOriginalBuffer(); } },
        { "a render replaced by the next", false,
          [&] { engine.loadSample (makeConstantBuffer (2, 8, 0.5f), kBufferRate);
                engine.installPitchPreservedBuffer (makeConstantBuffer (2, big, 0.3f)); },
          [&] { engine.installPitchPreservedBuffer (makeConstantBuffer (2, 16, 0.4f)); } },
        { "an unneeded copy of the original", false,
          [&] { engine.loadSample (makeConstantBuffer (2, 8, 0.5f), kBufferRate);
                engine.installPitchPreservedBuffer (makeConstantBuffer (2, 16, 0.3f)); },
          [&] { engine.installPitchPreservedBuffer (makeConstantBuffer (2, 16, 0.4f), makeConstantBuffer (2, big, 0.5f)); } },
        { "retired buffers dropped by a stop", true,
          [&] { engine.loadSample (makeConstantBuffer (2, big, 0.5f), kBufferRate);
                engine.triggerSlice (0, true);
                engine.installSampleBuffer (makeConstantBuffer (2, 8, 0.5f), {}, kBufferRate, 0, 0.0f); },
          [&] { engine.stop(); } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.prepare();
        // A large free counted while run executes in this scope would mean the large buffer was
        // freed on this thread.
        long long largeFrees = 0;
        {
            const KavrolScopedAllocCount counting;
            const auto before = kavrolLargeFreeCount();
            step.run();
            largeFrees = kavrolLargeFreeCount() - before;
        }
        EXPECT_EQ (largeFrees, 0);
    }
}

// The unstretched copy kept beside a render is the one handed in (made by the
// re-stretching thread): the calling thread copies nothing. A copy that does not fit the
// playing sample is not taken.
TEST_F (EngineBuffers, AnUnstretchedCopyHandedInIsKeptAsTheOriginal)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    constexpr int length = 1 << 19;   // 4 MB in two channels
    for (const bool fits : { true, false })
    {
        SCOPED_TRACE (fits ? "fitting copy" : "copy of another length");
        engine.loadSample (makeConstantBuffer (2, length, 0.5f), kBufferRate);
        // The copy fits only when its length equals the loaded sample's.
        auto copy = makeConstantBuffer (2, fits ? length : length / 2, 0.5f);
        const float* copied = copy.getReadPointer (1);
        auto stretched = makeConstantBuffer (2, length * 2, 0.25f);

        long long largeAllocations = 0;
        {
            const KavrolScopedAllocCount counting;
            const auto before = kavrolLargeAllocCount();
            engine.installPitchPreservedBuffer (std::move (stretched), std::move (copy));
            largeAllocations = kavrolLargeAllocCount() - before;
        }

        EXPECT_EQ (engine.currentBuffer.getNumSamples(), length * 2);
        ASSERT_EQ (engine.originalBuffer.getNumSamples(), length);
        EXPECT_EQ (engine.originalBuffer.getSample (1, length - 1), 0.5f);
        // A fitting copy is kept where it lies with no large allocation; a misfitting one is
        // dropped and the engine makes one large allocation for its own copy. Either way the
        // original holds the sample's 0.5.
        EXPECT_EQ (engine.originalBuffer.getReadPointer (1) == copied, fits);
        EXPECT_EQ (largeAllocations, fits ? 0 : 1);
    }
}

// A sample lent to a reader on another thread stays readable however the engine moves
// on meanwhile, and is let go of with the view.
TEST (EngineLending, ALentSampleOutlivesItsReplacement)
{
    SliceEngine engine;
    // prepare here is called with the rate alone.
    engine.prepare (kBufferRate);
    constexpr int length = 1 << 20;
    engine.loadSample (makeConstantBuffer (2, length, 0.5f), kBufferRate);

    // With no render playing, the lent view shares the playing buffer's memory.
    auto lent = engine.lendUnstretchedBuffer();
    ASSERT_NE (lent, nullptr);
    EXPECT_EQ (lent->getReadPointer (1), engine.currentBuffer.getReadPointer (1));

    // Play, render, restore, load another sample, replace the original and stop: each can replace
    // or drop the buffer the view reads.
    engine.triggerSlice (0, true);
    engine.installPitchPreservedBuffer (makeConstantBuffer (2, length / 2, 0.25f));
    engine.restoreOriginalBuffer();
    engine.loadSample (makeConstantBuffer (2, 8, 0.1f), kBufferRate);
    engine.setOriginalBuffer (makeConstantBuffer (2, 8, 0.2f));
    engine.stop();

    ASSERT_EQ (lent->getNumSamples(), length);
    double sum = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; i += 97)
            sum += lent->getSample (ch, i);
    // i takes 0, 97, 194 and so on below 2^20, which is (length + 96) / 97 reads per channel, each
    // 0.5, over two channels.
    EXPECT_DOUBLE_EQ (sum, 0.5 * 2 * ((length + 96) / 97));
    lent.reset();

    // Lending an empty buffer gives no view.
    EXPECT_EQ (SliceEngine::lendBuffer (juce::AudioBuffer<float>(), nullptr), nullptr);
}

// Memory a lent view reads is freed only once the view has gone, whatever replaced it and
// however large it is (large buffers are freed on a thread of their own, small ones by the
// caller): the freeing waits for the view, and then happens.
TEST (EngineLending, ReplacedMemoryIsFreedOnlyAfterTheLentViewGoes)
{
    struct Replacement
    {
        const char* what;
        std::function<void (SliceEngine&, int length)> setUp;   // the lent buffer holds 0.5 throughout
        std::function<void (SliceEngine&)> replace;
    };
    const Replacement replacements[] = {
        { "a sample loaded over it",
          [] (SliceEngine& e, int length) { e.loadSample (makeConstantBuffer (2, length, 0.5f), kBufferRate); },
          [] (SliceEngine& e) { e.loadSample (makeConstantBuffer (2, 8, 0.1f), kBufferRate); } },
        { "the original replaced",
          [] (SliceEngine& e, int length)
          {
              e.loadSample (makeConstantBuffer (2, 8, 0.3f), kBufferRate);
              e.setOriginalBuffer (makeConstantBuffer (2, length, 0.5f));
          },
          [] (SliceEngine& e) { e.setOriginalBuffer (makeConstantBuffer (2, 8, 0.2f)); } },
        { "retired while playing, then dropped by a stop",
          [] (SliceEngine& e, int length)
          {
              e.loadSample (makeConstantBuffer (2, length, 0.5f), kBufferRate);
              e.triggerSlice (0, true);
          },
          [] (SliceEngine& e)
          {
              e.installSampleBuffer (makeConstantBuffer (2, 8, 0.1f), {}, kBufferRate, 0, 0.0f);
              e.stop();
          } },
    };

    // Released views of earlier tests let their freeing threads end.
    ASSERT_TRUE (waitUntil ([] { return SliceEngine::getReleasesWaitingForLentViews() == 0; }));
    const bool watching = kavrolAllocCountingAvailable();   // off under sanitizers (which see such reads themselves)

    // 4096 frames takes the small path, freed by the caller; 1 << 20 takes the large one, freed on
    // its own thread.
    for (const int length : { 4096, 1 << 20 })
        for (const auto& r : replacements)
        {
            SCOPED_TRACE (std::string (r.what) + ", " + std::to_string (length) + " frames");
            SliceEngine engine;
            engine.prepare (kBufferRate);
            r.setUp (engine, length);
            auto lent = engine.lendUnstretchedBuffer();
            ASSERT_NE (lent, nullptr);
            ASSERT_EQ (lent->getNumSamples(), length);
            if (watching)
            {
                // The lent block is watched through its channel-1 pointer, so its freeing can be
                // seen.
                kavrolWatchFreeOf (lent->getReadPointer (1));
            }

            r.replace (engine);
            // After the replacement a release must be waiting on the lent view.
            ASSERT_TRUE (waitUntil ([] { return SliceEngine::getReleasesWaitingForLentViews() > 0; }))
                << "the replaced memory's release does not wait for the lent view";
            if (watching)
            {
                EXPECT_FALSE (kavrolWatchedBlockFreed()) << "freed while the lent view reads it";
            }

            double sum = 0.0;
            int read = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < length; i += 61, ++read)
                    sum += lent->getSample (ch, i);
            // Every frame of the lent buffer is 0.5, so the sum must be 0.5 for each read.
            EXPECT_DOUBLE_EQ (sum, 0.5 * read);

            lent.reset();
            // Dropping the view lets the waiting release go ahead, and the watched block is then
            // freed.
            EXPECT_TRUE (waitUntil ([] { return SliceEngine::getReleasesWaitingForLentViews() == 0; }))
                << "the release still waits after the view has gone";
            if (watching)
            {
                EXPECT_TRUE (waitUntil ([] { return kavrolWatchedBlockFreed(); })) << "never freed";
                kavrolWatchFreeOf (nullptr);
            }
        }
}
