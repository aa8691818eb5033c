#include "engine/SliceEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>

#if JUCE_USE_SSE_INTRINSICS
 #include <xmmintrin.h>
#endif

// Steady runs of the slice engine: between events every voice moves at a constant step,
// its fade counter climbs by one per sample and nothing else changes, so each voice is
// rendered over the whole run at once, with its buffer, region, step, pan and gain looked
// up a single time. Samples that hold an event go through renderSampleWithEvents.

namespace
{
    /** sin (x * pi / 2) for x in 0..1 (within 1e-7), for the equal-power fades of steady
        runs: its series to the 11th power, with no call, table or conversion. */
    inline float quarterSine (float x) noexcept
    {
        const float x2 = x * x;
        return x * (1.5707963f + x2 * (-0.64596410f + x2 * (0.079692626f + x2 * (-0.0046817541f
                    + x2 * (0.00016044118f + x2 * -3.5988432e-6f)))));
    }

    /** Steps a read position can take towards its edge (as stepTowardsEdge moves it)
        before any of them reaches it; conservative, 0 when in doubt. */
    int stepsBeforeEdge (double position, bool reverse, double step, int lo, int hi) noexcept
    {
        if (! std::isfinite (position) || ! std::isfinite (step))
            return 0;

        if (step <= 0.0)
            return position >= (double) lo && position < (double) hi ? INT_MAX : 0;

        const double edge = reverse ? (double) lo : (double) hi;
        const double distance = reverse ? position - edge : edge - position;
        // The margin covers the rounding of a few thousand additions to the position.
        const double margin = 1.0e-11 * (std::abs (position) + std::abs (edge) + 1.0);
        const double steps = (distance - margin) / step;
        return steps > 1.0 ? (int) std::min (steps - 1.0, 1.0e9) : 0;
    }

    /** The same for a read head: moving forwards in a region that ends with the buffer,
        passing the buffer's last sample is its edge. A head outside the buffer is held
        inside it by its next step, which the count cannot follow: 0. */
    int headStepsBeforeEdge (const StretchReadHead& head, double step, int lo, int hi, int N) noexcept
    {
        if (! (head.position >= 0.0 && head.position <= (double) (N - 1)))
            return 0;
        if (! head.reverse && hi >= N)
            hi = N - 1;
        return stepsBeforeEdge (head.position, head.reverse, step, lo, hi);
    }

    inline int fadeStepsLeft (int length, int counter) noexcept
    {
        // The counter reaching the length after a sample's bump is an event.
        return (int) std::max (0LL, (long long) length - (long long) counter - 1);
    }

    inline void addToCounter (int& c, int n) noexcept
    {
        c = c > INT_MAX - n ? INT_MAX : c + n;
    }
}

int SliceEngine::getSteadyRunLength (int maxLength, int numChannels, double increment, double headIncrement) const
{
    if (! playing || numChannels < 1 || numChannels > 2)
        return 0;

    int run = std::min (maxLength, steadyRunCapacity);
    const auto limit = [&run] (int steps) { run = std::min (run, steps); };

    if (stutterRunning)
    {
        // The countdown must stay above zero after each sample's decrement.
        if (stutterRepeat <= 0 || ! (stutterCountdown > 1.0))
            return 0;
        limit ((int) std::min (stutterCountdown - 1.0, 1.0e9));
    }

    if (fadeState == FadingIn || fadeState == FadingOut)
        limit (fadeStepsLeft (getFadeLength (mainVoice), fadeCounter));

    // Every voice needs a buffer the fast reads can wrap in and a finite position.
    const auto isPlain = [this] (const SliceVoice& v)
    {
        const auto* buffer = getVoiceBuffer (v);
        return buffer != nullptr && buffer->getNumSamples() >= 4 && buffer->getNumChannels() > 0
               && std::isfinite (v.position) && std::isfinite (v.speed);
    };

    if (! isPlain (mainVoice))
        return 0;

    if (mainVoice.state == FadeIn)
        limit (fadeStepsLeft (getFadeLength (mainVoice), mainVoice.fadeCounter));

    // A one-shot slice that has ended stays silent and held at its edge, which
    // renderVoiceRun does itself.
    const bool heldAtEdge = mainVoice.state == FadeOut && playbackMode == OneShotSlice;
    if (! mainVoice.freeRunning && ! heldAtEdge)
    {
        int lo = 0, hi = 0;
        getMainRegion (mainVoice, getVoiceBuffer (mainVoice)->getNumSamples(), lo, hi);
        limit (stepsBeforeEdge (mainVoice.position, mainVoice.reverse, increment * (double) mainVoice.speed, lo, hi));
    }

    for (const auto& f : fadingVoices)
    {
        if (! isPlain (f))
            return 0;
        limit (fadeStepsLeft (getFadeLength (f), f.fadeCounter));
    }

    if (timestretchEnabled && ! stutterRunning)
    {
        const int fadeLength = getFadeLength (mainVoice);
        limit (fadeStepsLeft (std::max (1, fadeLength), grainCounter));
        if (headSwitching)
            limit (fadeStepsLeft (fadeLength, headSwitchCounter));

        const int N = currentBuffer.getNumSamples();
        const auto& head = readHeads[activeHead];
        if (head.active)
        {
            int lo = 0, hi = N;
            if (playbackMode != OneShotSample)
                computeRegion (N, head.sliceStart, head.sliceEnd, lo, hi);
            limit (headStepsBeforeEdge (head, headIncrement, lo, hi, N));
        }

        const auto& oldHead = readHeads[1 - activeHead];
        if (headSwitching && oldHead.active)
            limit (headStepsBeforeEdge (oldHead, headIncrement, 0, N, N));
    }

    return std::max (0, run);
}

