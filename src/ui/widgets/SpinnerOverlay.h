#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/look/ThemeColours.h"

// A square turning over a button while a background job runs. It never takes a mouse
// click: clicks reach whatever lies beneath it. The owner places it, starts it and, to
// stop it, stops its timer and hides it.
class SpinnerOverlay : public juce::Component,
                       public juce::Timer
{
public:
    SpinnerOverlay();
    ~SpinnerOverlay() override = default;

    /** Starts turning from angle 0 at one step per 50 ms and shows the overlay. */
    void start();

    /** Takes a copy of the colour scheme (its flag picks white or black) and repaints. */
    void setColourScheme (const ThemeColours& scheme);

    float getAngle() const noexcept { return angle; }

    void paint (juce::Graphics&) override;
    void timerCallback() override;
    /** Hiding the overlay stops its turning: it only ever ticks while it can be seen. */
    void visibilityChanged() override;

    static constexpr float fullTurn = 6.2831855f;
    static constexpr float stepPerTick = 0.15f;
    static constexpr int tickMs = 50;

private:
    ThemeColours colours;
    float angle = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpinnerOverlay)
};
