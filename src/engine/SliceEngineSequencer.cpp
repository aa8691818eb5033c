/*
 * Runs the slice engine's step sequencer. Setters change its state inside exclusive(). Steps fire
 * from runInternalSequencer, which counts samples against the tempo, from advanceStep, or from
 * jumpToStep when clock sync is on. Each step goes through playStep: chooseSliceForStep picks a
 * slice from the step order or from straight order, applies any pending offset and raises the
 * event read by takeStepEvent. playStep then starts that slice unless time-stretch is already
 * playing. currentStep always names the next step to play and wraps to 0 at numSteps.
 */
#include "engine/SliceEngine.h"

#include <algorithm>
#include <array>
#include <cmath>

// Step sequencer of the slice engine: internal, host-transport and MIDI-clock stepping,
// step orders and the step event.

namespace
{
    // Makes room in a sequence vector. Step orders and slice patterns are reserved to
    // sequenceCapacity the first time they are filled (before the audio callback runs),
    // so the audio thread only writes into existing capacity.
    void ensureSequenceCapacity (std::vector<int>& v, int count)
    {
        if ((int) v.capacity() < count)
            v.reserve ((size_t) std::max (count, SliceEngine::sequenceCapacity));
    }
}

//==============================================================================
void SliceEngine::setSequencerEnabled (bool on, bool resetPosition)
{
    exclusive ([&]
    {
        // Returning on no change keeps a repeated enable from resetting the position or the fade
        // state.
        if (on == sequencerEnabled)
            return;

        sequencerEnabled = on;

        if (on)
        {
            if (resetPosition)
            {
                currentStep = 0;
                // A zero countdown makes the next runInternalSequencer pass play step 0 on its
                // first sample.
                samplesToNextStep = 0.0;
            }

            if (randomOrder && stepOrder.empty())
                randomiseStepOrder();
        }
        else
        {
            // Stopping clears playback and the global fade, so the first step after re-enabling
            // starts again with a fade-in in startSliceForStep.
            skipNextStep = false;
            playing = false;
            fadeState = Idle;
            fadeCounter = 0;
        }
    });
}

void SliceEngine::setNumSteps (int n)
{
    exclusive ([&]
    {
        // Out-of-range counts are clamped rather than rejected, for example 40 becomes 32 and 0
        // becomes 1.
        n = juce::jlimit (1, 32, n);

        if (n == numSteps)
            return;

        numSteps = n;

        // Regenerating keeps the order's size equal to numSteps, since chooseSliceForStep drops
        // random order on any size mismatch.
        if (randomOrder)
            randomiseStepOrder();

        if (currentStep >= numSteps)
            currentStep = 0;
    });
}

void SliceEngine::setStepDuration (double duration)
{
    exclusive ([&]
    {
        if (std::isfinite (duration))
            stepDuration = juce::jlimit (0.25, 16.0, duration);
    });
}

void SliceEngine::setSwing (float percent)
{
    exclusive ([&]
    {
        if (std::isfinite (percent))
            swing = (double) juce::jlimit (0.0f, 100.0f, percent) * 0.5 / 100.0;
    });
}

void SliceEngine::setWithReplacement (bool on)
{
    exclusive ([&]
    {
        withReplacement = on;
    });
}

void SliceEngine::setClockSync (bool on)
{
    exclusive ([&]
    {
        clockSync = on;
    });
}

void SliceEngine::setExternalSync (bool on)
{
    exclusive ([&]
    {
        externalSync = on;
    });
}

void SliceEngine::setRandomOrder()
{
    exclusive ([&]
    {
        randomiseStepOrder();
        randomOrder = true;
        currentStep = 0;
    });
}

//==============================================================================
void SliceEngine::randomiseStepOrder()
{
    // This takes no lock of its own, so callers run it inside exclusive().
    generateSliceOrderInto (stepOrder, numSteps);
    currentStep = 0;
}

std::vector<int> SliceEngine::generateSliceOrder (int count)
{
    return exclusive ([&]
    {
        std::vector<int> order;
        generateSliceOrderInto (order, count);
        return order;
    });
}

