#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "engine/AllocationCounter.h"
#include "AudioCallbackTestHelpers.h"
#include "WorkMeters.h"

#include <thread>

namespace
{
struct CCProcessor
{
    CCProcessor() { processor.stopTimer(); } // the test drains the queue by hand

    float raw (const char* id) const { return processor.valueTreeState.getRawParameterValue (id)->load(); }

    void setPlain (const char* id, float plain)
    {
        auto* p = processor.valueTreeState.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    }

    void cc (int number, int value) { processor.handleControlChange (number, value); }
    void drain() { processor.parameterChangeQueue.drain(); }

    KavrolAudioProcessor processor;
};

void prepareForBlocks_cc (KavrolAudioProcessor& p)
{
    juce::AudioBuffer<float> sample (2, 44100);
    for (int i = 0; i < sample.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            sample.setSample (ch, i, 0.5f * std::sin ((float) i * 0.01f));

    p.stopTimer();
    p.sliceEngine.loadSample (sample, 44100.0);
    p.setRateAndBufferSizeDetails (44100.0, 256);
    p.prepareToPlay (44100.0, 256);
    p.parameterChangeQueue.drain();
}
} // namespace

// One mapped control at a time: a CC value and the plain value the parameter holds
// after the queue has been drained.
TEST (CCMappingHandlingTest, ValueRowsAfterDrain)
{
    struct Row { int control; int value; const char* id; float expected; float tolerance; };
    const Row rows[] = {
        { 1, 0, "breakAmount", 0.0f, 0.0f },
        { 1, 64, "breakAmount", 50.0f, 0.0f },      // 50.39 snapped to the step of 1
        { 1, 127, "breakAmount", 100.0f, 0.0f },
        { 2, 0, "playbackMode", 0.0f, 0.0f },
        { 2, 64, "playbackMode", 2.0f, 0.0f },
        { 2, 127, "playbackMode", 3.0f, 0.0f },
        { 15, 64, "crossfade", 1270.0f, 0.5f },     // skew 0.5: 5000 x (64/127)^2
        { 15, 127, "crossfade", 5000.0f, 0.0f },
        { 17, 0, "stutterTimes", 1.0f, 0.0f },
        { 17, 127, "stutterTimes", 64.0f, 0.0f },
        { 26, 0, "outputVolume", -100.0f, 0.0f },
        { 26, 127, "outputVolume", 24.0f, 0.001f },
        { 28, 127, "tunnelDurationMs", 4000.0f, 0.0f },
        { 28, 0, "tunnelDurationMs", 100.0f, 0.0f },
        { 30, 0, "numSlices", 1.0f, 0.0f },
        { 30, 64, "numSlices", 33.0f, 0.0f },
        { 30, 127, "numSlices", 64.0f, 0.0f },
        { 0, 0, "tarvoKnobMode", 0.0f, 0.0f },      // mode 1
        { 0, 64, "tarvoKnobMode", 9.0f, 0.0f },     // mode 10
        { 0, 127, "tarvoKnobMode", 17.0f, 0.0f },   // mode 18
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (CCMappingManager::getControlName (row.control)) + " <- " + juce::String (row.value));
        CCProcessor t;
        t.processor.ccMappingManager.setMapping (row.control, 20);
        t.cc (20, row.value);
        t.drain();
        EXPECT_NEAR (t.raw (row.id), row.expected, row.tolerance);
    }
}

TEST (CCMappingHandlingTest, TarvoKnobSetsModeAndOwnValueAtOnce)
{
    CCProcessor t;
    t.processor.ccMappingManager.setMapping (0, 1);
    t.cc (1, 64);

    EXPECT_EQ (t.processor.currentKnobMode, 10);
    // The parameter itself runs ahead of the raw value until the drain.
    EXPECT_EQ (t.processor.getKnobModeFromParameter(), 10);
    EXPECT_EQ (t.raw ("tarvoKnobMode"), 0.0f);
    t.drain();
    EXPECT_EQ (t.raw ("tarvoKnobMode"), 9.0f);
}

