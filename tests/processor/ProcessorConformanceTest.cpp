// What a strict plug-in validator does to a processor, run as part of the suite:
// every rate and block size, random automation while notes play, state round trips,
// parameter changes from another thread, and re-preparing mid-playback.
#include <gtest/gtest.h>

#include "engine/AllocationCounter.h"
#include "processor/KavrolAudioProcessor.h"

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace
{
// Fake host transport: fixed tempo and 4/4 time, a playing flag, and a quarter-note position the
// test moves by hand after each processed span.
struct HostPlayHead : juce::AudioPlayHead
{
    double bpm = 128.0;
    double ppq = 0.0;
    bool playing = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setIsPlaying (playing);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }

    // Seconds processed times beats per second. For example, 512 samples at 44100 Hz and 128 BPM
    // advance about 0.0248 quarter notes.
    void advance (int numSamples, double sampleRate) { ppq += numSamples / sampleRate * bpm / 60.0; }
};

juce::AudioBuffer<float> makeLoop (double sampleRate, double seconds)
{
    // Fixed seed 7 makes the loop identical in every run. The tone is added on the left and
    // subtracted on the right, so it is out of phase between channels.
    const int n = (int) (sampleRate * seconds);
    juce::AudioBuffer<float> b (2, n);
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
    for (int i = 0; i < n; ++i)
    {
        // A drum-ish loop: a decaying click every quarter of a second plus a tone.
        const double t = i / sampleRate;
        // The phase restarts every 0.25 s. exp(-40 × phase) falls to about e^-10 by the end of
        // each quarter second, so each click dies out before the next.
        const double phase = std::fmod (t, 0.25);
        const float hit = (float) std::exp (-phase * 40.0) * noise (rng);
        const float tone = 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t);
        b.setSample (0, i, 0.6f * hit + tone);
        b.setSample (1, i, 0.6f * hit - tone);
    }
    return b;
}

void loadTestLoop (KavrolAudioProcessor& p, double sampleRate)
{
    auto loop = makeLoop (sampleRate, 2.0);
    // Cut into 16 equal slices.
    p.sliceEngine.loadSample (loop, sampleRate);
    p.sliceEngine.setEvenSlices (16);
}

// Collects results over every block it is given: finite turns false on any NaN or infinity,
// denormal turns true on any subnormal, and peak covers only normal finite samples (zeros fall
// into that branch and leave it unchanged).
struct BlockCheck
{
    bool finite = true;
    bool denormal = false;
    float peak = 0.0f;

    // Only the first numSamples of each channel are examined, since the buffer can be longer than
    // the span processed.
    void add (const juce::AudioBuffer<float>& b, int numSamples)
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < numSamples; ++i)
            {
                const float x = b.getSample (ch, i);
                if (! std::isfinite (x))
                    finite = false;
                else if (std::fpclassify (x) == FP_SUBNORMAL)
                    denormal = true;
                else
                    peak = std::max (peak, std::abs (x));
            }
    }
};

// Prepares the processor as a host does: stereo out at the given rate and block size.
void prepareStereo (KavrolAudioProcessor& p, double rate, int blockSize)
{
    // The bus layout (no inputs, two outputs) and rate are set before prepareToPlay, as a host
    // does.
    p.setPlayConfigDetails (0, 2, rate, blockSize);
    p.prepareToPlay (rate, blockSize);
}

// Converts the plain value through the parameter's own range. ASSERT_NE returns only from this
// helper, so the calling test carries on after a missing id.
void setCheckedParam (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* param = p.valueTreeState.getParameter (id);
    ASSERT_NE (param, nullptr) << id;
    param->setValueNotifyingHost (param->convertTo0to1 (plain));
}

struct RateAndBlock
{
    double sampleRate;
    int blockSize;     // size of the blocks actually processed
    int preparedSize;  // size announced in prepareToPlay
};

// Five rates times six block cases gives 30 cases.
std::vector<RateAndBlock> allRateAndBlockCases()
{
    std::vector<RateAndBlock> cases;
    for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (int block : { 1, 7, 64, 512, 4096 })
            cases.push_back ({ rate, block, block });
        // 8192-sample blocks are processed after preparing for 512.
        cases.push_back ({ rate, 8192, 512 }); // a block larger than prepared
    }
    return cases;
}

