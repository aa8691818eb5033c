#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/look/ThemeColours.h"
#include "ui/panels/MappingRow.h"

class CCMappingManager;

// The settings panel: one scrolling column with the preset slots, the output, stutter,
// time-stretch and sequencer parameters (attached to the processor's parameter state),
// the onset-detection options and the tooltip switch (held only here), the BREAK
// permissions, and the MIDI CC table with learn.
//
// The panel reports through its four callbacks, which the owner assigns; the setters the
// owner calls never call back. Changes of the CC table, from any thread, reach the panel
// as posted refreshes that run only while the panel exists.
class OptionsDialog : public juce::Component
{
public:
    OptionsDialog (juce::AudioProcessorValueTreeState& state, CCMappingManager& ccMappings);
    ~OptionsDialog() override;

    //==== callbacks, assigned by the owner =====================================
    /** Any control not attached to a parameter changed, an ALLOW toggle changed, or the
        CC rows were refreshed after a change of the CC table. */
    std::function<void()> onSettingsChanged;
    /** PRESET button n (1..8) clicked. */
    std::function<void (int)> onPresetSelected;
    /** "INITIALIZE PRESET" clicked, with the slot shown as active. */
    std::function<void (int)> onInitializePreset;
    /** CC button n (1..8) clicked. */
    std::function<void (int)> onCCPresetSelected;

    //==== slot lighting (no notification) =====================================
    void showPreset (int n);
    void showCCPreset (int n);
    int getActivePresetSlot() const noexcept { return activePresetSlot; }
    int getActiveCCPresetSlot() const noexcept { return activeCCPresetSlot; }

    //==== onset detection and tooltip settings (setters never notify) =========
    /** Method name of the selected METHOD item; "hfc" for anything else. */
    std::string getOnsetMethodName() const;
    /** Selects the item with exactly this method name (case-sensitive); any other name
        selects "hfc". */
    void setOnsetMethodByName (const juce::String& name);
    bool getOptimize() const;
    void setOptimize (bool shouldOptimize);
    double getOptimizeWindowMs() const;
    void setOptimizeWindowMs (double ms);
    int getConsensusCluster() const;
    void setConsensusCluster (int size);
    bool getUseMinimumSpacing() const;
    void setUseMinimumSpacing (bool shouldUse);
    double getMinimumSpacingMs() const;
    void setMinimumSpacingMs (double ms);
    bool getDisableTooltips() const;
    void setDisableTooltips (bool shouldDisable);

    //==== colours ==============================================================
    void setColourScheme (const ThemeColours& scheme);
    void applyColourScheme();
    const ThemeColours& getColourScheme() const noexcept { return colours; }

    //==== CC table =============================================================
    /** Shows every row's CC number and lights LISTEN on the row learn is armed for. */
    void updateMappingLabels();
    /** LISTEN of a row: disarms learn on the armed row, else arms (or moves) learn to it. */
    void listenClicked (int control);
    /** RESET of a row: removes its mapping (the table then reports a change). */
    void resetClicked (int control);
    const std::vector<std::unique_ptr<MappingRow>>& getMappingRows() const noexcept { return mappingRows; }

    /** The scrolled column that holds every label and control. */
    juce::Component& getContentComponent() const noexcept { return *content; }
    juce::Viewport& getViewport() noexcept { return viewport; }

    //==== Component ============================================================
    void visibilityChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    class MappingRefresh;

    struct SliderRow
    {
        juce::Label caption;
        juce::Slider slider;
    };

    struct ComboRow
    {
        juce::Label caption;
        juce::ComboBox box;
    };

    void addToContent (juce::Component& component);
    juce::Label& addSectionHeader (juce::Label& header, const juce::String& text);
    void addSettingRow (juce::Slider& slider, juce::Label& caption, const juce::String& text);
    void addComboRow (ComboRow& row, const juce::String& text, const juce::StringArray& items);
    void addToggle (juce::ToggleButton& toggle, const juce::String& text);
    void attachSlider (juce::Slider& slider, const juce::String& parameterId);
    void attachButton (juce::Button& button, const juce::String& parameterId);
    void attachCombo (juce::ComboBox& box, const juce::String& parameterId);
    void setUpSlotButtons (std::array<juce::TextButton, 8>& buttons, const juce::String& prefix,
                           std::function<void (int)> OptionsDialog::*callback);
    void setUpOnsetSlider (juce::Slider& slider, double minimum, double maximum, double initial);

    void buildMappingRows();
    void installMappingChangeCallback();
    void handleMappingChange();
    void raiseSettingsChanged();

    // Construction steps, in the column's order.
    void addTitleAndSlotControls();
    void addParameterSections();
    void addOnsetSection();
    void addBreakAndGeneralSections();
    void addMappingSection();
    void addClosingLines();

    /** Lays out the column for a content width and returns the content height it needs. */
    int layoutContent (int width);
    struct ColumnCursor;
    void layoutPresetAndParameterSections (ColumnCursor& col);
    void layoutOnsetBreakAndGeneralSections (ColumnCursor& col);
    void layoutMappingSection (ColumnCursor& col);
    void layoutClosingLines (ColumnCursor& col);

    juce::AudioProcessorValueTreeState& state;
    CCMappingManager& ccMappings;

    juce::Viewport viewport;
    std::unique_ptr<juce::Component> content;

    juce::Label titleLabel;
    std::array<juce::TextButton, 8> presetButtons;
    juce::TextButton initializePresetButton { "INITIALIZE PRESET" };
    std::array<juce::TextButton, 8> ccPresetButtons;
    juce::TextButton clearAllMappingsButton { "CLEAR ALL MAPPINGS" };

    juce::Label outputHeader;
    SliderRow volume;
    juce::ToggleButton stereoOutputToggle;
    SliderRow decimation;

    juce::Label stutterHeader;
    SliderRow stutterVolStart, stutterVolEnd, stutterPitchStart, stutterPitchEnd, stutterXfade, stutterBraindance;

    juce::Label timestretchHeader;
    SliderRow timestretchBraindance;

    juce::Label sequencerHeader;
    SliderRow sequencerSteps, sequencerStepDuration, sequencerSwing, sequencerRerollBeats;
    juce::ToggleButton withReplacementToggle;
    ComboRow dawSequencing, midiMode;

    juce::Label onsetHeader;
    ComboRow onsetMethod;
    juce::ToggleButton optimizeToggle;
    SliderRow optimizeWindow, consensusCluster;
    juce::ToggleButton minimumSpacingToggle;
    SliderRow minimumSpacing;

    juce::Label breakHeader;
    std::array<juce::ToggleButton, 9> allowToggles;

    juce::Label generalHeader;
    juce::Label helpLabel;
    juce::ToggleButton disableTooltipsToggle;

    juce::Label ccMappingsHeader;
    juce::Label knobsGroupLabel;
    juce::Label buttonsGroupLabel;
    std::vector<std::unique_ptr<MappingRow>> mappingRows;

    juce::Label versionLabel;
    std::array<juce::Label, 3> creditLabels;

    int activePresetSlot = 1;
    int activeCCPresetSlot = 1;
    ThemeColours colours;

    // The message every change of the CC table posts; it holds only a weak reference to
    // the panel, so a copy still queued after the panel is gone does nothing.
    juce::MessageManager::MessageBase::Ptr mappingRefresh;

    // Declared after the controls, so they go before the controls they are attached to.
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment>> buttonAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment>> comboAttachments;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OptionsDialog)
};
