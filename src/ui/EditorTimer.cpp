#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/ParameterIds.h"
#include "processor/KavrolAudioProcessor.h"

#include <cmath>

// The editor's 33 ms tick: requests from the audio thread, the playheads, the labels and
// buttons that follow the parameters, the tunnel through the folder, and the control of
// the pitch-preserving re-stretch.

namespace
{
    constexpr float buttonLightening = 0.8333333f;
    constexpr int pitchPreserveDebounceMs = 250;
    constexpr int installHoldMs = 350;
    constexpr int minTunnelMs = 100;
    constexpr int maxTunnelMs = 4000;
    constexpr double preserveRatioTolerance = 0.01;
    // A tempo more than this away from the rendered one asks for a new re-stretch. The
    // tempo parameters move in steps of 0.1, and one such step (which reads a little
    // above 0.1 in single precision) counts as no move.
    constexpr float renderedTempoTolerance = 0.1f + 0.001f;

    // Sets a button's text only when it shows another one (no text is built otherwise).
    void showText (juce::Button& button, const char* text)
    {
        if (button.getButtonText() != text)
            button.setButtonText (text);
    }

    void startUnlessRunning (juce::Timer* timer, int milliseconds)
    {
        if (timer != nullptr && ! timer->isTimerRunning())
            timer->startTimer (milliseconds);
    }
}

//==============================================================================
// Every step only writes what changed: the display and the labels repaint nothing on a
// tick where nothing they show has moved.
void KavrolAudioProcessorEditor::timerCallback()
{
    takeBreakTunnelRequest();
    followTunnelSwitchAndSliceRequests();
    followFileNavigatorRequest();
    showPlayheads();
    showParameterValues();
    showEffectButtons();
    followPitchPreserveSwitch();
}

void KavrolAudioProcessorEditor::takeBreakTunnelRequest()
{
    // While a tunnel runs the request stays raised and is taken at the first tick after
    // it has ended.
    if (isClosing || isTunneling)
        return;

    float durationMs = 0.0f;
    if (processor.takeTunnelRequest (durationMs))
        startTunnel (true, durationMs);
}

void KavrolAudioProcessorEditor::followTunnelSwitchAndSliceRequests()
{
    if (isClosing)
        return;

    // The switch holds a manual tunnel open. A timed tunnel runs its course whatever the
    // switch says. Only the switch falling ends a tunnel: one started from the keyboard
    // while the switch is off lasts until it is ended.
    const bool tunnelOn = getParameterValue (ParameterIndex::tunnelEnabled) >= 0.5f;
    if (tunnelTimer == nullptr)
    {
        if (tunnelOn && ! isTunneling)
            startTunnel (false);
        else if (! tunnelOn && tunnelSwitchWasOn && isTunneling)
            stopTunnel();
    }
    tunnelSwitchWasOn = tunnelOn;

    if (processor.autoSliceRequested.exchange (false))
    {
        autoSliceMode = 1;
        startAutoSlice();
    }

    if (! isClosing && processor.evenSliceRequested.exchange (false))
    {
        autoSliceMode = 0;
        sliceEvenly();
    }
}

void KavrolAudioProcessorEditor::followFileNavigatorRequest()
{
    // A file position sent by MIDI CC moves the scrub slider, whose handler loads (a
    // folder with fewer than two files leaves it disabled, with nothing to pick).
    float navigatorValue = 0.0f;
    if (processor.takeFileNavigatorRequest (navigatorValue) && fileScrubSlider.isEnabled())
    {
        const double minimum = fileScrubSlider.getMinimum();
        const double maximum = fileScrubSlider.getMaximum();
        const double index = std::round (minimum + (maximum - minimum) * (double) navigatorValue);
        fileScrubSlider.setValue (index, juce::sendNotificationSync);
    }
}

void KavrolAudioProcessorEditor::showPlayheads()
{
    // The display repaints only the strips whose playheads moved (and the playing slice
    // when it changes).
    const auto heads = processor.sliceEngine.getDisplayPlayheads();
    waveform.setPlaying (heads.playing);
    waveform.setPrimaryPlayhead (heads.mainPosition, heads.mainPlaying, heads.fadePosition, heads.hasFading,
                                 heads.mainAlpha, heads.fadeAlpha);
    waveform.setSecondaryPlayhead (heads.activeHead, heads.activeHeadOn, heads.otherHead, heads.otherHeadOn,
                                   0.7f, 0.1f);
}

