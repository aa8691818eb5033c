/*
 * Tests the editor's layout in its simple, advanced and settings views, its painted background and
 * frame, and its keyboard and mouse shortcuts. The layout tests build tables of expected
 * placements for each group of controls, and expectPlaced checks each control's bounds and
 * visibility against them. A view is changed by clicking LET'S GO! or SETTINGS and then calling
 * pump, or by setting advancedView and calling resized directly. The key tests call keyPressed
 * directly and then read the slice engine, the parameters and the randomiser's set-by-hand flags.
 * Some tests replace the fixture's processor and editor or change editor state, and they restore
 * the parts later checks rely on.
 */
#include "EditorTestFixture.h"
#include "panels/PanelTestHelpers.h"

#include <atomic>
#include <cmath>
#include <vector>

using namespace editor_test;

namespace
{
// Holds one expected placement: a label for the failure trace, the control itself, and the bounds
// that control must have when it is shown.
struct Placement
{
    const char* name;
    juce::Component* control;
    juce::Rectangle<int> bounds;
};

// Every control of the top row, the same in the three views.
std::vector<Placement> topRow (KavrolAudioProcessorEditor& e)
{
    // Bounds are in editor coordinates at 840 by 550, the size the paint test probes and the last
    // test restores.
    return {
        { "title", &e.titleLabel, { 10, 10, 180, 40 } },
        { "LET'S GO!", &e.letsGoButton, { 200, 15, 100, 30 } },
        { "SETTINGS", &e.settingsButton, { 305, 15, 100, 30 } },
        { "<", &e.prevButton, { 410, 15, 40, 30 } },
        { "LOAD", &e.loadButton, { 455, 15, 70, 30 } },
        { ">", &e.nextButton, { 530, 15, 40, 30 } },
        { "START", &e.startButton, { 760, 15, 70, 30 } },
        { "file scrub", &e.fileScrubSlider, { 580, 18, 175, 24 } },
    };
}

// The second row, the waveform and the file name, shared by the simple and advanced views.
std::vector<Placement> sharedRows (KavrolAudioProcessorEditor& e)
{
    // The MIDI drag button is reached through get(), so this row can carry a null pointer, and
    // expectPlaced asserts against that before using it.
    return {
        { "MIDI drag", e.midiDragButton.get(), { 10, 60, 35, 35 } },
        { "playback mode", &e.playbackModeBox, { 50, 60, 140, 35 } },
        { "AUTO", &e.autoButton, { 195, 60, 70, 35 } },
        { "EVEN", &e.evenButton, { 270, 60, 70, 35 } },
        { "SLICES:", &e.slicesCaption, { 345, 65, 60, 25 } },
        { "slice count", &e.sliceCountValueLabel, { 405, 65, 40, 25 } },
        { "SAMPLE BPM:", &e.sampleBpmCaption, { 455, 65, 90, 25 } },
        { "sample BPM", &e.sampleBpmValueLabel, { 545, 65, 50, 25 } },
        { "PROJECT BPM:", &e.projectBpmCaption, { 605, 65, 90, 25 } },
        { "project BPM", &e.projectBpmValueLabel, { 695, 65, 50, 25 } },
        { "PRESERVE", &e.preserveButton, { 755, 65, 75, 25 } },
        { "waveform", &e.waveform, { 10, 105, 820, 150 } },
        { "file name", &e.fileNameLabel, { 630, 256, 200, 12 } },
    };
}

// Holds the TARVO and BREAK knobs with their captions and labels, shown only in the simple view.
// The re-roll button at 269,324 lies inside the TARVO knob's area of x 30 to 400 and y 303 to 490.
std::vector<Placement> bigKnobs (KavrolAudioProcessorEditor& e)
{
    return {
        { "TARVO caption", &e.tarvoCaption, { 10, 283, 410, 28 } },
        { "knob-mode label", &e.knobModeLabel, { 18, 498, 394, 32 } },
        { "TARVO", &e.tarvoSlider, { 30, 303, 370, 187 } },
        { "re-roll", &e.rerollButton, { 269, 324, 24, 24 } },
        { "BREAK caption", &e.breakCaption, { 420, 283, 410, 28 } },
        { "break label", &e.breakLabel, { 428, 498, 394, 32 } },
        { "BREAK", &e.breakSlider, { 440, 303, 370, 187 } },
    };
}

// Five columns of 164 px from x 10: the effect toggles, then two rows of knobs.
std::vector<Placement> advancedControls (KavrolAudioProcessorEditor& e)
{
    // Each column is 164 px wide. Toggles and knobs are inset 10 px on each side (width 144),
    // while captions fill the whole column. For example, column 4 has its toggle at x 676 and its
    // caption at x 666.
    std::vector<Placement> rows;
    const std::pair<const char*, juce::Component*> toggles[] = {
        { "REVERSE!", &e.reverseButton }, { "STRETCH!", &e.stretchButton }, { "STUTTER!", &e.stutterButton },
        { "TAPESTOP!", &e.tapeStopButton }, { "TUNNEL!", &e.tunnelButton } };
    for (int c = 0; c < 5; ++c)
        rows.push_back ({ toggles[c].first, toggles[c].second, { 20 + 164 * c, 274, 144, 30 } });

    // Pairs each knob with its caption so that both get the same trace name.
    struct Knob { const char* name; juce::Component* knob; juce::Component* caption; };
    const Knob knobRows[2][5] = {
        { { "RATE", &e.rateSlider, &e.rateCaption }, { "STRETCH RATE", &e.stretchRateSlider, &e.stretchRateCaption },
          { "STUTTER RATE", &e.stutterRateSlider, &e.stutterRateCaption },
          { "ON TIME", &e.tapeStopOnSlider, &e.tapeStopOnCaption },
          { "DURATION", &e.tunnelDurationSlider, &e.tunnelDurationCaption } },
        { { "XFADE", &e.crossfadeSlider, &e.crossfadeCaption }, { "STRETCH", &e.stretchSlider, &e.stretchCaption },
          { "STUTTER", &e.stutterSlider, &e.stutterCaption },
          { "OFF TIME", &e.tapeStopOffSlider, &e.tapeStopOffCaption },
          { "DISTANCE", &e.tunnelDistanceSlider, &e.tunnelDistanceCaption } }
    };
    for (int r = 0; r < 2; ++r)
    {
        // Each knob row takes a 20 px caption followed by an 80 px knob. The first row therefore
        // spans y 314 to 414, and the second row starts 5 px below that.
        const int y = r == 0 ? 314 : 419;
        for (int c = 0; c < 5; ++c)
        {
            rows.push_back ({ knobRows[r][c].name, knobRows[r][c].caption, { 10 + 164 * c, y, 164, 20 } });
            rows.push_back ({ knobRows[r][c].name, knobRows[r][c].knob, { 20 + 164 * c, y + 20, 144, 80 } });
        }
    }
    return rows;
}

// Bounds are compared only for rows expected to be visible, because the bounds of hidden controls
// are not specified. Visibility is checked for each row. If a control is null, ASSERT_NE returns
// from this helper, so the rows after it go unchecked.
void expectPlaced (const std::vector<Placement>& rows, bool visible)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_NE (row.control, nullptr);
        if (visible)
        {
            EXPECT_EQ (row.control->getBounds(), row.bounds);
        }
        EXPECT_EQ (row.control->isVisible(), visible);
    }
}

