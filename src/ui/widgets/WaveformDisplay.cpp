/*
 * Draws a sample as one peak column per pixel, with its slice markers, the lit playing slice and
 * up to four playheads, and turns mouse gestures into the owner's callbacks. rebuildPeakCache
 * fills the per-pixel peaks, then marks the cached layer stale; paint calls updateLayer, which
 * redraws the layer whole or only its dirty strips through drawLayerContent, then draws the
 * playheads straight onto the screen. The playhead setters all go through showOverlayChanges,
 * which compares computeOverlay with the stored shown overlay and repaints only the pixels that
 * differ. SliceMarkerEdits turns the display's edit callbacks into changes on the processor.
 */
#include "ui/widgets/WaveformDisplay.h"

#include "processor/KavrolAudioProcessor.h"
#include "ui/look/CustomFont.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Towards white: each of red, green and blue becomes 255 - (255 - v) * f, truncated.
juce::Colour lighter (std::uint32_t argb, float f)
{
    return juce::Colour (ThemeColours::lighten (argb, f));
}

// Towards black: each of red, green and blue becomes v * f, truncated.
juce::Colour darker (std::uint32_t argb, float f)
{
    const juce::Colour c (argb);
    // The int cast truncates, and f in 0..1 keeps each channel in 0..255: v = 200 with f =
    // 0.71428573 gives 142.857, so 142.
    auto channel = [f] (juce::uint8 v) { return (juce::uint8) (int) ((float) v * f); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}

// Maps a 0..1 alpha to a byte, with 0.85 giving 216.75, rounded to 217.
juce::uint8 alphaByte (float alpha)
{
    // The negated test also sends NaN to 0, not only zero and negative values.
    if (! (alpha > 0.0f))
        return 0;
    if (alpha >= 1.0f)
        return 255;
    return (juce::uint8) juce::roundToInt (alpha * 255.0f);
}
} // namespace

WaveformDisplay::WaveformDisplay()
{
    // The colours drawn until the owner gives its scheme.
    colours.flag = 1;
    colours.c0 = 0xff000000;
    colours.c2 = 0xffffffff;
    colours.c3 = 0xff808080;
    colours.c4 = 0xffffffff;
    colours.c6 = 0xffffffff;
    colours.c8 = 0xff3a3a3a;

    // Both branches of paint cover the whole bounds with colours.c0, so nothing behind the
    // component needs drawing.
    setOpaque (true);
}

WaveformDisplay::~WaveformDisplay() = default;

//==============================================================================
void WaveformDisplay::setAudioBuffer (const juce::AudioBuffer<float>* newBuffer)
{
    // Always redrawn: the owner points at the same buffer object after refilling it.
    buffer = newBuffer;
    // Every path through rebuildPeakCache ends in invalidateLayer, so the layer is always redrawn
    // whole here.
    rebuildPeakCache();
}

void WaveformDisplay::setSliceMarkers (const std::vector<float>& positions)
{
    // The old hover is kept so that, when the list is unchanged, its marker can be redrawn without
    // the hover look.
    const int oldHover = hoverIndex;
    dragIndex = -1;
    hoverIndex = -1;

    // The vectors are compared element by element, so pushing back the same list costs no
    // whole-layer redraw.
    if (positions != markers)
    {
        markers = positions;
        invalidateLayer();
        return;
    }

    if (oldHover != -1)
        invalidateLayerArea (markerArea (oldHover));
}

void WaveformDisplay::setPlaying (bool isPlaying)
{
    playing = isPlaying;
    // Once stopped, no head is active and playing is false, so computeOverlay yields no lit slice
    // and no playheads.
    if (! isPlaying)
    {
        primaryPosition[0] = 0.0f;
        primaryActive[0] = primaryActive[1] = false;
        secondaryActive[0] = secondaryActive[1] = false;
    }
    showOverlayChanges();
}

void WaveformDisplay::setPrimaryPlayhead (float position1, bool active1, float position2, bool active2, float alpha1, float alpha2)
{
    primaryPosition[0] = position1;
    primaryActive[0] = active1;
    primaryPosition[1] = position2;
    primaryActive[1] = active2;
    primaryAlpha[0] = alpha1;
    primaryAlpha[1] = alpha2;
    showOverlayChanges();
}

