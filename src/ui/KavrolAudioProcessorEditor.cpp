/*
 * Builds the plugin's editor window: a fixed run of set-up steps in the constructor creates the
 * labels, buttons, knobs, waveform view and settings panel, and then ties each control that
 * follows a parameter to the processor's value tree state. The editor listens to that state's
 * tree, to the TARVO mode parameter and to the processor's sample-restore broadcaster, and it
 * drives slicing, folder stepping and the MIDI drag through helpers, timers and worker threads
 * that it owns. Parameter writes from the editor go through setParameterValue, which turns a plain
 * value into a clamped 0..1 value and notifies the host. Keyboard focus is held on the editor so
 * that its keys keep working: clicks on controls do not take the focus, and the nested
 * KeyboardFocusWatcher takes the focus back when the window system moves it. The destructor undoes
 * the set-up in a set order: it saves per-sample state, raises isClosing, stops timers and worker
 * threads, and detaches look-and-feels.
 */
#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/ParameterIds.h"

#include <algorithm>
#include <cmath>

#include "processor/KavrolAudioProcessor.h"
#include "ui/look/CustomFont.h"
#include "ui/look/EmbeddedResources.h"
#include "ui/look/MainKnobFilmStrip.h"

namespace
{
    // Bodies of buttons and the combo box are drawn a little lighter than the scheme's
    // button colour; the scrub slider's background lighter still.
    constexpr float buttonLightening = 0.8333333f;
    constexpr float scrubLightening = 0.8f;

    // The RATE knob's travel puts 1.0 at its middle: (0.9 / 3.9)^skew = 0.5.
    const double rateSkew = std::log (0.5) / std::log (0.9 / 3.9);

    // A click on a control leaves the keyboard focus where it is, so the editor's keys
    // (arrows, digits, letters, space) keep working after any click; a combo box that
    // took the focus would take the arrows and return for itself, so combo boxes never
    // take it (their menus are worked with the mouse). Text fields still take the
    // focus, to be typed in.
    void keepKeyboardFocusOnClicks (juce::Component& parent)
    {
        // Walks the whole tree of components below parent as it stands at the time of the call, so
        // the constructor calls this only after every child, the settings panel and the MIDI drag
        // button included, has been added.
        for (auto* child : parent.getChildren())
        {
            // Text editors keep click-to-focus, so a value label being edited can still be typed
            // in.
            if (dynamic_cast<juce::TextEditor*> (child) == nullptr)
                child->setMouseClickGrabsKeyboardFocus (false);
            if (auto* box = dynamic_cast<juce::ComboBox*> (child))
                box->setWantsKeyboardFocus (false);
            // Goes down into nested components, such as the controls inside the settings panel.
            keepKeyboardFocusOnClicks (*child);
        }
    }

    // An embedded image, or an invalid one when it is missing or cannot be decoded.
    juce::Image loadEmbeddedImage (const char* resourceName)
    {
        int size = 0;
        // The size comes back through the reference argument; a null pointer or an empty resource
        // falls through to the default-constructed, invalid image, which callers test with
        // isValid.
        if (const char* data = EmbeddedResources::getNamedResource (resourceName, size); data != nullptr && size > 0)
            return juce::ImageFileFormat::loadFrom (data, (size_t) size);
        return {};
    }
}

