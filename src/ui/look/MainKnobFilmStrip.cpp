#include "ui/look/MainKnobFilmStrip.h"

#include <cmath>
#include <vector>

#include "ui/look/EmbeddedResources.h"

namespace
{
juce::Image buildMainKnobFilmStrip()
{
    // 54 frames picked evenly from the 128 images, the first and last included.
    constexpr int framesUsed = 54;
    constexpr int imagesAvailable = 128;

    std::vector<juce::Image> frames;
    frames.reserve (framesUsed);

    for (int i = 0; i < framesUsed; ++i)
    {
        const int number = static_cast<int> (std::round (static_cast<double> (i) * (imagesAvailable - 1) / (framesUsed - 1))) + 1;
        const auto name = juce::String::formatted ("_%03d_png", number);

        int size = 0;
        const char* data = EmbeddedResources::getNamedResource (name.toRawUTF8(), size);

        if (data == nullptr || size <= 0)
            continue;

        auto image = juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));

        if (image.isValid())
            frames.push_back (image);
    }

    if (frames.empty())
        return {};

    const int w = frames.front().getWidth();
    const int h = frames.front().getHeight();
    juce::Image strip (juce::Image::ARGB, w, h * static_cast<int> (frames.size()), true);

    {
        juce::Graphics g (strip);
        for (size_t j = 0; j < frames.size(); ++j)
            g.drawImageAt (frames[j], 0, static_cast<int> (j) * h);
    }

    return strip;
}
} // namespace

juce::Image createMainKnobFilmStrip()
{
    // The frames are embedded and never change, so every editor would build the same strip:
    // decoding 54 images is most of what opening an editor costs. The image cache keeps the
    // strip while an editor uses it and lets it go a few seconds after the last one closes.
    constexpr juce::int64 cacheKey = 0x4b56524c4b4e4f42; // "KVRLKNOB"

    if (auto cached = juce::ImageCache::getFromHashCode (cacheKey); cached.isValid())
        return cached;

    auto strip = buildMainKnobFilmStrip();

    if (strip.isValid())
        juce::ImageCache::addImageToCache (strip, cacheKey);

    return strip;
}