void SliceEngine::generateSliceOrderInto (std::vector<int>& out, int count)
{
    out.clear();

    // No slices or a non-positive count leaves the output empty.
    if (count <= 0 || numSlices <= 0)
        return;

    ensureSequenceCapacity (out, count);

    if (withReplacement)
    {
        // Draws are independent, so a slice may repeat and another may never occur.
        std::uniform_int_distribution<int> draw (0, numSlices - 1);
        for (int i = 0; i < count; ++i)
            out.push_back (draw (randomGenerator));
        return;
    }

    // Without replacement: one shuffled pass of all slices after another, each
    // pass reshuffling the same list, so every slice occurs once per pass.
    std::array<int, 1024> localList;
    std::vector<int> largeList;     // only for slice counts no parameter can reach
    int* list = localList.data();

    if (numSlices > (int) localList.size())
    {
        largeList.resize ((size_t) numSlices);
        list = largeList.data();
    }

    for (int i = 0; i < numSlices; ++i)
        list[i] = i;

    while ((int) out.size() < count)
    {
        std::shuffle (list, list + numSlices, randomGenerator);
        // For example, 8 slices and a count of 20 give passes of 8, 8 and 4.
        const int take = std::min (numSlices, count - (int) out.size());
        out.insert (out.end(), list, list + take);
    }
}

void SliceEngine::setStepOrder (const std::vector<int>& order, bool followOrder)
{
    exclusive ([&]
    {
        // An empty order is ignored and the previous order and step count stay.
        if (order.empty())
            return;

        ensureSequenceCapacity (stepOrder, (int) order.size());
        stepOrder.assign (order.begin(), order.end());
        numSteps = (int) order.size();
        // With followOrder false the order is stored but steps play in straight order.
        randomOrder = followOrder;

        if (currentStep >= numSteps)
            currentStep = 0;
    });
}

//==============================================================================
void SliceEngine::advanceStep()
{
    exclusive ([&]
    {
        if (! sequencerEnabled || stutterRunning)
            return;

        playStep (currentStep);

        if (++currentStep >= numSteps)
            currentStep = 0;
    });
}

void SliceEngine::jumpToStep (int n)
{
    exclusive ([&]
    {
        // Unlike advanceStep, this only acts when clock sync is on, and a pending skip swallows
        // exactly one jump.
        if (! sequencerEnabled || stutterRunning || numSteps <= 0 || ! clockSync)
            return;

        if (skipNextStep)
        {
            skipNextStep = false;
            return;
        }

        // The position wraps in both directions, for example n = 10 or n = -6 with 8 steps both
        // give step 2.
        int k = n % numSteps;
        if (k < 0)
            k += numSteps;

        playStep (k);

        currentStep = k + 1;
        if (currentStep >= numSteps)
            currentStep = 0;

        updateStepTiming();
        // The countdown restarts at the length of the step after k, or 0 when no tempo is known.
        samplesToNextStep = stepLengthSamples <= 0.0 ? 0.0 : getStepLengthSamples (currentStep);
    });
}

void SliceEngine::setPendingJump (int offset)
{
    // The offset is used by the next slice choice only, then cleared.
    pendingJump = offset;
}

bool SliceEngine::takeStepEvent()
{
    // The exchange clears the flag as it reads it, so several steps between two calls report as
    // one event.
    return stepEventPending.exchange (false, std::memory_order_acq_rel);
}

//==============================================================================
void SliceEngine::updateStepTiming()
{
    if (targetBpm > 0.0f && hostSampleRate > 0.0)
        stepLengthSamples = std::max (64.0, stepDuration * 60.0 / (2.0 * (double) targetBpm) * hostSampleRate);
    else
        stepLengthSamples = 0.0;
}

double SliceEngine::getStepLengthSamples (int k) const
{
    if (stepLengthSamples <= 0.0)
        return 0.0;

    double length = stepLengthSamples;

    if (swing > 0.0)
        length *= (k % 2 != 0) ? (1.0 + swing) : (1.0 - swing);

    return std::max (64.0, length);
}