void KavrolAudioProcessorEditor::showParameterValues()
{
    // Value labels, never rewritten while the user types in them, nor with the text they
    // already show.
    auto followTempo = [this] (juce::Label& label, ReadLabelText& read, ParameterIndex parameter)
    {
        if (label.isBeingEdited())
            return;

        const auto text = label.getText();
        if (text != read.text)
            read = { text, text.getFloatValue() };

        const float value = getParameterValue (parameter);
        if (std::abs (value - read.value) > 0.1f)
            label.setText (juce::String (value, 1), juce::dontSendNotification);
    };
    followTempo (sampleBpmValueLabel, sampleBpmLabelRead, ParameterIndex::sourceBPM);
    followTempo (projectBpmValueLabel, projectBpmLabelRead, ParameterIndex::targetBPM);

    if (! sliceCountValueLabel.isBeingEdited())
    {
        const int slices = (int) getParameterValue (ParameterIndex::numSlices);
        if (slices != sliceCountValueLabel.getText().getIntValue())
            sliceCountValueLabel.setText (juce::String (slices), juce::dontSendNotification);
    }

    showText (startButton, startButton.getToggleState() ? "STOP" : "START");
}

void KavrolAudioProcessorEditor::showEffectButtons()
{
    // Lit in the text colour while their effect is on. A tick where nothing changed sets
    // nothing: the text is compared first, and the colours are set only when the button's
    // look turns (they depend on nothing else but the scheme).
    auto showEffect = [this] (juce::Button& button, size_t index, bool on, const char* onText, const char* offText)
    {
        showText (button, on ? onText : offText);
        if (shownEffectLooks[index] == (on ? 1 : 0))
            return;

        const auto c0 = juce::Colour (colours.c0);
        const auto c1 = juce::Colour (colours.c1);
        const auto c9 = juce::Colour (colours.c9);
        const auto c9Light = juce::Colour (ThemeColours::lighten (colours.c9, buttonLightening));
        setButtonLookForState (button, on, onText, offText, c1, c9Light, c9, c0, c1);
        shownEffectLooks[index] = on ? 1 : 0;
    };
    showEffect (reverseButton, 0, getParameterValue (ParameterIndex::reverse) > 0.5f, "REVERSING!", "REVERSE!");
    showEffect (stretchButton, 1, getParameterValue (ParameterIndex::timestretchEnabled) > 0.5f, "STRETCHING!", "STRETCH!");
    showEffect (stutterButton, 2, getParameterValue (ParameterIndex::stutterEnabled) > 0.5f, "STUTTERING!", "STUTTER!");
    showEffect (tapeStopButton, 3, getParameterValue (ParameterIndex::tapeStopEnabled) > 0.5f, "TAPESTOPPING!", "TAPESTOP!");
    showEffect (tunnelButton, 4, isTunneling, "TUNNELING!", "TUNNEL!");

    const bool preserveOn = getParameterValue (ParameterIndex::pitchPreserve) > 0.5f;
    showText (preserveButton, isPitchPreserveRendering ? "PROCESSING..." : (preserveOn ? "PRESERVING" : "PRESERVE"));
}

void KavrolAudioProcessorEditor::followPitchPreserveSwitch()
{
    auto& engine = processor.sliceEngine;
    const bool preserveOn = getParameterValue (ParameterIndex::pitchPreserve) > 0.5f;

    if (! preserveOn && heldPreloadResult != nullptr)
    {
        // A new file waits for a re-stretch nobody wants any more: it goes in as decoded.
        installHeldLoadUnstretched();
    }

    if (preserveOn != engine.pitchPreserved)
    {
        engine.setPitchPreserved (preserveOn);

        if (! preserveOn)
        {
            if (pitchPreserveDebounceTimer != nullptr)
                pitchPreserveDebounceTimer->stopTimer();
            isInstallingLoad = false;
            cancelPitchPreserve (true);
            engine.restoreOriginalBuffer();
            waveform.setAudioBuffer (&engine.currentBuffer);
            refreshSliceMarkers();
            lastRenderedSourceBpm = 0.0f;
            lastRenderedTargetBpm = 0.0f;
            return;
        }

        if (! isInstallingLoad)
            startUnlessRunning (pitchPreserveDebounceTimer.get(), pitchPreserveDebounceMs);
    }
    else if (! preserveOn)
    {
        return;
    }

    // A tempo that moved away from the one the playing buffer was made for.
    if (! isPitchPreserveRendering && (lastRenderedSourceBpm > 0.0f || lastRenderedTargetBpm > 0.0f))
    {
        const bool moved = std::abs (getParameterValue (ParameterIndex::sourceBPM) - lastRenderedSourceBpm) > renderedTempoTolerance
                        || std::abs (getParameterValue (ParameterIndex::targetBPM) - lastRenderedTargetBpm) > renderedTempoTolerance;
        if (moved && ! isInstallingLoad)
            startUnlessRunning (pitchPreserveDebounceTimer.get(), pitchPreserveDebounceMs);
    }
}

