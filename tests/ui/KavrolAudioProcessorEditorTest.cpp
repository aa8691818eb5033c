/*
 * Exercises the plugin editor built by EditorFixture against its processor: fixed size, control
 * texts and colours, parameter attachments, value-label parsing, slice-count and step-duration
 * logic, view toggles, re-roll, and how worker threads are stopped when the editor closes. Most
 * tests drive controls the way a user would, then read parameters back with raw() or write them
 * with setPlain(). The message loop is pumped wherever an update is posted rather than done at
 * once. The last tests use StubbornThread and the WorkMeters CPU meters. They check that a stopped
 * worker still running is kept and later joined, never freed under itself, and that closing the
 * editor really halts long jobs.
 */
#include "EditorTestFixture.h"
#include "WorkMeters.h"

#include <atomic>
#include <cmath>

#include "analysis/OnsetTestSignals.h"

using namespace editor_test;

namespace
{
// Fills every channel with uniform noise. The seeded juce::Random gives equal buffers for equal
// seeds, so a test that recomputes an analysis sees the same audio the editor saw.
juce::AudioBuffer<float> makeNoise (int channels, int length, juce::int64 seed = 1)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> b (channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample (ch, i, random.nextFloat() * 0.6f - 0.3f);
    return b;
}


// Types into a label the way a user would: open its inline editor, replace the text, press return
// to commit, then pump messages until the label leaves edit mode. This way the label's change
// handling has run before the caller reads any parameter.
void typeInto (juce::Label& label, const juce::String& text)
{
    label.showEditor();
    auto* textEditor = label.getCurrentTextEditor();
    // ASSERT_NE in a void helper ends only this helper on failure; the calling test carries on and
    // fails at its own checks.
    ASSERT_NE (textEditor, nullptr);
    textEditor->setText (text, false);
    textEditor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    // The bounded wait of 2000 keeps a label that never commits from hanging the test.
    pumpUntil ([&label] { return ! label.isBeingEdited(); }, 2000);
}

// triggerClick posts the click as a message instead of running it at once, so the loop is pumped
// afterwards for the button's handler to run.
void clickAndPump (juce::Button& button)
{
    button.triggerClick();
    pump (30);
}
} // namespace

//==============================================================================
TEST_F (EditorFixture, OpensAtItsSizeWithTimerAndKeyboardFocusWanted)
{
    // The window size 840 by 550 is what the background test samples at its edges, and the timer
    // ticks every 33 ms, about 30 times a second. The editor starts in the simple view with the
    // settings panel closed. Slice mode starts at 0, the mode the slice-count tests find after
    // even slicing.
    EXPECT_EQ (editor->getWidth(), 840);
    EXPECT_EQ (editor->getHeight(), 550);
    EXPECT_TRUE (editor->isTimerRunning());
    EXPECT_EQ (editor->getTimerInterval(), 33);
    EXPECT_TRUE (editor->getWantsKeyboardFocus());
    EXPECT_FALSE (editor->advancedView);
    EXPECT_FALSE (editor->settingsPanelVisible);
    EXPECT_EQ (editor->activePreset, 1);
    EXPECT_EQ (editor->activeCCPreset, 1);
    EXPECT_EQ (editor->autoSliceMode, 0);
}