//==============================================================================
KavrolAudioProcessorEditor::KavrolAudioProcessorEditor (KavrolAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      optionsDialog (p.valueTreeState, p.ccMappingManager)
{
    // The order matters: the controls must exist before attachParameters binds them, and
    // setUpLookAndFeels fills the strips that addKnob and setUpBigKnobs hand to the sliders.
    setUpLookAndFeels();
    // Runs before loadSettings, so the default preset and CC data it captures show the state as it
    // is before saved settings are applied.
    connectSettingsPanel();
    setUpTopRow();
    setUpSampleControls();
    setUpPlaybackModeAndToggles();
    setUpSmallKnobs();
    setUpBigKnobs();
    setUpRerollButtonAndWaveform();
    // Attachments come after every control is set up, because attaching pushes the parameter's
    // current value into the control.
    attachParameters();

    // These three registrations are removed one by one in the destructor, before the members they
    // call into are destroyed.
    processor.valueTreeState.state.addListener (this);
    processor.valueTreeState.addParameterListener (ParameterIds::tarvoKnobMode, this);
    processor.sampleRestoreBroadcaster.addChangeListener (this);

    // Both start hidden; the settings button shows and hides the options dialog.
    addChildComponent (spinner);
    addChildComponent (optionsDialog);

    pitchPreserveDebounceTimer = std::make_unique<PitchPreserveDebounceTimer> (*this);
    fileNavigatorTimer = std::make_unique<FileNavigatorDebounceTimer> (*this);
    // The listing hands its result back through this callback, which passes ownership of the
    // listing on to handleFolderListingArrived.
    folderListing = std::make_unique<SampleFolderListing> ([this] (SampleFolderListing::ListingPtr listing)
    {
        handleFolderListingArrived (std::move (listing));
    });

    // The MIDI file is created only when a drag asks for it, from the engine's state at that
    // moment.
    midiDragButton = std::make_unique<MidiDragButton> ([this] { return createMidiSequenceFile(); });
    addAndMakeVisible (*midiDragButton);

    // Called after every child exists, because the walk covers only components that are already in
    // the tree.
    keepKeyboardFocusOnClicks (*this);

    // Runs after midiDragButton is created, so the null check inside applyColourScheme lets the
    // drag button take its colours too.
    applyColourScheme();
    loadSettings();
    // The window opens with the slice engine stopped and the sequencer switch off.
    stopPlaybackAndSequencer();
    updateNavigationButtons();
    returnToTunnelOrigin();

    // The editor itself takes the keys, and later clicks on controls leave the focus with it.
    setWantsKeyboardFocus (true);
    grabKeyboardFocus();

    setSize (editorWidth, editorHeight);
    // A 33 ms interval gives about 30 timer callbacks per second.
    startTimer (33);
    refreshSliceMarkers();
}

// Film strips, the tooltip window and the default look-and-feel with the embedded faces.
void KavrolAudioProcessorEditor::setUpLookAndFeels()
{
    // Film strips for the small knobs and for RATE, which falls back to the small strip.
    const auto knobStrip = loadEmbeddedImage ("knob_default_png");
    // The small knob strips hold 31 frames each.
    knobLookAndFeel.setFilmStrip (knobStrip, 31);
    const auto bipolarStrip = loadEmbeddedImage ("knob_bipolar_png");
    // When the bipolar image is missing or cannot be decoded, RATE uses the plain small-knob
    // strip.
    bipolarKnobLookAndFeel.setFilmStrip (bipolarStrip.isValid() ? bipolarStrip : knobStrip, 31);

    // Tooltips appear after the mouse rests for 700 ms.
    tooltipWindow = std::make_unique<juce::TooltipWindow> (this, 700);

    // The main strip's frames are taken to be square and stacked vertically, so the frame count is
    // height divided by width; a 64 by 2048 strip gives 32 frames.
    const auto mainStrip = createMainKnobFilmStrip();
    // The width test keeps that division from dividing by zero; without a usable main strip, TARVO
    // and BREAK fall back to the small 31-frame strip.
    if (mainStrip.isValid() && mainStrip.getWidth() > 0)
        mainKnobLookAndFeel.setFilmStrip (mainStrip, mainStrip.getHeight() / mainStrip.getWidth());
    else
        mainKnobLookAndFeel.setFilmStrip (knobStrip, 31);

    // Every text without a font of its own is drawn in the regular monospace face: the
    // default look-and-feel becomes one with that face as its sans-serif face.
    embeddedFontsLookAndFeel = std::make_unique<EmbeddedFontsLookAndFeel>();
}

// The settings panel's callbacks, and the presets a reset slot takes.
void KavrolAudioProcessorEditor::connectSettingsPanel()
{
    // The settings panel reaches the editor only through these callbacks; slot numbers are passed
    // on unchanged.
    optionsDialog.onSettingsChanged = [this] { handleSettingsChanged(); };
    optionsDialog.onPresetSelected = [this] (int slot) { presetButtonClicked (slot); };
    optionsDialog.onInitializePreset = [this] (int slot) { initialisePresetSlot (slot); };
    optionsDialog.onCCPresetSelected = [this] (int slot) { selectCCPreset (slot); };

    // These defaults are what initialising a preset slot restores.
    defaultPresetData = createDefaultPresetData();
    defaultCCPresetData.ccMappings = captureCCMappings();
}

// Title, the hidden status line, the scrub slider and the two view buttons.
void KavrolAudioProcessorEditor::setUpTopRow()
{
    //==== top area and file controls ==========================================
    titleLabel.setText ("KAVROL", juce::dontSendNotification);
    titleLabel.setFont (CustomFont::getTitleFont (24.0f));
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (titleLabel);

    // Kept for what other parts write to it, never shown.
    statusLabel.setFont (CustomFont::getMonaspaceFont (12.0f));
    statusLabel.setJustificationType (juce::Justification::centredLeft);
    // Hidden from the start, and not placed by any of these set-up steps.
    statusLabel.setVisible (false);

    fileScrubSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    fileScrubSlider.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    fileScrubSlider.setTooltip ("Scrub through audio files in the current folder.");
    // A range of 0 to 1 with a step of 1 allows only whole positions, so the thumb always rests on
    // a file index.
    fileScrubSlider.setRange (0.0, 1.0, 1.0);
    fileScrubSlider.setValue (0.0, juce::dontSendNotification);
    fileScrubSlider.onValueChange = [this] { handleFileScrubChanged(); };
    addAndMakeVisible (fileScrubSlider);

    addTextButton (letsGoButton, "LET'S GO!");
    // Clicking flips the toggle before onClick runs; handleViewButtonClicked then sets the toggle
    // state it wants.
    letsGoButton.setClickingTogglesState (true);
    letsGoButton.setTooltip ("Toggle between simplified and advanced interface.");
    letsGoButton.onClick = [this] { handleViewButtonClicked(); };

    addTextButton (settingsButton, "SETTINGS");
    settingsButton.setClickingTogglesState (true);
    settingsButton.setTooltip ("Open settings panel.");
    settingsButton.onClick = [this] { handleSettingsButtonClicked(); };
}

// Slice count and tempo fields, folder steps, LOAD, AUTO and EVEN.
void KavrolAudioProcessorEditor::setUpSampleControls()
{
    auto setUpCaption = [this] (juce::Label& caption, const juce::String& text)
    {
        caption.setText (text, juce::dontSendNotification);
        caption.setFont (CustomFont::getMonaspaceFont (12.0f));
        caption.setJustificationType (juce::Justification::centredRight);
        addAndMakeVisible (caption);
    };

    setUpCaption (sampleBpmCaption, "SAMPLE BPM:");
    setUpCaption (projectBpmCaption, "PROJECT BPM:");
    // Typed text is read with getFloatValue, so text that is not a number reads as 0, which
    // setParameterValue's clamp then brings to the bottom of the parameter's range.
    addValueLabel (sampleBpmValueLabel, "120.0", [this] (float v) { setParameterValue (ParameterIds::sourceBPM, v); });
    addValueLabel (projectBpmValueLabel, "120.0", [this] (float v) { setParameterValue (ParameterIds::targetBPM, v); });
    // A typed slice count does not go straight to the parameter; handleSliceCountEntered also
    // chooses how to re-slice.
    addValueLabel (sliceCountValueLabel, "8", [this] (float v) { handleSliceCountEntered (v); });
    setUpCaption (slicesCaption, "SLICES:");

    addTextButton (prevButton, "<");
    prevButton.setTooltip ("Load previous file in the current folder.");
    prevButton.onClick = [this] { stepFile (-1); };

    addTextButton (loadButton, "LOAD");
    loadButton.setTooltip ("Load an audio file to slice and manipulate.");
    loadButton.onClick = [this] { openFileChooser(); };

    addTextButton (nextButton, ">");
    nextButton.setTooltip ("Load next file in the current folder.");
    nextButton.onClick = [this] { stepFile (1); };

    addTextButton (autoButton, "AUTO");
    autoButton.setTooltip ("Automatically detect and slice audio based on transients.");
    autoButton.onClick = [this]
    {
        // The mode is recorded before slicing starts, so any code that reads autoSliceMode during
        // or after the slice sees onset mode.
        autoSliceMode = 1;
        startAutoSlice();
    };

    addTextButton (evenButton, "EVEN");
    evenButton.setTooltip ("Divide audio into equal-sized slices.");
    evenButton.onClick = [this]
    {
        // Set to 0, even mode, before the even slicing runs.
        autoSliceMode = 0;
        sliceEvenly();
    };
}

// The playback-mode box, START and the effect switches.
void KavrolAudioProcessorEditor::setUpPlaybackModeAndToggles()
{
    // Item IDs start at 1 because a ComboBox treats ID 0 as no selection; the combo-box attachment
    // maps choice index i to item ID i + 1.
    playbackModeBox.addItem ("ONESHOT SLICE", 1);
    playbackModeBox.addItem ("ONESHOT SAMPLE", 2);
    playbackModeBox.addItem ("LOOPING", 3);
    playbackModeBox.addItem ("PINGPONG", 4);
    playbackModeBox.setTooltip ("Select playback mode: ONESHOT SLICE plays once per slice, ONESHOT SAMPLE plays "
                                "entire sample, LOOPING repeats, PINGPONG alternates direction.");
    addAndMakeVisible (playbackModeBox);

    auto setUpToggle = [this] (juce::TextButton& button, const juce::String& text, const juce::String& tip)
    {
        addTextButton (button, text);
        button.setClickingTogglesState (true);
        button.setTooltip (tip);
    };

    setUpToggle (startButton, "START", "Start/stop sequencer playback.");
    setUpToggle (reverseButton, "REVERSE!", "Enable reverse playback.");
    setUpToggle (stretchButton, "STRETCH!", "Enable time-stretching to match target BPM.");
    setUpToggle (stutterButton, "STUTTER!", "Enable stutter effect for rhythmic repetition.");
    setUpToggle (preserveButton, "PRESERVE",
                 "Pitch-preserved stretching via RubberBand; sync tempo without shifting pitch.");
    setUpToggle (tapeStopButton, "TAPESTOP!", "Enable tape-stop effect that slows down and speeds up playback.");
    setUpToggle (tunnelButton, "TUNNEL!",
                 "Toggle tunneling on/off. Manual tunneling stays active until toggled off; "
                 "Break-triggered tunnels return after DURATION.");
    tunnelButton.setEnabled (true);
}

// The ten small knobs of the advanced view.
void KavrolAudioProcessorEditor::setUpSmallKnobs()
{
    //==== knobs ===============================================================
    addKnob (rateSlider, rateCaption, "RATE");
    rateSlider.setTextValueSuffix (" x");
    rateSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);
    rateSlider.setLookAndFeel (&bipolarKnobLookAndFeel);

    addKnob (stretchSlider, stretchCaption, "STRETCH");
    stretchSlider.setTextValueSuffix (" x");
    stretchSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);
    stretchSlider.setNumDecimalPlacesToDisplay (1);

    addKnob (stretchRateSlider, stretchRateCaption, "STRETCH RATE");
    stretchRateSlider.setTextValueSuffix (" Hz");
    stretchRateSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 70, 18);
    stretchRateSlider.setNumDecimalPlacesToDisplay (1);

    addKnob (crossfadeSlider, crossfadeCaption, "XFADE");
    crossfadeSlider.setTextValueSuffix (" ms");
    crossfadeSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 70, 18);

    addKnob (stutterSlider, stutterCaption, "STUTTER");
    stutterSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 40, 16);

    addKnob (stutterRateSlider, stutterRateCaption, "STUTTER RATE");
    stutterRateSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 40, 16);

    addKnob (tapeStopOnSlider, tapeStopOnCaption, "ON TIME");
    tapeStopOnSlider.setTextValueSuffix (" ms");
    tapeStopOnSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);

    addKnob (tapeStopOffSlider, tapeStopOffCaption, "OFF TIME");
    tapeStopOffSlider.setTextValueSuffix (" ms");
    tapeStopOffSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);

    addKnob (tunnelDurationSlider, tunnelDurationCaption, "DURATION");
    tunnelDurationSlider.setTextValueSuffix (" ms");
    tunnelDurationSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);

    addKnob (tunnelDistanceSlider, tunnelDistanceCaption, "DISTANCE");
    tunnelDistanceSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 60, 16);
}

