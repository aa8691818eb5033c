#include "ui/KavrolAudioProcessorEditor.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterIds.h"

#include <algorithm>
#include <array>

// The window's three arrangements (simple, advanced, settings), its background, the
// keyboard map and the mouse hook of the effect toggles.

namespace
{
    using Rect = juce::Rectangle<int>;

    constexpr int margin = 10;
    constexpr int topRowHeight = 40;
    constexpr int titleWidth = 180;
    constexpr int secondRowHeight = 35;
    constexpr int waveformHeight = 150;
    constexpr int fileNameWidth = 200;
    constexpr int fileNameHeight = 12;
    constexpr int numColumns = 5;

    void place (juce::Component* component, Rect bounds)
    {
        if (component != nullptr)
            component->setBounds (bounds);
    }

    template <typename Components>
    void show (const Components& components, bool visible)
    {
        for (auto* c : components)
            if (c != nullptr)
                c->setVisible (visible);
    }

    void show (std::initializer_list<juce::Component*> components, bool visible)
    {
        show<std::initializer_list<juce::Component*>> (components, visible);
    }

    // A rectangle of the given width from the left of the area, after a gap; the gap
    // and the width stop at what the area still holds.
    Rect takeLeft (Rect& area, int gap, int width)
    {
        area.removeFromLeft (gap);
        return area.removeFromLeft (width);
    }

    // The same rectangle made shorter by `inset` at the top and at the bottom.
    Rect insetVertically (Rect r, int inset)
    {
        return r.reduced (0, std::min (inset, r.getHeight() / 2));
    }
}

//==============================================================================
void KavrolAudioProcessorEditor::resized()
{
    auto area = getLocalBounds().reduced (margin);
    layoutTopRow (area);

    if (settingsPanelVisible)
    {
        //==== settings view: the panel in place of every control below the top row
        optionsDialog.setBounds (area);
        optionsDialog.setVisible (true);
        setAdvancedControlsVisible (false);
        show (getBigKnobControls(), false);
        scheduleLoadedFileDisplayRefresh();
        return;
    }

    optionsDialog.setVisible (false);
    layoutSecondRow (area);
    layoutWaveform (area);
    setAdvancedControlsVisible (true);

    if (advancedView)
        layoutAdvancedView (area);
    else
        layoutSimpleView (area);

    scheduleLoadedFileDisplayRefresh();
}

std::array<juce::Component*, 6> KavrolAudioProcessorEditor::getBigKnobControls()
{
    return { &tarvoSlider, &tarvoCaption, &knobModeLabel, &breakSlider, &breakCaption, &breakLabel };
}

std::array<juce::Component*, 5> KavrolAudioProcessorEditor::getEffectToggles()
{
    return { &reverseButton, &stretchButton, &stutterButton, &tapeStopButton, &tunnelButton };
}

KavrolAudioProcessorEditor::SmallKnobGrid KavrolAudioProcessorEditor::getSmallKnobGrid()
{
    // The small knobs with their captions, column by column: top row then bottom row.
    return { { { { { &rateSlider, &rateCaption }, { &stretchRateSlider, &stretchRateCaption },
                   { &stutterRateSlider, &stutterRateCaption }, { &tapeStopOnSlider, &tapeStopOnCaption },
                   { &tunnelDurationSlider, &tunnelDurationCaption } } },
               { { { &crossfadeSlider, &crossfadeCaption }, { &stretchSlider, &stretchCaption },
                   { &stutterSlider, &stutterCaption }, { &tapeStopOffSlider, &tapeStopOffCaption },
                   { &tunnelDistanceSlider, &tunnelDistanceCaption } } } } };
}

void KavrolAudioProcessorEditor::layoutTopRow (juce::Rectangle<int>& area)
{
    //==== top row, in every view ==============================================
    auto topRow = area.removeFromTop (std::min (topRowHeight, area.getHeight()));
    place (&titleLabel, topRow.removeFromLeft (std::min (titleWidth, topRow.getWidth())));

    // Buttons are 10 px less tall than the row, centred in it.
    place (&letsGoButton, insetVertically (takeLeft (topRow, 10, 100), 5));
    place (&settingsButton, insetVertically (takeLeft (topRow, 5, 100), 5));
    place (&prevButton, insetVertically (takeLeft (topRow, 5, 40), 5));
    place (&loadButton, insetVertically (takeLeft (topRow, 5, 70), 5));
    place (&nextButton, insetVertically (takeLeft (topRow, 5, 40), 5));
    place (&startButton, insetVertically (topRow.removeFromRight (70), 5));
    startButton.setVisible (true);

    // The scrub slider fills what lies between ">" and START, 16 px less tall than the row.
    topRow.removeFromLeft (10);
    topRow.removeFromRight (5);
    place (&fileScrubSlider, insetVertically (topRow, 8));

    // The content area: 10 px below the top row, down to 8 px above the bottom margin.
    area.removeFromTop (10);
    area.removeFromBottom (8);
}