namespace
{
    /** What a voice's steady run reads and how it moves, looked up once per run. */
    struct VoiceSpan
    {
        const float* left;
        const float* right;
        int N, lo, upper;          // buffer length; region of a held read
        double signedStep;
        bool wrapPosition;         // the position wraps around the buffer as it moves
        float gainLeft, gainRight;
        int fadeCounter;
        float fadeScale;           // 1 / fade length
    };

    inline double wrapIntoBuffer (double p, double size) noexcept
    {
        p = std::fmod (p, size);
        return p < 0.0 ? p + size : p;
    }

    /** Where one sample of a voice reads: its four points and the fraction between the
        middle two. i3 - i0 == 3 exactly when the points are four neighbours in a row. */
    struct CubicPoints
    {
        int i0, i1, i2, i3;
        float t;
    };

    /** The points at position p: wrapping around the buffer (grains), or held inside
        lo..upper as readVoiceSample holds them. */
    template <bool wrapRead>
    inline CubicPoints locatePoints (const VoiceSpan& v, double p) noexcept
    {
        const int N = v.N;
        const double size = (double) N;

        if constexpr (wrapRead)
        {
            const double q = p >= size || p < 0.0 ? wrapIntoBuffer (p, size) : p;
            const int ip = (int) q;
            const float t = (float) (q - (double) ip);
            if (ip >= 1 && ip + 2 < N)
                return { ip - 1, ip, ip + 1, ip + 2, t };
            return { ip - 1 < 0 ? ip - 1 + N : ip - 1, ip >= N ? ip - N : ip,
                     ip + 1 >= N ? ip + 1 - N : ip + 1, ip + 2 >= N ? ip + 2 - N : ip + 2, t };
        }
        else
        {
            const double pc = juce::jlimit (-2.0, size + 2.0, p);
            const int ip = (int) pc;
            if (ip - 1 >= v.lo && ip + 2 <= v.upper)
                return { ip - 1, ip, ip + 1, ip + 2, (float) (pc - (double) ip) };

            // At the region's edges the points are held inside it, and so is t.
            const int i1 = juce::jlimit (v.lo, v.upper, ip);
            return { juce::jlimit (v.lo, v.upper, i1 - 1), i1, juce::jlimit (v.lo, v.upper, i1 + 1),
                     juce::jlimit (v.lo, v.upper, i1 + 2), juce::jlimit (0.0f, 1.0f, (float) (pc - (double) i1)) };
        }
    }

    /** interpolateCubic of the four points, written with the weights of each point. */
    inline float cubicOfPoints (const float* d, const CubicPoints& c) noexcept
    {
        const float t = c.t, t2 = t * t, t3 = t2 * t;
        return (t2 - 0.5f * (t + t3)) * d[c.i0] + (1.0f - 2.5f * t2 + 1.5f * t3) * d[c.i1]
               + (0.5f * t + 2.0f * t2 - 1.5f * t3) * d[c.i2] + 0.5f * (t3 - t2) * d[c.i3];
    }

    template <int fade>
    inline float fadeGain (float counter, float scale) noexcept
    {
        if constexpr (fade == 0)
            return 1.0f;
        const float x = juce::jlimit (0.0f, 1.0f, counter * scale);
        return quarterSine (fade == 1 ? x : 1.0f - x);
    }

