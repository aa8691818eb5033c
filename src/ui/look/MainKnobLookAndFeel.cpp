/*
 * Draws text-button bodies as rounded rectangles with a fixed black outline. Slider value boxes
 * get the slider's own text-box colours and the title font. The knob itself comes from the
 * film-strip base class.
 */
#include "ui/look/MainKnobLookAndFeel.h"

#include <algorithm>
#include <cmath>

#include "ui/look/CustomFont.h"
#include "ui/look/ThemeColours.h"

void MainKnobLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                const juce::Colour& backgroundColour,
                                                bool shouldDrawButtonAsHighlighted,
                                                bool shouldDrawButtonAsDown)
{
    // isEnabled covers the button and every parent.
    const float opacity = button.isEnabled() ? 1.0f : 0.5f;
    // Example: a background alpha of 0x22 (34) on a disabled button becomes lround(17.0) = 17; the
    // min keeps the result within one byte.
    const auto alpha = static_cast<juce::uint8> (
        std::min (255, static_cast<int> (std::lround (static_cast<float> (backgroundColour.getAlpha()) * opacity))));
    std::uint32_t argb = backgroundColour.withAlpha (alpha).getARGB();

    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        argb = ThemeColours::lighten (argb, 0.8333333f);

    // Bounds come from the button's size alone, in its own coordinates, so the body and the
    // outline follow the button wherever it is placed.
    const auto bounds = juce::Rectangle<int> (0, 0, button.getWidth(), button.getHeight()).toFloat();
    g.setColour (juce::Colour (argb));
    g.fillRoundedRectangle (bounds, 4.0f);
    g.setColour (juce::Colour (0xff000000));
    g.drawRoundedRectangle (bounds, 4.0f, 1.0f);
}

juce::Label* MainKnobLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = juce::LookAndFeel_V4::createSliderTextBox (slider);
    const auto textColour = slider.findColour (juce::Slider::textBoxTextColourId);
    label->setColour (juce::Label::textColourId, textColour);
    label->setColour (juce::Label::textWhenEditingColourId, textColour);
    label->setColour (juce::Label::backgroundColourId, slider.findColour (juce::Slider::textBoxBackgroundColourId));
    label->setColour (juce::Label::outlineColourId, slider.findColour (juce::Slider::textBoxOutlineColourId));
    // The font goes through getLabelFont, so changing or overriding that one method also changes
    // the value boxes.
    label->setFont (getLabelFont (*label));
    return label;
}

juce::Font MainKnobLookAndFeel::getLabelFont (juce::Label&)
{
    return CustomFont::getTitleFont (18.0f);
}
