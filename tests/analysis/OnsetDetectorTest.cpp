#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <limits>

#include "analysis/AutoSliceThread.h"
#include "analysis/OnsetDetector.h"
#include "OnsetTestSignals.h"

using namespace onset_test_signals;

namespace
{
    constexpr double detectorRate = 44100.0;

    std::vector<double> runDetector (const std::vector<double>& s, const juce::String& method,
                                     double threshold = -1.0, double minimumInterOnsetMs = -1.0)
    {
        OnsetDetector d (method, (unsigned) detectorRate);
        if (threshold >= 0.0)
            d.setThreshold (threshold);
        if (minimumInterOnsetMs >= 0.0)
            d.setMinimumInterOnsetMs (minimumInterOnsetMs);

        std::vector<double> times;
        for (size_t k = 0; 256 * k + 256 < s.size(); ++k)
            if (d.process (s.data() + 256 * k, 256) > 0.0)
                times.push_back (d.getLastOnsetSeconds());
        return times;
    }

    SpectralFrame makeFrame (std::vector<std::pair<double, double>> bins)
    {
        SpectralFrame f;
        for (size_t j = 0; j < bins.size(); ++j)
        {
            f.magnitudes[j] = bins[j].first;
            f.real[j] = (float) std::cos (bins[j].second);
            f.imag[j] = (float) std::sin (bins[j].second);
        }
        return f;
    }
}

//==============================================================================
namespace
{
    // The 512-point transform of the frame under a periodic Hann window, in double.
    std::vector<std::pair<double, double>> directSpectrum (const std::vector<double>& frame)
    {
        const double pi = juce::MathConstants<double>::pi;
        std::vector<std::pair<double, double>> bins;
        for (int k = 0; k <= 256; ++k)
        {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < 512; ++j)
            {
                const double w = 0.5 - 0.5 * std::cos (2.0 * pi * j / 512.0);
                re += w * frame[(size_t) j] * std::cos (2.0 * pi * k * j / 512.0);
                im -= w * frame[(size_t) j] * std::sin (2.0 * pi * k * j / 512.0);
            }
            bins.emplace_back (re, (k == 0 || k == 256) ? 0.0 : im);
        }
        return bins;
    }

    void expectSpectrum (const SpectralFrame& f, const std::vector<std::pair<double, double>>& expected, const char* what)
    {
        for (size_t k = 0; k < expected.size(); ++k)
        {
            const auto [re, im] = expected[k];
            const double magnitude = std::hypot (re, im);
            ASSERT_NEAR (f.magnitudes[k], magnitude, 2e-3 + 1e-5 * magnitude) << what << ", bin " << k;
            if (magnitude > 1.0)
            {
                ASSERT_NEAR (std::atan2 (f.imag[k], f.real[k]), std::atan2 (im, re), 1e-3) << what << ", bin " << k;
            }
        }
    }
}

TEST (OnsetVocoder, TheFrameIsThePreviousHopAndTheCurrentOneUnderAFullWindow)
{
    // Two different hops, so that their order in the frame shows in the phases.
    std::vector<double> first (256), second (256);
    for (size_t j = 0; j < 256; ++j)
    {
        first[j] = 0.3 + 0.2 * std::sin (0.05 * (double) j);
        second[j] = 0.6 * std::sin (0.31 * (double) j) - 0.1;
    }

    PhaseVocoder pv;
    SpectralFrame f;

    // Before the first hop the frame holds zeros.
    pv.process (first, f);
    std::vector<double> frame (256, 0.0);
    frame.insert (frame.end(), first.begin(), first.end());
    expectSpectrum (f, directSpectrum (frame), "first hop");
    // The falling half of the window over a constant hop of 0.3 gives 0.3 x 128.5 at bin 0;
    // the rising half alone (the first hop's only place before) would give 0.3 x 127.5.
    const std::vector<double> constant (256, 0.3);
    PhaseVocoder pc;
    pc.process (constant, f);
    EXPECT_NEAR (f.magnitudes[0], 0.3 * 128.5, 1e-3);

    pv.process (second, f);
    frame.assign (first.begin(), first.end());
    frame.insert (frame.end(), second.begin(), second.end());
    expectSpectrum (f, directSpectrum (frame), "second hop");
}