int SliceEngine::chooseSliceForStep (int k)
{
    int slice = 0;

    // The stored order is used only when it matches the step count and k indexes into it.
    if (randomOrder && ! stepOrder.empty() && k >= 0 && k < (int) stepOrder.size()
        && (int) stepOrder.size() == numSteps)
    {
        slice = stepOrder[(size_t) k];
    }
    else
    {
        // The order no longer matches the step count: back to straight order.
        randomOrder = false;
        slice = numSlices > 0 ? k % numSlices : 0;
    }

    if (pendingJump != 0)
    {
        if (! stutterRunning && numSlices > 0)
        {
            // The offset wraps around the slices, for example slice 6 plus 3 of 8 slices gives 1.
            // During a stutter the offset is dropped but still cleared.
            slice = (slice + pendingJump) % numSlices;
            if (slice < 0)
                slice += numSlices;
        }
        pendingJump = 0;
    }

    slice = juce::jlimit (0, std::max (0, numSlices - 1), slice);
    // The event is raised for every chosen step, even if startSliceForStep then refuses the slice.
    stepEventPending.store (true, std::memory_order_release);
    return slice;
}

void SliceEngine::startSliceForStep (int slice)
{
    const int N = currentBuffer.getNumSamples();

    // slicePositions must hold an end point after this slice, since the slice spans two entries.
    if (slice < 0 || slice >= numSlices || N <= 0 || slice + 1 >= (int) slicePositions.size())
        return;

    currentSlice = -1;

    // The sounding voice becomes a fading copy, so a new slice crossfades instead of clicking.
    if (playing && (mainVoice.state == FadeIn || mainVoice.state == Steady))
        addFadingCopy (mainVoice);

    const float start = slicePositions[(size_t) slice];
    const float end = slicePositions[(size_t) slice + 1];

    // Reverse playback starts one sample before the slice's end point, and forward playback starts
    // at its start point.
    startMainVoice (reverse ? (double) (truncProduct (N, end) - 1) : (double) truncProduct (N, start),
                    start, end, false, voiceSpeed, voiceGain, -1);

    currentSliceStart = start;
    currentSliceEnd = end;

    // A global fade-in already in progress carries on. It only restarts from silence or from a
    // fade-out.
    if (! playing || fadeState == Idle || fadeState == FadingOut)
    {
        fadeState = FadingIn;
        fadeCounter = 0;
    }

    grainCounter = 0;
    currentSlice = slice;
    playing = true;
}

void SliceEngine::playStep (int k)
{
    const int slice = chooseSliceForStep (k);

    // With time-stretch on the grains keep playing from the read heads; the step
    // still chooses its slice and raises its event.
    if (! timestretchEnabled)
    {
        startSliceForStep (slice);
        return;
    }

    // Time-stretch switched on before anything played has no read head to hold: the step
    // starts its slice as a grain voice with a read head on it, as a trigger would.
    if (! playing)
    {
        startSliceForStep (slice);
        if (currentSlice != slice)
            return;
        // The voice spans the whole buffer and runs free, so the read head engaged next drives
        // playback.
        mainVoice.sliceStart = 0.0f;
        mainVoice.sliceEnd = 1.0f;
        mainVoice.freeRunning = true;
        engageReadHead (true);
    }
}

void SliceEngine::runInternalSequencer (int numSamples)
{
    exclusive ([&]
    {
        if (! sequencerEnabled || targetBpm <= 0.0f || hostSampleRate <= 0.0
            || clockSync || externalSync || currentBuffer.getNumSamples() == 0)
            return;

        updateStepTiming();

        double remaining = (double) numSamples;

        // The block is split at step boundaries, each pass moving to the next step or the block's
        // end.
        while (remaining > 0.0)
        {
            double d = samplesToNextStep;

            if (d <= 0.0)
            {
                // A stutter or a pending skip consumes the step without playing it, but
                // currentStep still advances.
                if (stutterRunning)
                    skipNextStep = false;
                else if (skipNextStep)
                    skipNextStep = false;
                else
                    playStep (currentStep);

                if (++currentStep >= numSteps)
                    currentStep = 0;

                d = stepLengthSamples <= 0.0 ? 0.0 : getStepLengthSamples (currentStep);
            }

            // Advances are whole samples of at least 1, and the fraction carries into the
            // countdown. For example, with d = 300.5 the loop moves 300, then 1, leaving -0.5, so
            // the next step fires half a sample early to make up.
            const double advance = std::max (1.0, std::floor (std::min (remaining, d)));
            samplesToNextStep = d - advance;
            remaining -= advance;
        }
    });
}