// TARVO and BREAK with their value labels.
void KavrolAudioProcessorEditor::setUpBigKnobs()
{
    // The big knobs show no text box; their values appear in separate labels drawn in the title
    // font.
    auto setUpBigKnob = [this] (juce::Slider& knob, juce::Label& caption, const juce::String& text)
    {
        addKnob (knob, caption, text);
        knob.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        knob.setLookAndFeel (&mainKnobLookAndFeel);
        knob.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
        knob.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
        caption.setFont (CustomFont::getTitleFont (24.0f));
    };

    auto setUpBigKnobLabel = [this] (juce::Label& label)
    {
        label.setFont (CustomFont::getTitleFont (24.0f));
        label.setJustificationType (juce::Justification::centred);
        label.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
        label.setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
        // The label passes all mouse events through, so clicks and drags reach whatever lies
        // beneath it.
        label.setInterceptsMouseClicks (false, false);
        addAndMakeVisible (label);
    };

    setUpBigKnob (tarvoSlider, tarvoCaption, "TARVO");
    // Only the starting text is set here; later changes arrive through parameterChanged.
    if (auto* mode = dynamic_cast<juce::AudioParameterChoice*> (processor.valueTreeState.getParameter (ParameterIds::tarvoKnobMode)))
        knobModeLabel.setText (mode->getCurrentChoiceName(), juce::dontSendNotification);
    setUpBigKnobLabel (knobModeLabel);

    setUpBigKnob (breakSlider, breakCaption, "BREAK");
    // BREAK's label is redrawn on every value change; the call below fills it in once for the
    // knob's value at this point.
    breakSlider.onValueChange = [this] { updateBreakLabel(); };
    updateBreakLabel();
    setUpBigKnobLabel (breakLabel);
}

