#include <gtest/gtest.h>

#include "TempFolder.h"
#include "WidgetTestSupport.h"
#include "processor/KavrolAudioProcessor.h"
#include "ui/widgets/WaveformDisplay.h"

#include <cmath>
#include <functional>
#include <iterator>

namespace
{
using widget_test::leftButton;
using widget_test::middleButton;
using widget_test::mouseEvent;
using widget_test::rightButton;

constexpr int viewWidth = 820;
constexpr int viewHeight = 150;

std::vector<float> evenPositions (int slices)
{
    std::vector<float> p;
    for (int i = 0; i <= slices; ++i)
        p.push_back ((float) i / (float) slices);
    return p;
}

juce::AudioBuffer<float> quietSine (int frames, float level = 0.5f)
{
    juce::AudioBuffer<float> b (1, frames);
    for (int i = 0; i < frames; ++i)
        b.setSample (0, i, level * std::sin ((float) i * 0.05f));
    return b;
}

void click (WaveformDisplay& d, float x, juce::ModifierKeys mods)
{
    d.mouseDown (mouseEvent (d, { x, 60 }, mods));
    d.mouseUp (mouseEvent (d, { x, 60 }, {}));
}

void wheel (WaveformDisplay& d, float x, float deltaY)
{
    juce::MouseWheelDetails w {};
    w.deltaY = deltaY;
    d.mouseWheelMove (mouseEvent (d, { x, 60 }, {}), w);
}

// The view alone: a 2 s sample at 44.1 kHz in 8 even slices, in the editor's 820 x 150.
class WaveformViewTest : public ::testing::Test
{
protected:
    juce::AudioBuffer<float> sample = quietSine (88200);
    WaveformDisplay view;
    std::vector<std::pair<int, float>> moved;
    std::vector<int> clicked, removed;
    std::vector<float> added;

    void SetUp() override
    {
        view.setSize (viewWidth, viewHeight);
        view.setAudioBuffer (&sample);
        view.setSliceMarkers (evenPositions (8));
        view.onMarkerMoved = [this] (int i, float p) { moved.emplace_back (i, p); };
        view.onSliceClicked = [this] (int s) { clicked.push_back (s); };
        view.onMarkerRemoved = [this] (int i) { removed.push_back (i); };
        view.onMarkerAdded = [this] (float p) { added.push_back (p); };
    }
};
} // namespace

TEST_F (WaveformViewTest, MarkersOfEightSlicesAreDrawnEvery102AndAHalfPixels)
{
    view.setColourScheme (ThemeColours {});
    const ThemeColours scheme;
    const auto image = widget_test::render (view);

    for (int i = 1; i < 8; ++i)
    {
        const float x = view.positionToX ((float) i / 8.0f);
        EXPECT_NEAR (x, 102.5f * (float) i, 0.01f) << i;
        const int xi = (int) x;
        // The numbered box spans xi - 6 .. xi + 6 and rows 2 .. 13; its corners hold no digit.
        EXPECT_EQ (widget_test::pixel (image, xi - 6, 2), scheme.c4) << i;
        EXPECT_EQ (widget_test::pixel (image, xi + 6, 13), scheme.c4) << i;
        EXPECT_NE (widget_test::pixel (image, xi - 8, 8), scheme.c4) << i;
        EXPECT_NE (widget_test::pixel (image, xi + 8, 8), scheme.c4) << i;

        // The number itself is white on the box with this scheme.
        bool brightDigit = false;
        for (int y = 3; y < 13; ++y)
            for (int dx = -5; dx <= 5; ++dx)
            {
                const auto c = image.getPixelAt (xi + dx, y);
                brightDigit = brightDigit || (c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200);
            }
        EXPECT_TRUE (brightDigit) << i;
    }

    // The first and the last boundary are not drawn.
    for (int x : { 3, 5, viewWidth - 5, viewWidth - 3 })
        EXPECT_NE (widget_test::pixel (image, x, 8), scheme.c4) << x;
}