// keyPressed returns whether the editor consumed the key. Passing expectHandled as false checks
// that the key is passed on.
void pressKey (KavrolAudioProcessorEditor& e, int keyCode, bool expectHandled = true)
{
    EXPECT_EQ (e.keyPressed (juce::KeyPress (keyCode)), expectHandled) << "key " << keyCode;
}

// Builds a mono sine wave with amplitude 0.5 that advances 0.05 radians per sample, which gives a
// period of about 126 samples.
juce::AudioBuffer<float> makeTone (int length)
{
    juce::AudioBuffer<float> b (1, length);
    for (int i = 0; i < length; ++i)
        b.setSample (0, i, 0.5f * (float) std::sin (0.05 * i));
    return b;
}
} // namespace

//==============================================================================
TEST_F (EditorFixture, SimpleViewPlacesTheBigKnobsAndHidesTheAdvancedControls)
{
    // The fixture starts in the simple view with the settings panel closed.
    ASSERT_FALSE (editor->advancedView);
    ASSERT_FALSE (editor->settingsPanelVisible);

    expectPlaced (topRow (*editor), true);
    expectPlaced (sharedRows (*editor), true);
    expectPlaced (bigKnobs (*editor), true);
    expectPlaced (advancedControls (*editor), false);
    EXPECT_FALSE (editor->optionsDialog.isVisible());

    // The spinner covers AUTO exactly, hidden until a job runs.
    EXPECT_EQ (editor->spinner.getBounds(), juce::Rectangle<int> (195, 60, 70, 35));
    // The spinner stays hidden until a job runs.
    EXPECT_FALSE (editor->spinner.isVisible());
}

