#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The application's default look-and-feel while an instance exists: LookAndFeel_V4 with the
// regular monospace face as its default sans-serif face, and a typeface lookup that keeps
// text in the embedded faces when a font's bold or italic style is changed.
//
// JUCE 7 drops the typeface of a Font made from an in-memory typeface as soon as its style
// flags change, and then asks the default look-and-feel for a face by name and style; the
// system knows nothing of the embedded faces, so without this lookup such text would fall
// back to another face or draw nothing.
//
// Construction makes it the default look-and-feel; destruction restores the previous one.
// Create and destroy it on the message thread (the editor owns one for its lifetime).
class EmbeddedFontsLookAndFeel : public juce::LookAndFeel_V4
{
public:
    EmbeddedFontsLookAndFeel();
    ~EmbeddedFontsLookAndFeel() override;

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    // A menu's window has just been made, which puts back the framework's server query for
    // the mouse buttons; the menu's timer asks that query from now on.
    void preparePopupMenuWindow (juce::Component& menuWindow) override;

private:
    juce::WeakReference<juce::LookAndFeel> previousDefault;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EmbeddedFontsLookAndFeel)
};