TEST (OnsetVocoder, AHopStaysInTheFrameForOneMoreHopUntilReset)
{
    PhaseVocoder pv;
    SpectralFrame a, b, c;
    std::vector<double> loud (256, 0.7), quiet (256, 0.0);

    pv.process (loud, a);
    pv.process (quiet, b);
    EXPECT_NEAR (b.magnitudes[0], 0.7 * 127.5, 1e-3);   // the loud hop under the rising half
    pv.process (quiet, c);
    for (auto m : c.magnitudes)
        EXPECT_EQ (m, 0.0);

    pv.process (loud, a);
    pv.reset();
    pv.process (quiet, b);
    for (auto m : b.magnitudes)
        EXPECT_EQ (m, 0.0);

    // A short hop is padded with zeros to a full hop.
    pv.process (std::vector<double> (100, 0.7), a);
    pv.process (quiet, b);
    double expected = 0.0;
    for (int j = 0; j < 100; ++j)
        expected += 0.7 * (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * j / 512.0));
    EXPECT_NEAR (b.magnitudes[0], expected, 1e-3);
}

TEST (OnsetBiquad, ImpulseResponse)
{
    const double b0 = 0.15998789, b1 = 0.31997577, b2 = 0.15998789, a1 = 0.23484048;
    BiquadFilter f (b0, b1, b2, 1.0, a1, 0.0);
    std::vector<double> v { 1.0, 0.0, 0.0, 0.0, 0.0 };
    f.process (v);

    const double y0 = b0;
    const double y1 = b1 - a1 * y0;
    const double y2 = b2 - a1 * y1;
    const double y3 = -a1 * y2;
    const double y4 = -a1 * y3;
    EXPECT_NEAR (v[0], y0, 1e-12);
    EXPECT_NEAR (v[1], 0.2824041, 1e-6);
    EXPECT_NEAR (v[1], y1, 1e-12);
    EXPECT_NEAR (v[2], y2, 1e-12);
    EXPECT_NEAR (v[3], y3, 1e-12);
    EXPECT_NEAR (v[4], y4, 1e-12);

    // A new filter passes values through unchanged.
    BiquadFilter identity;
    std::vector<double> w { 0.5, -2.0, 3.0 };
    identity.process (w);
    EXPECT_EQ (w, (std::vector<double> { 0.5, -2.0, 3.0 }));
}

TEST (OnsetBiquad, ForwardBackwardStartsEveryPassFromClearedHistories)
{
    BiquadFilter f (0.15998789, 0.31997577, 0.15998789, 1.0, 0.23484048, 0.0);
    const std::vector<double> input { 0.0, 1.0, 4.0, 2.0, 0.0, 0.0, 3.0 };

    std::vector<double> first = input, scratch;
    f.processForwardBackward (first, scratch);

    // Same as filtering, reversing, filtering with a fresh filter and reversing back.
    BiquadFilter g (0.15998789, 0.31997577, 0.15998789, 1.0, 0.23484048, 0.0);
    std::vector<double> expected = input;
    g.process (expected);
    std::reverse (expected.begin(), expected.end());
    g.reset();
    g.process (expected);
    std::reverse (expected.begin(), expected.end());

    for (size_t i = 0; i < input.size(); ++i)
        EXPECT_NEAR (first[i], expected[i], 1e-12);

    std::vector<double> second = input;
    f.processForwardBackward (second, scratch);
    EXPECT_EQ (first, second);
}

TEST (OnsetWhitening, PeakDecaysPerHopToTheFloor)
{
    AdaptiveWhitening w (256, 44100);
    const double decay = std::pow (0.001, 256.0 / 44100.0 / 250.0);
    EXPECT_NEAR (w.getDecay(), decay, 1e-15);
    EXPECT_EQ (w.getPeakValues()[3], 0.0001);

    SpectralFrame f;
    f.magnitudes[3] = 2.0;
    w.process (f);
    EXPECT_DOUBLE_EQ (f.magnitudes[3], 1.0);
    EXPECT_DOUBLE_EQ (w.getPeakValues()[3], 2.0);

    for (int hop = 1; hop <= 10; ++hop)
    {
        SpectralFrame g;
        g.magnitudes[3] = 0.5;
        w.process (g);
        EXPECT_NEAR (w.getPeakValues()[3], 2.0 * std::pow (decay, hop), 1e-12);
        EXPECT_NEAR (g.magnitudes[3], 0.5 / (2.0 * std::pow (decay, hop)), 1e-12);
    }

    // A short relax time falls to the floor quickly; the floor bounds the divisor.
    w.setRelaxTime (0.01);
    EXPECT_NEAR (w.getDecay(), std::pow (0.001, 256.0 / 44100.0 / 0.01), 1e-15);
    for (int hop = 0; hop < 50; ++hop)
    {
        SpectralFrame g;
        w.process (g);
    }
    EXPECT_EQ (w.getPeakValues()[3], 0.0001);

    // The floor alone does not refill the peaks; reset does.
    w.setFloor (1.0);
    EXPECT_EQ (w.getPeakValues()[3], 0.0001);
    w.reset();
    EXPECT_EQ (w.getPeakValues()[3], 1.0);
}

