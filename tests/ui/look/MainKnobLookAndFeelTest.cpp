/*
 * Checks how MainKnobLookAndFeel draws a button body in each enabled, hover and pressed state, and
 * which colours and font it gives a slider's text box and a label. drawBody renders only the
 * button background into an image four times the button's size, and filledPixel gives the pixel a
 * plain fill of an expected colour leaves, so translucent results can be compared exactly.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ui/look/CustomFont.h"
#include "ui/look/MainKnobLookAndFeel.h"

namespace
{
    constexpr int scale = 4;   // drawn 4x so the 1-pixel outline covers whole pixels

    // Only the background is drawn, into a transparent image. The transform keeps drawing in
    // button coordinates, so button point (20, 10) lands on image pixel (80, 40).
    juce::Image drawBody (MainKnobLookAndFeel& look, juce::Button& button, juce::Colour colour, bool over, bool down)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth() * scale, button.getHeight() * scale, true);
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (static_cast<float> (scale)));
        look.drawButtonBackground (g, button, colour, over, down);
        return image;
    }

    // The pixel a fill of the colour leaves on a clear image (stored premultiplied).
    juce::uint32 filledPixel (juce::Colour colour)
    {
        juce::Image image (juce::Image::ARGB, 1, 1, true);
        juce::Graphics g (image);
        g.setColour (colour);
        g.fillRect (0, 0, 1, 1);
        // Comparing against this avoids hand-computing premultiplied channels for translucent
        // expectations such as 0x801d2025.
        return image.getPixelAt (0, 0).getARGB();
    }
}

TEST (MainKnobLookAndFeel, ButtonBodyColourAndOutline)
{
    MainKnobLookAndFeel look;
    // The button sits in a parent so that disabling the parent alone can be tested in the "parent
    // disabled" case.
    juce::Component parent;
    juce::TextButton button ("GO");
    parent.addAndMakeVisible (button);
    button.setBounds (0, 0, 40, 20);

    // 255 - (255 - 0x1d) * 0.8333333 = 66.67 and so on: lightening truncates.
    struct Case { const char* name; bool enabled, parentEnabled, over, down; juce::uint32 colour; juce::uint32 expected; };
    // Hover and down are expected to lighten alike, disabled to halve alpha (0xff to 0x80, 0xc9 to
    // 0x65), and an enabled translucent colour to pass through unchanged.
    const Case cases[] = {
        { "idle", true, true, false, false, 0xff1d2025, 0xff1d2025 },
        { "hover", true, true, true, false, 0xff1d2025, 0xff424549 },
        { "down", true, true, false, true, 0xff1d2025, 0xff424549 },
        { "disabled", false, true, false, false, 0xff1d2025, 0x801d2025 },           // 127.5 rounds to 128
        { "parent disabled", true, false, false, false, 0xff1d2025, 0x801d2025 },
        { "disabled hover", false, true, true, false, 0xff1d2025, 0x80424549 },     // alpha kept by lightening
        { "odd alpha disabled", false, true, false, false, 0xc9000000, 0x65000000 }, // 100.5 rounds to 101
        { "theme body", true, true, false, false, 0x22fdf4b2, 0x22fdf4b2 },
    };

    for (const auto& c : cases)
    {
        button.setEnabled (c.enabled);
        parent.setEnabled (c.parentEnabled);
        const auto image = drawBody (look, button, juce::Colour (c.colour), c.over, c.down);

        // The centre of the 40 by 20 button, scaled.
        const auto body = image.getPixelAt (20 * scale, 10 * scale);
        // Alpha is checked on its own first, so a failing case shows the alpha mismatch directly.
        EXPECT_EQ (body.getAlpha(), juce::Colour (c.expected).getAlpha()) << c.name;
        EXPECT_EQ (body.getARGB(), filledPixel (juce::Colour (c.expected))) << c.name;

        // The outline straddles the edge: its inner half is the top rows of the body.
        for (int row = 0; row < scale / 2; ++row)
            EXPECT_EQ (image.getPixelAt (20 * scale, row).getARGB(), 0xff000000u) << c.name << " row " << row;
        // The middle of the left edge also lies in the outline's inner half.
        EXPECT_EQ (image.getPixelAt (0, 10 * scale).getARGB(), 0xff000000u) << c.name;

        // Rounded corners: the very corner stays empty.
        EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << c.name;
    }
}

TEST (MainKnobLookAndFeel, SliderTextBoxTakesTheSlidersColoursAndTitleFont)
{
    MainKnobLookAndFeel look;
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::TextBoxBelow);
    slider.setColour (juce::Slider::textBoxTextColourId, juce::Colour (0xff112233));
    slider.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0x44556677));
    slider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0xff8899aa));

    // The text box is returned to the caller, and the unique_ptr deletes it when the test ends.
    std::unique_ptr<juce::Label> box (look.createSliderTextBox (slider));
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->findColour (juce::Label::textColourId).getARGB(), 0xff112233u);
    EXPECT_EQ (box->findColour (juce::Label::textWhenEditingColourId).getARGB(), 0xff112233u);
    EXPECT_EQ (box->findColour (juce::Label::backgroundColourId).getARGB(), 0x44556677u);
    EXPECT_EQ (box->findColour (juce::Label::outlineColourId).getARGB(), 0xff8899aau);

    const auto title = CustomFont::getTitleTypeface();
    ASSERT_NE (title, nullptr);
    EXPECT_EQ (box->getFont().getTypefacePtr(), title);
    // The same title face at height 18 as getLabelFont gives in the next test.
    EXPECT_FLOAT_EQ (box->getFont().getHeight(), 18.0f);
}

TEST (MainKnobLookAndFeel, LabelFontIsTheTitleFontAt18)
{
    MainKnobLookAndFeel look;
    juce::Label label;
    // A label with no font or colours set, so the result comes from the look and feel alone.
    const auto font = look.getLabelFont (label);
    EXPECT_EQ (font.getTypefacePtr(), CustomFont::getTitleTypeface());
    EXPECT_FLOAT_EQ (font.getHeight(), 18.0f);
}
