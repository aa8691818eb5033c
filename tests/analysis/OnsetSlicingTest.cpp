// Automatic slicing on drum loops: markers land on the hits, not in the gaps, and not on
// the stray detections around a hit (a click just before it, a rattle in its decay).

#include <gtest/gtest.h>

#include <cstdio>

#include "analysis/AutoSliceThread.h"
#include "DrumLoopSignals.h"

using namespace drum_loop_signals;

namespace
{
    constexpr double slicingRate = 44100.0;

    // Slice start times (seconds) of automatic slicing with the given options.
    std::vector<double> autoMarkers (const Loop& loop, const AutoSliceOptions& options)
    {
        const auto times = AutoSliceAnalysis::findSliceOnsets (loop.samples, slicingRate, options);
        const auto bounds = AutoSliceThread::fitBoundaries (times, slicingRate, (int) loop.samples.size(), options.numSlices);
        std::vector<double> markers;
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            markers.push_back ((double) bounds[i] * (double) loop.samples.size() / slicingRate);
        return markers;
    }

    std::vector<double> evenMarkers (const Loop& loop, int numSlices)
    {
        std::vector<double> markers;
        for (int i = 0; i < numSlices; ++i)
            markers.push_back ((double) i / numSlices * (double) loop.samples.size() / slicingRate);
        return markers;
    }

    double distanceToNearest (const std::vector<double>& times, double t)
    {
        double best = 1.0e9;
        for (auto x : times)
            best = std::min (best, std::abs (x - t));
        return best;
    }
}

TEST (OnsetSlicing, EveryHitGetsAMarkerDespiteStrayDetections)
{
    struct Case
    {
        const char* name;
        LoopStyle style;
    };

    auto style = [] (double clickBefore, bool rattles, unsigned seed)
    {
        LoopStyle s;
        s.bpm = 100.0;
        s.bars = 2;
        s.clickBefore = clickBefore;
        s.rattles = rattles;
        s.humanise = 0.004;
        s.seed = seed;
        return s;
    };

    const Case cases[] = {
        { "click 22 ms before each loud hit", style (0.022, false, 3) },
        { "click 38 ms before each loud hit", style (0.038, false, 4) },
        { "decays re-trigger 30 to 60 ms after", style (0.0, true, 5) },
        { "both", style (0.03, true, 6) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto loop = makeBreak (c.style, slicingRate);

        // The stray sounds are detected too: the slicing has to choose.
        const auto detections = AutoSliceAnalysis::detectOnsets (loop.samples, slicingRate, "hfc", 0.02, 10.0);
        ASSERT_GT (detections.size(), loop.hits.size());

        AutoSliceOptions options; // the default options
        options.numSlices = (int) loop.hits.size();
        const auto markers = autoMarkers (loop, options);

        const int matched = countMatched (loop.hits, markers, 0.020);
        std::printf ("[ slicing ] %s: %d of %zu hits within 20 ms (%d within 10 ms)\n", c.name, matched,
                     loop.hits.size(), countMatched (loop.hits, markers, 0.010));

        // One marker per hit. The detector reports sharp hits up to about 10 ms early and
        // the refinement window reaches 5 ms either side, so the hits are held to 20 ms.
        EXPECT_EQ (matched, (int) loop.hits.size());

        // Every marker after the start sits where a detection was (moved by no more
        // than the refinement's half window).
        for (size_t i = 1; i < markers.size(); ++i)
            EXPECT_LE (distanceToNearest (detections, markers[i]), 0.006) << "marker at " << markers[i];
    }
}

TEST (OnsetSlicing, AtTheDefaultCountAutoMatchesAtLeastAsManyHitsAsEven)
{
    struct Case
    {
        const char* name;
        LoopStyle style;
    };

    auto style = [] (double bpm, int bars, double humanise, double room, unsigned seed)
    {
        LoopStyle s;
        s.bpm = bpm;
        s.bars = bars;
        s.humanise = humanise;
        s.roomLevel = room;
        s.rattles = room > 0.0;
        s.seed = seed;
        return s;
    };

    const Case cases[] = {
        { "one bar of sixteenths with accents", style (120.0, 1, 0.0, 0.0, 11) },
        { "two bars, played loosely", style (96.0, 2, 0.006, 0.0, 12) },
        { "two bars in a live room", style (137.0, 2, 0.005, 0.05, 13) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto loop = makeBreak (c.style, slicingRate);
        const AutoSliceOptions options; // 16 slices, the default options

        const int autoMatched = countMatched (loop.hits, autoMarkers (loop, options), 0.020);
        const int evenMatched = countMatched (loop.hits, evenMarkers (loop, options.numSlices), 0.020);
        std::printf ("[ slicing ] %s: auto %d, even %d of %zu hits\n", c.name, autoMatched, evenMatched, loop.hits.size());
        EXPECT_GE (autoMatched, evenMatched);
    }
}

TEST (OnsetSlicing, LiveBreakWithOneSlicePerHit)
{
    // A break with everything at once: loose timing, ghost notes, clicks, rattles and a room.
    LoopStyle style;
    style.bpm = 137.0;
    style.bars = 2;
    style.humanise = 0.006;
    style.rattles = true;
    style.roomLevel = 0.06;
    style.clickBefore = 0.025;
    style.seed = 21;
    const auto loop = makeBreak (style, slicingRate);

    AutoSliceOptions options; // the default method and options
    options.numSlices = (int) loop.hits.size();
    const auto markers = autoMarkers (loop, options);
    const int matched = countMatched (loop.hits, markers, 0.020);
    std::printf ("[ slicing ] live break: %d of %zu hits within 20 ms\n", matched, loop.hits.size());
    // The detector's frame spans two hops, so a ghost note at a fifth of the level that
    // comes some 50 ms after a rattle, over the room, is one sound with it: one such hit
    // may go without a marker.
    EXPECT_GE (matched, (int) loop.hits.size() - 1);
}
