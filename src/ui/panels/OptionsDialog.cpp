/*
 * Builds the scrolling settings panel: a viewport over one content component that holds every
 * label, slider, toggle, combo box and CC row in a single column. The constructor adds the
 * children section by section and attaches the parameter-backed controls to the processor state.
 * It wires the onset, permission and tooltip controls to onSettingsChanged, and hooks the CC table
 * so that its changes arrive as queued refreshes. resized lays the column out through
 * ColumnCursor, which cuts each line from the top and sums the height the content needs.
 * setColourScheme replaces the scheme and recolours every child.
 */
#include "ui/panels/OptionsDialog.h"

#include "processor/CCMappingManager.h"
#include "ui/look/CustomFont.h"
#include "processor/ParameterIds.h"

#include <algorithm>

namespace
{
// The embedded monospace face, regular or bold.
juce::Font panelFont (float height, bool bold)
{
    return CustomFont::getMonaspaceFont (height, bold ? juce::Font::bold : juce::Font::plain);
}

// One onset-detection choice: the combo item id, the text shown in the box, and the name that
// getOnsetMethodName hands out.
struct OnsetMethod
{
    int id;
    const char* itemText;
    const char* name;
};

// The ids run 1 to 10 in table order, which matches the ids addItemList gives when the items are
// added in this order starting at 1.
constexpr OnsetMethod onsetMethods[] = {
    { 1, "HFC (HIGH FREQUENCY CONTENT)", "hfc" },
    { 2, "ENERGY", "energy" },
    { 3, "COMPLEX DOMAIN", "complex" },
    { 4, "PHASE", "phase" },
    { 5, "WEIGHTED PHASE", "wphase" },
    { 6, "SPECTRAL DIFFERENCE", "specdiff" },
    { 7, "KULLBACK-LIEBLER", "kl" },
    { 8, "MODIFIED KULLBACK-LIEBLER", "mkl" },
    { 9, "SPECTRAL FLUX", "specflux" },
    { 10, "CONSENSUS (ALL METHODS)", "consensus" },
};

struct AllowSetting
{
    const char* caption;
    const char* parameterId;
};

// Read by the index of allowToggles in addBreakAndGeneralSections, so it needs at least as many
// entries as there are toggles.
constexpr AllowSetting allowSettings[9] = {
    { "ALLOW REVERSE", ParameterIds::breakAllowReverse },
    { "ALLOW STUTTER", ParameterIds::breakAllowStutter },
    { "ALLOW TIMESTRETCH", ParameterIds::breakAllowTimestretch },
    { "ALLOW TAPESTOP", ParameterIds::breakAllowTapestop },
    { "ALLOW JUMP", ParameterIds::breakAllowJump },
    { "ALLOW REROLL", ParameterIds::breakAllowReroll },
    { "ALLOW BRAINDANCE", ParameterIds::breakAllowBraindance },
    { "ALLOW DECIMATION", ParameterIds::breakAllowDecimation },
    { "ALLOW TUNNEL", ParameterIds::breakAllowTunnel },
};

// The panel's own colours until the owner hands it the window's scheme.
ThemeColours panelDefaultColours()
{
    // The flag is set, with black backgrounds and white text, until setColourScheme replaces the
    // whole set.
    ThemeColours c;
    c.flag = 1;
    c.c0 = 0xff000000;
    c.c1 = 0xffffffff;
    c.c2 = 0xffffffff;
    c.c3 = 0xff808080;
    c.c4 = 0xffffffff;
    c.c5 = 0x00000000;
    c.c6 = 0xffffffff;
    c.c7 = 0xff1a1a1a;
    c.c8 = 0xff3a3a3a;
    c.c9 = 0xff1a1a1a;
    c.c10 = 0xffffffff;
    c.c11 = 0xffffffff;
    return c;
}

juce::String versionText()
{
#ifdef JucePlugin_VersionString
    return juce::String ("KAVROL ") + JucePlugin_VersionString;
#else
    return "KAVROL";
#endif
}

} // namespace

// Cuts the column from the top of a working area and sums the content height the
// layout needs alongside; its steps place the panel's kinds of lines.
struct OptionsDialog::ColumnCursor
{
    // The height of every caption-and-control line, slot strip, group label and CC row.
    static constexpr int rowHeight = 25;

    juce::Rectangle<int> area;
    // Starts at 20 to count the top margin, which matches the y of 20 that layoutContent gives the
    // area.
    int height = 20;

    juce::Rectangle<int> take (int h) { return area.removeFromTop (h); }
    void skip (int h) { area.removeFromTop (h); }
    void grow (int h) { height += h; }

    // Example: a 25-pixel toggle adds 30 to height, the same amount as a caption-and-control row.
    void item (juce::Component& c, int h)
    {
        c.setBounds (take (h));
        skip (5);
        grow (h + 5);
    }

