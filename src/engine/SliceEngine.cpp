#include "engine/SliceEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>

#if JUCE_USE_SSE_INTRINSICS
 #include <xmmintrin.h>
#endif

int SliceEngine::truncProduct (int n, float fraction) noexcept
{
    const float p = (float) n * fraction;
    if (! std::isfinite (p))
        return 0;
    return (int) juce::jlimit ((float) INT_MIN / 2.0f, (float) INT_MAX / 2.0f, p);
}

void SliceEngine::startMainVoice (double position, float sliceStart, float sliceEnd, bool freeRunning,
                                  float speed, float gain, int fadeLengthOverride) noexcept
{
    mainVoice.position = position;
    mainVoice.sliceStart = sliceStart;
    mainVoice.sliceEnd = sliceEnd;
    mainVoice.reverse = reverse;
    mainVoice.state = SliceVoice::FadeIn;
    mainVoice.fadeCounter = 0;
    mainVoice.freeRunning = freeRunning;
    mainVoice.fadeLengthOverride = fadeLengthOverride;
    mainVoice.speed = speed;
    mainVoice.gain = gain;
}

namespace
{
    inline bool isAudible (const SliceVoice& v) noexcept
    {
        return v.state == SliceVoice::FadeIn || v.state == SliceVoice::Steady;
    }

    inline void bumpCounter (int& c) noexcept
    {
        if (c < INT_MAX)
            ++c;
    }
}

//==============================================================================
SliceEngine::SliceEngine()
{
    slicePositions.reserve (1025);
    for (int i = 0; i <= 8; ++i)
        slicePositions.push_back ((float) i / 8.0f);

    setVoicePan (mainVoice, 0.0f);

    stepOrder.reserve (128);
    for (int i = 0; i < 8; ++i)
        stepOrder.push_back (i % numSlices);

    fadingVoices.reserve ((size_t) maxFadingVoices);
    retiredBuffers.reserve (8);

    std::random_device device;
    randomGenerator.seed (device());
}

SliceEngine::~SliceEngine() = default;

void SliceEngine::prepare (double sampleRate)
{
    hostSampleRate = sampleRate;
    prepared = true;
    updateTimeConstants();
    const auto rampSteps = (int) std::floor (hostSampleRate * (double) 0.1f);
    stutterGain.reset (std::max (0, rampSteps));
    stutterGain.setCurrentAndTargetValue (1.0f);
}

void SliceEngine::updateTimeConstants()
{
    if (hostSampleRate > 0.0 && std::isfinite (hostSampleRate))
    {
        crossfadeSamples = std::max (1, (int) std::round ((double) crossfadeSeconds * hostSampleRate));
        grainSamples = std::max (1, (int) std::round ((double) (grainMs * 0.001f) * hostSampleRate));
    }
    else
    {
        crossfadeSamples = std::max (1, crossfadeSamples);
        grainSamples = std::max (1, grainSamples);
    }
}

void SliceEngine::resetPlayback (std::vector<RetiredBuffer>& released)
{
    mainVoice = SliceVoice{};
    mainVoice.freeRunning = timestretchEnabled;
    setVoicePan (mainVoice, 0.0f);

    playing = false;
    currentSlice = -1;
    fadeState = Idle;
    fadeCounter = 0;
    voiceSpeed = 1.0f;
    voiceGain = 1.0f;
    fadingVoices.clear();
    grainCounter = 0;
    grainPanFlip = false;
    stutterRunning = false;
    stutterDone = false;
    stutterPanFlip = false;
    stutterGain.setCurrentAndTargetValue (1.0f);

    for (auto& h : readHeads)
        h = StretchReadHead{};
    activeHead = 0;
    headSwitchCounter = 0;
    headSwitching = false;

    // The buffers go to the caller, who frees them after the lock.
    released.clear();
    retiredBuffers.swap (released);
    nextRetiredId = 1;
}

void SliceEngine::stop()
{
    std::vector<RetiredBuffer> released;
    released.reserve (8);
    {
        const juce::ScopedLock sl (lock);
        resetPlayback (released);
        skipNextStep = false;
    }
    // the retired buffers are freed here, outside the lock
}

