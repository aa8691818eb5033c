/*
 * Gives every parameter a fixed text id, a position in the ParameterIndex enum, and a table that
 * maps each position to its id. A position indexes allParameterIds and the handle arrays that
 * ParameterHandles builds from it, so the enum and the table must list the parameters in the same
 * order. The count entry closes the enum and sizes every table. parameterIdOf turns a position
 * back into its text, at compile time or at run time.
 */
#pragma once

#include <array>
#include <cstddef>

// Every parameter id of the plug-in, once. Stored states, presets, CC mappings and host
// automation refer to parameters by these texts, so a value here never changes; code names
// the constant, so a misspelt id is a compile error rather than a parameter read as 0.
namespace ParameterIds
{
// Each text must be unique. ParameterHandles looks each one up in the state by its exact text and
// stores the result at that position, so two equal texts would bind two indices to one parameter.
inline constexpr const char* rate                     = "rate";
inline constexpr const char* outputVolume             = "outputVolume";
inline constexpr const char* decimation               = "decimation";
inline constexpr const char* outputStereo             = "outputStereo";
inline constexpr const char* reverse                  = "reverse";
inline constexpr const char* numSlices                = "numSlices";
inline constexpr const char* crossfade                = "crossfade";
inline constexpr const char* playbackMode             = "playbackMode";
inline constexpr const char* sourceBPM                = "sourceBPM";
inline constexpr const char* targetBPM                = "targetBPM";
inline constexpr const char* pitchPreserve            = "pitchPreserve";
inline constexpr const char* stretch                  = "stretch";
inline constexpr const char* stretchRate              = "stretchRate";
inline constexpr const char* timestretchBraindance    = "timestretchBraindance";
inline constexpr const char* timestretchEnabled       = "timestretchEnabled";
inline constexpr const char* tarvoKnobMode            = "tarvoKnobMode";
inline constexpr const char* tarvoTrigger             = "tarvoTrigger";
inline constexpr const char* breakTrigger             = "breakTrigger";
inline constexpr const char* breakAmount              = "breakAmount";
inline constexpr const char* breakAllowReverse        = "breakAllowReverse";
inline constexpr const char* breakAllowStutter        = "breakAllowStutter";
inline constexpr const char* breakAllowTimestretch    = "breakAllowTimestretch";
inline constexpr const char* breakAllowTapestop       = "breakAllowTapestop";
inline constexpr const char* breakAllowJump           = "breakAllowJump";
inline constexpr const char* breakAllowReroll         = "breakAllowReroll";
inline constexpr const char* breakAllowBraindance     = "breakAllowBraindance";
inline constexpr const char* breakAllowDecimation     = "breakAllowDecimation";
inline constexpr const char* breakAllowTunnel         = "breakAllowTunnel";
inline constexpr const char* tunnelEnabled            = "tunnelEnabled";
inline constexpr const char* tunnelDurationMs         = "tunnelDurationMs";
inline constexpr const char* tunnelDistance           = "tunnelDistance";
inline constexpr const char* sequencerEnabled         = "sequencerEnabled";
// The knob modes write this parameter through the change queue, clamped to 1..128: the slice count
// in "Straight" mode, and the mode number minus 1 for a pattern mode.
inline constexpr const char* sequencerNumSteps        = "sequencerNumSteps";
inline constexpr const char* sequencerStepDuration    = "sequencerStepDuration";
inline constexpr const char* sequencerSwing           = "sequencerSwing";
inline constexpr const char* sequencerRandomize       = "sequencerRandomize";
inline constexpr const char* sequencerWithReplacement = "sequencerWithReplacement";
inline constexpr const char* sequencerRerollBeats     = "sequencerRerollBeats";
inline constexpr const char* dawSequencing            = "dawSequencing";
inline constexpr const char* midiSequencing           = "midiSequencing";
inline constexpr const char* stutterEnabled           = "stutterEnabled";
inline constexpr const char* stutterTimes             = "stutterTimes";
inline constexpr const char* stutterRate              = "stutterRate";
inline constexpr const char* stutterVolStart          = "stutterVolStart";
inline constexpr const char* stutterVolEnd            = "stutterVolEnd";
inline constexpr const char* stutterPitchStart        = "stutterPitchStart";
inline constexpr const char* stutterPitchEnd          = "stutterPitchEnd";
inline constexpr const char* stutterXfadeMs           = "stutterXfadeMs";
inline constexpr const char* stutterBraindance        = "stutterBraindance";
inline constexpr const char* tapeStopEnabled          = "tapeStopEnabled";
inline constexpr const char* tapeStopOnTime           = "tapeStopOnTime";
inline constexpr const char* tapeStopOffTime          = "tapeStopOffTime";
inline constexpr const char* breakReverseProbability  = "breakReverseProbability";
inline constexpr const char* breakStutterProbability  = "breakStutterProbability";
inline constexpr const char* breakStretchProbability  = "breakStretchProbability";
inline constexpr const char* breakReverseDurationMin  = "breakReverseDurationMin";
inline constexpr const char* breakReverseDurationMax  = "breakReverseDurationMax";
inline constexpr const char* breakStutterStepsMin     = "breakStutterStepsMin";
inline constexpr const char* breakStutterStepsMax     = "breakStutterStepsMax";
inline constexpr const char* breakStretchDurationMin  = "breakStretchDurationMin";
// The last id. A new parameter needs a text here, an enum entry before count, and a table entry at
// the same position as that enum entry.
inline constexpr const char* breakStretchDurationMax  = "breakStretchDurationMax";
} // namespace ParameterIds