   #if JUCE_USE_SSE_INTRINSICS
    inline __m128 rowOfPoints (const float* d, const CubicPoints& c) noexcept
    {
        return c.i3 - c.i0 == 3 ? _mm_loadu_ps (d + c.i0) : _mm_setr_ps (d[c.i0], d[c.i1], d[c.i2], d[c.i3]);
    }

    /** interpolateCubic of four samples at once, from each sample's row of four points. */
    inline __m128 cubicOfRows (__m128 r0, __m128 r1, __m128 r2, __m128 r3, __m128 t) noexcept
    {
        _MM_TRANSPOSE4_PS (r0, r1, r2, r3);   // now r0 holds the first point of each sample, ...
        const __m128 half = _mm_set1_ps (0.5f), t2 = _mm_mul_ps (t, t), t3 = _mm_mul_ps (t2, t);
        const __m128 w0 = _mm_sub_ps (t2, _mm_mul_ps (half, _mm_add_ps (t, t3)));
        const __m128 w1 = _mm_add_ps (_mm_sub_ps (_mm_set1_ps (1.0f), _mm_mul_ps (_mm_set1_ps (2.5f), t2)),
                                      _mm_mul_ps (_mm_set1_ps (1.5f), t3));
        const __m128 w2 = _mm_sub_ps (_mm_add_ps (_mm_mul_ps (half, t), _mm_mul_ps (_mm_set1_ps (2.0f), t2)),
                                      _mm_mul_ps (_mm_set1_ps (1.5f), t3));
        const __m128 w3 = _mm_mul_ps (half, _mm_sub_ps (t3, t2));
        return _mm_add_ps (_mm_add_ps (_mm_mul_ps (w0, r0), _mm_mul_ps (w1, r1)),
                           _mm_add_ps (_mm_mul_ps (w2, r2), _mm_mul_ps (w3, r3)));
    }

    /** quarterSine of four values at once. */
    inline __m128 quarterSine4 (__m128 x) noexcept
    {
        // The Horner steps written out: a loop over the coefficients is not unrolled by
        // every compiler, and then costs a load and a shuffle per step.
        const __m128 x2 = _mm_mul_ps (x, x);
        __m128 s = _mm_add_ps (_mm_mul_ps (_mm_set1_ps (-3.5988432e-6f), x2), _mm_set1_ps (0.00016044118f));
        s = _mm_add_ps (_mm_mul_ps (s, x2), _mm_set1_ps (-0.0046817541f));
        s = _mm_add_ps (_mm_mul_ps (s, x2), _mm_set1_ps (0.079692626f));
        s = _mm_add_ps (_mm_mul_ps (s, x2), _mm_set1_ps (-0.64596410f));
        s = _mm_add_ps (_mm_mul_ps (s, x2), _mm_set1_ps (1.5707963f));
        return _mm_mul_ps (s, x);
    }

    template <int fade>
    inline __m128 fadeGain4 (float counter, float scale) noexcept
    {
        if constexpr (fade == 0)
            return _mm_set1_ps (1.0f);
        const __m128 counts = _mm_add_ps (_mm_set1_ps (counter), _mm_setr_ps (0.0f, 1.0f, 2.0f, 3.0f));
        __m128 x = _mm_min_ps (_mm_set1_ps (1.0f), _mm_max_ps (_mm_setzero_ps(), _mm_mul_ps (counts, _mm_set1_ps (scale))));
        if constexpr (fade == 2)
            x = _mm_sub_ps (_mm_set1_ps (1.0f), x);
        return quarterSine4 (x);
    }
   #endif

