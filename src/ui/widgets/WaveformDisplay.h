#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <functional>
#include <vector>

#include "ui/look/ThemeColours.h"

// Placeholder until the waveform view lands: keeps what it is given, draws the background.
class WaveformDisplay : public juce::Component
{
public:
    WaveformDisplay() { setOpaque (true); }

    std::function<void (int, float)> onMarkerMoved;
    std::function<void (int)> onSliceClicked;
    std::function<void (int)> onMarkerRemoved;
    std::function<void (float)> onMarkerAdded;

    void setAudioBuffer (const juce::AudioBuffer<float>* b) { buffer = b; repaint(); }
    void setSliceMarkers (const std::vector<float>& positions) { markers = positions; repaint(); }
    void setPlaying (bool p) { playing = p; repaint(); }
    void setPrimaryPlayhead (float, bool, float, bool, float, float) { repaint(); }
    void setSecondaryPlayhead (float, bool, float, bool, float, float) { repaint(); }
    void setPlayheadPosition (float) { repaint(); }
    void setColourScheme (const ThemeColours& c) { colours = c; repaint(); }
    void rebuildPeakCache() {}

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (colours.c0)); }

    const juce::AudioBuffer<float>* buffer = nullptr;
    std::vector<float> markers;
    bool playing = false;
    ThemeColours colours;
};
