#include "ui/EditorTestFixture.h"

using namespace editor_test;

namespace
{
// Whether the framework's "which buttons are down now?" query says the left button is held,
// while the state tracked from the window's events says it is. No button is held on the
// virtual display, so a query of the server would say no, and clear the tracked press.
bool queryKeepsTheTrackedPress()
{
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys::currentModifiers.withFlags (juce::ModifierKeys::leftButtonModifier);
    const bool held = juce::ComponentPeer::getCurrentModifiersRealtime().isLeftButtonDown()
                      && juce::ModifierKeys::currentModifiers.isLeftButtonDown();
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys::currentModifiers.withoutMouseButtons();
    return held;
}
}

// Open menus and drag auto-repeat ask that query many times a second. Answered by the
// server, it overwrote the tracked buttons and made the next queued motion event take the
// server's buttons: on a lagging message thread, a press then landed where the pointer had
// been before it (a click on the close button fired LOAD at the next release).
TEST_F (EditorFixture, TheButtonsDownQueryAnswersFromTheWindowsOwnEvents)
{
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);
    pump (50);
    EXPECT_TRUE (queryKeepsTheTrackedPress()) << "the editor's window is shown";

    // Another window (a dialog, say) puts the framework's server query back; the next press
    // in any of the app's windows answers from the tracked state again.
    juce::Component dialog;
    dialog.setSize (50, 50);
    dialog.addToDesktop (0);
    dialog.setVisible (true);
    pump (50);
    const auto background = juce::Point<float> (3.0f, (float) editor->getHeight() - 3.0f);
    const auto now = (juce::int64) juce::Time::getMillisecondCounter();
    sendLeftButton (*peer, background, true, now);
    sendLeftButton (*peer, background, false, now + 20);
    pump (50);
    EXPECT_TRUE (queryKeepsTheTrackedPress()) << "after a press, with another window open";
    dialog.removeFromDesktop();

    // A menu's window is made while nobody presses (a key opens it): its timer asks at once.
    const auto windowsBefore = juce::Desktop::getInstance().getNumComponents();
    editor->playbackModeBox.showPopup();
    ASSERT_TRUE (pumpUntil ([&] { return juce::Desktop::getInstance().getNumComponents() > windowsBefore; }, 3000));
    EXPECT_TRUE (queryKeepsTheTrackedPress()) << "a menu is open";
    juce::PopupMenu::dismissAllActiveMenus();
    pump (50);
}
