#include <gtest/gtest.h>

#include "processor/AudioCallbackTestHelpers.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <atomic>
#include <chrono>
#include <thread>

// The processor's message-thread operations (state restore, sequencer reset, sample load)
// while the audio callback runs on another thread. Run under ThreadSanitizer too.

using namespace kavrol_callback_test;

namespace
{
// A one-second stereo WAV written by the test.
juce::File writeWav (const juce::File& file)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
    if (writer == nullptr)
        return {};
    stream.release();
    const auto audio = makeTestSample (44100);
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
}

// A state block that loads the file with the given slice boundaries.
juce::MemoryBlock stateWithSlices (const juce::File& wav, const std::vector<float>& positions)
{
    KavrolAudioProcessor source;
    juce::MemoryBlock block;
    source.getStateInformation (block);
    auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    juce::StringArray pieces;
    for (auto p : positions)
        pieces.add (juce::String (p, 6));
    xml->setAttribute ("loadedFile", wav.getFullPathName());
    xml->setAttribute ("slicePositions", pieces.joinIntoString (","));
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

bool samePositions (const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs (a[i] - b[i]) > 1.0e-5f)
            return false;
    return true;
}

const std::vector<float> fiveSlices { 0.0f, 0.15f, 0.4f, 0.55f, 0.8f, 1.0f };
const std::vector<float> sevenSlices { 0.0f, 0.12f, 0.3f, 0.45f, 0.6f, 0.72f, 0.86f, 1.0f };

// A play head that can hold the audio thread inside its position query, which the callback
// makes after it has read the block's parameters.
struct GatedPlayHead : juce::AudioPlayHead
{
    mutable std::atomic<bool> armed { false }, entered { false }, release { false };

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (armed.exchange (false))
        {
            entered = true;
            while (! release.load())
                std::this_thread::yield();
        }
        PositionInfo info;
        info.setIsPlaying (false);
        return info;
    }
};

template <typename Condition>
bool waitFor (Condition&& condition)
{
    // A bounded poll with a wide margin: the other thread only has to reach a point.
    for (int i = 0; i < 20000 && ! condition(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return condition();
}
} // namespace

// A restore that lands between the callback's read of "numSlices" and its comparison with
// the engine must not be replaced by an even grid of the count read before it.
TEST (ProcessorThreading, RestoreInsideABlockKeepsItsBoundaries)
{
    TempFolder folder ("kavrol-threading-");
    const auto wav = writeWav (folder.file ("loop.wav"));
    ASSERT_TRUE (wav.existsAsFile());

    KavrolAudioProcessor p;
    prepareProcessor (p);
    setParam (p, "numSlices", 16.0f);
    GatedPlayHead head;
    p.setPlayHead (&head);

    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    p.processBlock (out, midi);
    ASSERT_EQ (p.sliceEngine.getNumSlices(), 16);

    const auto state = stateWithSlices (wav, fiveSlices);
    head.armed = true;
    std::thread audio ([&] { p.processBlock (out, midi); });
    ASSERT_TRUE (waitFor ([&] { return head.entered.load(); }));

    // The block is still running while the restore and the install of its sample (on
    // the message loop) land.
    p.setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (WorkMeters::pumpUntil ([&] { return ! p.isRestoringSample(); }));
    head.release = true;
    audio.join();
    p.sliceEngine.noteAudioStopped();   // that block's thread has ended: reads run here at once

    EXPECT_TRUE (samePositions (p.sliceEngine.getSlicePositions(), fiveSlices));
    p.processBlock (out, midi);
    EXPECT_TRUE (samePositions (p.sliceEngine.getSlicePositions(), fiveSlices));
    EXPECT_EQ ((int) p.getRawParameter ("numSlices"), 5);
    p.setPlayHead (nullptr);
}

// Restores (which also reset the sequencer and load the sample) while blocks run without
// pause on another thread, the host playing: every restore keeps its boundaries.
TEST (ProcessorThreading, RestoresWhileBlocksRunNeverEndInAnEvenGrid)
{
    TempFolder folder ("kavrol-threading-");
    const auto wav = writeWav (folder.file ("loop.wav"));
    ASSERT_TRUE (wav.existsAsFile());

    const juce::MemoryBlock states[] = { stateWithSlices (wav, fiveSlices), stateWithSlices (wav, sevenSlices) };
    const std::vector<float>* expected[] = { &fiveSlices, &sevenSlices };

    KavrolAudioProcessor p;
    prepareProcessor (p, 44100.0, 64);
    FakePlayHead head;
    head.set (true, 0.0);
    p.setPlayHead (&head);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        juce::MidiBuffer midi;
        double ppq = 0.0;
        while (! stop.load())
        {
            head.set (true, ppq);
            p.processBlock (out, midi);
            ppq += 64.0 / 44100.0 * 2.0;
            ++blocks;
        }
    });

    int failures = 0;
    for (int i = 0; i < 24; ++i)
    {
        const int k = i % 2;
        p.setStateInformation (states[k].getData(), (int) states[k].getSize());
        if (! WorkMeters::pumpUntil ([&] { return ! p.isRestoringSample(); }))
            ++failures;
        const int seen = blocks.load();
        waitFor ([&] { return blocks.load() >= seen + 2; }); // let the callback compare again
        if (! samePositions (p.sliceEngine.getSlicePositions(), *expected[k]))
            ++failures;
        p.parameterChangeQueue.drain();
    }

    stop = true;
    audio.join();
    p.setPlayHead (nullptr);
    EXPECT_EQ (failures, 0);
}
