#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/AutoSliceThread.h"
#include "analysis/PitchPreserveThread.h"
#include "import/FilePreloadThread.h"
#include "import/PreloadResult.h"
#include "import/SlicePersistence.h"
#include "processor/ParameterIds.h"
#include "processor/PresetData.h"
#include "ui/SampleFolderListing.h"
#include "ui/TrackedMouseButtons.h"
#include "ui/look/EmbeddedFontsLookAndFeel.h"
#include "ui/look/FilmStripLookAndFeel.h"
#include "ui/look/MainKnobLookAndFeel.h"
#include "ui/look/ThemeColours.h"
#include "ui/panels/OptionsDialog.h"
#include "ui/widgets/MidiDragButton.h"
#include "ui/widgets/SpinnerOverlay.h"
#include "ui/widgets/WaveformDisplay.h"

class KavrolAudioProcessor;

// The plug-in's window (840 by 550): knobs, buttons, value labels, the waveform view,
// the settings panel and the worker threads that load, slice and re-stretch samples.
// It lives on the message thread only, and only while its window is open.
//
// The definitions are split by concern:
//   KavrolAudioProcessorEditor.cpp  construction, shut-down, control handlers, parameters
//   EditorLayout.cpp                layout, painting, keys and mouse
//   EditorTimer.cpp                 the 33 ms tick, the tunnel, pitch-preserve control
//   EditorLoading.cpp               loading, folder navigation, re-slicing, marker edits
//   EditorPresets.cpp               preset and CC-preset slots
//   EditorSettingsFile.cpp          per-sample state and the settings file
//
// Members are public so that the window's own tests can reach each control.
class KavrolAudioProcessorEditor : public juce::AudioProcessorEditor,
                                   public juce::Timer,
                                   public juce::FileDragAndDropTarget,
                                   public juce::ValueTree::Listener,
                                   public juce::DragAndDropContainer,
                                   public juce::AudioProcessorValueTreeState::Listener,
                                   public juce::ChangeListener
{
public:
    explicit KavrolAudioProcessorEditor (KavrolAudioProcessor&);
    ~KavrolAudioProcessorEditor() override;

    //==== component, timer and listener overrides =============================
    void mouseUp (const juce::MouseEvent&) override;                   // EditorLayout.cpp
    void paint (juce::Graphics&) override;                              // EditorLayout.cpp
    bool keyPressed (const juce::KeyPress&) override;                   // EditorLayout.cpp
    void resized() override;                                            // EditorLayout.cpp
    void timerCallback() override;                                      // EditorTimer.cpp
    bool isInterestedInFileDrag (const juce::StringArray& files) override;   // EditorLoading.cpp
    void filesDropped (const juce::StringArray& files, int x, int y) override; // EditorLoading.cpp
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override; // EditorPresets.cpp
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    // The processor's restore of a state's sample has ended (EditorLoading.cpp).
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==== construction, controls and parameters (KavrolAudioProcessorEditor.cpp)
    // The construction steps, in the order the controls are added.
    void setUpLookAndFeels();
    void connectSettingsPanel();
    void setUpTopRow();
    void setUpSampleControls();
    void setUpPlaybackModeAndToggles();
    void setUpSmallKnobs();
    void setUpBigKnobs();
    void setUpRerollButtonAndWaveform();
    void attachParameters();
    void applyColourScheme();
    void addKnob (juce::Slider& slider, juce::Label& caption, const juce::String& captionText);
    void addValueLabel (juce::Label& label, const juce::String& initialText, std::function<void (float)> onValueEntered);
    void addTextButton (juce::TextButton& button, const juce::String& text);
    // Attachments to a parameter of the state; none for an id the state does not hold.
    static std::unique_ptr<juce::SliderParameterAttachment> attachSlider (juce::AudioProcessorValueTreeState& state,
                                                                          const juce::String& parameterID,
                                                                          juce::Slider& slider);
    static std::unique_ptr<juce::ButtonParameterAttachment> attachButton (juce::AudioProcessorValueTreeState& state,
                                                                          const juce::String& parameterID,
                                                                          juce::Button& button);
    static std::unique_ptr<juce::ComboBoxParameterAttachment> attachComboBox (juce::AudioProcessorValueTreeState& state,
                                                                              const juce::String& parameterID,
                                                                              juce::ComboBox& comboBox);
    void updateBreakLabel();
    // The length of one slice in eighth notes at the sample's tempo, to a quarter of an
    // eighth; nothing when the tempo, the sample, the slice count or the rate is missing.
    std::optional<double> computeStepDurationFromSample() const;
    void updateStepDurationFromSample();
    void setParameterValue (const juce::String& parameterID, float plainValue);
    float getParameterValue (const juce::String& parameterID) const;
    float getParameterValue (ParameterIndex index) const noexcept;
    void stopPlaybackAndSequencer();
    static void setButtonTextForState (juce::Button& button, bool active,
                                       const juce::String& activeText, const juce::String& idleText);
    static void setButtonLookForState (juce::Button& button, bool active,
                                       const juce::String& activeText, const juce::String& idleText,
                                       juce::Colour activeBody, juce::Colour idleBody, juce::Colour idleOn,
                                       juce::Colour activeTextColour, juce::Colour idleTextColour);
    void handleViewButtonClicked();
    void handleSettingsButtonClicked();
    void handleSliceCountEntered (float value);
    void handleRerollStateChanged();
    static juce::Image createMainKnobFilmStrip();
    juce::File createMidiSequenceFile();

    // Asks a worker thread to stop and waits up to workerStopTimeoutMs for it. A thread
    // that has ended is deleted; one that still runs is never deleted under itself: it
    // moves to retiredWorkers and is joined later (when it has ended, or when the
    // editor goes). Leaves `worker` empty either way.
    template <typename WorkerThread>
    void stopWorkerThread (std::unique_ptr<WorkerThread>& worker)
    {
        if (worker != nullptr)
        {
            worker->signalThreadShouldExit();
            if (worker->waitForThreadToExit (workerStopTimeoutMs))
                worker.reset();
            else
                retiredWorkers.push_back (std::unique_ptr<juce::Thread> (worker.release()));
        }

        releaseFinishedWorkers();
    }
    void releaseFinishedWorkers();

    //==== layout, painting, keys and mouse (EditorLayout.cpp) =================
    // The steps of resized(): each takes its rows from the top of the area.
    void layoutTopRow (juce::Rectangle<int>& area);
    void layoutSecondRow (juce::Rectangle<int>& area);
    void layoutWaveform (juce::Rectangle<int>& area);
    void layoutAdvancedView (juce::Rectangle<int> area);
    void layoutSimpleView (juce::Rectangle<int> area);
    std::array<juce::Component*, 6> getBigKnobControls();
    std::array<juce::Component*, 5> getEffectToggles();
    // The small knobs with their captions: two rows of five columns.
    using SmallKnobGrid = std::array<std::array<std::pair<juce::Slider*, juce::Label*>, 5>, 2>;
    SmallKnobGrid getSmallKnobGrid();
    void setAdvancedControlsVisible (bool visible);
    // The spinner turns over the button of the work it shows: LOAD while a sample loads
    // (or waits for its re-stretch), AUTO otherwise.
    void placeSpinner();
    // True when the processor was made by the stand-alone wrapper (space then works START).
    bool runsAsStandaloneApp() const;
    // Sets a switch parameter to 0 when its normalised value is above 0.5, else to 1.
    void toggleSwitchParameter (const juce::String& parameterID);
    // Key "6": works the "tunnelEnabled" switch; also ends a timed tunnel at once.
    void toggleTunnelFromKeyboard();

    //==== timer, tunnel and pitch preservation (EditorTimer.cpp) ==============
    void startTunnel (bool breakTriggered);
    void stopTunnel();
    void startPitchPreserveRender();
    // `sourceCopy`: the unstretched sample as the re-stretching thread copied it, kept as
    // the engine's original when a render of the playing sample goes in (may be null).
    void handlePitchPreserveResult (juce::AudioBuffer<float>& stretched, bool ok, float sourceBpm, float targetBpm,
                                    bool preloadMode, juce::int64 token, juce::AudioBuffer<float>* sourceCopy = nullptr);
    // Installs a finished load; `buffer` (the result's audio or its re-stretch) is moved into the engine.
    void installPreloadResult (juce::AudioBuffer<float>& buffer, std::shared_ptr<PreloadResult> result);
    void cancelPendingPitchPreserve();
    void cancelPitchPreserve (bool clearToken);
    void cancelLoading();
    void stopPreloadThread (bool keepSpinner);
    void scheduleInstallFinished (juce::int64 token);
    bool isPendingPreloadToken (juce::int64 token) const;
    // A tunnel whose timed length (clamped to 100..4000 ms) was decided with the request.
    void startTunnel (bool breakTriggered, float durationMs);
    // A jump of -c..c files (never 0) with c = max(1, distance truncated).
    static int drawTunnelOffset (float distance, juce::Random& random);
    // Installs a load held for its re-stretch as it was decoded (the switch went off).
    void installHeldLoadUnstretched();
    // The thread reads `source` (a lent, read-only view) without copying it; with
    // `copySource` it also hands back a copy made on its own time.
    void startPitchPreserveThread (std::shared_ptr<const juce::AudioBuffer<float>> source, double sampleRate,
                                   double ratio, float sourceBpm, float targetBpm, bool preloadMode,
                                   juce::int64 token, bool copySource = false);
    // The steps of one tick, in the order the tick runs them.
    void takeBreakTunnelRequest();
    void followTunnelSwitchAndSliceRequests();
    void followFileNavigatorRequest();
    void showPlayheads();
    void showParameterValues();
    void showEffectButtons();
    void followPitchPreserveSwitch();

    //==== loading, folder navigation, re-slicing, markers (EditorLoading.cpp) ==
    static bool isSupportedAudioFile (const juce::File& file);
    bool loadFile (const juce::File& file);
    void openFileChooser();
    void handlePreloadResult (std::shared_ptr<PreloadResult> result);
    void applyLoadedSample (juce::AudioBuffer<float>& audio, const std::vector<float>& slicePositions,
                            double sampleRate, const juce::ValueTree& sampleState,
                            const juce::ValueTree& customSettings, const juce::String& contentKey,
                            const juce::File& file);
    // The kept listing of the loaded file's folder (empty until it has arrived).
    juce::Array<juce::File> scanFolderFiles() const;
    static bool compareFileNames (const juce::File& first, const juce::File& second);
    void stepFile (int step);
    void loadFileAtIndex (int index);
    void handleFileScrubChanged();
    void updateFileScrubSlider();
    // Where a step starts: the file loading now, else the file installed.
    juce::File getStepOrigin() const;
    void stepWithin (const SampleFolderListing::Listing& listing, const juce::File& from, int step);
    void loadFileAtIndexWithin (const SampleFolderListing::Listing& listing, int index);
    // A listing of a folder has arrived: the scrub slider shows it, and a step or scrub
    // that waited for it goes on.
    void handleFolderListingArrived (SampleFolderListing::ListingPtr listing);
    void showFolderOnScrubSlider (const SampleFolderListing::Listing* listing);
    void updateNavigationButtons();
    // Onset slicing of the current buffer into targetSliceCount slices; a count below 1
    // means the engine's current slice count.
    void startAutoSlice (int targetSliceCount = 0);
    void sliceEvenly();
    // A re-slice asked for while onsets are being detected wins: the detection stops and
    // its result (even one already on its way) is dropped.
    void abandonAutoSlice();
    void applyAutoSliceResult (const std::vector<float>& boundaries, bool hadOnsets);
    bool refreshLoadedFileDisplay();
    void scheduleLoadedFileDisplayRefresh();
    void refreshSliceMarkers();
    void handleMarkerAdded (float position);
    void handleMarkerRemoved (int index);
    void handleMarkerMoved (int index, float position);
    void handleSliceClicked (int slice);
    // The LOAD chooser's patterns; its browser matches them in any letter case.
    static juce::String getFileChooserPatterns();
    // Hands the loaded sample's current slices and state to the slice persistence (and
    // writes them at once when asked), so edits not yet seen by the state tree survive a
    // switch to another file.
    void persistLoadedSampleState (bool writeNow);
    // After a stepped-to file failed to load: the next file in the same direction.
    void continueStepPastFailedFile (const juce::File& failedFile);

    //==== presets and CC presets (EditorPresets.cpp) ==========================
    static bool isPerSampleParameter (const juce::String& parameterID);
    static bool isSequencerStateParameter (const juce::String& parameterID);
    void presetButtonClicked (int slot);
    void initialisePresetSlot (int slot);
    void selectPreset (int slot);
    void storeCurrentPreset (bool writeFile);
    void storeCurrentCCPreset();
    void selectCCPreset (int slot);
    void applyCCPreset (const juce::ValueTree& mappings);
    juce::ValueTree captureCCMappings();
    void applyPresetData (const PresetData& data);
    void applyParameterTree (const juce::ValueTree& tree);
    PresetData createDefaultPresetData();
    void setSnapshotParameter (PresetData& data, const juce::String& parameterID, float plainValue);
    PresetData captureCurrentPresetData();
    juce::ValueTree captureParameterTree();
    juce::ValueTree captureOnsetSettings();
    void applyOnsetSettings (const juce::ValueTree& tree);
    void initialisePresets (bool captureActiveSlots);
    void handleSettingsChanged();
    void updateTooltipSetting();

    //==== per-sample state and settings file (EditorSettingsFile.cpp) =========
    juce::ValueTree captureSampleState();
    void applySampleState (const juce::ValueTree& tree);
    // For a sample the processor loaded without the editor (a restored state): applies
    // what its slice data remembers beyond the processor's own state (the slice mode,
    // and the parameter values when no state was restored).
    void applyRememberedStateOfProcessorSample();
    // A tunnel is a temporary jump: while it runs, the processor saves the sample it
    // started from (with that sample's slices and per-sample values) in place of the
    // tunnel's file. Called when a tunnel starts.
    void rememberTunnelOrigin();
    // Loads the sample a tunnel started from again, when a window closed during the
    // tunnel left the processor on the tunnel's file; its install forgets the origin.
    void returnToTunnelOrigin();
    void saveSliceState (bool forced);
    static juce::PropertiesFile::Options getSettingsFileOptions();
    juce::String getSlicePositionsText();
    void loadSettings();
    void saveSettings();

    //==== helper timers =======================================================
    // Ends a break-triggered tunnel after its duration (EditorTimer.cpp).
    class TunnelTimer : public juce::Timer
    {
    public:
        explicit TunnelTimer (KavrolAudioProcessorEditor& e) : editor (e) {}
        ~TunnelTimer() override = default;
        void timerCallback() override;
        KavrolAudioProcessorEditor& editor;
    };

    // Loads the file the scrub slider came to rest on (EditorLoading.cpp).
    class FileNavigatorDebounceTimer : public juce::Timer
    {
    public:
        explicit FileNavigatorDebounceTimer (KavrolAudioProcessorEditor& e) : editor (e) {}
        ~FileNavigatorDebounceTimer() override = default;
        void timerCallback() override;
        KavrolAudioProcessorEditor& editor;
        int pendingIndex = 0;
    };

    // Starts a re-stretch 250 ms after the first tempo or switch change (EditorTimer.cpp).
    class PitchPreserveDebounceTimer : public juce::Timer
    {
    public:
        explicit PitchPreserveDebounceTimer (KavrolAudioProcessorEditor& e) : editor (e) {}
        ~PitchPreserveDebounceTimer() override = default;
        void timerCallback() override;
        KavrolAudioProcessorEditor& editor;
    };

    // Keeps the keyboard focus with the editor (or one of its controls) while its window
    // has it, so that the editor's keys work whatever was clicked last:
    // - whenever the editor becomes showing, focus is asked for; focus asked for while the
    //   window is still off screen is lost, and the window system may give it only once
    //   the window is mapped, so the request is repeated for a short while until it holds;
    // - focus that lands on a component holding the editor (the top-level window takes it
    //   when it gains the window system's focus or is brought to front by a click, and
    //   remembers no component of its own) is handed on to the editor, and focus put back
    //   on the editor while a value label is being typed in goes on to the label's field;
    // - a press of the mouse anywhere in the editor brings the focus back to it, unless
    //   the editor or one of its controls (a text field being typed in) still holds it.
    class KeyboardFocusWatcher : public juce::ComponentMovementWatcher,
                                 private juce::FocusChangeListener,
                                 private juce::MouseListener,
                                 private juce::Timer
    {
    public:
        explicit KeyboardFocusWatcher (KavrolAudioProcessorEditor& e);
        ~KeyboardFocusWatcher() override;
        using juce::ComponentMovementWatcher::componentMovedOrResized;
        using juce::ComponentMovementWatcher::componentVisibilityChanged;
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override;
        void componentVisibilityChanged() override;
        void requestFocusWhenShowing();
        KavrolAudioProcessorEditor& editor;

    private:
        void globalFocusChanged (juce::Component* focusedComponent) override;
        void mouseDown (const juce::MouseEvent&) override;
        void timerCallback() override;
        int attemptsLeft = 0;
        static constexpr int retryIntervalMs = 50;
        static constexpr int maxAttempts = 40;
    };

    static constexpr int workerStopTimeoutMs = 1000;
    static constexpr int editorWidth = 840;
    static constexpr int editorHeight = 550;

    //==== members, in construction order ======================================
    KavrolAudioProcessor& processor;
    // The default look-and-feel with the embedded faces while the editor lives; created
    // during construction, declared before every control so that it goes last.
    std::unique_ptr<EmbeddedFontsLookAndFeel> embeddedFontsLookAndFeel;
    WaveformDisplay waveform;
    juce::Label fileNameLabel;

    juce::Slider rateSlider, stretchSlider, stretchRateSlider, crossfadeSlider, stutterSlider, stutterRateSlider,
        tapeStopOnSlider, tapeStopOffSlider, tunnelDurationSlider, tunnelDistanceSlider, tarvoSlider, breakSlider;

    std::unique_ptr<juce::SliderParameterAttachment> rateAttachment, stretchAttachment, stretchRateAttachment,
        crossfadeAttachment, stutterAttachment, stutterRateAttachment, tapeStopOnAttachment, tapeStopOffAttachment,
        tunnelDurationAttachment, tunnelDistanceAttachment, tarvoAttachment, breakAttachment;

    juce::TextButton letsGoButton, settingsButton, loadButton, prevButton, nextButton, autoButton, evenButton;
    juce::ComboBox playbackModeBox;
    juce::TextButton startButton, reverseButton, stretchButton, stutterButton, preserveButton, tapeStopButton,
        tunnelButton;
    juce::ImageButton rerollButton;

    std::unique_ptr<juce::ButtonParameterAttachment> startAttachment, reverseAttachment, stretchButtonAttachment,
        stutterButtonAttachment, preserveAttachment, tapeStopAttachment, tunnelAttachment;
    std::unique_ptr<juce::ComboBoxParameterAttachment> playbackModeAttachment;

    juce::Label sampleBpmValueLabel, projectBpmValueLabel, sliceCountValueLabel;
    juce::Label sampleBpmCaption, projectBpmCaption, slicesCaption;
    juce::Label rateCaption, stretchCaption, stretchRateCaption, crossfadeCaption, stutterCaption,
        stutterRateCaption, tapeStopOnCaption, tapeStopOffCaption, tunnelDurationCaption, tunnelDistanceCaption;
    juce::Label tarvoCaption, breakCaption, knobModeLabel, breakLabel, titleLabel, statusLabel;

    juce::Slider fileScrubSlider;
    std::unique_ptr<FileNavigatorDebounceTimer> fileNavigatorTimer;
    bool isUpdatingScrubSlider = false;
    // The loaded file's folder, listed off the message thread and kept; a step or scrub
    // position asked for while its folder was being listed waits for the listing.
    std::unique_ptr<SampleFolderListing> folderListing;
    int pendingFolderStep = 0;
    int pendingFolderIndex = -1;

    OptionsDialog optionsDialog;
    bool settingsPanelVisible = false;
    bool advancedView = false;

    std::unique_ptr<MidiDragButton> midiDragButton;
    bool loadedFileDisplayed = false;
    juce::String loadedFilePath;
    juce::String loadedContentKey;
    bool suppressPresetCapture = false;
    bool isApplyingPreset = false;
    bool isApplyingCCPreset = false;
    // Clearing messages of applyCCPreset still queued; the last one lowers isApplyingCCPreset.
    int pendingCCPresetApplyMessages = 0;
    SlicePersistence slicePersistence;
    // When the slice save now pending was first asked for, and for which sample: a stream
    // of changes restarts the debounce, but that save is written within maxSliceSaveWaitMs.
    juce::uint32 sliceSaveFirstRequestMs = 0;
    juce::String sliceSaveRequestKey;
    static constexpr int maxSliceSaveWaitMs = 5000;

    PresetData defaultPresetData;
    CCPresetData defaultCCPresetData;
    int activePreset = 1;
    int activeCCPreset = 1;

    bool isClosing = false;
    bool isTunneling = false;
    juce::String tunnelReturnFile;
    bool tunnelHasOrigin = false;   // the running tunnel left an origin for saves to name
    std::unique_ptr<TunnelTimer> tunnelTimer;

    ThemeColours colours;
    // The on (1) or off (0) look the tick last gave each effect button, -1 for none yet. The
    // colours of both looks come from the scheme, so applying a scheme forgets them.
    std::array<int, 5> shownEffectLooks { -1, -1, -1, -1, -1 };
    // The number each tempo label's text was last read as, kept with that text so that a
    // tick reads a text again only after it has changed.
    struct ReadLabelText { juce::String text; float value = 0.0f; };
    ReadLabelText sampleBpmLabelRead, projectBpmLabelRead;

    FilmStripLookAndFeel knobLookAndFeel;
    FilmStripLookAndFeel bipolarKnobLookAndFeel;
    MainKnobLookAndFeel mainKnobLookAndFeel;

    int autoSliceMode = 0;

    SpinnerOverlay spinner;

    std::unique_ptr<AutoSliceThread> autoSliceThread;
    bool isAutoSlicing = false;
    juce::uint64 autoSliceRunId = 0;  // each detection started takes the next value
    std::unique_ptr<FilePreloadThread> preloadThread;
    bool isPreloading = false;
    juce::int64 preloadRequestCounter = 0;
    std::shared_ptr<PreloadResult> heldPreloadResult;
    juce::int64 pendingPreloadToken = 0;
    bool isInstallingLoad = false;
    std::unique_ptr<PitchPreserveThread> pitchPreserveThread;
    bool isPitchPreserveRendering = false;
    float lastRenderedSourceBpm = 0.0f;
    float lastRenderedTargetBpm = 0.0f;
    std::unique_ptr<PitchPreserveDebounceTimer> pitchPreserveDebounceTimer;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    // Mouse presses come from this window's own events, never from a server query that a
    // lagging message thread would apply to older events.
    TrackedMouseButtons trackedMouseButtons { *this };
    // The delay last given to the tooltip window (the window does not report it).
    static constexpr int tooltipsOnDelayMs = 700;
    static constexpr int tooltipsOffDelayMs = 999999999;
    int tooltipDelayMs = tooltipsOnDelayMs;

    // Loading and re-stretch bookkeeping (EditorLoading.cpp, EditorTimer.cpp).
    std::unique_ptr<juce::FileChooser> fileChooser;
    juce::AudioBuffer<float>* unstretchedAudioForInstall = nullptr; // set while a load is installed
    juce::int64 installedRequestId = 0;   // request of the sample now installed (auto-slice identity)
    juce::int64 renderRequestCounter = 0; // every re-stretch started takes the next value
    juce::int64 activeRenderId = 0;       // the re-stretch whose result is awaited; 0 when none
    int stepDirection = 0;                // +1 / -1 while a stepped-to file loads, else 0
    int stepTriesLeft = 0;                // further files a failing step may move past
    bool tunnelSwitchWasOn = false;       // "tunnelEnabled" as the previous tick saw it

    // Worker threads that did not stop in time; destroyed (joined) first when the editor
    // goes, while everything they may reach still exists.
    std::vector<std::unique_ptr<juce::Thread>> retiredWorkers;
    KeyboardFocusWatcher keyboardFocusWatcher { *this };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavrolAudioProcessorEditor)
};