void SliceEngine::haltPlayback()
{
    const juce::ScopedLock sl (lock);

    // A stutter left running would keep swallowing notes and steps after a restart.
    stopStutterLocked();

    playing = false;
    fadeState = Idle;
    fadeCounter = 0;
    mainVoice.state = FadeIn;
    mainVoice.fadeCounter = 0;
    skipNextStep = false;
    fadingVoices.clear();
    grainCounter = 0;
    currentSlice = -1;
    stutterGain.setCurrentAndTargetValue (1.0f);
}

//==============================================================================
void SliceEngine::setRate (float newRate)
{
    if (std::isfinite (newRate))
        rate = juce::jlimit (0.1f, 4.0f, newRate);
}

void SliceEngine::setSourceBpm (float bpm)
{
    if (std::isfinite (bpm))
        sourceBpm = juce::jlimit (20.0f, 300.0f, bpm);
}

void SliceEngine::setTargetBpm (float bpm)
{
    if (std::isfinite (bpm))
        targetBpm = juce::jlimit (20.0f, 300.0f, bpm);
}

void SliceEngine::setCrossfadeSeconds (float seconds)
{
    if (std::isfinite (seconds))
        crossfadeSeconds = juce::jlimit (0.0f, 5.0f, seconds);
    updateTimeConstants();
}

void SliceEngine::setGrainLengthMs (float ms)
{
    if (std::isfinite (ms))
        grainMs = juce::jlimit (1.0f, 1000.0f, ms);
    updateTimeConstants();
}

//==============================================================================
void SliceEngine::triggerSlice (int index, bool force)
{
    const juce::ScopedLock sl (lock);

    const int N = currentBuffer.getNumSamples();

    if (stutterRunning && ! force)
    {
        if (numSlices < 1 || (int) slicePositions.size() < numSlices + 1)
            return;
        const int i = juce::jlimit (0, numSlices - 1, index);
        currentSlice = i;
        stutterReverse = reverse;
        stutterStartPosition = reverse ? (double) (truncProduct (N, slicePositions[(size_t) i + 1]) - 1)
                                       : (double) truncProduct (N, slicePositions[(size_t) i]);
        stutterCountdown = 0.0;
        skipNextStep = true;
        return;
    }

    if (sequencerEnabled && currentSlice != -1)
        skipNextStep = true;

    if (N <= 0 || numSlices < 1 || (int) slicePositions.size() < numSlices + 1)
        return;

    const int i = juce::jlimit (0, numSlices - 1, index);

    if (playing && i == currentSlice && ! force)
    {
        fadeState = FadingOut;
        fadeCounter = 0;
        currentSlice = -1;
        return;
    }

    const float start = slicePositions[(size_t) i];
    const float end = slicePositions[(size_t) i + 1];

    if (playing && isAudible (mainVoice))
    {
        addFadingCopy (mainVoice);
        if (timestretchEnabled)
        {
            headSwitching = true;
            headSwitchCounter = 0;
        }
    }
    else
    {
        headSwitching = false;
    }

    startMainVoice (reverse ? (double) (truncProduct (N, end) - 1) : (double) truncProduct (N, start),
                    timestretchEnabled ? 0.0f : start, timestretchEnabled ? 1.0f : end, timestretchEnabled,
                    voiceSpeed, voiceGain, stutterRunning ? stutterXfadeSamples : -1);
    setVoicePan (mainVoice, nextBraindancePan (stutterRunning,
                                               timestretchEnabled || (stutterRunning && savedTimestretch)));

    if (timestretchEnabled)
    {
        const int other = 1 - activeHead;
        auto& h = readHeads[other];
        h.sliceStart = start;
        h.sliceEnd = end;
        h.reverse = reverse;
        h.active = true;
        h.position = mainVoice.position;
        activeHead = other;
    }

    currentSliceStart = start;
    currentSliceEnd = end;

    if (! playing || fadeState == Idle || fadeState == FadingOut)
    {
        fadeState = FadingIn;
        fadeCounter = 0;
    }

    currentSlice = i;
    grainCounter = 0;
    playing = true;
}

void SliceEngine::releaseNote()
{
    const juce::ScopedLock sl (lock);
    if (playing && fadeState != Idle)
    {
        fadeState = FadingOut;
        fadeCounter = 0;
    }
}

