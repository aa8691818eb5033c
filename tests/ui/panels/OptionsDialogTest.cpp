/*
 * Checks the OptionsDialog settings column: the order and text of every caption and control,
 * caption fonts, the METHOD combo's ids and names, and the onset getters and clamping setters. It
 * also checks which controls call onSettingsChanged, slot buttons, parameter attachments, colour
 * scheme propagation and layout sizes. columnTokens turns the visible children into
 * position-ordered strings, and expectedSettingsTokens builds the matching list, so one comparison
 * covers the whole column. Most tests use PanelFixture, which counts the panel's callbacks.
 */
#include "ui/panels/PanelTestHelpers.h"
#include "ui/look/CustomFont.h"

#include <algorithm>

using namespace panel_test;

namespace
{
// Every child of the panel's column, top to bottom and left to right, as text: labels
// and buttons by their text, sliders as "<slider>", combo boxes with their items.
std::vector<juce::String> columnTokens (juce::Component& content)
{
    // Only visible children are listed; hidden ones yield no token.
    std::vector<juce::Component*> children;
    for (auto* c : content.getChildren())
        if (c->isVisible())
            children.push_back (c);

    // Sorted by Y, then by X, so a caption reads before the control beside it on the same row. The
    // stable sort keeps the child order for identical positions.
    std::stable_sort (children.begin(), children.end(), [] (auto* a, auto* b)
                      { return a->getY() != b->getY() ? a->getY() < b->getY() : a->getX() < b->getX(); });

    std::vector<juce::String> tokens;
    for (auto* c : children)
    {
        // A Button match covers text buttons and toggle buttons alike, giving their button text.
        if (auto* label = dynamic_cast<juce::Label*> (c))
            tokens.push_back (label->getText());
        else if (auto* button = dynamic_cast<juce::Button*> (c))
            tokens.push_back (button->getButtonText());
        else if (dynamic_cast<juce::Slider*> (c) != nullptr)
            tokens.push_back ("<slider>");
        else if (auto* box = dynamic_cast<juce::ComboBox*> (c))
        {
            juce::StringArray items;
            for (int i = 0; i < box->getNumItems(); ++i)
                items.add (juce::String (box->getItemId (i)) + "=" + box->getItemText (i));
            tokens.push_back ("<combo " + items.joinIntoString ("|") + ">");
        }
        else
            tokens.push_back ("<other>");
    }
    return tokens;
}

std::vector<juce::String> expectedSettingsTokens()
{
    // The expected column, top to bottom.
    std::vector<juce::String> t { "SETTINGS" };
    // The eight preset slot buttons sit on one strip, read left to right.
    for (int n = 1; n <= 8; ++n)
        t.push_back ("PRESET " + juce::String (n));
    // Captions are followed by their slider on the same row. Sections with two captions per
    // control, such as "TIMESTRETCH" then "BRAINDANCE (%)", read in the order they appear.
    for (const char* s : { "INITIALIZE PRESET", "OUTPUT", "VOLUME (dB)", "<slider>", "STEREO OUTPUT", "DECIMATION",
                           "<slider>", "STUTTER SETTINGS", "VOL START (dB)", "<slider>", "VOL END (dB)", "<slider>",
                           "PITCH START (st)", "<slider>", "PITCH END (st)", "<slider>", "X-FADE (ms)", "<slider>",
                           "BRAINDANCE (%)", "<slider>", "TIMESTRETCH", "BRAINDANCE (%)", "<slider>",
                           "SEQUENCER SETTINGS", "STEPS", "<slider>", "STEP DURATION (x 1/8)", "<slider>", "SWING (%)",
                           "<slider>", "REROLL BEATS", "<slider>", "SEQUENCER WITH REPLACEMENT", "DAW SEQUENCING",
                           "<combo 1=INTERNAL|2=MIDI ONLY>", "MIDI MODE",
                           "<combo 1=NOTE ON + OFF|2=NOTE ON ONLY|3=MIDI CLOCK>", "ONSET DETECTION", "METHOD",
                           "<combo 1=HFC (HIGH FREQUENCY CONTENT)|2=ENERGY|3=COMPLEX DOMAIN|4=PHASE|5=WEIGHTED PHASE|"
                           "6=SPECTRAL DIFFERENCE|7=KULLBACK-LIEBLER|8=MODIFIED KULLBACK-LIEBLER|9=SPECTRAL FLUX|"
                           "10=CONSENSUS (ALL METHODS)>",
                           "OPTIMIZE ONSET POSITIONS", "OPTIMIZE WINDOW (MS)", "<slider>", "MIN CONSENSUS CLUSTER SIZE",
                           "<slider>", "USE MINIMUM SPACING FILTER", "MINIMUM SPACING (MS)", "<slider>",
                           "BREAK SETTINGS", "ALLOW REVERSE", "ALLOW STUTTER", "ALLOW TIMESTRETCH", "ALLOW TAPESTOP",
                           "ALLOW JUMP", "ALLOW REROLL", "ALLOW BRAINDANCE", "ALLOW DECIMATION", "ALLOW TUNNEL",
                           "GENERAL",
                           "Add slice markers with secondary click on the waveform.\n"
                           "Remove slice markers by double clicking a slice marker.",
                           "DISABLE TOOLTIPS", "MIDI CC MAPPINGS" })
        t.push_back (s);
    // The eight CC preset slot buttons, the same way as the preset strip.
    for (int n = 1; n <= 8; ++n)
        t.push_back ("CC " + juce::String (n));
    t.push_back ("CLEAR ALL MAPPINGS");
    t.push_back ("KNOBS & SLIDERS");
    // Each mapping row gives its name, "--", LISTEN and RESET. The button group caption goes
    // before index 24, where button rows begin in the display order.
    for (size_t i = 0; i < MappingRow::displayOrder().size(); ++i)
    {
        if (i == 24)
            t.push_back ("BUTTONS & TOGGLES");
        for (const juce::String& s : { CCMappingManager::getControlName (MappingRow::displayOrder()[i]),
                                      juce::String ("--"), juce::String ("LISTEN"), juce::String ("RESET") })
            t.push_back (s);
    }
    return t;
}
} // namespace

