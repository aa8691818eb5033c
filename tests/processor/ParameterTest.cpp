/*
 * Pins down the processor's parameter layout, so stored states and host automation keep their
 * meaning. parameterTable lists each parameter in registration order, with its id, display name,
 * kind, range, step, skew and default. The first test walks the processor's parameters against the
 * table by position: it checks the concrete JUCE type through dynamic_cast, the range, the default
 * and the live raw value. The other tests fix the choice texts and show that converting a plain
 * value to normalised form and back snaps it to the step and clamps it to the range.
 */
#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"

namespace
{
// Selects which JUCE parameter class a row must be and how its def field is read.
enum class Kind { Float, Int, Bool, Choice };

struct ParamRow
{
    // Parameter id; it is also the key passed to getRawParameter.
    const char* id;
    // The name as getName(100) must return it.
    const char* name;
    Kind kind;
    // Plain range ends, step interval and skew, then the default. step and skew are compared only
    // for Float rows; the other kinds skip them.
    float lo, hi, step, skew, def;
    // Number of choice texts; read only for Choice rows, and 0 elsewhere.
    int numChoices;
};

// id, name, kind, range, step, skew, default (plain value; choice index; switch 0/1)
const ParamRow parameterTable[] = {
    { "rate", "Rate", Kind::Float, 0.1f, 4.0f, 0.01f, 0.5f, 1.0f, 0 },
    { "outputVolume", "Output Volume", Kind::Float, -100.0f, 24.0f, 0.1f, 2.0f, 0.0f, 0 },
    { "decimation", "Decimation", Kind::Int, 0, 20, 1, 1, 0, 0 },
    { "outputStereo", "Output Stereo", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "reverse", "Reverse", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "numSlices", "Num Slices", Kind::Int, 1, 128, 1, 1, 16, 0 },
    { "crossfade", "Crossfade", Kind::Float, 0, 5000, 1, 0.5f, 50, 0 },
    { "playbackMode", "Playback Mode", Kind::Choice, 0, 3, 1, 1, 2, 4 },
    { "sourceBPM", "Sample BPM", Kind::Float, 20, 300, 0.1f, 1, 120, 0 },
    { "targetBPM", "Project BPM", Kind::Float, 20, 300, 0.1f, 1, 175, 0 },
    { "pitchPreserve", "Preserve Pitch", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "stretch", "Stretch", Kind::Float, 1, 100, 0.1f, 0.3f, 50, 0 },
    { "stretchRate", "Stretch Rate", Kind::Float, 1, 1000, 0.01f, 0.3f, 30, 0 },
    { "timestretchBraindance", "Timestretch Braindance", Kind::Float, 0, 100, 1, 1, 0, 0 },
    { "timestretchEnabled", "Timestretch Mode", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "tarvoKnobMode", "TARVO", Kind::Choice, 0, 17, 1, 1, 0, 18 },
    { "tarvoTrigger", "Tarvo Trigger", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "breakTrigger", "Break Trigger", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "breakAmount", "BREAK", Kind::Float, 0, 100, 1, 1, 0, 0 },
    { "breakAllowReverse", "Break Allow Reverse", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowStutter", "Break Allow Stutter", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowTimestretch", "Break Allow Timestretch", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowTapestop", "Break Allow Tapestop", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowJump", "Break Allow Jump", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowReroll", "Break Allow Reroll", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowBraindance", "Break Allow Braindance", Kind::Bool, 0, 1, 1, 1, 1, 0 },
    { "breakAllowDecimation", "Break Allow Decimation", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "breakAllowTunnel", "Break Allow Tunnel", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "tunnelEnabled", "Tunnel", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "tunnelDurationMs", "Tunnel Duration (ms)", Kind::Float, 100, 4000, 1, 1, 1000, 0 },
    { "tunnelDistance", "Tunnel Distance", Kind::Float, 1, 32, 1, 1, 1, 0 },
    { "sequencerEnabled", "Sequencer", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "sequencerNumSteps", "Seq Steps", Kind::Int, 1, 128, 1, 1, 8, 0 },
    { "sequencerStepDuration", "Step Duration", Kind::Float, 0.25f, 16, 0.25f, 1, 1, 0 },
    { "sequencerSwing", "Swing", Kind::Float, 0, 100, 0.1f, 1, 0, 0 },
    { "sequencerRandomize", "Randomize Order", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "sequencerWithReplacement", "With Replacement", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "sequencerRerollBeats", "Reroll Beats", Kind::Int, 1, 64, 1, 1, 8, 0 },
    { "dawSequencing", "DAW Sequencing", Kind::Choice, 0, 1, 1, 1, 0, 2 },
    { "midiSequencing", "MIDI Mode", Kind::Choice, 0, 2, 1, 1, 0, 3 },
    { "stutterEnabled", "Stutter Enabled", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "stutterTimes", "Stutter Times", Kind::Int, 1, 64, 1, 1, 4, 0 },
    { "stutterRate", "Stutter Rate", Kind::Float, 0.25f, 32, 0.25f, 0.5f, 4, 0 },
    { "stutterVolStart", "Vol Start dB", Kind::Float, -60, 6, 0.1f, 1, 0, 0 },
    { "stutterVolEnd", "Vol End dB", Kind::Float, -60, 6, 0.1f, 1, 0, 0 },
    { "stutterPitchStart", "Pitch Start st", Kind::Float, -24, 24, 0.1f, 1, 0, 0 },
    { "stutterPitchEnd", "Pitch End st", Kind::Float, -24, 24, 0.1f, 1, 0, 0 },
    { "stutterXfadeMs", "Stutter XFade", Kind::Float, 1, 2000, 1, 0.5f, 3, 0 },
    { "stutterBraindance", "Stutter Braindance", Kind::Float, 0, 100, 1, 1, 0, 0 },
    { "tapeStopEnabled", "Tape Stop", Kind::Bool, 0, 1, 1, 1, 0, 0 },
    { "tapeStopOnTime", "Tape Stop On Time", Kind::Float, 10, 4000, 1, 0.5f, 300, 0 },
    { "tapeStopOffTime", "Tape Stop Off Time", Kind::Float, 10, 4000, 1, 0.5f, 300, 0 },
    { "breakReverseProbability", "Break Reverse Probability", Kind::Float, 0, 1, 0.01f, 1, 0.25f, 0 },
    { "breakStutterProbability", "Break Stutter Probability", Kind::Float, 0, 1, 0.01f, 1, 0.5f, 0 },
    { "breakStretchProbability", "Break Stretch Probability", Kind::Float, 0, 1, 0.01f, 1, 0.35f, 0 },
    { "breakReverseDurationMin", "Break Reverse Duration Min", Kind::Float, 100, 3000, 1, 1, 250, 0 },
    { "breakReverseDurationMax", "Break Reverse Duration Max", Kind::Float, 100, 3000, 1, 1, 1000, 0 },
    { "breakStutterStepsMin", "Break Stutter Steps Min", Kind::Float, 4, 16, 1, 1, 4, 0 },
    { "breakStutterStepsMax", "Break Stutter Steps Max", Kind::Float, 4, 16, 1, 1, 8, 0 },
    { "breakStretchDurationMin", "Break Stretch Duration Min", Kind::Float, 100, 3000, 1, 1, 300, 0 },
    { "breakStretchDurationMax", "Break Stretch Duration Max", Kind::Float, 100, 3000, 1, 1, 1200, 0 },
};
} // namespace