void KavrolAudioProcessorEditor::layoutSecondRow (juce::Rectangle<int>& area)
{
    //==== second row, shared by the simple and advanced views =================
    auto row = area.removeFromTop (std::min (secondRowHeight, area.getHeight()));
    place (midiDragButton.get(), row.removeFromLeft (35));
    place (&playbackModeBox, takeLeft (row, 5, 140));
    place (&autoButton, takeLeft (row, 5, 70));
    place (&evenButton, takeLeft (row, 5, 70));

    // Caption and value touch; 10 px between pairs; all 5 px lower and 10 px less tall.
    row.removeFromLeft (5);
    place (&slicesCaption, insetVertically (row.removeFromLeft (60), 5));
    place (&sliceCountValueLabel, insetVertically (row.removeFromLeft (40), 5));
    place (&sampleBpmCaption, insetVertically (takeLeft (row, 10, 90), 5));
    place (&sampleBpmValueLabel, insetVertically (row.removeFromLeft (50), 5));
    place (&projectBpmCaption, insetVertically (takeLeft (row, 10, 90), 5));
    place (&projectBpmValueLabel, insetVertically (row.removeFromLeft (50), 5));
    place (&preserveButton, insetVertically (takeLeft (row, 10, std::min (80, std::max (0, row.getWidth() - 10))), 5));

    placeSpinner();
}

void KavrolAudioProcessorEditor::layoutWaveform (juce::Rectangle<int>& area)
{
    //==== waveform and file name, in both views ===============================
    area.removeFromTop (10);
    const auto waveformBounds = area.removeFromTop (std::min (waveformHeight, area.getHeight()));
    waveform.setBounds (waveformBounds);
    fileNameLabel.setBounds (std::max (area.getX(), area.getRight() - fileNameWidth), waveformBounds.getBottom() + 1,
                             std::min (fileNameWidth, area.getWidth()), fileNameHeight);
    area.removeFromTop (14);
}

void KavrolAudioProcessorEditor::layoutAdvancedView (juce::Rectangle<int> area)
{
    //==== advanced view: effect toggles and ten small knobs in five columns
    show (getBigKnobControls(), false);
    rerollButton.setVisible (false);

    const int columnWidth = area.getWidth() / numColumns;
    auto cellsOf = [columnWidth] (Rect rowArea)
    {
        std::array<Rect, numColumns> cells;
        for (auto& cell : cells)
            cell = rowArea.removeFromLeft (std::min (columnWidth, rowArea.getWidth()));
        return cells;
    };

    const auto toggleCells = cellsOf (area.removeFromTop (std::min (40, area.getHeight())));
    int column = 0;
    for (auto* toggle : getEffectToggles())
    {
        const auto& cell = toggleCells[(size_t) column++];
        toggle->setBounds (cell.reduced (std::min (10, cell.getWidth() / 2), std::min (5, cell.getHeight() / 2)));
    }

    for (const auto& knobRow : getSmallKnobGrid())
    {
        area.removeFromTop (5);
        const auto knobCells = cellsOf (area.removeFromTop (std::min (100, area.getHeight())));
        for (int c = 0; c < numColumns; ++c)
        {
            auto cell = knobCells[(size_t) c];
            knobRow[(size_t) c].second->setBounds (cell.removeFromTop (std::min (20, cell.getHeight())));
            knobRow[(size_t) c].first->setBounds (cell.reduced (std::min (10, cell.getWidth() / 2), 0));
        }
    }
}

void KavrolAudioProcessorEditor::layoutSimpleView (juce::Rectangle<int> area)
{
    //==== simple view: the two big knobs side by side ======================
    show (getEffectToggles(), false);
    for (const auto& knobRow : getSmallKnobGrid())
        for (const auto& [knob, caption] : knobRow)
            show ({ knob, caption }, false);

    show (getBigKnobControls(), true);
    rerollButton.setVisible (true);

    const int areaHeight = area.getHeight();
    const int knobHeight = std::max (0, areaHeight - 28 - 36 - 12);

    auto layOutHalf = [knobHeight] (Rect half, juce::Slider& knob, juce::Label& caption, juce::Label& valueLabel)
    {
        half.removeFromTop (14);
        const auto captionBounds = half.removeFromTop (std::min (28, half.getHeight()));
        caption.setBounds (captionBounds);

        const auto strip = half.removeFromBottom (std::min (36, half.getHeight()));
        valueLabel.setBounds (strip.reduced (std::min (8, strip.getWidth() / 2), std::min (2, strip.getHeight() / 2)));

        // The knob starts 20 px below the caption's top, 20 px in from each side.
        const int inset = std::min (20, half.getWidth() / 2);
        knob.setBounds (half.getX() + inset, captionBounds.getY() + 20, half.getWidth() - 2 * inset, knobHeight);
    };

    const int halfWidth = area.getWidth() / 2;
    layOutHalf (area.removeFromLeft (halfWidth), tarvoSlider, tarvoCaption, knobModeLabel);
    layOutHalf (area, breakSlider, breakCaption, breakLabel);

    // The re-roll button sits at the upper right of the TARVO knob.
    const auto knob = tarvoSlider.getBounds();
    rerollButton.setBounds (knob.getRight() - knob.getWidth() / 3 - 8, knob.getY() + knob.getHeight() / 6 - 10, 24, 24);
}

void KavrolAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (colours.c0));
    g.setColour (juce::Colour (colours.c2));
    g.drawRect (getLocalBounds().toFloat(), 2.0f);
}

//==============================================================================
bool KavrolAudioProcessorEditor::runsAsStandaloneApp() const
{
    // The stand-alone wrapper creates its processor as a stand-alone one; a host (even
    // one built as a JUCE application) creates it as a plug-in of its own format.
    return processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

void KavrolAudioProcessorEditor::toggleSwitchParameter (const juce::String& parameterID)
{
    // Half way counts as off, so a switch at exactly 0.5 turns on.
    if (auto* parameter = processor.valueTreeState.getParameter (parameterID))
        setParameterValue (parameterID, parameter->getValue() > 0.5f ? 0.0f : 1.0f);
}

void KavrolAudioProcessorEditor::toggleTunnelFromKeyboard()
{
    // The key works the TUNNEL! switch, so the tick that follows the switch and the key
    // never disagree. A timed tunnel runs whatever the switch says, so it is ended here.
    const bool tunnelOn = isTunneling || getParameterValue (ParameterIds::tunnelEnabled) >= 0.5f;
    if (tunnelOn)
    {
        setParameterValue (ParameterIds::tunnelEnabled, 0.0f);
        if (tunnelTimer != nullptr)
            stopTunnel();
    }
    else
    {
        setParameterValue (ParameterIds::tunnelEnabled, 1.0f);
    }
}

bool KavrolAudioProcessorEditor::keyPressed (const juce::KeyPress& key)
{
    const int code = key.getKeyCode();

    if (code == juce::KeyPress::spaceKey && runsAsStandaloneApp())
    {
        setParameterValue (ParameterIds::sequencerEnabled, startButton.getToggleState() ? 0.0f : 1.0f);
        return true;
    }

    if (code == juce::KeyPress::leftKey)
    {
        stepFile (-1);
        return true;
    }

    if (code == juce::KeyPress::rightKey)
    {
        stepFile (1);
        return true;
    }

    // "1" to "5" switch effects on and off without marking them as switched by hand.
    static const char* const switchesByDigit[] = { ParameterIds::reverse, ParameterIds::timestretchEnabled, ParameterIds::stutterEnabled,
                                                   ParameterIds::tapeStopEnabled, ParameterIds::pitchPreserve };
    if (code >= '1' && code <= '5')
    {
        toggleSwitchParameter (switchesByDigit[code - '1']);
        return true;
    }

    if (code == '6')
    {
        toggleTunnelFromKeyboard();
        return true;
    }

    // Letters play slices: A is slice 0, wrapping around the slice count.
    int letterIndex = -1;
    if (code >= 'A' && code <= 'Z')
        letterIndex = code - 'A';
    else if (code >= 'a' && code <= 'z')
        letterIndex = code - 'a';

    if (letterIndex >= 0)
    {
        auto& engine = processor.sliceEngine;
        const int n = engine.getNumSlices();
        if (n <= 0)
            return false;

        engine.triggerSlice (letterIndex % n, true);
        return true;
    }

    return false;
}

void KavrolAudioProcessorEditor::mouseUp (const juce::MouseEvent& event)
{
    // A click on one of these toggles marks its effect as switched by hand; the toggle
    // state has already changed by the time the mouse comes up.
    if (event.eventComponent == &reverseButton)
        processor.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse) = reverseButton.getToggleState();
    else if (event.eventComponent == &stretchButton)
        processor.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::timestretch) = stretchButton.getToggleState();
    else if (event.eventComponent == &stutterButton)
        processor.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter) = stutterButton.getToggleState();
    else if (event.eventComponent == &tapeStopButton)
        processor.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::tapeStop) = tapeStopButton.getToggleState();
}

void KavrolAudioProcessorEditor::placeSpinner()
{
    const bool loading = isPreloading || heldPreloadResult != nullptr;
    spinner.setBounds ((loading ? loadButton : autoButton).getBounds());
}

void KavrolAudioProcessorEditor::setAdvancedControlsVisible (bool visible)
{
    show ({ midiDragButton.get(), &sampleBpmCaption, &sampleBpmValueLabel, &projectBpmCaption, &projectBpmValueLabel,
            &slicesCaption, &sliceCountValueLabel, &preserveButton, &autoButton, &evenButton, &playbackModeBox,
            &waveform, &fileNameLabel, &reverseButton, &stretchButton, &stutterButton, &tapeStopButton,
            &tunnelButton, &rerollButton, &rateSlider, &rateCaption, &stretchSlider, &stretchCaption,
            &stretchRateSlider, &stretchRateCaption, &crossfadeSlider, &crossfadeCaption, &stutterSlider,
            &stutterCaption, &stutterRateSlider, &stutterRateCaption, &tapeStopOnSlider, &tapeStopOnCaption,
            &tapeStopOffSlider, &tapeStopOffCaption, &tunnelDurationSlider, &tunnelDurationCaption,
            &tunnelDistanceSlider, &tunnelDistanceCaption },
          visible);
}