// The blocks between a TARVO CC and the drain must not re-apply the old mode from the
// stale parameter (no new, old, new flip; a re-roll happens once).
TEST (CCMappingHandlingTest, TarvoCCIsNotUndoneByBlocksBeforeDrain)
{
    CCProcessor t;
    auto& p = t.processor;
    prepareForBlocks_cc (p);
    p.ccMappingManager.setMapping (0, 1);

    juce::AudioBuffer<float> out (2, 256);
    juce::MidiBuffer none;
    p.processBlock (out, none);
    t.drain();

    // Mode 5 ("4"): CC value 30 -> round (30 / 127 x 17) + 1 = 5.
    t.cc (1, 30);
    ASSERT_EQ (p.currentKnobMode, 5);
    for (int b = 0; b < 3; ++b)
    {
        p.processBlock (out, none);
        EXPECT_EQ (p.currentKnobMode, 5) << "block " << b;
    }
    t.drain();
    p.processBlock (out, none);
    EXPECT_EQ (p.currentKnobMode, 5);
    EXPECT_EQ (t.raw ("tarvoKnobMode"), 4.0f);

    // "Re-rolling" through the MIDI loop: the pattern is drawn once.
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 127), 0);
    p.processBlock (out, midi);
    ASSERT_EQ (p.currentKnobMode, 18);
    const auto patternAfterCC = p.slicePattern;
    p.processBlock (out, none);
    p.processBlock (out, none);
    t.drain();
    p.processBlock (out, none);
    EXPECT_EQ (p.currentKnobMode, 18);
    EXPECT_EQ (p.previousKnobMode, 5);
    EXPECT_EQ (p.slicePattern, patternAfterCC);
}

// A drain that was already running when a second TARVO CC arrived may apply the first
// CC's mode after the second CC set its own. Simulated here by applying the first mode by
// hand while the second is still queued: the blocks keep the second mode (no extra
// re-roll), and after the drain they follow the parameter again.
TEST (CCMappingHandlingTest, TarvoCCSurvivesADrainOfAnEarlierCC)
{
    CCProcessor t;
    auto& p = t.processor;
    prepareForBlocks_cc (p);
    p.ccMappingManager.setMapping (0, 1);
    auto* knob = p.valueTreeState.getParameter ("tarvoKnobMode");

    juce::AudioBuffer<float> out (2, 256);
    juce::MidiBuffer none;
    p.processBlock (out, none);
    t.drain();

    t.cc (1, 127); // "Re-rolling" (mode 18)
    p.processBlock (out, none);
    t.cc (1, 64);  // mode 10
    ASSERT_EQ (p.currentKnobMode, 10);
    const auto pattern = p.slicePattern;

    knob->setValueNotifyingHost (knob->convertTo0to1 (17.0f)); // the earlier CC's value lands late
    for (int b = 0; b < 3; ++b)
    {
        p.processBlock (out, none);
        EXPECT_EQ (p.currentKnobMode, 10) << "block " << b;
    }
    EXPECT_EQ (p.slicePattern, pattern);

    t.drain();
    p.processBlock (out, none);
    EXPECT_EQ (p.currentKnobMode, 10);
    EXPECT_EQ (t.raw ("tarvoKnobMode"), 9.0f);

    // Once the queue is empty, a change made elsewhere is followed at the next block.
    knob->setValueNotifyingHost (knob->convertTo0to1 (2.0f));
    p.processBlock (out, none);
    EXPECT_EQ (p.currentKnobMode, 3);
}

TEST (CCMappingHandlingTest, TogglesActOnRisingEdgesOnly)
{
    CCProcessor t;
    auto& p = t.processor;
    p.ccMappingManager.setMapping (6, 5); // REVERSE!

    struct Step { int value; bool reverseOn; bool manualRaised; };
    const Step steps[] = {
        { 127, true, true },   // first value of 64 or more counts as rising
        { 127, true, false },  // held: no second toggle
        { 0, true, false },
        { 63, true, false },
        { 64, false, true },   // rising again: off, and the mark is raised all the same
        { 100, false, false },
    };

    int i = 0;
    for (const auto& s : steps)
    {
        SCOPED_TRACE (i++);
        p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse) = false;
        t.cc (5, s.value);
        t.drain();
        EXPECT_EQ (t.raw ("reverse") > 0.5f, s.reverseOn);
        EXPECT_EQ (p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load(), s.manualRaised);
    }
}

