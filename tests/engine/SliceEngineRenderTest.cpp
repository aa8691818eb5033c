/*
 * Tests SliceEngine's audio path by setting up an engine, triggering slices, rendering blocks
 * through renderSamples and checking both the output samples and the engine's public state. Most
 * tests share a fixture engine loaded with a constant-level buffer, so a steady voice outputs
 * exactly kLevel and any fade shows as a known multiple of it. The groups cover fade and crossfade
 * shapes, behaviour at slice edges in each playback mode, setter clamping and rejection of
 * non-finite values, the pan and interpolation maths, locking and allocation on the audio thread,
 * and a check that the voice-by-voice render matches the sample-by-sample render in output and
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "EngineTestBuffers.h"
#include "WorkMeters.h"
#include "engine/AllocationCounter.h"

namespace
{
// Used as both the buffer's rate and the host rate, so the sample-rate ratio in the playback
// increment is 1 and one rendered sample moves a voice by one source sample at rate 1.
constexpr double kRate = 44100.0;
constexpr int kLength = 44100;          // one second, 8 even slices of 5512.5 samples
// Value of every sample in the constant buffers; a voice at unity gain outside any fade outputs
// exactly this, so expected outputs are written as kLevel times a fade weight.
constexpr float kLevel = 0.5f;
// Float pi/2: sin(t * kHalfPi) rises from 0 to 1 and cos(t * kHalfPi) falls from 1 to 0 as t goes
// from 0 to 1, which are the fade shapes the tests expect.
constexpr float kHalfPi = 1.5707964f;

using engine_test::makeConstantBuffer;
using engine_test::renderSamples;

// Gives each test a fresh engine prepared at kRate with a constant-level buffer of kLength
// samples; the fade-in test asserts that this leaves crossfadeSamples at 441, which later tests
// rely on through fadeLength().
struct EngineRender : public ::testing::Test
{
    SliceEngine engine;

    void SetUp() override
    {
        engine_test::setUpConstantLevelEngine (engine, kLength, kLevel, kRate);
    }

    // Engine-wide crossfade length in samples; per-voice fades can differ through getFadeLength
    // (see FadeLengthLimits), but for full-length slices of this buffer they match.
    int fadeLength() const { return engine.crossfadeSamples; }
};
} // namespace

//==============================================================================
TEST (EngineRenderBasics, SilentBeforePrepare)
{
    // Never prepared: the engine accepts a buffer and a trigger and reports playing, yet the
    // magnitude over all 4096 samples of channel 0 must be exactly zero.
    SliceEngine e;
    e.installSampleBuffer (makeConstantBuffer (2, kLength, kLevel), {}, kRate, 0, 0.0f);
    e.triggerSlice (1, true);
    ASSERT_TRUE (e.playing);

    auto out = renderSamples (e, 4096);
    EXPECT_EQ (out.getMagnitude (0, 4096), 0.0f);
}

TEST (EngineRenderBasics, EmptyEngineAddsNothingAndKeepsInput)
{
    SliceEngine e;
    e.prepare (kRate);
    e.triggerSlice (0, true);        // no buffer: nothing starts
    EXPECT_FALSE (e.playing);

    // Pre-filled with 0.25 so a render that cleared the buffer would show as 0 rather than pass
    // unnoticed.
    juce::AudioBuffer<float> out (2, 256);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (out.getWritePointer (ch), 0.25f, 256);
    e.renderBlock (out);
    EXPECT_FLOAT_EQ (out.getSample (0, 100), 0.25f);   // renderBlock adds, never clears
}

TEST_F (EngineRender, ConstructionDefaults)
{
    // slicePositions holds numSlices + 1 boundaries as fractions of the buffer, 0, 1/8, ... 1, and
    // stepOrder starts as the identity order 0..7.
    SliceEngine e;
    ASSERT_EQ (e.slicePositions.size(), 9u);
    for (int i = 0; i <= 8; ++i)
        EXPECT_FLOAT_EQ (e.slicePositions[(size_t) i], (float) i / 8.0f);
    EXPECT_EQ (e.numSlices, 8);
    EXPECT_EQ (e.currentSlice, -1);
    ASSERT_EQ (e.stepOrder.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (e.stepOrder[(size_t) i], i);
    EXPECT_EQ (e.mainVoice.state, SliceEngine::FadeIn);
    EXPECT_EQ (e.fadeState, SliceEngine::Idle);
    EXPECT_FALSE (e.playing);
    // 128 is the value before prepare; prepare recomputes it from crossfadeSeconds and the host
    // rate.
    EXPECT_EQ (e.crossfadeSamples, 128);
}

TEST_F (EngineRender, PrepareSetsTimeConstants)
{
    // At 48000 Hz, 0.03 s and 30 ms are both 1440 samples; setting 10 ms rescales the grain to 480
    // without another prepare.
    SliceEngine e;
    e.prepare (48000.0);
    EXPECT_EQ (e.crossfadeSamples, 1440);   // 0.03 s
    EXPECT_EQ (e.grainSamples, 1440);       // 30 ms
    e.setGrainLengthMs (10.0f);
    EXPECT_EQ (e.grainSamples, 480);
}

TEST_F (EngineRender, FadeInFollowsEngineAndVoiceSineShapes)
{
    engine.triggerSlice (0, true);
    // Output is the product of two fades: the engine's weight w and the voice's own sine fade-in.
    const int L = fadeLength();
    ASSERT_EQ (L, 441);

    auto out = renderSamples (engine, 2 * L);
    for (int j : { 0, 1, 10, 100, 220, 440 })
    {
        // The engine weight is taken one sample ahead, (j + 1) / L, and reaches 1 at j = L - 1;
        // e.g. j = 220 gives sin(221/441 * pi/2) against the voice's sin(220/441 * pi/2).
        const float w = (j + 1) < L ? std::sin ((float) (j + 1) / (float) L * kHalfPi) : 1.0f;
        const float voice = std::sin ((float) j / (float) L * kHalfPi);
        EXPECT_NEAR (out.getSample (0, j), kLevel * w * voice, 1.0e-5f) << "sample " << j;
        EXPECT_NEAR (out.getSample (1, j), out.getSample (0, j), 1.0e-7f);
    }
    // At j = 0 the voice factor sin(0) is zero, so the very first sample is exactly silent.
    EXPECT_EQ (out.getSample (0, 0), 0.0f);
    // From sample L both fades are complete, so every sample equals kLevel to within float noise
    // and both state machines have settled.
    for (int j = L; j < 2 * L; ++j)
        ASSERT_NEAR (out.getSample (0, j), kLevel, 1.0e-6f) << j;
    EXPECT_EQ (engine.fadeState, SliceEngine::On);
    EXPECT_EQ (engine.mainVoice.state, SliceEngine::Steady);
}

TEST_F (EngineRender, RetriggerCrossfadesSineAgainstCosine)
{
    engine.triggerSlice (0, true);
    // 1000 samples is more than twice the 441-sample fade, so the first trigger's fades have
    // finished before the retrigger.
    renderSamples (engine, 1000);
    ASSERT_EQ (engine.fadeState, SliceEngine::On);

    // A forced retrigger moves the old main voice into fadingVoices in FadeOut and starts the new
    // one fading in.
    engine.triggerSlice (3, true);
    ASSERT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_EQ (engine.fadingVoices[0].state, SliceEngine::FadeOut);

    const int L = fadeLength();
    auto out = renderSamples (engine, L + 10);
    for (int j : { 0, 50, 220, 300, 440 })
    {
        const float t = (float) j / (float) L;
        // Sine in plus cosine out sum to more than 1 mid-fade: at t = 0.5 both are about 0.707, so
        // the expected output is about 0.707 rather than 0.5.
        const float expected = kLevel * (std::sin (t * kHalfPi) + std::cos (t * kHalfPi));
        EXPECT_NEAR (out.getSample (0, j), expected, 1.0e-5f) << "sample " << j;
    }
    EXPECT_TRUE (engine.fadingVoices.empty());                  // removed once its fade ended
    EXPECT_NEAR (out.getSample (0, L + 5), kLevel, 1.0e-6f);
    EXPECT_EQ (engine.fadeState, SliceEngine::On);              // engine fade not restarted
}

TEST_F (EngineRender, ToggleByRetriggerWithoutForce)
{
    // Without force, a second trigger of the slice already playing releases it: the engine fades
    // out and currentSlice drops to -1.
    engine.triggerSlice (2, false);
    renderSamples (engine, 600);
    engine.triggerSlice (2, false);                             // same slice, no force: release
    EXPECT_EQ (engine.fadeState, SliceEngine::FadingOut);
    EXPECT_EQ (engine.currentSlice, -1);

    // One fade plus 20 samples: playback ends after the fade, and the samples after it stay at the
    // zero the output started from.
    auto out = renderSamples (engine, fadeLength() + 20);
    EXPECT_FALSE (engine.playing);
    EXPECT_EQ (out.getSample (0, fadeLength() + 5), 0.0f);      // rest of the block untouched

    // With force the same slice is restarted rather than released, so the old voice is kept as one
    // fading copy.
    engine.triggerSlice (2, true);
    renderSamples (engine, 600);
    engine.triggerSlice (2, true);                              // force restarts with a crossfade
    EXPECT_TRUE (engine.playing);
    EXPECT_EQ (engine.currentSlice, 2);
    EXPECT_EQ (engine.fadingVoices.size(), 1u);
}

TEST_F (EngineRender, ReleaseNoteFadesOutOnlyWhenFading)
{
    // With nothing playing there is no fade to start, so the state stays Idle.
    engine.releaseNote();                                       // not playing: nothing
    EXPECT_EQ (engine.fadeState, SliceEngine::Idle);

    engine.triggerSlice (1, true);
    renderSamples (engine, 100);
    engine.releaseNote();
    EXPECT_EQ (engine.fadeState, SliceEngine::FadingOut);
    // Exactly one fade length is enough for the release to finish and clear playing.
    renderSamples (engine, fadeLength());
    EXPECT_FALSE (engine.playing);
    EXPECT_EQ (engine.currentSlice, -1);
}

// One parameterised row: playback mode, direction, whether the engine is still playing after the
// end of slice 7, and a readable name.
struct EdgeCase
{
    int mode;
    bool reverse;
    bool expectPlaying;
    const char* name;
};

// "one-shot slice reversed" as "one_shot_slice_reversed".
static std::string edgeCaseName (const ::testing::TestParamInfo<EdgeCase>& info)
{
    // Test names generated by gtest may only hold letters, digits and underscores, so every other
    // character becomes '_'.
    std::string name = info.param.name;
    for (auto& ch : name)
        if (! std::isalnum ((unsigned char) ch))
            ch = '_';
    return name;
}

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
static void PrintTo (const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EngineSliceEdges : public EngineRender, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P (EngineSliceEdges, BehaviourAtSliceEnd)
{
    const auto c = GetParam();
    engine.setReverse (c.reverse);
    engine.setPlaybackMode (c.mode);
    engine.triggerSlice (7, true);                              // last slice, ends at the buffer end

    // slice 7 is 5512 samples long; render past its edge plus a fade
    renderSamples (engine, 5600 + fadeLength() + 10);
    // Loop and ping-pong go on playing slice 7; both one-shot modes stop, which also clears
    // currentSlice.
    EXPECT_EQ (engine.playing, c.expectPlaying) << c.name;
    if (! c.expectPlaying)
        EXPECT_EQ (engine.currentSlice, -1) << c.name;
    else
        EXPECT_EQ (engine.currentSlice, 7) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Modes, EngineSliceEdges,
    ::testing::Values (EdgeCase { SliceEngine::Loop, false, true, "loop" },
                       EdgeCase { SliceEngine::Loop, true, true, "loop reversed" },
                       EdgeCase { SliceEngine::PingPong, false, true, "pingpong" },
                       EdgeCase { SliceEngine::OneShotSlice, false, false, "one-shot slice" },
                       EdgeCase { SliceEngine::OneShotSlice, true, false, "one-shot slice reversed" },
                       EdgeCase { SliceEngine::OneShotSample, false, false, "one-shot sample" }),
    edgeCaseName);

TEST_F (EngineRender, OneShotSliceFadesOutWhileOneShotSampleStopsAtOnce)
{
    // one-shot slice: the voice fades out over a crossfade at the slice end
    engine.setPlaybackMode (SliceEngine::OneShotSlice);
    engine.triggerSlice (0, true);
    // 5512 + 2 samples takes slice 0's voice just past its end, into the start of its fade-out.
    auto out = renderSamples (engine, 5512 + 2);
    EXPECT_EQ (engine.fadeState, SliceEngine::FadingOut);
    EXPECT_EQ (engine.mainVoice.state, SliceEngine::FadeOut);
    EXPECT_TRUE (engine.playing);
    EXPECT_GT (out.getSample (0, 5512), 0.4f);                  // still sounding through the fading copy

    // one-shot sample from slice 7: the buffer end stops playback at once
    SliceEngine e;
    e.loadSample (makeConstantBuffer (2, kLength, kLevel), kRate);
    e.prepare (kRate);
    e.setPlaybackMode (SliceEngine::OneShotSample);
    e.triggerSlice (7, true);
    auto out2 = renderSamples (e, 6000);
    EXPECT_FALSE (e.playing);
    const int stopAt = kLength - 38587;                          // (int)(44100 * 0.875) = 38587
    // The sample just before the buffer end is still at full level and the one after it is exactly
    // zero: no fade is applied at the buffer's end.
    EXPECT_NEAR (out2.getSample (0, stopAt - 1), kLevel, 1.0e-6f);
    EXPECT_EQ (out2.getSample (0, stopAt + 1), 0.0f);
}

TEST_F (EngineRender, OneShotSliceWithSequencerOnStaysPlaying)
{
    engine.sequencerEnabled = true;
    // With the sequencer on, reaching a one-shot slice's end leaves the engine playing, with no
    // current slice and its fade state On.
    engine.externalSync = true;                                 // keep internal stepping out of it
    engine.setPlaybackMode (SliceEngine::OneShotSlice);
    engine.triggerSlice (0, true);
    renderSamples (engine, 5512 + fadeLength() + 10);
    EXPECT_TRUE (engine.playing);
    EXPECT_EQ (engine.currentSlice, -1);
    EXPECT_EQ (engine.fadeState, SliceEngine::On);
}

TEST_F (EngineRender, PingPongTurnsAtTheEdge)
{
    engine.setPlaybackMode (SliceEngine::PingPong);
    engine.triggerSlice (0, true);
    // 5520 samples run just past slice 0's end at about 5512, so the voice has turned and is
    // moving back inside the slice; another 5520 bring it to the start, where it turns forward
    // again.
    renderSamples (engine, 5520);
    EXPECT_TRUE (engine.mainVoice.reverse);
    EXPECT_LT (engine.mainVoice.position, 5512.0);
    renderSamples (engine, 5520);
    EXPECT_FALSE (engine.mainVoice.reverse);
}

// One input fed to every setter, with the value each field must hold after clamping.
struct ClampCase
{
    float in;
    float rate, bpm, xfade, grain;
};

TEST (EngineSetters, ClampTable)
{
    // The rows show the ranges: rate 0.1..4, both tempos 20..300, crossfade 0..5 s and grain
    // 1..1000 ms; e.g. 150 stores rate 4, tempo 150, crossfade 5 and grain 150.
    const ClampCase cases[] = {
        { 10.0f, 4.0f, 20.0f, 5.0f, 10.0f },
        { -1.0f, 0.1f, 20.0f, 0.0f, 1.0f },
        { 0.0f, 0.1f, 20.0f, 0.0f, 1.0f },
        { 2.0f, 2.0f, 20.0f, 2.0f, 2.0f },
        { 150.0f, 4.0f, 150.0f, 5.0f, 150.0f },
        { 5000.0f, 4.0f, 300.0f, 5.0f, 1000.0f },
    };

    for (const auto& c : cases)
    {
        SliceEngine e;
        e.setRate (c.in);
        e.setSourceBpm (c.in);
        e.setTargetBpm (c.in);
        e.setCrossfadeSeconds (c.in);
        e.setGrainLengthMs (c.in);
        EXPECT_FLOAT_EQ (e.rate, c.rate) << c.in;
        EXPECT_FLOAT_EQ (e.sourceBpm, c.bpm) << c.in;
        EXPECT_FLOAT_EQ (e.targetBpm, c.bpm) << c.in;
        EXPECT_FLOAT_EQ (e.crossfadeSeconds, c.xfade) << c.in;
        EXPECT_FLOAT_EQ (e.grainMs, c.grain) << c.in;
    }

    SliceEngine e;
    // A NaN rate is ignored, so the default of 1 stays; a mode index of 9 is stored as PingPong.
    e.setRate (std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ (e.rate, 1.0f);
    e.setPlaybackMode (9);
    EXPECT_EQ (e.playbackMode, SliceEngine::PingPong);
}

namespace
{
// Pairs a setter with a reader that returns the stored field as a double, so one table covers
// float, int and double settings; crossfade and grain are read back as their derived sample
// counts.
struct NonFiniteSetterCase
{
    const char* name;
    std::function<void (SliceEngine&, float)> set;
    std::function<double (const SliceEngine&)> stored;
};
} // namespace

TEST (EngineSetters, NonFiniteValuesLeaveTheSettingAsItWas)
{
    // Setters taking two values get a finite partner (-6 dB, 5 semitones) so that only the value
    // under test is non-finite.
    const NonFiniteSetterCase cases[] = {
        { "rate", [] (SliceEngine& e, float v) { e.setRate (v); }, [] (const SliceEngine& e) { return (double) e.rate; } },
        { "source tempo", [] (SliceEngine& e, float v) { e.setSourceBpm (v); }, [] (const SliceEngine& e) { return (double) e.sourceBpm; } },
        { "target tempo", [] (SliceEngine& e, float v) { e.setTargetBpm (v); }, [] (const SliceEngine& e) { return (double) e.targetBpm; } },
        { "crossfade", [] (SliceEngine& e, float v) { e.setCrossfadeSeconds (v); }, [] (const SliceEngine& e) { return (double) e.crossfadeSamples; } },
        { "grain length", [] (SliceEngine& e, float v) { e.setGrainLengthMs (v); }, [] (const SliceEngine& e) { return (double) e.grainSamples; } },
        { "stretch factor", [] (SliceEngine& e, float v) { e.setStretchFactor (v); }, [] (const SliceEngine& e) { return (double) e.stretchFactor; } },
        { "stutter rate", [] (SliceEngine& e, float v) { e.setStutterRate (v); }, [] (const SliceEngine& e) { return (double) e.stutterRate; } },
        { "stutter start volume", [] (SliceEngine& e, float v) { e.setStutterVolume (v, -6.0f); },
          [] (const SliceEngine& e) { return (double) e.stutterVolStartDb; } },
        { "stutter end volume", [] (SliceEngine& e, float v) { e.setStutterVolume (-6.0f, v); },
          [] (const SliceEngine& e) { return (double) e.stutterVolEndDb; } },
        { "stutter start pitch", [] (SliceEngine& e, float v) { e.setStutterPitch (v, 5.0f); },
          [] (const SliceEngine& e) { return (double) e.stutterPitchStart; } },
        { "stutter end pitch", [] (SliceEngine& e, float v) { e.setStutterPitch (5.0f, v); },
          [] (const SliceEngine& e) { return (double) e.stutterPitchEnd; } },
        { "stutter crossfade", [] (SliceEngine& e, float v) { e.setStutterXfadeMs (v); }, [] (const SliceEngine& e) { return (double) e.stutterXfadeMs; } },
        { "stutter braindance", [] (SliceEngine& e, float v) { e.setStutterBraindance (v); },
          [] (const SliceEngine& e) { return (double) e.stutterBraindance; } },
        { "grain braindance", [] (SliceEngine& e, float v) { e.setTimestretchBraindance (v); },
          [] (const SliceEngine& e) { return (double) e.timestretchBraindance; } },
        { "tape stop on time", [] (SliceEngine& e, float v) { e.setTapeStopOnTime (v); }, [] (const SliceEngine& e) { return (double) e.tapeStopOnMs; } },
        { "tape stop off time", [] (SliceEngine& e, float v) { e.setTapeStopOffTime (v); }, [] (const SliceEngine& e) { return (double) e.tapeStopOffMs; } },
        { "step duration", [] (SliceEngine& e, float v) { e.setStepDuration ((double) v); }, [] (const SliceEngine& e) { return e.stepDuration; } },
        { "swing", [] (SliceEngine& e, float v) { e.setSwing (v); }, [] (const SliceEngine& e) { return e.swing; } },
        { "host rate", [] (SliceEngine& e, float v) { e.prepare ((double) v); }, [] (const SliceEngine& e) { return e.hostSampleRate; } },
    };

    // NaN and both infinities, each applied in turn to the same engine.
    const float values[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SliceEngine e;
        e.loadSample (makeConstantBuffer (2, kLength, kLevel), kRate);
        e.prepare (kRate);
        // Read after loadSample and prepare, so the host-rate case compares against kRate and
        // every baseline is a finite value that EXPECT_EQ can match exactly.
        const double before = c.stored (e);
        for (const float v : values)
        {
            c.set (e, v);
            EXPECT_EQ (c.stored (e), before) << v;
        }

        // The engine still sounds, with time-stretch on and off, and with a stutter.
        e.triggerSlice (2, true);
        EXPECT_GT (renderSamples (e, 2048).getMagnitude (0, 1024, 1024), 0.4f);
        e.setTimestretchEnabled (true);
        EXPECT_GT (renderSamples (e, 2048).getMagnitude (0, 1024, 1024), 0.4f);
        e.setStutterEnabled (true);
        EXPECT_GT (renderSamples (e, 4096).getMagnitude (0, 0, 4096), 0.4f);
    }
}

TEST_F (EngineRender, IncrementCombinesRateTempoAndSampleRates)
{
    // The increment is rate times target/source tempo: 2 * 150/100 = 3 source samples per output
    // sample, so 1000 samples put the voice at 3000.
    engine.setRate (2.0f);
    engine.setSourceBpm (100.0f);
    engine.setTargetBpm (150.0f);
    engine.triggerSlice (0, true);
    renderSamples (engine, 1000);
    EXPECT_NEAR (engine.mainVoice.position, 1000 * 2.0 * 1.5, 1.0e-6);

    // With pitchPreserved set the tempo ratio drops out, leaving 2 * 1000 = 2000; the retrigger
    // first resets the position to slice 0's start at 0.
    engine.pitchPreserved = true;                               // no tempo ratio on the preserved render
    engine.triggerSlice (0, true);
    renderSamples (engine, 1000);
    EXPECT_NEAR (engine.mainVoice.position, 2000.0, 1.0e-6);
}

TEST_F (EngineRender, ZeroSampleRateOrNonFiniteIncrementAddsNothing)
{
    SliceEngine e;
    // A buffer rate of 0 must leave the voice still at 0 and the output silent instead of
    // producing a bad increment.
    e.loadSample (makeConstantBuffer (2, kLength, kLevel), 0.0);
    e.prepare (kRate);
    e.triggerSlice (0, true);
    auto out = renderSamples (e, 512);
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
    EXPECT_EQ (e.mainVoice.position, 0.0);

    SliceEngine f;
    // An infinite buffer rate must likewise render silence.
    f.loadSample (makeConstantBuffer (2, kLength, kLevel), std::numeric_limits<double>::infinity());
    f.prepare (kRate);
    f.triggerSlice (0, true);
    auto out2 = renderSamples (f, 512);
    EXPECT_EQ (out2.getMagnitude (0, 512), 0.0f);
}

TEST_F (EngineRender, NonFiniteSamplesAreDropped)
{
    auto b = makeConstantBuffer (2, kLength, kLevel);
    // One NaN on the left channel and one infinity on the right, well inside slice 0.
    b.setSample (0, 300, std::numeric_limits<float>::quiet_NaN());
    b.setSample (1, 310, std::numeric_limits<float>::infinity());
    engine.loadSample (b, kRate);
    engine.triggerSlice (0, true);
    auto out = renderSamples (engine, 1000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE (std::isfinite (out.getSample (ch, i))) << ch << " " << i;
    // The NaN sample itself comes out as 0 on its channel, while a clean region further on is
    // still at full level.
    EXPECT_EQ (out.getSample (0, 300), 0.0f);
    EXPECT_GT (out.getSample (0, 600), 0.4f);

    // a voice whose position went bad reads silence and the engine goes on
    engine.mainVoice.position = std::numeric_limits<double>::quiet_NaN();
    auto out2 = renderSamples (engine, 64);
    EXPECT_TRUE (std::isfinite (out2.getSample (0, 10)));
}

TEST_F (EngineRender, MonoBufferFeedsBothChannels)
{
    // A one-channel buffer is read for both output channels, each at full level.
    engine.loadSample (makeConstantBuffer (1, kLength, kLevel), kRate);
    engine.triggerSlice (0, true);
    auto out = renderSamples (engine, 1000);
    EXPECT_NEAR (out.getSample (0, 900), kLevel, 1.0e-6f);
    EXPECT_NEAR (out.getSample (1, 900), kLevel, 1.0e-6f);
}

TEST_F (EngineRender, PlayheadInfo)
{
    // Before any trigger the playhead is reported as invalid and in no slice.
    EXPECT_FALSE (engine.getPlayheadInfo().valid);
    EXPECT_EQ (engine.getPlayheadInfo().slice, -1);

    engine.triggerSlice (2, true);
    renderSamples (engine, 1000);
    auto info = engine.getPlayheadInfo();
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.slice, 2);
    // positionInSlice is a fraction of the slice: 1000 samples into a 5512.5-sample slice is about
    // 0.181.
    EXPECT_NEAR (info.positionInSlice, 1000.0f / 5512.5f, 1.0e-4f);

    engine.setReverse (true);
    engine.triggerSlice (2, true);
    renderSamples (engine, 1000);
    info = engine.getPlayheadInfo();
    // Slice 2 spans 11025..16537.5; reversed playback starts at 16536 and after 1000 samples sits
    // at 15536, which counts as 16537.5 - 15536 = 1001.5 samples into the slice.
    EXPECT_NEAR (info.positionInSlice, 1001.5f / 5512.5f, 1.0e-4f);   // starts at end - 1

    float mainPos = -1, fadePos = -1;
    bool isPlaying = false, hasFading = true;
    // hasFading starts true so that the call must clear it; the retrigger's fade ended within the
    // 1000 rendered samples.
    engine.getPlayheadPositions (mainPos, isPlaying, fadePos, hasFading);
    EXPECT_TRUE (isPlaying);
    EXPECT_FALSE (hasFading);
    // mainPos is a fraction of the whole buffer: (16536 - 1000) / 44100.
    EXPECT_NEAR (mainPos, (16536.0f - 1000.0f) / 44100.0f, 1.0e-5f);
}

TEST_F (EngineRender, DisplayAlphas)
{
    float mainAlpha = 0, fadeAlpha = 0;
    engine.getVoiceDisplayAlphas (mainAlpha, fadeAlpha);
    // Idle alphas are 0.85 for the main voice and 0.1 for a fading one.
    EXPECT_FLOAT_EQ (mainAlpha, 0.85f);
    EXPECT_FLOAT_EQ (fadeAlpha, 0.1f);

    engine.triggerSlice (0, true);
    renderSamples (engine, 1000);
    engine.triggerSlice (1, true);
    renderSamples (engine, 220);                                // half of 441
    engine.getVoiceDisplayAlphas (mainAlpha, fadeAlpha);
    // Mid-crossfade the alphas follow the fades between 0.1 and 0.85: at 220 of 441 samples the
    // main alpha is 0.1 + 0.75 * sin(220/441 * pi/2) and the fading one uses cos.
    EXPECT_NEAR (mainAlpha, 0.1f + 0.75f * std::sin (220.0f / 441.0f * kHalfPi), 1.0e-5f);
    EXPECT_NEAR (fadeAlpha, 0.1f + 0.75f * std::cos (220.0f / 441.0f * kHalfPi), 1.0e-5f);

    float a = 0, o = 0;
    engine.getReadHeadDisplayAlphas (a, o);
    // With time-stretch off, the read-head alphas are the fixed 0.7 and 0.1, both heads are
    // reported off, and the active head's position is 0.
    EXPECT_FLOAT_EQ (a, 0.7f);
    EXPECT_FLOAT_EQ (o, 0.1f);

    float ap = 1, op = 1;
    bool aOn = true, oOn = true;
    engine.getReadHeadPositions (ap, aOn, op, oOn);
    EXPECT_FALSE (aOn);
    EXPECT_FALSE (oOn);
    EXPECT_EQ (ap, 0.0f);
}

TEST (EngineVoiceMaths, PanLaw)
{
    // A pan within about 1e-6 of centre gives both gains 1; otherwise the gains are sqrt((1 -
    // p)/2) and sqrt((1 + p)/2) with p clamped to -1..1, so 3 acts as 1 (hard right) and 0.5 gives
    // sqrt(0.25) and sqrt(0.75).
    struct { float pan, left, right; } cases[] = {
        { 0.0f, 1.0f, 1.0f },
        { 0.000001f, 1.0f, 1.0f },
        { 0.00001f, std::sqrt ((1.0f - 0.00001f) * 0.5f), std::sqrt ((1.0f + 0.00001f) * 0.5f) },
        { 1.0f, 0.0f, 1.0f },
        { -1.0f, 1.0f, 0.0f },
        { 3.0f, 0.0f, 1.0f },
        { 0.5f, std::sqrt (0.25f), std::sqrt (0.75f) },
    };
    for (const auto& c : cases)
    {
        SliceVoice v;
        SliceEngine::setVoicePan (v, c.pan);
        EXPECT_NEAR (v.panGainLeft, c.left, 1.0e-6f) << c.pan;
        EXPECT_NEAR (v.panGainRight, c.right, 1.0e-6f) << c.pan;
        EXPECT_FLOAT_EQ (SliceEngine::getPanGain (v, 0), v.panGainLeft);
        EXPECT_FLOAT_EQ (SliceEngine::getPanGain (v, 1), v.panGainRight);
        // Any channel beyond the first two gets unity gain.
        EXPECT_FLOAT_EQ (SliceEngine::getPanGain (v, 2), 1.0f);
    }
}

TEST (EngineVoiceMaths, CatmullRom)
{
    // Catmull-Rom between the middle two points: t = 0 gives 2 and t = 1 gives 3; on the linear
    // 1,2,3,4 it returns 2.25 at t = 0.25, and a single impulse 0,1,0,0 gives 9/16 = 0.5625 at the
    // midpoint.
    EXPECT_FLOAT_EQ (SliceEngine::interpolateCubic (1, 2, 3, 4, 0.0f), 2.0f);
    EXPECT_FLOAT_EQ (SliceEngine::interpolateCubic (1, 2, 3, 4, 1.0f), 3.0f);
    EXPECT_FLOAT_EQ (SliceEngine::interpolateCubic (1, 2, 3, 4, 0.25f), 2.25f);   // linear data stays linear
    EXPECT_FLOAT_EQ (SliceEngine::interpolateCubic (0, 1, 0, 0, 0.5f), 0.5625f);
}

TEST (EngineVoiceMaths, FadeLengthLimits)
{
    SliceEngine e;
    e.loadSample (makeConstantBuffer (1, kLength, kLevel), kRate);
    e.prepare (kRate);

    // A voice with no fadeLengthOverride (checked below), spanning the first eighth of the
    // 44100-sample buffer: 5512.5 samples, truncated to 5512.
    SliceVoice v;
    v.sliceStart = 0.0f;
    v.sliceEnd = 0.125f;                 // 5512 samples
    e.setCrossfadeSeconds (0.0f);
    // A zero crossfade still fades over 44 samples, one millisecond at 44.1 kHz.
    EXPECT_EQ (e.getFadeLength (v), 44); // one millisecond at least
    e.setCrossfadeSeconds (1.0f);
    // One second would be 44100 samples, so it is capped at the slice length of 5512.
    EXPECT_EQ (e.getFadeLength (v), 5512);
    v.fadeLengthOverride = 100;
    // An override replaces the computed length.
    EXPECT_EQ (e.getFadeLength (v), 100);
    v.sliceEnd = 0.0005f;                // 22 samples, still one millisecond
    // For a 22-sample slice the one-millisecond floor still applies, even above the slice's length
    // and the override.
    EXPECT_EQ (e.getFadeLength (v), 44);
    v.bufferId = 99;                     // a retired buffer that no longer exists
    // For an unknown buffer id the length falls back to the engine-wide crossfadeSamples, and
    // reads return silence.
    EXPECT_EQ (e.getFadeLength (v), e.crossfadeSamples);
    EXPECT_EQ (e.readVoiceSample (v, 0, true), 0.0f);
}

TEST (EngineVoiceMaths, ReadOutsideTheRegionStaysWithinTheSamples)
{
    // A ramp 0 .. 0.999; the main voice's region is slice 0 of 8 (samples 0 .. 124).
    constexpr int n = 1000;
    // Sample i holds i / 1000, so a read at a position equals that position divided by 1000
    // wherever interpolation stays linear.
    juce::AudioBuffer<float> ramp (1, n);
    for (int i = 0; i < n; ++i)
        ramp.setSample (0, i, (float) i / (float) n);

    SliceEngine e;
    e.loadSample (ramp, kRate);
    e.prepare (kRate);

    SliceVoice v;
    v.sliceStart = 0.0f;
    // 0.125 of 1000 samples: the region is samples 0..124, so 124 is its last readable index.
    v.sliceEnd = 0.125f;

    // Inside the region the read is the plain interpolation.
    v.position = 60.5;
    EXPECT_NEAR (e.readVoiceSample (v, 0, false), 0.0605f, 1.0e-6f);

    // A position left outside the region (a boundary moved under the voice) reads the
    // region's edge sample instead of extrapolating the cubic far beyond the data.
    struct { double position; float expected; } cases[] = {
        { 500.0, 0.124f },
        { 124.75, 0.124f },
        { -1.5, 0.0f },
    };
    // Past the end (500, or 124.75 beyond the last index) reads sample 124 = 0.124, and before the
    // start (-1.5) reads sample 0 = 0.
    for (const auto& c : cases)
    {
        v.position = c.position;
        const float read = e.readVoiceSample (v, 0, false);
        EXPECT_NEAR (read, c.expected, 1.0e-3f) << c.position;
    }
}

TEST_F (EngineRender, ModeAndDirectionChangesCrossfadeOnlyWhilePlaying)
{
    // While stopped, mode and direction changes only store the setting: no fading copy is made and
    // the main voice's direction is untouched.
    engine.setPlaybackMode (SliceEngine::OneShotSlice);
    engine.setReverse (true);
    EXPECT_TRUE (engine.fadingVoices.empty());
    EXPECT_FALSE (engine.mainVoice.reverse);                    // no voice changes while stopped
    engine.setReverse (false);

    // Slice 1 spans 5512.5..11025, so its last whole sample is 11024.
    engine.triggerSlice (1, true);                              // 5512 .. 11025
    renderSamples (engine, 1000);
    // While playing a one-shot slice, reversing makes a fading copy and restarts the main voice at
    // the far end, 11024.
    engine.setReverse (true);                                   // one-shot: jumps to the far end
    EXPECT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_TRUE (engine.mainVoice.reverse);
    EXPECT_EQ (engine.mainVoice.position, 11024.0);

    renderSamples (engine, 2 * fadeLength());
    // Switching to loop keeps the main voice's position but still crossfades: a new fading copy
    // and the main voice back in FadeIn.
    engine.setPlaybackMode (SliceEngine::Loop);                 // position kept, crossfaded
    EXPECT_EQ (engine.fadingVoices.size(), 1u);
    EXPECT_EQ (engine.mainVoice.state, SliceEngine::FadeIn);
    EXPECT_EQ (engine.playbackMode, SliceEngine::Loop);
}

TEST_F (EngineRender, FadingVoiceListNeverGrowsPastItsReserve)
{
    // A one-second fade means no copy finishes in the 8 samples between triggers, so every trigger
    // adds a copy until the cap.
    engine.setCrossfadeSeconds (1.0f);
    engine.triggerSlice (0, true);
    // The list's storage address, captured before the triggers, shows whether the vector
    // reallocated.
    const auto* storage = engine.fadingVoices.data();
    // Three times the cap triggers, so the list would have grown past maxFadingVoices several
    // times over without the limit.
    for (int i = 0; i < 3 * SliceEngine::maxFadingVoices; ++i)
    {
        engine.triggerSlice (i % 8, true);
        renderSamples (engine, 8);
    }
    EXPECT_EQ ((int) engine.fadingVoices.size(), SliceEngine::maxFadingVoices);
    EXPECT_EQ (engine.fadingVoices.data(), storage);
}

//==============================================================================
TEST_F (EngineRender, HaltPlaybackEndsARunningStutter)
{
    engine.triggerSlice (0, true);
    renderSamples (engine, 600);

    // a stutter in progress, with the state it suspended
    engine.stutterEnabled = true;
    engine.stutterRunning = true;
    engine.savedTimestretch = false;
    engine.savedSpeed = 0.75f;
    engine.savedGain = 0.5f;
    engine.mainVoice.speed = 2.0f;
    engine.mainVoice.fadeLengthOverride = 10;
    engine.stutterGain.setTargetValue (0.1f);

    // Halting must end the stutter and put back the saved speed and gain, clear the fade override
    // to -1, and jump the stutter gain to 1 with no smoothing left running, besides stopping
    // playback.
    engine.haltPlayback();
    EXPECT_FALSE (engine.stutterRunning);
    EXPECT_FALSE (engine.stutterDone);
    EXPECT_FALSE (engine.playing);
    EXPECT_EQ (engine.currentSlice, -1);
    EXPECT_TRUE (engine.fadingVoices.empty());
    EXPECT_FLOAT_EQ (engine.voiceSpeed, 0.75f);
    EXPECT_FLOAT_EQ (engine.voiceGain, 0.5f);
    EXPECT_EQ (engine.mainVoice.fadeLengthOverride, -1);
    EXPECT_FLOAT_EQ (engine.stutterGain.getCurrentValue(), 1.0f);
    EXPECT_FALSE (engine.stutterGain.isSmoothing());

    // a note after the halt plays instead of only redirecting a dead stutter
    engine.stutterEnabled = false;
    // A non-forced trigger starts a new slice and sets no step skip.
    engine.triggerSlice (3, false);
    EXPECT_TRUE (engine.playing);
    EXPECT_EQ (engine.currentSlice, 3);
    EXPECT_FALSE (engine.skipNextStep);
}

namespace
{
/** Runs op on another thread while the engine lock is held here; true when op waited for the lock.
    Whether it waits is seen, not guessed from a time: the lock is let go once op has finished
    (it took no lock) or its thread sleeps on a lock, however late that thread gets to run. */