// The re-roll button, the waveform view and the file name.
void KavrolAudioProcessorEditor::setUpRerollButtonAndWaveform()
{
    //==== re-roll button, waveform view, file name ============================
    const auto buttonImage = loadEmbeddedImage ("EurorackButton_Black_png");
    // The image must hold two 24-pixel frames stacked vertically: the top one for up and over, the
    // bottom one for down. A smaller or missing image leaves the button with no images.
    if (buttonImage.isValid() && buttonImage.getWidth() >= 24 && buttonImage.getHeight() >= 48)
    {
        const auto up = buttonImage.getClippedImage ({ 0, 0, 24, 24 });
        const auto down = buttonImage.getClippedImage ({ 0, 24, 24, 24 });
        rerollButton.setImages (false, true, true,
                                up, 1.0f, juce::Colours::transparentBlack,
                                up, 1.0f, juce::Colours::transparentBlack,
                                down, 1.0f, juce::Colours::transparentBlack,
                                0.0f);
    }
    // The button fires on mouse-down, and handleRerollStateChanged acts on the press state, so a
    // re-roll happens the moment the button is pressed.
    rerollButton.setTriggeredOnMouseDown (true);
    rerollButton.setClickingTogglesState (false);
    rerollButton.setTooltip ("Reroll the TARVO sequence.");
    rerollButton.onStateChange = [this] { handleRerollStateChanged(); };
    addAndMakeVisible (rerollButton);

    addAndMakeVisible (waveform);
    // The view is given the address of the engine's current buffer, so it reads that buffer
    // directly.
    waveform.setAudioBuffer (&processor.sliceEngine.currentBuffer);
    // Clicks on slices and edits to markers in the view are passed back to the editor's handlers,
    // which own what happens to the slice data.
    waveform.onSliceClicked = [this] (int slice) { handleSliceClicked (slice); };
    waveform.onMarkerMoved = [this] (int index, float position) { handleMarkerMoved (index, position); };
    waveform.onMarkerRemoved = [this] (int index) { handleMarkerRemoved (index); };
    waveform.onMarkerAdded = [this] (float position) { handleMarkerAdded (position); };

    fileNameLabel.setText ({}, juce::dontSendNotification);
    // The label passes all mouse events through, so clicks reach whatever lies beneath it.
    fileNameLabel.setFont (CustomFont::getMonaspaceFont (11.0f, juce::Font::italic));
    fileNameLabel.setJustificationType (juce::Justification::centredRight);
    fileNameLabel.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    fileNameLabel.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (fileNameLabel);
}

// Every control that follows a parameter, attached to it.
void KavrolAudioProcessorEditor::attachParameters()
{
    //==== parameter attachments ===============================================
    auto& state = processor.valueTreeState;

    // Each attach helper returns null when the state holds no parameter with that ID, and the
    // control is then left unattached.
    rateAttachment = attachSlider (state, ParameterIds::rate, rateSlider);
    stretchAttachment = attachSlider (state, ParameterIds::stretch, stretchSlider);
    stretchRateAttachment = attachSlider (state, ParameterIds::stretchRate, stretchRateSlider);
    crossfadeAttachment = attachSlider (state, ParameterIds::crossfade, crossfadeSlider);
    stutterAttachment = attachSlider (state, ParameterIds::stutterTimes, stutterSlider);
    stutterRateAttachment = attachSlider (state, ParameterIds::stutterRate, stutterRateSlider);
    tapeStopOnAttachment = attachSlider (state, ParameterIds::tapeStopOnTime, tapeStopOnSlider);
    tapeStopOffAttachment = attachSlider (state, ParameterIds::tapeStopOffTime, tapeStopOffSlider);
    // The TARVO knob moves through the choices of the knob-mode parameter.
    tarvoAttachment = attachSlider (state, ParameterIds::tarvoKnobMode, tarvoSlider);
    breakAttachment = attachSlider (state, ParameterIds::breakAmount, breakSlider);
    tunnelDurationAttachment = attachSlider (state, ParameterIds::tunnelDurationMs, tunnelDurationSlider);
    tunnelDistanceAttachment = attachSlider (state, ParameterIds::tunnelDistance, tunnelDistanceSlider);

    startAttachment = attachButton (state, ParameterIds::sequencerEnabled, startButton);
    reverseAttachment = attachButton (state, ParameterIds::reverse, reverseButton);
    stretchButtonAttachment = attachButton (state, ParameterIds::timestretchEnabled, stretchButton);
    stutterButtonAttachment = attachButton (state, ParameterIds::stutterEnabled, stutterButton);
    preserveAttachment = attachButton (state, ParameterIds::pitchPreserve, preserveButton);
    tapeStopAttachment = attachButton (state, ParameterIds::tapeStopEnabled, tapeStopButton);
    tunnelAttachment = attachButton (state, ParameterIds::tunnelEnabled, tunnelButton);

    // Set after the attachment, which gives the slider the parameter's own range; this replaces it
    // with 0.1 to 4.0 in 0.01 steps and a skew of about 0.473, so 1.0 sits at half the knob's
    // travel.
    rateSlider.setNormalisableRange (juce::NormalisableRange<double> (0.1, 4.0, 0.01, rateSkew));

    // These four mark their effects as switched by hand on mouse-up.
    reverseButton.addMouseListener (this, false);
    stretchButton.addMouseListener (this, false);
    stutterButton.addMouseListener (this, false);
    tapeStopButton.addMouseListener (this, false);

    playbackModeAttachment = attachComboBox (state, ParameterIds::playbackMode, playbackModeBox);
}

