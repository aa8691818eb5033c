/*
 * Plays slices of one sample buffer with crossfaded voices: a main voice reads the current slice
 * while fading copies of earlier voices decay, all mixed per sample with cubic interpolation,
 * equal-power panning, a global fade envelope and a stutter gain. Every public call that reads or
 * changes playback state runs inside exclusive(), which holds the engine for its lambda and can be
 * entered again by the thread already holding it, as applyBlockSettings shows. prepare must run
 * before renderBlock does anything. renderBlock works out one read increment per block, then
 * alternates between steady runs and single samples that carry events. Buffers that voices may
 * still read are kept as retired buffers, marked unused during rendering and released later from
 * outside the render.
 */
#include "engine/SliceEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>

// Truncates toward zero; e.g. 1000 x 0.375 gives 375. A non-finite product gives 0, and the result
// is held to half the int range so the -1 and the differences callers apply cannot overflow.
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
    // The voice takes the engine's current reverse flag and starts its own fade-in from zero; its
    // pan is set by the caller afterwards.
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
        // A fading-out voice counts as silent here, so it is never copied again for a crossfade.
        return v.state == SliceVoice::FadeIn || v.state == SliceVoice::Steady;
    }

    inline void bumpCounter (int& c) noexcept
    {
        // Saturates instead of wrapping, so a counter left running for a very long time never goes
        // negative and restarts a fade.
        if (c < INT_MAX)
            ++c;
    }
}

//==============================================================================
SliceEngine::SliceEngine()
{
    slicePositions.reserve (slicePositionReserve);
    // Nine boundaries 0, 0.125 ... 1 mark out eight equal slices.
    for (int i = 0; i <= 8; ++i)
        slicePositions.push_back ((float) i / 8.0f);

    setVoicePan (mainVoice, 0.0f);

    stepOrder.reserve (128);
    // Eight steps of slice indices taken modulo numSlices, so the steps always name existing
    // slices.
    for (int i = 0; i < 8; ++i)
        stepOrder.push_back (i % numSlices);

    fadingVoices.reserve ((size_t) maxFadingVoices);
    retiredBuffers.reserve (8);

    std::random_device device;
    // Seeded once from the system's random device.
    randomGenerator.seed (device());

    exclusive ([] {});   // publishes the first display state
}

SliceEngine::~SliceEngine() = default;

void SliceEngine::prepare (double sampleRate, int maximumBlockSize)
{
    // A rate that is not a number keeps the one before (and the ramp length below finite).
    if (std::isfinite (sampleRate))
        hostSampleRate = sampleRate;
    // A negative maximum block size counts as 0.
    longestBlock = std::max (0, maximumBlockSize);
    setStallLimit (longestBlock, hostSampleRate);
    prepared = true;
    updateTimeConstants();
    // A 0.1-second ramp for the stutter gain: at 48000 Hz, 48000 x (double) 0.1f is just above
    // 4800 and floors to 4800 steps.
    const auto rampSteps = (int) juce::jlimit (0.0, 1.0e9, std::floor (hostSampleRate * (double) 0.1f));
    stutterGain.reset (rampSteps);
    stutterGain.setCurrentAndTargetValue (1.0f);
}

// Turns the crossfade and grain times into sample counts at the host rate, e.g. 0.01 s at 48000 Hz
// is 480 samples and a 50 ms grain is 2400.
void SliceEngine::updateTimeConstants()
{
    if (hostSampleRate > 0.0 && std::isfinite (hostSampleRate))
    {
        // Held within the int range for absurd host rates.
        const auto samples = [this] (double seconds) { return (int) juce::jlimit (1.0, 1.0e9, std::round (seconds * hostSampleRate)); };
        crossfadeSamples = samples ((double) crossfadeSeconds);
        grainSamples = samples ((double) (grainMs * 0.001f));
    }
    else
    {
        // Without a usable rate the earlier counts stay, but never below 1, since fade lengths are
        // used as divisors.
        crossfadeSamples = std::max (1, crossfadeSamples);
        grainSamples = std::max (1, grainSamples);
    }
}

