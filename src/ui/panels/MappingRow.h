#pragma once

#include <array>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/look/ThemeColours.h"

// One line of the settings panel's MIDI CC table: the control's name, the CC number
// mapped to it, a LISTEN button that arms MIDI learn for it and a RESET button that
// removes its mapping. The row only shows the table; the panel owns it, puts its four
// components into its content and connects the buttons.
class MappingRow
{
public:
    /** Number of rows: one per mappable control. */
    static constexpr int numRows = 34;

    /** Control indices in the order the rows are shown: the knob group first, then the
        button group. */
    static const std::array<int, numRows>& displayOrder() noexcept;

    /** True for the controls listed under "BUTTONS & TOGGLES". */
    static bool isButtonControl (int control) noexcept;

    /** Sets up the name, the "--" placeholder, and the LISTEN and RESET buttons of a control. */
    explicit MappingRow (int controlIndex);

    /** Shows a mapped CC number, or "--" for a negative one (no notification). */
    void showCC (int ccNumber);

    /** Places the four parts left to right in a 25-pixel line: name 200, gap 10, CC 40,
        gap 10, LISTEN 80, gap 10, RESET 80, each cut to what is left of the width. */
    void layout (juce::Rectangle<int> line);

    void applyColours (const ThemeColours& colours);

    juce::Label nameLabel;
    juce::Label ccLabel;
    juce::TextButton listenButton { "LISTEN" };
    juce::TextButton resetButton { "RESET" };
    const int control;
    const bool isButton;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MappingRow)
};