std::string rateAndBlockText (const RateAndBlock& c)
{
    // Gives names such as "44100Hz_512_of_512". Every listed rate is a whole number, so the int
    // cast loses nothing.
    return std::to_string ((int) c.sampleRate) + "Hz_" + std::to_string (c.blockSize) + "_of_" + std::to_string (c.preparedSize);
}

std::string caseName (const testing::TestParamInfo<RateAndBlock>& info) { return rateAndBlockText (info.param); }

// The case as the test's messages print it (not its bytes).
void PrintTo (const RateAndBlock& c, std::ostream* os) { *os << rateAndBlockText (c); }

class ProcessorConformance : public testing::TestWithParam<RateAndBlock>
{
};

// Runs roughly `seconds` of audio through the processor in the case's block size.
template <typename BeforeBlock>
BlockCheck runFor (KavrolAudioProcessor& p, const RateAndBlock& c, double seconds, BeforeBlock&& beforeBlock)
{
    BlockCheck check;
    juce::AudioBuffer<float> buffer (2, c.blockSize);
    juce::MidiBuffer midi;
    const int total = (int) (seconds * c.sampleRate);
    int block = 0;
    for (int done = 0; done < total; done += c.blockSize, ++block)
    {
        buffer.clear();
        midi.clear();
        beforeBlock (block, done, midi);
        p.processBlock (buffer, midi);
        check.add (buffer, c.blockSize);
        if (block % 64 == 0)
            p.parameterChangeQueue.drain();
    }
    return check;
}
} // namespace

TEST_P (ProcessorConformance, SilentAndFiniteWithNoSample)
{
    const auto c = GetParam();
    KavrolAudioProcessor p;
    prepareStereo (p, c.sampleRate, c.preparedSize);

    // A note-on every third block, with pitches cycling through 24 notes from 36.
    auto check = runFor (p, c, 0.05, [] (int block, int, juce::MidiBuffer& midi) {
        if (block % 3 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + block % 24, (juce::uint8) 100), 0);
    });

    EXPECT_TRUE (check.finite);
    EXPECT_FALSE (check.denormal);
    // With no sample loaded, notes must produce exactly zero output.
    EXPECT_EQ (check.peak, 0.0f);
    p.releaseResources();
}

TEST_P (ProcessorConformance, RandomAutomationWhileNotesPlay)
{
    const auto c = GetParam();
    KavrolAudioProcessor p;
    HostPlayHead head;
    p.setPlayHead (&head);
    prepareStereo (p, c.sampleRate, c.preparedSize);
    // The loop is made at 44100 Hz even when the processor runs at another rate.
    loadTestLoop (p, 44100.0);

    setCheckedParam (p, "sequencerEnabled", 1.0f);
    setCheckedParam (p, "breakAmount", 100.0f);
    setCheckedParam (p, "breakAllowDecimation", 1.0f);

    std::vector<juce::RangedAudioParameter*> automatable;
    for (auto* param : p.getParameters())
        if (param->isAutomatable())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param))
                automatable.push_back (ranged);
    // Counts every automatable ranged parameter. The number must change whenever the parameter set
    // does.
    ASSERT_EQ (automatable.size(), 60u);

    std::mt19937 rng (1234);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    // Host automation arrives between sub-blocks of 32 samples.
    const int subBlock = std::min (32, c.blockSize);
    BlockCheck check;
    juce::AudioBuffer<float> buffer (2, c.blockSize);
    juce::MidiBuffer midi;
    // Tiny blocks are expensive per sample; they get a shorter run.
    const int total = (int) ((c.blockSize < 64 ? 0.06 : 0.25) * c.sampleRate);
    int block = 0;
    for (int done = 0; done < total; done += c.blockSize, ++block)
    {
        buffer.clear();
        midi.clear();
        for (int start = 0; start < c.blockSize; start += subBlock)
        {
            const int len = std::min (subBlock, c.blockSize - start);
            // Each parameter has a 5% chance per sub-block to jump to a random normalised value.
            for (auto* param : automatable)
                if (unit (rng) < 0.05f)
                    param->setValueNotifyingHost (unit (rng));
            // Keep the sequencer and BREAK up so that the effects really run.
            if (unit (rng) < 0.5f)
            {
                setCheckedParam (p, "sequencerEnabled", 1.0f);
                setCheckedParam (p, "breakAmount", 100.0f);
            }
            // The view shares the buffer's channel pointers from offset start, so processing
            // writes straight into buffer, and the check after the loop covers the whole block.
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, len);
            juce::MidiBuffer sub;
            // The MIDI pattern depends on block + start. Velocity runs from 1 to 127 and is never
            // 0. The note-off lands on the sub-block's last sample.
            if ((block + start) % 5 == 0)
                sub.addEvent (juce::MidiMessage::noteOn (1, 36 + (block % 16), (juce::uint8) (1 + block % 127)), 0);
            if ((block + start) % 7 == 0)
                sub.addEvent (juce::MidiMessage::noteOff (1, 36 + ((block + 3) % 16)), len - 1);
            if ((block + start) % 11 == 0)
                sub.addEvent (juce::MidiMessage::midiClock(), 0);
            p.processBlock (view, sub);
            // The position moves after each sub-block, so every call sees a new transport time.
            head.advance (len, c.sampleRate);
        }
        check.add (buffer, c.blockSize);
        if (block % 8 == 0)
            p.parameterChangeQueue.drain();
    }

    EXPECT_TRUE (check.finite);
    EXPECT_FALSE (check.denormal);
    p.releaseResources();
    p.setPlayHead (nullptr);
}