template <typename Op>
bool waitsForEngineLock (SliceEngine& e, Op op)
{
    // done is set by the worker once op has returned; kernelId holds its kernel thread id, 0 until
    // the worker has stored it.
    std::atomic<bool> done { false };
    std::atomic<int> kernelId { 0 };
    std::thread worker;
    bool finishedWhileHeld, blocked;
    {
        // The lock is held for the whole block, so op can only take it after the block ends.
        const juce::ScopedLock sl (e.lock);
        worker = std::thread ([&] { kernelId = WorkMeters::kernelThreadId(); op(); done = true; });
        // blocked is true only if the poll succeeded because the worker is parked on a futex, not
        // because op already returned; a poll that gives up counts as not blocked.
        blocked = WorkMeters::pollUntil ([&]
        {
            return done.load() || (kernelId.load() != 0 && WorkMeters::isBlockedOnAFutex (kernelId.load()));
        }) && ! done.load();
        finishedWhileHeld = done.load();
    }
    // Joined only after the lock is released: joining inside the block would wait on a worker that
    // is waiting for this thread's lock.
    worker.join();
    // True only when op blocked while the lock was held, had not finished by then, and did finish
    // once the lock was let go.
    return blocked && ! finishedWhileHeld && done.load();
}
} // namespace

TEST_F (EngineRender, ReleaseNoteAndHaltTakeTheLock)
{
    engine.triggerSlice (0, true);
    // The release takes effect once the lock is free, so the fade-out state is seen after the call
    // returns.
    EXPECT_TRUE (waitsForEngineLock (engine, [this] { engine.releaseNote(); }));
    EXPECT_EQ (engine.fadeState, SliceEngine::FadingOut);

    engine.triggerSlice (1, true);
    EXPECT_TRUE (waitsForEngineLock (engine, [this] { engine.haltPlayback(); }));
    EXPECT_FALSE (engine.playing);
}

