/*
 * Checks the processor's fixed facets and a few helpers one by one: name, tail, MIDI flags, the
 * single program, the output bus and the layouts it accepts, the playback-mode mapping, the
 * sequencer reset and its effect on the host clock, the default-state snapshot, the plugin
 * factory, and whether that snapshot survives a restore. Each test builds its own processor. Tests
 * that drive the processor's state by hand call stopTimer first, so that only the test's own calls
 * change that state between steps.
 */
#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"

namespace
{
// Counts the value notifications and gesture notifications that one parameter sends. A test uses
// it to tell whether a call notified listeners at all, and whether that change came wrapped in a
// gesture.
struct ValueCounter : juce::AudioProcessorParameter::Listener
{
    int sets = 0, gestures = 0;
    void parameterValueChanged (int, float) override { ++sets; }
    void parameterGestureChanged (int, bool) override { ++gestures; }
};
} // namespace

TEST (ProcessorFacets, NameTailMidiAndPrograms)
{
    KavrolAudioProcessor p;
    EXPECT_EQ (p.getName(), "KAVROL");
    EXPECT_DOUBLE_EQ (p.getTailLengthSeconds(), 30.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);

    // Out-of-range indices, both negative and far too large, are expected to leave program 0
    // current and every name empty, so renaming any index has no visible effect.
    for (int index : { -5, 0, 1, 1000 })
    {
        p.setCurrentProgram (index);
        EXPECT_EQ (p.getCurrentProgram(), 0);
        EXPECT_TRUE (p.getProgramName (index).isEmpty());
        p.changeProgramName (index, "x");
        EXPECT_TRUE (p.getProgramName (index).isEmpty());
    }
}

TEST (ProcessorFacets, BusesOneOutputMonoOrStereo)
{
    KavrolAudioProcessor p;
    EXPECT_EQ (p.getBusCount (true), 0);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabledByDefault());

    // Each case pairs one output channel set with whether the processor accepts it. Only mono and
    // stereo pass. Two discrete channels are refused even though their count equals stereo's, so
    // acceptance depends on the set itself and not on its size alone.
    struct Case { juce::AudioChannelSet set; bool ok; };
    const Case cases[] = {
        { juce::AudioChannelSet::mono(), true },
        { juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::disabled(), false },
        { juce::AudioChannelSet::discreteChannels (2), false },
        { juce::AudioChannelSet::create5point1(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.outputBuses.add (c.set);
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.ok) << c.set.getDescription();
    }
}

TEST (ProcessorFacets, PlaybackModeMapping)
{
    // Choice to engine value: 0→1, 1→2, 2→0 and 3→3. Any choice outside 0 to 3, negative or large,
    // maps to 0.
    const std::pair<int, int> cases[] = { { 0, 1 }, { 1, 2 }, { 2, 0 }, { 3, 3 }, { -1, 0 }, { 4, 0 }, { 99, 0 } };
    for (auto [choice, engine] : cases)
        EXPECT_EQ (KavrolAudioProcessor::mapPlaybackModeToEngine (choice), engine) << choice;
}