    // Places the pair without gap or height; row adds them, and layoutOnsetBreakAndGeneralSections
    // adds them itself around the onset method line.
    void captionAndControl (juce::Component& caption, juce::Component& control)
    {
        auto line = take (rowHeight);
        caption.setBounds (line.removeFromLeft (180));
        line.removeFromLeft (10);
        control.setBounds (line.removeFromLeft (200));
    }

    void row (juce::Component& caption, juce::Component& control)
    {
        captionAndControl (caption, control);
        skip (5);
        grow (30);
    }

    void sliderRow (SliderRow& r) { row (r.caption, r.slider); }

    // 30 pixels of gap above, a 30-pixel header and 5 below: the 65 added matches the area used.
    void section (juce::Label& header)
    {
        skip (30);
        header.setBounds (take (30));
        skip (5);
        grow (65);
    }

    // 56 is seven 8-pixel gaps. Example: a 460-wide column gives cells of (460 - 56) / 8 = 50,
    // each button inset by 2 on every side; the gap after the eighth is cut to what remains.
    // Height is not added here; the callers add it.
    void slotStrip (std::array<juce::TextButton, 8>& buttons)
    {
        auto strip = take (rowHeight);
        const int cell = juce::jmax (0, (strip.getWidth() - 56) / 8);
        for (auto& b : buttons)
        {
            b.setBounds (strip.removeFromLeft (cell).reduced (2));
            strip.removeFromLeft (8);
        }
    }
};

//==============================================================================
// Carries a weak reference to the panel through the message queue: every change of
// the CC table posts it once, and each delivery refreshes the rows while the panel
// still exists. It is made once and posted again for every change.
class OptionsDialog::MappingRefresh final : public juce::MessageManager::MessageBase
{
public:
    // SafePointer turns null when the panel is deleted, so a message delivered after that does
    // nothing.
    explicit MappingRefresh (OptionsDialog& owner) : panel (&owner) {}

    void messageCallback() override
    {
        if (auto* p = panel.getComponent())
            p->handleMappingChange();
    }

private:
    juce::Component::SafePointer<OptionsDialog> panel;
};

//==============================================================================
OptionsDialog::OptionsDialog (juce::AudioProcessorValueTreeState& stateToUse, CCMappingManager& ccMappingsToUse)
    : state (stateToUse), ccMappings (ccMappingsToUse), colours (panelDefaultColours())
{
    // The viewport is told not to own the content (false); the panel keeps it in content and
    // detaches it in the destructor.
    content = std::make_unique<juce::Component>();
    viewport.setViewedComponent (content.get(), false);
    viewport.setScrollBarThickness (8);
    // A vertical bar is shown only when the content is taller, and never a horizontal one;
    // scrolling without a bar stays allowed in both directions.
    viewport.setScrollBarsShown (true, false, true, true);
    addAndMakeVisible (viewport);

    // The column's children in display order.
    addTitleAndSlotControls();
    addParameterSections();
    addOnsetSection();
    addBreakAndGeneralSections();
    addMappingSection();
    addClosingLines();

    // The panel's defaults apply until the owner calls setColourScheme; the mapping rows already
    // exist at this point, so they are coloured too.
    applyColourScheme();
}

OptionsDialog::~OptionsDialog()
{
    // First, so the CC table never reaches this panel again; refreshes already queued
    // find no panel and do nothing.
    ccMappings.setMappingChangeCallback ({});

    // The attachments are dropped while the controls they are bound to still exist.
    sliderAttachments.clear();
    buttonAttachments.clear();
    comboAttachments.clear();

    viewport.setViewedComponent (nullptr, false);
}

//==============================================================================
void OptionsDialog::addTitleAndSlotControls()
{
    titleLabel.setText ("SETTINGS", juce::dontSendNotification);
    titleLabel.setFont (panelFont (24.0f, true));
    titleLabel.setJustificationType (juce::Justification::centred);
    addToContent (titleLabel);

    // Each slot button reports its number from 1 to 8 through onPresetSelected; which slot looks
    // selected is then set by showPreset.
    setUpSlotButtons (presetButtons, "PRESET ", &OptionsDialog::onPresetSelected);

    initializePresetButton.onClick = [this]
    {
        // Sends the slot last passed to showPreset, always between 1 and 8.
        if (onInitializePreset)
            onInitializePreset (activePresetSlot);
    };
    addToContent (initializePresetButton);

    setUpSlotButtons (ccPresetButtons, "CC ", &OptionsDialog::onCCPresetSelected);

    // The rows are not touched here: the cleared table reaches them through the mapping-change
    // callback.
    clearAllMappingsButton.onClick = [this] { ccMappings.clearMappings(); };
    addToContent (clearAllMappingsButton);
}