TEST_F (EditorFixture, AdvancedViewPlacesTogglesAndSmallKnobsInFiveColumns)
{
    // Switches the view through the button's click handler, then pumps before advancedView is
    // read.
    editor->letsGoButton.triggerClick();
    pump (20);
    ASSERT_TRUE (editor->advancedView);

    expectPlaced (topRow (*editor), true);
    expectPlaced (sharedRows (*editor), true);
    expectPlaced (advancedControls (*editor), true);
    // The re-roll button is hidden here although the advanced controls include it.
    expectPlaced (bigKnobs (*editor), false);
    // The spinner also shares AUTO's bounds in the advanced view.
    EXPECT_EQ (editor->spinner.getBounds(), editor->autoButton.getBounds());
}

TEST_F (EditorFixture, SettingsViewGivesThePanelTheContentAreaAndRestoresTheViewOnClose)
{
    // Runs once from each view to prove that closing the panel returns to the view that was open.
    for (const bool advanced : { false, true })
    {
        SCOPED_TRACE (advanced ? "from the advanced view" : "from the simple view");
        // Sets the flag and calls resized directly so the starting view is laid out without a
        // button click.
        editor->advancedView = advanced;
        editor->resized();

        editor->settingsButton.triggerClick();
        pump (20);
        ASSERT_TRUE (editor->settingsPanelVisible);

        expectPlaced (topRow (*editor), true);
        // The panel spans from the top of the second row (y 60) down to y 532, at the waveform's
        // 820 px width.
        EXPECT_EQ (editor->optionsDialog.getBounds(), juce::Rectangle<int> (10, 60, 820, 472));
        EXPECT_TRUE (editor->optionsDialog.isVisible());
        expectPlaced (sharedRows (*editor), false);
        expectPlaced (bigKnobs (*editor), false);
        expectPlaced (advancedControls (*editor), false);

        // The panel comes up with the first preset slot and the first CC-preset slot lit.
        for (int slot = 0; slot < 8; ++slot)
        {
            // Slots are numbered 1 to 8 in the button texts, so slot 0 is matched by "PRESET 1"
            // and "CC 1".
            const auto number = juce::String (slot + 1);
            auto* preset = panel_test::findByText<juce::TextButton> (editor->optionsDialog, "PRESET " + number);
            auto* ccPreset = panel_test::findByText<juce::TextButton> (editor->optionsDialog, "CC " + number);
            ASSERT_NE (preset, nullptr) << number;
            ASSERT_NE (ccPreset, nullptr) << number;
            EXPECT_EQ (preset->getToggleState(), slot == 0) << number;
            EXPECT_EQ (ccPreset->getToggleState(), slot == 0) << number;
        }

        // A second click on SETTINGS closes the panel.
        editor->settingsButton.triggerClick();
        pump (20);
        ASSERT_FALSE (editor->settingsPanelVisible);
        EXPECT_FALSE (editor->optionsDialog.isVisible());
        expectPlaced (sharedRows (*editor), true);
        // Which knob group comes back depends on the view set at the start of this pass.
        expectPlaced (bigKnobs (*editor), ! advanced);
        expectPlaced (advancedControls (*editor), advanced);
    }
}

