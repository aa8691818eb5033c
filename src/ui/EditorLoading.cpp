#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/ParameterIds.h"
#include "processor/KavrolAudioProcessor.h"
#include "io/UntrustedInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

// Getting a sample in (drop, chooser, folder steps and scrubbing), handing the loaded
// result to the engine, and cutting the loaded sample (AUTO, EVEN, marker edits).

namespace
{
    using ScopedEvenResliceSuppression = KavrolAudioProcessor::ScopedEvenResliceSuppression;

    // A path given by the drag-and-drop layer or kept as text, as a file; an empty file
    // for anything that is not an absolute path.
    juce::File fileFromPath (const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }

    // True when applying the sample state sets the step duration: it holds one that reads
    // as a finite number.
    bool bringsStepDuration (const juce::ValueTree& sampleState)
    {
        if (! sampleState.isValid() || ! sampleState.hasProperty (ParameterIds::sequencerStepDuration))
            return false;

        const auto& stored = sampleState[ParameterIds::sequencerStepDuration];
        return std::isfinite (stored.isString() ? UntrustedInput::readDouble (stored.toString()) : (double) stored);
    }

    // The plain value a parameter ends with when set to `plain` (its range clamps and
    // snaps it); the value itself when the parameter does not exist.
    float valueAfterSetting (juce::AudioProcessorValueTreeState& state, const char* parameterID, float plain)
    {
        if (auto* parameter = state.getParameter (parameterID))
            return parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->convertTo0to1 (plain)));
        return plain;
    }

    constexpr double preserveRatioTolerance = 0.01;
}

//==============================================================================
bool KavrolAudioProcessorEditor::isSupportedAudioFile (const juce::File& file)
{
    // A missing path counts as a folder: it is not supported. Nor is a path that is not
    // UTF-8 (a dropped Latin-1 name, decoded from its escapes byte by byte): the
    // framework's strings overrun their buffers on such bytes, and a state that named it
    // could not be read back.
    const auto* path = file.getFullPathName().toRawUTF8();
    if (*path == 0 || ! UntrustedInput::isValidUtf8 (path, std::strlen (path)))
        return false;

    // The name before the disk: most paths offered are refused by it alone.
    return SampleFolderListing::hasSupportedExtension (file.getFileName()) && file.existsAsFile();
}

bool KavrolAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    for (const auto& path : files)
        if (isSupportedAudioFile (fileFromPath (path)))
            return true;
    return false;
}

void KavrolAudioProcessorEditor::filesDropped (const juce::StringArray& files, int, int)
{
    for (const auto& path : files)
        if (loadFile (fileFromPath (path)))
            break;
}

juce::String KavrolAudioProcessorEditor::getFileChooserPatterns()
{
    return "*.wav;*.mp3;*.aiff;*.aif;*.flac;*.ogg;*.xrni";
}

void KavrolAudioProcessorEditor::openFileChooser()
{
    // The framework's own browser: its wildcard filter ignores letter case, so
    // "LOOP.WAV" is offered as well as "loop.wav" (a desktop dialog's glob would not).
    fileChooser = std::make_unique<juce::FileChooser> ("Select audio file...", juce::File(),
                                                       getFileChooserPatterns(), false);

    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
    fileChooser->launchAsync (chooserFlags, [safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this)]
                                     (const juce::FileChooser& chooser)
    {
        // A cancelled chooser gives an empty file, which loadFile refuses.
        if (safeThis != nullptr)
            safeThis->loadFile (chooser.getResult());
    });
}

//==============================================================================
bool KavrolAudioProcessorEditor::loadFile (const juce::File& file)
{
    if (isClosing || ! isSupportedAudioFile (file))
        return false;

    // Every load but the continuation of a step starts without a step direction, and
    // a step or scrub still waiting for its folder's listing is given up.
    stepDirection = 0;
    stepTriesLeft = 0;
    pendingFolderStep = 0;
    pendingFolderIndex = -1;

    // The sample shown now keeps its latest edits, even those the state tree has not
    // reported yet, before anything of the next file is read or installed.
    persistLoadedSampleState (true);

    // A load still waiting for its re-stretch is superseded by this one.
    if (heldPreloadResult != nullptr)
        cancelPendingPitchPreserve();

    stopWorkerThread (preloadThread);
    isPreloading = true;

    placeSpinner();
    spinner.start();

    const int sliceCount = processor.sliceEngine.getNumSlices();
    const juce::int64 requestId = ++preloadRequestCounter;

    auto callback = [safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this)]
                    (std::shared_ptr<PreloadResult> result)
    {
        if (safeThis != nullptr)
            safeThis->handlePreloadResult (std::move (result));
    };

    preloadThread = std::make_unique<FilePreloadThread> (processor.makeFileDecoder(), slicePersistence, file, sliceCount,
                                                         std::move (callback), requestId);
    preloadThread->startThread();
    return true;
}