TEST (OptionsDialogTest, CaptionsAndControlsInDisplayOrder)
{
    PanelFixture f;
    const auto tokens = columnTokens (f.content());
    const auto expected = expectedSettingsTokens();

    // The version line and the three credit lines close the column.
    ASSERT_EQ (tokens.size(), expected.size() + 4);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (tokens[i], expected[i]) << "position " << i;
    for (size_t i = expected.size(); i < tokens.size(); ++i)
        EXPECT_TRUE (tokens[i].isNotEmpty());
}

TEST (OptionsDialogTest, CaptionFonts)
{
    struct Case { const char* text; int occurrence; float height; bool bold; };
    // occurrence picks the nth label with that text; "BRAINDANCE (%)" appears twice, and the
    // second is the one under TIMESTRETCH.
    const Case cases[] = {
        { "SETTINGS", 0, 24.0f, true },
        { "OUTPUT", 0, 16.0f, true },
        { "STUTTER SETTINGS", 0, 16.0f, true },
        { "MIDI CC MAPPINGS", 0, 16.0f, true },
        { "VOLUME (dB)", 0, 11.0f, false },
        { "BRAINDANCE (%)", 1, 11.0f, false },
        { "MINIMUM SPACING (MS)", 0, 11.0f, false },
        { "DAW SEQUENCING", 0, 12.0f, false },
        { "MIDI MODE", 0, 12.0f, false },
        { "METHOD", 0, 12.0f, false },
        { "KNOBS & SLIDERS", 0, 13.0f, true },
        { "BUTTONS & TOGGLES", 0, 13.0f, true },
        { "TARVO knob", 0, 11.0f, false },
        { "--", 0, 11.0f, true },
    };

    PanelFixture f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        auto& label = f.find<juce::Label> (c.text, c.occurrence);
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), c.height);
        EXPECT_EQ (label.getFont().isBold(), c.bold);

        // Drawn in the embedded monospace face wherever that face is available.
        if (auto face = CustomFont::getTypefaceCache()->pickTypeface (c.bold ? juce::Font::bold : juce::Font::plain))
        {
            EXPECT_EQ (label.getFont().getTypefaceName(), face->getName());
        }
    }

    // The help label is found by prefix, since its text spans two lines.
    auto* help = findAll<juce::Label> (f.content())[0];
    for (auto* l : findAll<juce::Label> (f.content()))
        if (l->getText().startsWith ("Add slice markers"))
            help = l;
    EXPECT_FLOAT_EQ (help->getFont().getHeight(), 13.0f);
    EXPECT_FALSE (help->getFont().isBold());
}