void WaveformDisplay::setSecondaryPlayhead (float position1, bool active1, float position2, bool active2, float alpha1, float alpha2)
{
    secondaryPosition[0] = position1;
    secondaryActive[0] = active1;
    secondaryPosition[1] = position2;
    secondaryActive[1] = active2;
    secondaryAlpha[0] = alpha1;
    secondaryAlpha[1] = alpha2;
    showOverlayChanges();
}

// Only the first primary head is set; its alpha stays whatever the last setPrimaryPlayhead gave.
void WaveformDisplay::setPlayheadPosition (float position)
{
    primaryPosition[0] = position;
    primaryActive[0] = true;
    showOverlayChanges();
}

void WaveformDisplay::setColourScheme (const ThemeColours& scheme)
{
    // Schemes are compared byte by byte, so an identical scheme from the owner's timer redraws
    // nothing.
    if (std::memcmp (&scheme, &colours, sizeof (ThemeColours)) == 0)
        return;

    colours = scheme;
    invalidateLayer();
}

void WaveformDisplay::resized()
{
    rebuildPeakCache();
}

void WaveformDisplay::rebuildPeakCache()
{
    const int width = getWidth();

    // With no width or no samples the cache is emptied, and drawLayerContent then draws no
    // columns.
    if (width <= 0 || buffer == nullptr || buffer->getNumSamples() <= 0)
    {
        peakCache.clear();
        peakCacheWidth = 0;
        invalidateLayer();
        return;
    }

    const int n = buffer->getNumSamples();
    const int channels = buffer->getNumChannels();
    const int start = (int) ((float) n * viewStart);
    // The end is capped at the buffer's end. With n = 48000, zoom 2 and viewStart 0.25: start
    // 12000, end 0.75 * 48000 = 36000; at width 480 that is 50 samples per pixel.
    const int end = (int) (std::min (1.0f, 1.0f / zoom + viewStart) * (float) n);
    const float perPixel = (float) (end - start) / (float) width;

    peakCacheWidth = width;
    peakCache.assign ((size_t) width, 0.0f);

    for (int g = 0; g < width; ++g)
    {
        // Both bounds are clamped into the buffer; column g reads samples [start + g * perPixel,
        // start + (g + 1) * perPixel).
        const int from = juce::jlimit (0, n, start + (int) ((float) g * perPixel));
        const int to = juce::jlimit (0, n, start + (int) ((float) (g + 1) * perPixel));
        // With more pixels than samples some columns get no samples and stay at 0: n = 100 over
        // width 400 gives 0.25 per pixel, so column 0 has from = to = 0.
        if (to <= from)
            continue;

        float peak = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (buffer->getReadPointer (ch, from), to - from);
            // A column's peak is the largest magnitude reached in any channel over its samples.
            peak = std::max (peak, std::max (std::abs (range.getStart()), std::abs (range.getEnd())));
        }
        peakCache[(size_t) g] = peak;
    }

    invalidateLayer();
}

//==============================================================================
float WaveformDisplay::positionToX (float position) const
{
    // The visible fraction of the sample is 1 / zoom. With zoom 2, viewStart 0.25 and width 400,
    // position 0.5 maps to 0.25 / 0.5 * 400 = 200; xToPosition is its inverse.
    return (position - viewStart) / (1.0f / zoom) * (float) getWidth();
}

float WaveformDisplay::xToPosition (float x) const
{
    const int width = getWidth();
    if (width <= 0)
        return viewStart;
    return x / (float) width * (1.0f / zoom) + viewStart;
}

int WaveformDisplay::getMarkerIndexAt (float x) const
{
    // The scan returns the lowest index in range, so of two close markers the earlier one wins.
    for (size_t i = 0; i < markers.size(); ++i)
        if (std::abs (x - positionToX (markers[i])) < markerHitDistance)
            return (int) i;
    return -1;
}

int WaveformDisplay::getSliceIndexAt (float x) const
{
    if (markers.size() < 2)
        return -1;

    const float p = xToPosition (x);
    // Spans are half-open, so a position exactly on the last marker falls in no slice.
    for (size_t i = 0; i + 1 < markers.size(); ++i)
        if (markers[i] <= p && p < markers[i + 1])
            return (int) i;
    return -1;
}

