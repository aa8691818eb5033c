#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Draws rotary sliders as one frame of a pre-rendered film strip: frames are stacked
// vertically in one image, the first at the slider's minimum and the last at its maximum.
// Without a usable strip the standard rotary slider is drawn.
class FilmStripLookAndFeel : public juce::LookAndFeel_V4
{
public:
    FilmStripLookAndFeel() = default;
    ~FilmStripLookAndFeel() override;

    // Stores the strip. With an empty image nothing else changes. With frameCount > 0 the
    // image is split into that many frames of height / frameCount pixels; with
    // frameCount <= 0 the frames are taken as squares as wide as the image.
    // Returns true when the stored strip holds at least one frame.
    bool setFilmStrip (const juce::Image& image, int frameCount);

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                           float sliderPosProportional, float rotaryStartAngle,
                           float rotaryEndAngle, juce::Slider& slider) override;

    const juce::Image& getFilmStrip() const noexcept { return filmStrip; }
    int getFrameCount() const noexcept { return frameCount; }
    int getFrameHeight() const noexcept { return frameHeight; }

protected:
    juce::Image filmStrip;
    int frameCount = 0;
    int frameHeight = 0;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FilmStripLookAndFeel)
};
