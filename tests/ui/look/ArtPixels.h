#pragma once

#include <juce_graphics/juce_graphics.h>

// The generated artwork writes each frame's number into the frame's top-left pixel as an
// opaque colour with red 0x1d, green 0x20 and blue = the number.
namespace ArtPixels
{
    inline bool isFrameMarker (juce::Colour c) noexcept
    {
        return c.getAlpha() == 0xff && c.getRed() == 0x1d && c.getGreen() == 0x20;
    }

    // The frame number marked at (x, y), or -1 when the pixel holds no marker.
    inline int frameNumberAt (const juce::Image& image, int x, int y)
    {
        const auto c = image.getPixelAt (x, y);
        return isFrameMarker (c) ? static_cast<int> (c.getBlue()) : -1;
    }

    inline bool isUntouched (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getAlpha() == 0;
    }

    inline int countDrawnPixels (const juce::Image& image)
    {
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    ++count;
        return count;
    }

    inline bool samePixels (const juce::Image& a, const juce::Image& b)
    {
        if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y).getARGB() != b.getPixelAt (x, y).getARGB())
                    return false;

        return true;
    }
}