TEST (CCMappingHandlingTest, EachToggleRowFlipsItsSwitchAndMark)
{
    struct Row { int control; const char* id; std::optional<BreakRandomiser::HandSwitch> mark; };
    const Row rows[] = {
        { 5, "pitchPreserve", std::nullopt },
        { 6, "reverse", BreakRandomiser::HandSwitch::reverse },
        { 7, "timestretchEnabled", BreakRandomiser::HandSwitch::timestretch },
        { 8, "stutterEnabled", BreakRandomiser::HandSwitch::stutter },
        { 9, "tapeStopEnabled", BreakRandomiser::HandSwitch::tapeStop },
        { 10, "sequencerEnabled", std::nullopt },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        CCProcessor t;
        t.processor.ccMappingManager.setMapping (row.control, 40);
        t.cc (40, 90);
        t.drain();
        EXPECT_GT (t.raw (row.id), 0.5f);
        if (row.mark.has_value())
        {
            EXPECT_TRUE (t.processor.breakRandomiser.setByHand (*row.mark).load());
        }

        t.cc (40, 10);
        t.cc (40, 90);
        t.drain();
        EXPECT_LT (t.raw (row.id), 0.5f);
    }
}

TEST (CCMappingHandlingTest, TunnelSwitchHysteresis)
{
    CCProcessor t;
    t.processor.ccMappingManager.setMapping (31, 9);

    struct Step { int value; bool on; };
    const Step steps[] = {
        { 71, false }, { 0, false }, { 72, true }, { 57, true }, { 127, true },
        { 56, false }, { 60, false }, { 71, false }, { 100, true }, { 0, false },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.value);
        t.cc (9, s.value);
        t.drain();
        EXPECT_EQ (t.raw ("tunnelEnabled") > 0.5f, s.on);
    }
}

// Every value once from each state: on, only 56 or below switches off; off, only 72 or
// above switches on.
TEST (CCMappingHandlingTest, TunnelSwitchHysteresisOverAllValues)
{
    for (const bool startOn : { true, false })
        for (int value = 0; value <= 127; ++value)
        {
            SCOPED_TRACE (juce::String (startOn ? "on, " : "off, ") + juce::String (value));
            CCProcessor t;
            t.processor.ccMappingManager.setMapping (31, 9);
            t.setPlain ("tunnelEnabled", startOn ? 1.0f : 0.0f);
            t.cc (9, value);
            t.drain();
            const bool expectedOn = startOn ? value >= 57 : value >= 72;
            EXPECT_EQ (t.raw ("tunnelEnabled") > 0.5f, expectedOn);
        }
}

// Control changes are handled in every MIDI mode, "MIDI CLOCK" included, and whatever
// their channel.
TEST (CCMappingHandlingTest, ControlChangesWorkInEveryMidiMode)
{
    for (const float midiMode : { 0.0f, 1.0f, 2.0f })
        for (const int channel : { 1, 16 })
        {
            SCOPED_TRACE (juce::String ("mode ") + juce::String (midiMode) + ", channel " + juce::String (channel));
            CCProcessor t;
            auto& p = t.processor;
            prepareForBlocks_cc (p);
            t.setPlain ("midiSequencing", midiMode);
            p.ccMappingManager.setMapping (1, 20);  // BREAK knob
            p.ccMappingManager.setMapping (6, 21);  // REVERSE!

            juce::AudioBuffer<float> out (2, 256);
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, 20, 127), 0);
            midi.addEvent (juce::MidiMessage::controllerEvent (channel, 21, 127), 10);
            p.processBlock (out, midi);
            t.drain();

            EXPECT_EQ (t.raw ("breakAmount"), 100.0f);
            EXPECT_GT (t.raw ("reverse"), 0.5f);
            EXPECT_TRUE (p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());
        }
}