KavrolAudioProcessorEditor::~KavrolAudioProcessorEditor()
{
    // The loaded sample's latest per-sample values (a tempo typed a moment ago, whose
    // tree change has not arrived yet) reach its slice data before anything shuts down.
    persistLoadedSampleState (true);

    // Late completions of worker threads and posted calls look at this flag.
    isClosing = true;
    // Stopped early so no timer callback runs while listeners, timers and threads are being taken
    // down.
    stopTimer();

    // A tunnel cannot outlive its window: left raised, the flag would keep the BREAK
    // randomiser from starting tunnels and stutters for good. The switch goes off too,
    // so that the next window does not start a tunnel from the tunnel's file; the
    // processor keeps the tunnel's origin, which a saved state names and the next
    // window loads again.
    if (isTunneling)
    {
        // The tunnel flag is cleared directly on the processor, and the switch change below is
        // made with preset capture suppressed so that it is not saved into a preset.
        processor.tunnelActive.exchange (false);
        const juce::ScopedValueSetter<bool> guard (suppressPresetCapture, true);
        setParameterValue (ParameterIds::tunnelEnabled, 0.0f);
    }

    // Unregistering before anything else is destroyed keeps tree, parameter and broadcaster
    // callbacks from reaching a half-destroyed editor.
    processor.valueTreeState.state.removeListener (this);
    processor.valueTreeState.removeParameterListener (ParameterIds::tarvoKnobMode, this);
    processor.sampleRestoreBroadcaster.removeChangeListener (this);

    // Each debounce timer is stopped before it is destroyed, so no tick fires part-way through
    // destruction.
    if (pitchPreserveDebounceTimer != nullptr)
        pitchPreserveDebounceTimer->stopTimer();
    pitchPreserveDebounceTimer.reset();

    if (fileNavigatorTimer != nullptr)
        fileNavigatorTimer->stopTimer();
    fileNavigatorTimer.reset();

    // The worker threads are stopped before the members they use go; the folder listing is then
    // reset, and its callback, which captures this, goes with it.
    stopWorkerThread (pitchPreserveThread);
    stopWorkerThread (preloadThread);
    stopWorkerThread (autoSliceThread);
    folderListing.reset();

    // Each slider and text button is detached from its look-and-feel here, because the
    // look-and-feel members may be destroyed before the components that use them. The combo box
    // and the MIDI drag button were never given one.
    for (auto* slider : { &rateSlider, &stretchSlider, &stretchRateSlider, &crossfadeSlider, &stutterSlider,
                          &stutterRateSlider, &tapeStopOnSlider, &tapeStopOffSlider, &tunnelDurationSlider,
                          &tunnelDistanceSlider, &tarvoSlider, &breakSlider })
        slider->setLookAndFeel (nullptr);

    for (auto* button : { &letsGoButton, &settingsButton, &prevButton, &loadButton, &nextButton, &autoButton,
                          &evenButton, &startButton, &reverseButton, &stretchButton, &stutterButton,
                          &preserveButton, &tapeStopButton, &tunnelButton })
        button->setLookAndFeel (nullptr);

    // Threads still in retiredWorkers are joined as the members go, before the slice
    // persistence they may use.
}

//==============================================================================
void KavrolAudioProcessorEditor::applyColourScheme()
{
    // The scheme is reset to a default-constructed ThemeColours each time this runs.
    colours = ThemeColours();

    waveform.setColourScheme (colours);
    optionsDialog.setColourScheme (colours);
    spinner.setColourScheme (colours);

    const auto c1 = juce::Colour (colours.c1);
    const auto c2 = juce::Colour (colours.c2);
    const auto c9 = juce::Colour (colours.c9);
    const auto c9Light = juce::Colour (ThemeColours::lighten (colours.c9, buttonLightening));
    // Every entry is reset to -1, so the looks recorded for the effect buttons no longer match
    // what they last showed.
    shownEffectLooks.fill (-1);

    for (auto* label : { &titleLabel, &statusLabel, &sampleBpmValueLabel, &projectBpmValueLabel,
                         &sliceCountValueLabel, &rateCaption, &stretchCaption, &stretchRateCaption,
                         &crossfadeCaption, &stutterCaption, &stutterRateCaption, &tapeStopOnCaption,
                         &tapeStopOffCaption, &tunnelDurationCaption, &tunnelDistanceCaption, &sampleBpmCaption,
                         &projectBpmCaption, &slicesCaption, &tarvoCaption, &breakCaption, &knobModeLabel,
                         &breakLabel, &fileNameLabel })
    {
        label->setColour (juce::Label::textColourId, c1);
        label->setColour (juce::Label::textWhenEditingColourId, c1);
        label->setColour (juce::Label::outlineColourId, juce::Colours::transparentBlack);
    }

    // Runs after the loop above, so these three value fields end with a black outline and a filled
    // background instead of the transparent outline.
    for (auto* label : { &sampleBpmValueLabel, &projectBpmValueLabel, &sliceCountValueLabel })
    {
        label->setColour (juce::Label::backgroundColourId, c9);
        label->setColour (juce::Label::outlineColourId, juce::Colour (0xff000000));
    }

    for (auto* button : { &letsGoButton, &settingsButton, &prevButton, &loadButton, &nextButton, &autoButton,
                          &evenButton, &startButton, &reverseButton, &stretchButton, &stutterButton,
                          &preserveButton, &tapeStopButton, &tunnelButton })
    {
        button->setColour (juce::TextButton::buttonColourId, c9Light);
        button->setColour (juce::TextButton::buttonOnColourId, c9);
        button->setColour (juce::TextButton::textColourOffId, c1);
        button->setColour (juce::TextButton::textColourOnId, c1);
        // The text buttons are drawn by the main knob's look-and-feel; the destructor sets them
        // back to none.
        button->setLookAndFeel (&mainKnobLookAndFeel);
    }

    // Guarded because the drag button is created in the constructor, and this method works with or
    // without it.
    if (midiDragButton != nullptr)
    {
        midiDragButton->setColour (juce::TextButton::buttonColourId, c9Light);
        midiDragButton->setColour (juce::TextButton::textColourOffId, c1);
    }

    playbackModeBox.setColour (juce::ComboBox::backgroundColourId, c9Light);
    playbackModeBox.setColour (juce::ComboBox::textColourId, c1);
    // The outline and the arrow share the second scheme colour.
    playbackModeBox.setColour (juce::ComboBox::outlineColourId, c2);
    playbackModeBox.setColour (juce::ComboBox::arrowColourId, c2);

    for (auto* slider : { &rateSlider, &stretchSlider, &stretchRateSlider, &crossfadeSlider, &stutterSlider,
                          &stutterRateSlider, &tapeStopOnSlider, &tapeStopOffSlider, &tunnelDurationSlider,
                          &tunnelDistanceSlider, &tarvoSlider, &breakSlider })
    {
        slider->setColour (juce::Slider::textBoxTextColourId, c1);
        slider->setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    }

    fileScrubSlider.setColour (juce::Slider::textBoxTextColourId, c1);
    fileScrubSlider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    // The scrub track's background is lightened further than the button bodies, by the
    // scrubLightening factor.
    fileScrubSlider.setColour (juce::Slider::backgroundColourId,
                               juce::Colour (ThemeColours::lighten (colours.c9, scrubLightening)));
    fileScrubSlider.setColour (juce::Slider::trackColourId, c2);
    fileScrubSlider.setColour (juce::Slider::thumbColourId, c1);

    repaint();
}

