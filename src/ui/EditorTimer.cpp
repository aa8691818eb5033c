#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

void KavrolAudioProcessorEditor::timerCallback()
{
}

void KavrolAudioProcessorEditor::TunnelTimer::timerCallback()
{
    editor.stopTunnel();
}

void KavrolAudioProcessorEditor::PitchPreserveDebounceTimer::timerCallback()
{
    stopTimer();
    if (! editor.isInstallingLoad)
        editor.startPitchPreserveRender();
}

void KavrolAudioProcessorEditor::startTunnel (bool)
{
}

void KavrolAudioProcessorEditor::stopTunnel()
{
    tunnelTimer.reset();
}

void KavrolAudioProcessorEditor::startPitchPreserveRender()
{
}

void KavrolAudioProcessorEditor::handlePitchPreserveResult (juce::AudioBuffer<float>&, bool, float, float, bool,
                                                            juce::int64)
{
    isPitchPreserveRendering = false;
}

void KavrolAudioProcessorEditor::installPreloadResult (const juce::AudioBuffer<float>&, std::shared_ptr<PreloadResult>)
{
}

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

    juce::Timer::callAfterDelay (350, [safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this), token]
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