void SliceEngine::setPlaybackMode (int mode)
{
    const juce::ScopedLock sl (lock);
    mode = juce::jlimit ((int) Loop, (int) PingPong, mode);
    if (mode == playbackMode)
        return;

    if (playing && isAudible (mainVoice))
    {
        addFadingCopy (mainVoice);

        float newStart = mainVoice.sliceStart, newEnd = mainVoice.sliceEnd;
        if (mode == OneShotSample)
        {
            newStart = 0.0f;
            newEnd = 1.0f;
        }
        else if (currentSlice >= 0 && currentSlice + 1 < (int) slicePositions.size())
        {
            newStart = slicePositions[(size_t) currentSlice];
            newEnd = slicePositions[(size_t) currentSlice + 1];
        }

        mainVoice.sliceStart = newStart;
        mainVoice.sliceEnd = newEnd;
        mainVoice.state = FadeIn;
        mainVoice.fadeCounter = 0;
        mainVoice.freeRunning = timestretchEnabled;

        const int N = currentBuffer.getNumSamples();
        int lo = 0, hi = N;
        if (N > 0)
        {
            if (mode != OneShotSample)
                computeRegion (N, newStart, newEnd, lo, hi);
            if (std::isfinite (mainVoice.position))
                mainVoice.position = juce::jlimit ((double) lo, (double) (hi - 1), mainVoice.position);
        }

        if (timestretchEnabled)
        {
            const int other = 1 - activeHead;
            readHeads[other] = readHeads[activeHead];
            readHeads[other].sliceStart = newStart;
            readHeads[other].sliceEnd = newEnd;
            if (N > 0 && std::isfinite (readHeads[other].position))
                readHeads[other].position = juce::jlimit ((double) lo, (double) (hi - 1), readHeads[other].position);
            readHeads[other].active = true;
            activeHead = other;
            headSwitching = true;
            headSwitchCounter = 0;
        }
        else
        {
            headSwitching = false;
        }
    }

    playbackMode = mode;
}

void SliceEngine::setReverse (bool shouldReverse)
{
    const juce::ScopedLock sl (lock);
    if (shouldReverse == reverse)
        return;

    const int N = currentBuffer.getNumSamples();

    if (playing && isAudible (mainVoice) && N > 0)
    {
        addFadingCopy (mainVoice);
        mainVoice.reverse = shouldReverse;
        mainVoice.state = FadeIn;
        mainVoice.fadeCounter = 0;

        if ((playbackMode == OneShotSlice || playbackMode == OneShotSample) && ! stutterRunning)
        {
            if (playbackMode == OneShotSample)
                mainVoice.position = shouldReverse ? (double) (N - 1) : 0.0;
            else
                mainVoice.position = shouldReverse ? (double) (truncProduct (N, mainVoice.sliceEnd) - 1)
                                                   : (double) truncProduct (N, mainVoice.sliceStart);
        }

        if (timestretchEnabled)
        {
            const int other = 1 - activeHead;
            readHeads[other] = readHeads[activeHead];
            readHeads[other].reverse = shouldReverse;
            readHeads[other].active = true;
            activeHead = other;
            headSwitching = true;
            headSwitchCounter = 0;
        }
    }

    reverse = shouldReverse;
}