void KavrolAudioProcessorEditor::addKnob (juce::Slider& slider, juce::Label& caption, const juce::String& captionText)
{
    // Every knob starts with the small strip, a rotary drag style and a 40 by 16 text box; callers
    // then change what differs.
    slider.setLookAndFeel (&knobLookAndFeel);
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 40, 16);
    addAndMakeVisible (slider);

    caption.setText (captionText, juce::dontSendNotification);
    caption.setFont (CustomFont::getMonaspaceFont (12.0f));
    caption.setJustificationType (juce::Justification::centred);
    // Black is only the starting colour: applyColourScheme, which runs later in the constructor,
    // gives every caption the scheme's first colour.
    caption.setColour (juce::Label::textColourId, juce::Colours::black);
    addAndMakeVisible (caption);
}

void KavrolAudioProcessorEditor::addValueLabel (juce::Label& label, const juce::String& initialText,
                                                std::function<void (float)> onValueEntered)
{
    label.setText (initialText, juce::dontSendNotification);
    // Editable on a single click; leaving the field keeps what was typed.
    label.setEditable (true, false, false);
    label.setJustificationType (juce::Justification::centred);
    // The label is captured by reference, which holds because each label passed in is a member of
    // the editor; the callback is moved into the lambda, and an empty one is skipped.
    label.onTextChange = [&label, onValueEntered = std::move (onValueEntered)]
    {
        if (onValueEntered)
            onValueEntered (label.getText().getFloatValue());
    };
    addAndMakeVisible (label);
}

void KavrolAudioProcessorEditor::addTextButton (juce::TextButton& button, const juce::String& text)
{
    button.setButtonText (text);
    addAndMakeVisible (button);
}

// A null undo manager means changes made through the attachment are not recorded for undo.
std::unique_ptr<juce::SliderParameterAttachment>
KavrolAudioProcessorEditor::attachSlider (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID,
                                          juce::Slider& slider)
{
    if (auto* parameter = state.getParameter (parameterID))
        return std::make_unique<juce::SliderParameterAttachment> (*parameter, slider, nullptr);
    return nullptr;
}

std::unique_ptr<juce::ButtonParameterAttachment>
KavrolAudioProcessorEditor::attachButton (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID,
                                          juce::Button& button)
{
    if (auto* parameter = state.getParameter (parameterID))
        return std::make_unique<juce::ButtonParameterAttachment> (*parameter, button, nullptr);
    return nullptr;
}

std::unique_ptr<juce::ComboBoxParameterAttachment>
KavrolAudioProcessorEditor::attachComboBox (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID,
                                            juce::ComboBox& comboBox)
{
    if (auto* parameter = state.getParameter (parameterID))
        return std::make_unique<juce::ComboBoxParameterAttachment> (*parameter, comboBox, nullptr);
    return nullptr;
}

//==============================================================================
void KavrolAudioProcessorEditor::handleViewButtonClicked()
{
    // While the settings panel is open, the view button only closes the panel and keeps the
    // current view.
    if (settingsPanelVisible)
    {
        // With the panel open the button only closes it.
        settingsPanelVisible = false;
        settingsButton.setToggleState (false, juce::dontSendNotification);
        letsGoButton.setToggleState (true, juce::dontSendNotification);
        optionsDialog.setVisible (false);
    }
    else
    {
        advancedView = ! advancedView;
        letsGoButton.setButtonText (advancedView ? "CAREFUL!" : "LET'S GO!");
        // Clicking flipped the toggle off; it is set back on, so the button shows as on whenever
        // the panel is closed.
        letsGoButton.setToggleState (true, juce::dontSendNotification);
    }

    // The two views and the panel lay out differently, so the layout is redone after every change.
    resized();
}

void KavrolAudioProcessorEditor::handleSettingsButtonClicked()
{
    // The two buttons' toggle states are kept opposite: settings on means the view button is off.
    settingsPanelVisible = ! settingsPanelVisible;
    settingsButton.setToggleState (settingsPanelVisible, juce::dontSendNotification);
    letsGoButton.setToggleState (! settingsPanelVisible, juce::dontSendNotification);
    optionsDialog.setVisible (settingsPanelVisible);
    resized();
}