TEST_F (EngineRender, StopResetsPlaybackButKeepsSlices)
{
    // stop resets everything about playback, including skipNextStep and the voice position, but
    // keeps the four-slice layout and the loaded buffer.
    engine.setEvenSlices (4);
    engine.triggerSlice (2, true);
    renderSamples (engine, 100);
    engine.skipNextStep = true;
    engine.stop();
    EXPECT_FALSE (engine.playing);
    EXPECT_FALSE (engine.skipNextStep);
    EXPECT_EQ (engine.currentSlice, -1);
    EXPECT_EQ (engine.fadeState, SliceEngine::Idle);
    EXPECT_EQ (engine.mainVoice.position, 0.0);
    EXPECT_EQ (engine.numSlices, 4);
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), kLength);
}

TEST_F (EngineRender, TriggerWhileSequencerRunsSkipsNextStep)
{
    // externalSync keeps the engine from stepping the sequencer by itself; only the triggers here
    // change slices.
    engine.sequencerEnabled = true;
    engine.externalSync = true;
    engine.triggerSlice (0, true);
    EXPECT_FALSE (engine.skipNextStep);                         // nothing was current yet
    // A trigger while a slice is already current marks the next sequencer step to be skipped.
    engine.triggerSlice (1, true);
    EXPECT_TRUE (engine.skipNextStep);
}