//==============================================================================
void SliceEngine::renderBlock (juce::AudioBuffer<float>& out)
{
    const juce::ScopedLock sl (lock);

    if (! prepared || std::abs (hostSampleRate) < 1.0e-9 || std::abs (bufferSampleRate) < 1.0e-9)
        return;

    const int numSamples = out.getNumSamples();
    const int numChannels = out.getNumChannels();

    updateTapeStop (numSamples);

    if (sequencerEnabled && currentBuffer.getNumSamples() > 0)
        runInternalSequencer (numSamples);

    if (! playing || currentBuffer.getNumSamples() <= 0)
        return;

    double ratio = 1.0;
    if (! pitchPreserved && sourceBpm > 0.0f && targetBpm > 0.0f)
        ratio = (double) targetBpm / (double) sourceBpm;

    const double increment = (double) rate * ratio * (bufferSampleRate / hostSampleRate) * (double) tapeSpeed;
    const double headIncrement = increment * (double) stretchFactor;
    if (! std::isfinite (increment) || ! std::isfinite (headIncrement))
        return;

    updateStutterForBlock();

    auto* const* channels = out.getArrayOfWritePointers();

    // Stretches in which nothing but steady motion happens are rendered voice by voice;
    // a sample that holds an event goes through the sample-by-sample path.
    for (int s = 0; s < numSamples;)
    {
        if (const int run = getSteadyRunLength (numSamples - s, numChannels, increment, headIncrement); run > 0)
        {
            renderSteadyRun (channels, numChannels, s, run, increment, headIncrement);
            s += run;
            continue;
        }

        if (! renderSampleWithEvents (channels, numChannels, s, increment, headIncrement))
            break;
        ++s;
    }

    if (! playing)
        grainCounter = 0;
}

bool SliceEngine::renderSampleWithEvents (float* const* out, int numChannels, int s,
                                          double increment, double headIncrement)
{
    if (stutterRunning)
        advanceStutter();

    const float w = stepGlobalFade();
    const float g = stutterGain.getNextValue();

    if (! playing)
        return false;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float v = renderChannelSample (ch) * w * g * tapeGain;
        if (! std::isfinite (v))
            v = 0.0f;
        out[ch][s] += v;
    }

    advanceVoice (mainVoice, increment, false);
    for (auto& f : fadingVoices)
        advanceVoice (f, increment, true);

    if (! fadingVoices.empty())
    {
        fadingVoices.erase (std::remove_if (fadingVoices.begin(), fadingVoices.end(),
                                            [this] (const SliceVoice& f)
                                            {
                                                return f.state == FadeOut && f.fadeCounter >= getFadeLength (f);
                                            }),
                            fadingVoices.end());
    }

    markUnusedRetiredBuffers();

    if (timestretchEnabled && ! stutterRunning)
        advanceTimestretch (headIncrement);

    return true;
}

void SliceEngine::markUnusedRetiredBuffers() noexcept
{
    // Retired buffers nobody reads any more are only marked here; the memory is
    // released later on the message thread (releaseUnusedRetiredBuffers).
    for (auto& r : retiredBuffers)
    {
        if (! r.inUse || r.id == 0)
            continue;
        bool used = mainVoice.bufferId == r.id;
        for (const auto& f : fadingVoices)
            used = used || f.bufferId == r.id;
        if (! used)
            r.inUse = false;
    }
}