void KavrolAudioProcessorEditor::handleSliceCountEntered (float value)
{
    // The boundaries as they are before the new count can reach the audio callback.
    int n = 0;
    // The boundaries are read before the new count is written, so they describe the slicing that
    // is in place now.
    const auto positions = processor.getSliceBoundaries (&n);

    bool cameFromOnsets = false;
    if (n > 0)
    {
        // Checks all n + 1 boundaries against even spacing. With n = 4, the values 0, 0.25, 0.5,
        // 0.75 and 1 are even; a second boundary at 0.3 differs by 0.05, more than 0.001, so the
        // slicing counts as onset slicing. A missing entry reads as 0, so a short vector also
        // counts as onset slicing. With n = 0, even slicing is used.
        for (int i = 0; i <= n && ! cameFromOnsets; ++i)
        {
            const float position = i < (int) positions.size() ? positions[(size_t) i] : 0.0f;
            cameFromOnsets = std::abs (position - (float) i / (float) n) > 0.001f;
        }
    }

    // Written first, so both slicing paths see the new count.
    setParameterValue (ParameterIds::numSlices, value);

    if (cameFromOnsets)
    {
        // Onset slicing into the count as typed (and as the parameter's range took it);
        // its result sets "numSlices" to the count it installs.
        autoSliceMode = 1;
        // A pending onset pass is dropped before the new one starts; the count is read back from
        // the parameter, so a value the range clamped is what the new pass uses.
        abandonAutoSlice();
        startAutoSlice ((int) getParameterValue (ParameterIds::numSlices));
    }
    else
    {
        autoSliceMode = 0;
        sliceEvenly();
    }
}

void KavrolAudioProcessorEditor::updateBreakLabel()
{
    const double v = breakSlider.getValue();
    // At 100 or more the label reads "WTF"; otherwise it shows the value rounded, so 42.6 shows as
    // "43%".
    const auto text = v >= 100.0 ? juce::String ("WTF")
                                 : juce::String ((juce::int64) std::round (v)) + "%";
    breakLabel.setText (text, juce::dontSendNotification);
}

void KavrolAudioProcessorEditor::handleRerollStateChanged()
{
    // Acts on the press only, not on release or hover.
    if (rerollButton.getState() != juce::Button::buttonDown)
        return;

    // In knob mode 1 the re-roll button has no effect.
    if (processor.currentKnobMode.load() == 1)
        return;

    // A new slice pattern, and the previous plain mode (straight order for anything
    // else) applied again through it; the mode then reads 18.
    processor.setKnobMode (18, true);
}

void KavrolAudioProcessorEditor::parameterChanged (const juce::String& parameterID, float)
{
    // Only tarvoKnobMode is registered here, but the check keeps any other ID out.
    if (parameterID != ParameterIds::tarvoKnobMode)
        return;

    // May run on any thread: read the choice here, touch the label on the message thread.
    auto* mode = dynamic_cast<juce::AudioParameterChoice*> (processor.valueTreeState.getParameter (parameterID));
    if (mode == nullptr)
        return;

    // The choice name is copied now, and the safe pointer makes the posted call do nothing if the
    // editor has been deleted before it runs.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<KavrolAudioProcessorEditor> (this),
                                      name = mode->getCurrentChoiceName()]
    {
        if (safeThis != nullptr)
            safeThis->knobModeLabel.setText (name, juce::dontSendNotification);
    });
}

//==============================================================================
void KavrolAudioProcessorEditor::setParameterValue (const juce::String& parameterID, float plainValue)
{
    auto* parameter = processor.valueTreeState.getParameter (parameterID);
    // Unknown IDs and non-finite values such as NaN or infinity are ignored and change nothing.
    if (parameter == nullptr || ! std::isfinite (plainValue))
        return;

    // The clamp covers plain values outside the range: a value above the top normalises past 1 and
    // is sent as 1.
    parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, parameter->convertTo0to1 (plainValue)));
}

float KavrolAudioProcessorEditor::getParameterValue (const juce::String& parameterID) const
{
    // Returns the raw plain value, or 0 when no parameter has that ID, which callers cannot tell
    // apart from a real 0.
    if (auto* raw = processor.valueTreeState.getRawParameterValue (parameterID))
        return raw->load();
    return 0.0f;
}

float KavrolAudioProcessorEditor::getParameterValue (ParameterIndex index) const noexcept
{
    return processor.getRawParameter (index);
}

std::optional<double> KavrolAudioProcessorEditor::computeStepDurationFromSample() const
{
    const auto& engine = processor.sliceEngine;

    const double s = getParameterValue (ParameterIds::sourceBPM);
    if (s <= 0.0)
        return std::nullopt;

    const int originalLength = engine.originalBuffer.getNumSamples();
    // The original buffer's length is preferred, and the current buffer is used only when the
    // original is empty.
    const double n = originalLength > 0 ? originalLength : engine.currentBuffer.getNumSamples();
    if (n <= 0.0)
        return std::nullopt;

    const int k = engine.getNumSlices();
    if (k <= 0)
        return std::nullopt;

    const double r = engine.bufferSampleRate;
    if (r <= 0.0 || n / r <= 0.0)
        return std::nullopt;

    // Counts half-beats of the sample's tempo in one slice, rounded to the nearest quarter. At 120
    // BPM, 96000 samples at 48000 Hz make 2 s; with 8 slices each slice is 0.25 s, and 4
    // half-beats per second times 0.25 gives 1.0. With 6 slices, 4 times 0.333 gives 1.333, which
    // rounds to 1.25.
    const double d = std::round ((s / 60.0 * 2.0) * (n / r / k) * 4.0) * 0.25;
    // Catches very short slices that round to 0, and also NaN, which fails every comparison.
    if (! (d > 0.0))
        return std::nullopt;

    return d;
}

void KavrolAudioProcessorEditor::updateStepDurationFromSample()
{
    const auto d = computeStepDurationFromSample();
    auto* parameter = processor.valueTreeState.getParameter (ParameterIds::sequencerStepDuration);
    if (! d.has_value() || parameter == nullptr)
        return;

    const auto& range = parameter->getNormalisableRange();
    // The value is clamped into the parameter's plain range before it is normalised, so a step
    // duration beyond the range is set to the nearest end.
    const float clamped = juce::jlimit (range.start, range.end, (float) *d);
    parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, parameter->convertTo0to1 (clamped)));
}