// caseName gives each case a readable test name.
INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, ProcessorConformance, testing::ValuesIn (allRateAndBlockCases()), caseName);

namespace
{
// A processor as a host holds it after start-up: its state restored once (which creates the
// instance preset slots) and prepared for playback.
void startUp (KavrolAudioProcessor& p)
{
    // A fresh processor's state holds only defaults.
    KavrolAudioProcessor blank;
    juce::MemoryBlock initial;
    blank.getStateInformation (initial);
    p.setStateInformation (initial.getData(), (int) initial.getSize());
    prepareStereo (p, 44100.0, 512);
    // Applies whatever the restore queued.
    p.parameterChangeQueue.drain();
}

// One audio block and one timer tick: the callback applies what the parameters ask for.
void settle (KavrolAudioProcessor& p)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Two passes of block plus drain.
    for (int i = 0; i < 2; ++i)
    {
        p.processBlock (buffer, midi);
        p.parameterChangeQueue.drain();
    }
}

juce::String describe (const juce::MemoryBlock& block)
{
    // Decodes the block as the processor's XML state if it is one.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize()))
        return xml->toString();
    return "<not a state block>";
}
} // namespace

TEST (ProcessorConformanceState, RoundTripIsStable)
{
    std::mt19937 rng (99);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    // Five rounds, each drawing new random values from the shared generator.
    for (int round = 0; round < 5; ++round)
    {
        KavrolAudioProcessor first;
        startUp (first);

        // Hosts set any normalised value; the parameter snaps it to a legal one.
        for (auto* param : first.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param))
                ranged->setValueNotifyingHost (ranged->convertTo0to1 (ranged->convertFrom0to1 (unit (rng))));
        // A restore always ends with the sequencer switched off and no tunnel held
        // open, so save it that way.
        for (auto* id : { "sequencerEnabled", "tunnelEnabled" })
            setCheckedParam (first, id, 0.0f);
        // Both parameters are switched off again after settling, so the saved state has them off
        // whatever the callback did.
        settle (first);
        for (auto* id : { "sequencerEnabled", "tunnelEnabled" })
            setCheckedParam (first, id, 0.0f);

        juce::MemoryBlock saved;
        first.getStateInformation (saved);
        ASSERT_GT (saved.getSize(), 0u);

        KavrolAudioProcessor second;
        second.setStateInformation (saved.getData(), (int) saved.getSize());
        prepareStereo (second, 44100.0, 512);
        settle (second);

        juce::MemoryBlock again;
        second.getStateInformation (again);
        // The two state blocks must be equal byte for byte. A failure prints both as XML.
        EXPECT_EQ (saved, again) << "round " << round << "\nfirst:\n" << describe (saved) << "\nsecond:\n" << describe (again);

        // Parameters are paired by index and must agree within 1e-6.
        for (int i = 0; i < first.getParameters().size(); ++i)
            EXPECT_NEAR (first.getParameters()[i]->getValue(), second.getParameters()[i]->getValue(), 1.0e-6f)
                << first.getParameters()[i]->getName (64);
    }
}

