#pragma once

#include <juce_graphics/juce_graphics.h>

// The big-knob film strip: 54 of the 128 embedded big-knob images ("_001_png" to "_128_png"),
// evenly picked from the first to the last, stacked top to bottom at the size of the first
// decoded one (300 by 16200 with every frame present). Frames that are missing or cannot be
// decoded are left out; an invalid image when none decodes.
juce::Image createMainKnobFilmStrip();
