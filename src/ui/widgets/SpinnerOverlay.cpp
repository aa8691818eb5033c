#include "ui/widgets/SpinnerOverlay.h"

SpinnerOverlay::SpinnerOverlay()
{
    // Until the owner hands over its scheme the spinner draws white.
    colours.flag = 1;
    setInterceptsMouseClicks (false, false);
}

void SpinnerOverlay::start()
{
    angle = 0.0f;
    startTimer (tickMs);
    setVisible (true);
    repaint();
}

void SpinnerOverlay::setColourScheme (const ThemeColours& scheme)
{
    colours = scheme;
    if (isVisible())
        repaint();
}

void SpinnerOverlay::visibilityChanged()
{
    if (! isVisible())
        stopTimer();
}

void SpinnerOverlay::timerCallback()
{
    if (! isVisible())
    {
        stopTimer();
        return;
    }

    // A whole turn is taken off at the turn itself, so the angle always stays below it.
    angle += stepPerTick;
    if (angle >= fullTurn)
        angle -= fullTurn;
    repaint();
}

void SpinnerOverlay::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float h = (float) getHeight();
    const float side = std::min (w, h) * 0.5f;

    juce::Path square;
    square.addRectangle (-side * 0.5f, -side * 0.5f, side, side);
    square.applyTransform (juce::AffineTransform::rotation (angle).translated (w * 0.5f, h * 0.5f));

    g.setColour (juce::Colour (colours.flag != 0 ? 0xffffffffu : 0xff000000u));
    g.strokePath (square, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
