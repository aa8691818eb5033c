#include "engine/SliceEngine.h"

#include <cmath>

// Stutter, tape stop and granular time-stretch of the slice engine, and the
// braindance pans of stutter repeats and grains.

//==============================================================================
// Stutter settings

void SliceEngine::setStutterEnabled (bool on)
{
    exclusive ([&]
    {
        if (on == stutterEnabled)
            return;

        stutterEnabled = on;

        // A running stutter is ended by the next rendered block, which gives back
        // what it suspended.
        if (! on)
        {
            stutterPanFlip = false;
            centrePanUnlessGrainBraindance();
        }
    });
}

void SliceEngine::setStutterTimes (int times)
{
    exclusive ([&]
    {
        stutterTimes = juce::jlimit (1, 64, times);
    });
}

void SliceEngine::setStutterRate (float repeatsPerBeat)
{
    exclusive ([&]
    {
        if (std::isfinite (repeatsPerBeat))
            stutterRate = juce::jlimit (0.25f, 32.0f, repeatsPerBeat);
    });
}

void SliceEngine::setStutterVolume (float startDb, float endDb)
{
    exclusive ([&]
    {
        if (std::isfinite (startDb))
            stutterVolStartDb = juce::jlimit (-60.0f, 6.0f, startDb);
        if (std::isfinite (endDb))
            stutterVolEndDb = juce::jlimit (-60.0f, 6.0f, endDb);
    });
}

void SliceEngine::setStutterPitch (float startSemitones, float endSemitones)
{
    exclusive ([&]
    {
        if (std::isfinite (startSemitones))
            stutterPitchStart = juce::jlimit (-24.0f, 24.0f, startSemitones);
        if (std::isfinite (endSemitones))
            stutterPitchEnd = juce::jlimit (-24.0f, 24.0f, endSemitones);
    });
}

void SliceEngine::setStutterXfadeMs (float ms)
{
    exclusive ([&]
    {
        if (std::isfinite (ms))
            stutterXfadeMs = juce::jlimit (1.0f, 2000.0f, ms);
    });
}

void SliceEngine::setStutterBraindance (float amount)
{
    exclusive ([&]
    {
        setBraindanceAmount (stutterBraindance, stutterPanFlip, amount);
    });
}

void SliceEngine::stopStutter()
{
    exclusive ([&]
    {
        stopStutterLocked();
    });
}

bool SliceEngine::isStutterActive()
{
    return exclusive ([&]
    {
        return stutterRunning;
    });
}

bool SliceEngine::isStutterFinished()
{
    return exclusive ([&]
    {
        return stutterDone && ! stutterRunning;
    });
}

//==============================================================================
// Tape stop settings

void SliceEngine::setTapeStopEnabled (bool on)
{
    exclusive ([&]
    {
        tapeStopEnabled = on;
    });
}

void SliceEngine::setTapeStopOnTime (float ms)
{
    exclusive ([&]
    {
        if (std::isfinite (ms))
            tapeStopOnMs = juce::jlimit (10.0f, 4000.0f, ms);
    });
}

void SliceEngine::setTapeStopOffTime (float ms)
{
    exclusive ([&]
    {
        if (std::isfinite (ms))
            tapeStopOffMs = juce::jlimit (10.0f, 4000.0f, ms);
    });
}

//==============================================================================
// Time-stretch settings

void SliceEngine::setTimestretchEnabled (bool on)
{
    exclusive ([&]
    {
        // A running stutter holds time-stretch suspended and gives back what it saved when it
        // ends. Switching it here would start grains over the repeats and make the repeat
        // voice wrap through the whole buffer; the switch only changes what is given back.
        if (stutterRunning)
        {
            savedTimestretch = on;
            return;
        }

        if (on == timestretchEnabled)
            return;

        timestretchEnabled = on;
        grainCounter = 0;
        grainPanFlip = false;
        mainVoice.freeRunning = on;

        if (! on)
            resetPanIfUnused();

        if (! playing)
            return;

        const int N = currentBuffer.getNumSamples();
        const bool sliceValid = currentSlice >= 0 && currentSlice < numSlices
                                && currentSlice + 1 < (int) slicePositions.size();

        if (on)
        {
            if (N <= 0)
                return;

            engageReadHead (sliceValid);
        }
        else
        {
            readHeads[0].active = false;
            readHeads[1].active = false;
            headSwitching = false;
            headSwitchCounter = 0;

            if (sliceValid)
            {
                mainVoice.sliceStart = currentSliceStart = slicePositions[(size_t) currentSlice];
                mainVoice.sliceEnd = currentSliceEnd = slicePositions[(size_t) currentSlice + 1];

                if (N > 0)
                {
                    int lo = 0, hi = N;
                    getMainRegion (mainVoice, N, lo, hi);
                    mainVoice.position = juce::jlimit ((double) lo, (double) (hi - 1), mainVoice.position);
                }
            }
        }
    });
}