void OptionsDialog::addParameterSections()
{
    // Parameter sections: every control here follows its parameter through an attachment.
    addSectionHeader (outputHeader, "OUTPUT");
    addSettingRow (volume.slider, volume.caption, "VOLUME (dB)");
    // attachSlider skips ids the state does not hold, so such a control works on its own,
    // unattached.
    attachSlider (volume.slider, ParameterIds::outputVolume);
    addToggle (stereoOutputToggle, "STEREO OUTPUT");
    attachButton (stereoOutputToggle, ParameterIds::outputStereo);
    addSettingRow (decimation.slider, decimation.caption, "DECIMATION");
    decimation.slider.setRange (0.0, 20.0, 1.0);
    attachSlider (decimation.slider, ParameterIds::decimation);

    addSectionHeader (stutterHeader, "STUTTER SETTINGS");
    addSettingRow (stutterVolStart.slider, stutterVolStart.caption, "VOL START (dB)");
    attachSlider (stutterVolStart.slider, ParameterIds::stutterVolStart);
    addSettingRow (stutterVolEnd.slider, stutterVolEnd.caption, "VOL END (dB)");
    attachSlider (stutterVolEnd.slider, ParameterIds::stutterVolEnd);
    addSettingRow (stutterPitchStart.slider, stutterPitchStart.caption, "PITCH START (st)");
    attachSlider (stutterPitchStart.slider, ParameterIds::stutterPitchStart);
    addSettingRow (stutterPitchEnd.slider, stutterPitchEnd.caption, "PITCH END (st)");
    attachSlider (stutterPitchEnd.slider, ParameterIds::stutterPitchEnd);
    addSettingRow (stutterXfade.slider, stutterXfade.caption, "X-FADE (ms)");
    attachSlider (stutterXfade.slider, ParameterIds::stutterXfadeMs);
    addSettingRow (stutterBraindance.slider, stutterBraindance.caption, "BRAINDANCE (%)");
    stutterBraindance.slider.setRange (0.0, 100.0, 1.0);
    attachSlider (stutterBraindance.slider, ParameterIds::stutterBraindance);

    addSectionHeader (timestretchHeader, "TIMESTRETCH");
    addSettingRow (timestretchBraindance.slider, timestretchBraindance.caption, "BRAINDANCE (%)");
    timestretchBraindance.slider.setRange (0.0, 100.0, 1.0);
    attachSlider (timestretchBraindance.slider, ParameterIds::timestretchBraindance);

    addSectionHeader (sequencerHeader, "SEQUENCER SETTINGS");
    addSettingRow (sequencerSteps.slider, sequencerSteps.caption, "STEPS");
    attachSlider (sequencerSteps.slider, ParameterIds::sequencerNumSteps);
    addSettingRow (sequencerStepDuration.slider, sequencerStepDuration.caption, "STEP DURATION (x 1/8)");
    attachSlider (sequencerStepDuration.slider, ParameterIds::sequencerStepDuration);
    addSettingRow (sequencerSwing.slider, sequencerSwing.caption, "SWING (%)");
    attachSlider (sequencerSwing.slider, ParameterIds::sequencerSwing);
    addSettingRow (sequencerRerollBeats.slider, sequencerRerollBeats.caption, "REROLL BEATS");
    attachSlider (sequencerRerollBeats.slider, ParameterIds::sequencerRerollBeats);
    addToggle (withReplacementToggle, "SEQUENCER WITH REPLACEMENT");
    attachButton (withReplacementToggle, ParameterIds::sequencerWithReplacement);
    // Items get ids 1, 2 and so on in list order, and the combo attachment maps these to the
    // parameter's choices.
    addComboRow (dawSequencing, "DAW SEQUENCING", { "INTERNAL", "MIDI ONLY" });
    attachCombo (dawSequencing.box, ParameterIds::dawSequencing);
    addComboRow (midiMode, "MIDI MODE", { "NOTE ON + OFF", "NOTE ON ONLY", "MIDI CLOCK" });
    attachCombo (midiMode.box, ParameterIds::midiSequencing);
}

