#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"

bool KavrolAudioProcessorEditor::isSupportedAudioFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || file.isDirectory() || ! file.existsAsFile())
        return false;

    const auto extension = file.getFileExtension().toLowerCase();
    return extension == ".wav" || extension == ".mp3" || extension == ".aiff" || extension == ".aif"
        || extension == ".flac" || extension == ".ogg" || extension == ".xrni";
}

bool KavrolAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    for (const auto& path : files)
        if (juce::File::isAbsolutePath (path) && isSupportedAudioFile (juce::File (path)))
            return true;
    return false;
}

void KavrolAudioProcessorEditor::filesDropped (const juce::StringArray& files, int, int)
{
    for (const auto& path : files)
        if (juce::File::isAbsolutePath (path) && loadFile (juce::File (path)))
            break;
}

bool KavrolAudioProcessorEditor::loadFile (const juce::File&)
{
    return false;
}

void KavrolAudioProcessorEditor::openFileChooser()
{
}

void KavrolAudioProcessorEditor::handlePreloadResult (std::shared_ptr<PreloadResult>)
{
}

void KavrolAudioProcessorEditor::applyLoadedSample (const juce::AudioBuffer<float>&, const std::vector<float>&, double,
                                                    const juce::ValueTree&, const juce::ValueTree&,
                                                    const juce::String&, const juce::File&)
{
}

juce::Array<juce::File> KavrolAudioProcessorEditor::scanFolderFiles() const
{
    return {};
}

bool KavrolAudioProcessorEditor::compareFileNames (const juce::File& first, const juce::File& second)
{
    return first.getFileName().toUpperCase() < second.getFileName().toUpperCase();
}

void KavrolAudioProcessorEditor::stepFile (int)
{
}

void KavrolAudioProcessorEditor::loadFileAtIndex (int)
{
}

void KavrolAudioProcessorEditor::FileNavigatorDebounceTimer::timerCallback()
{
    stopTimer();
    editor.loadFileAtIndex (pendingIndex);
}

void KavrolAudioProcessorEditor::handleFileScrubChanged()
{
    if (isUpdatingScrubSlider || fileNavigatorTimer == nullptr)
        return;

    fileNavigatorTimer->pendingIndex = (int) fileScrubSlider.getValue();
    fileNavigatorTimer->startTimer (5);
}

void KavrolAudioProcessorEditor::updateFileScrubSlider()
{
}

void KavrolAudioProcessorEditor::updateNavigationButtons()
{
    const juce::File file (juce::File::isAbsolutePath (loadedFilePath) ? juce::File (loadedFilePath) : juce::File());
    const bool canStep = file.existsAsFile();
    prevButton.setEnabled (canStep);
    nextButton.setEnabled (canStep);
}

void KavrolAudioProcessorEditor::startAutoSlice (int targetSliceCount)
{
    auto& engine = processor.sliceEngine;
    const int numSamples = engine.currentBuffer.getNumSamples();
    if (isAutoSlicing || numSamples <= 0 || engine.currentBuffer.getNumChannels() < 1)
        return;

    const float* channel = engine.currentBuffer.getReadPointer (0);
    std::vector<double> samples (channel, channel + numSamples);
    const double sampleRate = engine.bufferSampleRate > 0.0 ? engine.bufferSampleRate : 44100.0;

    AutoSliceOptions options;
    options.numSlices = targetSliceCount > 0 ? targetSliceCount : engine.numSlices;
    options.method = juce::String (optionsDialog.getOnsetMethodName());
    options.optimize = optionsDialog.getOptimize();
    options.optimizeWindowMs = optionsDialog.getOptimizeWindowMs();
    options.consensusCluster = (int) optionsDialog.getConsensusCluster();
    options.useMinimumSpacing = optionsDialog.getUseMinimumSpacing();
    options.minimumSpacingMs = optionsDialog.getMinimumSpacingMs();

    stopWorkerThread (autoSliceThread);

    isAutoSlicing = true;
    autoButton.setEnabled (false);
    spinner.start();

    autoSliceThread = std::make_unique<AutoSliceThread> (juce::Component::SafePointer<juce::Component> (this),
                                                         std::move (samples), sampleRate, numSamples, options);
    autoSliceThread->onResult = [this] (const AutoSliceResult& result)
    {
        applyAutoSliceResult (result.boundaries, result.hadOnsets);
    };
    autoSliceThread->startThread();
}

void KavrolAudioProcessorEditor::sliceEvenly()
{
    processor.sliceEngine.setEvenSlices ((int) getParameterValue ("numSlices"));
    waveform.setPlayheadPosition (0.0f);
    waveform.repaint();
    refreshSliceMarkers();
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (true);
}

void KavrolAudioProcessorEditor::applyAutoSliceResult (const std::vector<float>& boundaries, bool hadOnsets)
{
    spinner.stopTimer();
    spinner.setVisible (false);
    autoButton.setEnabled (true);
    isAutoSlicing = false;
    stopWorkerThread (autoSliceThread);

    if (! hadOnsets || boundaries.size() < 2)
        return;

    processor.sliceEngine.setSlicePositions (boundaries);
    // "numSlices" follows the count the engine installed, so the audio callback does
    // not re-slice evenly over the onsets.
    processor.syncNumSlicesParameterToEngine();
    refreshSliceMarkers();
    autoSliceMode = 1;
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (true);
}

bool KavrolAudioProcessorEditor::refreshLoadedFileDisplay()
{
    return false;
}

void KavrolAudioProcessorEditor::scheduleLoadedFileDisplayRefresh()
{
}

void KavrolAudioProcessorEditor::refreshSliceMarkers()
{
    auto& engine = processor.sliceEngine;
    waveform.setPlayheadPosition (0.0f);
    waveform.repaint();

    std::vector<float> positions;
    int n = 0;
    {
        const juce::ScopedLock sl (engine.lock);
        n = engine.numSlices;
        positions = engine.slicePositions;
    }

    std::vector<float> markers ((size_t) juce::jmax (0, n + 1), 0.0f);
    for (size_t i = 0; i < markers.size() && i < positions.size(); ++i)
        markers[i] = positions[i];

    waveform.setSliceMarkers (markers);
    waveform.repaint();
}

void KavrolAudioProcessorEditor::handleMarkerAdded (float)
{
}

void KavrolAudioProcessorEditor::handleMarkerRemoved (int)
{
}

void KavrolAudioProcessorEditor::handleMarkerMoved (int index, float position)
{
    processor.sliceEngine.setSlicePosition (index, juce::jlimit (0.0f, 1.0f, position));
    saveSliceState (false);
}

void KavrolAudioProcessorEditor::handleSliceClicked (int slice)
{
    processor.sliceEngine.triggerSlice (slice, false);
}