TEST_F (WaveformViewTest, MarkerHitTestWithinEightPixels)
{
    struct Case { float x; int expected; };
    const Case cases[] = {
        { 0.0f, 0 },   { 7.9f, 0 },    { 8.1f, -1 },  { 94.6f, 1 },  { 94.4f, -1 },
        { 102.5f, 1 }, { 110.4f, 1 },  { 110.6f, -1 }, { 717.5f, 7 }, { 812.1f, 8 },
        { 811.9f, -1 }, { 820.0f, 8 }, { 51.0f, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (view.getMarkerIndexAt (c.x), c.expected) << c.x;

    EXPECT_EQ (view.getSliceIndexAt (51.0f), 0);
    EXPECT_EQ (view.getSliceIndexAt (819.0f), 7);
    EXPECT_EQ (view.getSliceIndexAt (820.0f), -1);
}

TEST_F (WaveformViewTest, MouseButtonsReportTheirEdits)
{
    // Left click between markers plays that slice; near the first or last marker nothing.
    click (view, 51.0f, leftButton);
    click (view, 4.0f, leftButton);
    click (view, 816.0f, leftButton);
    EXPECT_EQ (clicked, (std::vector<int> { 0 }));

    // The middle button at zoom 1 is the primary button.
    click (view, 160.0f, middleButton);
    EXPECT_EQ (clicked, (std::vector<int> { 0, 1 }));

    // Right click adds, except on a marker (5 px away counts as on it) and never at 0 or 1.
    click (view, 51.0f, rightButton);
    click (view, 97.5f, rightButton);
    click (view, 2.0f, rightButton);
    ASSERT_EQ (added.size(), 1u);
    EXPECT_NEAR (added[0], 51.0f / 820.0f, 1e-6f);
    EXPECT_EQ (clicked.size(), 2u);

    // Double click on any marker reports it; the editor decides what may go.
    view.mouseDoubleClick (mouseEvent (view, { 410.0f, 60 }, leftButton, false, {}, 2));
    view.mouseDoubleClick (mouseEvent (view, { 1.0f, 60 }, leftButton, false, {}, 2));
    view.mouseDoubleClick (mouseEvent (view, { 250.0f, 60 }, leftButton, false, {}, 2));
    EXPECT_EQ (removed, (std::vector<int> { 4, 0 }));
    EXPECT_TRUE (moved.empty());
}

TEST_F (WaveformViewTest, DraggedMarkerStopsExactlyOnItsNeighbours)
{
    view.mouseDown (mouseEvent (view, { 310.0f, 60 }, leftButton));
    ASSERT_EQ (view.getDragIndex(), 3);
    EXPECT_TRUE (clicked.empty());

    view.mouseDrag (mouseEvent (view, { 280.0f, 60 }, leftButton, true, { 310, 60 }));
    EXPECT_NEAR (view.getMarkers()[3], 280.0f / 820.0f, 1e-6f);

    view.mouseDrag (mouseEvent (view, { 100.0f, 60 }, leftButton, true, { 310, 60 }));
    EXPECT_EQ (view.getMarkers()[3], view.getMarkers()[2]);
    EXPECT_EQ (moved.back(), std::make_pair (3, 0.25f));

    view.mouseDrag (mouseEvent (view, { 700.0f, 60 }, leftButton, true, { 310, 60 }));
    EXPECT_EQ (moved.back(), std::make_pair (3, 0.5f));
    view.mouseUp (mouseEvent (view, { 700.0f, 60 }, {}));
    EXPECT_EQ (view.getDragIndex(), -1);

    // The first and the last boundary never drag.
    view.mouseDown (mouseEvent (view, { 2.0f, 60 }, leftButton));
    EXPECT_EQ (view.getDragIndex(), -1);
    view.mouseDrag (mouseEvent (view, { 50.0f, 60 }, leftButton, true, { 2, 60 }));
    EXPECT_EQ (moved.size(), 3u);
}

TEST_F (WaveformViewTest, HoverOnlyOnInnerMarkers)
{
    view.mouseMove (mouseEvent (view, { 205.0f, 60 }, {}));
    EXPECT_EQ (view.getHoverIndex(), 2);
    view.mouseMove (mouseEvent (view, { 3.0f, 60 }, {}));
    EXPECT_EQ (view.getHoverIndex(), -1);
    view.mouseMove (mouseEvent (view, { 205.0f, 60 }, {}));
    view.mouseExit (mouseEvent (view, { 205.0f, 60 }, {}));
    EXPECT_EQ (view.getHoverIndex(), -1);
}

TEST_F (WaveformViewTest, OneWheelNotchZoomsAboutTheMouse)
{
    const float x = 300.0f;
    const float before = view.xToPosition (x);
    wheel (view, x, 50.0f / 256.0f); // one notch as X11 reports it

    EXPECT_NEAR (view.getZoom(), 1.0977f, 0.0001f);
    EXPECT_NEAR (view.xToPosition (x), before, 1e-5f);

    // Zoom stays within 1 to 100 and the view within the sample.
    wheel (view, 800.0f, 400.0f);
    EXPECT_EQ (view.getZoom(), 100.0f);
    EXPECT_LE (view.getViewStart(), 1.0f - 1.0f / 100.0f);
    wheel (view, 10.0f, -1.9f);
    wheel (view, 10.0f, -1.9f);
    wheel (view, 10.0f, -1.9f);
    EXPECT_EQ (view.getZoom(), 1.0f);
    EXPECT_EQ (view.getViewStart(), 0.0f);
}

TEST_F (WaveformViewTest, MiddleDragPansWhenZoomedIn)
{
    wheel (view, 0.0f, 2.0f); // zoom 2 from the left edge
    ASSERT_EQ (view.getZoom(), 2.0f);
    ASSERT_EQ (view.getViewStart(), 0.0f);

    view.mouseDown (mouseEvent (view, { 400.0f, 60 }, middleButton));
    view.mouseDrag (mouseEvent (view, { 318.0f, 60 }, middleButton, true, { 400, 60 }));
    EXPECT_NEAR (view.getViewStart(), 82.0f / 820.0f / 2.0f, 1e-6f);
    view.mouseDrag (mouseEvent (view, { -5000.0f, 60 }, middleButton, true, { 400, 60 }));
    EXPECT_EQ (view.getViewStart(), 0.5f);
    view.mouseUp (mouseEvent (view, { 0, 60 }, {}));
    EXPECT_TRUE (clicked.empty());
    EXPECT_TRUE (moved.empty());
}

TEST_F (WaveformViewTest, PeakCacheHoldsOnePeakPerColumn)
{
    juce::AudioBuffer<float> spikes (2, 8200);
    spikes.clear();
    spikes.setSample (1, 4100, -0.9f); // column 410 at zoom 1
    view.setAudioBuffer (&spikes);

    const auto& cache = view.getPeakCache();
    ASSERT_EQ (cache.size(), (size_t) viewWidth);
    EXPECT_FLOAT_EQ (cache[410], 0.9f);
    EXPECT_EQ (std::count (cache.begin(), cache.end(), 0.0f), viewWidth - 1);

    // Zoomed so far that a column covers less than a sample: many columns are empty.
    wheel (view, 410.0f, 400.0f);
    const auto zeros = std::count (view.getPeakCache().begin(), view.getPeakCache().end(), 0.0f);
    EXPECT_GT (zeros, viewWidth / 2);
}

TEST_F (WaveformViewTest, EmptyViewShowsItsTextCentredInTheSchemesColours)
{
    view.setAudioBuffer (nullptr);
    // Before the editor's scheme arrives: grey text on black.
    const auto unthemed = widget_test::render (view);
    EXPECT_EQ (widget_test::pixel (unthemed, 20, 20), 0xff000000u);
    EXPECT_EQ (widget_test::pixel (unthemed, 0, 50), 0xffffffffu);

    view.setColourScheme (ThemeColours {});
    const auto image = widget_test::render (view);

    const juce::Colour background (0xff1d2025), text (0xfffdf4b2);
    int left = viewWidth, right = -1, top = viewHeight, bottom = -1, strong = 0;
    for (int y = 4; y < viewHeight - 4; ++y)
        for (int x = 4; x < viewWidth - 4; ++x)
        {
            const auto c = image.getPixelAt (x, y);
            if (c == background)
                continue;
            left = std::min (left, x); right = std::max (right, x);
            top = std::min (top, y); bottom = std::max (bottom, y);
            // Text pixels lie between the two colours; some reach the text colour itself.
            if (std::abs (c.getRed() - text.getRed()) < 24 && std::abs (c.getGreen() - text.getGreen()) < 24
                && std::abs (c.getBlue() - text.getBlue()) < 24)
                ++strong;
        }

    ASSERT_GE (right, 0) << "no text drawn";
    EXPECT_GT (strong, 20);
    EXPECT_NEAR ((left + right) / 2.0, viewWidth / 2.0, 3.0);
    EXPECT_NEAR ((top + bottom) / 2.0, viewHeight / 2.0, 3.0);
    EXPECT_LT (bottom - top, 16);
    EXPECT_EQ (image.getPixelAt (20, 20), background);
    EXPECT_EQ (image.getPixelAt (0, 50), text); // the border
}

TEST_F (WaveformViewTest, EmptyPeakCacheIsNeverIndexed)
{
    // The buffer fills after it was handed over, before any rebuild: the cache is empty
    // while the slice under the playhead is highlighted.
    juce::AudioBuffer<float> later;
    view.setAudioBuffer (&later);
    ASSERT_TRUE (view.getPeakCache().empty());
    later.setSize (1, 4000);
    later.clear();
    view.setPlaying (true);
    view.setPrimaryPlayhead (0.3f, true, 0.0f, false, 0.85f, 0.4f);
    const auto image = widget_test::render (view);
    EXPECT_EQ (image.getWidth(), viewWidth);
}

TEST_F (WaveformViewTest, PlayingSliceAndPlayheadsAreDrawn)
{
    view.setColourScheme (ThemeColours {});
    view.setPlaying (true);
    // Main voice in slice 2 at 0.3 (x 246), read head at 0.6 (x 492); a fading voice at 1.0 is not drawn.
    view.setPrimaryPlayhead (0.3f, true, 1.0f, true, 1.0f, 1.0f);
    view.setSecondaryPlayhead (0.6f, true, 0.0f, true, 1.0f, 1.0f);
    const auto image = widget_test::render (view);

    EXPECT_EQ (widget_test::pixel (image, 246, 140), 0xfffdf4b2u);
    EXPECT_EQ (widget_test::pixel (image, 492, 140), 0xffffff00u);
    EXPECT_EQ (widget_test::pixel (image, 700, 140), 0xff1d2025u);

    // The playing slice's waveform is darker with the editor's scheme (flag clear).
    const auto highlighted = ThemeColours::colour (0xfffdf4b2).getARGB();
    const juce::uint32 darker = 0xff000000u | ((juce::uint32) (int) (0xfd * 0.6666667f) << 16)
                              | ((juce::uint32) (int) (0xf4 * 0.6666667f) << 8) | (juce::uint32) (int) (0xb2 * 0.6666667f);
    EXPECT_EQ (widget_test::pixel (image, 230, 75), darker);
    EXPECT_EQ (widget_test::pixel (image, 160, 75), highlighted);

    view.setPlaying (false);
    const auto stopped = widget_test::render (view);
    EXPECT_EQ (widget_test::pixel (stopped, 230, 75), highlighted);
    EXPECT_NE (widget_test::pixel (stopped, 492, 140), 0xffffff00u);

    // A head exactly at the start or the end of the sample is not drawn over the edge.
    struct Row { float position; int x; };
    for (const auto& row : { Row { 0.0f, 0 }, Row { 0.0f, 1 }, Row { 1.0f, viewWidth - 1 }, Row { 1.0f, viewWidth - 2 } })
    {
        view.setSecondaryPlayhead (row.position, true, row.position, true, 1.0f, 1.0f);
        EXPECT_NE (widget_test::pixel (widget_test::render (view), row.x, 140), 0xffffff00u) << row.position;
    }
}

namespace
{
bool sameImage (const juce::Image& a, const juce::Image& b, juce::String& firstDifference)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
            {
                firstDifference = "(" + juce::String (x) + ", " + juce::String (y) + "): "
                                + a.getPixelAt (x, y).toDisplayString (true) + " instead of "
                                + b.getPixelAt (x, y).toDisplayString (true);
                return false;
            }
    return true;
}
} // namespace

TEST_F (WaveformViewTest, DrawingFromItsCacheGivesThePictureOfAFreshViewAfterEachChange)
{
    // Each change is made to the view (painted after every one, so its cached layer is
    // updated in strips) and replayed from the start on a fresh view painted once: the
    // two pictures must be the same to the pixel.
    ThemeColours light;
    light.flag = 1;
    light.c0 = 0xff202830;
    light.c3 = 0xff60a0e0;
    light.c4 = 0xffe0e0e0;

    using Change = std::function<void (WaveformDisplay&)>;
    const std::pair<const char*, Change> changes[] = {
        { "editor scheme", [] (WaveformDisplay& v) { v.setColourScheme (ThemeColours {}); } },
        { "playing in slice 2", [] (WaveformDisplay& v) { v.setPlaying (true); v.setPrimaryPlayhead (0.3f, true, 0.1f, true, 0.85f, 0.4f); } },
        { "read heads", [] (WaveformDisplay& v) { v.setSecondaryPlayhead (0.6f, true, 0.62f, true, 0.7f, 0.1f); } },
        { "same slice, moved", [] (WaveformDisplay& v) { v.setPrimaryPlayhead (0.33f, true, 0.0f, false, 0.5f, 0.4f); } },
        { "slice 5", [] (WaveformDisplay& v) { v.setPrimaryPlayhead (0.66f, true, 0.0f, false, 0.85f, 0.4f); } },
        { "hover marker 3", [] (WaveformDisplay& v) { v.mouseMove (mouseEvent (v, { 308.0f, 60 }, {})); } },
        { "hover marker 4", [] (WaveformDisplay& v) { v.mouseMove (mouseEvent (v, { 409.0f, 60 }, {})); } },
        { "hover off", [] (WaveformDisplay& v) { v.mouseExit (mouseEvent (v, { 409.0f, 60 }, {})); } },
        { "marker 5 dragged into slice 4", [] (WaveformDisplay& v)
          {
              v.mouseDown (mouseEvent (v, { 512.5f, 60 }, leftButton));
              v.mouseDrag (mouseEvent (v, { 470.0f, 60 }, leftButton, true, { 512.5f, 60 }));
              v.mouseUp (mouseEvent (v, { 470.0f, 60 }, {}));
          } },
        { "slice 4 (now narrower)", [] (WaveformDisplay& v) { v.setPrimaryPlayhead (0.52f, true, 0.0f, false, 0.85f, 0.4f); } },
        { "markers replaced", [] (WaveformDisplay& v) { v.setSliceMarkers (evenPositions (5)); } },
        { "zoomed", [] (WaveformDisplay& v) { wheel (v, 300.0f, 1.0f); } },
        { "panned", [] (WaveformDisplay& v)
          {
              v.mouseDown (mouseEvent (v, { 400.0f, 60 }, middleButton));
              v.mouseDrag (mouseEvent (v, { 330.0f, 60 }, middleButton, true, { 400, 60 }));
              v.mouseUp (mouseEvent (v, { 330.0f, 60 }, {}));
          } },
        { "light scheme", [light] (WaveformDisplay& v) { v.setColourScheme (light); } },
        { "slice 1 at the view's edge", [] (WaveformDisplay& v) { v.setPrimaryPlayhead (0.25f, true, 0.0f, false, 0.85f, 0.4f); } },
        { "stopped", [] (WaveformDisplay& v) { v.setPlaying (false); } },
    };

    for (size_t done = 0; done < std::size (changes); ++done)
    {
        changes[done].second (view);
        const auto cached = widget_test::render (view);

        WaveformDisplay fresh;
        fresh.setSize (viewWidth, viewHeight);
        fresh.setAudioBuffer (&sample);
        fresh.setSliceMarkers (evenPositions (8));
        for (size_t i = 0; i <= done; ++i)
            changes[i].second (fresh);
        const auto reference = widget_test::render (fresh);

        juce::String difference;
        EXPECT_TRUE (sameImage (cached, reference, difference)) << "after " << changes[done].first << ": " << difference;
    }
}

TEST_F (WaveformViewTest, TheCachedLayerIsRedrawnOnlyWhereThePictureChanged)
{
    view.setColourScheme (ThemeColours {});
    view.setPlaying (true);
    view.setPrimaryPlayhead (0.3f, true, 0.0f, false, 0.85f, 0.4f);
    widget_test::render (view);
    const int whole = view.getWholeLayerRenderCount();
    const auto strips = view.getLayerStripColumnCount();
    ASSERT_EQ (whole, 1);

    // Playheads moving within the playing slice, or told what they already show, cost
    // the layer nothing.
    for (float p : { 0.31f, 0.32f, 0.32f, 0.33f })
    {
        view.setPlaying (true);
        view.setPrimaryPlayhead (p, true, 0.0f, false, 0.85f, 0.4f);
        view.setSecondaryPlayhead (0.0f, false, 0.0f, false, 0.7f, 0.1f);
        widget_test::render (view);
    }
    EXPECT_EQ (view.getWholeLayerRenderCount(), whole);
    EXPECT_EQ (view.getLayerStripColumnCount(), strips);

    // The playing slice moving on redraws the columns of the two slices (102.5 px each)
    // and a small margin, not the whole width.
    view.setPrimaryPlayhead (0.4f, true, 0.0f, false, 0.85f, 0.4f);
    widget_test::render (view);
    EXPECT_EQ (view.getWholeLayerRenderCount(), whole);
    const auto redrawn = view.getLayerStripColumnCount() - strips;
    EXPECT_GE (redrawn, 2 * 102);
    EXPECT_LE (redrawn, 2 * 112);

    // New markers redraw it whole once; the same markers again, nothing.
    view.setSliceMarkers (evenPositions (4));
    widget_test::render (view);
    view.setSliceMarkers (evenPositions (4));
    widget_test::render (view);
    EXPECT_EQ (view.getWholeLayerRenderCount(), whole + 1);
}

//==============================================================================
namespace
{
// The view wired to a processor the way the editor wires it, on a sample loaded into the
// engine, with "numSlices" matching and the audio callback run once.
class MarkerEditsTest : public ::testing::Test
{
protected:
    SliceFolderSandbox sandbox { "kavrol-marker-edits-" };
    KavrolAudioProcessor processor;
    SliceEngine& engine = processor.sliceEngine;
    WaveformDisplay view;

    void load (const juce::AudioBuffer<float>& sample, double rate, int slices)
    {
        processor.stopTimer();
        engine.loadSample (sample, rate);
        engine.setEvenSlices (slices);
        processor.syncNumSlicesParameterToEngine();
        processor.setRateAndBufferSizeDetails (44100.0, 512);
        processor.prepareToPlay (44100.0, 512);
        processor.parameterChangeQueue.drain();
        runBlock();

        view.setSize (viewWidth, viewHeight);
        view.setAudioBuffer (&engine.currentBuffer);
        view.setSliceMarkers (engine.getSlicePositions());
        view.onMarkerAdded = [this] (float p)
        {
            if (SliceMarkerEdits::addMarker (processor, p))
                view.setSliceMarkers (engine.getSlicePositions());
        };
        view.onMarkerRemoved = [this] (int i)
        {
            if (SliceMarkerEdits::removeMarker (processor, i))
                view.setSliceMarkers (engine.getSlicePositions());
        };
        view.onMarkerMoved = [this] (int i, float p) { SliceMarkerEdits::moveMarker (processor, i, p); };
    }

    void runBlock()
    {
        juce::AudioBuffer<float> out (2, 512);
        juce::MidiBuffer midi;
        processor.processBlock (out, midi);
        processor.parameterChangeQueue.drain();
    }

    int numSlicesParameter() const { return (int) processor.getRawParameter ("numSlices"); }

    // "numSlices" equals the engine's count, and the next block leaves the positions alone.
    void expectConsistentAfterNextBlock (const char* what)
    {
        const auto positions = engine.getSlicePositions();
        EXPECT_EQ (numSlicesParameter(), engine.getNumSlices()) << what;
        EXPECT_EQ ((int) positions.size() - 1, engine.getNumSlices()) << what;
        EXPECT_FALSE (processor.getSuppressEvenReslice()) << what;
        runBlock();
        EXPECT_EQ (engine.getSlicePositions(), positions) << what;
        EXPECT_EQ (view.getMarkers(), positions) << what;
    }
};
} // namespace

TEST_F (MarkerEditsTest, AddMoveRemoveKeepTheSliceCount)
{
    load (quietSine (88200), 44100.0, 8);

    click (view, 51.0f, rightButton);
    EXPECT_EQ (engine.getNumSlices(), 9);
    expectConsistentAfterNextBlock ("add");

    view.mouseDoubleClick (mouseEvent (view, { view.positionToX (engine.getSlicePositions()[1]), 60 }, leftButton, false, {}, 2));
    EXPECT_EQ (engine.getNumSlices(), 8);
    EXPECT_EQ (engine.getSlicePositions(), evenPositions (8));
    expectConsistentAfterNextBlock ("remove");

    // The first and the last boundary are not removed.
    view.mouseDoubleClick (mouseEvent (view, { 1.0f, 60 }, leftButton, false, {}, 2));
    view.mouseDoubleClick (mouseEvent (view, { 819.0f, 60 }, leftButton, false, {}, 2));
    EXPECT_EQ (engine.getNumSlices(), 8);
}

TEST_F (MarkerEditsTest, RightClickWithin50MsOfAMarkerKeepsTheCountTheEngineKeeps)
{
    load (quietSine (88200), 44100.0, 8); // 50 ms is 20.5 px of 820

    click (view, 97.5f, rightButton); // 5 px from marker 1: on the marker, nothing added
    EXPECT_EQ (engine.getSlicePositions(), evenPositions (8));
    expectConsistentAfterNextBlock ("5 px");

    click (view, 90.0f, rightButton); // 12.5 px (30 ms) from marker 1: the engine thins
    EXPECT_EQ (engine.getNumSlices(), 8);
    EXPECT_NEAR (engine.getSlicePositions()[1], 90.0f / 820.0f, 1e-6f);
    expectConsistentAfterNextBlock ("12.5 px");
}

TEST_F (MarkerEditsTest, NoSliceBeyond128)
{
    // 20 s at 8 kHz: 128 slices of 156 ms, so a boundary in the middle of one survives thinning.
    load (quietSine (160000), 8000.0, 127);
    wheel (view, 0.0f, 18.0f); // zoom 10: a slice is about 65 px wide
    ASSERT_EQ (view.getZoom(), 10.0f);

    const float middleOfSlice0 = view.positionToX (0.5f / 127.0f);
    click (view, middleOfSlice0, rightButton);
    ASSERT_EQ (engine.getNumSlices(), 128);
    expectConsistentAfterNextBlock ("128th");

    const auto before = engine.getSlicePositions();
    click (view, view.positionToX ((before[2] + before[3]) * 0.5f), rightButton);
    EXPECT_EQ (engine.getSlicePositions(), before);
    EXPECT_EQ (numSlicesParameter(), 128);
    expectConsistentAfterNextBlock ("129th");
}

TEST_F (MarkerEditsTest, MarkersDraggedTogetherStayAtTheNextBlock)
{
    load (quietSine (88200), 44100.0, 8);

    view.mouseDown (mouseEvent (view, { 307.5f, 60 }, leftButton));
    view.mouseDrag (mouseEvent (view, { 150.0f, 60 }, leftButton, true, { 307.5f, 60 }));
    view.mouseUp (mouseEvent (view, { 150.0f, 60 }, {}));

    const auto positions = engine.getSlicePositions();
    ASSERT_EQ (positions.size(), 9u);
    EXPECT_EQ (positions[3], positions[2]);
    EXPECT_EQ (numSlicesParameter(), 8);
    runBlock();
    EXPECT_EQ (engine.getSlicePositions(), positions);
    EXPECT_EQ (engine.getNumSlices(), 8);
}
