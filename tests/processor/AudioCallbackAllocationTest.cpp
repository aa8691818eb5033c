/*
 * Checks that the audio callback makes no heap allocations or frees under busy workloads.
 * KavrolScopedAllocCount counts heap operations from its construction until count() is read. The
 * first two tests show that the counter sees allocations, frees of memory allocated before the
 * scope, and global frees, so a zero total later means something. The last two run hundreds of
 * blocks through host transport, notes, MIDI clock, parameter changes and the sequencer
 * randomiser, adding up per-block counts with countedBlock. Every test skips when
 * kavrolAllocCountingAvailable() reports that counting is off.
 */
#include <gtest/gtest.h>
#include "engine/AllocationCounter.h"
#include "processor/AudioCallbackTestHelpers.h"

using namespace kavrol_callback_test;

namespace
{
// Only the work inside processBlock is counted. Adding MIDI events, setParam calls and queue
// drains happen outside the scope and are not part of the total.
long long countedBlock (KavrolAudioProcessor& p, juce::AudioBuffer<float>& out, juce::MidiBuffer& midi)
{
    KavrolScopedAllocCount counter;
    p.processBlock (out, midi);
    return counter.count();
}
} // namespace

TEST (AudioCallbackAllocation, CounterSeesAllocations)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";
    KavrolScopedAllocCount counter;
    auto* v = new std::vector<int> (100);
    delete v;
    // The scope sees the vector object and its storage being allocated and then freed. The test
    // only asks for a lower bound of 2.
    EXPECT_GE (counter.count(), 2);
}

TEST (AudioCallbackAllocation, CounterSeesFreesOfMemoryAllocatedElsewhere)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";
    // Allocated outside the counted scope; the volatile copies keep the compiler from
    // folding each allocation with its free.
    static std::vector<int>* volatile keptVector;
    static void* volatile keptBytes;
    keptVector = new std::vector<int> (100);
    keptBytes = std::malloc (64);
    auto* v = keptVector;
    auto* raw = keptBytes;
    // Snapshot of the global free counter, to check below that frees made inside a counted scope
    // are also recorded globally.
    const long long freesBefore = kavrolFreeCount();
    {
        KavrolScopedAllocCount counter;
        delete v;       // two frees: the vector's storage and the vector
        std::free (raw);
        std::free (nullptr); // freeing nothing is no heap work
        // The total is 3: two frees from the delete and one for raw. Freeing nullptr adds nothing.
        EXPECT_EQ (counter.count(), 3);
    }
    EXPECT_EQ (kavrolFreeCount() - freesBefore, 3);
}

