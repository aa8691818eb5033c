#pragma once

#include <cstdint>

#include <juce_graphics/juce_graphics.h>

// The window's colour scheme: one scheme flag and twelve ARGB colours. Built with no
// arguments it is the editor's scheme (the only one in use); the settings panel, the
// spinner and the waveform view start from defaults of their own with the flag set and
// are given the editor's scheme at start-up.
struct ThemeColours
{
    std::uint8_t flag = 0;         // set: lighter highlights, black marker numbers, white spinner
    std::uint32_t c0 = 0xff1d2025; // backgrounds
    std::uint32_t c1 = 0xfffdf4b2; // text
    std::uint32_t c2 = 0xfffdf4b2; // borders, outlines, arrows
    std::uint32_t c3 = 0xfffdf4b2; // waveform
    std::uint32_t c4 = 0xff5b5c44; // slice markers
    std::uint32_t c5 = 0x22fdf4b2; // carried, not drawn
    std::uint32_t c6 = 0xfffdf4b2; // voice playheads
    std::uint32_t c7 = 0xffdddddd; // carried, not drawn
    std::uint32_t c8 = 0xfffdf4b2; // empty-view text, help text, slider backgrounds
    std::uint32_t c9 = 0x22fdf4b2; // button bodies, "on" colour, value-label and combo backgrounds
    std::uint32_t c10 = 0xfffdf4b2; // settings-panel slider tracks
    std::uint32_t c11 = 0xfffdf4b2; // settings-panel slider thumbs

    // Moves red, green and blue towards white: each channel becomes
    // 255 - (255 - channel) * f in single precision, truncated; alpha is kept.
    static std::uint32_t lighten (std::uint32_t argb, float f) noexcept
    {
        auto channel = [f] (std::uint32_t c) -> std::uint32_t
        {
            const float v = 255.0f - (255.0f - static_cast<float> (c)) * f;
            return static_cast<std::uint32_t> (static_cast<int> (v)) & 0xffu;
        };
        const std::uint32_t a = (argb >> 24) & 0xffu;
        const std::uint32_t r = channel ((argb >> 16) & 0xffu);
        const std::uint32_t g = channel ((argb >> 8) & 0xffu);
        const std::uint32_t b = channel (argb & 0xffu);
        return (a << 24) | (r << 16) | (g << 8) | b;
    }

    static juce::Colour colour (std::uint32_t argb) noexcept { return juce::Colour (argb); }
};