TEST_F (EngineRender, TriggerDuringStutterOnlyRedirectsIt)
{
    engine.triggerSlice (0, true);
    // The stutter is simulated with flags rather than rendered.
    engine.stutterRunning = true;
    engine.stutterCountdown = 100.0;
    // During a stutter a trigger only moves it: the current slice becomes 4, the stutter restarts
    // from that slice's start (4/8 of 44100 = 22050) at once, and no voice crossfade starts.
    engine.triggerSlice (4, false);
    EXPECT_EQ (engine.currentSlice, 4);
    EXPECT_EQ (engine.stutterStartPosition, 22050.0);
    EXPECT_EQ (engine.stutterCountdown, 0.0);
    EXPECT_TRUE (engine.skipNextStep);
    EXPECT_TRUE (engine.fadingVoices.empty());                  // nothing started by itself
    // Cleared so the fixture's teardown does not see a stutter with no voice behind it.
    engine.stutterRunning = false;
}

TEST_F (EngineRender, AudioThreadOperationsDoNotAllocate)
{
    // Skipped when the counting hooks cannot count in this build.
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting unavailable";

    // a sample swapped in while playing leaves a retired buffer for the render to let go of
    engine.triggerSlice (0, true);
    renderSamples (engine, 100);
    // Swapping in a new buffer while slice 0 plays leaves the old one retired but still in use by
    // the voices.
    engine.installSampleBuffer (makeConstantBuffer (2, kLength, 0.25f), {}, 48000.0, 0, 0.5f);

    juce::AudioBuffer<float> out (2, 512);
    long long allocations = 0;
    {
        KavrolScopedAllocCount counter;
        // 400 blocks of 512 samples with triggers every third block (forced on even blocks),
        // direction flips, modes 0..3, slice counts of 4 + block % 120 (block 13 gives 17),
        // releases, and a rate change every block, all inside the counted scope.
        for (int block = 0; block < 400; ++block)
        {
            if (block % 3 == 0)
                engine.triggerSlice (block % 8, (block % 2) == 0);
            if (block % 50 == 7)
                engine.setReverse (! engine.reverse);
            if (block % 40 == 11)
                engine.setPlaybackMode ((block / 40) % 4);
            if (block % 60 == 13)
                engine.setEvenSlices (4 + block % 120);
            if (block % 70 == 17)
                engine.releaseNote();
            engine.setRate (1.0f + 0.001f * (float) (block % 10));
            out.clear();
            engine.renderBlock (out);
        }
        engine.haltPlayback();
        allocations = counter.count();
    }
    EXPECT_EQ (allocations, 0);
    // One retired buffer, no longer marked in use: the render released it without allocating.
    ASSERT_EQ (engine.retiredBuffers.size(), 1u);
    EXPECT_FALSE (engine.retiredBuffers[0].inUse);
}

