#include "processor/KavrolAudioProcessor.h"

#include <algorithm>

// TARVO knob modes: "Straight" (1), patterns "1".."16" (2..17) taken from the
// processor's random slice pattern, and "Re-rolling" (18).
//
// The knob mode, the slice pattern and the engine's step order are written from the
// audio thread (knob, slice count, break re-roll) and the message thread (state
// restore, loader, editor). All of it happens while the engine is held (a message-thread
// call runs on the audio thread while blocks run), and every vector involved keeps
// reserved capacity, so the audio thread neither sees a vector being replaced nor
// allocates.

void KavrolAudioProcessor::setKnobMode (int mode, bool rewriteSteps)
{
    sliceEngine.exclusive ([&] { setKnobModeHeld (mode, rewriteSteps); });
}

void KavrolAudioProcessor::setKnobModeHeld (int mode, bool rewriteSteps)
{
    auto& engine = sliceEngine;

    if (mode == 18)
    {
        regenerateSlicePattern();

        // A remembered mode outside the plain modes (18 itself from an old or crafted
        // state, or a value out of range) would recurse without end: use "Straight".
        int modeToApply = previousKnobMode;
        if (modeToApply < 1 || modeToApply > 17)
            modeToApply = 1;

        setKnobModeHeld (modeToApply, rewriteSteps);
        currentKnobMode = 18;
        return;
    }

    currentKnobMode = previousKnobMode = mode;

    auto installOrder = [&engine] (int count, bool followOrder, auto&& entry)
    {
        auto& order = engine.stepOrder;
        if ((int) order.capacity() < count)
            order.reserve ((size_t) std::max (count, SliceEngine::sequenceCapacity));

        order.clear();
        for (int i = 0; i < count; ++i)
            order.push_back (entry (i));

        engine.numSteps = count;
        engine.randomOrder = followOrder;
        if (engine.currentStep >= engine.numSteps)
            engine.currentStep = 0;
    };

    if (mode == 1)
    {
        const int n = engine.numSlices;

        if (rewriteSteps)
            queueSequencerNumSteps (n);

        if (n > 0)
            installOrder (n, false, [] (int i) { return i; });
    }
    else if (mode >= 2 && mode <= 17)
    {
        const int n = engine.numSlices;

        bool renew = slicePattern.empty();
        if (! renew && n > 8)
        {
            const int largest = std::max (0, *std::max_element (slicePattern.begin(), slicePattern.end()));
            renew = largest < n / 2;    // a pattern made for far fewer slices
        }

        if (renew)
            regenerateSlicePattern();

        if (rewriteSteps)
            queueSequencerNumSteps (mode - 1);

        if (n > 0 && ! slicePattern.empty())
        {
            const auto& pattern = slicePattern;
            installOrder (mode - 1, true, [&pattern, n] (int i)
            {
                return juce::jlimit (0, n - 1, pattern[(size_t) i % pattern.size()]);
            });
        }
    }
}

void KavrolAudioProcessor::regenerateSlicePattern()
{
    sliceEngine.exclusive ([this]
    {
        int n = sliceEngine.numSlices;
        if (n < 1)
            n = 8;

        sliceEngine.generateSliceOrderInto (slicePattern, std::max (128, n));
    });
}

void KavrolAudioProcessor::queueSequencerNumSteps (int n)
{
    pushParameterChange (ParameterIndex::sequencerNumSteps, (float) juce::jlimit (1, 128, n), true);
}
