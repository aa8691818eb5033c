#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

#include "ui/look/ThemeColours.h"

class KavrolAudioProcessor;

// The loaded sample's waveform with its numbered slice markers, the playing slice, the
// voice playheads and the time-stretch read heads. The markers are a copy given by the
// owner; every edit made with the mouse is only reported through the callbacks, and the
// owner pushes the resulting markers back with setSliceMarkers.
//
// Mouse: right click adds a marker, left drag moves an inner marker between its
// neighbours, left click plays the slice under the mouse, double click removes a marker,
// the wheel zooms (1 to 100) about the mouse and the middle button pans when zoomed in.
//
// Drawing: everything but the playheads (background, border, waveform, the playing
// slice and the markers) lives in a cached layer image. The layer is redrawn whole only
// when the peaks, size, zoom, markers or colours change, and in strips when the playing
// slice or the hovered marker changes; a paint copies it and draws the playheads over it.
// The setters repaint only what changed on screen: calling them with the values already
// shown (as the owner's timer does every tick) costs no repaint.
class WaveformDisplay : public juce::Component
{
public:
    WaveformDisplay();
    ~WaveformDisplay() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    //==== callbacks, set by the owner ========================================
    std::function<void (int index, float position)> onMarkerMoved;
    std::function<void (int slice)> onSliceClicked;
    std::function<void (int index)> onMarkerRemoved;
    std::function<void (float position)> onMarkerAdded;

    //==== operations for the owner (each repaints what it changed) ===========
    /** The audio to show (not owned; nullptr for none). Rebuilds the peak cache. */
    void setAudioBuffer (const juce::AudioBuffer<float>* newBuffer);
    void setSliceMarkers (const std::vector<float>& positions);
    void setPlaying (bool isPlaying);
    void setPrimaryPlayhead (float position1, bool active1, float position2, bool active2, float alpha1, float alpha2);
    void setSecondaryPlayhead (float position1, bool active1, float position2, bool active2, float alpha1, float alpha2);
    void setPlayheadPosition (float position);
    void setColourScheme (const ThemeColours& scheme);
    void rebuildPeakCache();

    //==== queries =============================================================
    /** First marker within 8 pixels of x (first and last included), else -1. */
    int getMarkerIndexAt (float x) const;
    /** Slice whose span holds the position at x, else -1. */
    int getSliceIndexAt (float x) const;
    float positionToX (float position) const;
    float xToPosition (float x) const;

    const std::vector<float>& getMarkers() const noexcept { return markers; }
    const std::vector<float>& getPeakCache() const noexcept { return peakCache; }
    float getZoom() const noexcept { return zoom; }
    float getViewStart() const noexcept { return viewStart; }
    int getHoverIndex() const noexcept { return hoverIndex; }
    int getDragIndex() const noexcept { return dragIndex; }
    /** How many times the whole layer has been drawn, and how many pixel columns were
        drawn into it in strips since the display was made (work counts for tests). */
    int getWholeLayerRenderCount() const noexcept { return wholeLayerRenders; }
    juce::int64 getLayerStripColumnCount() const noexcept { return layerStripColumns; }

    static constexpr float markerHitDistance = 8.0f;
    static constexpr float maxZoom = 100.0f;
    static constexpr const char* emptyText = "DROP AUDIO FILE OR LOAD SAMPLE";

private:
    // What the display shows over the waveform, as far as it decides which pixels change:
    // the columns of the playing slice and the four playheads as drawn.
    struct Overlay
    {
        int highlightFirst = -1, highlightLast = -1;   // columns, -1 when no slice is lit
        bool playheadDrawn[4] {};
        float playheadX[4] {};
        juce::uint8 playheadAlpha[4] {};
    };

    bool isInnerMarker (int index) const noexcept { return index > 0 && index < (int) markers.size() - 1; }
    Overlay computeOverlay() const;
    /** Repaints (and marks for redrawing in the layer) what differs between the overlay
        shown and the one the current state gives. */
    void showOverlayChanges();
    /** The layer must be drawn again whole: a new buffer, size, zoom, markers or colours. */
    void invalidateLayer();
    /** Part of the layer must be drawn again (and the screen there repainted). */
    void invalidateLayerArea (juce::Rectangle<int> area);
    juce::Rectangle<int> markerArea (int index) const;
    juce::Rectangle<int> highlightArea (int first, int last) const;
    juce::Rectangle<int> playheadStrip (float x) const;
    /** Brings the layer up to date for this scale of physical pixels to logical ones. */
    void updateLayer (float scale);
    /** Draws one part of the layer again, to the same pixels as drawing it whole. */
    void drawLayerStrip (juce::Rectangle<int> area, float scale);
    /** Draws everything but the playheads, clipped to area (in component coordinates). */
    void drawLayerContent (juce::Graphics&, juce::Rectangle<int> area) const;
    void drawPeakColumns (juce::Graphics&, int first, int last) const;
    void drawMarker (juce::Graphics&, int index) const;
    void drawPlayhead (juce::Graphics&, float position, juce::Colour colour, float alpha) const;

    const juce::AudioBuffer<float>* buffer = nullptr;
    std::vector<float> markers;
    float primaryPosition[2] { 0.0f, 0.0f };
    bool primaryActive[2] { false, false };
    float primaryAlpha[2] { 0.85f, 0.4f };
    float secondaryPosition[2] { 0.0f, 0.0f };
    bool secondaryActive[2] { false, false };
    float secondaryAlpha[2] { 0.7f, 0.35f };
    bool playing = false;
    int dragIndex = -1;
    int hoverIndex = -1;
    bool panning = false;
    float panStartX = 0.0f;
    float panStartViewStart = 0.0f;
    float zoom = 1.0f;
    float viewStart = 0.0f;
    std::vector<float> peakCache;
    int peakCacheWidth = 0;
    ThemeColours colours;

    Overlay shown;                    // the overlay the layer and the screen show
    juce::Image layer;                // background to markers, see the class comment
    juce::Image stripScratch;         // where parts of the layer are drawn before they go in
    static constexpr int stripMargin = 4;
    float layerScale = 1.0f;
    bool layerValid = false;
    juce::RectangleList<int> layerDirty;
    int wholeLayerRenders = 0;
    juce::int64 layerStripColumns = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WaveformDisplay)
};

// What the editor does with the display's marker edits. Each keeps the "numSlices"
// parameter equal to the engine's slice count: the engine may thin the list (boundaries
// closer than 50 ms of the sample merge), and the parameter's range ends at 128 slices,
// so the count is taken from the engine after the install, with suppressEvenReslice
// raised from before the install until the parameter has followed (otherwise the next
// audio block would re-slice evenly over the user's markers).
namespace SliceMarkerEdits
{
    /** The most slices the "numSlices" parameter can hold. */
    constexpr int maxSlices = 128;

    /** Adds a boundary at position (0..1, exclusive). Nothing happens with fewer than two
        boundaries or when the engine already has maxSlices slices. True when installed. */
    bool addMarker (KavrolAudioProcessor& processor, float position);

    /** Removes inner boundary index; the first and the last stay and at least one slice
        remains. True when installed. */
    bool removeMarker (KavrolAudioProcessor& processor, int index);

    /** Moves boundary index in place (clamped to 0..1, no sorting, no thinning) and
        re-bounds the voices; the slice count does not change. False for an unknown index. */
    bool moveMarker (KavrolAudioProcessor& processor, int index, float position);
}