void KavrolAudioProcessorEditor::stopPlaybackAndSequencer()
{
    // Playback starts over (the engine frees the buffers it retires outside the audio path).
    processor.sliceEngine.stop();

    // The guard lasts to the end of the method, so the switch change is not captured into a
    // preset.
    const juce::ScopedValueSetter<bool> guard (suppressPresetCapture, true);
    setParameterValue (ParameterIds::sequencerEnabled, 0.0f);
}

void KavrolAudioProcessorEditor::setButtonTextForState (juce::Button& button, bool active,
                                                        const juce::String& activeText, const juce::String& idleText)
{
    button.setButtonText (active ? activeText : idleText);
}

void KavrolAudioProcessorEditor::setButtonLookForState (juce::Button& button, bool active,
                                                        const juce::String& activeText, const juce::String& idleText,
                                                        juce::Colour activeBody, juce::Colour idleBody,
                                                        juce::Colour idleOn, juce::Colour activeTextColour,
                                                        juce::Colour idleTextColour)
{
    setButtonTextForState (button, active, activeText, idleText);

    // When active, both body colours are activeBody, so the toggle state does not change the look;
    // when idle, the on-colour is idleOn.
    const auto body = active ? activeBody : idleBody;
    const auto on = active ? activeBody : idleOn;
    const auto text = active ? activeTextColour : idleTextColour;
    button.setColour (juce::TextButton::buttonColourId, body);
    button.setColour (juce::TextButton::buttonOnColourId, on);
    button.setColour (juce::TextButton::textColourOffId, text);
    button.setColour (juce::TextButton::textColourOnId, text);
}

//==============================================================================
juce::Image KavrolAudioProcessorEditor::createMainKnobFilmStrip()
{
    // The leading :: calls the free function with the same name, not this member function, which
    // would call itself forever.
    return ::createMainKnobFilmStrip();
}

juce::File KavrolAudioProcessorEditor::createMidiSequenceFile()
{
    return ::createMidiSequenceFile (processor.sliceEngine);
}

void KavrolAudioProcessorEditor::releaseFinishedWorkers()
{
    // Only workers whose threads have finished are erased; running ones stay in the list until a
    // later call or the editor's destruction.
    retiredWorkers.erase (std::remove_if (retiredWorkers.begin(), retiredWorkers.end(),
                                          [] (const auto& worker) { return ! worker->isThreadRunning(); }),
                          retiredWorkers.end());
}

//==============================================================================
KavrolAudioProcessorEditor::KeyboardFocusWatcher::KeyboardFocusWatcher (KavrolAudioProcessorEditor& e)
    : juce::ComponentMovementWatcher (&e), editor (e)
{
    // The movement watcher reports peer and visibility changes of the editor; the mouse listener
    // covers the editor and all its nested children.
    juce::Desktop::getInstance().addFocusChangeListener (this);
    editor.addMouseListener (this, true);
}

KavrolAudioProcessorEditor::KeyboardFocusWatcher::~KeyboardFocusWatcher()
{
    // Unregisters in the reverse order of the constructor, and stops any retry still pending.
    editor.removeMouseListener (this);
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    stopTimer();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::componentPeerChanged()
{
    // A new window peer starts a fresh round of focus attempts.
    requestFocusWhenShowing();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::componentVisibilityChanged()
{
    requestFocusWhenShowing();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::requestFocusWhenShowing()
{
    // The attempt count is refilled before the first try, which runs at once; later tries come
    // from the timer.
    attemptsLeft = maxAttempts;
    timerCallback();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::globalFocusChanged (juce::Component* focusedComponent)
{
    // Only focus that lands on the editor or on one of its ancestors, such as the top-level
    // window, is acted on; focus given elsewhere, or while the editor is hidden, is left alone.
    if (focusedComponent == nullptr || ! editor.isShowing()
        || ! (focusedComponent == &editor || focusedComponent->isParentOf (&editor)))
        return;

    // When the window gains the focus from the window system, the framework puts it back
    // on the component it remembers (the editor), even while one of the editor's value
    // labels is being typed in (the label is modal then): the typing goes on in the label.
    if (auto* label = dynamic_cast<juce::Label*> (juce::Component::getCurrentlyModalComponent());
        label != nullptr && editor.isParentOf (label))
    {
        if (auto* field = label->getCurrentTextEditor())
            field->grabKeyboardFocus();
        return;
    }

    // The framework gives the focus to the top-level window itself when the window gains
    // it and remembers no component of its own, and when a click brings the window to
    // front. The window wants the focus and would keep it, and the editor's keys would go
    // nowhere.
    if (focusedComponent != &editor && ! editor.isCurrentlyBlockedByAnotherModalComponent())
        editor.grabKeyboardFocus();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::mouseDown (const juce::MouseEvent&)
{
    // Clicks on the controls leave the focus where it is (keepKeyboardFocusOnClicks). A
    // click that brought the window to front has just given it to the window; a key that
    // follows at once reaches the editor only when it is taken back here, before the
    // focus change above is reported.
    if (! editor.hasKeyboardFocus (true))
        editor.grabKeyboardFocus();
}

void KavrolAudioProcessorEditor::KeyboardFocusWatcher::timerCallback()
{
    // Focus held by one of the editor's own controls (a value label being typed in) stays.
    if (! editor.isShowing() || editor.hasKeyboardFocus (true) || --attemptsLeft < 0)
    {
        stopTimer();
        return;
    }

    editor.grabKeyboardFocus();

    // A running timer is left going at its interval; it is started only after the first failed
    // try.
    if (editor.hasKeyboardFocus (true))
        stopTimer();
    else if (! isTimerRunning())
        startTimer (retryIntervalMs);
}