void OptionsDialog::addOnsetSection()
{
    // Onset detection: held only in these controls. The first selection and the initial
    // slider values are announced asynchronously, after the change handlers are in place,
    // so the owner hears about them once the message loop runs.
    addSectionHeader (onsetHeader, "ONSET DETECTION");
    {
        juce::StringArray items;
        for (const auto& m : onsetMethods)
            items.add (m.itemText);
        addComboRow (onsetMethod, "METHOD", items);
        // sendNotificationAsync only posts the change, so the onChange assigned on the next line
        // is in place by the time the change is delivered.
        onsetMethod.box.setSelectedId (1, juce::sendNotificationAsync);
        onsetMethod.box.onChange = [this] { raiseSettingsChanged(); };
    }
    addToggle (optimizeToggle, "OPTIMIZE ONSET POSITIONS");
    addSettingRow (optimizeWindow.slider, optimizeWindow.caption, "OPTIMIZE WINDOW (MS)");
    setUpOnsetSlider (optimizeWindow.slider, 10.0, 500.0, 10.0);
    addSettingRow (consensusCluster.slider, consensusCluster.caption, "MIN CONSENSUS CLUSTER SIZE");
    setUpOnsetSlider (consensusCluster.slider, 1.0, 9.0, 3.0);
    addToggle (minimumSpacingToggle, "USE MINIMUM SPACING FILTER");
    addSettingRow (minimumSpacing.slider, minimumSpacing.caption, "MINIMUM SPACING (MS)");
    setUpOnsetSlider (minimumSpacing.slider, 10.0, 500.0, 80.0);
    // Set without notification, so these starting states are never announced, unlike the combo and
    // slider values.
    optimizeToggle.setToggleState (true, juce::dontSendNotification);
    minimumSpacingToggle.setToggleState (true, juce::dontSendNotification);
    optimizeToggle.onClick = [this] { raiseSettingsChanged(); };
    minimumSpacingToggle.onClick = [this] { raiseSettingsChanged(); };
}

void OptionsDialog::addBreakAndGeneralSections()
{
    // BREAK permissions: the attachment moves the parameter before the click handler
    // runs, and also clicks the toggle when the parameter changes elsewhere, so the
    // owner hears about every change with the new value in place.
    addSectionHeader (breakHeader, "BREAK SETTINGS");
    // Index i pairs each toggle with the caption and parameter id at the same position in
    // allowSettings.
    for (size_t i = 0; i < allowToggles.size(); ++i)
    {
        addToggle (allowToggles[i], allowSettings[i].caption);
        attachButton (allowToggles[i], allowSettings[i].parameterId);
        allowToggles[i].onClick = [this] { raiseSettingsChanged(); };
    }

    addSectionHeader (generalHeader, "GENERAL");
    helpLabel.setText ("Add slice markers with secondary click on the waveform.\n"
                       "Remove slice markers by double clicking a slice marker.",
                       juce::dontSendNotification);
    helpLabel.setFont (panelFont (13.0f, false));
    helpLabel.setJustificationType (juce::Justification::centredLeft);
    addToContent (helpLabel);
    addToggle (disableTooltipsToggle, "DISABLE TOOLTIPS");
    disableTooltipsToggle.onClick = [this] { raiseSettingsChanged(); };
}

void OptionsDialog::addMappingSection()
{
    addSectionHeader (ccMappingsHeader, "MIDI CC MAPPINGS");
    for (auto* group : { &knobsGroupLabel, &buttonsGroupLabel })
    {
        // Both group labels share the font and justification and differ only in text.
        group->setText (group == &knobsGroupLabel ? "KNOBS & SLIDERS" : "BUTTONS & TOGGLES", juce::dontSendNotification);
        group->setFont (panelFont (13.0f, true));
        group->setJustificationType (juce::Justification::centredLeft);
        addToContent (*group);
    }
    // The rows are made before the callback is installed and the labels are updated, so the first
    // refresh covers every row.
    buildMappingRows();

    installMappingChangeCallback();
    updateMappingLabels();
    // Slot 1 starts selected in both strips until the owner calls showPreset or showCCPreset.
    showPreset (1);
    showCCPreset (1);
}

void OptionsDialog::addClosingLines()
{
    versionLabel.setText (versionText(), juce::dontSendNotification);
    versionLabel.setFont (panelFont (12.0f, false));
    versionLabel.setJustificationType (juce::Justification::centred);
    addToContent (versionLabel);

    // Three lines of text, one for each of the three credit labels that layoutClosingLines places
    // and applyColourScheme colours.
    const char* credits[] = { "Made with JUCE", "Time-stretching by the Rubber Band Library",
                              "Type set in Monaspace Krypton" };
    for (size_t i = 0; i < creditLabels.size(); ++i)
    {
        creditLabels[i].setText (credits[i], juce::dontSendNotification);
        creditLabels[i].setFont (panelFont (10.0f, false));
        creditLabels[i].setJustificationType (juce::Justification::centred);
        addToContent (creditLabels[i]);
    }
}

void OptionsDialog::addToContent (juce::Component& component)
{
    content->addAndMakeVisible (component);
}

juce::Label& OptionsDialog::addSectionHeader (juce::Label& header, const juce::String& text)
{
    header.setText (text, juce::dontSendNotification);
    header.setFont (panelFont (16.0f, true));
    header.setJustificationType (juce::Justification::centredLeft);
    addToContent (header);
    return header;
}

void OptionsDialog::addSettingRow (juce::Slider& slider, juce::Label& caption, const juce::String& text)
{
    slider.setSliderStyle (juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 60, 20);
    slider.setName (text);
    caption.setText (text, juce::dontSendNotification);
    caption.setFont (panelFont (11.0f, false));
    caption.setJustificationType (juce::Justification::centredLeft);
    addToContent (caption);
    addToContent (slider);
}