    /** Adds count samples of one voice into the mix from position p and returns the
        position after them. WrapRead: the four points wrap around the buffer (grains);
        else they are held inside lo..upper. Fade: 0 none, 1 rising, 2 falling. */
    template <bool wrapRead, int fade>
    double addVoiceSpan (const VoiceSpan& v, double p, float* mixLeft, float* mixRight, int count) noexcept
    {
        const double size = (double) v.N;
        // The fade counter as a float: whole numbers, exact far beyond any fade length.
        float counter = (float) v.fadeCounter;

        const auto nextPoints = [&]
        {
            const auto points = locatePoints<wrapRead> (v, p);
            p += v.signedStep;
            if (v.wrapPosition && (p >= size || p < 0.0))
                p = wrapIntoBuffer (p, size);
            return points;
        };

        int j = 0;

       #if JUCE_USE_SSE_INTRINSICS
        // Four samples at a time: each reads a row of four points; the rows are turned
        // into columns so that the four interpolations run side by side.
        const __m128 gainLeft = _mm_set1_ps (v.gainLeft), gainRight = _mm_set1_ps (v.gainRight);
        for (; j + 4 <= count; j += 4)
        {
            const CubicPoints c0 = nextPoints(), c1 = nextPoints(), c2 = nextPoints(), c3 = nextPoints();
            const __m128 t = _mm_setr_ps (c0.t, c1.t, c2.t, c3.t);
            const __m128 g = fadeGain4<fade> (counter, v.fadeScale);
            counter += 4.0f;

            const __m128 left = cubicOfRows (rowOfPoints (v.left, c0), rowOfPoints (v.left, c1),
                                             rowOfPoints (v.left, c2), rowOfPoints (v.left, c3), t);
            const __m128 right = cubicOfRows (rowOfPoints (v.right, c0), rowOfPoints (v.right, c1),
                                              rowOfPoints (v.right, c2), rowOfPoints (v.right, c3), t);
            _mm_storeu_ps (mixLeft + j, _mm_add_ps (_mm_loadu_ps (mixLeft + j), _mm_mul_ps (left, _mm_mul_ps (g, gainLeft))));
            _mm_storeu_ps (mixRight + j, _mm_add_ps (_mm_loadu_ps (mixRight + j), _mm_mul_ps (right, _mm_mul_ps (g, gainRight))));
        }
       #endif

        for (; j < count; ++j)
        {
            const auto c = nextPoints();
            const float g = fadeGain<fade> (counter, v.fadeScale);
            counter += 1.0f;
            mixLeft[j] += cubicOfPoints (v.left, c) * (g * v.gainLeft);
            mixRight[j] += cubicOfPoints (v.right, c) * (g * v.gainRight);
        }

        return p;
    }

    /** dest += mix * gain, a sample that is not finite adding nothing. */
    void addMixTimesGain (float* dest, const float* mix, const float* gain, int count) noexcept
    {
        int j = 0;
       #if JUCE_USE_SSE_INTRINSICS
        for (; j + 4 <= count; j += 4)
        {
            const __m128 v = _mm_mul_ps (_mm_loadu_ps (mix + j), _mm_loadu_ps (gain + j));
            const __m128 finite = _mm_cmpeq_ps (_mm_sub_ps (v, v), _mm_setzero_ps());
            _mm_storeu_ps (dest + j, _mm_add_ps (_mm_loadu_ps (dest + j), _mm_and_ps (v, finite)));
        }
       #endif
        for (; j < count; ++j)
        {
            // v - v is 0 exactly when v is finite.
            const float v = mix[j] * gain[j];
            dest[j] += v - v == 0.0f ? v : 0.0f;
        }
    }
}