void KavrolAudioProcessorEditor::TunnelTimer::timerCallback()
{
    // Stops and deletes this very timer.
    editor.stopTunnel();
}

void KavrolAudioProcessorEditor::PitchPreserveDebounceTimer::timerCallback()
{
    stopTimer();
    if (! editor.isInstallingLoad)
        editor.startPitchPreserveRender();
}

//==============================================================================
int KavrolAudioProcessorEditor::drawTunnelOffset (float distance, juce::Random& random)
{
    const int c = std::isfinite (distance) ? juce::jmax (1, (int) juce::jlimit (-1.0e6f, 1.0e6f, distance)) : 1;
    int r = c;
    while (r == c)
        r = random.nextInt (2 * c + 1);
    return r - c;
}

void KavrolAudioProcessorEditor::startTunnel (bool breakTriggered)
{
    startTunnel (breakTriggered, getParameterValue (ParameterIndex::tunnelDurationMs));
}

void KavrolAudioProcessorEditor::startTunnel (bool breakTriggered, float durationMs)
{
    if (isClosing)
        return;

    stopTunnel();

    // A load under way is where the user is now (the way back from the last tunnel, or a
    // file picked since): the tunnel returns to it, not to the file still installed, and
    // a save during the tunnel names it.
    juce::String inFlight;
    std::shared_ptr<PreloadResult> inFlightResult;
    if (heldPreloadResult != nullptr)
    {
        inFlightResult = heldPreloadResult;
        inFlight = inFlightResult->file.getFullPathName();
    }
    else if (isPreloading && preloadThread != nullptr)
    {
        inFlight = preloadThread->getFile().getFullPathName();
    }

    if (inFlight.isEmpty())
    {
        tunnelReturnFile = loadedFilePath;
        rememberTunnelOrigin();
    }
    else
    {
        tunnelReturnFile = inFlight;
        auto origin = processor.getTunnelOrigin();

        // An origin whose way back is the load under way stays as it was kept. A file the
        // user picked meanwhile becomes the origin: it keeps the settings the user had
        // (those from before the last tunnel while its origin is still kept), and its
        // boundaries once its load has read them; without them it is sliced as it loads.
        if (! origin.has_value() || origin->path != inFlight)
        {
            if (! origin.has_value())
            {
                rememberTunnelOrigin();
                origin = processor.getTunnelOrigin();
            }

            KavrolAudioProcessor::TunnelOrigin picked;
            picked.path = inFlight;
            if (origin.has_value())
                picked.sampleParameters = origin->sampleParameters;
            if (inFlightResult != nullptr && inFlightResult->slicePositions.size() >= 2)
                picked.slicePositions = inFlightResult->slicePositions;
            processor.setTunnelOrigin (std::move (picked));
        }
    }
    tunnelHasOrigin = processor.getTunnelOrigin().has_value();
    const float distance = getParameterValue (ParameterIndex::tunnelDistance);

    isTunneling = true;
    processor.tunnelActive.exchange (true);
    tunnelButton.setButtonText ("TUNNELING!");

    juce::Random random;   // seeded from the time and the system's entropy
    random.setSeedRandomly();
    stepFile (drawTunnelOffset (distance, random));

    if (breakTriggered)
    {
        const int ms = std::isfinite (durationMs)
                           ? juce::jlimit (minTunnelMs, maxTunnelMs, (int) juce::jlimit (-1.0e6f, 1.0e6f, durationMs))
                           : minTunnelMs;
        tunnelTimer = std::make_unique<TunnelTimer> (*this);
        tunnelTimer->startTimer (ms);
    }
}