TEST (OptionsDialogTest, OnsetMethodIdsAndNames)
{
    // Combo ids 1 to 10 against the names the panel reads and writes.
    const std::pair<int, const char*> methods[] = {
        { 1, "hfc" }, { 2, "energy" }, { 3, "complex" }, { 4, "phase" }, { 5, "wphase" },
        { 6, "specdiff" }, { 7, "kl" }, { 8, "mkl" }, { 9, "specflux" }, { 10, "consensus" },
    };

    PanelFixture f;
    auto& box = f.find<juce::ComboBox> ("METHOD");
    for (const auto& [id, name] : methods)
    {
        SCOPED_TRACE (name);
        // dontSendNotification keeps these selections from calling back. Reselecting id 1 before
        // each setOnsetMethodByName shows the name really moved the selection, except for "hfc",
        // which is id 1.
        box.setSelectedId (id, juce::dontSendNotification);
        EXPECT_EQ (f.panel->getOnsetMethodName(), name);

        box.setSelectedId (1, juce::dontSendNotification);
        f.panel->setOnsetMethodByName (name);
        EXPECT_EQ (box.getSelectedId(), id);
    }

    // Names outside the list, in another case or empty select "hfc".
    for (const char* name : { "", "CONSENSUS", "Energy", "hfc ", "aubio", "consensus2" })
    {
        SCOPED_TRACE (name);
        f.panel->setOnsetMethodByName ("consensus");
        f.panel->setOnsetMethodByName (name);
        EXPECT_EQ (box.getSelectedId(), 1);
        EXPECT_EQ (f.panel->getOnsetMethodName(), "hfc");
    }

    // No selection at all reads as "hfc".
    box.setSelectedId (0, juce::dontSendNotification);
    EXPECT_EQ (f.panel->getOnsetMethodName(), "hfc");

    // None of the changes above reached onSettingsChanged.
    pump (20);
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (OptionsDialogTest, OnsetDefaultsAndClampingSettersThatNeverNotify)
{
    PanelFixture f;
    // The defaults right after construction.
    EXPECT_EQ (f.panel->getOnsetMethodName(), "hfc");
    EXPECT_TRUE (f.panel->getOptimize());
    EXPECT_EQ (f.panel->getOptimizeWindowMs(), 10.0);
    EXPECT_EQ (f.panel->getConsensusCluster(), 3);
    EXPECT_TRUE (f.panel->getUseMinimumSpacing());
    EXPECT_EQ (f.panel->getMinimumSpacingMs(), 80.0);
    EXPECT_FALSE (f.panel->getDisableTooltips());

    struct Case { const char* what; std::function<void()> set; std::function<double()> get; double expected; };
    auto* p = f.panel.get();
    // Limits the cases show: window 10 to 500 ms, cluster 1 to 9, spacing 10 to 500 ms, with
    // values inside kept as given.
    const Case cases[] = {
        { "window 5", [p] { p->setOptimizeWindowMs (5.0); }, [p] { return p->getOptimizeWindowMs(); }, 10.0 },
        { "window 600", [p] { p->setOptimizeWindowMs (600.0); }, [p] { return p->getOptimizeWindowMs(); }, 500.0 },
        { "window 123", [p] { p->setOptimizeWindowMs (123.0); }, [p] { return p->getOptimizeWindowMs(); }, 123.0 },
        { "cluster 12", [p] { p->setConsensusCluster (12); }, [p] { return (double) p->getConsensusCluster(); }, 9.0 },
        { "cluster 0", [p] { p->setConsensusCluster (0); }, [p] { return (double) p->getConsensusCluster(); }, 1.0 },
        { "cluster 5", [p] { p->setConsensusCluster (5); }, [p] { return (double) p->getConsensusCluster(); }, 5.0 },
        { "spacing 5", [p] { p->setMinimumSpacingMs (5.0); }, [p] { return p->getMinimumSpacingMs(); }, 10.0 },
        { "spacing 900", [p] { p->setMinimumSpacingMs (900.0); }, [p] { return p->getMinimumSpacingMs(); }, 500.0 },
        { "optimize off", [p] { p->setOptimize (false); }, [p] { return (double) p->getOptimize(); }, 0.0 },
        { "spacing filter off", [p] { p->setUseMinimumSpacing (false); }, [p] { return (double) p->getUseMinimumSpacing(); }, 0.0 },
        { "tooltips disabled", [p] { p->setDisableTooltips (true); }, [p] { return (double) p->getDisableTooltips(); }, 1.0 },
        { "method", [p] { p->setOnsetMethodByName ("mkl"); }, [p] { return p->getOnsetMethodName() == "mkl" ? 1.0 : 0.0; }, 1.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.set();
        EXPECT_EQ (c.get(), c.expected);
    }

    pump (50);
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (OptionsDialogTest, OnsetDefaultsAreAnnouncedOnceTheLoopRuns)
{
    // The METHOD selection and the two sliders whose start value is above their minimum
    // announce themselves asynchronously, to a callback set after construction.
    KavrolAudioProcessor processor;
    OptionsDialog panel (processor.valueTreeState, processor.ccMappingManager);
    int changes = 0;
    panel.onSettingsChanged = [&changes] { ++changes; };
    EXPECT_EQ (changes, 0);
    pump (100);
    // Three announcements: the METHOD selection, the cluster slider (default 3 above minimum 1)
    // and the spacing slider (80 above 10). The window slider starts at its minimum of 10 and does
    // not announce.
    EXPECT_EQ (changes, 3);
}

TEST (OptionsDialogTest, UnboundControlsCallBackWhenTheUserChangesThem)
{
    PanelFixture f;

    // sendNotificationSync makes the callback count right away.
    f.find<juce::ComboBox> ("METHOD").setSelectedId (4, juce::sendNotificationSync);
    EXPECT_EQ (f.settingsChanged, 1);
    EXPECT_EQ (f.panel->getOnsetMethodName(), "phase");

    f.find<juce::Slider> ("OPTIMIZE WINDOW (MS)").setValue (42.0, juce::sendNotificationSync);
    EXPECT_EQ (f.settingsChanged, 2);

    // The three toggles start on, on and off, so one click each leaves them off, off and on.
    for (const char* toggle : { "OPTIMIZE ONSET POSITIONS", "USE MINIMUM SPACING FILTER", "DISABLE TOOLTIPS" })
    {
        SCOPED_TRACE (toggle);
        const int before = f.settingsChanged;
        click (f.find<juce::ToggleButton> (toggle));
        EXPECT_EQ (f.settingsChanged, before + 1);
    }
    EXPECT_FALSE (f.panel->getOptimize());
    EXPECT_FALSE (f.panel->getUseMinimumSpacing());
    EXPECT_TRUE (f.panel->getDisableTooltips());
}

TEST (OptionsDialogTest, SlotButtonsReportTheirSlot)
{
    PanelFixture f;
    for (int n = 1; n <= 8; ++n)
    {
        // Preset and CC clicks alternate; each list records its slots in click order.
        click (f.find<juce::TextButton> ("PRESET " + juce::String (n)));
        click (f.find<juce::TextButton> ("CC " + juce::String (n)));
    }
    EXPECT_EQ (f.presetsSelected, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8 }));
    EXPECT_EQ (f.ccPresetsSelected, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8 }));

    // A click lights the clicked slot at once; the owner settles the lighting afterwards.
    EXPECT_TRUE (f.find<juce::TextButton> ("PRESET 8").getToggleState());
    // The clicked slot is lit, but the active slot the panel reports stays 1.
    EXPECT_EQ (f.panel->getActivePresetSlot(), 1);

    f.panel->showPreset (5);
    // INITIALIZE PRESET reports the slot set by showPreset, 5, and is not a settings change.
    click (f.find<juce::TextButton> ("INITIALIZE PRESET"));
    EXPECT_EQ (f.presetsInitialised, (std::vector<int> { 5 }));
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (OptionsDialogTest, ShowPresetClampsAndLightsOneSlot)
{
    PanelFixture f;
    for (int n = 1; n <= 8; ++n)
    {
        EXPECT_EQ (f.find<juce::TextButton> ("PRESET " + juce::String (n)).getToggleState(), n == 1);
        EXPECT_EQ (f.find<juce::TextButton> ("CC " + juce::String (n)).getToggleState(), n == 1);
    }

    // Pairs of given and expected slot: values out of range clamp to 1 to 8, so 0 and -3 light
    // slot 1 and 12 lights slot 8.
    const std::pair<int, int> cases[] = { { 0, 1 }, { 12, 8 }, { 5, 5 }, { -3, 1 }, { 8, 8 }, { 1, 1 } };
    for (const auto& [given, lit] : cases)
    {
        SCOPED_TRACE (given);
        f.panel->showPreset (given);
        f.panel->showCCPreset (given);
        EXPECT_EQ (f.panel->getActivePresetSlot(), lit);
        EXPECT_EQ (f.panel->getActiveCCPresetSlot(), lit);
        for (int n = 1; n <= 8; ++n)
        {
            EXPECT_EQ (f.find<juce::TextButton> ("PRESET " + juce::String (n)).getToggleState(), n == lit);
            EXPECT_EQ (f.find<juce::TextButton> ("CC " + juce::String (n)).getToggleState(), n == lit);
        }
    }

    // showPreset and showCCPreset light slots without reporting a selection or a settings change.
    pump (20);
    EXPECT_TRUE (f.presetsSelected.empty());
    EXPECT_TRUE (f.ccPresetsSelected.empty());
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (OptionsDialogTest, ParameterControlsFollowTheirParametersWithoutCallingBack)
{
    struct Case { const char* caption; int occurrence; const char* id; float plain; };
    // Caption, occurrence, parameter id and an in-range plain value for each parameter slider.
    const Case sliders[] = {
        { "VOLUME (dB)", 0, "outputVolume", -12.0f },
        { "DECIMATION", 0, "decimation", 7.0f },
        { "VOL START (dB)", 0, "stutterVolStart", -20.0f },
        { "VOL END (dB)", 0, "stutterVolEnd", -30.0f },
        { "PITCH START (st)", 0, "stutterPitchStart", 5.0f },
        { "PITCH END (st)", 0, "stutterPitchEnd", -7.0f },
        { "X-FADE (ms)", 0, "stutterXfadeMs", 40.0f },
        { "BRAINDANCE (%)", 0, "stutterBraindance", 30.0f },
        { "BRAINDANCE (%)", 1, "timestretchBraindance", 60.0f },
        { "STEPS", 0, "sequencerNumSteps", 16.0f },
        { "STEP DURATION (x 1/8)", 0, "sequencerStepDuration", 2.0f },
        { "SWING (%)", 0, "sequencerSwing", 25.0f },
        { "REROLL BEATS", 0, "sequencerRerollBeats", 4.0f },
    };

    PanelFixture f;
    for (const auto& c : sliders)
    {
        SCOPED_TRACE (c.id);
        auto& slider = f.find<juce::Slider> (c.caption, c.occurrence);
        auto* parameter = f.processor.valueTreeState.getParameter (c.id);
        // The slider range is the parameter's own normalisable range.
        EXPECT_EQ (slider.getMinimum(), parameter->getNormalisableRange().start);
        EXPECT_EQ (slider.getMaximum(), parameter->getNormalisableRange().end);

        // The user moves the slider: the parameter follows.
        slider.setValue (c.plain, juce::sendNotificationSync);
        // rawParameter is compared with the plain value set on the slider, within 1e-3.
        EXPECT_NEAR (rawParameter (f.processor, c.id), c.plain, 1.0e-3);

        // The parameter moves elsewhere: the slider follows.
        setParameterPlain (f.processor, c.id, (float) parameter->getNormalisableRange().start);
        // Setting the parameter to its range start moves the slider there too.
        EXPECT_NEAR (slider.getValue(), parameter->getNormalisableRange().start, 1.0e-3);
    }

    const std::pair<const char*, const char*> toggles[] = { { "STEREO OUTPUT", "outputStereo" },
                                                            { "SEQUENCER WITH REPLACEMENT", "sequencerWithReplacement" } };
    for (const auto& [caption, id] : toggles)
    {
        SCOPED_TRACE (id);
        click (f.find<juce::ToggleButton> (caption));
        // A click turns the parameter on, and switching the parameter off elsewhere unticks the
        // toggle.
        EXPECT_EQ (rawParameter (f.processor, id), 1.0f);
        setParameterPlain (f.processor, id, 0.0f);
        EXPECT_FALSE (f.find<juce::ToggleButton> (caption).getToggleState());
    }

    const std::pair<const char*, const char*> combos[] = { { "DAW SEQUENCING", "dawSequencing" },
                                                           { "MIDI MODE", "midiSequencing" } };
    for (const auto& [caption, id] : combos)
    {
        SCOPED_TRACE (id);
        auto& box = f.find<juce::ComboBox> (caption);
        // Item id 2 stores raw value 1 and raw 0 reselects id 1: each item id is one more than the
        // parameter value.
        box.setSelectedId (2, juce::sendNotificationSync);
        EXPECT_EQ (rawParameter (f.processor, id), 1.0f);
        setParameterPlain (f.processor, id, 0.0f);
        EXPECT_EQ (box.getSelectedId(), 1);
    }

    // Parameter-bound controls never call onSettingsChanged, whichever side moved.
    pump (50);
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (OptionsDialogTest, AllowTogglesSetTheirParameterAndThenCallBack)
{
    const std::pair<const char*, const char*> allows[] = {
        { "ALLOW REVERSE", "breakAllowReverse" },     { "ALLOW STUTTER", "breakAllowStutter" },
        { "ALLOW TIMESTRETCH", "breakAllowTimestretch" }, { "ALLOW TAPESTOP", "breakAllowTapestop" },
        { "ALLOW JUMP", "breakAllowJump" },           { "ALLOW REROLL", "breakAllowReroll" },
        { "ALLOW BRAINDANCE", "breakAllowBraindance" }, { "ALLOW DECIMATION", "breakAllowDecimation" },
        { "ALLOW TUNNEL", "breakAllowTunnel" },
    };

    PanelFixture f;
    for (const auto& [caption, id] : allows)
    {
        SCOPED_TRACE (id);
        auto& toggle = f.find<juce::ToggleButton> (caption);
        // A raw value above 0.5 counts as on.
        const bool before = rawParameter (f.processor, id) > 0.5f;
        EXPECT_EQ (toggle.getToggleState(), before);

        // A click: the parameter already holds the new value when the panel calls back,
        // in the parameter itself and in the state's raw value.
        auto* parameter = f.processor.valueTreeState.getParameter (id);
        std::vector<std::pair<float, float>> seen;
        // Records the normalised value and the raw value as they stand at the moment of each
        // callback.
        f.panel->onSettingsChanged = [&] { seen.emplace_back (parameter->getValue(), rawParameter (f.processor, id)); };
        click (toggle);
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].first, before ? 0.0f : 1.0f);
        EXPECT_EQ (seen[0].second, before ? 0.0f : 1.0f);

        // A change from elsewhere (automation, a preset) moves the toggle and calls back
        // from inside the parameter's change notification: the parameter holds the new
        // value, while the state's raw value follows only after the call.
        seen.clear();
        // Sets the parameter back to its value before the click.
        setParameterPlain (f.processor, id, before ? 1.0f : 0.0f);
        EXPECT_EQ (toggle.getToggleState(), before);
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].first, before ? 1.0f : 0.0f);
        // Read after the call returns, when the raw value has caught up.
        EXPECT_EQ (f.processor.isParameterOn (id), before);
    }
}