TEST (OnsetDescriptor, HandComputedValues)
{
    // Two frames: bin 0 falls below the bin threshold in the second, bin 1 rises
    // and its phase jumps by 6 radians (left unwrapped).
    const auto f1 = makeFrame ({ { 1.0, 0.0 }, { 2.0, 3.0 } });
    const auto f2 = makeFrame ({ { 0.05, 0.0 }, { 3.0, -3.0 } });

    struct Case { const char* name; double first, second; };
    const Case cases[] = {
        { "energy",   5.0, 0.0025 + 9.0 },
        { "hfc",      5.0, 0.05 + 6.0 },
        { "specflux", 3.0, 1.0 },
        { "specdiff", 3.0, std::sqrt (5.0) },
        { "phase",    3.0, 6.0 },
        { "wphase",   6.0, 18.0 },
        { "kl",       std::log (11.0) + 2.0 * std::log (21.0), 0.05 * std::log (1.0 + 0.05 / 1.1) + 3.0 * std::log (1.0 + 3.0 / 2.1) },
        { "mkl",      std::log (11.0) + std::log (21.0), std::log (1.0 + 0.05 / 1.1) + std::log (1.0 + 3.0 / 2.1) },
        { "complex",  3.0, std::sqrt (1.0 + 0.0025 - 2.0 * 0.05) + std::sqrt (4.0 + 9.0 - 12.0 * std::cos (2.0 * 3.0 - 0.0 + 3.0)) },
    };

    // Frames hold single-precision parts, so phases are exact to about 1e-7.
    for (const auto& c : cases)
    {
        SpectralDescriptor d (c.name);
        EXPECT_NEAR (d.compute (f1), c.first, 1e-5) << c.name;
        EXPECT_NEAR (d.compute (f2), c.second, 1e-5) << c.name;
    }
}

TEST (OnsetDescriptor, APhaseSkippedBelowTheThresholdIsStillTheOneBefore)
{
    // Bin 0 is quiet in the middle frame (its phase is not summed) but its phase there,
    // 1.0, is the one the third frame's change is measured from.
    const auto a = makeFrame ({ { 1.0, 0.0 } });
    const auto b = makeFrame ({ { 0.05, 1.0 } });
    const auto c = makeFrame ({ { 2.0, 2.5 } });

    for (const auto& [name, third] : { std::pair { "phase", 1.5 }, std::pair { "wphase", 3.0 } })
    {
        SpectralDescriptor d (name);
        d.compute (a);
        EXPECT_NEAR (d.compute (b), 0.0, 1e-12) << name;
        EXPECT_NEAR (d.compute (c), third, 1e-5) << name;
    }
}

TEST (OnsetDescriptor, PhaseChangesAreThoseOfTheLibraryArcTangent)
{
    // Bins with parts of every sign, ratios at and beside the edges of the arc tangent's
    // ranges, zero parts, a real part of one, huge and tiny ratios and plain random ones.
    // Bins go quiet now and then, so the phases of frames not summed are taken too. Both
    // sums must equal, bit for bit, those made bin by bin with the library's arc tangent.
    const float edges[] = { 0.0f, 1.0e-12f, 3.0e-9f, 1.0e-3f, 0.3f, 0.4375f, 0.5f, 0.6875f, 1.0f, 1.1875f,
                            1.5f, 2.4375f, 7.0f, 3.0e7f, 1.0e12f };
    juce::Random random (4711);
    auto pickParts = [&] (float& re, float& im)
    {
        const int kind = random.nextInt (4);
        if (kind == 0)
        {
            // An exact ratio (the real part a power of two), or one step beside it.
            re = std::ldexp (random.nextBool() ? 1.0f : -1.0f, random.nextInt (7) - 3);
            float ratio = edges[random.nextInt ((int) std::size (edges))];
            const int step = random.nextInt (3);
            if (step != 0)
                ratio = std::nextafter (ratio, step == 1 ? 0.0f : 1.0e30f);
            im = (random.nextBool() ? ratio : -ratio) * re;
        }
        else if (kind == 1)
        {
            re = random.nextInt (3) == 0 ? 1.0f : (random.nextBool() ? 0.0f : -0.0f);
            im = random.nextFloat() * 4.0f - 2.0f;
            if (random.nextBool())
                std::swap (re, im);
        }
        else
        {
            re = std::ldexp (random.nextFloat() * 2.0f - 1.0f, random.nextInt (kind == 2 ? 3 : 60) - (kind == 2 ? 1 : 30));
            im = std::ldexp (random.nextFloat() * 2.0f - 1.0f, random.nextInt (kind == 2 ? 3 : 60) - (kind == 2 ? 1 : 30));
        }
    };

    SpectralDescriptor phase ("phase"), wphase ("wphase");
    const size_t numBins = (size_t) SpectralFrame::numBins;
    std::vector<double> lastPhases (numBins, 0.0);
    std::vector<char> lastKnown (numBins, 1);
    std::vector<float> lastRe (numBins, 0.0f), lastIm (numBins, 0.0f);

    for (int frameIndex = 0; frameIndex < 2000; ++frameIndex)
    {
        SpectralFrame f;
        double plain = 0.0, weighted = 0.0;
        for (size_t j = 0; j < numBins; ++j)
        {
            pickParts (f.real[j], f.imag[j]);
            const bool loud = random.nextInt (5) != 0;
            f.magnitudes[j] = loud ? 0.2 + random.nextDouble() : 0.05;

            if (loud)
            {
                const double p = (double) std::atan2 (f.imag[j], f.real[j]);
                const double before = lastKnown[j] != 0 ? lastPhases[j] : (double) std::atan2 (lastIm[j], lastRe[j]);
                const double d = std::abs (p - before);
                plain += d;
                weighted += d * f.magnitudes[j];
                lastPhases[j] = p;
            }
            lastKnown[j] = loud ? 1 : 0;
            lastRe[j] = f.real[j];
            lastIm[j] = f.imag[j];
        }

        ASSERT_EQ (phase.compute (f), plain) << "frame " << frameIndex;
        ASSERT_EQ (wphase.compute (f), weighted) << "frame " << frameIndex;
    }
}