//==============================================================================
namespace
{
struct EdgeTurnCase
{
    const char* name;
    int mode;
    bool reverse;
    // Where the main voice sits after the first edge, and its direction.
    double firstPosition;     // main voice right after the first edge
    bool firstReverse;
    double fadingPosition;    // the copy that fades out, one sample on past the edge
    double secondPosition;    // main voice right after the second edge
    bool secondReverse;
};
} // namespace

// Slice 1 is rendered for exactly its 5513 samples to reach the first edge; the 0.01 s crossfade
// is 441 samples.
TEST_F (EngineRender, LoopRestartsAndPingPongTurnsAtTheEdgeWithACrossfade)
{
    // Slice 1 covers samples 5512 .. 11024 (lo 5512, hi 11025): 5513 samples at speed 1.
    const EdgeTurnCase cases[] = {
        { "loop", SliceEngine::Loop, false, 5512.0, false, 11026.0, 5512.0, false },
        { "loop reversed", SliceEngine::Loop, true, 11024.0, true, 5510.0, 11024.0, true },
        { "pingpong", SliceEngine::PingPong, false, 11024.0, true, 11026.0, 5512.0, false },
        { "pingpong reversed", SliceEngine::PingPong, true, 5512.0, false, 5510.0, 11024.0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SliceEngine e;
        e.loadSample (makeConstantBuffer (2, kLength, kLevel), kRate);
        e.prepare (kRate);
        e.setCrossfadeSeconds (0.01f);
        e.setPlaybackMode (c.mode);
        e.setReverse (c.reverse);
        e.triggerSlice (1, true);

        auto out = renderSamples (e, 5513);
        ASSERT_EQ (e.fadingVoices.size(), 1u);
        // The fading copy keeps its old position and direction: in loop it continues past 11025 to
        // 11026, and reversed past 5512 down to 5510.
        EXPECT_DOUBLE_EQ (e.fadingVoices[0].position, c.fadingPosition);
        EXPECT_EQ (e.fadingVoices[0].reverse, c.reverse);        // the copy goes on the old way
        EXPECT_DOUBLE_EQ (e.mainVoice.position, c.firstPosition);
        EXPECT_EQ (e.mainVoice.reverse, c.firstReverse);
        // The main voice restarts at the start (loop) or turns (ping-pong) with a fresh fade-in at
        // counter 0.
        EXPECT_EQ (e.mainVoice.state, SliceEngine::FadeIn);
        EXPECT_EQ (e.mainVoice.fadeCounter, 0);

        // The crossfade keeps a constant sample at full level or above: no gap at the edge.
        auto across = renderSamples (e, 600);
        for (int j = 0; j < 600; ++j)
            ASSERT_GE (across.getSample (0, j), kLevel - 1.0e-5f) << j;
        // 600 samples exceed the 441-sample fade, so the copy has finished and been removed.
        EXPECT_TRUE (e.fadingVoices.empty());

        // 5513 - 600 more brings the total to two slice lengths, so the second edge is reached and
        // the main voice is checked there.
        renderSamples (e, 5513 - 600);                           // and again at the next edge
        EXPECT_DOUBLE_EQ (e.mainVoice.position, c.secondPosition);
        EXPECT_EQ (e.mainVoice.reverse, c.secondReverse);
        EXPECT_EQ (e.fadingVoices.size(), 1u);
        EXPECT_TRUE (e.playing);
        EXPECT_EQ (e.currentSlice, 1);
    }
}

//==============================================================================
namespace
{
struct ShortLoopCase
{
    const char* name;
    // Number of samples between the looping slice's two boundaries; 0 means the boundaries
    // coincide.
    int regionLength;     // samples between the two boundaries of the looping slice
    float rate;
    float targetBpm;      // against a source tempo of 120
    int mode;
};
} // namespace

TEST (EngineShortLoops, PeakStaysNearFullLevelWhateverTheRegionLength)
{
    // Markers dragged onto each other leave regions of a few samples or none. Each restart
    // (or turn) at such an edge crossfades; the copies must not pile up above full scale,
    // in the voice-by-voice render (stereo) or the sample-by-sample one (three channels).
    const ShortLoopCase cases[] = {
        { "zero length", 0, 1.0f, 120.0f, SliceEngine::Loop },
        { "one sample", 1, 1.0f, 120.0f, SliceEngine::Loop },
        { "two samples", 2, 1.0f, 120.0f, SliceEngine::Loop },
        { "four samples", 4, 1.0f, 120.0f, SliceEngine::Loop },
        { "eleven samples at an odd rate", 11, 1.37f, 120.0f, SliceEngine::Loop },
        { "half a millisecond", 22, 1.0f, 120.0f, SliceEngine::Loop },
        { "one millisecond", 44, 1.0f, 120.0f, SliceEngine::Loop },
        { "64 samples at top speed", 64, 4.0f, 300.0f, SliceEngine::Loop },
        { "50 ms at top speed", 2205, 4.0f, 300.0f, SliceEngine::Loop },
        { "ping-pong over four samples", 4, 1.0f, 120.0f, SliceEngine::PingPong },
        { "ping-pong over 64 samples at top speed", 64, 4.0f, 300.0f, SliceEngine::PingPong },
    };

    for (const auto& c : cases)
    {
        // Two channels take the voice-by-voice render and three force the sample-by-sample render;
        // only the first two channels are measured.
        for (const int channels : { 2, 3 })
        {
            SCOPED_TRACE (std::string (c.name) + (channels == 2 ? ", voice by voice" : ", sample by sample"));
            SliceEngine e;
            e.loadSample (makeConstantBuffer (2, kLength, kLevel), kRate);
            e.prepare (kRate);
            e.setSourceBpm (120.0f);
            e.setTargetBpm (c.targetBpm);
            e.setRate (c.rate);
            e.setPlaybackMode (c.mode);
            // Three even slices, then boundary 1 is moved to the middle and boundary 2
            // regionLength samples after it, so slice 1 runs from sample 22050 for regionLength
            // samples.
            e.setEvenSlices (3);
            e.setSlicePosition (1, 0.5f);
            e.setSlicePosition (2, 0.5f + (float) c.regionLength / (float) kLength);
            e.triggerSlice (1, true);

            float peak = 0.0f;
            for (int block = 0; block < 40; ++block)
            {
                const auto out = renderSamples (e, 256, channels);
                for (int ch = 0; ch < 2; ++ch)
                    peak = std::max (peak, out.getMagnitude (ch, 0, 256));
            }
            // Stacked crossfade copies may lift a constant signal, but never past 2.3 times its
            // level.
            EXPECT_LE (peak, 2.3f * kLevel);
            EXPECT_GT (peak, 0.9f * kLevel);                       // still sounding
            // However fast the edges come, no more than maxEdgeCopies copies are kept.
            EXPECT_LE ((int) e.fadingVoices.size(), SliceEngine::maxEdgeCopies);
        }
    }
}

//==============================================================================
// Between events the engine renders whole stretches voice by voice; a buffer of more than
// two channels goes sample by sample all the way. Both must give the same sound and leave
// the same state, in every mode and with every effect.
namespace
{
// Seeded noise, different on each channel, so every read position shows in the output.
juce::AudioBuffer<float> makeNoiseBuffer (int channels, int length)
{
    // Each sample comes from a linear congruential step on one running state, so channels differ
    // and the data repeats identically on every call.
    juce::AudioBuffer<float> b (channels, length);
    juce::uint32 state = 777u;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits of the state over 2^24 give a value in 0..1, shifted to -0.5..0.5.
            b.setSample (ch, i, (float) (state >> 8) / 16777216.0f - 0.5f);
        }
    return b;
}

struct SteadyRunCase
{
    const char* name;
    int bufferLength;
    // Channels of the fast render; the reference always renders 3 channels, so only these first
    // channels are compared.
    int channels;                                      // of the fast render: 1 or 2
    // Called once on each engine before rendering.
    std::function<void (SliceEngine&)> setUp;
    // Called before every block with the block's index, identically on both engines.
    std::function<void (SliceEngine&, int block)> beforeBlock;
};
} // namespace