//==============================================================================
void WaveformDisplay::mouseMove (const juce::MouseEvent& e)
{
    int hit = getMarkerIndexAt (e.position.x);
    // Only inner markers can be hovered, the same ones that can be dragged and the only ones
    // drawn.
    if (! isInnerMarker (hit))
        hit = -1;

    if (hit != hoverIndex)
    {
        const int old = hoverIndex;
        hoverIndex = hit;
        if (old >= 0)
            invalidateLayerArea (markerArea (old));
        if (hit >= 0)
            invalidateLayerArea (markerArea (hit));
    }
}

void WaveformDisplay::mouseExit (const juce::MouseEvent&)
{
    if (hoverIndex != -1)
    {
        const int old = hoverIndex;
        hoverIndex = -1;
        invalidateLayerArea (markerArea (old));
    }
}

void WaveformDisplay::mouseDown (const juce::MouseEvent& e)
{
    const float x = e.position.x;

    if (e.mods.isRightButtonDown())
    {
        // A right click on an existing marker adds nothing; the new position must lie strictly
        // inside 0..1 after zoom.
        if (getMarkerIndexAt (x) < 0)
        {
            const float p = xToPosition (x);
            if (p > 0.0f && p < 1.0f && onMarkerAdded != nullptr)
                onMarkerAdded (p);
        }
        return;
    }

    if (e.mods.isMiddleButtonDown() && zoom > 1.0f)
    {
        // Where the pan began is stored so each drag event offsets from it rather than adding up
        // deltas.
        panning = true;
        panStartViewStart = viewStart;
        panStartX = x;
        return;
    }

    dragIndex = getMarkerIndexAt (x);
    // A press on the first or last marker ends here too: it neither drags nor plays a slice.
    if (dragIndex >= 0)
    {
        // The first and the last boundary never move.
        if (! isInnerMarker (dragIndex))
            dragIndex = -1;
        return;
    }

    const int slice = getSliceIndexAt (x);
    if (slice >= 0 && onSliceClicked != nullptr)
        onSliceClicked (slice);
}

void WaveformDisplay::mouseDrag (const juce::MouseEvent& e)
{
    const float x = e.position.x;
    const int width = getWidth();

    if (panning)
    {
        // Pixels become a fraction of the sample through / width / zoom, against the mouse: at
        // zoom 4 and width 400, dragging 100 px right lowers viewStart by 0.0625. The clamp keeps
        // the visible window inside 0..1.
        if (width > 0)
            viewStart = juce::jlimit (0.0f, 1.0f - 1.0f / zoom,
                                      panStartViewStart - (x - panStartX) / (float) width / zoom);
        rebuildPeakCache();
    }
    else if (dragIndex >= 0 && dragIndex < (int) markers.size())
    {
        // The marker is held between its neighbours, so the list stays sorted; it may reach a
        // neighbour's value.
        const float lower = dragIndex > 0 ? markers[(size_t) dragIndex - 1] : 0.0f;
        const float upper = dragIndex < (int) markers.size() - 1 ? markers[(size_t) dragIndex + 1] : 1.0f;
        const float p = xToPosition (x);
        const float value = p < lower ? lower : std::min (upper, p);

        // The layer is redrawn only on a real change, but onMarkerMoved fires on every drag event.
        if (markers[(size_t) dragIndex] != value)
        {
            markers[(size_t) dragIndex] = value;
            invalidateLayer();
        }
        if (onMarkerMoved != nullptr)
            onMarkerMoved (dragIndex, value);
    }
}

void WaveformDisplay::mouseUp (const juce::MouseEvent&)
{
    dragIndex = -1;
    panning = false;
}

void WaveformDisplay::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (dragIndex >= 0)
        return;

    // Any marker is reported, the first and last included; SliceMarkerEdits::removeMarker rejects
    // those.
    const int hit = getMarkerIndexAt (e.position.x);
    if (hit >= 0 && onMarkerRemoved != nullptr)
        onMarkerRemoved (hit);
}

void WaveformDisplay::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const int width = getWidth();
    if (width <= 0)
        return;

    // Each wheel step scales zoom by 1 + deltaY / 2: deltaY 0.2 gives a factor of 1.1, clamped to
    // 1..maxZoom.
    const float newZoom = juce::jlimit (1.0f, maxZoom, (wheel.deltaY * 0.5f + 1.0f) * zoom);

    // The sample position under the mouse stays under the mouse.
    const float p = e.position.x / (float) width / zoom + viewStart;
    // From zoom 1 with the mouse at half width, p = 0.5; at newZoom 2 viewStart becomes 0.5 - 0.5
    // * 0.5 = 0.25, and p still maps to half the width. Near the edges the clamp can shift it.
    viewStart = juce::jlimit (0.0f, 1.0f - 1.0f / newZoom, p - (p - viewStart) * zoom / newZoom);
    zoom = newZoom;

    rebuildPeakCache();
}