TEST (OnsetDescriptor, NamesAndNaNs)
{
    EXPECT_EQ (SpectralDescriptor::typeForName ("HFC"), SpectralDescriptor::hfc);
    EXPECT_EQ (SpectralDescriptor::typeForName ("default"), SpectralDescriptor::hfc);
    EXPECT_EQ (SpectralDescriptor::typeForName ("old_default"), SpectralDescriptor::hfc);
    EXPECT_EQ (SpectralDescriptor::typeForName ("consensus"), SpectralDescriptor::hfc);
    EXPECT_EQ (SpectralDescriptor::typeForName ("ComplexDomain"), SpectralDescriptor::complexDomain);
    EXPECT_EQ (SpectralDescriptor::typeForName ("SpecFlux"), SpectralDescriptor::specflux);

    auto f = makeFrame ({ { std::numeric_limits<double>::quiet_NaN(), 0.0 } });
    SpectralDescriptor kl ("kl"), mkl ("mkl");
    EXPECT_EQ (kl.compute (f), 0.0);
    EXPECT_EQ (mkl.compute (f), 0.0);
}

TEST (OnsetPeakPicker, OneImpulseGivesOnePeakTwoHopsLater)
{
    PeakPicker first;
    EXPECT_EQ (first.process (5.0), 0.0); // the first value never peaks: the window starts at zero

    PeakPicker picker;
    picker.setThreshold (0.3);
    std::vector<double> outputs;
    for (int i = 0; i < 12; ++i)
        outputs.push_back (picker.process (i == 3 ? 10.0 : 0.0));

    int peaks = 0;
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        if (outputs[i] > 0.0)
        {
            ++peaks;
            EXPECT_EQ (i, 5u);
            EXPECT_GE (outputs[i], 0.5);
            EXPECT_LE (outputs[i], 1.5);
        }
    }
    EXPECT_EQ (peaks, 1);

    // A steady novelty never peaks once the history is full.
    PeakPicker flat;
    for (int i = 0; i < 10; ++i)
        flat.process (1.0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ (flat.process (1.0), 0.0);
}

