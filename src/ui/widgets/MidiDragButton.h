#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>

// Placeholder until the MIDI drag button lands.
class MidiDragButton : public juce::Component
{
public:
    explicit MidiDragButton (std::function<juce::File()> provider) : fileProvider (std::move (provider)) {}

    std::function<juce::File()> fileProvider;
};