void KavrolAudioProcessorEditor::handlePreloadResult (std::shared_ptr<PreloadResult> result)
{
    if (isClosing || result == nullptr)
        return;

    // A newer load has been asked for since.
    if (result->requestId != preloadRequestCounter)
        return;

    if (! result->success)
    {
        // The sample loaded before stays as it is (and, after a tunnel, so does the
        // tunnel's file: the state then names what plays).
        stopPreloadThread (false);
        if (! isTunneling)
            processor.clearTunnelOrigin();
        continueStepPastFailedFile (result->file);
        return;
    }

    if (getParameterValue (ParameterIds::pitchPreserve) > 0.5f)
    {
        // The tempo the sample will have once installed: its remembered tempo, else the
        // detected one, else the current one. The parameter itself is set only when the
        // sample is installed, while the previous sample is still the one saved.
        float source = result->detectedBpm > 0.0
                           ? valueAfterSetting (processor.valueTreeState, ParameterIds::sourceBPM, (float) result->detectedBpm)
                           : getParameterValue (ParameterIds::sourceBPM);
        // The remembered tempo is read as the sample's state applies it: with the capped
        // reader, limited to the parameter's range, and ignored when it is no finite number.
        if (result->sliceState.isValid() && result->sliceState.hasProperty (ParameterIds::sourceBPM))
        {
            const auto& stored = result->sliceState.getProperty (ParameterIds::sourceBPM);
            const double remembered = stored.isString() ? UntrustedInput::readDouble (stored.toString()) : (double) stored;
            if (std::isfinite (remembered))
                source = valueAfterSetting (processor.valueTreeState, ParameterIds::sourceBPM, (float) juce::jlimit (-1.0e9, 1.0e9, remembered));
        }

        const float target = getParameterValue (ParameterIds::targetBPM);

        if (source > 0.0f && target > 0.0f)
        {
            const double ratio = (double) source / (double) target;
            if (std::abs (ratio - 1.0) >= preserveRatioTolerance)
            {
                cancelPendingPitchPreserve();
                heldPreloadResult = result;
                pendingPreloadToken = result->requestId;
                isInstallingLoad = true;

                // The spinner keeps turning until the re-stretched sample is installed.
                stopPreloadThread (true);
                isPitchPreserveRendering = true;

                const double rate = result->sampleRate > 0.0 ? result->sampleRate : 44100.0;
                startPitchPreserveThread (SliceEngine::lendBuffer (result->audio, result), rate, ratio, source, target,
                                          true, result->requestId);
                return;
            }
        }

        isInstallingLoad = true;
    }

    installPreloadResult (result->audio, result);
}

