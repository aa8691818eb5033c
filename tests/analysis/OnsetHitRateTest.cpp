// Automatic slicing against the hits that the published onset method finds: stereo loops
// with swelling kicks, flams, close ghost notes and hats that differ between the channels,
// at 44.1 and 22.05 kHz. The hits are the onsets of `aubioonset` with its default settings
// on the very file; a marker matches a hit within 20 ms, each used once.

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>

#include "TempFolder.h"
#include "analysis/AutoSliceThread.h"
#include "HitLoopSignals.h"
#include "ReferenceTool.h"

using namespace hit_loop_signals;

namespace
{
    constexpr double hitTolerance = 0.020;

    // Writes the loop as a 16-bit stereo WAV and puts the values read back into the loop,
    // so that both sides analyse exactly the same samples.
    bool writeLoop (const juce::File& file, HitLoop& loop)
    {
        const auto frames = (int) loop.channels[0].size();
        juce::AudioBuffer<float> buffer (2, frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (ch, i, (float) loop.channels[(size_t) ch][(size_t) i]);

        file.deleteFile();
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                                   loop.sampleRate, 2, 16, {}, 0));
            if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (buffer, 0, frames))
                return false;
        }

        juce::AudioFormatManager fm;
        fm.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (fm.createReaderFor (file));
        if (reader == nullptr)
            return false;

        juce::AudioBuffer<float> back (2, (int) reader->lengthInSamples);
        reader->read (&back, 0, back.getNumSamples(), 0, true, true);
        for (int ch = 0; ch < 2; ++ch)
            loop.channels[(size_t) ch].assign (back.getReadPointer (ch), back.getReadPointer (ch) + back.getNumSamples());
        return true;
    }

    // Slice start times of automatic slicing (the editor's hand-over: the mean of the
    // channels) at the given count with the settings dialog's initial options.
    std::vector<double> autoMarkers (const HitLoop& loop, int numSlices)
    {
        juce::AudioBuffer<float> buffer (2, (int) loop.channels[0].size());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, (float) loop.channels[(size_t) ch][(size_t) i]);
        const auto samples = AutoSliceAnalysis::mixToMono (buffer);

        AutoSliceOptions options;
        options.numSlices = numSlices;
        const auto times = AutoSliceAnalysis::findSliceOnsets (samples, loop.sampleRate, options);
        const auto bounds = AutoSliceThread::fitBoundaries (times, loop.sampleRate, (int) samples.size(), numSlices);

        std::vector<double> markers;
        for (size_t i = 0; i + 1 < bounds.size(); ++i)
            markers.push_back ((double) bounds[i] * (double) samples.size() / loop.sampleRate);
        return markers;
    }

    std::vector<double> evenMarkers (const HitLoop& loop, int numSlices)
    {
        const double duration = (double) loop.channels[0].size() / loop.sampleRate;
        std::vector<double> markers;
        for (int i = 0; i < numSlices; ++i)
            markers.push_back ((double) i / numSlices * duration);
        return markers;
    }

    std::vector<HitLoopStyle> hitLoopStyles()
    {
        auto style = [] (const char* name, double rate, double bpm, bool swell, bool flams, bool ghosts, bool split, unsigned seed)
        {
            HitLoopStyle s;
            s.name = name;
            s.sampleRate = rate;
            s.bpm = bpm;
            s.swellingKicks = swell;
            s.flams = flams;
            s.ghostPairs = ghosts;
            s.splitHats = split;
            s.seed = seed;
            return s;
        };

        return {
            style ("swelling kicks",               44100.0, 96.0,  true,  false, false, false, 31),
            style ("flammed snares",               44100.0, 92.0,  false, true,  false, false, 32),
            style ("ghost pairs",                  44100.0, 88.0,  false, false, true,  false, 33),
            style ("hats split between channels",  44100.0, 104.0, false, false, false, true,  34),
            style ("everything",                   44100.0, 100.0, true,  true,  true,  true,  35),
            style ("everything at 22.05 kHz",      22050.0, 100.0, true,  true,  true,  true,  36),
            style ("flams and ghosts at 22.05 kHz", 22050.0, 90.0, false, true,  true,  false, 37),
            style ("fast swelling break",          44100.0, 132.0, true,  false, true,  true,  38),
        };
    }
}

// One slice per hit: automatic slicing finds nine hits in ten overall and seven in ten
// on every loop; at the initial 16 slices it finds at least as many hits as even slices.
TEST (OnsetHitRate, AutoFindsTheHitsOfThePublishedMethod)
{
    const auto tool = referencetool::find ("aubioonset");
    if (! tool.existsAsFile())
        GTEST_SKIP() << "aubioonset (Debian package aubio-tools) is not installed; hit rates not measured";

    TempFolder folder ("kavrol_hit_rate_");
    int totalHits = 0, totalFound = 0, totalAutoAt16 = 0, totalEvenAt16 = 0, loopsBelowEven = 0;
    double worstRate = 1.0;
    std::string worstLoop;

    for (const auto& style : hitLoopStyles())
    {
        SCOPED_TRACE (style.name);
        auto loop = makeHitLoop (style);
        const auto file = folder.file (juce::String (style.seed) + ".wav");
        ASSERT_TRUE (writeLoop (file, loop));

        std::vector<double> hits;
        ASSERT_TRUE (referencetool::run ({ tool.getFullPathName(), "-i", file.getFullPathName() }, hits));
        ASSERT_GE (hits.size(), 16u);

        const int found = drum_loop_signals::countMatched (hits, autoMarkers (loop, (int) hits.size()), hitTolerance);
        const int autoAt16 = drum_loop_signals::countMatched (hits, autoMarkers (loop, 16), hitTolerance);
        const int evenAt16 = drum_loop_signals::countMatched (hits, evenMarkers (loop, 16), hitTolerance);
        const double rate = (double) found / (double) hits.size();
        std::printf ("[ hit rate ] %-30s %2d of %2zu hits (%3.0f %%), at 16 slices auto %2d, even %2d\n",
                     style.name.c_str(), found, hits.size(), 100.0 * rate, autoAt16, evenAt16);

        totalHits += (int) hits.size();
        totalFound += found;
        if (rate < worstRate)
        {
            worstRate = rate;
            worstLoop = style.name;
        }

        EXPECT_GE (rate, 0.7);
        // Some of the reference's hits are not where the sound starts (it hears the flam
        // and the snare, or misses a kick behind two ghost notes), so on a loop the strongest
        // sixteen may hold one hit fewer than an even grid that happens to fall on the hats.
        EXPECT_GE (autoAt16, evenAt16 - 1);
        totalAutoAt16 += autoAt16;
        totalEvenAt16 += evenAt16;
        loopsBelowEven += autoAt16 < evenAt16 ? 1 : 0;
    }

    const double overall = (double) totalFound / (double) totalHits;
    std::printf ("[ hit rate ] overall %d of %d hits (%.1f %%), worst loop %s (%.0f %%); at 16 slices auto %d, even %d, "
                 "auto below even on %d loops\n", totalFound, totalHits, 100.0 * overall, worstLoop.c_str(),
                 100.0 * worstRate, totalAutoAt16, totalEvenAt16, loopsBelowEven);
    EXPECT_GE (overall, 0.9);
    EXPECT_GE (totalAutoAt16, totalEvenAt16);
}