TEST (EngineSteadyRuns, MatchTheSampleBySamplePath)
{
    // No per-block action.
    const auto nothing = [] (SliceEngine&, int) {};
    const SteadyRunCase cases[] = {
        { "loop at an odd rate", 44100, 2, [] (SliceEngine& e) { e.setRate (1.37f); e.triggerSlice (3, true); }, nothing },
        { "ping-pong reversed, retriggered", 20000, 2,
          [] (SliceEngine& e) { e.setPlaybackMode (SliceEngine::PingPong); e.setReverse (true); e.triggerSlice (5, true); },
          [] (SliceEngine& e, int k) { if (k % 7 == 3) e.triggerSlice (k % 8, true); } },
        { "one-shot slice held with the sequencer on", 30000, 2,
          [] (SliceEngine& e)
          {
              e.setPlaybackMode (SliceEngine::OneShotSlice);
              e.setTargetBpm (90.0f);
              e.setSequencerEnabled (true, true);
          },
          nothing },
        { "one-shot sample at a slow rate", 9000, 2,
          [] (SliceEngine& e) { e.setPlaybackMode (SliceEngine::OneShotSample); e.setRate (0.71f); e.triggerSlice (6, true); },
          nothing },
        { "grains wrap round a short buffer", 700, 2,
          [] (SliceEngine& e)
          {
              e.setGrainLengthMs (3.0f);
              e.setStretchFactor (0.6f);
              e.setTimestretchBraindance (70.0f);
              e.triggerSlice (7, true);
              e.setTimestretchEnabled (true);
          },
          nothing },
        { "grains of the last slice, reversed and switched", 30000, 2,
          [] (SliceEngine& e)
          {
              e.setStretchFactor (0.55f);
              e.triggerSlice (7, true);
              e.setTimestretchEnabled (true);
          },
          [] (SliceEngine& e, int k) { if (k == 9) e.setReverse (true); if (k == 20) e.setPlaybackMode (SliceEngine::PingPong); } },
        { "stutter, tape stop and sequencer together", 44100, 2,
          [] (SliceEngine& e)
          {
              e.setTargetBpm (175.0f);
              e.setStutterTimes (5);
              e.setStutterRate (8.0f);
              e.setStutterPitch (-4.0f, 3.0f);
              e.setStutterVolume (-9.0f, 0.0f);
              e.setStutterBraindance (40.0f);
              e.setStretchFactor (0.5f);
              e.setTapeStopOnTime (120.0f);
              e.setTapeStopOffTime (90.0f);
              e.setSequencerEnabled (true, true);
          },
          [] (SliceEngine& e, int k)
          {
              if (k == 2) e.setTimestretchEnabled (true);
              if (k % 25 == 5) e.setStutterEnabled (true);
              e.setTapeStopEnabled (k % 40 >= 20 && k % 40 < 28);
          } },
        { "pitch-preserved render much shorter than the loop, reversed grains of the last slice", 24000, 2,
          [] (SliceEngine& e)
          {
              // Half a second at 48 kHz; the render swapped in is 0.4 of it, so the read
              // heads of the last slice lie beyond its end until they are rescaled.
              e.loadSample (makeNoiseBuffer (2, 24000), 48000.0);
              e.setEvenSlices (16);
              e.setRate (4.0f);
              e.setGrainLengthMs (4.0f);
              e.setStretchFactor (0.9f);
              e.setReverse (true);
              e.triggerSlice (15, true);
              e.setTimestretchEnabled (true);
          },
          [] (SliceEngine& e, int k)
          {
              // swapped in at full level, between head switches
              if (k >= 4 && ! e.headSwitching && e.currentBuffer.getNumSamples() == 24000)
              {
                  // 9600 samples is 0.4 of the 24000-sample loop; installed only while no head
                  // switch is under way and only once, since the buffer check fails after the
                  // swap.
                  e.installPitchPreservedBuffer (makeNoiseBuffer (2, 9600));
                  e.setPitchPreserved (true);
              }
          } },
        { "a read head left beyond the buffer's end", 30000, 2,
          [] (SliceEngine& e)
          {
              e.setEvenSlices (64);
              e.setStretchFactor (3.0f);
              e.setReverse (true);
              e.triggerSlice (63, true);
              e.setTimestretchEnabled (true);
              // readHeads is written directly, so the engine lock is held as around the random
              // seed.
              const juce::ScopedLock sl (e.lock);
              // 30400 lies beyond the 30000-sample buffer, leaving the active read head outside
              // the data.
              e.readHeads[e.activeHead].position = 30400.0;
          },
          nothing },
        { "mono output", 44100, 1,
          [] (SliceEngine& e) { e.setStretchFactor (0.8f); e.triggerSlice (2, true); e.setTimestretchEnabled (true); },
          [] (SliceEngine& e, int k) { if (k % 11 == 0) e.triggerSlice (k % 8, false); } },
    };

    // Sizes include single samples and odd lengths so block edges fall at many points relative to
    // the engine's own events; cycled by k % 5.
    const int blockSizes[] = { 512, 37, 1024, 1, 333 };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Two engines set up the same way: runs renders through the fast path and samples through
        // the three-channel reference path.
        SliceEngine runs, samples;
        for (auto* e : { &runs, &samples })
        {
            e->loadSample (makeNoiseBuffer (2, c.bufferLength), kRate);
            e->prepare (kRate);
            e->setCrossfadeSeconds (0.004f);
            {
                const juce::ScopedLock sl (e->lock);
                // Both engines get the same seed so their random choices match step for step.
                e->randomGenerator.seed (99);
            }
            c.setUp (*e);
        }

        float peak = 0.0f;
        for (int k = 0; k < 60; ++k)
        {
            const int n = blockSizes[k % 5];
            c.beforeBlock (runs, k);
            c.beforeBlock (samples, k);
            const auto fast = renderSamples (runs, n, c.channels);
            const auto reference = renderSamples (samples, n, 3);

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_NEAR (fast.getSample (ch, i), reference.getSample (ch, i), 1.0e-5f)
                        << "block " << k << " channel " << ch << " sample " << i;
            peak = std::max (peak, fast.getMagnitude (0, 0, n));

            // State is compared exactly, not within a tolerance: both paths must advance positions
            // and counters by identical steps.
            ASSERT_EQ (runs.mainVoice.position, samples.mainVoice.position) << "block " << k;
            ASSERT_EQ (runs.mainVoice.fadeCounter, samples.mainVoice.fadeCounter) << "block " << k;
            ASSERT_EQ (runs.fadingVoices.size(), samples.fadingVoices.size()) << "block " << k;
            for (int h = 0; h < 2; ++h)
            {
                ASSERT_EQ (runs.readHeads[h].position, samples.readHeads[h].position) << "block " << k;
                ASSERT_EQ (runs.readHeads[h].active, samples.readHeads[h].active) << "block " << k;
            }
            ASSERT_EQ (runs.activeHead, samples.activeHead) << "block " << k;
            ASSERT_EQ (runs.grainCounter, samples.grainCounter) << "block " << k;
            ASSERT_EQ (runs.fadeCounter, samples.fadeCounter) << "block " << k;
            ASSERT_EQ (runs.playing, samples.playing) << "block " << k;
        }
        EXPECT_GT (peak, 0.05f);   // the case makes sound, or it shows nothing
    }
}
