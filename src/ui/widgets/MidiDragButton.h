#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class SliceEngine;

// A keyboard icon that is dragged out of the window to drop the current step sequence
// into another program as a Standard MIDI file. The file comes from the provider given at
// construction, asked once per mouse press, only after the mouse has moved.
//
// Colours: the body is drawn in juce::TextButton::buttonColourId and the outline and icon
// in juce::TextButton::textColourOffId, both set on this component by its owner.
class MidiDragButton : public juce::Component
{
public:
    using FileProvider = std::function<juce::File()>;

    explicit MidiDragButton (FileProvider provider);
    ~MidiDragButton() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override {}

    bool getIsHovered() const noexcept { return isHovered; }
    bool getIsPressed() const noexcept { return isPressed; }

    /** Starts the drag of one file out of the window. By default an external drag that lets
        the receiving program move the file; replaceable so the drag can be observed. */
    std::function<void (const juce::File&, juce::Component& source)> startExternalDrag;

private:
    FileProvider fileProvider;
    bool isHovered = false;
    bool isPressed = false;
    // Set once this press has been turned into a drag (or found nothing to drag). The
    // X11 drag is not modal, so mouseDrag keeps arriving while it runs.
    bool dragHandledThisPress = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiDragButton)
};

/** Writes the engine's current step sequence as "kavrol_sequence.mid" in this user's
    private folder inside the temporary folder and returns that file. Any file an earlier
    export left there is removed first; when nothing is written (no slices, no playable
    steps, a failed write) the returned File is empty (juce::File()) and no file remains.
    Message thread. */
juce::File createMidiSequenceFile (SliceEngine& engine);