//==============================================================================
TEST (OnsetDefaults, PerMethodSettings)
{
    struct Case { const char* name; double threshold; uint64_t delay; bool whitening; double lambda; int type; uint64_t minIoi; };
    const Case cases[] = {
        { "energy",        0.3,   1100, false, 0.0,  SpectralDescriptor::energy,        2205 },
        { "hfc",           0.058, 1100, false, 1.0,  SpectralDescriptor::hfc,           2205 },
        { "default",       0.058, 1100, false, 1.0,  SpectralDescriptor::hfc,           2205 },
        { "complex",       0.15,  1177, true,  1.0,  SpectralDescriptor::complexDomain, 2205 },
        { "COMPLEXDOMAIN", 0.15,  1177, true,  1.0,  SpectralDescriptor::complexDomain, 2205 },
        { "phase",         0.3,   1100, false, 0.0,  SpectralDescriptor::phase,         2205 },
        { "wphase",        0.3,   1100, false, 0.0,  SpectralDescriptor::wphase,        2205 },
        { "mkl",           0.05,  1100, true,  0.02, SpectralDescriptor::mkl,           2205 },
        { "Kl",            0.35,  1100, true,  0.02, SpectralDescriptor::kl,            2205 },
        { "specflux",      0.18,  1100, true,  10.0, SpectralDescriptor::specflux,      2205 },
        { "specdiff",      0.3,   1100, false, 0.0,  SpectralDescriptor::specdiff,      2205 },
        { "old_default",   0.3,   1100, false, 0.0,  SpectralDescriptor::hfc,           882 },
        { "consensus",     0.3,   1100, false, 0.0,  SpectralDescriptor::hfc,           2205 },
        { "nonsense",      0.3,   1100, false, 0.0,  SpectralDescriptor::hfc,           2205 },
    };

    for (const auto& c : cases)
    {
        OnsetDetector d (c.name, 44100);
        EXPECT_DOUBLE_EQ (d.getThreshold(), c.threshold) << c.name;
        EXPECT_EQ (d.getDelay(), c.delay) << c.name;
        EXPECT_EQ (d.isWhiteningEnabled(), c.whitening) << c.name;
        EXPECT_DOUBLE_EQ (d.getCompressionLambda(), c.lambda) << c.name;
        EXPECT_EQ (d.isCompressionEnabled(), c.lambda > 0.0) << c.name;
        EXPECT_EQ (d.getDescriptorType(), c.type) << c.name;
        EXPECT_EQ (d.getMinimumInterOnset(), c.minIoi) << c.name;
        EXPECT_EQ (d.getSilenceThresholdDb(), -70.0) << c.name;
    }

    OnsetDetector flux ("specflux", 44100);
    EXPECT_EQ (flux.getWhitening().getRelaxTime(), 100.0);
    EXPECT_NEAR (flux.getWhitening().getDecay(), std::pow (0.001, 256.0 / 44100.0 / 100.0), 1e-15);
    EXPECT_EQ (flux.getWhitening().getFloor(), 1.0);
    EXPECT_EQ (flux.getWhitening().getPeakValues()[0], 0.0001);
}

TEST (OnsetDefaults, OneTableNamesEveryMethodOnce)
{
    // The vote's order is the order the recorded consensus results were made in.
    EXPECT_EQ (OnsetMethods::voting(), juce::StringArray ({ "energy", "hfc", "complex", "phase", "wphase", "specdiff", "kl", "mkl", "specflux" }));
    EXPECT_EQ (AutoSliceAnalysis::consensusMethods(), OnsetMethods::voting());

    juce::StringArray names;
    for (const auto& method : OnsetMethods::all())
    {
        const juce::String name (method.name);
        EXPECT_EQ (name, name.toLowerCase());
        EXPECT_FALSE (names.contains (name)) << name;
        names.add (name);
        EXPECT_EQ (&OnsetMethods::forName (name.toUpperCase()), &method) << name;
    }

    // An alias has its method's settings, and no vote of its own.
    for (const auto& [alias, method] : { std::pair { "default", "hfc" }, std::pair { "complexdomain", "complex" } })
    {
        const auto& a = OnsetMethods::forName (alias);
        const auto& m = OnsetMethods::forName (method);
        EXPECT_EQ (a.descriptor, m.descriptor) << alias;
        EXPECT_EQ (a.threshold, m.threshold) << alias;
        EXPECT_EQ (a.delayHops, m.delayHops) << alias;
        EXPECT_EQ (a.whitening, m.whitening) << alias;
        EXPECT_EQ (a.compressionLambda, m.compressionLambda) << alias;
        EXPECT_FALSE (a.votes) << alias;
    }

    EXPECT_STREQ (OnsetMethods::forName ("consensus").name, "");
}

TEST (OnsetDefaults, Setters)
{
    OnsetDetector d ("hfc", 44100);
    d.setCompression (-1.0);
    EXPECT_EQ (d.getCompressionLambda(), 1.0);
    EXPECT_TRUE (d.isCompressionEnabled());
    d.setCompression (0.0);
    EXPECT_FALSE (d.isCompressionEnabled());

    d.setMinimumInterOnsetMs (10.0);
    EXPECT_EQ (d.getMinimumInterOnset(), 441u);
    d.setMinimumInterOnsetSeconds (0.02);
    EXPECT_EQ (d.getMinimumInterOnset(), 882u);
    d.setMinimumInterOnsetMs (-5.0);
    EXPECT_EQ (d.getMinimumInterOnset(), 0u);
    d.setMinimumInterOnsetMs (std::numeric_limits<double>::infinity());
    EXPECT_EQ (d.getMinimumInterOnset(), 0u);
}