void KavrolAudioProcessorEditor::applyLoadedSample (juce::AudioBuffer<float>& audio,
                                                    const std::vector<float>& slicePositions, double sampleRate,
                                                    const juce::ValueTree& sampleState,
                                                    const juce::ValueTree& customSettings,
                                                    const juce::String& contentKey, const juce::File& file)
{
    if (isClosing)
        return;

    // Pitch preservation was off when the result arrived: nothing of an earlier
    // re-stretch may land on this sample.
    if (! isInstallingLoad)
        cancelPendingPitchPreserve();

    lastRenderedSourceBpm = 0.0f;
    lastRenderedTargetBpm = 0.0f;

    auto& engine = processor.sliceEngine;
    const bool wasPlaying = engine.isPlaying();
    const auto playhead = engine.getPlayheadInfo();

    {
        // The remembered state may bring a slice count before the positions arrive.
        const ScopedEvenResliceSuppression suppression (processor);

        if (sampleState.isValid())
            applySampleState (sampleState);
        if (customSettings.isValid())
            applyOnsetSettings (customSettings);

        // The buffers were made on the loading (or re-stretching) thread: they are moved
        // into the engine, so this thread copies none of the audio. The decoded sample
        // of a re-stretched load becomes the engine's unstretched copy: it is what
        // turning preservation off plays, and what the next tempo change re-stretches.
        auto* unstretchedSource = unstretchedAudioForInstall;
        const bool stretchedInstall = unstretchedSource != nullptr && unstretchedSource != &audio;
        juce::AudioBuffer<float> playing (std::move (audio));
        juce::AudioBuffer<float> unstretched;
        if (stretchedInstall)
            unstretched = std::move (*unstretchedSource);

        if (wasPlaying)
        {
            engine.installSampleBuffer (std::move (playing), slicePositions, sampleRate,
                                        playhead.valid ? playhead.slice : 0,
                                        playhead.valid ? playhead.positionInSlice : 0.0f);
        }
        else
        {
            engine.loadSample (std::move (playing), sampleRate);
            if (slicePositions.size() >= 2)
                processor.installSlicePositions (slicePositions);
            engine.stop();
        }

        // An empty original says the installed buffer is the unstretched sample itself.
        engine.setOriginalBuffer (std::move (unstretched));
        if (stretchedInstall)
            engine.setPitchPreserved (true);

        processor.syncNumSlicesParameterToEngine();
    }

    loadedContentKey = contentKey;
    loadedFilePath = file.getFullPathName();

    // A restored state's sample still being read is not wanted any more.
    processor.cancelSampleRestore();

    // A sample installed after a tunnel ended (the way back, or anything loaded since)
    // is what a saved state names again.
    if (! isTunneling)
        processor.clearTunnelOrigin();

    {
        const juce::ScopedValueSetter<bool> guard (suppressPresetCapture, true);
        processor.setLoadedFile (loadedFilePath, loadedContentKey);
    }

    fileNameLabel.setText (file.getFileName(), juce::dontSendNotification);
    statusLabel.setText (file.getFileName(), juce::dontSendNotification);

    waveform.setAudioBuffer (&engine.currentBuffer);
    waveform.repaint();
    waveform.setPlayheadPosition (0.0f);
    waveform.repaint();

    refreshSliceMarkers();

    // A sample's step duration is the one it last had, as a restored state brings its own:
    // worked out from the sample only when its remembered state holds none.
    if (! bringsStepDuration (sampleState))
        updateStepDurationFromSample();

    updateNavigationButtons();
    updateFileScrubSlider();
    saveSettings();

    if (loadedContentKey.isNotEmpty() && ! suppressPresetCapture)
    {
        slicePersistence.setDebounceMs (engine.isPlaying() ? 5000 : 1000);
        slicePersistence.scheduleSave (loadedContentKey, processor.getSliceBoundaries(), captureSampleState(),
                                       juce::ValueTree());
    }

    if (getParameterValue (ParameterIds::pitchPreserve) > 0.5f && ! isInstallingLoad && pitchPreserveDebounceTimer != nullptr
        && ! pitchPreserveDebounceTimer->isTimerRunning())
        pitchPreserveDebounceTimer->startTimer (250);
}

void KavrolAudioProcessorEditor::persistLoadedSampleState (bool writeNow)
{
    if (isClosing || suppressPresetCapture || loadedContentKey.isEmpty())
        return;

    slicePersistence.scheduleSave (loadedContentKey, processor.getSliceBoundaries(),
                                   captureSampleState(), juce::ValueTree());
    if (writeNow)
        slicePersistence.saveNow();
}

//==============================================================================
juce::Array<juce::File> KavrolAudioProcessorEditor::scanFolderFiles() const
{
    // The kept listing of the loaded file's folder; empty until it has arrived.
    if (loadedFilePath.isEmpty() || folderListing == nullptr)
        return {};

    const auto listing = folderListing->getKept (fileFromPath (loadedFilePath).getParentDirectory());
    return listing != nullptr ? listing->files : juce::Array<juce::File>();
}

bool KavrolAudioProcessorEditor::compareFileNames (const juce::File& first, const juce::File& second)
{
    return SampleFolderListing::compareNames (first.getFileName(), second.getFileName());
}

juce::File KavrolAudioProcessorEditor::getStepOrigin() const
{
    // A load still under way is where the user is now: the step goes on from that file
    // (also while it waits for its re-stretch), not from the one still installed, so
    // repeated steps move on instead of asking for the same slow file again.
    if (heldPreloadResult != nullptr)
        return heldPreloadResult->file;
    if (isPreloading && preloadThread != nullptr)
        return preloadThread->getFile();
    return fileFromPath (loadedFilePath);
}