TEST_F (EditorFixture, PaintFillsTheBackgroundAndDrawsATwoPixelOutline)
{
    // The image starts cleared to transparent, and only the editor's own paint runs, without its
    // children.
    juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
    {
        juce::Graphics g (image);
        editor->paint (g);
    }

    // Both colours are written as opaque ARGB values.
    const juce::uint32 background = 0xff1d2025, outline = 0xfffdf4b2;
    struct Probe { int x, y; juce::uint32 expected; };
    // At each edge, the outer two pixels must read as outline and the third pixel in as
    // background, which sets the frame at exactly 2 px. The point 420,275 tests the middle of the
    // editor.
    const Probe probes[] = {
        { 0, 0, outline }, { 1, 1, outline }, { 2, 2, background },
        { 839, 549, outline }, { 838, 548, outline }, { 837, 547, background },
        { 420, 0, outline }, { 420, 1, outline }, { 420, 2, background },
        { 0, 275, outline }, { 1, 275, outline }, { 2, 275, background },
        { 838, 275, outline }, { 420, 548, outline }, { 420, 275, background },
    };
    for (const auto& p : probes)
        EXPECT_EQ (image.getPixelAt (p.x, p.y).getARGB(), p.expected) << p.x << "," << p.y;
}

//==============================================================================
TEST_F (EditorFixture, LettersTriggerSlicesModuloTheCountWithForce)
{
    auto& engine = processor->sliceEngine;
    // The 88200 samples at 44100 Hz make two seconds, and splitting them evenly into 8 slices
    // gives 11025 samples per slice.
    engine.loadSample (makeTone (88200), 44100.0);
    engine.setEvenSlices (8);
    ASSERT_EQ (engine.getNumSlices(), 8);

    struct Row { int key; int slice; };
    // Letters map by alphabet index modulo the slice count, and lower case maps the same as upper
    // case. For example, 'I' is index 8, which gives slice 0, 'Q' is index 16, which gives 0, and
    // 'Z' is index 25, which gives 1.
    const Row rows[] = {
        { 'A', 0 }, { 'H', 7 }, { 'I', 0 }, { 'J', 1 }, { 'Q', 0 }, { 'Z', 1 },
        { 'a', 0 }, { 'j', 1 }, { 'z', 1 }, { 'C', 2 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String::charToString ((juce::juce_wchar) row.key).toStdString());
        pressKey (*editor, row.key);
        EXPECT_EQ (engine.getCurrentSlice(), row.slice);
        EXPECT_TRUE (engine.isPlaying());
    }

    // With force a slice that is playing restarts instead of fading out.
    pressKey (*editor, 'J');
    juce::AudioBuffer<float> out (2, 512);
    // Eight 512-sample blocks make 4096 samples. At unit rate that is about 0.37 of an
    // 11025-sample slice, which is why the check below uses the 0.3 bound.
    for (int i = 0; i < 8; ++i)
    {
        // The engine's lock is held around each render, the same way this file guards its direct
        // writes to the engine.
        const juce::ScopedLock sl (engine.lock);
        engine.renderBlock (out);
    }
    const auto before = engine.getPlayheadInfo();
    ASSERT_TRUE (before.valid);
    ASSERT_EQ (before.slice, 1);
    ASSERT_GT (before.positionInSlice, 0.3f);

    // 'B' is index 1, the same slice that is playing. With force, the slice restarts near its
    // start instead of fading out.
    pressKey (*editor, 'B');
    const auto after = engine.getPlayheadInfo();
    EXPECT_TRUE (after.valid);
    EXPECT_EQ (after.slice, 1);
    EXPECT_LT (after.positionInSlice, 0.05f);
    EXPECT_NE (engine.fadeState, (int) SliceEngine::FadingOut);
}

