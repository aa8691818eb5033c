/*
 * Tests the spinning overlay: it lets clicks through to what lies beneath, turns 0.15 radians on
 * each 50 ms tick and wraps below a full turn, strokes in white until given a colour scheme, and
 * stops its timer once hidden.
 */
#include <gtest/gtest.h>

#include "ui/widgets/SpinnerOverlay.h"
#include "WidgetTestSupport.h"

TEST (SpinnerOverlay, ClicksReachTheButtonBeneath)
{
    juce::Component parent;
    parent.setSize (200, 100);
    parent.setVisible (true);
    juce::TextButton button ("AUTO");
    SpinnerOverlay spinner;
    parent.addAndMakeVisible (button);
    // Added after the button, so the spinner lies on top of it and covers the same bounds.
    parent.addChildComponent (spinner);
    button.setBounds (20, 10, 80, 40);
    spinner.setBounds (button.getBounds());

    spinner.start();
    ASSERT_TRUE (spinner.isVisible());
    EXPECT_EQ (parent.getComponentAt (juce::Point<int> (60, 30)), &button);
    // Because hitTest refuses every point, getComponentAt passes over the spinner to the button.
    EXPECT_FALSE (spinner.hitTest (40, 20));
    // Stopped by hand, so no timer outlives the test.
    spinner.stopTimer();
}

TEST (SpinnerOverlay, StartsAtZeroAndTheAngleStaysBelowAFullTurn)
{
    SpinnerOverlay spinner;
    spinner.setSize (60, 30);
    spinner.start();
    EXPECT_EQ (spinner.getAngle(), 0.0f);
    EXPECT_TRUE (spinner.isTimerRunning());
    EXPECT_EQ (spinner.getTimerInterval(), 50);

    float previous = 0.0f;
    int wraps = 0;
    for (int i = 0; i < 2000; ++i)
    {
        // The callback is called directly, so no message loop or real time is needed.
        spinner.timerCallback();
        const float a = spinner.getAngle();
        ASSERT_GE (a, 0.0f) << i;
        ASSERT_LT (a, 6.2831855f) << i;
        // A smaller angle than the last one means the angle wrapped past a full turn.
        if (a < previous)
            ++wraps;
        previous = a;
    }
    // 0.15 per tick: one turn in about 42 ticks.
    EXPECT_NEAR (wraps, 2000 * 0.15 / 6.2831855, 1.0);
    spinner.stopTimer();
}

TEST (SpinnerOverlay, WhiteUntilGivenTheEditorsSchemeThenBlack)
{
    SpinnerOverlay spinner;
    spinner.setSize (40, 40);

    // Side 20 centred at (20, 20): the top edge of the unrotated square lies on y = 10.
    auto strokeColour = [&spinner]
    {
        const auto image = widget_test::render (spinner);
        return image.getPixelAt (20, 10);
    };

    EXPECT_EQ (strokeColour().getARGB(), 0xffffffffu);
    // A default-constructed ThemeColours is enough to switch the stroke to black.
    spinner.setColourScheme (ThemeColours {});
    EXPECT_EQ (strokeColour().getARGB(), 0xff000000u);
    // Nothing is filled.
    EXPECT_EQ (widget_test::render (spinner).getPixelAt (20, 20).getAlpha(), 0);
}

TEST (SpinnerOverlay, TurnsOnlyWhileItCanBeSeen)
{
    // An owner that only hides the spinner leaves no timer ticking behind it.
    SpinnerOverlay spinner;
    spinner.setSize (60, 30);
    spinner.start();
    ASSERT_TRUE (spinner.isTimerRunning());
    spinner.setVisible (false);
    EXPECT_FALSE (spinner.isTimerRunning());

    // start shows the spinner again and restarts its timer.
    spinner.start();
    EXPECT_TRUE (spinner.isTimerRunning());
    spinner.stopTimer();
}