void SliceEngine::engageReadHead (bool sliceValid)
{
    float start = mainVoice.sliceStart, end = mainVoice.sliceEnd;
    if (sliceValid)
    {
        start = slicePositions[(size_t) currentSlice];
        end = slicePositions[(size_t) currentSlice + 1];
    }

    const int other = 1 - activeHead;
    auto& head = readHeads[other];
    head.sliceStart = start;
    head.sliceEnd = end;
    head.reverse = mainVoice.reverse;
    head.position = mainVoice.position;
    head.active = true;
    readHeads[activeHead].active = false;
    activeHead = other;
    headSwitching = false;
    headSwitchCounter = 0;
}

void SliceEngine::setStretchFactor (float factor)
{
    if (std::isfinite (factor))
        stretchFactor = juce::jlimit (0.001f, 4.0f, factor);
}

void SliceEngine::setTimestretchBraindance (float amount)
{
    exclusive ([&]
    {
        setBraindanceAmount (timestretchBraindance, grainPanFlip, amount);
    });
}

//==============================================================================
// Braindance pans

float SliceEngine::nextBraindancePan (bool withStutter, bool withGrain)
{
    const bool stutterApplies = withStutter && stutterBraindance > 0.0f;
    const bool grainApplies = withGrain && timestretchBraindance > 0.0f;

    // Each source swaps sides from one call to the next.
    const auto alternate = [] (float amount, bool& panFlip)
    {
        const float part = amount / 100.0f;
        const bool flipped = panFlip;
        panFlip = ! panFlip;
        return flipped ? -part : part;
    };

    const float stutterPart = stutterApplies ? alternate (stutterBraindance, stutterPanFlip) : 0.0f;
    const float grainPart = grainApplies ? alternate (timestretchBraindance, grainPanFlip) : 0.0f;

    if (stutterApplies && grainApplies)
        return (stutterPart + grainPart) * 0.5f;
    if (stutterApplies)
        return stutterPart;
    if (grainApplies)
        return grainPart;
    return 0.0f;
}

void SliceEngine::setBraindanceAmount (float& braindance, bool& panFlip, float amount)
{
    if (! std::isfinite (amount))
        return;

    braindance = juce::jlimit (0.0f, 100.0f, amount);

    if (braindance <= 0.0f)
    {
        panFlip = false;
        resetPanIfUnused();
    }
}

void SliceEngine::centrePanUnlessGrainBraindance()
{
    if (! (timestretchEnabled && timestretchBraindance > 0.0f))
        setVoicePan (mainVoice, 0.0f);
}

void SliceEngine::resetPanIfUnused()
{
    if ((stutterRunning && stutterBraindance > 0.0f) || (timestretchEnabled && timestretchBraindance > 0.0f))
        return;

    setVoicePan (mainVoice, 0.0f);
}

//==============================================================================
// Tape stop glide, once per block

void SliceEngine::updateTapeStop (int numSamples)
{
    if (hostSampleRate <= 0.0 || numSamples <= 0)
        return;

    const float n = (float) numSamples;
    const float target = tapeStopEnabled ? 0.0f : 1.0f;
    const float tau = (float) (hostSampleRate * (double) (tapeStopEnabled ? tapeStopOnMs : tapeStopOffMs) / 1000.0);

    if (tau > 0.0f)
        tapeSpeed += (1.0f - std::exp (-n / tau)) * (target - tapeSpeed);
    else
        tapeSpeed = target;

    tapeSpeed = juce::jlimit (0.0f, 1.0f, tapeSpeed);

    if (tapeStopEnabled && tapeSpeed <= 0.001f)
        tapeSpeed = 0.0f;
    else if (! tapeStopEnabled && tapeSpeed >= 0.999f)
        tapeSpeed = 1.0f;

    const bool stopped = tapeSpeed <= 0.001f;
    float aim = stopped ? 0.0f : tapeRememberedGain;

    if (stopped && ! tapeStopped)
    {
        // The gain to return to on release. A tape that comes to rest again while
        // its gain is still gliding back from an earlier stop keeps the gain from
        // before that stop, so quick on/off cycles never ratchet the level down.
        if (tapeGain >= tapeRememberedGain)
            tapeRememberedGain = tapeGain;
        aim = 0.0f;
    }

    tapeStopped = stopped;

    const float tauGain = (float) (hostSampleRate * 200.0 / 1000.0);
    tapeGain += (1.0f - std::exp (-n / tauGain)) * (aim - tapeGain);
    tapeGain = juce::jlimit (0.0f, 1.0f, tapeGain);
}