//==============================================================================
void WaveformDisplay::drawPeakColumns (juce::Graphics& g, int first, int last) const
{
    const float mid = (float) getHeight() * 0.5f;
    for (int i = first; i <= last; ++i)
    {
        const float peak = peakCache[(size_t) i];
        // Column i is a 2 px line at x = i, reaching mid * peak above and below the centre.
        g.drawLine ((float) i, mid - mid * peak, (float) i, mid + mid * peak, 2.0f);
    }
}

void WaveformDisplay::drawMarker (juce::Graphics& g, int index) const
{
    const float width = (float) getWidth();
    const float height = (float) getHeight();
    const float x = positionToX (markers[(size_t) index]);
    // Markers scrolled out of the zoomed view are skipped.
    if (x < 0.0f || x > width)
        return;

    const bool hovered = index == hoverIndex;
    // A hovered marker is lightened or darkened depending on colours.flag; the label colour below
    // follows the same flag.
    const juce::Colour colour = ! hovered ? juce::Colour (colours.c4)
                                          : (colours.flag != 0 ? lighter (colours.c4, 0.625f)
                                                               : darker (colours.c4, 0.71428573f));
    const float thickness = hovered ? 3.0f : 2.0f;

    g.setColour (colour);
    // Dashes are 4 px long with 4 px gaps, leaving 2 px free at the top and bottom.
    for (float y = 2.0f; y < height - 2.0f; y += 8.0f)
        g.drawLine (x, y, x, std::min (height - 2.0f, y + 4.0f), thickness);

    const int xi = (int) x;
    // The 13 by 12 box sits on the marker's whole-pixel x and holds its index.
    const juce::Rectangle<int> box (xi - 6, 2, 13, 12);
    g.fillRect (box);
    if (hovered)
        g.drawRect (juce::Rectangle<float> ((float) xi - 7.0f, 1.0f, 15.0f, 14.0f), 2.0f);

    g.setColour (colours.flag != 0 ? juce::Colours::black : juce::Colours::white);
    g.setFont (CustomFont::getMonaspaceFont (9.0f));
    g.drawText (juce::String (index), box, juce::Justification::centred, true);
}

void WaveformDisplay::drawPlayhead (juce::Graphics& g, float position, juce::Colour colour, float alpha) const
{
    // Positions exactly at 0 or 1, and NaN, are not drawn.
    if (! (position > 0.0f && position < 1.0f))
        return;

    const float x = positionToX (position);
    if (x < 0.0f || x > (float) getWidth())
        return;

    g.setColour (colour.withAlpha (alphaByte (alpha)));
    g.drawLine (x, 0.0f, x, (float) getHeight(), 2.0f);
}

//==============================================================================
WaveformDisplay::Overlay WaveformDisplay::computeOverlay() const
{
    Overlay o;

    // The slice the main voice plays, when it can be found.
    const int n = (int) peakCache.size();
    // The highlight follows only the first primary head, and only while playing with at least one
    // slice.
    if (n > 0 && playing && primaryActive[0] && primaryPosition[0] >= 0.0f && primaryPosition[0] <= 1.0f
        && markers.size() >= 2)
    {
        for (size_t i = 0; i + 1 < markers.size(); ++i)
        {
            if (markers[i] <= primaryPosition[0] && primaryPosition[0] < markers[i + 1])
            {
                const float x1 = positionToX (markers[i]);
                const float x2 = positionToX (markers[i + 1]);
                if (x2 > x1)
                {
                    // The lit columns run from floor(x1) to ceil(x2) within the cache: markers
                    // 0.25 and 0.5 at width 400 and zoom 1 light columns 100 to 200. A zero-width
                    // slice lights nothing.
                    o.highlightFirst = juce::jlimit (0, n - 1, (int) std::floor (x1));
                    o.highlightLast = juce::jlimit (0, n - 1, (int) std::ceil (x2));
                }
                break;
            }
        }
    }

    const float width = (float) getWidth();
    auto playhead = [&] (int k, bool active, float position, float alpha)
    {
        if (! active || ! (position > 0.0f && position < 1.0f))
            return;
        const float x = positionToX (position);
        if (x < 0.0f || x > width)
            return;
        o.playheadDrawn[k] = true;
        o.playheadX[k] = x;
        o.playheadAlpha[k] = alphaByte (alpha);
    };
    // Slots 0 and 1 hold the primary heads and 2 and 3 the secondary ones; showOverlayChanges
    // walks them in the same order.
    playhead (0, primaryActive[0], primaryPosition[0], primaryAlpha[0]);
    playhead (1, primaryActive[1], primaryPosition[1], primaryAlpha[1]);
    playhead (2, secondaryActive[0], secondaryPosition[0], secondaryAlpha[0]);
    playhead (3, secondaryActive[1], secondaryPosition[1], secondaryAlpha[1]);
    return o;
}