void SliceEngine::resetPlayback (std::vector<RetiredBuffer>& released)
{
    // The main voice starts from default values, then takes the free-running mode of the current
    // timestretch setting and a centred pan.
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

    // The buffers go to the caller, who frees them after giving the engine back.
    released.clear();
    // After the swap the engine keeps the caller's emptied vector along with whatever capacity the
    // caller reserved.
    retiredBuffers.swap (released);
    // Ids restart at 1 because id 0 always means the current buffer in getVoiceBuffer.
    nextRetiredId = 1;
}

void SliceEngine::stop()
{
    std::vector<RetiredBuffer> released;
    // The reserve is made before the engine is held: at least 8 places, or as many as the engine's
    // list can hold now, so the vector the engine gets back has room.
    if (! isHeldByCallingThread())
        released.reserve (std::max<size_t> (8, retiredBuffers.capacity()));
    exclusive ([&]
    {
        resetPlayback (released);
        skipNextStep = false;
    });
    // the retired buffers are freed off this thread once the engine is given back
    if (! isHeldByCallingThread())
        releaseRetiredBuffers (released);
}

void SliceEngine::haltPlayback()
{
    // Unlike stop, keeps the buffers, the retired list, the read heads and the voice positions;
    // only the sounding state is cleared.
    exclusive ([&]
    {
        // A stutter left running would keep swallowing notes and steps after a restart.
        stopStutterLocked();

        playing = false;
        fadeState = Idle;
        fadeCounter = 0;
        // The main voice is put back to the start of a fade-in so the next trigger does not start
        // at full level.
        mainVoice.state = FadeIn;
        mainVoice.fadeCounter = 0;
        skipNextStep = false;
        fadingVoices.clear();
        grainCounter = 0;
        currentSlice = -1;
        stutterGain.setCurrentAndTargetValue (1.0f);
    });
}