void OptionsDialog::addComboRow (ComboRow& row, const juce::String& text, const juce::StringArray& items)
{
    row.caption.setText (text, juce::dontSendNotification);
    row.caption.setFont (panelFont (12.0f, false));
    row.caption.setJustificationType (juce::Justification::centredLeft);
    row.box.setName (text);
    row.box.addItemList (items, 1);
    addToContent (row.caption);
    addToContent (row.box);
}

void OptionsDialog::addToggle (juce::ToggleButton& toggle, const juce::String& text)
{
    toggle.setButtonText (text);
    toggle.setClickingTogglesState (true);
    addToContent (toggle);
}

void OptionsDialog::attachSlider (juce::Slider& slider, const juce::String& parameterId)
{
    // When the id is missing no attachment is made, and the control keeps the range and value it
    // was given here.
    if (state.getParameter (parameterId) != nullptr)
        sliderAttachments.push_back (
            std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, parameterId, slider));
}

void OptionsDialog::attachButton (juce::Button& button, const juce::String& parameterId)
{
    if (state.getParameter (parameterId) != nullptr)
        buttonAttachments.push_back (
            std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (state, parameterId, button));
}

void OptionsDialog::attachCombo (juce::ComboBox& box, const juce::String& parameterId)
{
    if (state.getParameter (parameterId) != nullptr)
        comboAttachments.push_back (
            std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, parameterId, box));
}

void OptionsDialog::setUpSlotButtons (std::array<juce::TextButton, 8>& buttons, const juce::String& prefix,
                                      std::function<void (int)> OptionsDialog::*callback)
{
    for (int n = 1; n <= (int) buttons.size(); ++n)
    {
        auto& button = buttons[(size_t) (n - 1)];
        button.setButtonText (prefix + juce::String (n));
        button.setClickingTogglesState (true);
        // The member pointer picks which std::function is read at click time, so a callback
        // assigned after construction is still used; n is captured by value, one per button.
        button.onClick = [this, n, callback]
        {
            // Nothing happens while the selected callback is empty.
            if (auto& report = this->*callback)
                report (n);
        };
        addToContent (button);
    }
}

void OptionsDialog::setUpOnsetSlider (juce::Slider& slider, double minimum, double maximum, double initial)
{
    slider.setRange (minimum, maximum, 1.0);
    // Async, like the onset combo: the onValueChange set on the next line is in place when the
    // initial value is announced.
    slider.setValue (initial, juce::sendNotificationAsync);
    slider.onValueChange = [this] { raiseSettingsChanged(); };
}

void OptionsDialog::raiseSettingsChanged()
{
    // Every change to the onset, permission, tooltip and mapping settings is reported through this
    // one callback, and none is reported while it is empty.
    if (onSettingsChanged)
        onSettingsChanged();
}

//==============================================================================
void OptionsDialog::showPreset (int n)
{
    // Example: showPreset(0) selects slot 1 and showPreset(12) selects slot 8; exactly one button
    // in the strip is on afterwards.
    activePresetSlot = juce::jlimit (1, 8, n);
    for (int i = 1; i <= 8; ++i)
        presetButtons[(size_t) (i - 1)].setToggleState (i == activePresetSlot, juce::dontSendNotification);
}

void OptionsDialog::showCCPreset (int n)
{
    activeCCPresetSlot = juce::jlimit (1, 8, n);
    for (int i = 1; i <= 8; ++i)
        ccPresetButtons[(size_t) (i - 1)].setToggleState (i == activeCCPresetSlot, juce::dontSendNotification);
}

std::string OptionsDialog::getOnsetMethodName() const
{
    const int id = onsetMethod.box.getSelectedId();
    for (const auto& m : onsetMethods)
        if (m.id == id)
            return m.name;
    // An id outside the table, such as 0 when nothing is selected, reads as the first method's
    // name.
    return "hfc";
}

void OptionsDialog::setOnsetMethodByName (const juce::String& name)
{
    // An unknown name selects id 1; the names are distinct, so at most one entry matches.
    int id = 1;
    for (const auto& m : onsetMethods)
        if (name == m.name)
            id = m.id;
    // No notification, so restoring a saved method does not raise onSettingsChanged; the setters
    // below follow the same rule.
    onsetMethod.box.setSelectedId (id, juce::dontSendNotification);
}

bool OptionsDialog::getOptimize() const { return optimizeToggle.getToggleState(); }
void OptionsDialog::setOptimize (bool shouldOptimize) { optimizeToggle.setToggleState (shouldOptimize, juce::dontSendNotification); }

double OptionsDialog::getOptimizeWindowMs() const { return optimizeWindow.slider.getValue(); }
void OptionsDialog::setOptimizeWindowMs (double ms) { optimizeWindow.slider.setValue (ms, juce::dontSendNotification); }