TEST (ProcessorParameters, TableIdsOrderRangesAndDefaults)
{
    KavrolAudioProcessor p;
    const auto& params = p.getParameters();
    // Both counts are asserted before the loop indexes params and parameterTable by the same
    // position.
    ASSERT_EQ (params.size(), 61);
    ASSERT_EQ (std::size (parameterTable), (size_t) 61);

    for (int i = 0; i < 61; ++i)
    {
        const auto& row = parameterTable[i];
        SCOPED_TRACE (row.id);
        // Every registered parameter must be a RangedAudioParameter; a null pointer stops this
        // iteration before the range is read.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (ranged, nullptr);
        EXPECT_EQ (ranged->getParameterID(), juce::String (row.id));
        EXPECT_EQ (ranged->getName (100), juce::String (row.name));
        // Every parameter must carry version hint 1.
        EXPECT_EQ (ranged->getVersionHint(), 1);
        EXPECT_TRUE (ranged->getLabel().isEmpty());
        // Every parameter is automatable except sequencerNumSteps.
        EXPECT_EQ (ranged->isAutomatable(), juce::String (row.id) != "sequencerNumSteps");

        const auto& range = ranged->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.lo);
        EXPECT_FLOAT_EQ (range.end, row.hi);
        // No parameter uses a skew that is symmetric about the range's middle.
        EXPECT_FALSE (range.symmetricSkew);

        switch (row.kind)
        {
            case Kind::Float:
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (ranged), nullptr);
                EXPECT_FLOAT_EQ (range.interval, row.step);
                EXPECT_FLOAT_EQ (range.skew, row.skew);
                // The normalised default is mapped back to a plain value, with a tolerance of 1e-4
                // for the rounding in the skewed mapping.
                EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getDefaultValue()), row.def, 1.0e-4f);
                break;
            case Kind::Int:
                ASSERT_NE (dynamic_cast<juce::AudioParameterInt*> (ranged), nullptr);
                // An Int default maps back to a whole number, so it is compared exactly.
                EXPECT_FLOAT_EQ (ranged->convertFrom0to1 (ranged->getDefaultValue()), row.def);
                break;
            case Kind::Bool:
                ASSERT_NE (dynamic_cast<juce::AudioParameterBool*> (ranged), nullptr);
                // A Bool's normalised default is already 0 or 1, so it is compared without
                // conversion.
                EXPECT_FLOAT_EQ (ranged->getDefaultValue(), row.def);
                break;
            case Kind::Choice:
            {
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (ranged);
                ASSERT_NE (choice, nullptr);
                EXPECT_EQ (choice->choices.size(), row.numChoices);
                // The current index at construction is the default. For example, playbackMode has
                // def 2, which is "Looping" in ChoiceTexts.
                EXPECT_EQ (choice->getIndex(), (int) row.def);
                break;
            }
        }

        // The live raw value starts at the default.
        EXPECT_NEAR (p.getRawParameter (row.id), row.def, 1.0e-4f);
    }
}

