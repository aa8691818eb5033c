/*
 * Tests for writing the engine's step sequence to a Standard MIDI File and for the button that
 * drags that file out. A small byte-level reader (readVarLen, parseMidiFile, notesOf, metaEvent)
 * turns the written file back into header bytes and tick-stamped events, so the tests check the
 * exact bytes. MidiSequenceFileTest sets up the engine and sends the export into a sandbox folder.
 * MidiDragButtonTest builds on it with a button inside a drag-and-drop container, feeding it
 * synthetic mouse events and recording each drag instead of starting a real one.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "WidgetTestSupport.h"
#include "engine/MidiSequenceExporter.h"
#include "engine/SliceEngine.h"
#include "ui/widgets/MidiDragButton.h"

namespace
{
using widget_test::leftButton;
using widget_test::mouseEvent;

// One track event at its absolute tick, which is the running sum of the delta times before it.
struct TrackEvent
{
    int tick;
    std::vector<juce::uint8> bytes; // status (with running status resolved) and data
};

// valid is set only when the whole track was read, so a file that fails any check keeps valid
// false and may hold a partial header.
struct ParsedFile
{
    std::vector<juce::uint8> header;
    std::vector<TrackEvent> events;
    bool valid = false;
};

// Reads a MIDI variable-length number: seven bits per byte, high bit set on every byte but the
// last, at most four bytes, advancing i past it. For example 0x87 0x40 gives (7 << 7) | 0x40 =
// 960.
int readVarLen (const std::vector<juce::uint8>& d, size_t& i)
{
    int value = 0;
    for (int n = 0; n < 4 && i < d.size(); ++n)
    {
        const auto b = d[i++];
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) == 0)
            break;
    }
    return value;
}

// Reads the one-track file byte by byte: the header chunk and every event of the track.
ParsedFile parseMidiFile (const juce::File& file)
{
    ParsedFile parsed;
    juce::MemoryBlock block;
    if (! file.loadFileAsData (block))
        return parsed;

    const auto* p = static_cast<const juce::uint8*> (block.getData());
    const std::vector<juce::uint8> d (p, p + block.getSize());
    // 22 bytes is the smallest file read here: the 14-byte header chunk plus the 8-byte track
    // chunk header.
    if (d.size() < 22)
        return parsed;

    parsed.header.assign (d.begin(), d.begin() + 14);
    if (std::string (d.begin() + 14, d.begin() + 18) != "MTrk")
        return parsed;

    // The track length is big-endian, and it must cover exactly the rest of the file, which rules
    // out extra chunks.
    const size_t length = ((size_t) d[18] << 24) | ((size_t) d[19] << 16) | ((size_t) d[20] << 8) | d[21];
    if (22 + length != d.size())
        return parsed;

    size_t i = 22;
    int tick = 0;
    juce::uint8 status = 0;
    while (i < d.size())
    {
        tick += readVarLen (d, i);
        if (i >= d.size())
            return parsed;

        TrackEvent e { tick, {} };
        if (d[i] == 0xff)
        {
            const auto type = d[i + 1];
            i += 2;
            const int len = readVarLen (d, i);
            e.bytes = { 0xff, type };
            e.bytes.insert (e.bytes.end(), d.begin() + (long) i, d.begin() + (long) i + len);
            i += (size_t) len;
        }
        else
        {
            // A first byte without its high bit is data under running status, so the last status
            // byte is reused. Every channel event is taken as two data bytes.
            if (d[i] & 0x80)
                status = d[i++];
            e.bytes = { status, d[i], d[i + 1] };
            i += 2;
        }
        parsed.events.push_back (e);
    }

    parsed.valid = true;
    return parsed;
}

// Note events as (tick, on, note, velocity).
std::vector<std::tuple<int, bool, int, int>> notesOf (const ParsedFile& f)
{
    std::vector<std::tuple<int, bool, int, int>> notes;
    for (const auto& e : f.events)
    {
        // Masking off the channel makes note-on and note-off match on any channel. A note-on with
        // velocity 0 counts as an off.
        const int kind = e.bytes[0] & 0xf0;
        if (kind == 0x90 || kind == 0x80)
            notes.emplace_back (e.tick, kind == 0x90 && e.bytes[2] > 0, e.bytes[1], e.bytes[2]);
    }
    return notes;
}

// Returns the bytes of the first meta event of that type (0xff, type, data without the length), or
// an empty vector when there is none.
std::vector<juce::uint8> metaEvent (const ParsedFile& f, juce::uint8 type)
{
    for (const auto& e : f.events)
        if (e.bytes[0] == 0xff && e.bytes[1] == type)
            return e.bytes;
    return {};
}

juce::AudioBuffer<float> silentBuffer (int frames)
{
    // Mono, and cleared so its contents are silence rather than uninitialised memory.
    juce::AudioBuffer<float> b (1, frames);
    b.clear();
    return b;
}

// An engine holding a 2 s sample at 44.1 kHz in 4 even slices at 120 BPM, stepping
// through slices 0 to 3 twice; the temporary folder points into a sandbox.
class MidiSequenceFileTest : public ::testing::Test
{
protected:
    TempFolder sandbox { "kavrol-midi-drag-" };
    // Built from sandbox.dir, so sandbox must be declared first. Members are constructed in
    // declaration order and destroyed in reverse.
    ScopedEnvVar tmpdir { "TMPDIR", sandbox.dir.getFullPathName() };
    SliceEngine engine;

    void SetUp() override
    {
        // 88200 frames at 44100 Hz is 2 s. Four slices give 0.5 s each, which at 120 BPM is one
        // beat per slice.
        engine.loadSample (silentBuffer (88200), 44100.0);
        engine.setEvenSlices (4);
        engine.setSourceBpm (120.0f);
        engine.setTargetBpm (120.0f);
        engine.setStepOrder ({ 0, 1, 2, 3, 0, 1, 2, 3 }, false);
    }
};

// Gives the button a drag-and-drop container among its parents. Removing the button from it takes
// that away.
struct DragHost : juce::Component, juce::DragAndDropContainer
{
};
} // namespace

TEST_F (MidiSequenceFileTest, EightNotesOneBeatEachInAStandardMidiFile)
{
    const auto file = createMidiSequenceFile (engine);
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getFileName(), "kavrol_sequence.mid");
    // Inside this user's private folder in the temporary folder, not the shared root.
    EXPECT_TRUE (file.isAChildOf (sandbox.dir));
    // The file lies in a subfolder of the sandbox, not directly in it.
    EXPECT_NE (file.getParentDirectory(), sandbox.dir);

    const auto parsed = parseMidiFile (file);
    ASSERT_TRUE (parsed.valid);
    const std::vector<juce::uint8> header { 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0x03, 0xc0 }; // 960 ticks
    EXPECT_EQ (parsed.header, header);
    // The tempo and time-signature meta events written for a 120 BPM sequence.
    EXPECT_EQ (metaEvent (parsed, 0x51), (std::vector<juce::uint8> { 0xff, 0x51, 0x07, 0xa1, 0x20 }));
    EXPECT_EQ (metaEvent (parsed, 0x58), (std::vector<juce::uint8> { 0xff, 0x58, 0x04, 0x02, 0x01, 0x60 }));

    const auto notes = notesOf (parsed);
    ASSERT_EQ (notes.size(), 16u);
    for (int k = 0; k < 8; ++k)
    {
        // Step k starts at beat k, plays the slice's index (k % 4) as the note number at velocity
        // 100, and its off lands on the next beat.
        EXPECT_EQ (notes[(size_t) (2 * k)], std::make_tuple (k * 960, true, k % 4, 100)) << k;
        EXPECT_EQ (std::get<0> (notes[(size_t) (2 * k + 1)]), (k + 1) * 960) << k;
        EXPECT_FALSE (std::get<1> (notes[(size_t) (2 * k + 1)])) << k;
        EXPECT_EQ (std::get<2> (notes[(size_t) (2 * k + 1)]), k % 4) << k;
    }
    // The last note ends at beat 8, and the track ends with it.
    EXPECT_EQ (std::get<0> (notes.back()), 8 * 960);
    EXPECT_EQ (parsed.events.back().bytes, (std::vector<juce::uint8> { 0xff, 0x2f }));
    EXPECT_EQ (parsed.events.back().tick, 8 * 960);
}

TEST_F (MidiSequenceFileTest, PitchPreservedRenderAtAnotherTempoGivesTheSameNotes)
{
    const auto plain = notesOf (parseMidiFile (createMidiSequenceFile (engine)));
    ASSERT_EQ (plain.size(), 16u);

    // The project runs at 100 BPM: the render of the 120 BPM sample is 1.2 times longer.
    engine.setPitchPreserved (true);
    // 88200 × 1.2 = 105840 frames, the length of the sample rendered at 100 BPM.
    engine.installPitchPreservedBuffer (silentBuffer (105840));
    engine.setTargetBpm (100.0f);
    ASSERT_EQ (engine.currentBuffer.getNumSamples(), 105840);

    const auto parsed = parseMidiFile (createMidiSequenceFile (engine));
    ASSERT_TRUE (parsed.valid);
    // Positions are counted in beats, so the slower render changes no tick or note.
    EXPECT_EQ (notesOf (parsed), plain);
    // The tempo written is the project's: 600000 microseconds per quarter note.
    EXPECT_EQ (metaEvent (parsed, 0x51), (std::vector<juce::uint8> { 0xff, 0x51, 0x09, 0x27, 0xc0 }));
}

TEST_F (MidiSequenceFileTest, EmptyStepOrderUsesTheStepCountOverTheSlices)
{
    {
        // The fields are changed directly, under the engine's lock.
        const juce::ScopedLock sl (engine.lock);
        engine.stepOrder.clear();
        engine.numSteps = 6;
    }
    const auto notes = notesOf (parseMidiFile (createMidiSequenceFile (engine)));
    ASSERT_EQ (notes.size(), 12u);
    // Six steps taken over four slices wrap round: 0, 1, 2, 3, then 0, 1.
    const int expected[] = { 0, 1, 2, 3, 0, 1 };
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ (std::get<2> (notes[(size_t) (2 * k)]), expected[k]);
}

TEST_F (MidiSequenceFileTest, NothingToExportLeavesNoFileOfAnEarlierExport)
{
    struct Case
    {
        const char* name;
        std::function<void (SliceEngine&)> empty;
    };
    const Case cases[] = {
        { "steps name no existing slice", [] (SliceEngine& e) { e.setStepOrder ({ 9, 12 }, false); } },
        { "no slices", [] (SliceEngine& e) { const juce::ScopedLock sl (e.lock); e.slicePositions.assign (1, 0.0f); e.numSlices = 0; } },
    };

    for (const auto& c : cases)
    {
        // Each case needs a fresh engine that can export, since the previous case left it with
        // nothing to export.
        SetUp();
        const auto earlier = createMidiSequenceFile (engine);
        ASSERT_TRUE (earlier.existsAsFile()) << c.name;

        c.empty (engine);
        // With nothing to export the result is a default File, and the file from the earlier
        // export is removed too.
        EXPECT_EQ (createMidiSequenceFile (engine), juce::File()) << c.name;
        EXPECT_FALSE (earlier.exists()) << c.name;
    }
}

class MidiDragButtonTest : public MidiSequenceFileTest
{
protected:
    DragHost host;
    int providerCalls = 0;
    std::vector<juce::File> dragged;
    // The provider counts its calls, so the tests can see whether a gesture asked for a file at
    // all.
    MidiDragButton button { [this] { ++providerCalls; return createMidiSequenceFile (engine); } };

    void SetUp() override
    {
        MidiSequenceFileTest::SetUp();
        host.setSize (200, 100);
        host.addAndMakeVisible (button);
        button.setBounds (10, 10, 40, 25);
        // Records the file in place of starting an operating-system drag.
        button.startExternalDrag = [this] (const juce::File& f, juce::Component&) { dragged.push_back (f); };
    }

    juce::File exportFile() const { return MidiSequenceExporter::getSequenceExportFile(); }

    void press() { button.mouseDown (mouseEvent (button, { 5, 5 }, leftButton)); }
    // Each move drags from the press point (5, 5) to x along the same row.
    void move (float x) { button.mouseDrag (mouseEvent (button, { x, 5 }, leftButton, true, { 5, 5 })); }
    void release (bool moved) { button.mouseUp (mouseEvent (button, { 5, 5 }, {}, moved, { 5, 5 })); }
};

TEST_F (MidiDragButtonTest, PlainClickWritesAndDragsNothing)
{
    press();
    EXPECT_TRUE (button.getIsPressed());
    // A drag event without movement (as a click may deliver) does not count either.
    button.mouseDrag (mouseEvent (button, { 5, 5 }, leftButton, false, { 5, 5 }));
    release (false);

    EXPECT_FALSE (button.getIsPressed());
    EXPECT_EQ (providerCalls, 0);
    EXPECT_TRUE (dragged.empty());
    EXPECT_FALSE (exportFile().exists());
}

// The moves run from x = 8 to 56, thirteen events. Only the first starts a drag, and the button
// already looks released before the mouse comes up.
TEST_F (MidiDragButtonTest, OneDragPerPressWhileDragEventsKeepArriving)
{
    for (int press_ = 1; press_ <= 2; ++press_)
    {
        press();
        for (float x = 8; x < 60; x += 4)
            move (x);
        EXPECT_FALSE (button.getIsPressed());
        release (true);

        // One provider call and one drag for each press, counted across both presses.
        EXPECT_EQ (providerCalls, press_);
        ASSERT_EQ ((int) dragged.size(), press_);
        EXPECT_EQ (dragged.back(), exportFile());
        EXPECT_TRUE (dragged.back().existsAsFile());
    }
}

TEST_F (MidiDragButtonTest, EmptySequenceStartsNoDragAndLeavesNoStaleFile)
{
    press();
    move (30);
    release (true);
    ASSERT_EQ (dragged.size(), 1u);
    ASSERT_TRUE (exportFile().existsAsFile());

    // Slice 20 does not exist, so the second export has nothing to write: the provider still runs,
    // but no drag starts and the earlier file is gone.
    engine.setStepOrder ({ 20 }, false);
    press();
    move (30);
    release (true);

    EXPECT_EQ (providerCalls, 2);
    EXPECT_EQ (dragged.size(), 1u);
    EXPECT_FALSE (exportFile().exists());
}

TEST_F (MidiDragButtonTest, NoDragOutsideADragAndDropContainer)
{
    host.removeChildComponent (&button);
    press();
    move (30);
    release (true);
    // The file is still asked for, but with no container no drag is started.
    EXPECT_EQ (providerCalls, 1);
    EXPECT_TRUE (dragged.empty());
}

TEST_F (MidiDragButtonTest, PressedDarkensHoverLightens)
{
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff9090c0));
    button.setColour (juce::TextButton::textColourOffId, juce::Colour (0xff000000));
    // Pixel (3, 12) lies inside the button body, away from its text.
    const auto bodyAt = [this] { return widget_test::pixel (widget_test::render (button), 3, 12); };

    EXPECT_EQ (bodyAt(), 0xff9090c0u);
    button.mouseEnter (mouseEvent (button, { 5, 5 }, {}));
    // Hover: 255 - 111 × 0.8333 = 162.5, kept as 0xa2 (162) for 0x90, and 0xca for 0xc0.
    EXPECT_EQ (bodyAt(), 0xffa2a2cau); // 255 - (255 - v) * 0.8333333
    press();
    // Pressed: 144 × 0.7692 = 110.8, kept as 0x6e, and 192 gives 0x93.
    EXPECT_EQ (bodyAt(), 0xff6e6e93u); // v * 0.7692308, pressed wins over hovered
    move (30);
    // The drag clears the pressed state, but the mouse is still over the button, so the hover
    // colour returns.
    EXPECT_EQ (bodyAt(), 0xffa2a2cau); // after a drag: unpressed look
}