void WaveformDisplay::showOverlayChanges()
{
    const Overlay next = computeOverlay();

    // The highlight lives in the layer, so both old and new column ranges are redrawn there; the
    // old one is repainted to clear it.
    if (next.highlightFirst != shown.highlightFirst || next.highlightLast != shown.highlightLast)
    {
        if (shown.highlightFirst >= 0)
            invalidateLayerArea (highlightArea (shown.highlightFirst, shown.highlightLast));
        if (next.highlightFirst >= 0)
            invalidateLayerArea (highlightArea (next.highlightFirst, next.highlightLast));
    }

    for (int k = 0; k < 4; ++k)
    {
        const bool was = shown.playheadDrawn[k], is = next.playheadDrawn[k];
        if (! was && ! is)
            continue;
        // Exact equality of x and alpha byte lets repeated identical values from the owner cost
        // nothing.
        if (was && is && shown.playheadX[k] == next.playheadX[k] && shown.playheadAlpha[k] == next.playheadAlpha[k])
            continue;
        // Playheads are not in the layer, so a plain repaint of the old and new strips is enough.
        if (was)
            repaint (playheadStrip (shown.playheadX[k]));
        if (is)
            repaint (playheadStrip (next.playheadX[k]));
    }

    // shown is read by drawLayerContent at the later paint, so the strips invalidated above are
    // drawn with the new highlight.
    shown = next;
}

void WaveformDisplay::invalidateLayer()
{
    layerValid = false;
    // A whole redraw covers every dirty strip, and shown is recomputed so the layer and the
    // playhead bookkeeping agree.
    layerDirty.clear();
    shown = computeOverlay();
    repaint();
}

void WaveformDisplay::invalidateLayerArea (juce::Rectangle<int> area)
{
    area = area.getIntersection (getLocalBounds());
    if (area.isEmpty())
        return;

    // While the layer is already invalid, a whole redraw is pending and the area need not be
    // recorded.
    if (layerValid)
        layerDirty.add (area);
    repaint (area);
}

juce::Rectangle<int> WaveformDisplay::markerArea (int index) const
{
    if (index < 0 || index >= (int) markers.size())
        return {};
    // The dashes (3 px when hovered), the numbered box and its hover outline, with a margin.
    const int xi = (int) std::floor (positionToX (markers[(size_t) index]));
    // The 22 px span reaches from xi - 10 to xi + 11, enough for the hover outline's xi - 8 to xi
    // + 8.
    return { xi - 10, 0, 22, getHeight() };
}

juce::Rectangle<int> WaveformDisplay::highlightArea (int first, int last) const
{
    // Column i is a 2 px line centred on x = i: it covers pixels i - 1 and i.
    return { first - 2, 0, last - first + 4, getHeight() };
}

juce::Rectangle<int> WaveformDisplay::playheadStrip (float x) const
{
    const int xi = (int) std::floor (x);
    // The 2 px line centred on x falls within the 5 px from xi - 2.
    return { xi - 2, 0, 5, getHeight() };
}