void KavrolAudioProcessorEditor::stepFile (int step)
{
    if (step == 0)
        return;

    const auto from = getStepOrigin();
    if (from.getFullPathName().isEmpty())
        return;

    // The folder's kept listing, when it is current; otherwise the step waits for the
    // listing asked for now, and steps asked for meanwhile add up.
    const auto listing = folderListing->getCurrent (from.getParentDirectory());
    if (listing == nullptr)
    {
        pendingFolderStep += step;
        pendingFolderIndex = -1;
        return;
    }

    stepWithin (*listing, from, step);
}

void KavrolAudioProcessorEditor::stepWithin (const SampleFolderListing::Listing& listing, const juce::File& from, int step)
{
    const auto& files = listing.files;
    const int count = files.size();
    if (count == 0)
        return;

    const int index = listing.indexOf (from);
    if (index < 0)
        return;

    const int offset = step % count;   // keeps the sign of the step
    if (offset == 0)
        return;

    // A file that cannot be loaded any more (deleted since the listing) is passed over.
    const int target = (offset + index + count) % count;
    for (int tried = 0; tried < count; ++tried)
        if (loadFile (files[(target + tried) % count]))
            break;

    // Should that file fail to load, the step goes on past it in the same direction,
    // at most through the rest of the folder.
    if (isPreloading)
    {
        stepDirection = step > 0 ? 1 : -1;
        stepTriesLeft = count - 2;
    }
}

void KavrolAudioProcessorEditor::continueStepPastFailedFile (const juce::File& failedFile)
{
    const int direction = stepDirection;
    const int triesLeft = stepTriesLeft;
    stepDirection = 0;
    stepTriesLeft = 0;

    if (direction == 0 || triesLeft <= 0 || isClosing)
        return;

    // The listing the step was taken in.
    const auto listing = folderListing->getKept (failedFile.getParentDirectory());
    if (listing == nullptr)
        return;

    const auto& files = listing->files;
    const int count = files.size();
    const int failedIndex = listing->indexOf (failedFile);
    if (count == 0 || failedIndex < 0)
        return;

    const int next = (failedIndex + direction + count) % count;
    if (files[next].getFullPathName() == loadedFilePath)
        return;

    for (int tried = 0; tried < count; ++tried)
        if (loadFile (files[(next + tried) % count]))
            break;

    if (isPreloading)
    {
        stepDirection = direction;
        stepTriesLeft = triesLeft - 1;
    }
}

void KavrolAudioProcessorEditor::loadFileAtIndex (int index)
{
    if (loadedFilePath.isEmpty())
        return;

    const auto listing = folderListing->getCurrent (fileFromPath (loadedFilePath).getParentDirectory());
    if (listing == nullptr)
    {
        pendingFolderIndex = index;
        pendingFolderStep = 0;
        return;
    }

    loadFileAtIndexWithin (*listing, index);
}

void KavrolAudioProcessorEditor::loadFileAtIndexWithin (const SampleFolderListing::Listing& listing, int index)
{
    const auto& files = listing.files;
    const int count = files.size();
    if (count == 0)
        return;

    index = juce::jlimit (0, count - 1, index);

    // A file that cannot be loaded any more (deleted since the listing) is passed over.
    for (int tried = 0; tried < count; ++tried)
        if (loadFile (files[(index + tried) % count]))
            return;
}

void KavrolAudioProcessorEditor::handleFolderListingArrived (SampleFolderListing::ListingPtr listing)
{
    if (isClosing || listing == nullptr)
        return;

    const auto loadedFolder = loadedFilePath.isNotEmpty() ? fileFromPath (loadedFilePath).getParentDirectory() : juce::File();
    if (loadedFilePath.isNotEmpty() && listing->folder == loadedFolder)
        showFolderOnScrubSlider (listing.get());

    // What waited for this listing goes on with it, even when the folder has changed
    // again meanwhile: it is the newest there is.
    if (pendingFolderStep != 0)
    {
        const auto from = getStepOrigin();
        if (from.getFullPathName().isEmpty())
            pendingFolderStep = 0;
        else if (from.getParentDirectory() != listing->folder)
            folderListing->request (from.getParentDirectory());
        else
            stepWithin (*listing, from, std::exchange (pendingFolderStep, 0));
    }
    else if (pendingFolderIndex >= 0)
    {
        if (loadedFilePath.isEmpty())
            pendingFolderIndex = -1;
        else if (listing->folder != loadedFolder)
            folderListing->request (loadedFolder);
        else
            loadFileAtIndexWithin (*listing, std::exchange (pendingFolderIndex, -1));
    }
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

    // Only where the slider comes to rest is loaded.
    fileNavigatorTimer->pendingIndex = (int) fileScrubSlider.getValue();
    fileNavigatorTimer->startTimer (5);
}

