/*
 * Stores a film strip of equally tall frames stacked vertically. setFilmStrip derives frameCount
 * and frameHeight from the image. drawRotarySlider checks both values before using them, scales
 * the frame picked by the slider position into the slider's centred square, and falls back to the
 * standard rotary slider when they give no frame.
 */
#include "ui/look/FilmStripLookAndFeel.h"

#include <algorithm>

FilmStripLookAndFeel::~FilmStripLookAndFeel()
{
    filmStrip = {};
}

bool FilmStripLookAndFeel::setFilmStrip (const juce::Image& image, int newFrameCount)
{
    filmStrip = image;

    if (! image.isValid())
        return false;

    if (newFrameCount > 0)
    {
        frameCount = newFrameCount;
        // Integer division: a 300 by 16200 strip split into 54 frames gives frames 300 pixels
        // tall, and rows left over below the last whole frame are never shown.
        frameHeight = image.getHeight() / newFrameCount;
    }
    else if (image.getWidth() >= 1)
    {
        // Square frames, as wide as the strip.
        frameHeight = image.getWidth();
        // Example: 300 wide by 16200 tall gives 54 frames; a strip shorter than it is wide gives 0
        // frames, so the call returns false.
        frameCount = image.getHeight() / image.getWidth();
    }
    else
    {
        frameHeight = 0;
        frameCount = 0;
    }

    return frameCount > 0 && frameHeight > 0;
}

void FilmStripLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                             float sliderPosProportional, float rotaryStartAngle,
                                             float rotaryEndAngle, juce::Slider& slider)
{
    // Covers an empty strip and a strip whose frame counts came out as zero.
    if (! filmStrip.isValid() || frameCount <= 0 || frameHeight <= 0)
    {
        juce::LookAndFeel_V4::drawRotarySlider (g, x, y, width, height, sliderPosProportional,
                                                rotaryStartAngle, rotaryEndAngle, slider);
        return;
    }

    // The frame fills the largest square centred in the slider's area.
    const int size = std::min (width, height);
    const int left = static_cast<int> (static_cast<float> (x) + static_cast<float> (width - size) * 0.5f);
    const int top = static_cast<int> (static_cast<float> (y) + static_cast<float> (height - size) * 0.5f);

    // Truncation: a frame is shown until the position reaches the next one. The product is
    // limited before the conversion so that wild positions cannot overflow it.
    float scaled = static_cast<float> (frameCount - 1) * sliderPosProportional;
    // The negated comparison also catches NaN, because every comparison with NaN is false, and it
    // clamps negative positions to the first frame.
    if (! (scaled >= 0.0f))
        scaled = 0.0f;
    // Example: 54 frames at position 0.5 give 53 × 0.5 = 26.5, so frame 26 is shown; position 1
    // gives 53, the last frame, and larger positions are capped there.
    const int index = std::min (static_cast<int> (std::min (scaled, static_cast<float> (frameCount - 1))), frameCount - 1);

    const juce::Rectangle<int> square (left, top, size, size);

    // Nothing is drawn when the slider has no area or the square lies wholly outside the clip.
    if (size <= 0 || ! g.clipRegionIntersects (square))
        return;

    const auto frame = filmStrip.getClippedImage ({ 0, index * frameHeight, filmStrip.getWidth(), frameHeight });

    if (frame.isNull() || g.isClipEmpty())
        return;

    // Width and height are scaled separately to size, so a frame that is not square is stretched
    // to fill the square; the translation then moves it to the square's top-left corner.
    const auto transform = juce::AffineTransform::scale (static_cast<float> (size) / static_cast<float> (filmStrip.getWidth()),
                                                         static_cast<float> (size) / static_cast<float> (frameHeight))
                               .translated (static_cast<float> (left), static_cast<float> (top));
    g.drawImageTransformed (frame, transform, false);
}
