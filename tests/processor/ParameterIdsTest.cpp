/*
 * Checks that four views of the parameter ids agree: the ParameterIds constants, the
 * allParameterIds list, the handles built over a value tree state, and the CC control table.
 * storedIds pairs each constant with the literal text it must equal, and the first test holds that
 * table against allParameterIds by position. The second test builds the real processor and checks
 * that every ParameterIndex handle is the very parameter the state registered under that id. The
 * third gives ParameterHandles a layout lacking one id and expects a std::logic_error naming it.
 * The last walks every CC control number, including one past each end.
 */
#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterHandles.h"
#include "processor/ParameterIds.h"

#include <set>
#include <stdexcept>

namespace
{
// Stored states, presets, CC mapping files and host automation name parameters by these
// texts: the constants must keep them exactly.
struct IdRow
{
    // The text the ParameterIds constant points to; EXPECT_STREQ compares it by content, not by
    // address.
    const char* constant;
    // The literal each constant must match, written out so that a renamed constant fails here.
    const char* stored;
};

// Rows are in the same order as allParameterIds, because the first test compares
// allParameterIds[i] with storedIds[i].stored at the same index; the row count must equal
// numParameters.
const IdRow storedIds[] = {
    { ParameterIds::rate, "rate" },
    { ParameterIds::outputVolume, "outputVolume" },
    { ParameterIds::decimation, "decimation" },
    { ParameterIds::outputStereo, "outputStereo" },
    { ParameterIds::reverse, "reverse" },
    { ParameterIds::numSlices, "numSlices" },
    { ParameterIds::crossfade, "crossfade" },
    { ParameterIds::playbackMode, "playbackMode" },
    { ParameterIds::sourceBPM, "sourceBPM" },
    { ParameterIds::targetBPM, "targetBPM" },
    { ParameterIds::pitchPreserve, "pitchPreserve" },
    { ParameterIds::stretch, "stretch" },
    { ParameterIds::stretchRate, "stretchRate" },
    { ParameterIds::timestretchBraindance, "timestretchBraindance" },
    { ParameterIds::timestretchEnabled, "timestretchEnabled" },
    { ParameterIds::tarvoKnobMode, "tarvoKnobMode" },
    { ParameterIds::tarvoTrigger, "tarvoTrigger" },
    { ParameterIds::breakTrigger, "breakTrigger" },
    { ParameterIds::breakAmount, "breakAmount" },
    { ParameterIds::breakAllowReverse, "breakAllowReverse" },
    { ParameterIds::breakAllowStutter, "breakAllowStutter" },
    { ParameterIds::breakAllowTimestretch, "breakAllowTimestretch" },
    { ParameterIds::breakAllowTapestop, "breakAllowTapestop" },
    { ParameterIds::breakAllowJump, "breakAllowJump" },
    { ParameterIds::breakAllowReroll, "breakAllowReroll" },
    { ParameterIds::breakAllowBraindance, "breakAllowBraindance" },
    { ParameterIds::breakAllowDecimation, "breakAllowDecimation" },
    { ParameterIds::breakAllowTunnel, "breakAllowTunnel" },
    { ParameterIds::tunnelEnabled, "tunnelEnabled" },
    { ParameterIds::tunnelDurationMs, "tunnelDurationMs" },
    { ParameterIds::tunnelDistance, "tunnelDistance" },
    { ParameterIds::sequencerEnabled, "sequencerEnabled" },
    { ParameterIds::sequencerNumSteps, "sequencerNumSteps" },
    { ParameterIds::sequencerStepDuration, "sequencerStepDuration" },
    { ParameterIds::sequencerSwing, "sequencerSwing" },
    { ParameterIds::sequencerRandomize, "sequencerRandomize" },
    { ParameterIds::sequencerWithReplacement, "sequencerWithReplacement" },
    { ParameterIds::sequencerRerollBeats, "sequencerRerollBeats" },
    { ParameterIds::dawSequencing, "dawSequencing" },
    { ParameterIds::midiSequencing, "midiSequencing" },
    { ParameterIds::stutterEnabled, "stutterEnabled" },
    { ParameterIds::stutterTimes, "stutterTimes" },
    { ParameterIds::stutterRate, "stutterRate" },
    { ParameterIds::stutterVolStart, "stutterVolStart" },
    { ParameterIds::stutterVolEnd, "stutterVolEnd" },
    { ParameterIds::stutterPitchStart, "stutterPitchStart" },
    { ParameterIds::stutterPitchEnd, "stutterPitchEnd" },
    { ParameterIds::stutterXfadeMs, "stutterXfadeMs" },
    { ParameterIds::stutterBraindance, "stutterBraindance" },
    { ParameterIds::tapeStopEnabled, "tapeStopEnabled" },
    { ParameterIds::tapeStopOnTime, "tapeStopOnTime" },
    { ParameterIds::tapeStopOffTime, "tapeStopOffTime" },
    { ParameterIds::breakReverseProbability, "breakReverseProbability" },
    { ParameterIds::breakStutterProbability, "breakStutterProbability" },
    { ParameterIds::breakStretchProbability, "breakStretchProbability" },
    { ParameterIds::breakReverseDurationMin, "breakReverseDurationMin" },
    { ParameterIds::breakReverseDurationMax, "breakReverseDurationMax" },
    { ParameterIds::breakStutterStepsMin, "breakStutterStepsMin" },
    { ParameterIds::breakStutterStepsMax, "breakStutterStepsMax" },
    { ParameterIds::breakStretchDurationMin, "breakStretchDurationMin" },
    { ParameterIds::breakStretchDurationMax, "breakStretchDurationMax" },
};

// A processor whose layout registers only some of the ids, for the handles' check.
struct PartialProcessor : juce::AudioProcessor
{
    // The layout is moved into the state, which registers its parameters with this processor;
    // nullptr means the state has no undo manager.
    explicit PartialProcessor (juce::AudioProcessorValueTreeState::ParameterLayout layout)
        : state (*this, nullptr, "Partial", std::move (layout)) {}