//==============================================================================
// Steady runs: between events every voice moves at a constant step, its fade counter
// climbs by one per sample and nothing else changes, so each voice is rendered over the
// whole run at once with its buffer, region, step, pan and gain looked up a single time.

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

    /** The same for a read head, which is also held at the buffer's last sample after
        each step: moving forwards by less than a sample it never leaves a region that
        reaches the buffer's end. */
    int headStepsBeforeEdge (const StretchReadHead& head, double step, int lo, int hi, int N) noexcept
    {
        if (! head.reverse && hi >= N && step > 0.0 && step < 0.999 && head.position <= (double) (N - 1))
            return INT_MAX;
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
        const __m128 x2 = _mm_mul_ps (x, x);
        __m128 s = _mm_set1_ps (-3.5988432e-6f);
        for (const float c : { 0.00016044118f, -0.0046817541f, 0.079692626f, -0.64596410f, 1.5707963f })
            s = _mm_add_ps (_mm_mul_ps (s, x2), _mm_set1_ps (c));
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

//==============================================================================
PlayheadInfo SliceEngine::getPlayheadInfo()
{
    const juce::ScopedLock sl (lock);
    PlayheadInfo info;
    const int N = currentBuffer.getNumSamples();

    if (playing && currentSlice >= 0 && currentSlice + 1 < (int) slicePositions.size() && N > 0)
    {
        const float start = slicePositions[(size_t) currentSlice];
        const float end = slicePositions[(size_t) currentSlice + 1];
        float f = (float) ((mainVoice.position / (double) N - (double) start)
                           / (double) std::max (end - start, 0.000001f));
        if (! std::isfinite (f))
            f = 0.0f;
        f = juce::jlimit (0.0f, 1.0f, f);
        if (mainVoice.reverse)
            f = 1.0f - f;
        info = { currentSlice, f, true };
    }
    return info;
}

void SliceEngine::getPlayheadPositions (float& mainPos, bool& isPlaying, float& fadePos, bool& hasFading)
{
    releaseUnusedRetiredBuffers();

    const juce::ScopedLock sl (lock);
    const int N = currentBuffer.getNumSamples();

    mainPos = 0.0f;
    fadePos = 0.0f;
    isPlaying = false;
    hasFading = false;

    if (N <= 0)
        return;

    auto toFraction = [N] (double p)
    {
        if (! std::isfinite (p))
            return 0.0f;
        return (float) (juce::jlimit (0.0, (double) (N - 1), p) / (double) N);
    };

    isPlaying = playing;
    mainPos = toFraction (mainVoice.position);
    hasFading = ! fadingVoices.empty();
    if (hasFading)
        fadePos = toFraction (fadingVoices.front().position);
}

void SliceEngine::getVoiceDisplayAlphas (float& mainAlpha, float& fadeAlpha)
{
    const juce::ScopedLock sl (lock);

    if (! playing)
    {
        mainAlpha = 0.85f;
        fadeAlpha = 0.1f;
        return;
    }

    auto fadeT = [this] (const SliceVoice& v)
    {
        return juce::jlimit (0.0f, 1.0f, (float) v.fadeCounter / (float) std::max (1, getFadeLength (v)));
    };

    mainAlpha = mainVoice.state == FadeIn ? 0.1f + 0.75f * std::sin (fadeT (mainVoice) * halfPi) : 0.85f;
    fadeAlpha = fadingVoices.empty() ? 0.1f
                                     : 0.1f + 0.75f * std::cos (fadeT (fadingVoices.front()) * halfPi);
}

void SliceEngine::getReadHeadPositions (float& activePos, bool& activeOn, float& otherPos, bool& otherOn)
{
    const juce::ScopedLock sl (lock);
    const int N = currentBuffer.getNumSamples();

    activePos = otherPos = 0.0f;
    activeOn = otherOn = false;
    if (N < 1)
        return;

    auto frac = [N] (const StretchReadHead& h)
    {
        if (! h.active || ! std::isfinite (h.position))
            return 0.0f;
        return (float) (juce::jlimit (0.0, (double) (N - 1), h.position) / (double) N);
    };

    const auto& a = readHeads[activeHead & 1];
    const auto& o = readHeads[(activeHead + 1) & 1];
    activeOn = a.active;
    otherOn = o.active;
    activePos = frac (a);
    otherPos = frac (o);
}

void SliceEngine::getReadHeadDisplayAlphas (float& active, float& other)
{
    active = 0.7f;
    other = 0.1f;
}

//==============================================================================
const juce::AudioBuffer<float>* SliceEngine::getVoiceBuffer (const SliceVoice& v) const noexcept
{
    if (v.bufferId == 0)
        return &currentBuffer;

    for (const auto& r : retiredBuffers)
        if (r.inUse && r.id == v.bufferId)
            return &r.buffer;

    return nullptr;
}

void SliceEngine::computeRegion (int N, float sliceStart, float sliceEnd, int& lo, int& hi) noexcept
{
    if (N <= 0)
    {
        lo = 0;
        hi = 0;
        return;
    }

    lo = juce::jlimit (0, N - 1, truncProduct (N, std::isfinite (sliceStart) ? sliceStart : 0.0f));
    hi = truncProduct (N, std::isfinite (sliceEnd) ? sliceEnd : 1.0f);
    hi = std::min (N, std::max (lo + 1, hi));
}

void SliceEngine::getMainRegion (const SliceVoice& v, int N, int& lo, int& hi) const noexcept
{
    if (playbackMode == OneShotSample)
    {
        lo = 0;
        hi = std::max (0, N);
        return;
    }
    computeRegion (N, v.sliceStart, v.sliceEnd, lo, hi);
}

void SliceEngine::addFadingCopy (const SliceVoice& v)
{
    SliceVoice copy = v;
    copy.state = FadeOut;
    copy.fadeCounter = 0;

    if ((int) fadingVoices.size() >= maxFadingVoices)
        fadingVoices.erase (fadingVoices.begin());   // oldest, nearly silent; never reallocates

    fadingVoices.push_back (copy);
}

int SliceEngine::getFadeLength (const SliceVoice& v) const
{
    const auto* buffer = getVoiceBuffer (v);
    const int N = buffer != nullptr ? buffer->getNumSamples() : 0;
    if (N <= 0)
        return crossfadeSamples;

    const int sliceLen = std::max (1, truncProduct (N, v.sliceEnd) - truncProduct (N, v.sliceStart));
    const int want = v.fadeLengthOverride >= 0 ? v.fadeLengthOverride : crossfadeSamples;
    const int minLen = std::max (1, (int) std::round (hostSampleRate / 1000.0));
    return std::max (minLen, std::min (sliceLen, want));
}

float SliceEngine::interpolateCubic (float y0, float y1, float y2, float y3, float t) noexcept
{
    const float a1 = 0.5f * y2 - 0.5f * y0;
    const float a2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float a3 = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    return ((a3 * t + a2) * t + a1) * t + y1;
}

void SliceEngine::setVoicePan (SliceVoice& v, float p) noexcept
{
    if (! std::isfinite (p))
        p = 0.0f;
    p = juce::jlimit (-1.0f, 1.0f, p);
    v.pan = p;

    if (std::abs (p) < 0.00001f)
    {
        v.panGainLeft = 1.0f;
        v.panGainRight = 1.0f;
    }
    else
    {
        v.panGainLeft = std::sqrt ((1.0f - p) * 0.5f);
        v.panGainRight = std::sqrt ((1.0f + p) * 0.5f);
    }
}

float SliceEngine::getPanGain (const SliceVoice& v, int channel) noexcept
{
    if (channel == 0)
        return v.panGainLeft;
    if (channel == 1)
        return v.panGainRight;
    return 1.0f;
}

float SliceEngine::readVoiceSample (const SliceVoice& v, int channel, bool isFading) const
{
    if (! std::isfinite (v.position))
        return 0.0f;

    const auto* buffer = getVoiceBuffer (v);
    if (buffer == nullptr)
        return 0.0f;

    const int N = buffer->getNumSamples();
    const int numCh = buffer->getNumChannels();
    if (N <= 0 || numCh <= 0)
        return 0.0f;

    const int ch = numCh == 1 ? 0 : juce::jlimit (0, numCh - 1, channel);
    const float* data = buffer->getReadPointer (ch);

    int i0, i1, i2, i3;
    float t;

    if (v.freeRunning)
    {
        double p = std::fmod (v.position, (double) N);
        if (p < 0.0)
            p += (double) N;
        const int ip = (int) p;
        auto wrap = [N] (int i) { i %= N; return i < 0 ? i + N : i; };
        i1 = wrap (ip);
        i0 = wrap (ip - 1);
        i2 = wrap (ip + 1);
        i3 = wrap (ip + 2);
        t = (float) (p - (double) ip);
    }
    else
    {
        int lo = 0, upper = N - 1;
        if (! isFading && ! stutterRunning)
        {
            int hi = N;
            getMainRegion (v, N, lo, hi);
            upper = hi - 1;
        }

        const double pc = juce::jlimit (-2.0, (double) N + 2.0, v.position);
        i1 = juce::jlimit (lo, upper, (int) pc);
        // Within the region this is the plain fraction; a position outside it (for
        // one sample at an edge) must not extrapolate the cubic into a blast.
        t = juce::jlimit (0.0f, 1.0f, (float) (pc - (double) i1));
        i0 = juce::jlimit (lo, upper, i1 - 1);
        i2 = juce::jlimit (lo, upper, i1 + 1);
        i3 = juce::jlimit (lo, upper, i1 + 2);
    }

    return interpolateCubic (data[i0], data[i1], data[i2], data[i3], t);
}

float SliceEngine::renderChannelSample (int channel) const
{
    float out = 0.0f;

    if (mainVoice.state != FadeOut)
    {
        float v = readVoiceSample (mainVoice, channel, false);
        if (mainVoice.state == FadeIn)
        {
            const int L = getFadeLength (mainVoice);
            const float t = std::min (1.0f, std::max (0.0f, (float) mainVoice.fadeCounter / (float) L));
            v *= std::sin (t * halfPi);
        }
        out = v * getPanGain (mainVoice, channel) * mainVoice.gain;
    }

    for (const auto& f : fadingVoices)
    {
        const int L = getFadeLength (f);
        const float t = std::min (1.0f, std::max (0.0f, (float) f.fadeCounter / (float) L));
        out += readVoiceSample (f, channel, true) * std::cos (t * halfPi) * f.gain * getPanGain (f, channel);
    }

    return out;
}

float SliceEngine::stepGlobalFade()
{
    switch (fadeState)
    {
        case FadingIn:
        {
            const int L = getFadeLength (mainVoice);
            bumpCounter (fadeCounter);
            if (fadeCounter < L)
                return std::sin ((float) fadeCounter / (float) L * halfPi);
            fadeState = On;
            return 1.0f;
        }
        case On:
            return 1.0f;
        case FadingOut:
        {
            const int L = getFadeLength (mainVoice);
            bumpCounter (fadeCounter);
            if (fadeCounter < L)
                return std::cos ((float) fadeCounter / (float) L * halfPi);
            fadeState = Idle;
            playing = false;
            currentSlice = -1;
            return 0.0f;
        }
        case Idle:
        default:
            return 0.0f;
    }
}

void SliceEngine::advanceVoice (SliceVoice& v, double increment, bool isFading)
{
    const auto* buffer = getVoiceBuffer (v);
    if (buffer == nullptr)
        return;

    const int N = buffer->getNumSamples();

    if (v.state == FadeIn || v.state == FadeOut)
    {
        bumpCounter (v.fadeCounter);
        if (v.state == FadeIn && v.fadeCounter >= getFadeLength (v))
            v.state = Steady;
    }

    if (N <= 0)
        return;

    const double step = increment * (double) v.speed;

    if (v.freeRunning || isFading)
    {
        v.position += v.reverse ? -step : step;
        if (v.position >= (double) N || v.position < 0.0)
        {
            v.position = std::fmod (v.position, (double) N);
            if (v.position < 0.0)
                v.position += (double) N;
        }
        return;
    }

    int lo = 0, hi = N;
    getMainRegion (v, N, lo, hi);

    if (! stepTowardsEdge (v.position, v.reverse, step, lo, hi))
        return;

    const bool forward = ! v.reverse;
    const double heldPos = forward ? (double) (hi - 1) : (double) lo;

    auto crossfadedRestart = [this, &v] (double x)
    {
        addFadingCopy (v);
        v.position = x;
        v.state = FadeIn;
        v.fadeCounter = 0;
    };

    auto stopAtOnce = [this]
    {
        playing = false;
        fadeState = FadingOut;
        fadeCounter = 0;
        currentSlice = -1;
    };

    switch (playbackMode)
    {
        case OneShotSlice:
            if (v.state == FadeOut)
            {
                v.position = heldPos;
            }
            else if (timestretchEnabled)
            {
                if (stutterRunning)
                {
                    v.position = stutterStartPosition;
                }
                else
                {
                    v.position = heldPos;
                    stopAtOnce();
                }
            }
            else if (stutterRunning)
            {
                v.position = stutterStartPosition;
            }
            else
            {
                addFadingCopy (v);
                v.position = heldPos;
                v.state = FadeOut;
                v.fadeCounter = 0;
                if (! sequencerEnabled)
                {
                    fadeState = FadingOut;
                    fadeCounter = 0;
                }
                currentSlice = -1;
            }
            break;

        case OneShotSample:
            if (! stutterRunning)
            {
                v.position = forward ? (double) (N - 1) : 0.0;
                stopAtOnce();
            }
            break;

        case PingPong:
            addFadingCopy (v);
            v.reverse = forward;
            v.position = forward ? (double) (hi - 1) : (double) lo;
            v.state = FadeIn;
            v.fadeCounter = 0;
            break;

        case Loop:
        default:
            crossfadedRestart (forward ? (double) lo : (double) (hi - 1));
            break;
    }
}
