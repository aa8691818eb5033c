#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <algorithm>
#include <map>

#include "analysis/AutoSliceThread.h"
#include "analysis/OnsetDetector.h"
#include "TempFolder.h"
#include "HitLoopSignals.h"
#include "OnsetTestSignals.h"
#include "ReferenceTool.h"

// Compares the detector's onset times with Debian's aubioonset on the same
// generated files, method by method.

using namespace onset_test_signals;

namespace
{
    // Writes 16-bit mono at the rate and returns the samples as they will be read back.
    std::vector<double> writeReferenceWav (const juce::File& file, const std::vector<double>& s, double sampleRate = 44100.0)
    {
        juce::AudioBuffer<float> buffer (1, (int) s.size());
        std::vector<double> quantised (s.size());
        for (size_t i = 0; i < s.size(); ++i)
        {
            const double q = std::round (juce::jlimit (-1.0, 1.0, s[i]) * 32767.0) / 32767.0;
            buffer.setSample (0, (int) i, (float) q);
            quantised[i] = q;
        }

        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                               sampleRate, 1, 16, {}, 0));
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        writer.reset();

        // Read back so both sides see exactly the same values.
        juce::AudioFormatManager fm;
        fm.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (fm.createReaderFor (file));
        if (reader != nullptr)
        {
            juce::AudioBuffer<float> back (1, (int) reader->lengthInSamples);
            reader->read (&back, 0, back.getNumSamples(), 0, true, false);
            quantised.assign (back.getReadPointer (0), back.getReadPointer (0) + back.getNumSamples());
        }
        return quantised;
    }

    juce::StringArray referenceArgs (const juce::File& tool, const juce::File& wav, const juce::String& method,
                                     double threshold, double minIoiSeconds)
    {
        return { tool.getFullPathName(), "-i", wav.getFullPathName(), "-O", method,
                 "-B", "512", "-H", "256", "-t", juce::String (threshold),
                 "-M", juce::String (minIoiSeconds), "-s", "-70" };
    }

    std::vector<double> within (const std::vector<double>& times, double from, double to)
    {
        std::vector<double> result;
        for (auto t : times)
            if (t >= from && t < to)
                result.push_back (t);
        return result;
    }

    // Matches each onset to at most one reference onset within the tolerance;
    // returns 2 x matches / (ours + reference), 1 when both are empty.
    double agreement (const std::vector<double>& ours, const std::vector<double>& ref, double tolerance)
    {
        if (ours.empty() && ref.empty())
            return 1.0;

        std::vector<bool> used (ref.size(), false);
        int matches = 0;
        for (auto t : ours)
        {
            int best = -1;
            for (size_t j = 0; j < ref.size(); ++j)
                if (! used[j] && std::abs (ref[j] - t) <= tolerance
                    && (best < 0 || std::abs (ref[j] - t) < std::abs (ref[(size_t) best] - t)))
                    best = (int) j;
            if (best >= 0)
            {
                used[(size_t) best] = true;
                ++matches;
            }
        }
        return 2.0 * matches / (double) (ours.size() + ref.size());
    }
}