TEST_F (EditorFixture, LettersWithNoSlicesAreNotHandled)
{
    auto& engine = processor->sliceEngine;
    {
        const juce::ScopedLock sl (engine.lock);
        // Forces the slice count to zero under the engine lock so that the letter keys have
        // nothing to map onto.
        engine.numSlices = 0;
    }
    for (const int key : { (int) 'A', (int) 'j', (int) 'Z' })
        pressKey (*editor, key, false);
    EXPECT_FALSE (engine.isPlaying());

    // Keys outside the map are passed on too.
    for (const int key : { (int) '0', (int) '7', (int) '-', (int) juce::KeyPress::upKey, (int) juce::KeyPress::returnKey })
        pressKey (*editor, key, false);
}

TEST_F (EditorFixture, DigitsToggleTheirSwitchesWithHalfCountedAsOffAndLeaveTheManualFlags)
{
    // manual points at the randomiser's set-by-hand flag for the effect. It is null for
    // pitchPreserve, which has no entry here.
    struct Row { int key; const char* id; std::atomic<bool>* manual; };
    const Row rows[] = {
        { '1', "reverse", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse) },
        { '2', "timestretchEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::timestretch) },
        { '3', "stutterEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter) },
        { '4', "tapeStopEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::tapeStop) },
        { '5', "pitchPreserve", nullptr },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        // Runs with the flag both cleared and set, to show that a key press never changes it.
        for (const bool manual : { false, true })
        {
            if (row.manual != nullptr)
                row.manual->store (manual);

            // start value (normalised) -> value after the key
            const std::pair<float, float> steps[] = { { 0.0f, 1.0f }, { 1.0f, 0.0f }, { 0.5f, 1.0f }, { 0.51f, 0.0f } };
            // A value of exactly 0.5 counts as off, so the key turns it on. A value of 0.51 counts
            // as on, so the key turns it off.
            for (const auto& [start, expected] : steps)
            {
                parameter (row.id).setValueNotifyingHost (start);
                pressKey (*editor, row.key);
                EXPECT_FLOAT_EQ (parameter (row.id).getValue(), expected) << "from " << start;
                if (row.manual != nullptr)
                {
                    EXPECT_EQ (row.manual->load(), manual);
                }
            }
        }
        // Returns the switch to off before the next row.
        parameter (row.id).setValueNotifyingHost (0.0f);
    }
}

TEST_F (EditorFixture, ClickOnAnEffectToggleMarksItsEffectAsSwitchedByHand)
{
    editor->letsGoButton.triggerClick();
    pump (20);
    ASSERT_TRUE (editor->reverseButton.isVisible());

    // A real window receives the press and release through its peer, as the mouse would.
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);

    // Pumps after each click so that the click's effects land before the checks run.
    auto click = [peer] (juce::Component& target)
    {
        clickThroughPeer (*peer, target);
        pump (30);
    };

    struct Row { juce::Button* button; const char* id; std::atomic<bool>* manual; };
    const Row rows[] = {
        { &editor->reverseButton, "reverse", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse) },
        { &editor->stretchButton, "timestretchEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::timestretch) },
        { &editor->stutterButton, "stutterEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter) },
        { &editor->tapeStopButton, "tapeStopEnabled", &processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::tapeStop) },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        // Each flag must start cleared, so that the test measures what the click does.
        ASSERT_FALSE (row.manual->load());

        click (*row.button);
        EXPECT_TRUE (row.button->getToggleState());
        EXPECT_GT (raw (row.id), 0.5f);
        EXPECT_TRUE (row.manual->load());

        // Switched off with the mouse: the mark ends.
        click (*row.button);
        EXPECT_FALSE (row.button->getToggleState());
        EXPECT_FALSE (row.manual->load());
    }

    // A click elsewhere (TUNNEL!) touches no flag; a key leaves a mark as it was.
    click (editor->reverseButton);
    ASSERT_TRUE (processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());
    click (editor->tunnelButton);
    EXPECT_TRUE (processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());
    // Pressing '1' switches reverse off but leaves its set-by-hand flag as it was.
    pressKey (*editor, '1');
    EXPECT_LT (raw ("reverse"), 0.5f);
    EXPECT_TRUE (processor->breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());

    // Detaches the window this test created.
    editor->removeFromDesktop();
}

TEST_F (EditorFixture, SpaceTogglesTheSequencerOnlyInTheStandaloneApp)
{
    // In a plug-in host (or any processor not made by the stand-alone wrapper) space
    // is an ordinary key, not handled.
    ASSERT_NE (processor->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    pressKey (*editor, juce::KeyPress::spaceKey, false);
    EXPECT_LT (raw ("sequencerEnabled"), 0.5f);

    // The processor as the stand-alone wrapper makes it.
    editor.reset();
    processor.reset();
    // The wrapper type applies to the next processor constructed. It is set back to undefined
    // afterwards so that later constructions are not marked as stand-alone.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    processor = std::make_unique<KavrolAudioProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    processor->prepareToPlay (44100.0, 512);
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    ASSERT_TRUE (editor->runsAsStandaloneApp());

    ASSERT_FALSE (editor->startButton.getToggleState());
    // Three presses alternate the sequencer on, off, then on, and the START button's toggle
    // follows each press.
    for (const bool expectedOn : { true, false, true })
    {
        pressKey (*editor, juce::KeyPress::spaceKey);
        EXPECT_EQ (raw ("sequencerEnabled") > 0.5f, expectedOn);
        EXPECT_EQ (editor->startButton.getToggleState(), expectedOn);
    }
}

TEST_F (EditorFixture, KeySixWorksTheTunnelSwitch)
{
    // The tunnel switch starts off.
    ASSERT_LT (raw ("tunnelEnabled"), 0.5f);
    pressKey (*editor, '6');
    EXPECT_GT (raw ("tunnelEnabled"), 0.5f);
    EXPECT_TRUE (editor->tunnelButton.getToggleState());
    pressKey (*editor, '6');
    EXPECT_LT (raw ("tunnelEnabled"), 0.5f);

    // The tick holds a tunnel open from half way up, so for the key half way is on too.
    parameter ("tunnelEnabled").setValueNotifyingHost (0.5f);
    pressKey (*editor, '6');
    EXPECT_FLOAT_EQ (parameter ("tunnelEnabled").getValue(), 0.0f);

    // A timed tunnel ignores the switch, so the key ends it at once and leaves the switch off.
    editor->isTunneling = true;
    editor->tunnelTimer = std::make_unique<KavrolAudioProcessorEditor::TunnelTimer> (*editor);
    editor->tunnelTimer->startTimer (4000);
    pressKey (*editor, '6');
    EXPECT_EQ (editor->tunnelTimer, nullptr);
    EXPECT_LT (raw ("tunnelEnabled"), 0.5f);
    // Clears the flag that was set by hand above.
    editor->isTunneling = false;
}

TEST_F (EditorFixture, LayoutAtSmallSizesGivesNoNegativeSizes)
{
    for (const bool advanced : { false, true })
    {
        editor->advancedView = advanced;
        // The sizes include 0 by 0 and others well below the 840 by 550 layout, so that any child
        // whose size comes from a subtraction could go negative.
        for (const auto size : { juce::Point<int> (0, 0), juce::Point<int> (30, 30), juce::Point<int> (200, 120),
                                 juce::Point<int> (400, 300) })
        {
            editor->setSize (size.x, size.y);
            for (auto* child : editor->getChildren())
            {
                EXPECT_GE (child->getWidth(), 0) << size.x << "x" << size.y;
                EXPECT_GE (child->getHeight(), 0) << size.x << "x" << size.y;
            }
        }
    }
    // Restores the simple view at full size and checks that the layout comes back to the same
    // TARVO bounds as before.
    editor->advancedView = false;
    editor->setSize (840, 550);
    EXPECT_EQ (editor->tarvoSlider.getBounds(), juce::Rectangle<int> (30, 303, 370, 187));
}