TEST_F (EditorFixture, EveryControlHasItsTextAndTooltip)
{
    // Each row names a control, the text it should show and its tooltip, with an empty string
    // meaning none.
    struct Row { juce::Component* control; const char* text; const char* tooltip; };
    auto& e = *editor;
    const Row rows[] = {
        { &e.letsGoButton, "LET'S GO!", "Toggle between simplified and advanced interface." },
        { &e.settingsButton, "SETTINGS", "Open settings panel." },
        { &e.prevButton, "<", "Load previous file in the current folder." },
        { &e.loadButton, "LOAD", "Load an audio file to slice and manipulate." },
        { &e.nextButton, ">", "Load next file in the current folder." },
        { &e.autoButton, "AUTO", "Automatically detect and slice audio based on transients." },
        { &e.evenButton, "EVEN", "Divide audio into equal-sized slices." },
        { &e.startButton, "START", "Start/stop sequencer playback." },
        { &e.reverseButton, "REVERSE!", "Enable reverse playback." },
        { &e.stretchButton, "STRETCH!", "Enable time-stretching to match target BPM." },
        { &e.stutterButton, "STUTTER!", "Enable stutter effect for rhythmic repetition." },
        { &e.preserveButton, "PRESERVE", "Pitch-preserved stretching via RubberBand; sync tempo without shifting pitch." },
        { &e.tapeStopButton, "TAPESTOP!", "Enable tape-stop effect that slows down and speeds up playback." },
        { &e.tunnelButton, "TUNNEL!", "Toggle tunneling on/off. Manual tunneling stays active until toggled off; "
                                      "Break-triggered tunnels return after DURATION." },
        { &e.rerollButton, "", "Reroll the TARVO sequence." },
        { &e.fileScrubSlider, "", "Scrub through audio files in the current folder." },
        { &e.playbackModeBox, "", "Select playback mode: ONESHOT SLICE plays once per slice, ONESHOT SAMPLE plays "
                                  "entire sample, LOOPING repeats, PINGPONG alternates direction." },
        { &e.titleLabel, "KAVROL", "" },
        { &e.sampleBpmCaption, "SAMPLE BPM:", "" },
        { &e.projectBpmCaption, "PROJECT BPM:", "" },
        { &e.slicesCaption, "SLICES:", "" },
        { &e.sampleBpmValueLabel, "120.0", "" },
        { &e.projectBpmValueLabel, "120.0", "" },
        { &e.sliceCountValueLabel, "8", "" },
        { &e.rateCaption, "RATE", "" },
        { &e.stretchCaption, "STRETCH", "" },
        { &e.stretchRateCaption, "STRETCH RATE", "" },
        { &e.crossfadeCaption, "XFADE", "" },
        { &e.stutterCaption, "STUTTER", "" },
        { &e.stutterRateCaption, "STUTTER RATE", "" },
        { &e.tapeStopOnCaption, "ON TIME", "" },
        { &e.tapeStopOffCaption, "OFF TIME", "" },
        { &e.tunnelDurationCaption, "DURATION", "" },
        { &e.tunnelDistanceCaption, "DISTANCE", "" },
        { &e.tarvoCaption, "TARVO", "" },
        { &e.breakCaption, "BREAK", "" },
        { &e.knobModeLabel, "Straight", "" },
        { &e.breakLabel, "0%", "" },
        { &e.fileNameLabel, "", "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        // Added to the window; which of them each view shows is checked by the layout tests.
        EXPECT_EQ (row.control->getParentComponent(), editor.get());

        // Only buttons and labels give text here. The slider and combo box fall through with an
        // empty string, which is why their rows expect "".
        juce::String text;
        if (auto* button = dynamic_cast<juce::Button*> (row.control))
            text = button->getButtonText();
        else if (auto* label = dynamic_cast<juce::Label*> (row.control))
            text = label->getText();
        EXPECT_EQ (text, juce::String (row.text));

        juce::String tip;
        // A control without SettableTooltipClient would read as an empty tip and pass only on rows
        // that expect none.
        if (auto* client = dynamic_cast<juce::SettableTooltipClient*> (row.control))
            tip = client->getTooltip();
        EXPECT_EQ (tip, juce::String (row.tooltip));
    }

    // Item ids start at 1 because JUCE combo boxes keep id 0 for no selection; the attachment test
    // relies on id minus 1 being the parameter's choice index.
    const char* items[] = { "ONESHOT SLICE", "ONESHOT SAMPLE", "LOOPING", "PINGPONG" };
    ASSERT_EQ (e.playbackModeBox.getNumItems(), 4);
    for (int i = 0; i < 4; ++i)
    {
        // Order matters: item i must be choice i of the playback mode parameter.
        EXPECT_EQ (e.playbackModeBox.getItemText (i), juce::String (items[i]));
        EXPECT_EQ (e.playbackModeBox.getItemId (i), i + 1);
    }

    // The status label is never shown: it is invisible and not part of the window.
    e.statusLabel.setText ("anything", juce::dontSendNotification);
    EXPECT_FALSE (e.statusLabel.isVisible());
    EXPECT_EQ (e.statusLabel.getParentComponent(), nullptr);

    // Spinner and settings panel start hidden; the MIDI button is shown without a tip.
    EXPECT_EQ (e.spinner.getParentComponent(), editor.get());
    EXPECT_FALSE (e.spinner.isVisible());
    EXPECT_EQ (e.optionsDialog.getParentComponent(), editor.get());
    EXPECT_FALSE (e.optionsDialog.isVisible());
    // ASSERT rather than EXPECT, since the MIDI button is reached through a pointer and the next
    // line would dereference it.
    ASSERT_NE (e.midiDragButton, nullptr);
    EXPECT_TRUE (e.midiDragButton->isVisible());

    // Toggles switch their own state when clicked; the plain buttons and re-roll do not.
    for (auto* b : { &e.letsGoButton, &e.settingsButton, &e.startButton, &e.reverseButton, &e.stretchButton,
                     &e.stutterButton, &e.preserveButton, &e.tapeStopButton, &e.tunnelButton })
        EXPECT_TRUE (b->getClickingTogglesState()) << b->getButtonText();
    // These act once per click and keep no on/off state of their own.
    for (auto* b : { &e.loadButton, &e.prevButton, &e.nextButton, &e.autoButton, &e.evenButton })
        EXPECT_FALSE (b->getClickingTogglesState()) << b->getButtonText();
    EXPECT_FALSE (e.rerollButton.getClickingTogglesState());
    // Re-roll acts on mouse-down, not on release; RerollActsOnPressOnlyAndNotInStraightMode relies
    // on this when it drives the button's state directly.
    EXPECT_TRUE (e.rerollButton.getTriggeredOnMouseDown());
}

TEST_F (EditorFixture, KnobsHaveTheirLookTextBoxAndSuffix)
{
    // Each row gives a small knob's value suffix, text-box size and look-and-feel; only the rate
    // knob uses the bipolar look.
    struct Row { juce::Slider* knob; const char* suffix; int boxWidth; int boxHeight; juce::LookAndFeel* look; };
    auto& e = *editor;
    const Row rows[] = {
        { &e.rateSlider, " x", 60, 16, &e.bipolarKnobLookAndFeel },
        { &e.stretchSlider, " x", 60, 16, &e.knobLookAndFeel },
        { &e.stretchRateSlider, " Hz", 70, 18, &e.knobLookAndFeel },
        { &e.crossfadeSlider, " ms", 70, 18, &e.knobLookAndFeel },
        { &e.stutterSlider, "", 40, 16, &e.knobLookAndFeel },
        { &e.stutterRateSlider, "", 40, 16, &e.knobLookAndFeel },
        { &e.tapeStopOnSlider, " ms", 60, 16, &e.knobLookAndFeel },
        { &e.tapeStopOffSlider, " ms", 60, 16, &e.knobLookAndFeel },
        { &e.tunnelDurationSlider, " ms", 60, 16, &e.knobLookAndFeel },
        { &e.tunnelDistanceSlider, "", 60, 16, &e.knobLookAndFeel },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.knob->getTextValueSuffix().toStdString() + " " + std::to_string (row.boxWidth));
        EXPECT_EQ (row.knob->getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (row.knob->getTextBoxPosition(), juce::Slider::TextBoxBelow);
        // Written as a negated comparison, this still requires the text box to be editable, so
        // every small knob takes typed values.
        EXPECT_FALSE (row.knob->isTextBoxEditable() == false);
        EXPECT_EQ (row.knob->getTextBoxWidth(), row.boxWidth);
        EXPECT_EQ (row.knob->getTextBoxHeight(), row.boxHeight);
        EXPECT_EQ (row.knob->getTextValueSuffix(), juce::String (row.suffix));
        EXPECT_EQ (&row.knob->getLookAndFeel(), row.look);
        EXPECT_TRUE (row.knob->getTooltip().isEmpty());
        // With an empty suffix endsWith is true for any text, so this check only bites on the
        // knobs that have a suffix.
        EXPECT_TRUE (row.knob->getTextFromValue (row.knob->getValue()).endsWith (row.suffix));
    }

    // The two big knobs show no text box; their values appear in the labels drawn under them, and
    // the box background is made transparent.
    for (auto* big : { &e.tarvoSlider, &e.breakSlider })
    {
        EXPECT_EQ (big->getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_EQ (&big->getLookAndFeel(), &e.mainKnobLookAndFeel);
        EXPECT_EQ (big->findColour (juce::Slider::textBoxBackgroundColourId), juce::Colours::transparentBlack);
    }

    // The labels under the big knobs let clicks through to the knobs.
    bool allowsClick = true, allowsChildren = true;
    // getInterceptsMouseClicks writes through its two reference arguments; only the first, whether
    // the label itself takes clicks, is checked.
    e.knobModeLabel.getInterceptsMouseClicks (allowsClick, allowsChildren);
    EXPECT_FALSE (allowsClick);
    e.breakLabel.getInterceptsMouseClicks (allowsClick, allowsChildren);
    EXPECT_FALSE (allowsClick);
}

TEST_F (EditorFixture, AttachmentsMoveTheirParametersAndFollowThem)
{
    struct Row { juce::Slider* knob; const char* id; };
    auto& e = *editor;
    const Row knobs[] = {
        { &e.rateSlider, "rate" }, { &e.stretchSlider, "stretch" }, { &e.stretchRateSlider, "stretchRate" },
        { &e.crossfadeSlider, "crossfade" }, { &e.stutterSlider, "stutterTimes" },
        { &e.stutterRateSlider, "stutterRate" }, { &e.tapeStopOnSlider, "tapeStopOnTime" },
        { &e.tapeStopOffSlider, "tapeStopOffTime" }, { &e.tunnelDurationSlider, "tunnelDurationMs" },
        { &e.tunnelDistanceSlider, "tunnelDistance" }, { &e.tarvoSlider, "tarvoKnobMode" },
        { &e.breakSlider, "breakAmount" },
    };

    for (const auto& row : knobs)
    {
        SCOPED_TRACE (row.id);
        auto& p = parameter (row.id);
        // Tolerances below are 1e-3 of each parameter's span, so a 0.1 to 4 range and a 1 to 128
        // range are judged alike.
        const auto range = p.getNormalisableRange();

        // Slider to parameter.
        const float target = range.convertFrom0to1 (0.75f);
        // sendNotificationSync has the attachment push the value before setValue returns, so no
        // pumping is needed.
        row.knob->setValue (target, juce::sendNotificationSync);
        // Compared with the slider's own value rather than target, since the slider's step may
        // have moved the value off target.
        EXPECT_NEAR (raw (row.id), (float) row.knob->getValue(), 1e-3f * (range.end - range.start));

        // Parameter to slider.
        p.setValueNotifyingHost (0.25f);
        EXPECT_NEAR ((float) row.knob->getValue(), p.convertFrom0to1 (0.25f), 1e-3f * (range.end - range.start));

        // The double-click value is the parameter's default.
        EXPECT_NEAR ((float) row.knob->getDoubleClickReturnValue(), p.convertFrom0to1 (p.getDefaultValue()), 1e-3f);
    }

    struct ButtonRow { juce::Button* button; const char* id; };
    const ButtonRow buttons[] = {
        { &e.startButton, "sequencerEnabled" }, { &e.reverseButton, "reverse" },
        { &e.stretchButton, "timestretchEnabled" }, { &e.stutterButton, "stutterEnabled" },
        { &e.preserveButton, "pitchPreserve" }, { &e.tapeStopButton, "tapeStopEnabled" },
        { &e.tunnelButton, "tunnelEnabled" },
    };

    for (const auto& row : buttons)
    {
        SCOPED_TRACE (row.id);
        // Switching a button on must write 1 to its bool parameter. The parameter is then driven
        // both ways and finally left at 0, so no row leaves an effect switched on.
        row.button->setToggleState (true, juce::sendNotificationSync);
        EXPECT_EQ (raw (row.id), 1.0f);
        parameter (row.id).setValueNotifyingHost (0.0f);
        EXPECT_FALSE (row.button->getToggleState());
        parameter (row.id).setValueNotifyingHost (1.0f);
        EXPECT_TRUE (row.button->getToggleState());
        parameter (row.id).setValueNotifyingHost (0.0f);
    }

    // Combo box items 1..4 are the choices 0..3 of "playbackMode".
    for (int id = 1; id <= 4; ++id)
    {
        e.playbackModeBox.setSelectedId (id, juce::sendNotificationSync);
        EXPECT_EQ ((int) raw ("playbackMode"), id - 1);
    }
    // Choice index 1 written as a plain value shows in the box as item id 2.
    setPlain ("playbackMode", 1.0f);
    EXPECT_EQ (e.playbackModeBox.getSelectedId(), 2);
}

TEST_F (EditorFixture, RateKnobPutsOneAtTheMiddleOfItsTravel)
{
    auto& rate = editor->rateSlider;
    EXPECT_DOUBLE_EQ (rate.getMinimum(), 0.1);
    EXPECT_DOUBLE_EQ (rate.getMaximum(), 4.0);
    EXPECT_DOUBLE_EQ (rate.getInterval(), 0.01);
    // With range 0.1 to 4, skew s puts value v at proportion ((v − 0.1) / 3.9)^s. For v = 1 that
    // is 0.2308^s, and s = ln 0.5 / ln 0.2308 ≈ 0.4727 makes it 0.5.
    EXPECT_NEAR (rate.getSkewFactor(), 0.4727, 1e-4);
    EXPECT_NEAR (rate.valueToProportionOfLength (1.0), 0.5, 1e-9);

    // The attachment still moves the parameter through the replaced range.
    rate.setValue (2.5, juce::sendNotificationSync);
    // 2.5 is sent straight through, showing the attachment does not force the parameter's own
    // range back onto the slider.
    EXPECT_NEAR (raw ("rate"), 2.5f, 1e-4f);
}

TEST_F (EditorFixture, MissingParameterIdsLeaveControlsUnattached)
{
    // A standalone slider with its own range and value shows whether a failed attach touches the
    // control.
    juce::Slider slider;
    slider.setRange (0.0, 10.0, 1.0);
    slider.setValue (3.0);
    juce::TextButton button;
    juce::ComboBox box;

    auto& state = processor->valueTreeState;
    // Each attach helper returns null for an id the state does not have, instead of an attachment.
    EXPECT_EQ (KavrolAudioProcessorEditor::attachSlider (state, "noSuchParameter", slider), nullptr);
    EXPECT_EQ (KavrolAudioProcessorEditor::attachButton (state, "noSuchParameter", button), nullptr);
    EXPECT_EQ (KavrolAudioProcessorEditor::attachComboBox (state, "noSuchParameter", box), nullptr);
    // Value 3 and maximum 10 are as set, so the failed attach did not apply any range or value.
    EXPECT_EQ (slider.getValue(), 3.0);
    EXPECT_EQ (slider.getMaximum(), 10.0);

    // Setting or reading an unknown id does nothing and reads 0.
    editor->setParameterValue ("noSuchParameter", 5.0f);
    EXPECT_EQ (editor->getParameterValue ("noSuchParameter"), 0.0f);
}

TEST_F (EditorFixture, SetParameterValueClampsIntoTheRange)
{
    // Each row writes a plain value and reads it back. The clamped rows show sourceBPM held to
    // 20..300 and numSlices to 1..128.
    struct Row { const char* id; float plain; float expected; };
    const Row rows[] = {
        { "sourceBPM", 140.0f, 140.0f },
        { "sourceBPM", 5.0f, 20.0f },
        { "sourceBPM", 900.0f, 300.0f },
        { "numSlices", 200.0f, 128.0f },
        { "numSlices", -3.0f, 1.0f },
        { "targetBPM", std::numeric_limits<float>::quiet_NaN(), 175.0f }, // not a number: unchanged
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::string (row.id) + " " + std::to_string (row.plain));
        // The NaN row expects targetBPM to keep the value it held before the call, 175 here.
        editor->setParameterValue (row.id, row.plain);
        EXPECT_NEAR (editor->getParameterValue (row.id), row.expected, 1e-3f);
    }
}

//==============================================================================
TEST (EditorThemeColours, SchemeAndLightening)
{
    // A default-constructed scheme is compared field by field with the expected ARGB words; the
    // streamed index names the field that failed.
    const ThemeColours scheme;
    EXPECT_EQ (scheme.flag, 0);
    const std::uint32_t expected[] = { 0xff1d2025, 0xfffdf4b2, 0xfffdf4b2, 0xfffdf4b2, 0xff5b5c44, 0x22fdf4b2,
                                       0xfffdf4b2, 0xffdddddd, 0xfffdf4b2, 0x22fdf4b2, 0xfffdf4b2, 0xfffdf4b2 };
    const std::uint32_t actual[] = { scheme.c0, scheme.c1, scheme.c2, scheme.c3, scheme.c4, scheme.c5,
                                     scheme.c6, scheme.c7, scheme.c8, scheme.c9, scheme.c10, scheme.c11 };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (actual[i], expected[i]) << "c" << i;

    struct Row { std::uint32_t colour; float f; std::uint32_t lightened; };
    const Row rows[] = {
        { 0x22fdf4b2, 0.8333333f, 0x22fdf5be },
        { 0x22fdf4b2, 0.8f, 0x22fdf6c1 },
        { 0xff000000, 0.5f, 0xff7f7f7f },  // 127.5 truncates to 127
        { 0x80ffffff, 0.3f, 0x80ffffff },  // white stays white, alpha kept
        { 0xff1d2025, 1.0f, 0xff1d2025 },
    };
    // The expected words follow channel + (255 − channel) × (1 − f), truncated, with alpha
    // untouched. For 0x22fdf4b2 at 0.8 the blue 178 becomes 178 + 77 × 0.2 = 193.4, truncated to
    // 193, 0xc1. With f = 1 the colour comes back unchanged.
    for (const auto& row : rows)
        EXPECT_EQ (ThemeColours::lighten (row.colour, row.f), row.lightened) << std::hex << row.colour;
}

TEST_F (EditorFixture, ColourSchemeReachesTheControlsAndTheBackground)
{
    auto& e = *editor;
    // c9Light is c9 lightened at 0.8333, the first lightening row. Buttons rest in that lighter
    // tone and use c9 itself when on.
    const juce::Colour c1 (0xfffdf4b2), c9 (0x22fdf4b2), c9Light (0x22fdf5be);

    for (auto* b : { &e.letsGoButton, &e.settingsButton, &e.prevButton, &e.loadButton, &e.nextButton,
                     &e.autoButton, &e.evenButton, &e.startButton, &e.reverseButton, &e.stretchButton,
                     &e.stutterButton, &e.preserveButton, &e.tapeStopButton, &e.tunnelButton })
    {
        EXPECT_EQ (b->findColour (juce::TextButton::buttonColourId), c9Light) << b->getButtonText();
        EXPECT_EQ (b->findColour (juce::TextButton::buttonOnColourId), c9);
        EXPECT_EQ (b->findColour (juce::TextButton::textColourOffId), c1);
        EXPECT_EQ (b->findColour (juce::TextButton::textColourOnId), c1);
        // The buttons share the look-and-feel used for the big knobs.
        EXPECT_EQ (&b->getLookAndFeel(), &e.mainKnobLookAndFeel);
    }

    // The MIDI button draws its body and outline in the colours it is given.
    ASSERT_NE (e.midiDragButton, nullptr);
    EXPECT_EQ (e.midiDragButton->findColour (juce::TextButton::buttonColourId), c9Light);
    EXPECT_EQ (e.midiDragButton->findColour (juce::TextButton::textColourOffId), c1);

    // The re-roll button draws its own artwork: most of its square is covered.
    {
        // Snapshot of the button alone, without its parent's painting, at scale 1, so every
        // counted pixel is one the button drew.
        const auto own = e.rerollButton.createComponentSnapshot (e.rerollButton.getLocalBounds(), false, 1.0f);
        int covered = 0;
        for (int y = 0; y < own.getHeight(); ++y)
            for (int x = 0; x < own.getWidth(); ++x)
                covered += own.getPixelAt (x, y).getAlpha() > 0 ? 1 : 0;
        EXPECT_GT (covered, own.getWidth() * own.getHeight() / 2);
    }

    for (auto* label : { &e.sampleBpmValueLabel, &e.projectBpmValueLabel, &e.sliceCountValueLabel })
    {
        EXPECT_EQ (label->findColour (juce::Label::backgroundColourId), c9);
        EXPECT_EQ (label->findColour (juce::Label::outlineColourId), juce::Colour (0xff000000));
        EXPECT_EQ (label->findColour (juce::Label::textColourId), c1);
    }

    for (auto* label : { &e.titleLabel, &e.rateCaption, &e.tarvoCaption, &e.breakLabel, &e.fileNameLabel })
    {
        EXPECT_EQ (label->findColour (juce::Label::textColourId), c1);
        EXPECT_EQ (label->findColour (juce::Label::textWhenEditingColourId), c1);
        EXPECT_EQ (label->findColour (juce::Label::outlineColourId), juce::Colours::transparentBlack);
    }

    EXPECT_EQ (e.playbackModeBox.findColour (juce::ComboBox::backgroundColourId), c9Light);
    EXPECT_EQ (e.playbackModeBox.findColour (juce::ComboBox::outlineColourId), c1);
    // The scrub track uses c9 lightened at 0.8, the second lightening row.
    EXPECT_EQ (e.fileScrubSlider.findColour (juce::Slider::backgroundColourId), juce::Colour (0x22fdf6c1));
    EXPECT_EQ (e.fileScrubSlider.findColour (juce::Slider::thumbColourId), c1);
    EXPECT_EQ (e.rateSlider.findColour (juce::Slider::textBoxTextColourId), c1);

    // Background c0 with a 2 px outline in c2 around the whole window.
    const auto image = e.createComponentSnapshot (e.getLocalBounds(), true, 1.0f);
    const juce::Colour c0 (0xff1d2025), c2 (0xfffdf4b2);
    // Points 0 and 1 from each edge (x 839 and 838 across 840, y 549 and 548 down 550) fall in the
    // outline. Points 5 in, or x 834 and y 545, fall on the background.
    for (auto [x, y] : { std::pair { 0, 0 }, { 1, 1 }, { 839, 300 }, { 838, 300 }, { 400, 549 }, { 400, 548 },
                         { 0, 300 }, { 1, 300 } })
        EXPECT_EQ (image.getPixelAt (x, y), c2) << x << "," << y;
    for (auto [x, y] : { std::pair { 5, 5 }, { 5, 300 }, { 834, 300 }, { 400, 545 } })
        EXPECT_EQ (image.getPixelAt (x, y), c0) << x << "," << y;
}

//==============================================================================
TEST_F (EditorFixture, BreakLabelReadsTheAmount)
{
    struct Row { float amount; const char* text; };
    // 100 shows a word instead of a percentage; the later 50 row checks the label returns to a
    // number when the amount drops again.
    const Row rows[] = { { 0.0f, "0%" }, { 37.0f, "37%" }, { 99.0f, "99%" }, { 100.0f, "WTF" }, { 50.0f, "50%" } };

    for (const auto& row : rows)
    {
        setPlain ("breakAmount", row.amount);
        EXPECT_EQ (editor->breakLabel.getText(), juce::String (row.text)) << row.amount;
    }

    // Halves round away from zero, whatever puts the knob there.
    editor->breakSlider.setRange (0.0, 100.0, 0.0);
    editor->breakSlider.setValue (37.5, juce::sendNotificationSync);
    EXPECT_EQ (editor->breakLabel.getText(), "38%");
    editor->breakSlider.setValue (37.4, juce::sendNotificationSync);
    EXPECT_EQ (editor->breakLabel.getText(), "37%");
}

TEST_F (EditorFixture, StepDurationFollowsTheSample)
{
    // Each row loads noise of a given length and rate, slices it evenly and sets the sample BPM.
    // expected is the computed step duration, or none when the result rounds to zero.
    struct Row { int length; double rate; int slices; float bpm; std::optional<double> expected; };
    const Row rows[] = {
        { 88200, 44100.0, 4, 120.0f, 2.0 },
        { 88200, 44100.0, 3, 100.0f, 2.25 },
        { 88200, 44100.0, 1, 120.0f, 8.0 },
        { 44100 * 20, 44100.0, 1, 120.0f, 80.0 },      // computed beyond the range; set as 16
        { 2205, 44100.0, 4, 20.0f, std::nullopt },     // rounds to 0: nothing
        { 88200, 48000.0, 4, 120.0f, 1.75 },           // 1.8375 s: 7.35 quarter-eighths
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::to_string (row.length) + " " + std::to_string (row.slices));
        processor->sliceEngine.loadSample (makeNoise (1, row.length), row.rate);
        processor->sliceEngine.setEvenSlices (row.slices);
        setPlain ("sourceBPM", row.bpm);
        // The step duration is reset to 1 before each row so the nothing-set case shows: it must
        // still read 1 afterwards.
        setPlain ("sequencerStepDuration", 1.0f);

        // The expected values match one slice's length counted in eighth notes at the sample BPM,
        // rounded to the nearest quarter. For example 2 s over 4 slices is 0.5 s, and an eighth at
        // 120 BPM is 0.25 s, giving 2.0. At 100 BPM with 3 slices, 0.667 s / 0.3 s = 2.22, nearest
        // quarter 2.25.
        const auto d = editor->computeStepDurationFromSample();
        ASSERT_EQ (d.has_value(), row.expected.has_value());
        if (d.has_value())
        {
            EXPECT_DOUBLE_EQ (*d, *row.expected);
        }

        editor->updateStepDurationFromSample();
        // What gets set is the computed value held to 0.25..16, so the 80 row stores 16, while a
        // row with nothing computed keeps the 1 set above.
        const float expectedSet = row.expected.has_value() ? juce::jlimit (0.25f, 16.0f, (float) *row.expected) : 1.0f;
        EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), expectedSet);
    }

    // No sample: nothing is computed and nothing set.
    processor->sliceEngine.loadSample (juce::AudioBuffer<float> (1, 0), 44100.0);
    EXPECT_FALSE (editor->computeStepDurationFromSample().has_value());
}