TEST (CCMappingHandlingTest, RequestControls)
{
    CCProcessor t;
    auto& p = t.processor;
    p.ccMappingManager.setMapping (3, 50);  // AUTO
    p.ccMappingManager.setMapping (4, 51);  // EVEN
    p.ccMappingManager.setMapping (32, 52); // FILE NAVIGATOR

    t.cc (50, 30);
    EXPECT_FALSE (p.autoSliceRequested.exchange (false));
    t.cc (50, 80);
    EXPECT_TRUE (p.autoSliceRequested.exchange (false));
    t.cc (50, 90);
    EXPECT_FALSE (p.autoSliceRequested.exchange (false));

    t.cc (51, 127);
    EXPECT_TRUE (p.evenSliceRequested.exchange (false));

    float value = -1.0f;
    EXPECT_FALSE (p.takeFileNavigatorRequest (value));
    t.cc (52, 127);
    t.cc (52, 0); // any value, the latest wins
    ASSERT_TRUE (p.takeFileNavigatorRequest (value));
    EXPECT_EQ (value, 0.0f);
    t.cc (52, 127);
    ASSERT_TRUE (p.takeFileNavigatorRequest (value));
    EXPECT_EQ (value, 1.0f);
    EXPECT_FALSE (p.takeFileNavigatorRequest (value));
}

TEST (CCMappingHandlingTest, TarvoRerollNeedsAPatternMode)
{
    CCProcessor t;
    auto& p = t.processor;
    p.ccMappingManager.setMapping (33, 60);

    ASSERT_EQ (p.currentKnobMode, 1);
    t.cc (60, 127);
    EXPECT_EQ (p.currentKnobMode, 1); // "Straight": nothing

    p.setKnobMode (5, false);
    t.cc (60, 0);
    t.cc (60, 127);
    EXPECT_EQ (p.currentKnobMode, 18);
    EXPECT_EQ (p.previousKnobMode, 5);
}

TEST (CCMappingHandlingTest, SharedCCMovesEveryMappedControl)
{
    CCProcessor t;
    t.processor.ccMappingManager.setMapping (1, 7);
    t.processor.ccMappingManager.setMapping (26, 7);
    t.cc (7, 127);
    t.drain();
    EXPECT_EQ (t.raw ("breakAmount"), 100.0f);
    EXPECT_NEAR (t.raw ("outputVolume"), 24.0f, 0.001f);
    EXPECT_EQ (t.raw ("crossfade"), 50.0f); // unmapped: untouched
}

TEST (CCMappingHandlingTest, LearnBindsWithoutApplyingTheValue)
{
    CCProcessor t;
    auto& p = t.processor;
    int calls = 0;
    p.ccMappingManager.setMappingChangeCallback ([&calls] { ++calls; });

    p.ccMappingManager.startLearning (15); // XFADE dial
    t.cc (21, 127);
    t.drain();
    EXPECT_FALSE (p.ccMappingManager.isLearning());
    EXPECT_EQ (calls, 0); // not on the audio thread
    EXPECT_EQ (t.raw ("crossfade"), 50.0f);

    // The next message on the learned CC moves the control, before the learn is reported.
    t.cc (21, 126);
    t.cc (21, 127);
    t.drain();
    EXPECT_EQ (t.raw ("crossfade"), 5000.0f);

    // The processor's timer reports it: binding, then learn lowered.
    p.timerCallback();
    EXPECT_EQ (calls, 2);
    EXPECT_EQ (p.ccMappingManager.getCCForControl (15), 21);
    p.timerCallback();
    EXPECT_EQ (calls, 2);
}

TEST (CCMappingHandlingTest, WildMessagesAreHarmless)
{
    CCProcessor t;
    auto& p = t.processor;
    p.ccMappingManager.setMapping (1, 127);
    t.cc (128, 64);
    t.cc (-3, 64);
    t.cc (127, 5000); // read as 127
    t.drain();
    EXPECT_EQ (t.raw ("breakAmount"), 100.0f);
    t.cc (127, -20);  // read as 0
    t.drain();
    EXPECT_EQ (t.raw ("breakAmount"), 0.0f);
}