void KavrolAudioProcessorEditor::stopTunnel()
{
    if (tunnelTimer != nullptr)
    {
        tunnelTimer->stopTimer();
        tunnelTimer.reset();
    }

    if (! isTunneling)
        return;

    isTunneling = false;
    processor.tunnelActive.exchange (false);
    tunnelButton.setButtonText ("TUNNEL!");

    // The remembered file comes back only when it is still there; the saved state
    // names it until it is installed again. Only a restored state drops the origin while
    // a tunnel runs: what the host restored stays.
    const bool restoredMeanwhile = tunnelHasOrigin && ! processor.getTunnelOrigin().has_value();
    tunnelHasOrigin = false;
    bool returning = false;
    if (! restoredMeanwhile && tunnelReturnFile.isNotEmpty() && juce::File::isAbsolutePath (tunnelReturnFile))
    {
        const juce::File returnFile (tunnelReturnFile);
        if (returnFile.existsAsFile())
            returning = loadFile (returnFile);
    }
    if (! returning)
        processor.clearTunnelOrigin();

    tunnelReturnFile = {};
}

//==============================================================================
void KavrolAudioProcessorEditor::startPitchPreserveThread (std::shared_ptr<const juce::AudioBuffer<float>> source,
                                                          double sampleRate, double ratio, float sourceBpm,
                                                          float targetBpm, bool preloadMode, juce::int64 token,
                                                          bool copySource)
{
    stopWorkerThread (pitchPreserveThread);

    const juce::int64 renderId = ++renderRequestCounter;
    activeRenderId = renderId;

    pitchPreserveThread = std::make_unique<PitchPreserveThread> (this, std::move (source), sampleRate, ratio, sourceBpm,
                                                                 targetBpm, preloadMode, token, copySource);
    // The result reaches the editor only while it exists (the posted call checks its
    // safe pointer), and only for the re-stretch awaited now: one that was cancelled or
    // replaced since is never installed.
    pitchPreserveThread->onResult = [this, renderId] (juce::AudioBuffer<float>& stretched, bool ok, float s, float t,
                                                     bool preload, juce::int64 resultToken,
                                                     juce::AudioBuffer<float>& sourceCopy)
    {
        if (renderId == activeRenderId)
            handlePitchPreserveResult (stretched, ok, s, t, preload, resultToken, &sourceCopy);
    };
    pitchPreserveThread->startThread();
}

void KavrolAudioProcessorEditor::startPitchPreserveRender()
{
    auto& engine = processor.sliceEngine;

    if (isInstallingLoad || engine.getUnstretchedBuffer().getNumSamples() <= 0 || getParameterValue (ParameterIndex::pitchPreserve) <= 0.5f
        || isPitchPreserveRendering)
        return;

    const float s = getParameterValue (ParameterIndex::sourceBPM);
    const float t = getParameterValue (ParameterIndex::targetBPM);
    if (! (s > 0.0f) || ! (t > 0.0f))
        return;

    const double ratio = (double) s / (double) t;
    if (std::abs (ratio - 1.0) < preserveRatioTolerance)
    {
        // In tempo already: the unstretched sample plays.
        engine.restoreOriginalBuffer();
        waveform.setAudioBuffer (&engine.currentBuffer);
        refreshSliceMarkers();
        lastRenderedSourceBpm = s;
        lastRenderedTargetBpm = t;
        return;
    }

    isPitchPreserveRendering = true;
    const double rate = engine.bufferSampleRate > 0.0 ? engine.bufferSampleRate : 44100.0;
    // The sample is lent to the thread, not copied. While the unstretched sample itself
    // plays, the thread also copies it, to be kept as the original beside the render.
    const bool keepsOriginal = engine.originalBuffer.getNumSamples() > 0;
    startPitchPreserveThread (engine.lendUnstretchedBuffer(), rate, ratio, s, t, false, 0, ! keepsOriginal);
}

