/*
 * Makes one row of the CC table. The constructor fills the name and the placeholder and makes
 * LISTEN a toggle. The owner then calls showCC and applyColours as the table and the scheme
 * change, and calls layout to place the four parts in one line. The static display order and group
 * test decide where each of the 34 controls appears and under which heading.
 */
#include "ui/panels/MappingRow.h"

#include "processor/CCMappingManager.h"
#include "ui/look/CustomFont.h"

namespace
{
// The embedded monospace face, regular or bold.
juce::Font rowFont (float height, bool bold)
{
    return CustomFont::getMonaspaceFont (height, bold ? juce::Font::bold : juce::Font::plain);
}
} // namespace

const std::array<int, MappingRow::numRows>& MappingRow::displayOrder() noexcept
{
    // Each control index from 0 to 33 appears exactly once; the second group is exactly the set
    // isButtonControl accepts, so the panel's split by isButton keeps this order within each
    // group.
    static constexpr std::array<int, numRows> order {
        // knobs and sliders
        0, 1, 2, 11, 16, 12, 17, 13, 14, 18, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32,
        // buttons and toggles
        10, 3, 4, 5, 6, 7, 8, 9, 31, 33
    };
    return order;
}

bool MappingRow::isButtonControl (int control) noexcept
{
    return (control >= 3 && control <= 10) || control == 31 || control == 33;
}

MappingRow::MappingRow (int controlIndex)
    : control (controlIndex), isButton (isButtonControl (controlIndex))
{
    nameLabel.setText (CCMappingManager::getControlName (control), juce::dontSendNotification);
    nameLabel.setFont (rowFont (11.0f, false));
    nameLabel.setJustificationType (juce::Justification::centredLeft);

    ccLabel.setText ("--", juce::dontSendNotification);
    ccLabel.setFont (rowFont (11.0f, true));
    ccLabel.setJustificationType (juce::Justification::centred);

    // LISTEN flips its own state when clicked, but the panel then overwrites it from the learn
    // state, so the toggle ends up showing which control is armed.
    listenButton.setClickingTogglesState (true);
}

void MappingRow::showCC (int ccNumber)
{
    // Example: -1 shows "--" and 74 shows "74"; any negative value counts as unmapped.
    ccLabel.setText (ccNumber < 0 ? juce::String ("--") : juce::String (ccNumber), juce::dontSendNotification);
}

void MappingRow::layout (juce::Rectangle<int> line)
{
    // Each removeFromLeft shrinks line as it goes, so on a narrow line the later parts get
    // whatever width remains, down to zero.
    nameLabel.setBounds (line.removeFromLeft (200));
    line.removeFromLeft (10);
    ccLabel.setBounds (line.removeFromLeft (40));
    line.removeFromLeft (10);
    listenButton.setBounds (line.removeFromLeft (80));
    line.removeFromLeft (10);
    resetButton.setBounds (line.removeFromLeft (80));
}

void MappingRow::applyColours (const ThemeColours& colours)
{
    const auto c = [] (std::uint32_t argb) { return ThemeColours::colour (argb); };

    nameLabel.setColour (juce::Label::textColourId, c (colours.c1));
    ccLabel.setColour (juce::Label::textColourId, c (colours.c1));

    listenButton.setColour (juce::TextButton::buttonColourId, c (colours.c9));
    // While LISTEN is on, its body takes the border colour and its text the background colour c0,
    // the same as a selected preset slot in the panel.
    listenButton.setColour (juce::TextButton::buttonOnColourId, c (colours.c2));
    listenButton.setColour (juce::TextButton::textColourOffId, c (colours.c1));
    listenButton.setColour (juce::TextButton::textColourOnId, c (colours.c0));

    // RESET never stays toggled, so both its text colours are c1.
    resetButton.setColour (juce::TextButton::buttonColourId, c (colours.c9));
    resetButton.setColour (juce::TextButton::textColourOffId, c (colours.c1));
    resetButton.setColour (juce::TextButton::textColourOnId, c (colours.c1));
}