//==============================================================================
// Stutter, once per block and once per sample

void SliceEngine::updateStutterForBlock()
{
    if (stutterEnabled)
    {
        if (stutterRunning || stutterDone)
            return;

        stutterPanFlip = false;
        savedSpeed = mainVoice.speed;
        savedGain = mainVoice.gain;
        savedTimestretch = timestretchEnabled;
        stretchAtStutterStart = timestretchEnabled;
        timestretchEnabled = false;
        stutterStartPosition = mainVoice.position;
        stutterReverse = mainVoice.reverse;
        stutterRepeat = 0;

        const int N = currentBuffer.getNumSamples();
        const int sliceLen = std::max (1, (int) ((float) N * mainVoice.sliceEnd) - (int) ((float) N * mainVoice.sliceStart));
        stutterXfadeSamples = std::min (sliceLen, (int) ((double) (stutterXfadeMs * 0.001f) * hostSampleRate));

        const double bpm = targetBpm > 0.0f ? (double) targetBpm : 120.0;
        stutterPeriod = 60.0 / bpm / (double) stutterRate * hostSampleRate;
        stutterCountdown = 0.0;
        stutterRunning = true;
        return;
    }

    if (stutterRunning)
    {
        stutterPanFlip = false;
        stutterRunning = false;
        restoreStutterSavedState();
        stutterGain.setTargetValue (1.0f);
    }

    // Running or not, the switch being off means full level (renderBlock does not get
    // here before the first prepare, so the gain stays at 0 until then).
    stutterDone = false;
    stutterGain.setTargetValue (1.0f);
}

void SliceEngine::advanceStutter()
{
    stutterCountdown -= 1.0;

    if (stutterCountdown > 0.0 && stutterRepeat > 0)
        return;

    if (stutterRepeat >= stutterTimes)
    {
        // All repeats have played: the voice plays on from where the last one got to.
        // Here the pan follows the time-stretch as it stood during the stutter.
        stutterPanFlip = false;
        stutterRunning = false;
        stutterDone = true;
        centrePanUnlessGrainBraindance();
        stutterGain.setTargetValue (1.0f);
        restoreStutterSavedVoice();
        giveBackTimestretch();
        stutterXfadeSamples = 0;
        return;
    }

    const float t = stutterTimes > 1 ? (float) stutterRepeat / (float) (stutterTimes - 1) : 0.0f;
    const float speed = std::pow (2.0f, (stutterPitchStart + (stutterPitchEnd - stutterPitchStart) * t) / 12.0f);
    stutterGain.setTargetValue (std::pow (10.0f, (stutterVolStartDb + (stutterVolEndDb - stutterVolStartDb) * t) / 20.0f));

    if (currentSlice < 0)
    {
        // Nothing to repeat: the stutter begins anew at the next block while the switch stays on.
        stutterPanFlip = false;
        stutterRunning = false;
        centrePanUnlessGrainBraindance();
        stutterGain.setTargetValue (1.0f);
        return;
    }

    const int slice = currentSlice;
    currentSlice = -1;              // so the trigger does not make the sequencer skip a step
    triggerSlice (slice, true);

    mainVoice.position = stutterStartPosition;
    mainVoice.reverse = stutterReverse;
    mainVoice.gain = savedGain;
    mainVoice.speed = speed;
    mainVoice.freeRunning = false;

    stutterCountdown = stutterPeriod;
    ++stutterRepeat;
}

void SliceEngine::stopStutterLocked()
{
    if (! (stutterRunning || stutterDone))
        return;

    stutterRunning = false;
    stutterDone = false;
    stutterPanFlip = false;
    restoreStutterSavedState();
    stutterGain.setCurrentAndTargetValue (1.0f);
    stutterXfadeSamples = 0;
}

