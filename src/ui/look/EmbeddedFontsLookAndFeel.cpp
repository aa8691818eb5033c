/*
 * Installs this look-and-feel as the default for as long as it exists, and gives fonts the
 * embedded faces before the framework's own lookup. Popup menus are pointed at the tracked
 * mouse-button state before the standard window setup runs.
 */
#include "ui/look/EmbeddedFontsLookAndFeel.h"

#include "ui/TrackedMouseButtons.h"
#include "ui/look/CustomFont.h"

EmbeddedFontsLookAndFeel::EmbeddedFontsLookAndFeel()
    : previousDefault (&juce::LookAndFeel::getDefaultLookAndFeel())
{
    if (auto regular = CustomFont::getTypefaceCache()->regular)
        setDefaultSansSerifTypeface (regular);

    juce::LookAndFeel::setDefaultLookAndFeel (this);
    // Faces looked up under the previous default must be looked up again.
    juce::Typeface::clearTypefaceCache();
}

EmbeddedFontsLookAndFeel::~EmbeddedFontsLookAndFeel()
{
    // Only when this is still the default: if another look-and-feel has replaced it since, that
    // one stays in place.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == this)
    {
        juce::LookAndFeel::setDefaultLookAndFeel (previousDefault.get());
        juce::Typeface::clearTypefaceCache();
    }
}

juce::Typeface::Ptr EmbeddedFontsLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    if (auto face = CustomFont::findEmbeddedTypeface (font))
        return face;

    // Reached when findEmbeddedTypeface names no embedded face for the font.
    return juce::LookAndFeel_V4::getTypefaceForFont (font);
}

void EmbeddedFontsLookAndFeel::preparePopupMenuWindow (juce::Component& menuWindow)
{
    TrackedMouseButtons::answerFromTrackedState();
    juce::LookAndFeel_V4::preparePopupMenuWindow (menuWindow);
}