// One file of four two-second sections (noise bursts, clicks, a mixed kit, the
// mixed kit over background noise), each with hits at known places. Every
// method runs at its own default threshold with a 50 ms minimum interval on
// both sides; agreement is counted within two hops.
TEST (OnsetReference, AgreesWithAubioOnPercussiveMaterial)
{
    const auto tool = referencetool::find ("aubioonset");
    if (! tool.existsAsFile())
        GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed; reference comparison skipped";

    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kavrol_onset_reference_" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (dir.createDirectory());

    struct Section { const char* name; Hit hit; double noise; };
    const Section sections[] = {
        { "noise bursts", Hit::noiseBurst, 0.0 },
        { "clicks",       Hit::click,      0.0 },
        { "mixed kit",    Hit::mixed,      0.0 },
        { "kit in noise", Hit::mixed,      0.003 },
    };
    const size_t sectionLength = 2 * 44100;

    std::vector<double> material;
    uint64_t seed = 11;
    for (const auto& section : sections)
    {
        const auto part = makeHits (section.hit, standardPositions(), sectionLength, section.noise, 44100.0, seed++);
        material.insert (material.end(), part.begin(), part.end());
    }

    const auto file = dir.getChildFile ("percussion.wav");
    const auto samples = writeReferenceWav (file, material);

    // The reference tool starts slowly, so all methods run side by side.
    const auto& methods = AutoSliceAnalysis::consensusMethods();
    juce::OwnedArray<juce::ChildProcess> children;
    std::vector<bool> started;
    for (const auto& method : methods)
    {
        const double threshold = OnsetDetector (method, 44100).getThreshold();
        auto* child = children.add (new juce::ChildProcess());
        started.push_back (child->start (referenceArgs (tool, file, method, threshold, 0.05), juce::ChildProcess::wantStdOut));
    }

    const double tolerance = 2.0 * 256.0 / 44100.0;
    std::map<juce::String, double> overall;
    bool anyReferenceRun = false;

    for (int m = 0; m < methods.size(); ++m)
    {
        const auto& method = methods[m];
        std::vector<double> ref;
        juce::String line = method.paddedRight (' ', 9);

        if (! started[(size_t) m] || ! referencetool::collect (*children[m], ref))
        {
            std::printf ("[ agreement ] %s  reference did not run\n", line.toRawUTF8());
            overall[method] = -1.0;
            continue;
        }
        anyReferenceRun = true;

        const double threshold = OnsetDetector (method, 44100).getThreshold();
        const auto ours = AutoSliceAnalysis::detectOnsets (samples, 44100.0, method, threshold, 50.0);

        for (size_t i = 0; i < std::size (sections); ++i)
        {
            const double from = 2.0 * (double) i, to = from + 2.0;
            const auto a = within (ours, from, to), r = within (ref, from, to);
            line << "  " << sections[i].name << ": " << juce::String (agreement (a, r, tolerance), 2)
                 << " (" << (int) a.size() << "/" << (int) r.size() << ")";
        }

        overall[method] = agreement (ours, ref, tolerance);
        std::printf ("[ agreement ] %s  all: %.2f (%d/%d)\n", line.toRawUTF8(), overall[method],
                     (int) ours.size(), (int) ref.size());
    }

    dir.deleteRecursively();
    ASSERT_TRUE (anyReferenceRun) << "aubioonset is installed but did not run";

    // The magnitude-based methods are defined like the reference's; the phase
    // methods here use raw, unwrapped phase differences and are only reported.
    for (const char* method : { "energy", "hfc", "complex", "specdiff", "kl", "mkl", "specflux" })
        EXPECT_GE (overall[method], 0.85) << method;
}

// The detector's frame is the published method's (the previous hop and the current one
// under a full window): on drum loops at 44.1 and 22.05 kHz the magnitude-based methods
// report the onsets the reference reports, to within half a millisecond.
TEST (OnsetReference, ReportsTheOnsetsOfThePublishedMethodToHalfAMillisecond)
{
    const auto tool = referencetool::find ("aubioonset");
    if (! tool.existsAsFile())
        GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed; reference comparison skipped";

    TempFolder folder ("kavrol_onset_positions_");
    // Not "specdiff", whose sum over the bins differs from the reference's, nor the phase
    // methods with their raw phase differences.
    const char* const methods[] = { "energy", "hfc", "complex", "kl", "mkl", "specflux" };

    for (const double sampleRate : { 44100.0, 22050.0 })
    {
        hit_loop_signals::HitLoopStyle style;
        style.sampleRate = sampleRate;
        style.swellingKicks = style.flams = style.ghostPairs = true;
        style.seed = 5;
        const auto loop = hit_loop_signals::makeHitLoop (style);
        const auto file = folder.file (juce::String ((int) sampleRate) + ".wav");
        const auto samples = writeReferenceWav (file, loop.channels[0], sampleRate);

        for (const char* method : methods)
        {
            const double threshold = OnsetDetector (method, 44100).getThreshold();
            std::vector<double> ref;
            ASSERT_TRUE (referencetool::run ({ tool.getFullPathName(), "-i", file.getFullPathName(), "-O", method,
                                               "-t", juce::String (threshold), "-M", "0.05", "-s", "-70" }, ref));
            const auto ours = AutoSliceAnalysis::detectOnsets (samples, sampleRate, method, threshold, 50.0);

            size_t close = 0;
            for (auto t : ours)
                close += std::any_of (ref.begin(), ref.end(), [t] (double r) { return std::abs (r - t) <= 0.0005; }) ? (size_t) 1 : (size_t) 0;

            std::printf ("[ positions ] %5.0f Hz %-8s ours %zu, reference %zu, within 0.5 ms %zu\n", sampleRate, method,
                         ours.size(), ref.size(), close);
            EXPECT_EQ (ours.size(), ref.size()) << method << " at " << sampleRate;
            EXPECT_GE ((double) close, 0.95 * (double) ref.size()) << method << " at " << sampleRate;
        }
    }
}