void SliceEngine::restoreStutterSavedState()
{
    // Time-stretch comes back first: its braindance keeps the voice's pan.
    giveBackTimestretch();
    centrePanUnlessGrainBraindance();
    restoreStutterSavedVoice();
}

void SliceEngine::giveBackTimestretch()
{
    // Unchanged since the stutter began: it simply comes back. Switched during the
    // stutter: the switch is made now, in full (read head and grain voice, or back to the
    // slice), as it would have been without the stutter.
    if (savedTimestretch != stretchAtStutterStart)
    {
        timestretchEnabled = stretchAtStutterStart;
        setTimestretchEnabled (savedTimestretch);
        stretchAtStutterStart = savedTimestretch;
    }

    timestretchEnabled = savedTimestretch;
}

void SliceEngine::restoreStutterSavedVoice()
{
    mainVoice.speed = savedSpeed;
    mainVoice.gain = savedGain;
    mainVoice.fadeLengthOverride = -1;
    for (auto& f : fadingVoices)
        f.fadeLengthOverride = -1;
    voiceSpeed = savedSpeed;
    voiceGain = savedGain;
}

//==============================================================================
// Granular time-stretch, once per sample

void SliceEngine::advanceTimestretch (double headIncrement)
{
    if (! timestretchEnabled || stutterRunning)
        return;

    advanceReadHead (activeHead, headIncrement, false);

    if (headSwitching)
    {
        // activeHead may have just changed at an edge: the other head is then the old one.
        const int other = 1 - activeHead;
        if (readHeads[other].active)
            advanceReadHead (other, headIncrement, true);

        if (++headSwitchCounter >= getFadeLength (mainVoice))
        {
            headSwitching = false;
            readHeads[other].active = false;
            headSwitchCounter = 0;
        }
    }

    if (++grainCounter >= std::max (1, getFadeLength (mainVoice)))
    {
        grainCounter = 0;

        if (playing && readHeads[activeHead].active && currentBuffer.getNumSamples() > 0)
            startGrain();
    }
}

void SliceEngine::advanceReadHead (int headIndex, double step, bool asOldHead)
{
    if (headIndex < 0 || headIndex > 1)
        return;

    auto& head = readHeads[headIndex];
    const int N = currentBuffer.getNumSamples();

    if (! head.active || N <= 0)
        return;

    int lo = 0, hi = N;
    if (! asOldHead && playbackMode != OneShotSample)
        computeRegion (N, head.sliceStart, head.sliceEnd, lo, hi);

    bool atEdge = stepTowardsEdge (head.position, head.reverse, step, lo, hi);
    // The head is held at the buffer's last sample after every step (below), so a head
    // moving forwards by less than a sample would never reach a region that ends with the
    // buffer: passing the last sample is reaching that region's end.
    if (! atEdge && ! head.reverse && hi >= N && head.position > (double) (N - 1))
        atEdge = true;

    if (atEdge)
    {
        switch (playbackMode)
        {
            case OneShotSlice:
            case OneShotSample:
                head.position = head.reverse ? (double) lo : (double) (hi - 1);
                head.active = false;
                break;

            case PingPong:
            case Loop:
            default:
                if (! headSwitching)
                {
                    const bool turn = playbackMode == PingPong;
                    const int other = 1 - headIndex;
                    auto& next = readHeads[other];
                    next.sliceStart = head.sliceStart;
                    next.sliceEnd = head.sliceEnd;
                    next.reverse = turn ? ! head.reverse : head.reverse;
                    next.position = next.reverse ? (double) (hi - 1) : (double) lo;
                    next.active = true;
                    activeHead = other;
                    headSwitching = true;
                    headSwitchCounter = 0;
                }
                break;
        }
    }

    head.position = juce::jlimit (0.0, (double) (N - 1), head.position);
}

void SliceEngine::startGrain()
{
    addFadingCopy (mainVoice);

    const auto& head = readHeads[activeHead];
    mainVoice.position = head.position;
    mainVoice.sliceStart = 0.0f;
    mainVoice.sliceEnd = 1.0f;
    mainVoice.reverse = head.reverse;
    mainVoice.freeRunning = true;
    mainVoice.state = FadeIn;
    mainVoice.fadeCounter = 0;
    mainVoice.speed = 1.0f;
    mainVoice.gain = 1.0f;
    mainVoice.fadeLengthOverride = grainSamples;
    mainVoice.bufferId = 0;
    setVoicePan (mainVoice, nextBraindancePan (false, true));
}