TEST (OptionsDialogTest, ColourSchemeReachesEveryKindOfControl)
{
    // Only some entries are set; the rest keep their defaults.
    ThemeColours scheme;
    scheme.c0 = 0xff010203;
    scheme.c1 = 0xff111111;
    scheme.c2 = 0xff222222;
    scheme.c8 = 0xff888888;
    scheme.c9 = 0xff999999;
    scheme.c10 = 0xffaaaaaa;
    scheme.c11 = 0xffbbbbbb;

    PanelFixture f;
    f.panel->setColourScheme (scheme);
    EXPECT_EQ (f.panel->getColourScheme().c9, scheme.c9);

    struct Case { const char* what; juce::Component* c; int colourId; juce::uint32 expected; };
    auto* slider = &f.find<juce::Slider> ("SWING (%)");
    auto* preset = &f.find<juce::TextButton> ("PRESET 3");
    auto* listen = &f.rowFor (11).listenButton;
    auto* reset = &f.rowFor (11).resetButton;
    auto* clear = &f.find<juce::TextButton> ("CLEAR ALL MAPPINGS");
    auto* combo = &f.find<juce::ComboBox> ("MIDI MODE");
    auto* toggle = &f.find<juce::ToggleButton> ("ALLOW JUMP");
    juce::Label* help = nullptr;
    for (auto* l : findAll<juce::Label> (f.content()))
        if (l->getText().startsWith ("Add slice"))
            help = l;
    ASSERT_NE (help, nullptr);

    // Text goes in c1 and help text in c8. Slider tracks take c10, thumbs c11 and a transparent
    // outline. Combo backgrounds take c9 with c2 outlines and arrows, and slot bodies c9, lit c2
    // with c0 text.
    const Case cases[] = {
        { "title", &f.find<juce::Label> ("SETTINGS"), juce::Label::textColourId, scheme.c1 },
        { "header", &f.find<juce::Label> ("BREAK SETTINGS"), juce::Label::textColourId, scheme.c1 },
        { "caption", &f.find<juce::Label> ("SWING (%)"), juce::Label::textColourId, scheme.c1 },
        { "group", &f.find<juce::Label> ("BUTTONS & TOGGLES"), juce::Label::textColourId, scheme.c1 },
        { "row name", &f.rowFor (11).nameLabel, juce::Label::textColourId, scheme.c1 },
        { "row cc", &f.rowFor (11).ccLabel, juce::Label::textColourId, scheme.c1 },
        { "help", help, juce::Label::textColourId, scheme.c8 },
        { "slider track", slider, juce::Slider::trackColourId, scheme.c10 },
        { "slider thumb", slider, juce::Slider::thumbColourId, scheme.c11 },
        { "slider text", slider, juce::Slider::textBoxTextColourId, scheme.c1 },
        { "slider outline", slider, juce::Slider::textBoxOutlineColourId, 0x00000000u },
        { "slider background", slider, juce::Slider::backgroundColourId, scheme.c8 },
        { "toggle text", toggle, juce::ToggleButton::textColourId, scheme.c1 },
        { "toggle tick", toggle, juce::ToggleButton::tickColourId, scheme.c1 },
        { "toggle disabled tick", toggle, juce::ToggleButton::tickDisabledColourId, scheme.c1 },
        { "combo background", combo, juce::ComboBox::backgroundColourId, scheme.c9 },
        { "combo text", combo, juce::ComboBox::textColourId, scheme.c1 },
        { "combo outline", combo, juce::ComboBox::outlineColourId, scheme.c2 },
        { "combo arrow", combo, juce::ComboBox::arrowColourId, scheme.c2 },
        { "slot body", preset, juce::TextButton::buttonColourId, scheme.c9 },
        { "slot on", preset, juce::TextButton::buttonOnColourId, scheme.c2 },
        { "slot text off", preset, juce::TextButton::textColourOffId, scheme.c1 },
        { "slot text on", preset, juce::TextButton::textColourOnId, scheme.c0 },
        { "listen on", listen, juce::TextButton::buttonOnColourId, scheme.c2 },
        { "listen text on", listen, juce::TextButton::textColourOnId, scheme.c0 },
        { "reset body", reset, juce::TextButton::buttonColourId, scheme.c9 },
        { "reset text on", reset, juce::TextButton::textColourOnId, scheme.c1 },
        { "clear text on", clear, juce::TextButton::textColourOnId, scheme.c1 },
        { "scroll bar thumb", &f.panel->getViewport().getVerticalScrollBar(), juce::ScrollBar::thumbColourId,
          scheme.c11 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (c.c->findColour (c.colourId).getARGB(), c.expected);
    }

    // The panel's own painting: background c0 inside, a 2-pixel border in c2.
    auto image = f.panel->createComponentSnapshot (f.panel->getLocalBounds());
    EXPECT_EQ (image.getPixelAt (0, 200).getARGB(), scheme.c2);
    EXPECT_EQ (image.getPixelAt (1, 200).getARGB(), scheme.c2);
    EXPECT_EQ (image.getPixelAt (10, 10).getARGB(), scheme.c0);
}

TEST (OptionsDialogTest, DefaultColoursUntilTheOwnerSetsASchemeAndBackground)
{
    PanelFixture f;
    const auto& c = f.panel->getColourScheme();
    EXPECT_EQ (c.flag, 1);
    // Defaults for c0 to c11, in order; c5 is fully transparent.
    const juce::uint32 expected[] = { 0xff000000, 0xffffffff, 0xffffffff, 0xff808080, 0xffffffff, 0x00000000,
                                      0xffffffff, 0xff1a1a1a, 0xff3a3a3a, 0xff1a1a1a, 0xffffffff, 0xffffffff };
    const juce::uint32 actual[] = { c.c0, c.c1, c.c2, c.c3, c.c4, c.c5, c.c6, c.c7, c.c8, c.c9, c.c10, c.c11 };
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (actual[i], expected[i]) << "c" << i;
}

// The column's height is the sum of its layout steps: the title block, the sections
// with their rows, the CC group labels and rows, and the closing lines.
TEST (OptionsDialogTest, ContentHeightIsTheSumOfTheLayoutSteps)
{
    // Row heights for ordinary rows, section openings and toggle rows, as used in the sum below.
    const int row = 30, section = 65, toggle = 30;
    const int steps[] = {
        20,                                  // top margin
        45, 10, 33, 30, 2,                   // title, gap, PRESET strip, INITIALIZE PRESET, gap
        35, row, toggle, row,                // OUTPUT
        section, 6 * row,                    // STUTTER SETTINGS
        section, row,                        // TIMESTRETCH
        section, 4 * row, toggle, 2 * row,   // SEQUENCER SETTINGS
        section, 30, 30, 2 * row, toggle, row, // ONSET DETECTION
        section, 9 * toggle,                 // BREAK SETTINGS
        section, 32, toggle,                 // GENERAL
        section, 30, 30,                     // MIDI CC MAPPINGS: CC strip, CLEAR ALL MAPPINGS
        30, 24 * 30, 5,                      // KNOBS & SLIDERS
        30, 10 * 30,                         // BUTTONS & TOGGLES
        30, 40, 30, 30, 50,                  // version and credit lines
    };
    int sum = 0;
    for (int s : steps)
        sum += s;
    // The list is summed and checked first, so a mistake in the steps fails before the panel is
    // compared.
    ASSERT_EQ (sum, 2977);

    PanelFixture f;
    auto& content = f.content();
    EXPECT_EQ (content.getHeight(), sum);

    // Every child lies inside the column, the last credit line included.
    const juce::Component* lowest = nullptr;
    // Each child must lie inside the column, and the lowest is tracked to check it is the last
    // credit line.
    for (auto* c : content.getChildren())
    {
        EXPECT_TRUE (content.getLocalBounds().contains (c->getBounds())) << c->getBounds().toString();
        if (lowest == nullptr || c->getBottom() > lowest->getBottom())
            lowest = c;
    }
    ASSERT_NE (lowest, nullptr);
    auto* lastLabel = dynamic_cast<const juce::Label*> (lowest);
    ASSERT_NE (lastLabel, nullptr);
    EXPECT_FLOAT_EQ (lastLabel->getFont().getHeight(), 10.0f); // a credit line
    EXPECT_LE (lowest->getBottom(), content.getHeight());
}

TEST (OptionsDialogTest, ViewportAndColumnWidthAtTheEditorsSize)
{
    PanelFixture f;
    auto& viewport = f.panel->getViewport();
    // The panel is inset by its 2-pixel border on each side (816 by 468), and the column is 816
    // less the 8-pixel scroll bar, 808 wide.
    EXPECT_EQ (viewport.getBounds(), juce::Rectangle<int> (2, 2, 816, 468));
    EXPECT_EQ (viewport.getScrollBarThickness(), 8);
    EXPECT_TRUE (viewport.isVerticalScrollBarShown());
    EXPECT_FALSE (viewport.isHorizontalScrollBarShown());
    EXPECT_EQ (f.content().getWidth(), 808);
    EXPECT_EQ (viewport.getMaximumVisibleWidth(), 808);

    // A scrolled column keeps its position when the panel is laid out again.
    viewport.setViewPosition (0, 500);
    f.panel->setSize (820, 472);
    f.panel->resized();
    EXPECT_EQ (viewport.getViewPositionY(), 500);
    EXPECT_EQ (f.content().getHeight(), 2977);

    // Rows span the column's width less 20 on each side.
    EXPECT_EQ (f.find<juce::Label> ("SETTINGS").getBounds(), juce::Rectangle<int> (20, 20, 768, 40));
    auto& caption = f.find<juce::Label> ("VOLUME (dB)");
    auto& slider = f.find<juce::Slider> ("VOLUME (dB)");
    // Captions are 180 wide at x 20; the control starts 10 after, at 210.
    EXPECT_EQ (caption.getBounds(), juce::Rectangle<int> (20, caption.getY(), 180, 25));
    EXPECT_EQ (slider.getBounds(), juce::Rectangle<int> (210, caption.getY(), 200, 25));
}

TEST (OptionsDialogTest, SlotCellsShareTheStripWidth)
{
    // Panel 412 wide: viewport 408, scroll bar 8, column 400, strip 360, cells 38.
    PanelFixture f;
    f.panel->setSize (412, 472);
    EXPECT_EQ (f.content().getWidth(), 400);
    for (int n = 1; n <= 8; ++n)
    {
        for (const juce::String prefix : { "PRESET ", "CC " })
        {
            auto& b = f.find<juce::TextButton> (prefix + juce::String (n));
            // Each button sits 2 inside its 38-wide cell, 34 wide; cells step by 46, so slot 3
            // starts at 20 + 92 + 2 = 114.
            EXPECT_EQ (b.getWidth(), 34);
            EXPECT_EQ (b.getHeight(), 21);
            EXPECT_EQ (b.getX(), 20 + (n - 1) * (38 + 8) + 2);
        }
    }

    // Too narrow for the strip: nothing overlaps or goes negative.
    f.panel->setSize (60, 100);
    // At 60 by 100 the strip cannot fit, yet no width goes negative.
    for (int n = 1; n <= 8; ++n)
        EXPECT_GE (f.find<juce::TextButton> ("PRESET " + juce::String (n)).getWidth(), 0);
    // At zero size the viewport is zero wide.
    f.panel->setSize (0, 0);
    EXPECT_EQ (f.panel->getViewport().getWidth(), 0);
}