void WaveformDisplay::updateLayer (float scale)
{
    const int w = getWidth(), h = getHeight();
    const int pw = juce::roundToInt ((float) w * scale), ph = juce::roundToInt ((float) h * scale);

    // A new size or pixel scale needs a new image and so a whole redraw.
    if (! layer.isValid() || layer.getWidth() != pw || layer.getHeight() != ph || layerScale != scale)
    {
        // jmax keeps the image at least 1 by 1 when the component has no size.
        layer = juce::Image (juce::Image::ARGB, juce::jmax (1, pw), juce::jmax (1, ph), false,
                             juce::SoftwareImageType());
        layerScale = scale;
        layerValid = false;
    }

    juce::RectangleList<int> areas;
    if (! layerValid)
    {
        areas.add (getLocalBounds());
        ++wholeLayerRenders;
    }
    else
    {
        // The dirty list is taken over and merged so overlapping strips are drawn once; the column
        // count is taken after the merge.
        areas.swapWith (layerDirty);
        areas.consolidate();
        for (const auto& area : areas)
            layerStripColumns += area.getWidth();
    }
    layerDirty.clear();
    layerValid = true;

    if (areas.isEmpty())
        return;

    for (const auto& area : areas)
    {
        // A dirty area covering the whole component is drawn directly into the layer with no
        // scratch image.
        if (area.contains (getLocalBounds()))
        {
            juce::Graphics lg (layer);
            lg.addTransform (juce::AffineTransform::scale (scale));
            drawLayerContent (lg, getLocalBounds());
        }
        else
        {
            drawLayerStrip (area, scale);
        }
    }
}