//==============================================================================
TEST (OnsetSharing, OnlyDetectorsThatPrepareAlikeMatch)
{
    auto make = [] (const char* method) { return std::make_unique<OnsetDetector> (method, (unsigned) detectorRate); };
    const auto kl = make ("kl"), mkl = make ("mkl"), complex = make ("complex"), hfc = make ("hfc"),
               specflux = make ("specflux"), energy = make ("energy"), phase = make ("phase");

    struct Case { const char* what; const OnsetDetector& a; const OnsetDetector& b; bool alike; };
    const Case cases[] = {
        { "kl and mkl",                       *kl,     *mkl,      true },
        { "unprepared methods",               *energy, *phase,    true },
        { "whitening on and off",             *kl,     *energy,   false },
        { "other compression",                *kl,     *complex,  false },
        { "compression on and off",           *hfc,    *energy,   false },
        { "other whitening relax and floor",  *kl,     *specflux, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (c.a.preparesAs (c.b), c.alike) << c.what;
        EXPECT_EQ (c.b.preparesAs (c.a), c.alike) << c.what;
    }

    // Whitening peaks that have seen other hops no longer match.
    const std::vector<double> loud (256, 0.5);
    kl->process (loud.data(), loud.size());
    EXPECT_FALSE (mkl->preparesAs (*kl));
}

TEST (OnsetSharing, AFollowerFindsExactlyWhatItFindsAlone)
{
    const auto s = makeHits (Hit::mixed, standardPositions(), 2 * 44100, 0.01);
    const size_t hop = OnsetDetector::defaultHopSize;

    // Alone, each detector runs its own transform; linked, the second takes the first's
    // prepared magnitudes and shared terms.
    for (const auto& [first, second] : { std::pair { "kl", "mkl" }, std::pair { "mkl", "kl" }, std::pair { "energy", "phase" },
                                          std::pair { "phase", "wphase" }, std::pair { "wphase", "phase" } })
    {
        OnsetDetector aloneFirst (first, (unsigned) detectorRate), aloneSecond (second, (unsigned) detectorRate);
        OnsetDetector linkedFirst (first, (unsigned) detectorRate), linkedSecond (second, (unsigned) detectorRate);
        ASSERT_TRUE (linkedSecond.preparesAs (linkedFirst)) << first << " " << second;

        PhaseVocoder vocoder;
        SpectralFrame spectrum;
        std::vector<double> clean;
        int onsets = 0;

        for (size_t k = 0; hop * k + hop < s.size(); ++k)
        {
            OnsetDetector::cleanSamples (s.data() + hop * k, hop, clean);
            vocoder.process (clean.data(), hop, spectrum);
            const double level = OnsetDetector::levelDb (clean.data(), hop);

            EXPECT_EQ (linkedFirst.processSpectrum (spectrum, level), aloneFirst.process (s.data() + hop * k, hop));
            const double linked = linkedSecond.processSpectrum (spectrum, level, &linkedFirst);
            ASSERT_EQ (linked, aloneSecond.process (s.data() + hop * k, hop)) << second << " after " << first << ", hop " << k;
            onsets += linked > 0.0 ? 1 : 0;
        }

        EXPECT_GE (onsets, 5) << second;
    }
}

TEST (OnsetDetection, SilenceGivesNoOnsets)
{
    const std::vector<double> silence (44100, 0.0);
    const std::vector<double> nearSilence = makeHits (Hit::noiseBurst, {}, 44100, 1.0e-5);

    for (const auto& m : AutoSliceAnalysis::consensusMethods())
    {
        EXPECT_TRUE (runDetector (silence, m).empty()) << m;
        EXPECT_TRUE (runDetector (silence, m, 0.02, 10.0).empty()) << m;
        EXPECT_TRUE (runDetector (nearSilence, m, 0.02, 10.0).empty()) << m; // below -70 dB
    }
}

TEST (OnsetDetection, StartOfSampleRule)
{
    // Sound from the first hop: an onset at 0.0 whatever the descriptor says.
    const auto fromStart = makeHits (Hit::noiseBurst, { 0 }, 8192, 0.0);
    for (const auto& m : AutoSliceAnalysis::consensusMethods())
    {
        const auto t = runDetector (fromStart, m);
        ASSERT_FALSE (t.empty()) << m;
        EXPECT_EQ (t.front(), 0.0) << m;
    }

    // Two silent hops, then sound from sample 512.
    const auto late = makeHits (Hit::noiseBurst, { 512 }, 8192, 0.0);
    for (const char* m : { "hfc", "energy", "specflux" })
    {
        const auto withShortInterval = runDetector (late, m, -1.0, 10.0);
        ASSERT_FALSE (withShortInterval.empty()) << m;
        EXPECT_DOUBLE_EQ (withShortInterval.front(), 512.0 / 44100.0) << m;

        for (auto t : runDetector (late, m))
            EXPECT_NE (t, 512.0 / 44100.0) << m;
    }
}

TEST (OnsetDetection, StartRuleFiresOnlyWithinTheDelay)
{
    // Sound from the given sample on; the start rule's output is delay / hop
    // (4.296875), a peak's lies between 0.5 and 1.5.
    struct Case { size_t start; double minIoiMs; bool ruleFires; };
    const Case cases[] = {
        { 0,    50.0, true  },
        { 512,  10.0, true  },  // 0 + 441 < 512
        { 512,  50.0, false },  // 0 + 2205 >= 512
        { 1024, 10.0, true  },  // the last hop start not beyond the delay of 1100
        { 1280, 10.0, false },  // past the delay: only a peak can find it
    };

    std::vector<double> s (16384, 0.0);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (i % 2 == 0) ? 0.4 : -0.4;

    for (const auto& c : cases)
    {
        auto sound = s;
        std::fill (sound.begin(), sound.begin() + (std::ptrdiff_t) c.start, 0.0);

        for (const char* m : { "hfc", "energy", "specflux", "complex" })
        {
            OnsetDetector d (m, 44100);
            d.setThreshold (0.02);
            d.setMinimumInterOnsetMs (c.minIoiMs);

            bool fired = false, peakFound = false;
            for (size_t k = 0; 256 * k + 256 < sound.size(); ++k)
            {
                const double out = d.process (sound.data() + 256 * k, 256);
                if (out == (double) d.getDelay() / 256.0)
                {
                    fired = true;
                    EXPECT_EQ (d.getLastOnset(), (uint64_t) (256 * k)) << m << " start " << c.start;
                    EXPECT_EQ (d.getLastOnset(), (uint64_t) c.start) << m << " start " << c.start;
                }
                else if (out > 0.0)
                {
                    peakFound = true;
                }
            }

            EXPECT_EQ (fired, c.ruleFires) << m << " start " << c.start << " interval " << c.minIoiMs;
            if (c.start > 1100)
            {
                EXPECT_TRUE (peakFound) << m << " start " << c.start;
            }
        }
    }
}

TEST (OnsetDetection, PeakOnsetsAreReportedTheDelayBeforeNewOnset)
{
    struct Case { const char* method; uint64_t delay; };
    const Case cases[] = {
        { "complex", 1177 }, { "Complex", 1177 }, { "complexdomain", 1177 },
        { "energy", 1100 }, { "hfc", 1100 }, { "phase", 1100 }, { "wphase", 1100 },
        { "specdiff", 1100 }, { "kl", 1100 }, { "mkl", 1100 }, { "specflux", 1100 },
    };

    const auto s = makeHits (Hit::noiseBurst, { 20000 + 37 }, 44100, 0.0);

    for (const auto& c : cases)
    {
        OnsetDetector d (c.method, 44100);
        d.setThreshold (0.02);
        d.setMinimumInterOnsetMs (10.0);
        ASSERT_EQ (d.getDelay(), c.delay) << c.method;

        int peaks = 0;
        for (size_t k = 0; 256 * k + 256 < s.size(); ++k)
        {
            const double p = d.process (s.data() + 256 * k, 256);
            if (p > 0.0)
            {
                ++peaks;
                const uint64_t newOnset = 256 * k + (uint64_t) std::floor (256.0 * p + 0.5);
                EXPECT_EQ (d.getLastOnset(), newOnset - c.delay) << c.method << " hop " << k;
                EXPECT_DOUBLE_EQ (d.getLastOnsetSeconds(), (double) (newOnset - c.delay) / 44100.0) << c.method;
            }
        }
        EXPECT_GE (peaks, 1) << c.method;
    }
}

TEST (OnsetDetection, MinimumIntervalKeepsTheFirstOfTwoClosePeaks)
{
    // Two bursts 20 ms apart.
    const auto s = makeHits (Hit::click, { 20000, 20882 }, 44100, 0.0);
    const auto wide = runDetector (s, "hfc", 0.02, 50.0);
    const auto narrow = runDetector (s, "hfc", 0.02, 10.0);

    ASSERT_EQ (wide.size(), 1u);
    ASSERT_EQ (narrow.size(), 2u);
    EXPECT_DOUBLE_EQ (wide[0], narrow[0]);
}

TEST (OnsetDetection, NonFiniteSamplesAreTreatedAsSilence)
{
    auto clean = makeHits (Hit::noiseBurst, standardPositions(), 2 * 44100, 0.0);
    auto dirty = clean;
    // Poison the quiet stretch between two hits.
    for (size_t i = 30000; i < 30100; ++i)
        dirty[i] = (i % 3 == 0) ? std::numeric_limits<double>::quiet_NaN()
                 : (i % 3 == 1 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
    for (size_t i = 30000; i < 30100; ++i)
        clean[i] = 0.0;

    for (const auto& m : AutoSliceAnalysis::consensusMethods())
    {
        const auto a = runDetector (clean, m, 0.02, 10.0);
        const auto b = runDetector (dirty, m, 0.02, 10.0);
        EXPECT_EQ (a, b) << m;
        for (auto t : b)
            EXPECT_TRUE (std::isfinite (t));
    }
}

//==============================================================================
// Every method finds every hit within the window that the detector's timing
// allows. A hit starting at sample s lies in hop m (256m <= s < 256m + 256).
// The frame holds each hop for two hops, so its novelty peaks in hop m, m + 1
// or, after the picker's smoothing, m + 2; the picker confirms a peak two hops
// later, at hop k, and places the onset at newOnset = 256k + round(256p) with
// p in [0.5, 1.5]; the report is newOnset minus the delay D. Hence the report
// lies in [s - 255 + 640 - D, s + 1408 - D].
// With the settings automatic slicing uses (threshold 0.02, 10 ms) every method
// finds every hit, with and without background noise. At their own default
// thresholds the unwhitened phase and difference methods, and "complex", miss
// some hits in background noise (a noise peak just before a hit holds the
// 50 ms interval, or the hit barely rises above the whitened noise), so there
// only the clean material is required of them.
TEST (OnsetAccuracy, EveryMethodFindsEveryHit)
{
    const auto truth = standardPositions();

    for (auto hit : { Hit::noiseBurst, Hit::click, Hit::kick, Hit::mixed })
    {
        for (double noise : { 0.0, 0.01 })
        {
            const auto s = makeHits (hit, truth, 2 * 44100, noise);

            for (const auto& m : AutoSliceAnalysis::consensusMethods())
            {
                const auto delay = (int64_t) OnsetDetector (m, 44100).getDelay();

                const bool weakInNoise = m == "phase" || m == "wphase" || m == "specdiff" || m == "complex";

                for (int config = 0; config < 2; ++config)
                {
                    if (config == 0 && noise > 0.0 && weakInNoise)
                        continue;

                    const auto times = config == 0 ? runDetector (s, m)
                                                   : AutoSliceAnalysis::detectOnsets (s, detectorRate, m, 0.02, 10.0);

                    for (size_t i = 0; i < truth.size(); ++i)
                    {
                        // Over white noise a low kick without a click (every hit of the kick
                        // kind, every third of the mixed one) is not required: under the full
                        // two-hop window its slow rise barely stands out of the noise, for
                        // "hfc" not at all, as in the published method.
                        const bool kick = hit == Hit::kick || (hit == Hit::mixed && i % 3 == 0);
                        if (kick && noise > 0.0)
                            continue;

                        const auto t = truth[i];
                        const int64_t lo = (int64_t) t - 255 + 640 - delay;
                        const int64_t hi = (int64_t) t + 1408 - delay;
                        bool found = false;
                        for (auto d : times)
                        {
                            const auto pos = (int64_t) std::llround (d * detectorRate);
                            found = found || (pos >= lo && pos <= hi);
                        }
                        EXPECT_TRUE (found) << m << (config == 0 ? " (own defaults)" : " (slicing settings)")
                                            << " hit kind " << (int) hit << " noise " << noise << " onset at " << t;
                    }
                }
            }
        }
    }
}

TEST (OnsetAccuracy, CleanHitsGiveNoOnsetsAwayFromThem)
{
    // Magnitude methods at their own thresholds report nothing between the hits of
    // short sounds (kicks carry a pitch glide, phase methods react to decays).
    const auto truth = standardPositions();
    for (auto hit : { Hit::noiseBurst, Hit::click })
    {
        const auto s = makeHits (hit, truth, 2 * 44100, 0.0);
        for (const char* m : { "energy", "hfc", "complex", "kl", "mkl", "specflux", "specdiff" })
        {
            const auto times = runDetector (s, m);
            EXPECT_EQ (times.size(), truth.size()) << m << " hit kind " << (int) hit;
        }
    }
}
