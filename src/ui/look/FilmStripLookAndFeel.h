#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Placeholder until the film-strip look lands: stores the strip, draws the standard knob.
class FilmStripLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void setFilmStrip (const juce::Image& image, int frames)
    {
        if (! image.isValid())
            return;
        filmStrip = image;
        frameCount = frames > 0 ? frames : (image.getWidth() > 0 ? image.getHeight() / image.getWidth() : 0);
        frameHeight = frameCount > 0 ? image.getHeight() / frameCount : 0;
    }

    juce::Image filmStrip;
    int frameCount = 0;
    int frameHeight = 0;
};
