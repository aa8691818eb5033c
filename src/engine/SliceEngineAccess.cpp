#include "engine/SliceEngine.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <thread>

// Who holds the engine. The audio thread takes it at the top of each block with one
// compare-and-swap and never waits: operations of other threads reach it through a
// single-producer queue (the producers take `lock` first) and run at the top of the
// next block, while the thread that queued them waits. When no block runs on another
// thread, an operation takes the engine itself, waiting out a block that may be running.

namespace
{
void pauseBriefly() noexcept
{
    std::this_thread::sleep_for (std::chrono::microseconds (50));
}

// Gives the engine back (and forgets the holder) even when the operation throws.
struct HoldRelease
{
    std::atomic<int>& holder;
    const SliceEngine*& holding;
    ~HoldRelease()
    {
        holding = nullptr;
        holder.store (0, std::memory_order_release);
    }
};
} // namespace

bool SliceEngine::audioRunsElsewhere() const noexcept
{
    if (blocksStarted.load (std::memory_order_acquire) == 0 || audioStopped.load (std::memory_order_acquire))
        return false;
    if (lastAudioThread.load (std::memory_order_relaxed) == juce::Thread::getCurrentThreadId())
        return false;
    const auto sinceBlock = juce::Time::getMillisecondCounter() - lastBlockStartMs.load (std::memory_order_relaxed);
    return sinceBlock < getStallLimitMs() || holder.load (std::memory_order_acquire) == audioThread;
}

void SliceEngine::setStallLimit (int blockSamples, double sampleRate) noexcept
{
    // A block of absurd length still leaves a limit that a stalled stream is found within.
    constexpr double longestLimitMs = 60000.0;
    double limitMs = (double) minimumStallMs;
    if (blockSamples > 0 && sampleRate > 0.0 && std::isfinite (sampleRate))
        limitMs = juce::jlimit (limitMs, longestLimitMs,
                                std::ceil (stallBlockPeriods * 1000.0 * blockSamples / sampleRate));
    stallLimitMs.store ((juce::uint32) limitMs, std::memory_order_relaxed);
}

void SliceEngine::runHeld (void (*call) (void*), void* context) const
{
    const juce::ScopedLock sl (lock);

    if (audioRunsElsewhere())
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        operationFifo.prepareToWrite (1, start1, size1, start2, size2);
        if (size1 == 1)
        {
            auto& op = operations[start1];
            op.call = call;
            op.context = context;
            op.state.store (pending, std::memory_order_release);
            operationFifo.finishedWrite (1);

            auto seenBlocks = blocksStarted.load (std::memory_order_acquire);
            auto since = juce::Time::getMillisecondCounter();
            for (;;)
            {
                const int state = op.state.load (std::memory_order_acquire);
                if (state == done)
                {
                    // Failed on the audio thread: fails here, as it would have run here.
                    if (auto failure = std::exchange (op.failure, nullptr))
                        std::rethrow_exception (failure);
                    return;
                }

                const auto blocks = blocksStarted.load (std::memory_order_acquire);
                const auto now = juce::Time::getMillisecondCounter();
                if (blocks != seenBlocks)
                {
                    seenBlocks = blocks;
                    since = now;
                }
                else if (state == pending && now - since >= getStallLimitMs())
                {
                    // No block came: the operation is taken back and run here. The
                    // audio thread skips the withdrawn entry when it comes to it.
                    int expected = pending;
                    if (op.state.compare_exchange_strong (expected, withdrawn, std::memory_order_acq_rel))
                        break;
                }
                pauseBriefly();
            }
        }
    }

    runClaimed (call, context);
}

void SliceEngine::runClaimed (void (*call) (void*), void* context) const
{
    for (;;)
    {
        int expected = nobody;
        if (holder.compare_exchange_weak (expected, otherThread, std::memory_order_acq_rel))
            break;
        pauseBriefly();
    }

    auto* self = const_cast<SliceEngine*> (this);
    holdingEngine = this;
    {
        const HoldRelease release { holder, holdingEngine };
        call (context);
        self->publishDisplayState();
    }
}

bool SliceEngine::beginAudioBlock (int numSamples) noexcept
{
    audioStopped.store (false, std::memory_order_relaxed);
    if (numSamples > longestBlock)
    {
        longestBlock = numSamples;
        setStallLimit (numSamples, hostSampleRate);
    }
    lastAudioThread.store (juce::Thread::getCurrentThreadId(), std::memory_order_relaxed);
    lastBlockStartMs.store (juce::Time::getMillisecondCounter(), std::memory_order_relaxed);
    blocksStarted.fetch_add (1, std::memory_order_acq_rel);

    int expected = nobody;
    if (! holder.compare_exchange_strong (expected, audioThread, std::memory_order_acq_rel))
        return false;

    holdingEngine = this;
    runQueuedOperations();
    return true;
}

void SliceEngine::endAudioBlock() noexcept
{
    publishDisplayState();
    holdingEngine = nullptr;
    holder.store (nobody, std::memory_order_release);
}

void SliceEngine::runQueuedOperations() noexcept
{
    const int ready = operationFifo.getNumReady();
    if (ready <= 0)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    operationFifo.prepareToRead (ready, start1, size1, start2, size2);
    auto runRange = [this] (int start, int size)
    {
        for (int i = start; i < start + size; ++i)
        {
            auto& op = operations[i];
            int expected = pending;
            if (! op.state.compare_exchange_strong (expected, running, std::memory_order_acq_rel))
                continue;   // withdrawn by its caller
            try
            {
                op.call (op.context);
            }
            catch (...)
            {
                // The block goes on; the caller gets the failure. The exception was made
                // by the operation already: keeping it only counts one more reference.
                op.failure = std::current_exception();
            }
            // What the caller reads next (the display state) already shows the operation.
            publishDisplayState();
            op.state.store (done, std::memory_order_release);
        }
    };
    runRange (start1, size1);
    runRange (start2, size2);
    operationFifo.finishedRead (size1 + size2);
}

//==============================================================================
EngineDisplayState SliceEngine::makeDisplayState() const noexcept
{
    EngineDisplayState d;
    d.currentStep = currentStep;
    d.currentSlice = currentSlice;
    d.numSlices = numSlices;
    d.sliceGeneration = sliceGeneration;
    d.playing = playing;
    d.stutterRunning = stutterRunning;
    d.stutterDone = stutterDone;
    for (const auto& r : retiredBuffers)
        d.retiredUnused = d.retiredUnused || ! r.inUse;
    return d;
}

void SliceEngine::publishDisplayState() noexcept
{
    auto& d = displayStates[displayBack];
    d = makeDisplayState();
    d.playhead = getPlayheadInfo();
    d.playheads = readDisplayPlayheads();
    displayBack = displayMiddle.exchange (displayBack | displayFresh, std::memory_order_acq_rel) & ~displayFresh;
}

EngineDisplayState SliceEngine::getDisplayState() const
{
    const juce::SpinLock::ScopedLockType sl (displayReadLock);
    if ((displayMiddle.load (std::memory_order_relaxed) & displayFresh) != 0)
        displayFront = displayMiddle.exchange (displayFront, std::memory_order_acq_rel) & ~displayFresh;
    return displayStates[displayFront];
}
