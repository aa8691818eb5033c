#include "processor/KavrolAudioProcessor.h"
#include "processor/NonAutomatableIntParameter.h"

juce::AudioProcessorValueTreeState::ParameterLayout KavrolAudioProcessor::createParameterLayout()
{
    using namespace juce;
    AudioProcessorValueTreeState::ParameterLayout layout;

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
    auto addChoice = [&layout] (const char* id, const char* name, const StringArray& choices, int def)
    {
        layout.add (std::make_unique<AudioParameterChoice> (ParameterID { id, 1 }, name, choices, def));
    };

    addFloat ("rate", "Rate", 0.1f, 4.0f, 0.01f, 0.5f, 1.0f);
    addFloat ("outputVolume", "Output Volume", -100.0f, 24.0f, 0.1f, 2.0f, 0.0f);
    addInt ("decimation", "Decimation", 0, 20, 0);
    addBool ("outputStereo", "Output Stereo", false);
    addBool ("reverse", "Reverse", false);
    addInt ("numSlices", "Num Slices", 1, 128, 16);
    addFloat ("crossfade", "Crossfade", 0.0f, 5000.0f, 1.0f, 0.5f, 50.0f);
    addChoice ("playbackMode", "Playback Mode", { "Oneshot Slice", "Oneshot Sample", "Looping", "Pingpong" }, 2);
    addFloat ("sourceBPM", "Sample BPM", 20.0f, 300.0f, 0.1f, 1.0f, 120.0f);
    addFloat ("targetBPM", "Project BPM", 20.0f, 300.0f, 0.1f, 1.0f, 175.0f);
    addBool ("pitchPreserve", "Preserve Pitch", false);
    addFloat ("stretch", "Stretch", 1.0f, 100.0f, 0.1f, 0.3f, 50.0f);
    addFloat ("stretchRate", "Stretch Rate", 1.0f, 1000.0f, 0.01f, 0.3f, 30.0f);
    addFloat ("timestretchBraindance", "Timestretch Braindance", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool ("timestretchEnabled", "Timestretch Mode", false);

    StringArray knobModes { "Straight" };
    for (int i = 1; i <= 16; ++i)
        knobModes.add (String (i));
    knobModes.add ("Re-rolling");
    addChoice ("tarvoKnobMode", "TARVO", knobModes, 0);

    addBool ("tarvoTrigger", "Tarvo Trigger", false);
    addBool ("breakTrigger", "Break Trigger", false);
    addFloat ("breakAmount", "BREAK", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool ("breakAllowReverse", "Break Allow Reverse", true);
    addBool ("breakAllowStutter", "Break Allow Stutter", true);
    addBool ("breakAllowTimestretch", "Break Allow Timestretch", true);
    addBool ("breakAllowTapestop", "Break Allow Tapestop", true);
    addBool ("breakAllowJump", "Break Allow Jump", true);
    addBool ("breakAllowReroll", "Break Allow Reroll", true);
    addBool ("breakAllowBraindance", "Break Allow Braindance", true);
    addBool ("breakAllowDecimation", "Break Allow Decimation", false);
    addBool ("breakAllowTunnel", "Break Allow Tunnel", false);
    addBool ("tunnelEnabled", "Tunnel", false);
    addFloat ("tunnelDurationMs", "Tunnel Duration (ms)", 100.0f, 4000.0f, 1.0f, 1.0f, 1000.0f);
    addFloat ("tunnelDistance", "Tunnel Distance", 1.0f, 32.0f, 1.0f, 1.0f, 1.0f);
    addBool ("sequencerEnabled", "Sequencer", false);
    layout.add (std::make_unique<NonAutomatableIntParameter> (ParameterID { "sequencerNumSteps", 1 }, "Seq Steps", 1, 128, 8));
    addFloat ("sequencerStepDuration", "Step Duration", 0.25f, 16.0f, 0.25f, 1.0f, 1.0f);
    addFloat ("sequencerSwing", "Swing", 0.0f, 100.0f, 0.1f, 1.0f, 0.0f);
    addBool ("sequencerRandomize", "Randomize Order", false);
    addBool ("sequencerWithReplacement", "With Replacement", false);
    addInt ("sequencerRerollBeats", "Reroll Beats", 1, 64, 8);
    addChoice ("dawSequencing", "DAW Sequencing", { "INTERNAL", "MIDI ONLY" }, 0);
    addChoice ("midiSequencing", "MIDI Mode", { "NOTE ON + OFF", "NOTE ON ONLY", "MIDI CLOCK" }, 0);
    addBool ("stutterEnabled", "Stutter Enabled", false);
    addInt ("stutterTimes", "Stutter Times", 1, 64, 4);
    addFloat ("stutterRate", "Stutter Rate", 0.25f, 32.0f, 0.25f, 0.5f, 4.0f);
    addFloat ("stutterVolStart", "Vol Start dB", -60.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    addFloat ("stutterVolEnd", "Vol End dB", -60.0f, 6.0f, 0.1f, 1.0f, 0.0f);
    addFloat ("stutterPitchStart", "Pitch Start st", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    addFloat ("stutterPitchEnd", "Pitch End st", -24.0f, 24.0f, 0.1f, 1.0f, 0.0f);
    addFloat ("stutterXfadeMs", "Stutter XFade", 1.0f, 2000.0f, 1.0f, 0.5f, 3.0f);
    addFloat ("stutterBraindance", "Stutter Braindance", 0.0f, 100.0f, 1.0f, 1.0f, 0.0f);
    addBool ("tapeStopEnabled", "Tape Stop", false);
    addFloat ("tapeStopOnTime", "Tape Stop On Time", 10.0f, 4000.0f, 1.0f, 0.5f, 300.0f);
    addFloat ("tapeStopOffTime", "Tape Stop Off Time", 10.0f, 4000.0f, 1.0f, 0.5f, 300.0f);
    addFloat ("breakReverseProbability", "Break Reverse Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.25f);
    addFloat ("breakStutterProbability", "Break Stutter Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f);
    addFloat ("breakStretchProbability", "Break Stretch Probability", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f);
    addFloat ("breakReverseDurationMin", "Break Reverse Duration Min", 100.0f, 3000.0f, 1.0f, 1.0f, 250.0f);
    addFloat ("breakReverseDurationMax", "Break Reverse Duration Max", 100.0f, 3000.0f, 1.0f, 1.0f, 1000.0f);
    addFloat ("breakStutterStepsMin", "Break Stutter Steps Min", 4.0f, 16.0f, 1.0f, 1.0f, 4.0f);
    addFloat ("breakStutterStepsMax", "Break Stutter Steps Max", 4.0f, 16.0f, 1.0f, 1.0f, 8.0f);
    addFloat ("breakStretchDurationMin", "Break Stretch Duration Min", 100.0f, 3000.0f, 1.0f, 1.0f, 300.0f);
    addFloat ("breakStretchDurationMax", "Break Stretch Duration Max", 100.0f, 3000.0f, 1.0f, 1.0f, 1200.0f);

    return layout;
}
