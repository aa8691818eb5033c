/*
 * Builds mouse events aimed at one component and paints that component into an offscreen image, so
 * tests can call its handlers directly and then check single pixels. render calls only the
 * component's own paint, so its children and any effects are not drawn.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Mouse events and pixel reading shared by the widget tests (header-only).
namespace widget_test
{
inline juce::MouseEvent mouseEvent (juce::Component& c, juce::Point<float> position, juce::ModifierKeys mods,
                                    bool dragged = false, juce::Point<float> downPosition = {}, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    // The event and originator are both c, and the event time and mouse-down time are both now.
    // downPosition defaults to the origin, so drag tests pass the real press point together with
    // dragged = true.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                             &c, &c, now, downPosition, now, clicks, dragged);
}

inline const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };
inline const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };
inline const juce::ModifierKeys middleButton { juce::ModifierKeys::middleButtonModifier };

// The component painted alone into an image of its size.
inline juce::Image render (juce::Component& c)
{
    // The image is cleared to transparent black, so a pixel that paint never touches reads
    // 0x00000000.
    juce::Image image (juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g (image);
    c.paint (g);
    return image;
}

inline juce::uint32 pixel (const juce::Image& image, int x, int y)
{
    // The colour is packed as 0xAARRGGBB, which lets tests compare it with hex literals.
    return image.getPixelAt (x, y).getARGB();
}
} // namespace widget_test
