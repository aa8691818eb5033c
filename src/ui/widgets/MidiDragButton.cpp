#include "ui/widgets/MidiDragButton.h"

#include "engine/MidiSequenceExporter.h"
#include "engine/SliceEngine.h"

namespace
{
juce::Colour scaled (juce::Colour c, float factor)
{
    auto channel = [factor] (juce::uint8 v) { return (juce::uint8) (int) ((float) v * factor); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}

juce::Colour lightened (juce::Colour c, float factor)
{
    auto channel = [factor] (juce::uint8 v) { return (juce::uint8) (int) (255.0f - (255.0f - (float) v) * factor); };
    return juce::Colour (channel (c.getRed()), channel (c.getGreen()), channel (c.getBlue()), c.getAlpha());
}
} // namespace

MidiDragButton::MidiDragButton (FileProvider provider) : fileProvider (std::move (provider))
{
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
    if (! e.mouseWasDraggedSinceMouseDown() || dragHandledThisPress)
        return;

    dragHandledThisPress = true;

    if (fileProvider != nullptr)
    {
        const auto file = fileProvider();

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

    for (int i = 0; i < 2; ++i)
        g.fillRect (juce::Rectangle<float> (left + ((float) i + 0.7f) * k, top, 0.6f * k, 0.6f * kh));
}

juce::File createMidiSequenceFile (SliceEngine& engine)
{
    const auto file = MidiSequenceExporter::getSequenceExportFile();
    if (file == juce::File())
        return {};

    // An older sequence must never be dragged in place of this one.
    if (file.existsAsFile())
        file.deleteFile();

    SequenceExportSettings settings;
    int numSteps = 0, numSlices = 0;
    int playingLength = 0, unstretchedLength = 0;
    double sampleRate = 0.0, sourceBpm = 0.0, targetBpm = 0.0, stepDuration = 1.0;
    {
        const juce::ScopedLock sl (engine.lock);
        settings.steps = engine.stepOrder;
        numSteps = engine.numSteps;
        numSlices = engine.numSlices;
    }

    if (settings.steps.empty() && numSlices > 0)
        for (int i = 0; i < numSteps; ++i)
            settings.steps.push_back (i % numSlices);

    std::vector<float> positions;
    {
        const juce::ScopedLock sl (engine.lock);
        positions = engine.slicePositions;
        playingLength = engine.currentBuffer.getNumSamples();
        unstretchedLength = engine.originalBuffer.getNumSamples();
        sampleRate = engine.bufferSampleRate;
        sourceBpm = engine.sourceBpm;
        targetBpm = engine.targetBpm;
        stepDuration = engine.stepDuration;
    }

    for (size_t i = 0; i + 1 < positions.size(); ++i)
        settings.slices.push_back ({ (int) i, (double) positions[i], (double) positions[i + 1] });

    // With pitch preservation on, the playing buffer is the render at the project tempo;
    // the slices' beat lengths are those of the sample as loaded.
    const int length = unstretchedLength > 0 ? unstretchedLength : playingLength;

    settings.sourceBpm = sourceBpm > 0.0 ? sourceBpm : 120.0;
    settings.targetBpm = targetBpm > 0.0 ? targetBpm : 120.0;
    settings.stepDuration = stepDuration;
    settings.sampleSeconds = sampleRate > 0.0 ? (double) length / sampleRate : 0.0;
    settings.baseNote = 0;
    settings.velocity = 100;

    const auto sequence = createSequenceFromSteps (settings);
    if (! exportSequenceToMidiFile (sequence, file, settings.targetBpm) || ! file.existsAsFile())
    {
        file.deleteFile();
        return {};
    }

    return file;
}
