#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/look/ThemeColours.h"

// Placeholder until the busy spinner lands.
class SpinnerOverlay : public juce::Component, public juce::Timer
{
public:
    SpinnerOverlay() { setInterceptsMouseClicks (false, false); colours.flag = 1; }

    void start() { startTimer (50); setVisible (true); repaint(); }
    void setColourScheme (const ThemeColours& c) { colours = c; repaint(); }
    void timerCallback() override { repaint(); }

    ThemeColours colours;
};
