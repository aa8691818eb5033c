#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>

#include "analysis/AutoSliceThread.h"
#include "OnsetTestSignals.h"
#include "WorkMeters.h"

using namespace onset_test_signals;
using namespace AutoSliceAnalysis;
using WorkMeters::pumpUntil;

namespace
{
    constexpr double rate = 44100.0;

    void expectBoundaries (const std::vector<float>& actual, const std::vector<float>& expected)
    {
        ASSERT_EQ (actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR (actual[i], expected[i], 1e-6f) << "boundary " << i;
    }

    // Options that keep every onset the method finds: no count, no refinement, no
    // spacing filter.
    AutoSliceOptions everyOnsetOptions (const juce::String& method)
    {
        AutoSliceOptions options;
        options.method = method;
        options.numSlices = 0;
        options.optimize = false;
        options.useMinimumSpacing = false;
        return options;
    }
}

//==============================================================================
TEST (AutoSliceStatistics, PercentileAndRobustMean)
{
    EXPECT_EQ (percentile ({}, 50.0), 0.0);
    EXPECT_EQ (percentile ({ 4.0 }, 90.0), 4.0);
    EXPECT_DOUBLE_EQ (percentile ({ 1.0, 2.0, 3.0, 4.0 }, 25.0), 1.75);
    EXPECT_DOUBLE_EQ (percentile ({ 1.0, 2.0, 3.0, 4.0 }, 75.0), 3.25);
    EXPECT_DOUBLE_EQ (percentile ({ 1.0, 2.0, 3.0, 4.0, 5.0 }, 50.0), 3.0);
    EXPECT_DOUBLE_EQ (percentile ({ 0.0, 10.0 }, 100.0), 10.0);

    EXPECT_EQ (robustMean ({}), 0.0);
    EXPECT_DOUBLE_EQ (robustMean ({ 1.0, 2.0, 9.0 }), 4.0); // three values: plain mean
    // Q1 = 1.0, Q3 = 1.05, fences 0.925 .. 1.125: the 5.0 goes.
    EXPECT_DOUBLE_EQ (robustMean ({ 1.0, 1.0, 1.1, 1.0, 5.0 }), 1.025);

    EXPECT_EQ (removeOutliersIqr ({ 3.0, 1.0, 100.0 }), (std::vector<double> { 3.0, 1.0, 100.0 }));
    // Survivors keep their input order.
    EXPECT_EQ (removeOutliersIqr ({ 1.2, 50.0, 1.0, 1.1, 1.3 }), (std::vector<double> { 1.2, 1.0, 1.1, 1.3 }));
}

TEST (AutoSliceStatistics, RangeVariance)
{
    const std::vector<double> s { 1.0, 3.0, 1.0, 3.0, 10.0 };
    EXPECT_DOUBLE_EQ (rangeVariance (s, 0, 4), 1.0);
    EXPECT_EQ (rangeVariance (s, 2, 2), 0.0);
    EXPECT_EQ (rangeVariance (s, 0, 6), 0.0); // past the end
}

TEST (AutoSliceSpacing, TheEarliestOfCloseDetectionsStaysAfterTheFaintOnesGo)
{
    struct Case
    {
        const char* name;
        std::vector<double> times, strengths;
        double spacingMs;
        std::vector<double> expectedTimes, expectedStrengths;
    };

    const Case cases[] = {
        { "equal strengths: the earlier stays", { 0.0, 0.02, 0.05, 0.08, 0.2 }, { 1, 1, 1, 1, 1 }, 50.0,
          { 0.0, 0.05, 0.2 }, { 1, 1, 1 } },
        { "a stronger firing inside the hit keeps the hit, ranked by the firing",
          { 0.10, 0.14 }, { 0.5, 1.0 }, 80.0, { 0.10 }, { 1.0 } },
        { "a faint detection just before a hit goes", { 0.10, 0.13 }, { 0.1, 1.0 }, 80.0, { 0.13 }, { 1.0 } },
        { "a quarter of the neighbour is not faint", { 0.10, 0.13 }, { 0.25, 1.0 }, 80.0, { 0.10 }, { 1.0 } },
        { "a re-detection in the hit's decay goes", { 0.10, 0.14 }, { 1.0, 0.2 }, 80.0, { 0.10 }, { 1.0 } },
        { "a run ends the spacing after the one that stayed", { 0.0, 0.06, 0.12 }, { 0.5, 1.0, 0.5 }, 80.0,
          { 0.0, 0.12 }, { 1.0, 0.5 } },
        { "a faint one between two hits goes, the hits stay", { 0.0, 0.05, 0.10 }, { 1.0, 0.2, 0.9 }, 80.0,
          { 0.0, 0.10 }, { 1.0, 0.9 } },
        { "a faint detection before a strong hit does not take its place", { 0.0, 0.07, 0.10 }, { 0.05, 1.0, 0.3 }, 80.0,
          { 0.07 }, { 1.0 } },
        { "exactly the spacing apart: both stay, neither is faint", { 0.125, 0.25 }, { 0.2, 1.0 }, 125.0,
          { 0.125, 0.25 }, { 0.2, 1.0 } },
        { "refined times out of order come back sorted", { 0.3, 0.1 }, { 2.0, 1.0 }, 50.0, { 0.1, 0.3 }, { 1.0, 2.0 } },
        { "no spacing keeps everything", { 0.1, 0.1, 0.2 }, { 1, 2, 3 }, 0.0, { 0.1, 0.1, 0.2 }, { 1, 2, 3 } },
        { "nothing", {}, {}, 50.0, {}, {} },
    };

    for (const auto& c : cases)
    {
        auto times = c.times;
        auto strengths = c.strengths;
        applyMinimumSpacing (times, strengths, c.spacingMs);
        EXPECT_EQ (times, c.expectedTimes) << c.name;
        EXPECT_EQ (strengths, c.expectedStrengths) << c.name;
    }
}

TEST (AutoSliceSpacing, CutsAreTheStrongestThatCanBecomeBoundaries)
{
    // One second: a cut needs 50 ms to both ends. Three slices take two cuts; the times
    // near the ends take none and stay (the start and the end cover them).
    const std::vector<double> samples (44100, 0.0);
    const std::vector<double> times { 0.0, 0.02, 0.3, 0.33, 0.5, 0.7, 0.98 };
    const std::vector<double> strengths { 5.0, 5.0, 1.0, 2.5, 3.0, 2.0, 9.0 };

    struct Case { int numSlices; std::vector<double> expected; std::vector<float> bounds; };
    const Case cases[] = {
        // 0.3 and 0.33 are closer than a slice may be: the earlier one competes, with the
        // strength of the later.
        { 3, { 0.0, 0.02, 0.3, 0.5, 0.98 }, { 0.0f, 0.3f, 0.5f, 1.0f } },
        { 2, { 0.0, 0.02, 0.5, 0.98 }, { 0.0f, 0.5f, 1.0f } },
        { 5, { 0.0, 0.02, 0.3, 0.5, 0.7, 0.98 }, { 0.0f, 0.15f, 0.3f, 0.5f, 0.7f, 1.0f } },
        { 0, times, { 0.0f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        const auto kept = keepStrongestCuts (samples, rate, times, strengths, c.numSlices);
        EXPECT_EQ (kept, c.expected) << c.numSlices << " slices";
        expectBoundaries (AutoSliceThread::fitBoundaries (kept, rate, (int) samples.size(), c.numSlices), c.bounds);
    }
}

TEST (AutoSliceStatistics, OnsetStrengthIsTheSoundThatArrives)
{
    // An alternating signal at half amplitude from 0.5 s for 50 ms.
    std::vector<double> s (44100, 0.0);
    for (size_t i = 22050; i < 22050 + 2205; ++i)
        s[i] = (i % 2 == 0) ? 0.5 : -0.5;

    EXPECT_NEAR (onsetStrength (s, rate, 0.5), 0.5, 1e-4);   // its RMS, out of silence
    EXPECT_LT (onsetStrength (s, rate, 0.53), 0.01);         // nothing new inside it
    EXPECT_NEAR (onsetStrength (s, rate, 0.49), 0.5, 0.1);   // a little early still sees it arrive
    EXPECT_EQ (onsetStrength (s, rate, 0.1), 0.0);           // silence
    EXPECT_EQ (onsetStrength (s, rate, 2.0), 0.0);           // past the end
    EXPECT_EQ (onsetStrength (s, rate, -1.0), 0.0);

    // A noise burst that decays: 40 ms in, the level falls, so a detection there scores
    // far below the hit.
    const auto burst = makeHits (Hit::noiseBurst, { 22050 }, 44100, 0.0);
    const double hit = onsetStrength (burst, rate, 0.5);
    EXPECT_GT (hit, 0.1);
    EXPECT_LT (onsetStrength (burst, rate, 0.54), 0.1 * hit);

    // A quiet bright hit over the tail of a loud low one scores what it adds; the tail
    // alone scores next to nothing.
    std::vector<double> layered (44100, 0.0);
    Lcg rng (5);
    double last = 0.0;
    for (size_t i = 0; i < layered.size(); ++i)
    {
        const double x = (double) i / rate;
        layered[i] = 0.8 * std::sin (6.283185307179586 * 55.0 * x) * std::exp (-x / 0.3);
        const double noise = rng.next();
        if (i >= 8820)
            layered[i] += 0.1 * (noise - last) * std::exp (-(x - 0.2) / 0.02);
        last = noise;
    }
    const double hat = onsetStrength (layered, rate, 0.2);
    EXPECT_GT (hat, 0.02);
    EXPECT_LT (onsetStrength (layered, rate, 0.1), 0.2 * hat);
    EXPECT_LT (onsetStrength (layered, rate, 0.15), 0.2 * hat);
    EXPECT_LT (onsetStrength (layered, rate, 0.1), onsetStrength (layered, rate, 0.0));

    // The list form gives the same values.
    EXPECT_EQ (onsetStrengths (layered, rate, { 0.2, 0.1 }),
               (std::vector<double> { hat, onsetStrength (layered, rate, 0.1) }));
}

TEST (AutoSliceOptionsDefaults, MatchTheDialogsInitialOnsetControls)
{
    const AutoSliceOptions o;
    EXPECT_EQ (o.method, "hfc");
    EXPECT_TRUE (o.optimize);
    EXPECT_EQ (o.optimizeWindowMs, 10.0);
    EXPECT_EQ (o.consensusCluster, 3);
    EXPECT_TRUE (o.useMinimumSpacing);
    EXPECT_EQ (o.minimumSpacingMs, 80.0);
    EXPECT_EQ (o.numSlices, 16);
}

TEST (AutoSliceConsensus, ChainClustering)
{
    // Detections of all methods (unsorted, as they come method by method).
    const std::vector<double> pooled { 0.9, 0.14, 0.52, 0.1, 0.18, 0.5 };

    struct Case { int minCluster; std::vector<double> expected; };
    const Case cases[] = {
        { 3,  { 0.14 } },              // the pair at 0.5 and the single 0.9 are dropped
        { 0,  { 0.14 } },              // 0 means 3
        { -4, { 0.14 } },              // and so does anything below 1
        { 2,  { 0.14, 0.51 } },
        { 1,  { 0.14, 0.51, 0.9 } },   // every cluster counts
        { 4,  {} },
    };

    for (const auto& c : cases)
    {
        const auto got = clusterConsensusTimes (pooled, c.minCluster);
        ASSERT_EQ (got.size(), c.expected.size()) << "minimum " << c.minCluster;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR (got[i], c.expected[i], 1e-12) << "minimum " << c.minCluster;
    }

    // Steps of 0.04 s chain into one cluster 0.12 s long; its robust mean is one time.
    const auto chained = clusterConsensusTimes ({ 1.0, 1.04, 1.08, 1.12 }, 3);
    ASSERT_EQ (chained.size(), 1u);
    EXPECT_NEAR (chained[0], 1.06, 1e-12);

    // A step wider than 0.05 s opens a new cluster.
    EXPECT_EQ (clusterConsensusTimes ({ 1.0, 1.04, 1.1, 1.14 }, 1).size(), 2u);
    // An outlier inside a long chain is left out of its mean.
    const auto robust = clusterConsensusTimes ({ 2.0, 2.0, 2.0, 2.0, 2.05 }, 3);
    ASSERT_EQ (robust.size(), 1u);
    EXPECT_NEAR (robust[0], 2.0, 1e-12);

    EXPECT_TRUE (clusterConsensusTimes ({}, 1).empty());
}

//==============================================================================
TEST (AutoSliceRefine, FindsTheStepInsideTheWindow)
{
    // Silence, then a full-scale square wave from sample 10000.
    std::vector<double> s (20000, 0.0);
    for (size_t i = 10000; i < s.size(); ++i)
        s[i] = (i % 2 == 0) ? 1.0 : -1.0;

    // A guess 3 ms late with a 20 ms window snaps to the step.
    const double refined = refineOnsetPosition (s, rate, 10132.0 / rate, 20.0);
    EXPECT_DOUBLE_EQ (refined, 10000.0 / rate);

    // A window with fewer than 10 samples leaves the time as it is.
    EXPECT_EQ (refineOnsetPosition (s, rate, 0.2301, 0.2), 0.2301);
    // Exactly 10 samples: no split is tried, the time snaps to its sample.
    EXPECT_DOUBLE_EQ (refineOnsetPosition (s, rate, 10005.5 / rate, 10.0 / 44.1), 10005.0 / rate);
}

TEST (AutoSliceRefine, PrefixSumsMatchDirectVariances)
{
    Lcg rng (3);
    std::vector<double> s (4000);
    for (auto& v : s)
        v = 0.3 * rng.next() + 0.05;
    for (size_t i = 2100; i < 2600; ++i)
        s[i] *= 6.0;

    const double time = 2000.0 / rate, windowMs = 40.0;
    const auto refined = refineOnsetPosition (s, rate, time, windowMs);

    // The same search with two direct variances per split.
    const size_t centre = 2000, half = (size_t) (rate * windowMs / 1000.0) / 2;
    const size_t lo = centre - half, hi = centre + half;
    size_t best = centre;
    double bestScore = std::numeric_limits<double>::lowest();
    for (size_t i = lo + 5; i < hi - 5; ++i)
    {
        const double score = rangeVariance (s, i, hi) - rangeVariance (s, lo, i);
        if (score > bestScore)
        {
            best = i;
            bestScore = score;
        }
    }

    EXPECT_DOUBLE_EQ (refined, (double) best / rate);
}

TEST (AutoSliceRefine, LongWindowsStayCheapAndStoppable)
{
    // A one-second window: linear work per onset.
    const auto s = makeHits (Hit::noiseBurst, { 5 * 44100 }, 10 * 44100, 0.001);
    std::vector<double> times (50, 5.0);
    refineOnsetPositions (s, rate, times, 1000.0);
    for (auto t : times)
        EXPECT_NEAR (t, 5.0, 0.01);

    // A stop request leaves the remaining times untouched.
    std::vector<double> untouched { 4.999, 4.999 };
    int calls = 0;
    refineOnsetPositions (s, rate, untouched, 1000.0, [&] { return ++calls > 0; });
    EXPECT_EQ (untouched, (std::vector<double> { 4.999, 4.999 }));
}

//==============================================================================
TEST (AutoSliceBoundaries, NormaliseAndRemoveClose)
{
    std::vector<float> b { 0.5f, -0.2f, 0.5f, 1.7f, 0.25f };
    AutoSliceThread::normaliseBoundaries (b);
    expectBoundaries (b, { 0.0f, 0.25f, 0.5f, 1.0f });

    std::vector<float> empty;
    AutoSliceThread::normaliseBoundaries (empty);
    expectBoundaries (empty, { 0.0f, 1.0f });

    // 1000 samples at 1 kHz: 50 ms is 0.05 of the sample.
    std::vector<float> c { 0.0f, 0.03f, 0.06f, 0.2f, 0.97f, 1.0f };
    AutoSliceThread::removeCloseBoundaries (c, 1000.0, 1000);
    expectBoundaries (c, { 0.0f, 0.06f, 0.2f, 1.0f });

    // Shorter than 50 ms: only the end is left.
    std::vector<float> tiny { 0.0f, 1.0f };
    AutoSliceThread::removeCloseBoundaries (tiny, 44100.0, 1000);
    expectBoundaries (tiny, { 1.0f });
}

TEST (AutoSliceBoundaries, SplitSubsampleUniform)
{
    std::vector<float> b { 0.0f, 1.0f };
    AutoSliceThread::splitLargestGaps (b, 3);
    expectBoundaries (b, { 0.0f, 0.5f, 1.0f });
    AutoSliceThread::splitLargestGaps (b, 5);
    expectBoundaries (b, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f });

    // The first of equally wide gaps is split.
    std::vector<float> e { 0.0f, 0.4f, 0.6f, 1.0f };
    AutoSliceThread::splitLargestGaps (e, 5);
    expectBoundaries (e, { 0.0f, 0.2f, 0.4f, 0.6f, 1.0f });

    // Eleven boundaries down to five: indices 2.5 -> 3, 5, 7.5 -> 8.
    std::vector<float> s;
    for (int i = 0; i <= 10; ++i)
        s.push_back ((float) i / 10.0f);
    AutoSliceThread::subsampleBoundaries (s, 5);
    expectBoundaries (s, { 0.0f, 0.3f, 0.5f, 0.8f, 1.0f });

    std::vector<float> u { 0.3f };
    AutoSliceThread::makeUniformBoundaries (u, 5);
    expectBoundaries (u, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f });
}

TEST (AutoSliceBoundaries, FittingToTheRequestedCount)
{
    const int n = 44100; // one second

    // A single onset at the start, four slices asked for.
    expectBoundaries (AutoSliceThread::fitBoundaries ({ 0.0 }, rate, n, 4), { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f });
    // Every onset asked for (0): one slice.
    expectBoundaries (AutoSliceThread::fitBoundaries ({ 0.2, 0.4, 0.6 }, rate, n, 0), { 0.0f, 1.0f });
    // Too many onsets: subsampled to the count.
    expectBoundaries (AutoSliceThread::fitBoundaries ({ 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9 }, rate, n, 4),
                      { 0.0f, 0.3f, 0.5f, 0.8f, 1.0f });
    // An onset within 50 ms of the end is dropped, and so is one 30 ms after another.
    expectBoundaries (AutoSliceThread::fitBoundaries ({ 0.5, 0.53, 0.97 }, rate, n, 2), { 0.0f, 0.5f, 1.0f });
    // A sample shorter than 50 ms ends with the end alone.
    expectBoundaries (AutoSliceThread::fitBoundaries ({ 0.01 }, rate, 1000, 4), { 1.0f });
}

TEST (AutoSliceBoundaries, CountThatCannotFitGivesFewerBoundariesNotAnEvenGrid)
{
    // 32 slices of one second would be 31 ms each: below the 50 ms minimum.
    const auto b = AutoSliceThread::fitBoundaries ({ 0.25, 0.5, 0.75 }, rate, 44100, 32);

    EXPECT_LT (b.size(), 33u);
    EXPECT_GT (b.size(), 4u);
    EXPECT_EQ (b.front(), 0.0f);
    EXPECT_EQ (b.back(), 1.0f);
    for (size_t i = 1; i < b.size(); ++i)
        EXPECT_GE ((double) (b[i] - b[i - 1]), 0.05 - 1e-6) << "gap " << i;

    // The onsets themselves stay where they were found.
    for (float onset : { 0.25f, 0.5f, 0.75f })
        EXPECT_NE (std::find (b.begin(), b.end(), onset), b.end()) << onset;

    AutoSliceResult result;
    result.boundaries = b;
    EXPECT_EQ (result.getNumSlices(), (int) b.size() - 1);
}

//==============================================================================
TEST (AutoSliceFind, MethodsAndCounts)
{
    const auto truth = standardPositions();
    const auto s = makeHits (Hit::mixed, truth, 2 * 44100, 0.0);

    auto options = everyOnsetOptions ("");
    const auto every = findSliceOnsets (s, rate, options);
    options.method = "hfc";
    EXPECT_EQ (findSliceOnsets (s, rate, options), every);
    EXPECT_EQ (every, detectOnsets (s, rate, "hfc", 0.02, 10.0));
    EXPECT_GE (every.size(), truth.size());

    // Three slices of material that starts in silence: two cuts, the two strongest
    // detections, in time order.
    const auto strengths = onsetStrengths (s, rate, every);
    std::vector<size_t> ranked (every.size());
    for (size_t i = 0; i < ranked.size(); ++i)
        ranked[i] = i;
    std::stable_sort (ranked.begin(), ranked.end(), [&] (size_t a, size_t b) { return strengths[a] > strengths[b]; });
    ASSERT_GE (every.front(), shortestSliceSeconds);
    options.numSlices = 3;
    EXPECT_EQ (findSliceOnsets (s, rate, options),
               (std::vector<double> { every[std::min (ranked[0], ranked[1])], every[std::max (ranked[0], ranked[1])] }));

    // A spacing wider than the whole sample keeps one detection: the earliest that is not
    // faint beside the strongest.
    options.numSlices = 0;
    options.useMinimumSpacing = true;
    options.minimumSpacingMs = 5000.0;
    size_t earliest = 0;
    while (strengths[earliest] < 0.25 * strengths[ranked[0]])
        ++earliest;
    EXPECT_EQ (findSliceOnsets (s, rate, options), std::vector<double> { every[earliest] });

    // A sample of 256 samples or fewer is not analysed.
    const std::vector<double> shortSample (256, 0.5);
    for (const auto& m : consensusMethods())
        EXPECT_TRUE (detectOnsets (shortSample, rate, m, 0.02, 10.0).empty());
}

TEST (AutoSliceFind, OnlyHopsEndingBeforeTheLastSampleAreAnalysed)
{
    // Loud from the first sample: the first analysed hop gives an onset at 0.
    struct Case { size_t length; bool expectOnset; };
    const Case cases[] = { { 0, false }, { 1, false }, { 255, false }, { 256, false }, { 257, true }, { 600, true } };

    for (const auto& c : cases)
    {
        std::vector<double> s (c.length);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = (i % 2 == 0) ? 0.5 : -0.5;

        for (const auto& m : consensusMethods())
        {
            const auto times = detectOnsets (s, rate, m, 0.02, 10.0);
            EXPECT_EQ (! times.empty(), c.expectOnset) << m << " length " << c.length;
            if (! times.empty())
            {
                EXPECT_EQ (times.front(), 0.0) << m << " length " << c.length;
            }
        }
    }
}

TEST (AutoSliceConsensus, SharedWorkFindsWhatEachMethodFindsAlone)
{
    // The consensus runs its nine detectors on one transform per hop and lets them share
    // prepared magnitudes and per-bin terms; pooled, they must find exactly the times each
    // method finds on its own. Mixed hits over a noise floor, with a stretch of silence and
    // a quieter second half, so bins keep crossing the methods' thresholds.
    auto s = makeHits (Hit::mixed, standardPositions(), 2 * 44100, 0.01);
    const auto second = makeHits (Hit::mixed, standardPositions(), 2 * 44100, 0.003);
    for (size_t i = 30000; i < 42000 && i < s.size(); ++i)
        s[i] = 0.0;
    for (auto v : second)
        s.push_back (0.3 * v);

    std::vector<double> pooled;
    for (const auto& method : consensusMethods())
    {
        const auto alone = detectOnsets (s, rate, method, slicingThreshold, slicingMinimumInterOnsetMs);
        EXPECT_FALSE (alone.empty()) << method;
        pooled.insert (pooled.end(), alone.begin(), alone.end());
    }

    for (int cluster : { 1, 3 })
        EXPECT_EQ (consensusOnsetTimes (s, rate, cluster), clusterConsensusTimes (pooled, cluster)) << "cluster " << cluster;
}

TEST (AutoSliceFind, ConsensusClusters)
{
    const auto truth = standardPositions();
    const auto s = makeHits (Hit::noiseBurst, truth, 2 * 44100, 0.0);

    auto options = everyOnsetOptions ("consensus");

    // Nine methods agree on every clean hit: one consensus time per hit.
    options.consensusCluster = 9;
    const auto agreed = findSliceOnsets (s, rate, options);
    ASSERT_EQ (agreed.size(), truth.size());
    for (size_t i = 0; i < truth.size(); ++i)
        EXPECT_NEAR (agreed[i] * rate, (double) truth[i], 1200.0);

    // 0 means 3, and every cluster of the clean material has at least 9 members.
    options.consensusCluster = 0;
    EXPECT_EQ (findSliceOnsets (s, rate, options), agreed);
    // No cluster has more than 18 members (9 methods, at most 2 each here).
    options.consensusCluster = 19;
    EXPECT_TRUE (findSliceOnsets (s, rate, options).empty());

    // Three slices of material that starts in silence: the two strongest as cuts.
    options.consensusCluster = 3;
    options.numSlices = 3;
    EXPECT_EQ (findSliceOnsets (s, rate, options).size(), 2u);

    // Silence: nothing.
    EXPECT_TRUE (findSliceOnsets (std::vector<double> (44100, 0.0), rate, options).empty());
}

TEST (AutoSliceFind, StopRequestEndsEarly)
{
    const auto s = makeHits (Hit::noiseBurst, standardPositions(), 2 * 44100, 0.0);
    AutoSliceOptions options;
    options.method = "consensus";
    options.optimize = true;
    options.optimizeWindowMs = 100.0;

    int polls = 0;
    const auto times = findSliceOnsets (s, rate, options, [&] { ++polls; return true; });
    EXPECT_TRUE (times.empty());
    EXPECT_LE (polls, 3);
}

//==============================================================================
TEST (AutoSliceThreadRun, PostsBoundariesWithTheSampleIdentity)
{
    juce::Component editor;
    const auto truth = standardPositions();
    auto s = makeHits (Hit::mixed, truth, 2 * 44100, 0.0);
    s[500] = std::numeric_limits<double>::quiet_NaN(); // never poisons the result

    AutoSliceOptions options;   // the default method
    options.numSlices = (int) truth.size();
    options.optimize = true;
    options.requestId = 42;
    options.contentKey = "0123456789abcdef0123456789abcdef";

    std::optional<AutoSliceResult> received;
    int deliveries = 0;
    const int numSamples = (int) s.size();
    AutoSliceThread thread (&editor, std::move (s), rate, numSamples, options);
    thread.onResult = [&] (const AutoSliceResult& r) { received = r; ++deliveries; };
    thread.startThread();

    ASSERT_TRUE (pumpUntil ([&] { return received.has_value(); }));
    EXPECT_TRUE (received->hadOnsets);
    EXPECT_EQ (received->requestId, 42u);
    EXPECT_TRUE (received->belongsTo (42, "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE (received->belongsTo (43, "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE (received->belongsTo (42, "ffffffffffffffffffffffffffffffff"));

    const auto& b = received->boundaries;
    ASSERT_EQ (b.size(), truth.size() + 1);
    EXPECT_EQ (b.front(), 0.0f);
    EXPECT_EQ (b.back(), 1.0f);
    for (auto v : b)
        EXPECT_TRUE (std::isfinite (v));
    // Inner boundaries sit at hits (after refinement, within a few ms).
    for (size_t i = 1; i + 1 < b.size(); ++i)
    {
        const double sample = (double) b[i] * numSamples;
        bool nearHit = false;
        for (auto t : truth)
            nearHit = nearHit || std::abs (sample - (double) t) < 1200.0;
        EXPECT_TRUE (nearHit) << "boundary " << i << " at sample " << sample;
    }

    thread.stopThread (-1);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_EQ (deliveries, 1);
}

TEST (AutoSliceThreadRun, SingleOnsetAtTheStartIsSplitToTheCount)
{
    // A steady tone from the first sample whose period divides the hop, so
    // every hop looks alike: one onset, at 0.0 s.
    std::vector<double> s (44100);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.5 * std::sin (6.283185307179586 * (double) (i % 32) / 32.0);

    AutoSliceOptions plain;
    plain.numSlices = 4;
    plain.optimize = false;
    plain.useMinimumSpacing = false;
    ASSERT_EQ (findSliceOnsets (s, rate, plain), std::vector<double> { 0.0 });

    struct Case { const char* method; std::vector<float> expected; };
    const Case cases[] = {
        { "hfc", { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f } },
        { "",    { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f } }, // empty means "hfc"
    };

    for (const auto& c : cases)
    {
        juce::Component editor;
        AutoSliceOptions options = plain;
        options.method = c.method;

        std::optional<AutoSliceResult> received;
        AutoSliceThread thread (&editor, s, rate, (int) s.size(), options);
        thread.onResult = [&] (const AutoSliceResult& r) { received = r; };
        thread.startThread();

        ASSERT_TRUE (pumpUntil ([&] { return received.has_value(); })) << c.method;
        EXPECT_TRUE (received->hadOnsets) << c.method;
        expectBoundaries (received->boundaries, c.expected);
        EXPECT_EQ (received->getNumSlices(), 4);
        thread.stopThread (-1);
    }
}

TEST (AutoSliceThreadRun, SilenceReportsNoOnsets)
{
    juce::Component editor;
    std::optional<AutoSliceResult> received;
    AutoSliceThread thread (&editor, std::vector<double> (44100, 0.0), rate, 44100, AutoSliceOptions {});
    thread.onResult = [&] (const AutoSliceResult& r) { received = r; };
    thread.startThread();

    ASSERT_TRUE (pumpUntil ([&] { return received.has_value(); }));
    EXPECT_FALSE (received->hadOnsets);
    thread.stopThread (-1);
}

TEST (AutoSliceThreadRun, NothingArrivesOnceTheEditorIsGone)
{
    auto editor = std::make_unique<juce::Component>();
    std::atomic<bool> delivered { false };
    {
        AutoSliceThread thread (editor.get(), makeHits (Hit::click, standardPositions(), 2 * 44100, 0.0),
                                rate, 2 * 44100, AutoSliceOptions {});
        thread.onResult = [&] (const AutoSliceResult&) { delivered = true; };
        thread.startThread();
        ASSERT_TRUE (thread.waitForThreadToExit (WorkMeters::hangGuardMs)); // the call is posted but not yet delivered
    }
    editor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_FALSE (delivered.load());
}

TEST (AutoSliceThreadRun, StopsPromptlyAndPostsNothing)
{
    juce::Component editor;
    std::atomic<int> deliveries { 0 };

    // Half a minute of dense material with the nine-method vote and wide refinement.
    const size_t length = 30 * 44100;
    std::vector<size_t> hits;
    for (size_t t = 1000; t < length; t += 11025)
        hits.push_back (t);
    const auto material = makeHits (Hit::mixed, hits, length, 0.01);

    AutoSliceOptions options;
    options.method = "consensus";
    options.optimize = true;
    options.optimizeWindowMs = 200.0;
    options.numSlices = 64;

    // The stop is measured in CPU time, which a busy machine does not stretch, against
    // the cost of analysing one second of the same material in this same build.
    const std::vector<double> firstSecond (material.begin(), material.begin() + 44100);
    const auto calibrationStart = WorkMeters::threadCpuSeconds();
    findSliceOnsets (firstSecond, rate, options);
    const auto oneSecondCost = WorkMeters::threadCpuSeconds() - calibrationStart;

    auto thread = std::make_unique<AutoSliceThread> (&editor, material, rate, (int) length, options);
    thread->onResult = [&] (const AutoSliceResult&) { ++deliveries; };
    thread->startThread();

    // Ask for the stop in the middle of the analysis, about a second's worth into it: the
    // worker's own time, counted from its own start (not this thread's, nor any other's).
    WorkMeters::ThreadCpuWatch workerCpu (*thread);
    ASSERT_TRUE (workerCpu.isValid());
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return workerCpu.seconds() >= oneSecondCost; }))
        << "the worker used " << workerCpu.seconds() << " s, one second costs " << oneSecondCost << " s";
    thread->signalThreadShouldExit();
    const auto cpuAtStop = workerCpu.seconds();
    ASSERT_TRUE (thread->waitForThreadToExit (WorkMeters::hangGuardMs));
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return workerCpu.hasEnded(); }));
    const auto cpuAfterStop = workerCpu.seconds() - cpuAtStop;

    // The analysis looks at the request every fifth of a second of audio, so the work
    // after it is a small part of one second's; one that did not look would do the
    // remaining half minute's.
    std::printf ("[ stop ] one second %.4f s, after the stop %.4f s\n", oneSecondCost, cpuAfterStop);
    EXPECT_LT (cpuAfterStop, 5.0 * oneSecondCost);

    // Deleting a running thread object waits for it first.
    auto second = std::make_unique<AutoSliceThread> (&editor, material, rate, (int) length, options);
    second->onResult = [&] (const AutoSliceResult&) { ++deliveries; };
    second->startThread();
    juce::Thread::sleep (20);
    second.reset();

    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_EQ (deliveries.load(), 0);
}

TEST (AutoSliceFind, AnalysesTheMeanOfAllChannels)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::vector<double> expected;
    };

    const Case cases[] = {
        { "a hit in the right channel only", { { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.5f, -0.25f } }, { 0.0, 0.25, -0.125 } },
        { "mono as it is", { { 0.1f, -0.2f } }, { (double) 0.1f, (double) -0.2f } },
        { "three channels", { { 0.3f, 0.0f }, { 0.3f, 0.6f }, { 0.3f, 0.0f } }, { (double) 0.3f, (double) 0.6f / 3.0 } },
        { "no channels", {}, {} },
    };

    for (const auto& c : cases)
    {
        const int frames = c.channels.empty() ? 0 : (int) c.channels[0].size();
        juce::AudioBuffer<float> buffer ((int) c.channels.size(), frames);
        for (size_t ch = 0; ch < c.channels.size(); ++ch)
            for (int i = 0; i < frames; ++i)
                buffer.setSample ((int) ch, i, c.channels[ch][(size_t) i]);

        const auto mix = mixToMono (buffer);
        ASSERT_EQ (mix.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < mix.size(); ++i)
            EXPECT_NEAR (mix[i], c.expected[i], 1e-12) << c.name << ", sample " << i;
    }
}