TEST_F (EditorFixture, ValueLabelsSetTheirParametersWithinTheRange)
{
    auto& e = *editor;

    // Text that is not a number leaves sourceBPM at 20, the bottom of its range.
    typeInto (e.sampleBpmValueLabel, "abc");
    EXPECT_FLOAT_EQ (raw ("sourceBPM"), 20.0f);

    typeInto (e.projectBpmValueLabel, "133.3");
    EXPECT_NEAR (raw ("targetBPM"), 133.3f, 1e-3f);

    // 200 is clamped to the 128 maximum of numSlices.
    typeInto (e.sliceCountValueLabel, "200");
    EXPECT_FLOAT_EQ (raw ("numSlices"), 128.0f);

    struct Row { juce::Label* label; const char* id; const char* text; };
    // Negative, huge, empty and partly numeric entries must all leave the parameter inside its
    // range. Only the bounds are checked here, not the value each entry gives.
    const Row rows[] = {
        { &e.sampleBpmValueLabel, "sourceBPM", "-50" },   { &e.sampleBpmValueLabel, "sourceBPM", "1e9" },
        { &e.projectBpmValueLabel, "targetBPM", "99999" }, { &e.projectBpmValueLabel, "targetBPM", "" },
        { &e.sliceCountValueLabel, "numSlices", "0" },    { &e.sliceCountValueLabel, "numSlices", "12abc" },
        { &e.sliceCountValueLabel, "numSlices", "-7" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::string (row.id) + " <- '" + row.text + "'");
        typeInto (*row.label, row.text);
        const auto range = parameter (row.id).getNormalisableRange();
        EXPECT_GE (raw (row.id), range.start);
        EXPECT_LE (raw (row.id), range.end);
    }
    // The last row, "-7", leaves numSlices at its minimum of 1.
    EXPECT_FLOAT_EQ (raw ("numSlices"), 1.0f);

    // "12abc" reads as 12; even slices stay even and take the new count.
    typeInto (e.sliceCountValueLabel, "12abc");
    EXPECT_FLOAT_EQ (raw ("numSlices"), 12.0f);
    // The engine's slice count follows the typed count, and slice mode stays 0 because the slices
    // were even.
    EXPECT_EQ (processor->sliceEngine.numSlices, 12);
    EXPECT_EQ (e.autoSliceMode, 0);
}