TEST (ProcessorFacets, ResetSequencerNotifiesOnlyWhenTheSwitchWasOn)
{
    KavrolAudioProcessor p;
    // With the timer stopped, only the test's calls reach the reset and the clock state.
    p.stopTimer();
    auto* seq = p.valueTreeState.getParameter ("sequencerEnabled");
    ValueCounter counter;
    seq->addListener (&counter);

    // With the switch off and no reset pending, the reset sends no value change, yet it still
    // leaves resetPending false and the clock waiting for the host to play.
    p.resetSequencer();
    EXPECT_EQ (counter.sets, 0);
    EXPECT_FALSE (p.resetPending);
    EXPECT_TRUE (p.hostClock.isWaitingForHostPlay());

    seq->setValueNotifyingHost (1.0f);
    // The counter is zeroed after the switch is turned on, so that only the notification sent by
    // the reset itself is counted below.
    counter.sets = 0;
    {
        // The host seen playing at beat 4: the transport is followed from there.
        juce::AudioPlayHead::PositionInfo playing;
        playing.setIsPlaying (true);
        playing.setPpqPosition (4.0);
        bool hostDrives = true, turnedOff = false;
        // The slice engine's lock is held around followHostTransport, so the clock fields change
        // under that lock.
        const juce::ScopedLock sl (p.sliceEngine.lock);
        p.hostClock.followHostTransport (playing, hostDrives, false, turnedOff, 0.0f, 1.0f);
        ASSERT_TRUE (p.hostClock.isLastHostPlaying());
        ASSERT_DOUBLE_EQ (p.hostClock.getLastHostPpq(), 4.0);
        ASSERT_GT (p.hostClock.getNextStepPpq(), 4.0);
        ASSERT_FALSE (p.hostClock.isWaitingForHostPlay());
    }
    // With the switch on and a reset pending, one value notification without a gesture must turn
    // the switch off, and the clock fields must return to their -1 and not-playing resting values.
    p.resetPending = true;
    p.resetSequencer();
    EXPECT_EQ (counter.sets, 1);
    EXPECT_EQ (counter.gestures, 0);
    EXPECT_LT (seq->getValue(), 0.5f);
    EXPECT_FALSE (p.hostClock.isLastHostPlaying());
    EXPECT_DOUBLE_EQ (p.hostClock.getLastHostPpq(), -1.0);
    EXPECT_DOUBLE_EQ (p.hostClock.getNextStepPpq(), -1.0);
    EXPECT_TRUE (p.hostClock.isWaitingForHostPlay());
    EXPECT_FALSE (p.resetPending);
    seq->removeListener (&counter);
}

TEST (ProcessorFacets, DefaultStateHoldsDefaults)
{
    KavrolAudioProcessor p;
    // Changing a live parameter after construction must leave defaultState alone: its "rate" node
    // keeps the plain default 1.
    p.valueTreeState.getParameter ("rate")->setValueNotifyingHost (1.0f);
    ASSERT_TRUE (p.defaultState.isValid());
    EXPECT_EQ (p.defaultState.getType().toString(), "KavrolParams");
    auto rateNode = p.defaultState.getChildWithProperty ("id", "rate");
    ASSERT_TRUE (rateNode.isValid());
    EXPECT_NEAR ((float) rateNode.getProperty ("value"), 1.0f, 1.0e-6f);
}

TEST (ProcessorFacets, FactoryMakesAProcessor)
{
    std::unique_ptr<juce::AudioProcessor> p (createPluginFilter());
    ASSERT_NE (dynamic_cast<KavrolAudioProcessor*> (p.get()), nullptr);
}

TEST (ProcessorFacets, DefaultStateSurvivesARestoreThatChangesEveryParameter)
{
    // A state block in which every parameter is away from its default.
    KavrolAudioProcessor source;
    source.stopTimer();
    for (auto* param : source.getParameters())
        param->setValueNotifyingHost (param->getDefaultValue() > 0.5f ? 0.0f : 1.0f);
    juce::MemoryBlock block;
    source.getStateInformation (block);

    KavrolAudioProcessor p;
    p.stopTimer();
    p.setStateInformation (block.getData(), (int) block.getSize());

    int restoredAwayFromDefault = 0;
    for (auto* param : p.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
        ASSERT_NE (ranged, nullptr);
        SCOPED_TRACE (ranged->getParameterID());
        const auto node = p.defaultState.getChildWithProperty ("id", ranged->getParameterID());
        ASSERT_TRUE (node.isValid());
        // defaultState holds plain values, so the normalised default is converted to plain before
        // the comparison.
        const float defaultPlain = ranged->convertFrom0to1 (ranged->getDefaultValue());
        EXPECT_NEAR ((float) node.getProperty ("value"), defaultPlain, 1.0e-4f);
        // Counts the parameters whose restored value differs from the default by more than 0.001
        // of the normalised range.
        restoredAwayFromDefault += std::abs (param->getValue() - param->getDefaultValue()) > 1.0e-3f;
    }
    // The restore really changed the live parameters (all but those a restore resets).
    EXPECT_GT (restoredAwayFromDefault, 50);
}