// The parameters in the order the layout registers them; indexes the processor's
// handle table, which is resolved once when the processor is made.
enum class ParameterIndex : int
{
    // The enumerators run from 0 upward with no gaps, so each one is directly an array index: rate
    // is 0, outputVolume is 1, and breakStretchDurationMax is 60.
    rate,
    outputVolume,
    decimation,
    outputStereo,
    reverse,
    numSlices,
    crossfade,
    playbackMode,
    sourceBPM,
    targetBPM,
    pitchPreserve,
    stretch,
    stretchRate,
    timestretchBraindance,
    timestretchEnabled,
    tarvoKnobMode,
    tarvoTrigger,
    breakTrigger,
    breakAmount,
    breakAllowReverse,
    breakAllowStutter,
    breakAllowTimestretch,
    breakAllowTapestop,
    breakAllowJump,
    breakAllowReroll,
    breakAllowBraindance,
    breakAllowDecimation,
    breakAllowTunnel,
    tunnelEnabled,
    tunnelDurationMs,
    tunnelDistance,
    sequencerEnabled,
    sequencerNumSteps,
    sequencerStepDuration,
    sequencerSwing,
    sequencerRandomize,
    sequencerWithReplacement,
    sequencerRerollBeats,
    dawSequencing,
    midiSequencing,
    stutterEnabled,
    stutterTimes,
    stutterRate,
    stutterVolStart,
    stutterVolEnd,
    stutterPitchStart,
    stutterPitchEnd,
    stutterXfadeMs,
    stutterBraindance,
    tapeStopEnabled,
    tapeStopOnTime,
    tapeStopOffTime,
    breakReverseProbability,
    breakStutterProbability,
    breakStretchProbability,
    breakReverseDurationMin,
    breakReverseDurationMax,
    breakStutterStepsMin,
    breakStutterStepsMax,
    breakStretchDurationMin,
    breakStretchDurationMax,
    // Not a parameter. Kept last, its value equals the number of real entries, 61 here. Inserting
    // an entry in the middle shifts every later index, which is harmless only when allParameterIds
    // shifts the same way.
    count
};

// Sizes allParameterIds and both handle arrays of ParameterHandles, so every table follows the
// enum without a second count to keep in step.
inline constexpr std::size_t numParameters = (std::size_t) ParameterIndex::count;

// The id of each ParameterIndex, in the same order.
inline constexpr std::array<const char*, numParameters> allParameterIds {
    ParameterIds::rate,
    ParameterIds::outputVolume,
    ParameterIds::decimation,
    ParameterIds::outputStereo,
    ParameterIds::reverse,
    ParameterIds::numSlices,
    ParameterIds::crossfade,
    ParameterIds::playbackMode,
    ParameterIds::sourceBPM,
    ParameterIds::targetBPM,
    ParameterIds::pitchPreserve,
    ParameterIds::stretch,
    ParameterIds::stretchRate,
    ParameterIds::timestretchBraindance,
    ParameterIds::timestretchEnabled,
    ParameterIds::tarvoKnobMode,
    ParameterIds::tarvoTrigger,
    ParameterIds::breakTrigger,
    ParameterIds::breakAmount,
    ParameterIds::breakAllowReverse,
    ParameterIds::breakAllowStutter,
    ParameterIds::breakAllowTimestretch,
    ParameterIds::breakAllowTapestop,
    ParameterIds::breakAllowJump,
    ParameterIds::breakAllowReroll,
    ParameterIds::breakAllowBraindance,
    ParameterIds::breakAllowDecimation,
    ParameterIds::breakAllowTunnel,
    ParameterIds::tunnelEnabled,
    ParameterIds::tunnelDurationMs,
    ParameterIds::tunnelDistance,
    ParameterIds::sequencerEnabled,
    ParameterIds::sequencerNumSteps,
    ParameterIds::sequencerStepDuration,
    ParameterIds::sequencerSwing,
    ParameterIds::sequencerRandomize,
    ParameterIds::sequencerWithReplacement,
    ParameterIds::sequencerRerollBeats,
    ParameterIds::dawSequencing,
    ParameterIds::midiSequencing,
    ParameterIds::stutterEnabled,
    ParameterIds::stutterTimes,
    ParameterIds::stutterRate,
    ParameterIds::stutterVolStart,
    ParameterIds::stutterVolEnd,
    ParameterIds::stutterPitchStart,
    ParameterIds::stutterPitchEnd,
    ParameterIds::stutterXfadeMs,
    ParameterIds::stutterBraindance,
    ParameterIds::tapeStopEnabled,
    ParameterIds::tapeStopOnTime,
    ParameterIds::tapeStopOffTime,
    ParameterIds::breakReverseProbability,
    ParameterIds::breakStutterProbability,
    ParameterIds::breakStretchProbability,
    ParameterIds::breakReverseDurationMin,
    ParameterIds::breakReverseDurationMax,
    ParameterIds::breakStutterStepsMin,
    ParameterIds::breakStutterStepsMax,
    ParameterIds::breakStretchDurationMin,
    ParameterIds::breakStretchDurationMax
};

// The index must be a real parameter, not count. For example, reverse is 4, and the fifth table
// entry is ParameterIds::reverse, so the result is "reverse".
constexpr const char* parameterIdOf (ParameterIndex index) noexcept
{
    return allParameterIds[(std::size_t) index];
}