TEST_F (EditorFixture, SliceCountOnEvenSlicesReslicesEvenly)
{
    processor->sliceEngine.loadSample (makeNoise (1, 88200), 44100.0);
    processor->sliceEngine.setEvenSlices (8);
    // Mode is forced to 1 while the engine's slices are even. The test then expects mode 0 and an
    // even layout, so the even slices, not the stored mode, decide the path taken.
    editor->autoSliceMode = 1;

    typeInto (editor->sliceCountValueLabel, "16");

    EXPECT_EQ (editor->autoSliceMode, 0);
    EXPECT_FALSE (editor->isAutoSlicing);
    const auto positions = processor->sliceEngine.getSlicePositions();
    // 16 slices need 17 boundaries, at i / 16 for i from 0 to 16; the waveform shows one marker
    // per boundary.
    ASSERT_EQ (positions.size(), 17u);
    for (int i = 0; i <= 16; ++i)
        EXPECT_NEAR (positions[(size_t) i], (float) i / 16.0f, 1e-6f);
    EXPECT_EQ (editor->waveform.getMarkers().size(), 17u);
}

TEST_F (EditorFixture, SliceCountOnOnsetSlicesRunsOnsetSlicingForTheTypedCount)
{
    auto& engine = processor->sliceEngine;
    const auto hits = makeHitsBuffer();
    engine.loadSample (hits, 44100.0);
    // Uneven boundaries stand for an onset-based slicing, so typing a count is expected to re-run
    // onset detection rather than split evenly.
    engine.setSlicePositions ({ 0.0f, 0.15f, 0.4f, 0.62f, 1.0f });
    // Pushes the engine's 4 slices into the numSlices parameter so the label starts from 4.
    processor->syncNumSlicesParameterToEngine();
    ASSERT_EQ (engine.numSlices, 4);

    typeInto (editor->sliceCountValueLabel, "5");
    EXPECT_EQ (editor->autoSliceMode, 1);
    // Onset slicing runs on a worker; the bound of 60000 leaves room for slow machines.
    ASSERT_TRUE (pumpUntil ([this] { return ! editor->isAutoSlicing; }, 60000));

    // What onset slicing gives for five slices of this sample with the panel's settings.
    std::vector<double> samples (hits.getReadPointer (0), hits.getReadPointer (0) + hits.getNumSamples());
    // Every analysis option is copied from the settings panel, so any mismatch with the installed
    // boundaries comes from the editor's path, not from differing settings.
    AutoSliceOptions options;
    options.numSlices = 5;
    options.method = juce::String (editor->optionsDialog.getOnsetMethodName());
    options.optimize = editor->optionsDialog.getOptimize();
    options.optimizeWindowMs = editor->optionsDialog.getOptimizeWindowMs();
    options.consensusCluster = editor->optionsDialog.getConsensusCluster();
    options.useMinimumSpacing = editor->optionsDialog.getUseMinimumSpacing();
    options.minimumSpacingMs = editor->optionsDialog.getMinimumSpacingMs();
    const auto times = AutoSliceAnalysis::findSliceOnsets (samples, 44100.0, options);
    // fitBoundaries turns the onset times into numSlices + 1 boundaries, 6 for 5 slices, as the
    // assert checks.
    const auto expected = AutoSliceThread::fitBoundaries (times, 44100.0, hits.getNumSamples(), 5);
    ASSERT_EQ (expected.size(), 6u);

    const auto installed = engine.getSlicePositions();
    ASSERT_EQ (installed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (installed[i], expected[i], 1e-6f) << i;
    EXPECT_EQ (engine.numSlices, 5);
    EXPECT_FLOAT_EQ (raw ("numSlices"), 5.0f);
    EXPECT_EQ (editor->autoSliceMode, 1);

    // The audio callback finds nothing to re-slice.
    processBlocks (8);
    EXPECT_EQ (engine.getSlicePositions(), installed);
    EXPECT_EQ (engine.numSlices, 5);
}

//==============================================================================
TEST_F (EditorFixture, LetsGoSwitchesTheViewAndClosesTheSettingsPanel)
{
    auto& e = *editor;
    EXPECT_FALSE (e.letsGoButton.getToggleState());

    // Each click flips between the simple and advanced view, and the button text changes with it.
    clickAndPump (e.letsGoButton);
    EXPECT_EQ (e.letsGoButton.getButtonText(), "CAREFUL!");
    EXPECT_TRUE (e.advancedView);
    EXPECT_TRUE (e.letsGoButton.getToggleState());

    clickAndPump (e.letsGoButton);
    EXPECT_EQ (e.letsGoButton.getButtonText(), "LET'S GO!");
    EXPECT_FALSE (e.advancedView);
    // The toggle state is still on after clicking back to the simple view, so it does not follow
    // advancedView. It follows whether the settings panel is closed, as the checks below show.
    EXPECT_TRUE (e.letsGoButton.getToggleState());

    // With the panel open one click only closes it.
    clickAndPump (e.settingsButton);
    EXPECT_TRUE (e.settingsPanelVisible);
    EXPECT_TRUE (e.optionsDialog.isVisible());
    EXPECT_TRUE (e.settingsButton.getToggleState());
    EXPECT_FALSE (e.letsGoButton.getToggleState());

    clickAndPump (e.letsGoButton);
    EXPECT_FALSE (e.settingsPanelVisible);
    EXPECT_FALSE (e.optionsDialog.isVisible());
    EXPECT_FALSE (e.settingsButton.getToggleState());
    EXPECT_TRUE (e.letsGoButton.getToggleState());
    // advancedView stays false, because that click only closed the panel.
    EXPECT_FALSE (e.advancedView);
    EXPECT_EQ (e.letsGoButton.getButtonText(), "LET'S GO!");
}

TEST_F (EditorFixture, SettingsOpensAndClosesThePanel)
{
    auto& e = *editor;
    // Four clicks alternate open and closed, starting open, and the LET'S GO toggle is always the
    // opposite of the panel state.
    for (int i = 0; i < 4; ++i)
    {
        clickAndPump (e.settingsButton);
        const bool open = (i % 2) == 0;
        EXPECT_EQ (e.settingsPanelVisible, open);
        EXPECT_EQ (e.optionsDialog.isVisible(), open);
        EXPECT_EQ (e.settingsButton.getToggleState(), open);
        EXPECT_EQ (e.letsGoButton.getToggleState(), ! open);
    }
}

TEST_F (EditorFixture, RerollActsOnPressOnlyAndNotInStraightMode)
{
    auto& e = *editor;
    // Sixteen even slices give the re-roll a step order to shuffle.
    processor->sliceEngine.setEvenSlices (16);

    // Straight order: nothing happens.
    ASSERT_EQ (processor->currentKnobMode.load(), 1);
    const auto patternBefore = processor->slicePattern;
    // Setting the state directly shows the editor reacts to entering buttonDown itself. Hover and
    // release below are the states it must ignore.
    e.rerollButton.setState (juce::Button::buttonDown);
    e.rerollButton.setState (juce::Button::buttonNormal);
    EXPECT_EQ (processor->currentKnobMode.load(), 1);
    EXPECT_EQ (processor->slicePattern, patternBefore);

    // Mode 5 gives a pattern that the press can be seen to change.
    processor->setKnobMode (5, true);
    const auto patternInMode5 = processor->slicePattern;

    // Hover and release change nothing.
    e.rerollButton.setState (juce::Button::buttonOver);
    EXPECT_EQ (processor->currentKnobMode.load(), 5);
    EXPECT_EQ (processor->slicePattern, patternInMode5);

    e.rerollButton.setState (juce::Button::buttonDown);
    // The press moves to mode 18, keeps 5 as the previous mode and gives a pattern unlike mode
    // 5's.
    EXPECT_EQ (processor->currentKnobMode.load(), 18);
    EXPECT_EQ (processor->previousKnobMode.load(), 5);
    EXPECT_NE (processor->slicePattern, patternInMode5);
    std::vector<int> order;
    {
        // The step order is copied under the engine's lock so the read does not race another
        // thread changing it.
        const juce::ScopedLock sl (processor->sliceEngine.lock);
        order = processor->sliceEngine.stepOrder;
    }
    EXPECT_FALSE (order.empty());

    const auto afterPress = processor->slicePattern;
    // Release leaves the re-rolled pattern and mode as they were after the press.
    e.rerollButton.setState (juce::Button::buttonNormal);
    EXPECT_EQ (processor->slicePattern, afterPress);
    EXPECT_EQ (processor->currentKnobMode.load(), 18);
}

TEST_F (EditorFixture, KnobModeLabelFollowsTheModeOnTheMessageThread)
{
    setPlain ("tarvoKnobMode", 5.0f);
    // The label update is posted to the message thread, so the label is polled instead of read at
    // once.
    EXPECT_TRUE (pumpUntil ([this] { return editor->knobModeLabel.getText() == "5"; }, 2000));

    setPlain ("tarvoKnobMode", 17.0f);
    // Mode 17 shows the word Re-rolling rather than a number.
    EXPECT_TRUE (pumpUntil ([this] { return editor->knobModeLabel.getText() == "Re-rolling"; }, 2000));

    // A change whose posted update arrives after the editor has gone touches nothing.
    setPlain ("tarvoKnobMode", 0.0f);
    editor.reset();
    // pump(50) lets the pending update be delivered; a crash here would mean it reached the
    // destroyed editor.
    pump (50);
}

TEST_F (EditorFixture, StartUpStopsPlaybackAndTheSequencer)
{
    // The fixture's editor is destroyed first, so playback can be started with no editor present
    // before a new one is built on the same processor.
    editor.reset();
    setPlain ("sequencerEnabled", 1.0f);
    processor->sliceEngine.loadSample (makeNoise (1, 44100), 44100.0);
    processor->sliceEngine.triggerSlice (0, true);
    ASSERT_TRUE (processor->sliceEngine.isPlaying());

    // Building the editor is all it takes to stop the sequencer and any playing slice, and preset
    // capture is left switched on afterwards.
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    EXPECT_EQ (raw ("sequencerEnabled"), 0.0f);
    EXPECT_FALSE (processor->sliceEngine.isPlaying());
    EXPECT_FALSE (processor->sliceEngine.skipNextStep);
    EXPECT_FALSE (editor->suppressPresetCapture);
}

TEST_F (EditorFixture, KeyboardFocusIsAskedForAgainWhenTheWindowShows)
{
    // A plain component is made into a desktop window with no style flags and not shown yet.
    juce::Component window;
    window.setSize (840, 550);
    window.addAndMakeVisible (*editor);
    window.addToDesktop (0);
    pump (50);
    // Focus is not taken while the window is hidden.
    EXPECT_FALSE (editor->hasKeyboardFocus (true));

    window.setVisible (true);
    // Showing the window must make the editor ask for focus again; 20000 allows for a slow desktop
    // to grant it.
    EXPECT_TRUE (pumpUntil ([this] { return editor->hasKeyboardFocus (false); }, 20000));

    // The editor belongs to the fixture and outlives this local window, so it is detached and the
    // native peer removed before the window goes out of scope.
    window.removeChildComponent (editor.get());
    window.removeFromDesktop();
}

//==============================================================================
namespace
{
// A worker that ends only once it is released (at once, or a given time after it is
// told), whatever it is asked, so that whether it still runs at a stop never depends on
// how soon the stop came after its start.
struct StubbornThread : juce::Thread
{
    StubbornThread() : juce::Thread ("stubborn") {}
    // stopThread(-1) waits with no time limit. Since run's condition reads only endAtMs and never
    // threadShouldExit, a stop request alone does not end it, and the test must release each
    // worker.
    ~StubbornThread() override { stopThread (-1); }
    void run() override
    {
        // Lets the test wait until the thread is inside run, so stopWorkerThread is handed a
        // thread that is really running.
        started = true;
        WorkMeters::pollUntil ([this]
        {
            // A negative value means not released. release stores 0, which any counter reading
            // meets, and endAfter stores a time in the future.
            const double end = endAtMs.load();
            return end >= 0.0 && juce::Time::getMillisecondCounterHiRes() >= end;
        });
    }
    void release() { endAtMs = 0.0; }
    void endAfter (int milliseconds) { endAtMs = juce::Time::getMillisecondCounterHiRes() + milliseconds; }
    std::atomic<bool> started { false };
    // Atomic because the test thread writes it while run reads it.
    std::atomic<double> endAtMs { -1.0 };
};
}

TEST_F (EditorFixture, WorkerStillRunningAfterTheWaitIsKeptAndJoinedLater)
{
    auto worker = std::make_unique<StubbornThread>();
    auto* raw = worker.get();
    worker->startThread();
    ASSERT_TRUE (pumpUntil ([raw] { return raw->started.load(); }, 60000));

    // stopWorkerThread takes the owning pointer by reference and empties it in both cases shown
    // here. A thread still running after its wait is moved into retiredWorkers instead of being
    // deleted.
    editor->stopWorkerThread (worker);
    EXPECT_EQ (worker, nullptr);
    ASSERT_EQ (editor->retiredWorkers.size(), 1u);
    EXPECT_EQ (editor->retiredWorkers.front().get(), raw);
    EXPECT_TRUE (raw->isThreadRunning());

    raw->release();
    ASSERT_TRUE (pumpUntil ([raw] { return ! raw->isThreadRunning(); }, 20000));
    // releaseFinishedWorkers frees parked threads that have ended; it is called only once this one
    // is seen to have stopped.
    editor->releaseFinishedWorkers();
    EXPECT_TRUE (editor->retiredWorkers.empty());

    // A worker that ends within the wait is deleted at once.
    auto quick = std::make_unique<StubbornThread>();
    // Released before it starts, so run ends at its first check, well inside the stop's wait.
    quick->release();
    quick->startThread();
    editor->stopWorkerThread (quick);
    EXPECT_EQ (quick, nullptr);
    EXPECT_TRUE (editor->retiredWorkers.empty());

    // A stubborn worker still held when the editor goes is joined, not freed under itself
    // (it ends a while after it is let go, so that it still runs when the editor goes).
    auto late = std::make_unique<StubbornThread>();
    auto* lateRaw = late.get();
    late->startThread();
    ASSERT_TRUE (pumpUntil ([lateRaw] { return lateRaw->started.load(); }, 60000));
    editor->stopWorkerThread (late);
    ASSERT_EQ (editor->retiredWorkers.size(), 1u);
    // A 500 ms deadline set after the stop keeps the thread running past editor.reset(), whose
    // teardown must then wait for it rather than delete a live thread.
    lateRaw->endAfter (500);
    editor.reset();
}


TEST_F (EditorFixture, ClosingWhileThreeWorkersRunStopsThemAll)
{
    // A long file for the loader, a long sample for onset slicing and a re-stretch.
    const auto file = sandbox.root.getChildFile ("long.wav");
    {
        // Writes twelve 10 s blocks of stereo 16-bit noise, 120 s in all, as a file the preloader
        // takes a while to read.
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        ASSERT_NE (stream, nullptr);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        // Once createWriterFor succeeds the writer owns the stream, so the unique_ptr lets go of
        // it to avoid a second delete.
        stream.release();
        const auto block = makeNoise (2, 44100 * 10);
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()));
    }

    // Four minutes for the onset detection (seconds of work), a minute and a half for
    // the re-stretch.
    processor->sliceEngine.loadSample (makeNoise (1, 44100 * 240, 4), 44100.0);
    const auto longSample = makeNoise (1, 44100 * 90, 3);
    processor->sliceEngine.setEvenSlices (16);

    auto& e = *editor;
    // The consensus method is chosen so that onset detection on four minutes of audio is still
    // running at the stop.
    e.optionsDialog.setOnsetMethodByName ("consensus");

    // The work before the stop is counted from before the first worker starts, so that
    // each worker's work counts from its own start however late this thread gets to run
    // again on a busy machine.
    const double beforeWorkers = WorkMeters::processCpuSeconds();
    // startAutoSlice starts onset slicing on a worker and sets isAutoSlicing at once.
    e.startAutoSlice();
    ASSERT_TRUE (e.isAutoSlicing);

    // The re-stretch worker is built by hand around a shared read-only copy of the 90 s sample.
    // Its result callback forwards to handlePitchPreserveResult, passing the copy buffer by
    // address.
    e.pitchPreserveThread = std::make_unique<PitchPreserveThread> (&e, std::make_shared<const juce::AudioBuffer<float>> (longSample),
                                                                   44100.0, 1.3, 120.0f, 92.0f, false, 0);
    e.pitchPreserveThread->onResult = [&e] (juce::AudioBuffer<float>& b, bool ok, float s, float t, bool pre,
                                            juce::int64 token, juce::AudioBuffer<float>& copy)
    {
        e.handlePitchPreserveResult (b, ok, s, t, pre, token, &copy);
    };
    e.isPitchPreserveRendering = true;
    e.pitchPreserveThread->startThread();

    // Started last: reading the file is the shortest of the three jobs.
    e.preloadThread = std::make_unique<FilePreloadThread> (processor->makeFileDecoder(), e.slicePersistence, file, 16,
                                                           [] (std::shared_ptr<PreloadResult>) {}, 1);
    e.isPreloading = true;
    e.preloadThread->startThread();

    // The preloader is not required to be running here, since the shortest job may already have
    // ended.
    EXPECT_TRUE (e.autoSliceThread->isThreadRunning());
    EXPECT_TRUE (e.pitchPreserveThread->isThreadRunning());

    // Let the workers get into their jobs, then close: the work done after the stop
    // request is counted (CPU time of the whole process, and each long worker's own),
    // not timed. A worker that kept going would add the rest of its job, more than all
    // three did before the stop; one that stops adds at most a step of its work (and
    // what the others do while the editor waits for the one before it). The onset
    // worker and the re-stretch are stopped early in their jobs (a tenth of a second of
    // their own time into more than half a second and more than a second of work), so
    // that the rest each would add stays larger than what it did before even if its
    // job got a few times faster. Each waits for its own tenth, so neither counts as
    // done before the stop merely because the scheduler ran the other first.
    WorkMeters::ThreadCpuWatch onsetCpu (*e.autoSliceThread), stretchCpu (*e.pitchPreserveThread);
    // Without per-thread meters the stop cannot be judged, so the test ends here if either is
    // unavailable.
    ASSERT_TRUE (onsetCpu.isValid());
    ASSERT_TRUE (stretchCpu.isValid());
    // pollUntil reports failure when the condition is not met within its own bound, and both
    // readings go into the message.
    const bool workedATenth = WorkMeters::pollUntil ([&] { return onsetCpu.seconds() >= 0.1 && stretchCpu.seconds() >= 0.1; });
    ASSERT_TRUE (workedATenth) << "own CPU time after the bound: onset " << onsetCpu.seconds()
                               << " s, re-stretch " << stretchCpu.seconds() << " s";
    // Both must still be running at the stop; otherwise their work after it would be small for the
    // wrong reason.
    ASSERT_TRUE (e.autoSliceThread->isThreadRunning());
    ASSERT_TRUE (e.pitchPreserveThread->isThreadRunning());

    const double atStop = WorkMeters::processCpuSeconds();
    // beforeStop is the whole process's CPU time from just before the first worker started until
    // the stop.
    const double beforeStop = atStop - beforeWorkers;
    const double onsetAtStop = onsetCpu.seconds(), stretchAtStop = stretchCpu.seconds();
    // Destroying the editor is the stop: it has to signal and wait for every worker.
    editor.reset();
    // afterStop covers the editor's teardown wait plus whatever the workers did after being asked
    // to stop.
    const double afterStop = WorkMeters::processCpuSeconds() - atStop;
    // The per-thread readings are taken only once both threads have ended, so they are final.
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return onsetCpu.hasEnded() && stretchCpu.hasEnded(); }));
    const double onsetAfterStop = onsetCpu.seconds() - onsetAtStop;
    const double stretchAfterStop = stretchCpu.seconds() - stretchAtStop;
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    // A sanitizer multiplies the cost of the one step each worker finishes and of the
    // editor's own tear-down far more than that of the steady work before: there the
    // test checks the close itself (no race, no use after free), the optimised build
    // the amount of work.
    (void) afterStop;
    (void) beforeStop;
    (void) onsetAfterStop;
    (void) stretchAfterStop;
#else
    // Each after-stop amount must be below the work done before the stop. A worker that ignored
    // the stop would add the rest of a job many times longer than its first tenth of a second.
    EXPECT_LT (afterStop, beforeStop);
    EXPECT_LT (onsetAfterStop, onsetAtStop);
    EXPECT_LT (stretchAfterStop, stretchAtStop);
#endif

    // Anything the workers posted before they stopped finds no editor.
    pump (200);
}