void SliceEngine::renderSteadyRun (float* const* out, int numChannels, int start, int count,
                                   double increment, double headIncrement)
{
    if (stutterRunning)
        stutterCountdown -= (double) count;   // whole numbers off a count that stays above zero: exact

    // The per-sample factor of the whole mix: global fade, stutter gain, tape gain.
    const bool globalFading = fadeState == FadingIn || fadeState == FadingOut;
    const bool constantGain = ! globalFading && ! stutterGain.isSmoothing();
    if (constantGain)
    {
        std::fill (steadyGain, steadyGain + count, (fadeState == On ? 1.0f : 0.0f) * stutterGain.getTargetValue() * tapeGain);
    }
    else
    {
        const float globalLength = (float) (globalFading ? getFadeLength (mainVoice) : 1);
        for (int j = 0; j < count; ++j)
        {
            float w = fadeState == On ? 1.0f : 0.0f;
            if (globalFading)
            {
                const float t = (float) (fadeCounter + j + 1) / globalLength;
                w = quarterSine (fadeState == FadingIn ? t : 1.0f - t);
            }
            steadyGain[j] = w * stutterGain.getNextValue() * tapeGain;
        }
        if (globalFading)
            addToCounter (fadeCounter, count);
    }

    float* const mixLeft = steadyMix;
    float* const mixRight = steadyMix + steadyRunCapacity;
    std::fill (mixLeft, mixLeft + count, 0.0f);
    std::fill (mixRight, mixRight + count, 0.0f);
    renderVoiceRun (mainVoice, false, mixLeft, mixRight, count, increment);
    for (auto& f : fadingVoices)
        renderVoiceRun (f, true, mixLeft, mixRight, count, increment);

    for (int ch = 0; ch < numChannels; ++ch)
        addMixTimesGain (out[ch] + start, ch == 0 ? mixLeft : mixRight, steadyGain, count);

    markUnusedRetiredBuffers();

    if (timestretchEnabled && ! stutterRunning)
    {
        // The read heads move on; only the grain that starts after the run reads them.
        const int N = currentBuffer.getNumSamples();
        const auto moveHead = [&] (StretchReadHead& head)
        {
            const double step = head.reverse ? -headIncrement : headIncrement;
            double p = head.position;
            // The hold inside the buffer does nothing to a head that stays short of its
            // edge, unless it moves forwards to within a sample of the buffer's end.
            const bool inside = p >= 0.0 && headIncrement >= 0.0
                                && (head.reverse ? p <= (double) (N - 1)
                                                 : p + (double) (count + 1) * headIncrement < (double) (N - 2));
            if (! inside)
                for (int j = 0; j < count; ++j)
                    p = juce::jlimit (0.0, (double) (N - 1), p + step);
            else
                for (int j = 0; j < count; ++j)
                    p += step;
            head.position = p;
        };

        if (readHeads[activeHead].active)
            moveHead (readHeads[activeHead]);
        if (headSwitching)
        {
            if (readHeads[1 - activeHead].active)
                moveHead (readHeads[1 - activeHead]);
            headSwitchCounter += count;
        }
        grainCounter += count;
    }
}

void SliceEngine::renderVoiceRun (SliceVoice& v, bool isFading, float* mixLeft, float* mixRight, int count,
                                  double increment) const
{
    const auto* buffer = getVoiceBuffer (v);
    const int N = buffer->getNumSamples();
    const double step = increment * (double) v.speed;
    const bool counts = v.state == FadeIn || v.state == FadeOut;

    VoiceSpan span;
    span.N = N;
    span.signedStep = v.reverse ? -step : step;
    span.wrapPosition = v.freeRunning || isFading;

    if (! isFading && v.state == FadeOut)
    {
        // Silent: only moves on; a one-shot slice that has ended is held at its edge.
        double p = v.position;
        if (! span.wrapPosition && playbackMode == OneShotSlice)
        {
            int lo = 0, hi = N;
            getMainRegion (v, N, lo, hi);
            for (int j = 0; j < count; ++j)
                if (stepTowardsEdge (p, v.reverse, step, lo, hi))
                    p = v.reverse ? (double) lo : (double) (hi - 1);
        }
        else
        {
            for (int j = 0; j < count; ++j)
            {
                p += span.signedStep;
                if (span.wrapPosition && (p >= (double) N || p < 0.0))
                    p = wrapIntoBuffer (p, (double) N);
            }
        }
        v.position = p;
        addToCounter (v.fadeCounter, count);
        return;
    }

    const int numCh = buffer->getNumChannels();
    span.left = buffer->getReadPointer (0);
    span.right = buffer->getReadPointer (std::min (1, numCh - 1));
    span.gainLeft = v.gain * v.panGainLeft;
    span.gainRight = v.gain * v.panGainRight;
    span.fadeCounter = v.fadeCounter;
    span.fadeScale = isFading || v.state == FadeIn ? 1.0f / (float) getFadeLength (v) : 0.0f;

    // The region a held read stays in.
    span.lo = 0;
    span.upper = N - 1;
    if (! isFading && ! stutterRunning)
    {
        int hi = N;
        getMainRegion (v, N, span.lo, hi);
        span.upper = hi - 1;
    }

    double p = v.position;
    if (v.freeRunning)
        p = isFading ? addVoiceSpan<true, 2> (span, p, mixLeft, mixRight, count)
                     : v.state == FadeIn ? addVoiceSpan<true, 1> (span, p, mixLeft, mixRight, count)
                                         : addVoiceSpan<true, 0> (span, p, mixLeft, mixRight, count);
    else
        p = isFading ? addVoiceSpan<false, 2> (span, p, mixLeft, mixRight, count)
                     : v.state == FadeIn ? addVoiceSpan<false, 1> (span, p, mixLeft, mixRight, count)
                                         : addVoiceSpan<false, 0> (span, p, mixLeft, mixRight, count);

    v.position = p;
    if (counts)
        addToCounter (v.fadeCounter, count);
}