void KavrolAudioProcessorEditor::updateFileScrubSlider()
{
    if (loadedFilePath.isEmpty())
    {
        showFolderOnScrubSlider (nullptr);
        return;
    }

    // The current listing; until a new one arrives, the one kept for the folder.
    const auto folder = fileFromPath (loadedFilePath).getParentDirectory();
    auto listing = folderListing->getCurrent (folder);
    if (listing == nullptr)
        listing = folderListing->getKept (folder);

    showFolderOnScrubSlider (listing.get());
}

void KavrolAudioProcessorEditor::showFolderOnScrubSlider (const SampleFolderListing::Listing* listing)
{
    const juce::ScopedValueSetter<bool> guard (isUpdatingScrubSlider, true);

    const int count = listing != nullptr ? listing->files.size() : 0;

    if (count < 2)
    {
        // Nothing to scrub through; a range of 0..0 is no valid range for the slider.
        fileScrubSlider.setRange (0.0, 1.0, 1.0);
        fileScrubSlider.setValue (0.0, juce::dontSendNotification);
        fileScrubSlider.setEnabled (false);
        return;
    }

    const int index = juce::jmax (0, listing->indexOf (fileFromPath (loadedFilePath)));

    fileScrubSlider.setRange (0.0, (double) (count - 1), 1.0);
    fileScrubSlider.setValue ((double) index, juce::dontSendNotification);
    fileScrubSlider.setEnabled (true);
}

void KavrolAudioProcessorEditor::updateNavigationButtons()
{
    const bool canStep = fileFromPath (loadedFilePath).existsAsFile();
    prevButton.setEnabled (canStep);
    nextButton.setEnabled (canStep);
}

//==============================================================================
void KavrolAudioProcessorEditor::startAutoSlice (int targetSliceCount)
{
    auto& engine = processor.sliceEngine;
    const int numSamples = engine.currentBuffer.getNumSamples();
    if (isAutoSlicing || numSamples <= 0 || engine.currentBuffer.getNumChannels() < 1)
        return;

    auto samples = AutoSliceAnalysis::mixToMono (engine.currentBuffer);
    const double sampleRate = engine.bufferSampleRate > 0.0 ? engine.bufferSampleRate : 44100.0;

    AutoSliceOptions options;
    options.numSlices = targetSliceCount > 0 ? targetSliceCount : engine.getNumSlices();
    options.method = juce::String (optionsDialog.getOnsetMethodName());
    options.optimize = optionsDialog.getOptimize();
    options.optimizeWindowMs = optionsDialog.getOptimizeWindowMs();
    options.consensusCluster = (int) optionsDialog.getConsensusCluster();
    options.useMinimumSpacing = optionsDialog.getUseMinimumSpacing();
    options.minimumSpacingMs = optionsDialog.getMinimumSpacingMs();
    // The result is installed only on the sample it was computed for.
    options.requestId = (juce::uint64) installedRequestId;
    options.contentKey = loadedContentKey;

    stopWorkerThread (autoSliceThread);

    isAutoSlicing = true;
    const auto runId = ++autoSliceRunId;
    autoButton.setEnabled (false);
    placeSpinner();
    spinner.start();

    autoSliceThread = std::make_unique<AutoSliceThread> (juce::Component::SafePointer<juce::Component> (this),
                                                         std::move (samples), sampleRate, numSamples, options);
    autoSliceThread->onResult = [this, runId] (const AutoSliceResult& result)
    {
        // Runs only while the editor exists (the message checks its safe pointer). A
        // detection abandoned for a newer re-slice has nothing left to do.
        if (runId != autoSliceRunId)
            return;

        if (result.belongsTo ((juce::uint64) installedRequestId, loadedContentKey))
            applyAutoSliceResult (result.boundaries, result.hadOnsets);
        else
            applyAutoSliceResult ({}, false);   // another sample came meanwhile: only the busy state ends
    };
    autoSliceThread->startThread();
}

void KavrolAudioProcessorEditor::abandonAutoSlice()
{
    if (! isAutoSlicing)
        return;

    ++autoSliceRunId;
    isAutoSlicing = false;
    autoButton.setEnabled (true);
    stopWorkerThread (autoSliceThread);

    // The spinner is shared with loading: a load in progress keeps it turning.
    if (! isPreloading && heldPreloadResult == nullptr)
    {
        spinner.stopTimer();
        spinner.setVisible (false);
    }
}