// Truncates to an int; the slider's interval of 1 keeps its values whole.
int OptionsDialog::getConsensusCluster() const { return (int) consensusCluster.slider.getValue(); }
void OptionsDialog::setConsensusCluster (int size) { consensusCluster.slider.setValue (size, juce::dontSendNotification); }

bool OptionsDialog::getUseMinimumSpacing() const { return minimumSpacingToggle.getToggleState(); }
void OptionsDialog::setUseMinimumSpacing (bool shouldUse) { minimumSpacingToggle.setToggleState (shouldUse, juce::dontSendNotification); }

double OptionsDialog::getMinimumSpacingMs() const { return minimumSpacing.slider.getValue(); }
void OptionsDialog::setMinimumSpacingMs (double ms) { minimumSpacing.slider.setValue (ms, juce::dontSendNotification); }

bool OptionsDialog::getDisableTooltips() const { return disableTooltipsToggle.getToggleState(); }
void OptionsDialog::setDisableTooltips (bool shouldDisable) { disableTooltipsToggle.setToggleState (shouldDisable, juce::dontSendNotification); }

//==============================================================================
void OptionsDialog::setColourScheme (const ThemeColours& scheme)
{
    colours = scheme;
    // Recolours every child first; the repaint then redraws the panel's own background and border
    // in the new scheme.
    applyColourScheme();
    repaint();
}

void OptionsDialog::applyColourScheme()
{
    const auto c = [] (std::uint32_t argb) { return ThemeColours::colour (argb); };

    viewport.setScrollBarsShown (true, false, true, true);
    // The bar's thumb in the scheme, like the panel's slider thumbs (never the
    // framework's own blue).
    for (auto* bar : { &viewport.getVerticalScrollBar(), &viewport.getHorizontalScrollBar() })
        bar->setColour (juce::ScrollBar::thumbColourId, c (colours.c11));

    for (auto* label : { &titleLabel, &outputHeader, &stutterHeader, &timestretchHeader, &sequencerHeader,
                         &onsetHeader, &breakHeader, &generalHeader, &ccMappingsHeader, &knobsGroupLabel,
                         &buttonsGroupLabel, &versionLabel, &creditLabels[0], &creditLabels[1], &creditLabels[2],
                         &dawSequencing.caption, &midiMode.caption, &onsetMethod.caption })
        label->setColour (juce::Label::textColourId, c (colours.c1));

    helpLabel.setColour (juce::Label::textColourId, c (colours.c8));

    for (auto* row : { &volume, &decimation, &stutterVolStart, &stutterVolEnd, &stutterPitchStart, &stutterPitchEnd,
                       &stutterXfade, &stutterBraindance, &timestretchBraindance, &sequencerSteps,
                       &sequencerStepDuration, &sequencerSwing, &sequencerRerollBeats, &optimizeWindow,
                       &consensusCluster, &minimumSpacing })
    {
        row->caption.setColour (juce::Label::textColourId, c (colours.c1));
        row->slider.setColour (juce::Slider::trackColourId, c (colours.c10));
        row->slider.setColour (juce::Slider::thumbColourId, c (colours.c11));
        row->slider.setColour (juce::Slider::textBoxTextColourId, c (colours.c1));
        // A transparent outline, so value boxes have no border in any scheme.
        row->slider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000u));
        row->slider.setColour (juce::Slider::backgroundColourId, c (colours.c8));
    }

    // allowToggles is appended, so the permission toggles get the same text and tick colours as
    // the others.
    std::vector<juce::ToggleButton*> toggles { &stereoOutputToggle, &withReplacementToggle, &optimizeToggle,
                                               &minimumSpacingToggle, &disableTooltipsToggle };
    for (auto& t : allowToggles)
        toggles.push_back (&t);
    for (auto* t : toggles)
    {
        t->setColour (juce::ToggleButton::textColourId, c (colours.c1));
        t->setColour (juce::ToggleButton::tickColourId, c (colours.c1));
        t->setColour (juce::ToggleButton::tickDisabledColourId, c (colours.c1));
    }

    for (auto* box : { &dawSequencing.box, &midiMode.box, &onsetMethod.box })
    {
        // The combo boxes use the button-body colour c9 for their background, and the border
        // colour c2 for both outline and arrow.
        box->setColour (juce::ComboBox::backgroundColourId, c (colours.c9));
        box->setColour (juce::ComboBox::textColourId, c (colours.c1));
        box->setColour (juce::ComboBox::outlineColourId, c (colours.c2));
        box->setColour (juce::ComboBox::arrowColourId, c (colours.c2));
    }

    std::vector<juce::TextButton*> slotButtons;
    for (auto& b : presetButtons)
        slotButtons.push_back (&b);
    for (auto& b : ccPresetButtons)
        slotButtons.push_back (&b);
    for (auto* b : slotButtons)
    {
        b->setColour (juce::TextButton::buttonColourId, c (colours.c9));
        // A selected slot takes the border colour with text in the background colour, the same as
        // an armed LISTEN button.
        b->setColour (juce::TextButton::buttonOnColourId, c (colours.c2));
        b->setColour (juce::TextButton::textColourOffId, c (colours.c1));
        b->setColour (juce::TextButton::textColourOnId, c (colours.c0));
    }

    for (auto* b : { &initializePresetButton, &clearAllMappingsButton })
    {
        b->setColour (juce::TextButton::buttonColourId, c (colours.c9));
        b->setColour (juce::TextButton::textColourOffId, c (colours.c1));
        b->setColour (juce::TextButton::textColourOnId, c (colours.c1));
    }

    // The mapping rows take the same scheme through MappingRow::applyColours.
    for (auto& row : mappingRows)
        row->applyColours (colours);
}