TEST (ProcessorConformanceThreads, ParameterChangesFromAnotherThreadWhileProcessing)
{
    KavrolAudioProcessor p;
    prepareStereo (p, 44100.0, 256);
    loadTestLoop (p, 44100.0);
    setCheckedParam (p, "sequencerEnabled", 1.0f);
    setCheckedParam (p, "breakAmount", 100.0f);

    std::atomic<bool> stop { false };
    BlockCheck check;

    // Runs up to 600 blocks, checking the stop flag each block. check is written only by this
    // thread and read only after join.
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (int block = 0; block < 600 && ! stop.load(); ++block)
        {
            buffer.clear();
            midi.clear();
            if (block % 4 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 36 + block % 16, (juce::uint8) 90), 0);
            p.processBlock (buffer, midi);
            check.add (buffer, 256);
        }
    });

    std::mt19937 rng (5);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    auto params = p.getParameters();
    // 3000 random parameter changes from this thread while audio runs. rng() % size picks the
    // parameter index.
    for (int i = 0; i < 3000; ++i)
        params[(int) (rng() % (unsigned) params.size())]->setValueNotifyingHost (unit (rng));

    // Stopping can cut the audio thread short of 600 blocks.
    stop = true;
    audio.join();
    // Pending changes are drained after join, on this thread.
    p.parameterChangeQueue.drain();

    EXPECT_TRUE (check.finite);
    EXPECT_FALSE (check.denormal);
}

TEST (ProcessorConformanceLifecycle, ReprepareAtAnotherRateMidPlayback)
{
    KavrolAudioProcessor p;
    prepareStereo (p, 44100.0, 512);
    loadTestLoop (p, 44100.0);
    setCheckedParam (p, "sequencerEnabled", 1.0f);

    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    BlockCheck before, after;

    for (int block = 0; block < 40; ++block)
    {
        buffer.clear();
        midi.clear();
        if (block == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100), 0);
        // Before re-preparing, only a 512-sample view of the 2048-sample buffer is processed,
        // matching the prepared size.
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, 0, 512);
        p.processBlock (view, midi);
        before.add (view, 512);
    }

    p.releaseResources();
    // Released and prepared again at a new rate and a larger block, as a host does when settings
    // change.
    prepareStereo (p, 96000.0, 2048);

    for (int block = 0; block < 40; ++block)
    {
        buffer.clear();
        midi.clear();
        if (block == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 41, (juce::uint8) 100), 0);
        p.processBlock (buffer, midi);
        after.add (buffer, 2048);
    }

    EXPECT_TRUE (before.finite);
    EXPECT_TRUE (after.finite);
    EXPECT_FALSE (after.denormal);
    // Note 41 must sound after the re-prepare.
    EXPECT_GT (after.peak, 0.0f) << "playback resumes after re-preparing";
}

namespace
{
// A named run: (parameter id, plain value) settings, whether the host transport plays, and whether
// MIDI clock is sent.
struct ModeCase
{
    const char* name;
    std::vector<std::pair<const char*, float>> settings;
    bool hostPlaying;
    bool clock;
};

std::string modeName (const testing::TestParamInfo<ModeCase>& info) { return info.param.name; }

void PrintTo (const ModeCase& c, std::ostream* os) { *os << c.name; }

class ProcessorConformanceNoAllocation : public testing::TestWithParam<ModeCase>
{
};
} // namespace