//==============================================================================
void SliceEngine::setRate (float newRate)
{
    // Non-finite values are ignored; the rest are held between 0.1 and 4.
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
    // Held between 0 and 5 seconds; the sample counts are recomputed even when the value is
    // rejected, and 0 s still gives a 1-sample crossfade.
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
    // While a stutter runs and the trigger is not forced, only the stutter is retargeted: the next
    // repeat starts from the new slice and no voice is restarted.
    exclusive ([&]
    {
        const int N = currentBuffer.getNumSamples();

        if (stutterRunning && ! force)
        {
            if (numSlices < 1 || (int) slicePositions.size() < numSlices + 1)
                return;
            const int i = juce::jlimit (0, numSlices - 1, index);
            currentSlice = i;
            stutterReverse = reverse;
            // Reverse starts on the slice's last sample: with N = 1000 and boundaries 0.25 and 0.5
            // the start is 499, forward it is 250.
            stutterStartPosition = reverse ? (double) (truncProduct (N, slicePositions[(size_t) i + 1]) - 1)
                                           : (double) truncProduct (N, slicePositions[(size_t) i]);
            stutterCountdown = 0.0;
            skipNextStep = true;
            return;
        }

        // Set before the buffer checks below, so even a trigger that then returns early still sets
        // skipNextStep.
        if (sequencerEnabled && currentSlice != -1)
            skipNextStep = true;

        // With no buffer, no slices, or fewer than numSlices + 1 boundaries, the trigger does
        // nothing.
        if (N <= 0 || numSlices < 1 || (int) slicePositions.size() < numSlices + 1)
            return;

        // An index out of range is clamped, e.g. 12 with eight slices plays slice 7.
        const int i = juce::jlimit (0, numSlices - 1, index);

        // Triggering the slice that is already playing, unforced, starts the global fade-out
        // instead, acting as a toggle.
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
            // The sounding voice is handed to a fading copy so the new slice crossfades in over
            // it.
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

        // With timestretch the voice spans the whole buffer and runs free, wrapping around it;
        // during a stutter the fade uses the stutter's crossfade length, otherwise -1 selects
        // crossfadeSamples in getFadeLength.
        startMainVoice (reverse ? (double) (truncProduct (N, end) - 1) : (double) truncProduct (N, start),
                        timestretchEnabled ? 0.0f : start, timestretchEnabled ? 1.0f : end, timestretchEnabled,
                        voiceSpeed, voiceGain, stutterRunning ? stutterXfadeSamples : -1);
        setVoicePan (mainVoice, nextBraindancePan (stutterRunning,
                                                   timestretchEnabled || (stutterRunning && savedTimestretch)));

        if (timestretchEnabled)
        {
            // The new slice goes onto the inactive head, which then becomes active; the previous
            // head keeps its state for the head switch.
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

        // The global envelope restarts only from Idle or FadingOut; a trigger while FadingIn or On
        // continues the envelope, so quick retriggers do not dip.
        if (! playing || fadeState == Idle || fadeState == FadingOut)
        {
            fadeState = FadingIn;
            fadeCounter = 0;
        }

        currentSlice = i;
        grainCounter = 0;
        playing = true;
    });
}

void SliceEngine::releaseNote()
{
    exclusive ([&]
    {
        // Only starts the global fade-out; stepGlobalFade ends playback and clears currentSlice
        // when that fade completes.
        if (playing && fadeState != Idle)
        {
            fadeState = FadingOut;
            fadeCounter = 0;
        }
    });
}

void SliceEngine::setPlaybackMode (int mode)
{
    exclusive ([&]
    {
        // The mode is clamped to the range from Loop to PingPong; choosing the current mode
        // changes nothing.
        mode = juce::jlimit ((int) Loop, (int) PingPong, mode);
        if (mode == playbackMode)
            return;

        if (playing && isAudible (mainVoice))
        {
            addFadingCopy (mainVoice);

            float newStart = mainVoice.sliceStart, newEnd = mainVoice.sliceEnd;
            // OneShotSample plays the whole buffer; the other modes go back to the current slice's
            // boundaries, or keep the voice's own bounds when there is no valid current slice.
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
                // The position is pulled into the new region's samples, e.g. with N = 1000, a 0.25
                // to 0.5 slice and position 700 it becomes 499.
                if (std::isfinite (mainVoice.position))
                    mainVoice.position = juce::jlimit ((double) lo, (double) (hi - 1), mainVoice.position);
            }

            if (timestretchEnabled)
            {
                const int other = 1 - activeHead;
                // The other head starts as a copy of the active one, so the stretch continues from
                // the same place with the new bounds.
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
    });
}

void SliceEngine::setReverse (bool shouldReverse)
{
    exclusive ([&]
    {
        if (shouldReverse == reverse)
            return;

        const int N = currentBuffer.getNumSamples();

        if (playing && isAudible (mainVoice) && N > 0)
        {
            addFadingCopy (mainVoice);
            mainVoice.reverse = shouldReverse;
            mainVoice.state = FadeIn;
            mainVoice.fadeCounter = 0;

            // One-shot modes restart from the edge the new direction starts at (e.g. 499 for a
            // reversed 0.25 to 0.5 slice of 1000 samples); loop and ping-pong keep the position
            // and just run the other way.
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
    });
}

void SliceEngine::applyBlockSettings (const EngineBlockSettings& settings)
{
    // The whole batch is applied under one hold, so a render never sees half of it; the setters
    // that call exclusive themselves enter it again from this thread.
    exclusive ([&]
    {
        setSourceBpm (settings.sourceBpm);
        setRate (settings.rate);
        setReverse (settings.reverse);
        setCrossfadeSeconds (settings.crossfadeSeconds);
        setPlaybackMode (settings.playbackMode);
        setStretchFactor (settings.stretchFactor);
        setTimestretchEnabled (settings.timestretchOn);
        setGrainLengthMs (settings.grainMs);
        setTimestretchBraindance (settings.timestretchBraindance);

        setNumSteps (settings.numSteps);
        setStepDuration (settings.stepDuration);
        setSwing (settings.swing);

        // A requested stop of the stutter happens before the enable flag is applied.
        if (settings.stopStutter)
            stopStutterLocked();
        setStutterEnabled (settings.stutterOn);
        setStutterTimes (settings.stutterTimes);
        setStutterRate (settings.stutterRate);
        setStutterVolume (settings.stutterVolStartDb, settings.stutterVolEndDb);
        setStutterPitch (settings.stutterPitchStart, settings.stutterPitchEnd);
        setStutterXfadeMs (settings.stutterXfadeMs);
        setStutterBraindance (settings.stutterBraindance);

        setTapeStopEnabled (settings.tapeStopOn);
        setTapeStopOnTime (settings.tapeStopOnMs);
        setTapeStopOffTime (settings.tapeStopOffMs);
    });
}

//==============================================================================
void SliceEngine::renderBlock (juce::AudioBuffer<float>& out)
{
    exclusive ([&]
    {
        // Returns without touching the output until prepare has run and both sample rates are
        // non-zero; the output is added to below, never cleared here.
        if (! prepared || std::abs (hostSampleRate) < 1.0e-9 || std::abs (bufferSampleRate) < 1.0e-9)
            return;

        const int numSamples = out.getNumSamples();
        const int numChannels = out.getNumChannels();

        updateTapeStop (numSamples);

        // The internal sequencer runs even while nothing plays, since it may start a slice in this
        // block.
        if (sequencerEnabled && currentBuffer.getNumSamples() > 0)
            runInternalSequencer (numSamples);

        if (! playing || currentBuffer.getNumSamples() <= 0)
            return;

        double ratio = 1.0;
        // When pitch is not preserved the tempo change shifts pitch: a target of 140 over a source
        // of 120 reads 1.1667 times faster.
        if (! pitchPreserved && sourceBpm > 0.0f && targetBpm > 0.0f)
            ratio = (double) targetBpm / (double) sourceBpm;

        // E.g. rate 1, ratio 1, a 44100 Hz sample on a 48000 Hz host and tape speed 1 give 0.91875
        // buffer samples per output sample.
        const double increment = (double) rate * ratio * (bufferSampleRate / hostSampleRate) * (double) tapeSpeed;
        const double headIncrement = increment * (double) stretchFactor;
        // A non-finite increment renders nothing for the whole block.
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

            // False means playback ended on this sample; the rest of the block is left as it was.
            if (! renderSampleWithEvents (channels, numChannels, s, increment, headIncrement))
                break;
            ++s;
        }

        if (! playing)
            grainCounter = 0;
    });
}

bool SliceEngine::renderSampleWithEvents (float* const* out, int numChannels, int s,
                                          double increment, double headIncrement)
{
    // The stutter and the global fade advance first, and the fade can end playback, in which case
    // this sample is not written.
    if (stutterRunning)
        advanceStutter();

    const float w = stepGlobalFade();
    const float g = stutterGain.getNextValue();

    if (! playing)
        return false;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float v = renderChannelSample (ch) * w * g * tapeGain;
        // A non-finite mix is written as silence for that channel only.
        if (! std::isfinite (v))
            v = 0.0f;
        out[ch][s] += v;
    }

    // Fading copies take advanceVoice's wrapping branch, which adds no copies, so the loop over
    // fadingVoices is not disturbed; only the main voice's edge handling may push a copy.
    advanceVoice (mainVoice, increment, false);
    for (auto& f : fadingVoices)
        advanceVoice (f, increment, true);

    if (! fadingVoices.empty())
    {
        fadingVoices.erase (std::remove_if (fadingVoices.begin(), fadingVoices.end(),
                                            [this] (const SliceVoice& f)
                                            {
                                                // A copy is dropped once its fade-out has run its
                                                // full length.
                                                return f.state == FadeOut && f.fadeCounter >= getFadeLength (f);
                                            }),
                            fadingVoices.end());
    }

    // Runs after the copies are removed, so a buffer read only by a copy that just finished is
    // marked free at once.
    markUnusedRetiredBuffers();

    // The read heads stay still while a stutter runs.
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
        // Id 0 is the current buffer, and buffers already marked unused are not checked again.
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
PlayheadInfo SliceEngine::getPlayheadInfo()
{
    return exclusive ([&]
    {
        PlayheadInfo info;
        const int N = currentBuffer.getNumSamples();

        if (playing && currentSlice >= 0 && currentSlice + 1 < (int) slicePositions.size() && N > 0)
        {
            const float start = slicePositions[(size_t) currentSlice];
            const float end = slicePositions[(size_t) currentSlice + 1];
            // The fraction through the current slice: with N = 1000, boundaries 0.25 and 0.5 and
            // position 400 it is 0.6, shown as 0.4 when reversed; the minimum width avoids
            // dividing by zero.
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
    });
}

void SliceEngine::getPlayheadPositions (float& mainPos, bool& isPlaying, float& fadePos, bool& hasFading)
{
    exclusive ([&] { readPlayheadPositions (mainPos, isPlaying, fadePos, hasFading); });
}

void SliceEngine::readPlayheadPositions (float& mainPos, bool& isPlaying, float& fadePos, bool& hasFading) const noexcept
{
    // Takes no hold itself; callers call it with the engine held. Positions are fractions of the
    // whole buffer, held to its last sample.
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
    // Only the oldest fading copy is reported.
    if (hasFading)
        fadePos = toFraction (fadingVoices.front().position);
}

void SliceEngine::getVoiceDisplayAlphas (float& mainAlpha, float& fadeAlpha)
{
    exclusive ([&]
    {
        // Without playback the display gets fixed idle levels.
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

        // A fading-in voice rises from 0.1 to 0.85 along a sine, e.g. halfway gives 0.1 + 0.75 x
        // 0.707 = 0.63; the oldest fading copy falls the other way along a cosine.
        mainAlpha = mainVoice.state == FadeIn ? 0.1f + 0.75f * std::sin (fadeT (mainVoice) * halfPi) : 0.85f;
        fadeAlpha = fadingVoices.empty() ? 0.1f
                                         : 0.1f + 0.75f * std::cos (fadeT (fadingVoices.front()) * halfPi);
    });
}

void SliceEngine::getReadHeadPositions (float& activePos, bool& activeOn, float& otherPos, bool& otherOn)
{
    exclusive ([&]
    {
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

        // Masking with 1 keeps both indices within the two heads.
        const auto& a = readHeads[activeHead & 1];
        const auto& o = readHeads[(activeHead + 1) & 1];
        activeOn = a.active;
        otherOn = o.active;
        activePos = frac (a);
        otherPos = frac (o);
    });
}

void SliceEngine::getReadHeadDisplayAlphas (float& active, float& other)
{
    // Fixed levels, whatever the heads are doing.
    active = 0.7f;
    other = 0.1f;
}

//==============================================================================
DisplayPlayheads SliceEngine::readDisplayPlayheads() noexcept
{
    // engine held
    DisplayPlayheads h;
    // Runs with the engine already held; the calls below that enter exclusive do so from the
    // holding thread.
    h.playing = playing;
    readPlayheadPositions (h.mainPosition, h.mainPlaying, h.fadePosition, h.hasFading);
    getVoiceDisplayAlphas (h.mainAlpha, h.fadeAlpha);
    getReadHeadPositions (h.activeHead, h.activeHeadOn, h.otherHead, h.otherHeadOn);
    return h;
}

DisplayPlayheads SliceEngine::getDisplayPlayheads()
{
    const auto state = getDisplayState();
    // When the snapshot reports retired buffers nobody reads, they are freed here, away from the
    // render.
    if (state.retiredUnused)
        releaseUnusedRetiredBuffers();
    return state.playheads;
}

// The copies below are sized before the engine is taken (the operation may run on the
// audio thread, which must not allocate) and filled while it is held. Should the sizes
// have grown in between, they are read again; after a few tries the copy is made while
// the engine is held all the same.
namespace
{
// The fourth try copies under the hold whatever the sizes are.
constexpr int copyAttempts = 4;
}

std::vector<float> SliceEngine::getSliceBoundaries (int* numSlicesOut, juce::uint32* generationOut)
{
    std::vector<float> boundaries;
    int count = 0;

    for (int attempt = 0;; ++attempt)
    {
        const int expected = getNumSlices();
        // Sized for numSlices + 1 boundaries, e.g. nine floats for eight slices.
        boundaries.assign ((size_t) std::max (0, expected + 1), 0.0f);

        const bool fits = exclusive ([&]
        {
            if (numSlices != expected && attempt + 1 < copyAttempts)
                return false;

            count = numSlices;
            if (generationOut != nullptr)
                *generationOut = sliceGeneration;
            // Reached on a mismatch only on the last try, where the resize happens under the hold.
            if (count != expected)
                boundaries.assign ((size_t) std::max (0, count + 1), 0.0f);
            // If fewer boundaries are stored than numSlices + 1, the extra entries stay 0.
            for (size_t i = 0; i < boundaries.size() && i < slicePositions.size(); ++i)
                boundaries[i] = slicePositions[i];
            return true;
        });
        if (fits)
            break;
    }

    if (numSlicesOut != nullptr)
        *numSlicesOut = count;
    return boundaries;
}

SequenceSnapshot SliceEngine::getSequenceSnapshot()
{
    SequenceSnapshot s;

    for (int attempt = 0;; ++attempt)
    {
        size_t steps = 0, positions = 0;
        exclusive ([&]
        {
            steps = stepOrder.size();
            positions = slicePositions.size();
        });
        // The sizes are read under one hold and the reserve happens outside it; a second hold
        // copies only if nothing grew, since assign within capacity does not allocate.
        s.stepOrder.reserve (steps);
        s.slicePositions.reserve (positions);

        const bool copied = exclusive ([&]
        {
            if ((stepOrder.size() > s.stepOrder.capacity() || slicePositions.size() > s.slicePositions.capacity())
                && attempt + 1 < copyAttempts)
                return false;

            s.stepOrder.assign (stepOrder.begin(), stepOrder.end());
            s.slicePositions.assign (slicePositions.begin(), slicePositions.end());
            s.numSteps = numSteps;
            s.numSlices = numSlices;
            s.playingLength = currentBuffer.getNumSamples();
            s.unstretchedLength = originalBuffer.getNumSamples();
            s.sampleRate = bufferSampleRate;
            s.sourceBpm = sourceBpm;
            s.targetBpm = targetBpm;
            s.stepDuration = stepDuration;
            return true;
        });
        if (copied)
            return s;
    }
}

bool SliceEngine::moveSliceBoundary (int i, float value)
{
    return exclusive ([&]
    {
        // Any boundary index in the list may be moved, including the first and last; a non-finite
        // value is refused and others are clamped to 0 to 1.
        if (i < 0 || i >= (int) slicePositions.size() || ! std::isfinite (value))
            return false;

        setSlicePosition (i, juce::jlimit (0.0f, 1.0f, value));
        return true;
    });
}

const juce::AudioBuffer<float>* SliceEngine::getVoiceBuffer (const SliceVoice& v) const noexcept
{
    // Id 0 always means the current buffer; other ids are looked up among retired buffers still in
    // use. A null result makes callers read silence and leave the position alone.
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

    // Non-finite bounds count as the whole buffer; e.g. N = 1000 with 0.25 and 0.5 gives lo 250
    // and hi 500 (exclusive).
    lo = juce::jlimit (0, N - 1, truncProduct (N, std::isfinite (sliceStart) ? sliceStart : 0.0f));
    hi = truncProduct (N, std::isfinite (sliceEnd) ? sliceEnd : 1.0f);
    // The region is always at least one sample and ends within the buffer: equal bounds of 0.5
    // give 500 to 501, and a start of 1.0 gives 999 to 1000.
    hi = std::min (N, std::max (lo + 1, hi));
}

void SliceEngine::getMainRegion (const SliceVoice& v, int N, int& lo, int& hi) const noexcept
{
    // OneShotSample always plays the whole buffer, whatever bounds the voice carries.
    if (playbackMode == OneShotSample)
    {
        lo = 0;
        hi = std::max (0, N);
        return;
    }
    computeRegion (N, v.sliceStart, v.sliceEnd, lo, hi);
}

int SliceEngine::countEdgeCopies (const SliceVoice& v) const noexcept
{
    int count = 0;
    // Counts fading copies that are not free running and share this voice's buffer and exact
    // bounds, which are the copies left by restarts at the region's edges.
    for (const auto& f : fadingVoices)
        if (! f.freeRunning && f.bufferId == v.bufferId && f.sliceStart == v.sliceStart && f.sliceEnd == v.sliceEnd)
            ++count;
    return count;
}

void SliceEngine::addFadingCopy (const SliceVoice& v)
{
    SliceVoice copy = v;
    copy.state = FadeOut;
    copy.fadeCounter = 0;

    // When the list is full the oldest copy is dropped to make room.
    if ((int) fadingVoices.size() >= maxFadingVoices)
        fadingVoices.erase (fadingVoices.begin());   // oldest, nearly silent; never reallocates

    fadingVoices.push_back (copy);
}

int SliceEngine::getFadeLength (const SliceVoice& v) const
{
    const auto* buffer = getVoiceBuffer (v);
    const int N = buffer != nullptr ? buffer->getNumSamples() : 0;
    // With no buffer to measure, the plain crossfade length is used.
    if (N <= 0)
        return crossfadeSamples;

    const int sliceLen = std::max (1, truncProduct (N, v.sliceEnd) - truncProduct (N, v.sliceStart));
    const int want = v.fadeLengthOverride >= 0 ? v.fadeLengthOverride : crossfadeSamples;
    const int minLen = std::max (1, (int) std::round (hostSampleRate / 1000.0));
    // The fade is no longer than the slice and no shorter than 1 ms: a 441-sample slice with a
    // 4800-sample crossfade fades over 441, and a 20-sample slice at 48000 Hz still fades over 48.
    return std::max (minLen, std::min (sliceLen, want));
}

float SliceEngine::interpolateCubic (float y0, float y1, float y2, float y3, float t) noexcept
{
    const float a1 = 0.5f * y2 - 0.5f * y0;
    const float a2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float a3 = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    // A four-point Catmull-Rom curve that passes through y1 at t = 0 and y2 at t = 1.
    return ((a3 * t + a2) * t + a1) * t + y1;
}

void SliceEngine::setVoicePan (SliceVoice& v, float p) noexcept
{
    if (! std::isfinite (p))
        p = 0.0f;
    p = juce::jlimit (-1.0f, 1.0f, p);
    v.pan = p;

    // A centred voice keeps full level in both channels instead of the 0.707 an equal-power law
    // would give.
    if (std::abs (p) < 0.00001f)
    {
        v.panGainLeft = 1.0f;
        v.panGainRight = 1.0f;
    }
    else
    {
        // Equal-power law: p = 0.5 gives 0.5 left and 0.866 right, p = 1 gives 0 left and 1 right.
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
    // Channels beyond the first two are not panned.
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

    // A mono buffer feeds every output channel; output channels past the buffer's last channel
    // read that last channel.
    const int ch = numCh == 1 ? 0 : juce::jlimit (0, numCh - 1, channel);
    const float* data = buffer->getReadPointer (ch);

    int i0, i1, i2, i3;
    float t;

    if (v.freeRunning)
    {
        // Free-running voices wrap their neighbours around the buffer: with N = 1000 a position of
        // -0.5 becomes 999.5, reading samples 998, 999, 0 and 1 at t = 0.5.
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
        // Only the main voice outside a stutter is held to its region's samples; fading copies and
        // stutter playback may read the whole buffer.
        if (! isFading && ! stutterRunning)
        {
            int hi = N;
            getMainRegion (v, N, lo, hi);
            upper = hi - 1;
        }

        // Clamped before the int conversion so a stray position cannot overflow it.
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

    // A fading-out main voice is silent here, since its sound is carried by its fading copy.
    if (mainVoice.state != FadeOut)
    {
        float v = readVoiceSample (mainVoice, channel, false);
        if (mainVoice.state == FadeIn)
        {
            const int L = getFadeLength (mainVoice);
            const float t = std::min (1.0f, std::max (0.0f, (float) mainVoice.fadeCounter / (float) L));
            // The sine fade-in of the new voice and the cosine fade-out of the copies square-sum
            // to 1, keeping the crossfade at equal power; halfway both are 0.707.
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
            // The counter is bumped before the comparison, so a fade of length L rises through
            // sin(1/L x pi/2) upward and reaches On at its Lth step.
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
            // Ending the fade-out ends playback; renderSampleWithEvents then stops writing for the
            // rest of the block.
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
        // Fade counters move on even when the buffer is empty, so fades still complete.
        bumpCounter (v.fadeCounter);
        if (v.state == FadeIn && v.fadeCounter >= getFadeLength (v))
            v.state = Steady;
    }

    if (N <= 0)
        return;

    const double step = increment * (double) v.speed;

    if (v.freeRunning || isFading)
    {
        // Free-running voices and every fading copy wrap modulo N in either direction: with N =
        // 1000, 999.5 plus a step of 1 becomes 0.5.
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

    // Only when stepTowardsEdge returns true does the edge handling below run.
    if (! stepTowardsEdge (v.position, v.reverse, step, lo, hi))
        return;

    const bool forward = ! v.reverse;
    // The sample a voice stops on: the region's last sample going forward, its first going
    // backward.
    const double heldPos = forward ? (double) (hi - 1) : (double) lo;

    // A restart or turn is crossfaded: a copy fades out while the voice fades in again.
    // A region shorter than the fade (in played samples) would start a new copy every few
    // samples, each at full level, and pile them up far above full scale; once
    // maxEdgeCopies copies of this voice still sound, the voice jumps without a new copy
    // and goes on with the fade it is in.
    auto crossfadedRestart = [this, &v] (double x)
    {
        if (countEdgeCopies (v) < maxEdgeCopies)
        {
            addFadingCopy (v);
            v.state = FadeIn;
            v.fadeCounter = 0;
        }
        v.position = x;
    };

    // Stops playback on this sample without the envelope's fade; the fade state is left as
    // FadingOut with the counter at zero.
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
                // A voice already fading out stays on its edge sample until its fade ends.
                v.position = heldPos;
            }
            else if (timestretchEnabled)
            {
                // With timestretch a stutter jumps back to its start position; without a stutter
                // the slice stops at once.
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
                // Without timestretch or stutter the end of a slice crossfades into a held, fading
                // voice; the global envelope also fades only when the sequencer is off.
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
            // At either end of the buffer playback stops at once, except during a stutter, which
            // keeps the position where the step left it.
            if (! stutterRunning)
            {
                v.position = forward ? (double) (N - 1) : 0.0;
                stopAtOnce();
            }
            break;

        case PingPong:
            // Ping-pong restarts on the edge it reached and turns round, e.g. forward at lo 250,
            // hi 500 it continues backward from 499.
            crossfadedRestart (forward ? (double) (hi - 1) : (double) lo);
            v.reverse = forward;
            break;

        case Loop:
        default:
            // Loop jumps to the opposite edge: forward from 500 back to 250, reversed from 250 up
            // to 499.
            crossfadedRestart (forward ? (double) lo : (double) (hi - 1));
            break;
    }
}