//==============================================================================
void OptionsDialog::buildMappingRows()
{
    // Rows follow displayOrder, so within mappingRows the knob group comes before the button
    // group.
    for (const int control : MappingRow::displayOrder())
    {
        auto row = std::make_unique<MappingRow> (control);
        // Each row shows its current CC at once; later changes reach it through
        // updateMappingLabels.
        row->showCC (ccMappings.getCCForControl (control));
        row->listenButton.onClick = [this, control] { listenClicked (control); };
        row->resetButton.onClick = [this, control] { resetClicked (control); };
        addToContent (row->nameLabel);
        addToContent (row->ccLabel);
        addToContent (row->listenButton);
        addToContent (row->resetButton);
        mappingRows.push_back (std::move (row));
    }
}

void OptionsDialog::installMappingChangeCallback()
{
    // The callback captures its own reference to this message, so posting it touches only the
    // message and never the panel.
    mappingRefresh = new MappingRefresh (*this);

    // Runs on whichever thread changed the table (for a MIDI learn, the message thread
    // that reports it) and only posts the prepared message.
    ccMappings.setMappingChangeCallback ([message = mappingRefresh] { message->post(); });
}

void OptionsDialog::handleMappingChange()
{
    // Each table change refreshes every row and then tells the owner that the settings changed.
    updateMappingLabels();
    raiseSettingsChanged();
}

void OptionsDialog::updateMappingLabels()
{
    for (auto& row : mappingRows)
        row->showCC (ccMappings.getCCForControl (row->control));

    const bool learning = ccMappings.isLearning();
    const int target = ccMappings.getLearnTarget();

    // Only the row whose control is being learned shows LISTEN on; this also turns off the state
    // that a click toggled on any other row.
    for (auto& row : mappingRows)
        row->listenButton.setToggleState (learning && target == row->control, juce::dontSendNotification);
}

void OptionsDialog::listenClicked (int control)
{
    // A second click on the armed row stops learning; a click on any other row moves learning to
    // that control.
    if (ccMappings.isLearning() && ccMappings.getLearnTarget() == control)
        ccMappings.stopLearning();
    else
        ccMappings.startLearning (control);

    // Refreshed here directly, so the LISTEN states match the learn state as soon as the click is
    // handled.
    updateMappingLabels();
}

void OptionsDialog::resetClicked (int control)
{
    // The row's CC label is updated through the mapping-change callback, not here.
    ccMappings.removeMapping (control);
}

//==============================================================================
void OptionsDialog::visibilityChanged()
{
    // Picks up any table or learn changes made while the panel was hidden.
    if (isVisible())
        updateMappingLabels();
}

void OptionsDialog::paint (juce::Graphics& g)
{
    g.fillAll (ThemeColours::colour (colours.c0));
    g.setColour (ThemeColours::colour (colours.c2));
    // The 2-pixel border matches the reduced(2) that resized gives the viewport, so the content
    // never covers it.
    g.drawRect (getLocalBounds(), 2);
}

void OptionsDialog::resized()
{
    viewport.setBounds (getLocalBounds().reduced (2));

    // The content height does not depend on the width, so one pass tells whether the
    // vertical bar will show and how much width the column keeps.
    const int fullWidth = viewport.getWidth();
    const int height = layoutContent (fullWidth);
    // Example: a column 1800 tall in a viewport 500 tall shows the bar, so a viewport 400 wide is
    // laid out at 392, with 8 pixels left for the bar.
    const bool barShown = height > viewport.getHeight();
    const int width = juce::jmax (0, fullWidth - (barShown ? viewport.getScrollBarThickness() : 0));

    // The second pass only moves the children to the narrower width; the height from the first
    // pass still holds.
    if (width != fullWidth)
        layoutContent (width);

    content->setSize (width, height);
}

int OptionsDialog::layoutContent (int width)
{
    // Margins of 20 on the left, right and top. The area's height of 10000 only has to outlast the
    // column, because the result comes from col.height and not from the area.
    ColumnCursor col { { 20, 20, juce::jmax (0, width - 40), 10000 } };

    layoutPresetAndParameterSections (col);
    layoutOnsetBreakAndGeneralSections (col);
    layoutMappingSection (col);
    layoutClosingLines (col);

    return col.height;
}