TEST (ProcessorParameters, ChoiceTexts)
{
    KavrolAudioProcessor p;
    auto choicesOf = [&p] (const char* id)
    { return dynamic_cast<juce::AudioParameterChoice*> (p.valueTreeState.getParameter (id))->choices; };

    // Text order is index order: a stored choice index of 2 for playbackMode means "Pingpong" only
    // if this list changes, so any reordering fails here.
    EXPECT_EQ (choicesOf ("playbackMode"), juce::StringArray ({ "Oneshot Slice", "Oneshot Sample", "Looping", "Pingpong" }));
    EXPECT_EQ (choicesOf ("dawSequencing"), juce::StringArray ({ "INTERNAL", "MIDI ONLY" }));
    EXPECT_EQ (choicesOf ("midiSequencing"), juce::StringArray ({ "NOTE ON + OFF", "NOTE ON ONLY", "MIDI CLOCK" }));

    const auto knob = choicesOf ("tarvoKnobMode");
    // 18 entries: "Straight", then the numbers 1 to 16, then "Re-rolling". The size is asserted
    // first, so knob[17] is in range.
    ASSERT_EQ (knob.size(), 18);
    EXPECT_EQ (knob[0], "Straight");
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ (knob[i], juce::String (i));
    EXPECT_EQ (knob[17], "Re-rolling");
}

TEST (ProcessorParameters, StepSnappingThroughConvertTo0to1)
{
    KavrolAudioProcessor p;
    auto* target = p.valueTreeState.getParameter ("targetBPM");
    // targetBPM has step 0.1, so 174.96 snaps to the nearest step, 175.0.
    EXPECT_NEAR (target->convertFrom0to1 (target->convertTo0to1 (174.96f)), 175.0f, 1.0e-3f);
    // 500 lies above the 300 upper end, so it clamps to 300.
    EXPECT_NEAR (target->convertFrom0to1 (target->convertTo0to1 (500.0f)), 300.0f, 1.0e-3f);
    auto* dur = p.valueTreeState.getParameter ("sequencerStepDuration");
    // Snapping counts steps from the range start: (0.6 - 0.25) / 0.25 = 1.4 rounds to 1 step,
    // which gives 0.25 + 0.25 = 0.5.
    EXPECT_NEAR (dur->convertFrom0to1 (dur->convertTo0to1 (0.6f)), 0.5f, 1.0e-6f);
}