void KavrolAudioProcessorEditor::handlePitchPreserveResult (juce::AudioBuffer<float>& stretched, bool ok,
                                                            float sourceBpm, float targetBpm, bool preloadMode,
                                                            juce::int64 token, juce::AudioBuffer<float>* sourceCopy)
{
    auto& engine = processor.sliceEngine;

    if (! preloadMode)
    {
        isPitchPreserveRendering = false;
        activeRenderId = 0;

        if (! ok || stretched.getNumSamples() <= 0 || getParameterValue (ParameterIndex::pitchPreserve) <= 0.5f)
            return;

        engine.installPitchPreservedBuffer (std::move (stretched),
                                            sourceCopy != nullptr ? std::move (*sourceCopy) : juce::AudioBuffer<float>());
        lastRenderedSourceBpm = sourceBpm;
        lastRenderedTargetBpm = targetBpm;
        waveform.setAudioBuffer (&engine.currentBuffer);
        refreshSliceMarkers();
        return;
    }

    if (isClosing)
    {
        cancelLoading();
        return;
    }

    // Only the load awaited now, and only while no newer load has been asked for.
    if (heldPreloadResult == nullptr || ! isPendingPreloadToken (token) || token != preloadRequestCounter)
        return;

    isPitchPreserveRendering = false;
    activeRenderId = 0;
    const auto held = heldPreloadResult;

    if (ok && stretched.getNumSamples() > 0)
    {
        installPreloadResult (stretched, held);
        lastRenderedSourceBpm = sourceBpm;
        lastRenderedTargetBpm = targetBpm;
    }
    else
    {
        // A failed re-stretch installs the sample as decoded.
        installPreloadResult (held->audio, held);
    }
}

void KavrolAudioProcessorEditor::installHeldLoadUnstretched()
{
    const auto held = heldPreloadResult;
    if (held == nullptr)
        return;

    // The re-stretch stops, and the load goes in with no install hold after it.
    if (pitchPreserveDebounceTimer != nullptr)
        pitchPreserveDebounceTimer->stopTimer();
    cancelPitchPreserve (true);
    isInstallingLoad = false;
    installPreloadResult (held->audio, held);
}

void KavrolAudioProcessorEditor::installPreloadResult (juce::AudioBuffer<float>& buffer,
                                                       std::shared_ptr<PreloadResult> result)
{
    if (isClosing || result == nullptr)
    {
        cancelLoading();
        return;
    }

    stopPreloadThread (false);

    // The sample shown until now keeps its latest edits before the tempo of the new one
    // is set (that change would otherwise be saved with the old sample).
    persistLoadedSampleState (false);

    if (result->detectedBpm > 0.0)
        setParameterValue (ParameterIds::sourceBPM, (float) result->detectedBpm);

    {
        // The decoded sample becomes the engine's unstretched copy, whatever plays.
        const juce::ScopedValueSetter<juce::AudioBuffer<float>*> unstretched (unstretchedAudioForInstall,
                                                                                   &result->audio);
        applyLoadedSample (buffer, result->slicePositions, result->sampleRate, result->sliceState,
                           result->customSettings, result->contentKey, result->file);
    }

    installedRequestId = result->requestId;
    stepDirection = 0;
    stepTriesLeft = 0;

    scheduleInstallFinished (pendingPreloadToken);
    cancelPitchPreserve (false);
}

//==============================================================================
void KavrolAudioProcessorEditor::cancelPendingPitchPreserve()
{
    if (pitchPreserveDebounceTimer != nullptr)
        pitchPreserveDebounceTimer->stopTimer();
    isInstallingLoad = false;
    cancelPitchPreserve (true);
}

void KavrolAudioProcessorEditor::cancelPitchPreserve (bool clearToken)
{
    stopWorkerThread (pitchPreserveThread);
    activeRenderId = 0;
    heldPreloadResult.reset();
    isPitchPreserveRendering = false;
    if (clearToken)
        pendingPreloadToken = 0;
}

void KavrolAudioProcessorEditor::cancelLoading()
{
    spinner.stopTimer();
    spinner.setVisible (false);
    isPreloading = false;
    stopWorkerThread (preloadThread);
    isInstallingLoad = false;
    cancelPitchPreserve (true);
}

void KavrolAudioProcessorEditor::stopPreloadThread (bool keepSpinner)
{
    if (! keepSpinner)
    {
        spinner.stopTimer();
        spinner.setVisible (false);
    }
    isPreloading = false;
    stopWorkerThread (preloadThread);
}

void KavrolAudioProcessorEditor::scheduleInstallFinished (juce::int64 token)
{
    if (token == 0)
    {
        isInstallingLoad = false;
        pendingPreloadToken = 0;
        return;
    }

    // The ticks right after a re-stretched install start no new re-stretch.
    juce::Timer::callAfterDelay (installHoldMs,
                                 [safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this), token]
    {
        if (safeThis != nullptr && safeThis->pendingPreloadToken == token)
        {
            safeThis->isInstallingLoad = false;
            safeThis->pendingPreloadToken = 0;
        }
    });
}

bool KavrolAudioProcessorEditor::isPendingPreloadToken (juce::int64 token) const
{
    return token != 0 && token == pendingPreloadToken;
}