TEST (AudioCallbackAllocation, ProcessBlockAllocatesNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    KavrolAudioProcessor p;
    // Prepared at 44100 Hz with 512-sample blocks, which matches the buffer size and the tick
    // spacing used below.
    prepareProcessor (p, 44100.0, 512);
    FakePlayHead head;
    p.setPlayHead (&head);
    juce::AudioBuffer<float> out (2, 512);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    // Warm-up: the first block applies the slice count and knob mode.
    p.processBlock (out, midi);
    // The warm-up block queues the step count that follows the slice count. Draining it here keeps
    // that one-off work out of the counted blocks.
    p.parameterChangeQueue.drain();

    long long total = 0;
    // Notes, host transport and parameter changes (made between blocks, as a host does).
    for (int b = 0; b < 400; ++b)
    {
        // The transport plays only for blocks 100 to 299. Its position advances 0.02 beats per
        // block, and the tempo moves in steps of 0.013 BPM (up to 0.078 BPM above 120), so the
        // tempo-follow path sees changing values.
        head.set (b >= 100 && b < 300, b * 0.02, 120.0 + (b % 7) * 0.013);
        // A note-on at offset 10 every third block. The next block sends velocity 0 at offset 200,
        // which acts as a release in the default MIDI mode.
        if (b % 3 == 0) addNoteOn (midi, b % 128, 100, 10);
        if (b % 3 == 1) addNoteOn (midi, (b + 5) % 128, 0, 200);
        // Parameter changes fall at different points of each 50-, 60- or 70-block cycle, so they
        // rarely land in the same block.
        if (b % 50 == 10) setParam (p, "rate", 0.5f + (float) (b % 4) * 0.3f);
        if (b % 50 == 20) setParam (p, "reverse", (float) ((b / 50) % 2));
        if (b % 50 == 30) setParam (p, "crossfade", 10.0f + (float) (b % 9));
        if (b % 50 == 40) setParam (p, "decimation", (float) ((b / 50) % 3));
        if (b % 60 == 0) setParam (p, "playbackMode", (float) ((b / 60) % 4));
        if (b % 70 == 0) setParam (p, "outputStereo", (float) ((b / 70) % 2));
        total += countedBlock (p, out, midi);
        midi.clear();
        // Queued changes reach the parameters only on drain(). Draining every fourth block,
        // outside the counted scope, lets them take effect between blocks.
        if (b % 4 == 3)
            p.parameterChangeQueue.drain();
    }
    EXPECT_EQ (total, 0);

    // MIDI clock: Start, ticks, Stop.
    p.setPlayHead (nullptr);
    // midiSequencing 2 is clock mode. The playhead is detached first so the transport no longer
    // drives the sequencer.
    setParam (p, "midiSequencing", 2.0f);
    p.processBlock (out, midi);
    p.parameterChangeQueue.drain();
    // Ticks are scheduled in the processor's own sample time, starting at the current counter.
    double nextTick = (double) p.hostClock.getSampleCounter();
    total = 0;
    double measuredTempo = 0.0;
    for (int b = 0; b < 600; ++b)
    {
        const double blockStart = (double) p.hostClock.getSampleCounter();
        if (b == 0) addRealtime (midi, 0xFA, 0);
        // Every tick that falls inside the next 512 samples is added at its offset. jmax clamps a
        // tick that rounds to before the block start to offset 0.
        while (nextTick < blockStart + 512)
        {
            addRealtime (midi, 0xF8, juce::jmax (0, (int) (nextTick - blockStart)));
            // 44100 * 60 / (133 * 24) is about 828.9 samples per tick, at 24 ticks per beat and
            // 133 BPM.
            nextTick += 44100.0 * 60.0 / (133.0 * 24.0);
        }
        // The tempo is read at block 500, after about 309 ticks, well past the 96 needed for a
        // first measurement. The Stop then goes at offset 300 of that block.
        if (b == 500) { measuredTempo = p.hostClock.getClockTempo(); addRealtime (midi, 0xFC, 300); }
        total += countedBlock (p, out, midi);
        midi.clear();
        if (b % 4 == 3)
            p.parameterChangeQueue.drain();
    }
    EXPECT_EQ (total, 0);
    EXPECT_NEAR (measuredTempo, 133.0, 0.5);
}

TEST (AudioCallbackAllocation, SequencerSliceCountAndKnobChangesAllocateNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    KavrolAudioProcessor p;
    prepareProcessor (p, 44100.0, 256);
    juce::AudioBuffer<float> out (2, 256);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    // The engine's own stepping with the break randomiser at work.
    setParam (p, "sequencerEnabled", 1.0f);
    // A non-zero breakAmount runs the break randomiser on each engine step, so its code is inside
    // the counted blocks.
    setParam (p, "breakAmount", 60.0f);
    p.processBlock (out, midi);
    p.parameterChangeQueue.drain();

    long long total = 0;
    int stepChanges = 0, lastStep = p.sliceEngine.getCurrentStep();
    for (int b = 0; b < 600; ++b)
    {
        // 1 + (b * 7) % 128 covers slice counts from 1 to 128. For example, b = 5 gives 36 and b =
        // 45 gives 60.
        if (b % 40 == 5) setParam (p, "numSlices", (float) (1 + (b * 7) % 128));
        // Cycles through knob modes 0 to 17, one change every 90 blocks.
        if (b % 90 == 15) setParam (p, "tarvoKnobMode", (float) ((b / 90) % 18));
        if (b % 70 == 25) setParam (p, "sequencerWithReplacement", (float) ((b / 70) % 2));
        if (b % 50 == 35) setParam (p, "sequencerRandomize", (float) ((b / 50) % 2));
        if (b % 60 == 45) setParam (p, "sequencerSwing", (float) ((b * 13) % 100));
        if (b % 5 == 0) addNoteOn (midi, b % 128, 100, 10);
        total += countedBlock (p, out, midi);
        midi.clear();
        if (b % 4 == 3)
            p.parameterChangeQueue.drain();
        const int step = p.sliceEngine.getCurrentStep();
        stepChanges += step != lastStep ? 1 : 0;
        lastStep = step;
    }
    EXPECT_EQ (total, 0);
    // Proves the engine's own sequencer actually stepped, so the zero total covers the stepping
    // code and not an idle engine.
    EXPECT_GT (stepChanges, 20); // the engine really stepped (and ran the randomiser)
}