void WaveformDisplay::drawLayerStrip (juce::Rectangle<int> area, float scale)
{
    // An antialiased shape that reaches past the right edge of the clip is cut 1/256 px
    // short inside the clip's last column, so a strip drawn in place would differ from the
    // whole picture there. The strip is drawn with a margin into a scratch image (the clip
    // ends where the component ends, or inside the margin) and only its own columns are
    // copied into the layer.
    const auto padded = area.expanded (stripMargin, 0).getIntersection (getLocalBounds());
    const auto physical = [scale] (juce::Rectangle<int> r)
    {
        // Each edge is rounded on its own, so an edge shared by two areas falls on the same
        // physical column.
        return juce::Rectangle<int>::leftTopRightBottom (juce::roundToInt ((float) r.getX() * scale),
                                                         juce::roundToInt ((float) r.getY() * scale),
                                                         juce::roundToInt ((float) r.getRight() * scale),
                                                         juce::roundToInt ((float) r.getBottom() * scale));
    };
    const auto paddedPx = physical (padded).getIntersection (layer.getBounds());
    const auto areaPx = physical (area).getIntersection (paddedPx);
    if (areaPx.isEmpty())
        return;

    // The scratch image only grows and is reused for every later strip.
    if (stripScratch.getWidth() < paddedPx.getWidth() || stripScratch.getHeight() < paddedPx.getHeight())
        stripScratch = juce::Image (juce::Image::ARGB, juce::jmax (paddedPx.getWidth(), stripScratch.getWidth()),
                                    juce::jmax (paddedPx.getHeight(), stripScratch.getHeight()), false,
                                    juce::SoftwareImageType());
    {
        juce::Graphics sg (stripScratch);
        sg.reduceClipRegion (paddedPx.withPosition (0, 0));
        // The padded region's origin is shifted to the scratch image's corner, matching the clip
        // set just above.
        sg.addTransform (juce::AffineTransform::scale (scale).translated ((float) -paddedPx.getX(),
                                                                          (float) -paddedPx.getY()));
        drawLayerContent (sg, padded);
    }

    const juce::Image::BitmapData from (stripScratch, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData to (layer, juce::Image::BitmapData::writeOnly);
    // Both images are ARGB, so rows are copied byte for byte; only the strip's own columns come
    // over, not the margin.
    const size_t rowBytes = (size_t) areaPx.getWidth() * (size_t) to.pixelStride;
    for (int y = areaPx.getY(); y < areaPx.getBottom(); ++y)
        std::memcpy (to.getPixelPointer (areaPx.getX(), y),
                     from.getPixelPointer (areaPx.getX() - paddedPx.getX(), y - paddedPx.getY()), rowBytes);
}

void WaveformDisplay::drawLayerContent (juce::Graphics& g, juce::Rectangle<int> area) const
{
    // Background and border are always issued; the clip limits them to the area being drawn.
    g.fillAll (juce::Colour (colours.c0));
    g.setColour (juce::Colour (colours.c2));
    g.drawRect (getLocalBounds().toFloat(), 2.0f);

    // Only the columns and markers that reach into the area are drawn; the clip gives the
    // same pixels as drawing everything.
    const int n = (int) peakCache.size();
    if (n > 0)
    {
        // One extra column each side is drawn because column i's 2 px line also covers pixel i -
        // 1.
        const int from = juce::jlimit (0, n - 1, area.getX() - 1);
        const int to = juce::jlimit (0, n - 1, area.getRight() + 1);

        g.setColour (juce::Colour (colours.c3));
        drawPeakColumns (g, from, to);

        if (shown.highlightFirst >= 0)
        {
            const int first = std::max (from, shown.highlightFirst);
            const int last = std::min (to, shown.highlightLast);
            if (first <= last)
            {
                // Lit columns are drawn again over the base ones in a lightened or darkened copy
                // of c3.
                g.setColour (colours.flag != 0 ? lighter (colours.c3, 0.5555556f) : darker (colours.c3, 0.6666667f));
                drawPeakColumns (g, first, last);
            }
        }
    }

    // Only inner markers are drawn; the first and last boundaries never appear.
    for (int i = 1; i < (int) markers.size() - 1; ++i)
        if (markerArea (i).intersects (area))
            drawMarker (g, i);
}

void WaveformDisplay::paint (juce::Graphics& g)
{
    // With no audio nothing goes through the layer: background, border and hint text are drawn
    // straight to the screen.
    if (buffer == nullptr || buffer->getNumSamples() <= 0)
    {
        g.fillAll (juce::Colour (colours.c0));
        g.setColour (juce::Colour (colours.c2));
        g.drawRect (getLocalBounds().toFloat(), 2.0f);
        g.setColour (juce::Colour (colours.c8));
        g.setFont (CustomFont::getMonaspaceFont (12.0f));
        g.drawText (emptyText, getLocalBounds(), juce::Justification::centred, true);
        return;
    }

    // The physical scale is kept at 0.25 or more so the layer never shrinks to nothing.
    const float scale = juce::jmax (0.25f, g.getInternalContext().getPhysicalPixelScaleFactor());
    updateLayer (scale);

    // An image is drawn with the opacity of the current colour, which a parent's paint
    // may have left translucent.
    g.setOpacity (1.0f);
    // At any scale other than 1 the layer is drawn shrunk by 1 / scale, so its pixels land one to
    // one on physical ones.
    if (layerScale == 1.0f)
        g.drawImageAt (layer, 0, 0);
    else
        g.drawImageTransformed (layer, juce::AffineTransform::scale (1.0f / layerScale));

    for (int k = 0; k < 2; ++k)
        if (primaryActive[k])
            drawPlayhead (g, primaryPosition[k], juce::Colour (colours.c6), primaryAlpha[k]);

    // Secondary heads use a fixed colour that colours does not change.
    for (int k = 0; k < 2; ++k)
        if (secondaryActive[k])
            drawPlayhead (g, secondaryPosition[k], juce::Colour (0xffffff00), secondaryAlpha[k]);
}

//==============================================================================
namespace SliceMarkerEdits
{

bool addMarker (KavrolAudioProcessor& processor, float position)
{
    // Non-finite positions and the ends 0 and 1 are rejected before the processor is touched.
    if (! std::isfinite (position) || position <= 0.0f || position >= 1.0f)
        return false;

    auto positions = processor.getSliceBoundaries();
    // Slices are boundaries minus one: with 129 boundaries (128 slices) no more can be added.
    if (positions.size() < 2 || (int) positions.size() - 1 >= maxSlices)
        return false;

    positions.push_back (position);
    // A position equal to an existing boundary is not refused here; sorting places it beside that
    // boundary.
    std::sort (positions.begin(), positions.end());
    // Positions and "numSlices" change together, as every install makes them.
    processor.installSlicePositions (positions);
    return true;
}

bool removeMarker (KavrolAudioProcessor& processor, int index)
{
    auto positions = processor.getSliceBoundaries();
    // Three boundaries is the least that can lose one: removing index 1 of 3 leaves two
    // boundaries, one slice.
    if (positions.size() < 3 || index <= 0 || index >= (int) positions.size() - 1)
        return false;

    positions.erase (positions.begin() + index);
    processor.installSlicePositions (positions);
    return true;
}

bool moveMarker (KavrolAudioProcessor& processor, int index, float position)
{
    // Passes straight to the processor, with no check made here.
    return processor.moveSliceBoundary (index, position);
}
} // namespace SliceMarkerEdits