void KavrolAudioProcessorEditor::sliceEvenly()
{
    abandonAutoSlice();

    // The count the engine ends with becomes "numSlices" at once, in one step of the processor.
    processor.installEvenSlices ((int) getParameterValue (ParameterIds::numSlices));
    waveform.setPlayheadPosition (0.0f);
    refreshSliceMarkers();
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (true);
}

void KavrolAudioProcessorEditor::applyAutoSliceResult (const std::vector<float>& boundaries, bool hadOnsets)
{
    // The spinner is shared with loading: a load in progress keeps it turning.
    if (! isPreloading && heldPreloadResult == nullptr)
    {
        spinner.stopTimer();
        spinner.setVisible (false);
    }
    autoButton.setEnabled (true);
    isAutoSlicing = false;
    stopWorkerThread (autoSliceThread);

    if (! hadOnsets || boundaries.size() < 2)
        return;

    // "numSlices" follows the count the engine installed, so the audio callback does not
    // re-slice evenly over the onsets.
    processor.installSlicePositions (boundaries);
    refreshSliceMarkers();
    autoSliceMode = 1;
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (true);
}

//==============================================================================
bool KavrolAudioProcessorEditor::refreshLoadedFileDisplay()
{
    const auto path = processor.loadedFilePath;
    const auto file = fileFromPath (path);
    auto& engine = processor.sliceEngine;

    if (path.isEmpty() || ! file.existsAsFile() || engine.currentBuffer.getNumSamples() <= 0)
        return false;

    // The key of a file this editor installed itself is known already; the processor
    // keeps the key of a sample it read itself (a restored state's), read with it.
    const bool newSample = path != loadedFilePath || loadedContentKey.isEmpty();
    loadedFilePath = path;
    if (newSample)
    {
        loadedContentKey = processor.loadedContentKey;
        applyRememberedStateOfProcessorSample();
    }

    fileNameLabel.setText (file.getFileName(), juce::dontSendNotification);
    statusLabel.setText (file.getFileName(), juce::dontSendNotification);
    waveform.setAudioBuffer (&engine.currentBuffer);
    waveform.setPlayheadPosition (0.0f);
    waveform.repaint();

    refreshSliceMarkers();
    updateNavigationButtons();
    updateFileScrubSlider();
    return true;
}

void KavrolAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // A restored state's sample has been installed by the processor (or could not be
    // read): it is shown as a load through the window shows its sample.
    if (source != &processor.sampleRestoreBroadcaster || isClosing)
        return;

    if (refreshLoadedFileDisplay())
    {
        loadedFileDisplayed = true;
        repaint();
    }
}

void KavrolAudioProcessorEditor::scheduleLoadedFileDisplayRefresh()
{
    if (loadedFileDisplayed)
        return;

    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this)]
    {
        if (safeThis == nullptr || safeThis->loadedFileDisplayed || safeThis->isClosing)
            return;

        if (safeThis->refreshLoadedFileDisplay())
        {
            safeThis->loadedFileDisplayed = true;
            safeThis->repaint();
        }
    });
}

void KavrolAudioProcessorEditor::refreshSliceMarkers()
{
    waveform.setPlayheadPosition (0.0f);

    // One consistent copy from the engine: the audio callback may re-slice at any time.
    // The display repaints only when the markers differ from those it shows.
    waveform.setSliceMarkers (processor.getSliceBoundaries());
}

//==============================================================================
void KavrolAudioProcessorEditor::handleMarkerAdded (float position)
{
    if (isAutoSlicing || ! SliceMarkerEdits::addMarker (processor, position))
        return;

    refreshSliceMarkers();
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (false);
}

void KavrolAudioProcessorEditor::handleMarkerRemoved (int index)
{
    if (isAutoSlicing || ! SliceMarkerEdits::removeMarker (processor, index))
        return;

    refreshSliceMarkers();
    updateStepDurationFromSample();
    saveSettings();
    saveSliceState (false);
}

void KavrolAudioProcessorEditor::handleMarkerMoved (int index, float position)
{
    // A move is not held back by a running automatic slicing; the count stays.
    if (SliceMarkerEdits::moveMarker (processor, index, position))
        saveSliceState (false);
}

void KavrolAudioProcessorEditor::handleSliceClicked (int slice)
{
    processor.sliceEngine.triggerSlice (slice, false);
}
