#pragma once

#include "ui/look/FilmStripLookAndFeel.h"

// The look of the two big knobs and of every text button of the editor: film-strip knobs,
// rounded button bodies with a black outline, and value boxes and labels in the title face.
class MainKnobLookAndFeel : public FilmStripLookAndFeel
{
public:
    MainKnobLookAndFeel() = default;

    // Rounded body (corner 4) in the given colour, at half alpha when the button or a parent
    // is disabled, lightened by 0.8333333 while hovered or pressed; outlined in opaque black.
    void drawButtonBackground (juce::Graphics& g, juce::Button& button,
                               const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;

    // The standard text box, coloured from the slider's text-box colours, in getLabelFont.
    juce::Label* createSliderTextBox (juce::Slider& slider) override;

    // The title font at height 18.
    juce::Font getLabelFont (juce::Label& label) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainKnobLookAndFeel)
};