void OptionsDialog::layoutPresetAndParameterSections (ColumnCursor& col)
{
    // Title and preset slots.
    col.item (titleLabel, 40);
    // The skips of 10 and 8 around the slot strip, plus its 25-pixel height, make up the 10 + 33
    // added to height here.
    col.skip (10);
    col.grow (10);
    col.slotStrip (presetButtons);
    col.skip (8);
    col.grow (33);
    col.item (initializePresetButton, 25);
    col.skip (2);
    col.grow (2);

    // The first header is placed as a plain item, without the 30-pixel gap above it that section
    // adds for the later headers.
    col.item (outputHeader, 30);
    col.sliderRow (volume);
    col.item (stereoOutputToggle, 25);
    col.sliderRow (decimation);

    col.section (stutterHeader);
    for (auto* r : { &stutterVolStart, &stutterVolEnd, &stutterPitchStart, &stutterPitchEnd, &stutterXfade, &stutterBraindance })
        col.sliderRow (*r);

    col.section (timestretchHeader);
    col.sliderRow (timestretchBraindance);

    col.section (sequencerHeader);
    for (auto* r : { &sequencerSteps, &sequencerStepDuration, &sequencerSwing, &sequencerRerollBeats })
        col.sliderRow (*r);
    col.item (withReplacementToggle, 25);
    col.row (dawSequencing.caption, dawSequencing.box);
    col.row (midiMode.caption, midiMode.box);
}

void OptionsDialog::layoutOnsetBreakAndGeneralSections (ColumnCursor& col)
{
    col.section (onsetHeader);
    col.skip (5);
    // captionAndControl adds no height by itself; the grow after it counts the line and its gap.
    col.captionAndControl (onsetMethod.caption, onsetMethod.box);
    col.grow (30);
    col.skip (5);
    optimizeToggle.setBounds (col.take (ColumnCursor::rowHeight));
    col.skip (5);
    col.grow (30);
    col.sliderRow (optimizeWindow);
    col.sliderRow (consensusCluster);
    col.item (minimumSpacingToggle, 25);
    col.sliderRow (minimumSpacing);

    col.section (breakHeader);
    for (auto& t : allowToggles)
        col.item (t, 25);

    col.section (generalHeader);
    // The two-line help text gets 34 pixels, and its 2-pixel gap is counted in the 32 added below.
    helpLabel.setBounds (col.take (34));
    col.skip (2);
    col.grow (32);
    col.item (disableTooltipsToggle, 25);
}

void OptionsDialog::layoutMappingSection (ColumnCursor& col)
{
    col.section (ccMappingsHeader);
    // slotStrip adds no height, so the 30 added next counts the strip and its 5-pixel gap.
    col.slotStrip (ccPresetButtons);
    col.grow (30);
    col.skip (5);
    clearAllMappingsButton.setBounds (col.take (25));
    col.skip (5);
    col.grow (30);

    // The CC rows, knob group first; a group without rows shows no label.
    for (const bool buttonGroup : { false, true })
    {
        auto& groupLabel = buttonGroup ? buttonsGroupLabel : knobsGroupLabel;
        // With displayOrder as it stands, both groups have rows, so both labels are shown; a group
        // with no rows has its label hidden and adds no height.
        const bool hasRows = std::any_of (mappingRows.begin(), mappingRows.end(),
                                          [buttonGroup] (const auto& r) { return r->isButton == buttonGroup; });
        groupLabel.setVisible (hasRows);
        if (! hasRows)
            continue;

        groupLabel.setBounds (col.take (ColumnCursor::rowHeight));
        col.skip (5);
        col.grow (30);

        for (auto& r : mappingRows)
        {
            if (r->isButton != buttonGroup)
                continue;
            r->layout (col.take (ColumnCursor::rowHeight));
            col.skip (5);
            col.grow (30);
        }

        // An extra 5 pixels separate the last knob row from the heading of the button group.
        if (! buttonGroup)
        {
            col.skip (5);
            col.grow (5);
        }
    }
}

void OptionsDialog::layoutClosingLines (ColumnCursor& col)
{
    // Version and credits.
    col.grow (30);
    col.skip (30);
    versionLabel.setBounds (col.take (25));
    col.grow (40);
    col.skip (15);
    creditLabels[0].setBounds (col.take (25));
    col.grow (30);
    col.skip (5);
    creditLabels[1].setBounds (col.take (25));
    col.grow (30);
    col.skip (5);
    creditLabels[2].setBounds (col.take (25));
    col.skip (5);
    // The final 50 counts the last credit line, its 5-pixel gap and a bottom margin of 20.
    col.grow (50);
}
