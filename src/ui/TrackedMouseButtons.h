#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Keeps the framework's "which mouse buttons are down now?" answer on the state tracked
// from the window's own events.
//
// On X11 the framework answers that question by asking the server for the pointer, writes
// the answer over the button state it tracks from the event queue, and marks that state
// stale, so that the next queued motion event takes the server's buttons as well. Open
// menus and drag auto-repeat ask many times a second. When the message thread lags behind
// its queue (a busy machine, a long repaint), a motion event from before a press is then
// handled with the button already down, at its old position: the press lands on whatever
// was under the pointer a moment earlier (LOAD, say), and fires at the later release.
//
// The tracked state needs no server query: a press made in one of the app's windows grabs
// the pointer, so its release always comes back as an event. Every window the framework
// makes puts the server query back, so the answer is set again when the owner's window
// appears, at every press in any of the app's windows, and when a menu's window is made
// (from the look-and-feel, before the menu's timer first asks).
class TrackedMouseButtons : private juce::MouseListener,
                            private juce::ComponentListener
{
public:
    // Watches `owner` (the editor) for the window it is shown in; create and destroy on the
    // message thread.
    explicit TrackedMouseButtons (juce::Component& owner);
    ~TrackedMouseButtons() override;

    // Makes the framework's query answer from the tracked state until the next window is made.
    static void answerFromTrackedState();

private:
    void mouseDown (const juce::MouseEvent&) override;
    void componentParentHierarchyChanged (juce::Component&) override;

    juce::Component& owner;

    JUCE_DECLARE_NON_COPYABLE (TrackedMouseButtons)
};
