/*
 * Checks how FilmStripLookAndFeel draws a rotary slider from a vertical strip of frames. It covers
 * which frame a slider position selects, where and at what size that frame lands, how setFilmStrip
 * splits an image into frames, and that without a usable strip it draws exactly what
 * LookAndFeel_V4 draws. The embedded 96x2976 knob strip has 31 square frames, each marking its
 * number in its top-left pixel. Reading ArtPixels::frameNumberAt at the drawn frame's corner
 * therefore tells both which frame was drawn and where.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ui/look/EmbeddedResources.h"
#include "ui/look/FilmStripLookAndFeel.h"
#include "ui/look/ArtPixels.h"

namespace
{
    // Decodes the embedded small knob strip, or returns an invalid image when the resource is
    // missing.
    juce::Image smallKnobStrip()
    {
        int size = 0;
        const char* data = EmbeddedResources::getNamedResource ("knob_default_png", size);
        return data != nullptr ? juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size)) : juce::Image();
    }

    // Calls drawRotarySlider directly on a transparent image with fixed rotary angles; pixels it
    // does not draw keep alpha 0.
    juce::Image render (FilmStripLookAndFeel& look, juce::Slider& slider, int imageW, int imageH,
                        juce::Rectangle<int> area, float position)
    {
        juce::Image image (juce::Image::ARGB, imageW, imageH, true);
        juce::Graphics g (image);
        look.drawRotarySlider (g, area.getX(), area.getY(), area.getWidth(), area.getHeight(), position,
                               -2.35f, 2.35f, slider);
        return image;
    }
}

TEST (FilmStripLookAndFeel, FrameFollowsPositionByTruncation)
{
    FilmStripLookAndFeel look;
    ASSERT_TRUE (look.setFilmStrip (smallKnobStrip(), 31));
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);

    struct Case { float position; int frame; };
    // The frame is position times 30, truncated: 0.5 gives 15, 0.999 gives 29.97 and so 29, 0.2
    // gives 6, and just under 1/30 gives just under 1 and so 0. Positions below 0, above 1, huge
    // values and NaN land on frame 0 or 30.
    const Case cases[] = {
        { 0.0f, 0 }, { 0.5f, 15 }, { 0.999f, 29 }, { 1.0f, 30 },
        { 1.0f / 30.0f - 0.001f, 0 }, { 0.2f, 6 },
        { -0.5f, 0 }, { 1.5f, 30 },   // out-of-range positions are clamped to the strip
        { 1.0e30f, 30 }, { std::numeric_limits<float>::quiet_NaN(), 0 },
    };

    for (const auto& c : cases)
    {
        const auto image = render (look, slider, 96, 96, { 0, 0, 96, 96 }, c.position);
        EXPECT_EQ (ArtPixels::frameNumberAt (image, 0, 0), c.frame) << "position " << c.position;
    }
}

TEST (FilmStripLookAndFeel, FrameIsTheLargestCentredSquare)
{
    FilmStripLookAndFeel look;
    ASSERT_TRUE (look.setFilmStrip (smallKnobStrip(), 31));
    juce::Slider slider;

    // Area of the slider -> top-left corner of the drawn frame.
    struct Case { juce::Rectangle<int> area; int left, top; };
    // The square's side is the smaller of width and height (96 here), offset by half the spare
    // space and truncated. A width of 200 gives (200 - 96) / 2 = 52, and a height of 150 gives
    // (150 - 96) / 2 = 27.
    const Case cases[] = {
        { { 0, 0, 200, 96 }, 52, 0 },    // wider than tall: centred horizontally
        { { 3, 0, 201, 96 }, 55, 0 },    // 3 + 105 * 0.5 = 55.5, truncated
        { { 0, 0, 96, 150 }, 0, 27 },    // taller than wide: centred vertically
        { { 10, 20, 96, 96 }, 10, 20 },
    };

    for (const auto& c : cases)
    {
        const auto image = render (look, slider, 220, 180, c.area, 1.0f);
        // Position 1.0 selects frame 30, whose marker must sit exactly at the square's top-left
        // corner.
        EXPECT_EQ (ArtPixels::frameNumberAt (image, c.left, c.top), 30) << c.area.toString();
        // Nothing left of or above the square.
        if (c.left > 0)
        {
            EXPECT_TRUE (ArtPixels::isUntouched (image, c.left - 1, c.top + 48)) << c.area.toString();
        }
        if (c.top > 0)
        {
            EXPECT_TRUE (ArtPixels::isUntouched (image, c.left + 48, c.top - 1)) << c.area.toString();
        }
        // ...nor right of or below it (96 pixels wide and tall, drawn unscaled).
        EXPECT_TRUE (ArtPixels::isUntouched (image, c.left + 96, c.top + 48)) << c.area.toString();
        EXPECT_TRUE (ArtPixels::isUntouched (image, c.left + 48, c.top + 96)) << c.area.toString();
    }
}

TEST (FilmStripLookAndFeel, FrameIsScaledToTheSquare)
{
    FilmStripLookAndFeel look;
    ASSERT_TRUE (look.setFilmStrip (smallKnobStrip(), 31));
    juce::Slider slider;

    // A 48-pixel area shrinks the 96-pixel frame. More than a third of the 48x48 square must be
    // drawn, and nothing may land outside it.
    const auto image = render (look, slider, 100, 100, { 0, 0, 48, 48 }, 0.5f);
    EXPECT_GT (ArtPixels::countDrawnPixels (image.getClippedImage ({ 0, 0, 48, 48 })), 48 * 48 / 3);
    EXPECT_EQ (ArtPixels::countDrawnPixels (image), ArtPixels::countDrawnPixels (image.getClippedImage ({ 0, 0, 48, 48 })));
}

TEST (FilmStripLookAndFeel, SetFilmStripSplitsFrames)
{
    // Image size and frame count given -> frames and frame height.
    struct Case { int w, h, count, frames, frameHeight; };
    // A count of zero or less means square frames of height width: 2976 / 96 = 31, 250 / 100 = 2
    // with 50 rows left over, and 16200 / 300 = 54. A positive count gives frame height h / count,
    // so 2976 / 7 = 425. A 50-tall image gives no frame but still a frame height of 96.
    const Case cases[] = {
        { 96, 2976, 0, 31, 96 },   // square frames
        { 96, 2976, -3, 31, 96 },
        { 96, 2976, 31, 31, 96 },
        { 96, 2976, 7, 7, 425 },   // integer division
        { 100, 250, 0, 2, 100 },
        { 300, 16200, 0, 54, 300 },
        { 96, 50, 0, 0, 96 },      // shorter than one square frame: no frame
    };

    for (const auto& c : cases)
    {
        FilmStripLookAndFeel look;
        look.setFilmStrip (juce::Image (juce::Image::ARGB, c.w, c.h, true), c.count);
        EXPECT_EQ (look.getFrameCount(), c.frames) << c.w << "x" << c.h << " count " << c.count;
        EXPECT_EQ (look.getFrameHeight(), c.frameHeight) << c.w << "x" << c.h << " count " << c.count;
    }
}

TEST (FilmStripLookAndFeel, EmptyImageChangesNothingElse)
{
    FilmStripLookAndFeel look;
    ASSERT_TRUE (look.setFilmStrip (smallKnobStrip(), 31));
    // An empty image is rejected and the stored strip becomes invalid, yet frame count and height
    // keep the values from the last accepted strip.
    EXPECT_FALSE (look.setFilmStrip (juce::Image(), 5));
    EXPECT_FALSE (look.getFilmStrip().isValid());
    EXPECT_EQ (look.getFrameCount(), 31);
    EXPECT_EQ (look.getFrameHeight(), 96);
}

TEST (FilmStripLookAndFeel, WithoutUsableStripDrawsTheStandardKnob)
{
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    juce::LookAndFeel_V4 standard;
    slider.setLookAndFeel (&standard);
    juce::Image expected (juce::Image::ARGB, 80, 80, true);
    {
        juce::Graphics g (expected);
        standard.drawRotarySlider (g, 0, 0, 80, 80, 0.4f, -2.35f, 2.35f, slider);
    }
    slider.setLookAndFeel (nullptr);
    ASSERT_GT (ArtPixels::countDrawnPixels (expected), 0);

    // Three looks have no usable strip: one never given a strip, one given an empty image, and one
    // given an image too short for a frame. Each must draw pixel for pixel what LookAndFeel_V4
    // draws.
    FilmStripLookAndFeel never;
    FilmStripLookAndFeel empty;
    empty.setFilmStrip (juce::Image(), 31);
    FilmStripLookAndFeel tooShort;
    tooShort.setFilmStrip (juce::Image (juce::Image::ARGB, 96, 50, true), 0);

    for (auto* look : { &never, &empty, &tooShort })
    {
        slider.setLookAndFeel (look);
        const auto image = render (*look, slider, 80, 80, { 0, 0, 80, 80 }, 0.4f);
        // Removed right after drawing, because the slider is declared before the looks and so
        // outlives them.
        slider.setLookAndFeel (nullptr);
        EXPECT_TRUE (ArtPixels::samePixels (image, expected));
    }
}

TEST (FilmStripLookAndFeel, DrawsNothingOutsideTheClip)
{
    FilmStripLookAndFeel look;
    ASSERT_TRUE (look.setFilmStrip (smallKnobStrip(), 31));
    juce::Slider slider;

    juce::Image image (juce::Image::ARGB, 200, 200, true);
    {
        juce::Graphics g (image);
        g.reduceClipRegion (150, 150, 20, 20);
        // The clip is a 20x20 area at (150, 150), outside the 96x96 frame, so no pixel may be
        // drawn.
        look.drawRotarySlider (g, 0, 0, 96, 96, 0.5f, -2.35f, 2.35f, slider);
    }
    EXPECT_EQ (ArtPixels::countDrawnPixels (image), 0);
}
