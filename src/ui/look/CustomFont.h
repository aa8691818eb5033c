#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

// Placeholder until the embedded fonts land: plain fonts of the asked height.
struct CustomFont
{
    struct MonaspaceTypefaceCache
    {
        juce::Typeface::Ptr regular, bold, italic;
    };

    static juce::Font getMonaspaceFont (float height, int styleFlags = 0) { return juce::Font (height, styleFlags); }
    static juce::Font getTitleFont (float height) { return juce::Font (height); }
    static std::shared_ptr<MonaspaceTypefaceCache> getTypefaceCache()
    {
        static auto cache = std::make_shared<MonaspaceTypefaceCache>();
        return cache;
    }
};
