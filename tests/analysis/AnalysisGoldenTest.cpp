// Recorded results of the analysis paths that speed work must leave exactly as they are:
// onset times of every method, consensus slicing, the pitch-preserving stretch and the
// content key. Setting KAVROL_WRITE_ANALYSIS_GOLDEN to a file name writes a fresh
// recording there instead of comparing (run once, on purpose).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "TempFolder.h"
#include "analysis/AutoSliceThread.h"
#include "analysis/OnsetDetector.h"
#include "analysis/PitchPreserveThread.h"
#include "import/SlicePersistence.h"
#include "OnsetTestSignals.h"
#include "analysis/AnalysisGoldenData.h"

using namespace onset_test_signals;

namespace
{
constexpr double goldenRate = 44100.0;

// Twelve seconds of hits of varied kind, level and spacing over a little noise, so
// thresholds, whitening and the peak pickers all have borderline cases to decide.
std::vector<double> makeGoldenDrums()
{
    const size_t length = (size_t) (12.0 * goldenRate);
    std::vector<double> s (length, 0.0);
    Lcg rng (99);
    size_t at = 2000;
    for (int k = 0; at < length; ++k)
    {
        std::vector<double> hit (length - at < 9000 ? length - at : 9000, 0.0);
        const Hit kind = k % 3 == 0 ? Hit::kick : (k % 3 == 1 ? Hit::noiseBurst : Hit::click);
        addHit (hit, kind, 0, goldenRate, rng);
        const double gain = 0.15 + 0.85 * (0.5 + 0.5 * rng.next());
        for (size_t i = 0; i < hit.size(); ++i)
            s[at + i] += gain * hit[i];
        at += (size_t) (goldenRate * (0.09 + 0.3 * (0.5 + 0.5 * rng.next())));
    }
    for (auto& v : s)
        v = std::round (juce::jlimit (-1.0, 1.0, v + 0.01 * rng.next()) * 32767.0) / 32767.0;
    return s;
}

juce::AudioBuffer<float> makeGoldenStereo (const std::vector<double>& drums, int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        const float bass = 0.2f * (float) std::sin (juce::MathConstants<double>::twoPi * 55.0 * i / goldenRate);
        b.setSample (0, i, (float) drums[(size_t) i] + bass);
        b.setSample (1, i, 0.7f * (float) drums[(size_t) (i + 333)] + bass);
    }
    return b;
}

juce::uint64 hashBuffer (const juce::AudioBuffer<float>& b)
{
    juce::uint64 h = 1469598103934665603ULL;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
    {
        const auto* bytes = reinterpret_cast<const juce::uint8*> (b.getReadPointer (ch));
        for (size_t i = 0; i < (size_t) b.getNumSamples() * sizeof (float); ++i)
            h = (h ^ bytes[i]) * 1099511628211ULL;
    }
    return h;
}

struct Results
{
    std::vector<std::pair<std::string, std::vector<double>>> lists;   // name, values
    std::vector<std::pair<std::string, std::string>> keys;            // name, text
};

Results computeResults()
{
    Results r;
    const auto drums = makeGoldenDrums();

    for (const auto& method : AutoSliceAnalysis::consensusMethods())
    {
        const double threshold = OnsetDetector (method, 44100).getThreshold();
        r.lists.push_back ({ "onsets-" + method.toStdString(),
                             AutoSliceAnalysis::detectOnsets (drums, goldenRate, method, threshold, 50.0) });
    }
    r.lists.push_back ({ "strongest-12-hfc", AutoSliceAnalysis::detectStrongestOnsets (drums, goldenRate, 12, "hfc") });

    for (const int slices : { 0, 16 })
    {
        AutoSliceOptions options;
        options.method = "consensus";
        options.numSlices = slices;
        const auto times = AutoSliceAnalysis::findSliceOnsets (drums, goldenRate, options);
        r.lists.push_back ({ "consensus-times-" + std::to_string (slices), times });
        const auto bounds = AutoSliceThread::fitBoundaries (times, goldenRate, (int) drums.size(), slices == 0 ? 16 : slices);
        r.lists.push_back ({ "consensus-bounds-" + std::to_string (slices), std::vector<double> (bounds.begin(), bounds.end()) });
    }

    const auto stereo = makeGoldenStereo (drums, (int) (3.0 * goldenRate));
    for (const double ratio : { 175.0 / 120.0, 120.0 / 175.0 })
    {
        juce::AudioBuffer<float> out;
        const bool ok = stretchPreservingPitch (stereo, goldenRate, ratio, out);
        const auto name = "stretch-" + std::to_string ((int) std::round (ratio * 1000.0));
        r.keys.push_back ({ name, juce::String (ok ? 1 : 0).toStdString() + ":" + std::to_string (out.getNumSamples()) + ":"
                                      + juce::String::toHexString ((juce::int64) hashBuffer (out)).toStdString() });
    }

    TempFolder folder ("kavrol-analysis-golden-");
    const auto file = folder.dir.getChildFile ("golden.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), goldenRate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (stereo, 0, stereo.getNumSamples());
    }
    r.keys.push_back ({ "content-key", SlicePersistence::computeContentKey (file).toStdString() });
    return r;
}

void writeGolden (const char* path, const Results& r)
{
    FILE* f = std::fopen (path, "w");
    ASSERT_NE (f, nullptr);
    std::fprintf (f, "#pragma once\n// Recorded by AnalysisGoldenTest (KAVROL_WRITE_ANALYSIS_GOLDEN); do not edit by hand.\n\n"
                     "#include <vector>\n\nnamespace analysis_golden\n{\nstruct List\n{\n    const char* name;\n"
                     "    std::vector<double> values;\n};\n\nstruct Key\n{\n    const char* name;\n    const char* text;\n};\n\n"
                     "inline const List lists[] = {\n");
    for (auto& [name, values] : r.lists)
    {
        std::fprintf (f, "    { \"%s\", {", name.c_str());
        for (size_t i = 0; i < values.size(); ++i)
            std::fprintf (f, "%s%.17g,", i % 6 == 0 ? "\n        " : " ", values[i]);
        std::fprintf (f, " } },\n");
    }
    std::fprintf (f, "};\n\ninline const Key keys[] = {\n");
    for (auto& [name, text] : r.keys)
        std::fprintf (f, "    { \"%s\", \"%s\" },\n", name.c_str(), text.c_str());
    std::fprintf (f, "};\n} // namespace analysis_golden\n");
    std::fclose (f);
}
} // namespace

TEST (AnalysisGolden, ResultsMatchTheRecordingExactly)
{
    const auto results = computeResults();
    if (const char* path = std::getenv ("KAVROL_WRITE_ANALYSIS_GOLDEN"))
    {
        writeGolden (path, results);
        GTEST_SKIP() << "recording written to " << path;
    }

    ASSERT_EQ (std::size (analysis_golden::lists), results.lists.size());
    for (size_t i = 0; i < results.lists.size(); ++i)
    {
        const auto& [name, values] = results.lists[i];
        SCOPED_TRACE (name);
        EXPECT_EQ (name, analysis_golden::lists[i].name);
        EXPECT_EQ (values, analysis_golden::lists[i].values);
    }

    ASSERT_EQ (std::size (analysis_golden::keys), results.keys.size());
    for (size_t i = 0; i < results.keys.size(); ++i)
    {
        EXPECT_EQ (results.keys[i].first, analysis_golden::keys[i].name);
        EXPECT_EQ (results.keys[i].second, analysis_golden::keys[i].text) << results.keys[i].first;
    }
}