// After prepareToPlay the callback never touches the heap, whatever drives it.
TEST_P (ProcessorConformanceNoAllocation, ProcessBlockAllocatesNothing)
{
    // Skipped when allocation counting is unavailable.
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    const auto mode = GetParam();
    KavrolAudioProcessor p;
    HostPlayHead head;
    head.playing = mode.hostPlaying;
    p.setPlayHead (&head);
    prepareStereo (p, 44100.0, 256);
    loadTestLoop (p, 44100.0);
    for (auto& [id, value] : mode.settings)
        setCheckedParam (p, id, value);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    // Storage is reserved before the counted loop, so the buffer's memory already exists when
    // processBlock works on it.
    midi.ensureSize (8192);

    // Warm-up blocks apply the settings, slice count and knob mode once.
    for (int b = 0; b < 4; ++b)
    {
        p.processBlock (buffer, midi);
        p.parameterChangeQueue.drain();
    }

    // Summed over all 800 blocks; a single allocation anywhere fails the mode.
    long long allocations = 0;
    for (int b = 0; b < 800; ++b)
    {
        buffer.clear();
        midi.clear();
        // A note-on every 8th block. Its note-off comes 4 blocks later at sample 10, with the same
        // pitch, since (b - 4) % 16 gives the earlier block's note.
        if (b % 8 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + b % 16, (juce::uint8) 100), 0);
        if (b % 8 == 4)
            midi.addEvent (juce::MidiMessage::noteOff (1, 36 + (b - 4) % 16), 10);
        if (mode.clock)
        {
            // A single start message in the first block, then clock ticks every fourth 256-sample
            // block.
            if (b == 0)
                midi.addEvent (juce::MidiMessage::midiStart(), 0);
            // 24 ticks per quarter at 120 BPM is one tick every 919 samples.
            if (b % 4 == 0)
                midi.addEvent (juce::MidiMessage::midiClock(), 3);
        }
        {
            // The counter's scope covers only processBlock, so setting up events and advancing the
            // transport are not counted.
            KavrolScopedAllocCount counter;
            p.processBlock (buffer, midi);
            allocations += counter.count();
        }
        head.advance (256, 44100.0);
        // Every sixth block is 1536 samples, about 34.8 ms at 44100 Hz.
        if (b % 6 == 5)
            p.parameterChangeQueue.drain(); // the message thread's 33 ms tick
    }

    EXPECT_EQ (allocations, 0) << mode.name;
    p.setPlayHead (nullptr);
}

// Each mode runs one path: plain notes, the internal sequencer with swing or random order, host
// sync, MIDI clock, and each effect pushed high.
INSTANTIATE_TEST_SUITE_P (
    Modes, ProcessorConformanceNoAllocation,
    testing::Values (
        ModeCase { "NotesOnly", {}, false, false },
        ModeCase { "InternalSequencer", { { "sequencerEnabled", 1.0f }, { "sequencerSwing", 40.0f } }, false, false },
        ModeCase { "RandomOrderSequencer", { { "sequencerEnabled", 1.0f }, { "sequencerRandomize", 1.0f }, { "sequencerWithReplacement", 1.0f } }, false, false },
        ModeCase { "HostSync", { { "sequencerEnabled", 1.0f }, { "dawSequencing", 0.0f } }, true, false },
        ModeCase { "MidiClock", { { "midiSequencing", 2.0f } }, false, true },
        ModeCase { "BreakAtFull", { { "sequencerEnabled", 1.0f }, { "breakAmount", 100.0f }, { "breakAllowDecimation", 1.0f }, { "breakAllowTunnel", 1.0f } }, false, false },
        ModeCase { "Stutter", { { "sequencerEnabled", 1.0f }, { "stutterEnabled", 1.0f }, { "stutterTimes", 16.0f }, { "stutterBraindance", 60.0f } }, false, false },
        ModeCase { "TapeStop", { { "sequencerEnabled", 1.0f }, { "tapeStopEnabled", 1.0f }, { "tapeStopOnTime", 20.0f } }, false, false },
        ModeCase { "TimeStretch", { { "sequencerEnabled", 1.0f }, { "timestretchEnabled", 1.0f }, { "timestretchBraindance", 50.0f } }, false, false },
        ModeCase { "ReRollingKnob", { { "sequencerEnabled", 1.0f }, { "tarvoKnobMode", 17.0f } }, false, false },
        ModeCase { "DecimationMono", { { "decimation", 7.0f }, { "outputStereo", 0.0f }, { "playbackMode", 3.0f } }, false, false }),
    modeName);