TEST (CCMappingHandlingTest, AudioThreadWorkAllocatesNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    CCProcessor t;
    auto& p = t.processor;
    int calls = 0;
    p.ccMappingManager.setMappingChangeCallback ([&calls] { ++calls; });
    for (int k = 0; k < CCMappingManager::numControls; ++k)
        p.ccMappingManager.setMapping (k, 10 + k % 5);
    calls = 0;

    // Warm-up outside the count: the knob-mode code reserves its pattern and step order
    // once; the TARVO knob (CC 10) and TARVO REROLL (CC 13) then reuse that room.
    juce::AudioBuffer<float> sample (1, 44100);
    sample.clear();
    p.sliceEngine.loadSample (sample, 44100.0);
    p.sliceEngine.setEvenSlices (8);
    p.setKnobMode (18, false);
    t.drain();

    long long allocations = 0;
    for (int i = 0; i < 50; ++i)
    {
        if (i % 10 == 0)
            p.ccMappingManager.startLearning (1 + i % 30);

        KavrolScopedAllocCount counter;
        p.handleControlChange (10 + i % 6, (i * 37) % 128);
        allocations += counter.count();

        if (i % 8 == 7)
            t.drain();
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (calls, 0); // learns are reported on the message thread
    EXPECT_EQ (p.ccMappingManager.reportLearnedCCs(), 5);
    EXPECT_EQ (calls, 2 * 5);
}

// With the queue full the TARVO change is lost on its way to the host, but the knob keeps
// the CC's mode: the parameter's own value took it at once, so once the queue has drained
// the blocks do not fall back to the old mode.
TEST (CCMappingHandlingTest, TarvoCCHoldsWhenTheQueueDropsItsChange)
{
    CCProcessor t;
    auto& p = t.processor;
    prepareForBlocks_cc (p);
    p.ccMappingManager.setMapping (0, 1);

    juce::AudioBuffer<float> out (2, 256);
    juce::MidiBuffer none;
    p.processBlock (out, none);
    t.drain();
    ASSERT_EQ (p.currentKnobMode, 1);

    auto* rate = p.valueTreeState.getParameter ("rate");
    for (int i = 0; i < ParameterChangeQueue::numSlots - 1; ++i)
        p.parameterChangeQueue.push (rate, (float) i / 100.0f, false); // fills the ring this thread uses
    const int pending = p.parameterChangeQueue.getNumPending();

    t.cc (1, 30); // mode 5
    ASSERT_EQ (p.currentKnobMode, 5);
    EXPECT_EQ (p.parameterChangeQueue.getNumPending(), pending); // the change found no room

    t.drain();
    for (int b = 0; b < 3; ++b)
    {
        p.processBlock (out, none);
        EXPECT_EQ (p.currentKnobMode, 5) << "block " << b;
    }
    EXPECT_EQ (p.getKnobModeFromParameter(), 5);
}

// A controller turned while the table is saved, loaded and edited on another thread (a
// host saving its project, the settings dialog, CC presets): thousands of blocks with
// mapped CCs, learns among them, never put the thread that runs them to sleep, and the
// change callback runs only on the editing thread.
TEST (CCMappingHandlingTest, BlocksWithMappedCCsNeverSleepWhileTheTableIsEdited)
{
    KavrolAudioProcessor p;
    kavrol_callback_test::prepareProcessor (p, 44100.0, 64);
    auto& table = p.ccMappingManager;

    // Value rows only (controls 11 to 29), spread over four CC numbers.
    constexpr int firstCC = 20, numCCs = 4, firstControl = 11, numControls = 19;
    juce::ValueTree tree ("CCMappings");
    for (int k = 0; k < numControls; ++k)
    {
        juce::ValueTree row ("Mapping");
        row.setProperty ("control", firstControl + k, nullptr);
        row.setProperty ("cc", firstCC + k % numCCs, nullptr);
        tree.appendChild (row, nullptr);
    }
    table.loadMappingsFromTree (tree);

    const auto editingThread = std::this_thread::get_id();
    std::atomic<int> callbacksElsewhere { 0 };
    table.setMappingChangeCallback ([&]
    {
        if (std::this_thread::get_id() != editingThread)
            ++callbacksElsewhere;
    });

    // The blocks' MIDI, made before the count: each block carries a CC on every mapped number.
    std::vector<juce::MidiBuffer> midi (16);
    for (size_t b = 0; b < midi.size(); ++b)
        for (int c = 0; c < numCCs; ++c)
            midi[b].addEvent (juce::MidiMessage::controllerEvent (1, firstCC + c, (int) (b * 8 + (size_t) c) % 128), c);

    constexpr int minBlocks = 20000, minEditsDuringBlocks = 20000, minLearns = 10;
    std::atomic<int> edits { 0 }, learns { 0 };
    std::atomic<bool> blocksDone { false };
    int blocks = 0, editsDuringBlocks = 0, learnsDuringBlocks = 0;
    long sleeps = -1;
    bool overlapped = false;

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        juce::MidiBuffer work;
        work.ensureSize (4096);
        const auto runBlock = [&] (int n)
        {
            work.clear();
            work.addEvents (midi[(size_t) n % midi.size()], 0, -1, 0);
            p.processBlock (out, work);
        };

        for (int n = 0; n < 16; ++n)
            runBlock (n); // warm-up

        const bool editorRunning = WorkMeters::pollUntil ([&] { return edits.load() > 0; });
        const int editsAtStart = edits.load(), learnsAtStart = learns.load();
        const auto end = juce::Time::getMillisecondCounterHiRes() + WorkMeters::hangGuardMs;
        const long before = WorkMeters::threadVoluntarySwitches();

        // At least minBlocks, and on until the editing thread has done its share meanwhile.
        while (editorRunning && juce::Time::getMillisecondCounterHiRes() < end)
        {
            runBlock (blocks++);
            editsDuringBlocks = edits.load() - editsAtStart;
            learnsDuringBlocks = learns.load() - learnsAtStart;
            if (blocks >= minBlocks && editsDuringBlocks >= minEditsDuringBlocks && learnsDuringBlocks >= minLearns)
            {
                overlapped = true;
                break;
            }
        }

        sleeps = WorkMeters::threadVoluntarySwitches() - before;
        blocksDone = true;
    });

    // The editing thread, as fast as it can.
    bool armed = false;
    for (int round = 0; ! blocksDone.load(); ++round)
    {
        const int control = firstControl + round % numControls;
        switch (round % 8)
        {
            case 0: table.setMapping (control, firstCC + round % numCCs); break;
            case 1: table.removeMapping (control); break;
            case 2: (void) table.createMappingsTree(); break;
            case 3: table.loadMappingsFromTree (tree); break;
            case 4: (void) table.getControlsForCC (firstCC + round % numCCs); break;
            case 5: table.clearMappings(); table.loadMappingsFromTree (tree); break;
            case 6: (void) table.getCCForControl (control); break;
            default:
                if (armed && ! table.isLearning())
                    ++learns; // the blocks learned the last armed control
                table.reportLearnedCCs();
                table.startLearning (control);
                armed = true;
                break;
        }
        ++edits;
    }
    audio.join();
    table.stopLearning();
    table.reportLearnedCCs();

    ASSERT_TRUE (overlapped) << "blocks " << blocks << ", edits meanwhile " << editsDuringBlocks
                             << ", learns meanwhile " << learnsDuringBlocks;
#if defined (__SANITIZE_THREAD__)
    // The thread sanitizer keeps its own records of every atomic behind locks of its own,
    // which the two threads contend for: there the test checks the races and the callbacks.
    (void) sleeps;
#else
    EXPECT_EQ (sleeps, 0) << "over " << blocks << " blocks";
#endif
    EXPECT_EQ (callbacksElsewhere.load(), 0);

    // The audio thread's view ends equal to the table.
    for (int cc = 0; cc < CCMappingManager::numCCNumbers; ++cc)
    {
        CCMappingManager::ControlList list;
        table.getControlsForCC (cc, list);
        EXPECT_EQ (std::vector<int> (list.begin(), list.end()), table.getControlsForCC (cc)) << "CC " << cc;
    }
    table.setMappingChangeCallback ({});
}
