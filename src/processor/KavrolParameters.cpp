/*
 * Builds the host-facing parameter layout: 61 parameters, each added once and in the order
 * written, which is also the order in which the value tree state and the host list them. Four
 * small lambdas wrap the JUCE parameter classes so that each line gives only an id, a display
 * name, a range and a default. Every id is given version hint 1, so the ids and ranges here are
 * what saved states and host automation refer to.
 */
#include "processor/KavrolAudioProcessor.h"
#include "processor/NonAutomatableIntParameter.h"
#include "processor/ParameterIds.h"

juce::AudioProcessorValueTreeState::ParameterLayout KavrolAudioProcessor::createParameterLayout()
{
    using namespace juce;
    AudioProcessorValueTreeState::ParameterLayout layout;

    // Float parameters go through NormalisableRange (start, end, interval, skew). A skew below 1
    // gives more of the control's travel to the low end. For Rate (0.1 to 4, skew 0.5), a
    // normalised 0.5 maps to 0.1 + 3.9 × 0.5² = 1.075, before the 0.01 step applies.
    auto addFloat = [&layout] (const char* id, const char* name, float lo, float hi, float step, float skew, float def)
    {
        layout.add (std::make_unique<AudioParameterFloat> (ParameterID { id, 1 }, name,
                                                           NormalisableRange<float> (lo, hi, step, skew), def));
    };
    auto addInt = [&layout] (const char* id, const char* name, int lo, int hi, int def)
    {
        layout.add (std::make_unique<AudioParameterInt> (ParameterID { id, 1 }, name, lo, hi, def));
    };
    auto addBool = [&layout] (const char* id, const char* name, bool def)
    {
        layout.add (std::make_unique<AudioParameterBool> (ParameterID { id, 1 }, name, def));
    };
    // The choice's default is an index into its list, not a label.
    auto addChoice = [&layout] (const char* id, const char* name, const StringArray& choices, int def)
    {
        layout.add (std::make_unique<AudioParameterChoice> (ParameterID { id, 1 }, name, choices, def));
    };

    addFloat (ParameterIds::rate, "Rate", 0.1f, 4.0f, 0.01f, 0.5f, 1.0f);
    // A skew of 2 does the opposite of the others: it gives more of the travel to the loud end
    // near 0 dB, and compresses the long quiet stretch down to -100 dB.
    addFloat (ParameterIds::outputVolume, "Output Volume", -100.0f, 24.0f, 0.1f, 2.0f, 0.0f);
    addInt (ParameterIds::decimation, "Decimation", 0, 20, 0);
    addBool (ParameterIds::outputStereo, "Output Stereo", false);
    addBool (ParameterIds::reverse, "Reverse", false);
    addInt (ParameterIds::numSlices, "Num Slices", 1, 128, 16);
    addFloat (ParameterIds::crossfade, "Crossfade", 0.0f, 5000.0f, 1.0f, 0.5f, 50.0f);
    // Default index 2 selects "Looping". mapPlaybackModeToEngine turns the choice index into the
    // engine's mode.
    addChoice (ParameterIds::playbackMode, "Playback Mode", { "Oneshot Slice", "Oneshot Sample", "Looping", "Pingpong" }, 2);
    addFloat (ParameterIds::sourceBPM, "Sample BPM", 20.0f, 300.0f, 0.1f, 1.0f, 120.0f);
    addFloat (ParameterIds::targetBPM, "Project BPM", 20.0f, 300.0f, 0.1f, 1.0f, 175.0f);
    addBool (ParameterIds::pitchPreserve, "Preserve Pitch", false);
    // Stretch and Stretch Rate span 1 to 100 and 1 to 1000. A skew of 0.3 keeps small values
    // reachable with fine control.
    addFloat (ParameterIds::stretch, "Stretch", 1.0f, 100.0f, 0.1f, 0.3f, 50.0f);
    addFloat (ParameterIds::stretchRate, "Stretch Rate", 1.0f, 1000.0f, 0.01f, 0.3f, 30.0f);
    addFloat (ParameterIds::timestretchBraindance, "Timestretch Braindance", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool (ParameterIds::timestretchEnabled, "Timestretch Mode", false);

    // The list holds 18 entries: "Straight" at index 0, "1" to "16" at indices 1 to 16, and
    // "Re-rolling" at index 17. The default of index 0 is "Straight".
    StringArray knobModes { "Straight" };
    for (int i = 1; i <= 16; ++i)
        knobModes.add (String (i));
    knobModes.add ("Re-rolling");
    addChoice (ParameterIds::tarvoKnobMode, "TARVO", knobModes, 0);

    addBool (ParameterIds::tarvoTrigger, "Tarvo Trigger", false);
    addBool (ParameterIds::breakTrigger, "Break Trigger", false);
    addFloat (ParameterIds::breakAmount, "BREAK", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool (ParameterIds::breakAllowReverse, "Break Allow Reverse", true);
    addBool (ParameterIds::breakAllowStutter, "Break Allow Stutter", true);
    addBool (ParameterIds::breakAllowTimestretch, "Break Allow Timestretch", true);
    addBool (ParameterIds::breakAllowTapestop, "Break Allow Tapestop", true);
    addBool (ParameterIds::breakAllowJump, "Break Allow Jump", true);
    addBool (ParameterIds::breakAllowReroll, "Break Allow Reroll", true);
    addBool (ParameterIds::breakAllowBraindance, "Break Allow Braindance", true);
    addBool (ParameterIds::breakAllowDecimation, "Break Allow Decimation", false);
    addBool (ParameterIds::breakAllowTunnel, "Break Allow Tunnel", false);
    addBool (ParameterIds::tunnelEnabled, "Tunnel", false);
    // Duration and distance are floats with a step of 1, so the distance only takes the whole
    // values 1 to 32.
    addFloat (ParameterIds::tunnelDurationMs, "Tunnel Duration (ms)", 100.0f, 4000.0f, 1.0f, 1.0f, 1000.0f);
    addFloat (ParameterIds::tunnelDistance, "Tunnel Distance", 1.0f, 32.0f, 1.0f, 1.0f, 1.0f);
    addBool (ParameterIds::sequencerEnabled, "Sequencer", false);
    // Unlike the others, the sequencer's step count is built directly as
    // NonAutomatableIntParameter (1 to 128, default 8) rather than through addInt.
    layout.add (std::make_unique<NonAutomatableIntParameter> (ParameterID { ParameterIds::sequencerNumSteps, 1 }, "Seq Steps", 1, 128, 8));
    addFloat (ParameterIds::sequencerStepDuration, "Step Duration", 0.25f, 16.0f, 0.25f, 1.0f, 1.0f);
    addFloat (ParameterIds::sequencerSwing, "Swing", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f);
    addBool (ParameterIds::sequencerRandomize, "Randomize Order", false);
    addBool (ParameterIds::sequencerWithReplacement, "With Replacement", false);
    addInt (ParameterIds::sequencerRerollBeats, "Reroll Beats", 1, 64, 8);
    // The two choices here are indices 0 and 1. The MIDI mode that follows has three (0 to 2), and
    // the audio callback reads it as midiMode.
    addChoice (ParameterIds::dawSequencing, "DAW Sequencing", { "INTERNAL", "MIDI ONLY" }, 0);
    addChoice (ParameterIds::midiSequencing, "MIDI Mode", { "NOTE ON + OFF", "NOTE ON ONLY", "MIDI CLOCK" }, 0);
    addBool (ParameterIds::stutterEnabled, "Stutter Enabled", false);
    addInt (ParameterIds::stutterTimes, "Stutter Times", 1, 64, 4);
    addFloat (ParameterIds::stutterRate, "Stutter Rate", 0.25f, 32.0f, 0.25f, 0.5f, 4.0f);
    addFloat (ParameterIds::stutterVolStart, "Vol Start dB", -60.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    addFloat (ParameterIds::stutterVolEnd, "Vol End dB", -60.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    addFloat (ParameterIds::stutterPitchStart, "Pitch Start st", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    addFloat (ParameterIds::stutterPitchEnd, "Pitch End st", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    addFloat (ParameterIds::stutterXfadeMs, "Stutter XFade", 1.0f, 2000.0f, 1.0f, 0.5f, 3.0f);
    addFloat (ParameterIds::stutterBraindance, "Stutter Braindance", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool (ParameterIds::tapeStopEnabled, "Tape Stop", false);
    addFloat (ParameterIds::tapeStopOnTime, "Tape Stop On Time", 10.0f, 4000.0f, 1.0f, 0.5f, 300.0f);
    addFloat (ParameterIds::tapeStopOffTime, "Tape Stop Off Time", 10.0f, 4000.0f, 1.0f, 0.5f, 300.0f);
    // The break probabilities are fractions from 0 to 1, unlike BREAK above, which runs from 0 to
    // 100.
    addFloat (ParameterIds::breakReverseProbability, "Break Reverse Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f);
    addFloat (ParameterIds::breakStutterProbability, "Break Stutter Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f);
    addFloat (ParameterIds::breakStretchProbability, "Break Stretch Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f);
    // Each Min/Max pair shares one range and has its own default: 250 and 1000 ms for reverse, 4
    // and 8 steps for stutter, and 300 and 1200 ms for stretch.
    addFloat (ParameterIds::breakReverseDurationMin, "Break Reverse Duration Min", 100.0f, 3000.0f, 1.0f, 1.0f, 250.0f);
    addFloat (ParameterIds::breakReverseDurationMax, "Break Reverse Duration Max", 100.0f, 3000.0f, 1.0f, 1.0f, 1000.0f);
    addFloat (ParameterIds::breakStutterStepsMin, "Break Stutter Steps Min", 4.0f, 16.0f, 1.0f, 1.0f, 4.0f);
    addFloat (ParameterIds::breakStutterStepsMax, "Break Stutter Steps Max", 4.0f, 16.0f, 1.0f, 1.0f, 8.0f);
    addFloat (ParameterIds::breakStretchDurationMin, "Break Stretch Duration Min", 100.0f, 3000.0f, 1.0f, 1.0f, 300.0f);
    addFloat (ParameterIds::breakStretchDurationMax, "Break Stretch Duration Max", 100.0f, 3000.0f, 1.0f, 1.0f, 1200.0f);

    // The layout is handed on by move, so the parameter objects now belong to the value tree state
    // that receives it.
    return layout;
}