    const juce::String getName() const override { return "Partial"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    // Does nothing: the processor exists only to own the state. The using declaration above keeps
    // the base class's double-precision overload visible, which this override would otherwise
    // hide.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState state;
};
} // namespace

// The size is asserted before the loop, so the loop over numParameters never reads past the end of
// storedIds.
TEST (ParameterIds, StoredIdsAreUnchangedAndEachIsListedOnce)
{
    ASSERT_EQ (std::size (storedIds), numParameters);

    std::set<std::string> listed;
    for (size_t i = 0; i < numParameters; ++i)
    {
        SCOPED_TRACE (storedIds[i].stored);
        EXPECT_STREQ (storedIds[i].constant, storedIds[i].stored);
        EXPECT_STREQ (allParameterIds[i], storedIds[i].stored);
        // std::set::insert returns false in .second when the id is already present, so a repeated
        // entry in allParameterIds fails here.
        EXPECT_TRUE (listed.insert (allParameterIds[i]).second) << "listed twice";
    }
}

TEST (ParameterIds, HandlesReachTheParameterOfTheirIdInTheProcessorsLayout)
{
    KavrolAudioProcessor processor;
    // The processor's timer is stopped so that nothing runs on it while the test sets values.
    processor.stopTimer();

    const auto& registered = processor.getParameters();
    // With exactly numParameters registered, each index the loop forms below names a registered
    // parameter.
    ASSERT_EQ ((size_t) registered.size(), numParameters);

    for (size_t i = 0; i < numParameters; ++i)
    {
        // The loop treats every integer below numParameters as a ParameterIndex.
        const auto index = (ParameterIndex) i;
        SCOPED_TRACE (parameterIdOf (index));
        auto& parameter = processor.parameterHandles.parameter (index);
        EXPECT_EQ (parameter.paramID, juce::String (parameterIdOf (index)));
        // Pointer equality: the handle must refer to the same object the state holds, not to an
        // equal one.
        EXPECT_EQ (&parameter, processor.valueTreeState.getParameter (parameterIdOf (index)));

        // The raw value read through the handle follows a change made through the state.
        parameter.setValueNotifyingHost (1.0f);
        // Setting the normalised value to 1.0 puts the parameter at the top of its range. For
        // example, "rate" (0.1 to 4) should then read 4.0 both by index and by id.
        EXPECT_EQ (processor.getRawParameter (index), processor.getRawParameter (parameterIdOf (index)));
        EXPECT_EQ (processor.getRawParameter (index), parameter.convertFrom0to1 (1.0f));
    }
}

TEST (ParameterIds, ALayoutWithoutAnIdStopsTheHandlesNamingIt)
{
    // Every id except stutterXfadeMs, each as a plain 0 to 1 float with default 0; only the
    // presence of the ids matters to the handles' check.
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const char* id : allParameterIds)
        if (juce::String (id) != ParameterIds::stutterXfadeMs)
            layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, id, 0.0f, 1.0f, 0.0f));

    PartialProcessor partial (std::move (layout));
    try
    {
        // Construction must throw; if it returns, FAIL reports the silent acceptance.
        ParameterHandles handles (partial.state);
        FAIL() << "a missing parameter was not reported";
    }
    catch (const std::logic_error& e)
    {
        // The error text must name the missing id, so the failure points at the parameter to add.
        EXPECT_NE (std::string (e.what()).find ("stutterXfadeMs"), std::string::npos) << e.what();
    }
}

TEST (ParameterIds, EveryCCControlWithAnIdNamesTheSameParameterByIndex)
{
    // The range runs from -1 to numControls inclusive, so both out-of-range ends are queried along
    // with every valid control.
    for (int control = -1; control <= CCMappingManager::numControls; ++control)
    {
        SCOPED_TRACE (control);
        // The index starts at count, which names no parameter, so a lookup that fails without
        // writing leaves no valid-looking index behind.
        ParameterIndex index = ParameterIndex::count;
        const bool hasParameter = CCMappingManager::getControlParameter (control, index);
        const juce::String id = CCMappingManager::getControlParameterId (control);

        // Both lookups must agree: a control has an id exactly when it maps to an index.
        EXPECT_EQ (hasParameter, id.isNotEmpty());
        if (hasParameter)
        {
            // When both lookups succeed, they must name the same parameter.
            EXPECT_EQ (id, juce::String (parameterIdOf (index)));
        }
    }
}
