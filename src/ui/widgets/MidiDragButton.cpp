/*
 * Draws a small-keyboard button whose fill darkens while pressed and lightens while hovered, and
 * on the first drag movement of each press asks its provider for a file and hands that file to an
 * external file drag. createMidiSequenceFile is the matching producer: it turns the engine's
 * sequence snapshot into a MIDI file at the export location and returns that file, or an empty
 * File when there is no location or the write fails.
 */
#include "ui/widgets/MidiDragButton.h"

#include "engine/MidiSequenceExporter.h"
#include "engine/SliceEngine.h"

namespace
{
// Multiplies each RGB channel by factor and keeps alpha, truncating: 200 at 0.7692308 gives 153.
juce::Colour scaled (juce::Colour c, float factor)
{
    auto channel = [factor] (juce::uint8 v) { return (juce::uint8) (int) ((float) v * factor); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}

// Shrinks each channel's distance from 255 by factor: 100 at 0.8333333 gives 255 - 129.17,
// truncated to 125.
juce::Colour lightened (juce::Colour c, float factor)
{
    auto channel = [factor] (juce::uint8 v) { return (juce::uint8) (int) (255.0f - (255.0f - (float) v) * factor); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}
} // namespace

MidiDragButton::MidiDragButton (FileProvider provider) : fileProvider (std::move (provider))
{
    // Drags the single path with moving allowed, this button as source and no completion callback.
    startExternalDrag = [] (const juce::File& file, juce::Component& source)
    {
        juce::DragAndDropContainer::performExternalDragDropOfFiles ({ file.getFullPathName() }, true, &source, nullptr);
    };
}

MidiDragButton::~MidiDragButton() = default;

void MidiDragButton::mouseEnter (const juce::MouseEvent&)
{
    isHovered = true;
    repaint();
}

void MidiDragButton::mouseExit (const juce::MouseEvent&)
{
    isHovered = false;
    repaint();
}

void MidiDragButton::mouseDown (const juce::MouseEvent&)
{
    isPressed = true;
    // Cleared on every press, so each press can start at most one drag.
    dragHandledThisPress = false;
    repaint();
}

void MidiDragButton::mouseUp (const juce::MouseEvent&)
{
    isPressed = false;
    repaint();
}

void MidiDragButton::mouseDrag (const juce::MouseEvent& e)
{
    // Waits until the mouse has moved since the press, and ignores the press's later drag events.
    if (! e.mouseWasDraggedSinceMouseDown() || dragHandledThisPress)
        return;

    // Set before the provider runs, so a press whose drag is refused still tries only once.
    dragHandledThisPress = true;

    if (fileProvider != nullptr)
    {
        const auto file = fileProvider();

        // Needs a non-empty path to an existing file and a drag container among the button's
        // parents.
        if (file.getFullPathName().isNotEmpty() && file.existsAsFile()
            && juce::DragAndDropContainer::findParentDragContainerFor (this) != nullptr
            && startExternalDrag != nullptr)
            startExternalDrag (file, *this);
    }

    isPressed = false;
    repaint();
}

void MidiDragButton::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float h = (float) getHeight();

    auto body = findColour (juce::TextButton::buttonColourId);
    if (isPressed)
        body = scaled (body, 0.7692308f);
    else if (isHovered)
        body = lightened (body, 0.8333333f);

    g.setColour (body);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    g.setColour (findColour (juce::TextButton::textColourOffId));
    g.drawRoundedRectangle (1.0f, 1.0f, std::max (w - 2.0f, 0.0f), std::max (h - 2.0f, 0.0f), 4.0f, 1.5f);

    // A small keyboard in the middle half: three white keys, two black keys.
    const float k = (w / 2.0f) / 3.0f;
    const float kh = h / 2.0f;
    const float top = h / 4.0f;
    const float left = w / 4.0f;

    for (int i = 0; i < 3; ++i)
        g.drawRect (juce::Rectangle<float> (left + (float) i * k, top, k, kh), 1.0f);

    // Black keys start 0.7 key into the first two white keys, 0.6 key wide and 0.6 high: with w =
    // 60, k = 10 and they sit at x = 22 and 32.
    for (int i = 0; i < 2; ++i)
        g.fillRect (juce::Rectangle<float> (left + ((float) i + 0.7f) * k, top, 0.6f * k, 0.6f * kh));
}

juce::File createMidiSequenceFile (SliceEngine& engine)
{
    // An empty File means there is no export location.
    const auto file = MidiSequenceExporter::getSequenceExportFile();
    if (file == juce::File())
        return {};

    // An older sequence must never be dragged in place of this one.
    if (file.existsAsFile())
        file.deleteFile();

    const auto engineState = engine.getSequenceSnapshot();

    SequenceExportSettings settings;
    settings.steps = engineState.stepOrder;
    // Without a step order, steps cycle through the slices: 6 steps over 4 slices give
    // 0,1,2,3,0,1; with no slices they stay empty.
    if (settings.steps.empty() && engineState.numSlices > 0)
        for (int i = 0; i < engineState.numSteps; ++i)
            settings.steps.push_back (i % engineState.numSlices);

    const auto& positions = engineState.slicePositions;
    // Each pair of neighbouring positions bounds one slice, so n positions give n - 1 slices.
    for (size_t i = 0; i + 1 < positions.size(); ++i)
        settings.slices.push_back ({ (int) i, (double) positions[i], (double) positions[i + 1] });

    // With pitch preservation on, the playing buffer is the render at the project tempo;
    // the slices' beat lengths are those of the sample as loaded.
    const int length = engineState.unstretchedLength > 0 ? engineState.unstretchedLength
                                                         : engineState.playingLength;

    // A tempo of zero or below falls back to 120.
    settings.sourceBpm = engineState.sourceBpm > 0.0 ? engineState.sourceBpm : 120.0;
    settings.targetBpm = engineState.targetBpm > 0.0 ? engineState.targetBpm : 120.0;
    settings.stepDuration = engineState.stepDuration;
    // 88200 samples at 44100 Hz give 2 seconds; a zero sample rate gives 0.
    settings.sampleSeconds = engineState.sampleRate > 0.0 ? (double) length / engineState.sampleRate : 0.0;
    settings.baseNote = 0;
    settings.velocity = 100;

    const auto sequence = createSequenceFromSteps (settings);
    // A failed or missing write removes any partial file, so callers get either a written file or
    // an empty one.
    if (! exportSequenceToMidiFile (sequence, file, settings.targetBpm) || ! file.existsAsFile())
    {
        file.deleteFile();
        return {};
    }

    return file;
}
