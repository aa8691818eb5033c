/*
 * Tests the MIDI export path. createSequenceFromSteps turns a list of slice steps into note-on and
 * note-off pairs timed by each slice's length in beats, and exportSequenceToMidiFile writes such a
 * sequence, with a tempo, to a file. The sequence tests check event order, timing and clamping.
 * The file tests compare the written bytes, read the file back with juce::MidiFile, and check that
 * failures leave no stale file behind. MidiExportFiles gives each file test its own fresh folder,
 * and the last test points TMPDIR at that folder to check how the private export folder is chosen
 * and protected.
 */
#include <gtest/gtest.h>

#include "engine/MidiSequenceExporter.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Slice i spans i/count to (i+1)/count of the sample, and source and target tempo are equal. For 4
// slices of a 2-second sample at 120 BPM, each slice lasts 0.5 s, which is one beat. Steps are
// left empty for each test to fill.
SequenceExportSettings evenSlices (int count, double seconds, double bpm)
{
    SequenceExportSettings s;
    for (int i = 0; i < count; ++i)
        s.slices.push_back ({ i, (double) i / count, (double) (i + 1) / count });
    s.sampleSeconds = seconds;
    s.sourceBpm = bpm;
    s.targetBpm = bpm;
    s.baseNote = 0;
    return s;
}

// Reads the whole file into a byte vector so it can be compared with an expected list or searched
// with std::search.
std::vector<juce::uint8> bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* data = static_cast<const juce::uint8*> (block.getData());
    return { data, data + block.getSize() };
}

class MidiExportFiles : public ::testing::Test
{
protected:
    // The temporary file only supplies a unique hidden path; SetUp makes a folder there, and
    // TearDown removes that folder with everything in it.
    juce::TemporaryFile folder { juce::String(), juce::TemporaryFile::useHiddenFile };
    juce::File target;

    void SetUp() override
    {
        ASSERT_TRUE (folder.getFile().createDirectory());
        target = folder.getFile().getChildFile ("kavrol_sequence.mid");
    }

    void TearDown() override { folder.getFile().deleteRecursively(); }
};
} // namespace

// With one beat per slice, steps {0, 2, 2} give events at beats 0,1,1,2,2,3; the timestamps are in
// beats, not ticks.
TEST (MidiExportSequence, NotesFollowTheStepsAtTheSliceLengths)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0, 2, 2 };
    const auto seq = createSequenceFromSteps (s);

    ASSERT_EQ (seq.getNumEvents(), 6);
    const double expectedTimes[] = { 0, 1, 1, 2, 2, 3 };
    const bool expectedOn[] = { true, false, true, false, true, false };
    const int expectedNotes[] = { 0, 0, 2, 2, 2, 2 };
    for (int i = 0; i < 6; ++i)
    {
        const auto& m = seq.getEventPointer (i)->message;
        EXPECT_DOUBLE_EQ (m.getTimeStamp(), expectedTimes[i]) << i;
        EXPECT_EQ (m.isNoteOn(), expectedOn[i]) << i;
        EXPECT_EQ (m.getNoteNumber(), expectedNotes[i]) << i;
        EXPECT_EQ (m.getChannel(), 1);
    }
    // At each shared time the note-off of one step comes before the note-on of the next.
    EXPECT_TRUE (seq.getEventPointer (1)->message.isNoteOff());
    EXPECT_TRUE (seq.getEventPointer (2)->message.isNoteOn());
    // The note-on points at its own note-off, so the sequence's on/off pairs are matched and not
    // just ordered.
    EXPECT_EQ (seq.getEventPointer (0)->noteOffObject, seq.getEventPointer (1));
}

TEST (MidiExportSequence, EdgeCases)
{
    auto s = evenSlices (4, 2.0, 120.0);
    EXPECT_EQ (createSequenceFromSteps (s).getNumEvents(), 0); // no steps

    // A step beyond the last slice (or negative) leaves no gap.
    s.steps = { 0, 7, -1, 1 };
    // Steps 7 and -1 produce no events and take no time, so step 1 starts at beat 1, right after
    // step 0 ends.
    auto seq = createSequenceFromSteps (s);
    ASSERT_EQ (seq.getNumEvents(), 4);
    EXPECT_DOUBLE_EQ (seq.getEventPointer (2)->message.getTimeStamp(), 1.0);
    EXPECT_EQ (seq.getEventPointer (2)->message.getNoteNumber(), 1);

    // Notes are clamped to 0..127 and velocity to at most 127.
    auto many = evenSlices (101, 2.0, 120.0);
    many.baseNote = 36;
    many.velocity = 300;
    many.steps = { 100, 0 };
    seq = createSequenceFromSteps (many);
    EXPECT_EQ (seq.getEventPointer (0)->message.getNoteNumber(), 127);
    EXPECT_EQ (seq.getEventPointer (0)->message.getVelocity(), 127);
    EXPECT_EQ (seq.getEventPointer (2)->message.getNoteNumber(), 36);

    // A negative base note and a negative velocity both clamp to 0.
    many.baseNote = -50;
    many.velocity = -3;
    many.steps = { 0 };
    seq = createSequenceFromSteps (many);
    EXPECT_EQ (seq.getEventPointer (0)->message.getNoteNumber(), 0);
    EXPECT_EQ (seq.getEventPointer (0)->message.getVelocity(), 0);

    // A quarter of a 2-second sample is 0.5 s, which is one beat at 120 BPM.
    SequenceExportSettings::SliceInfo quarter { 0, 0.0, 0.25 };
    EXPECT_DOUBLE_EQ (getSliceLengthInBeats (quarter, 2.0, 120.0), 1.0);
}

TEST_F (MidiExportFiles, OneNoteFileHasExactBytes)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0 };
    s.velocity = 100;
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));

    // Type-1 header with a single track at 960 ticks per beat; the tempo and time-signature events
    // share tick 0 with the note-on, and the note-off uses status 0x80 with velocity 0.
    const std::vector<juce::uint8> expected = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1, 0x03, 0xC0,
        'M', 'T', 'r', 'k', 0, 0, 0, 0x1C,
        0x00, 0x90, 0x00, 0x64,                               // note-on 0, velocity 100
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,             // tempo 500000 us
        0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x01, 0x60,       // 4/4
        0x87, 0x40, 0x80, 0x00, 0x00,                         // 960 ticks later: note-off
        0x00, 0xFF, 0x2F, 0x00,                               // end of track
    };
    EXPECT_EQ (bytesOf (target), expected);
}

TEST_F (MidiExportFiles, SharedTickWritesNoteOffBeforeNoteOnWithRunningStatus)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0, 1 };
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));

    const auto bytes = bytesOf (target);
    // At tick 960 the note-off of step 0 comes first, then a zero delta, then the note-on of step
    // 1.
    const std::vector<juce::uint8> boundary = { 0x87, 0x40, 0x80, 0x00, 0x00, 0x00, 0x90, 0x01, 0x64 };
    EXPECT_NE (std::search (bytes.begin(), bytes.end(), boundary.begin(), boundary.end()), bytes.end());

    juce::MidiFile read;
    juce::FileInputStream in (target);
    ASSERT_TRUE (read.readFrom (in));
    EXPECT_EQ (read.getTimeFormat(), 960);
    ASSERT_EQ (read.getNumTracks(), 1);
    // Two one-beat steps end at 2 × 960 ticks.
    EXPECT_DOUBLE_EQ (read.getTrack (0)->getEndTime(), 1920.0);
}

TEST_F (MidiExportFiles, StepsBecomeNotesAtTheirTicks)
{
    // Four equal slices of a 2-second sample at 120 BPM: each slice is one beat.
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0, 2, 2 };
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));

    juce::MidiFile read;
    juce::FileInputStream in (target);
    ASSERT_TRUE (read.readFrom (in));
    ASSERT_EQ (read.getNumTracks(), 1);

    // After readFrom, the timestamps are ticks, so each beat is 960.
    std::vector<std::tuple<bool, int, double>> notes; // on?, note, tick
    for (const auto* holder : *read.getTrack (0))
        if (holder->message.isNoteOnOrOff())
            notes.emplace_back (holder->message.isNoteOn(), holder->message.getNoteNumber(), holder->message.getTimeStamp());

    const std::vector<std::tuple<bool, int, double>> expected = {
        { true, 0, 0.0 }, { false, 0, 960.0 }, { true, 2, 960.0 }, { false, 2, 1920.0 }, { true, 2, 1920.0 }, { false, 2, 2880.0 },
    };
    EXPECT_EQ (notes, expected);
}

TEST_F (MidiExportFiles, FolderInPlaceOfTheFileFailsAndStays)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0 };
    ASSERT_TRUE (target.createDirectory());
    EXPECT_FALSE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));
    // An empty sequence also fails here, and neither failure removes the folder standing at the
    // target path.
    EXPECT_FALSE (exportSequenceToMidiFile ({}, target, 120.0));
    EXPECT_TRUE (target.isDirectory());
}

TEST_F (MidiExportFiles, TempoNotAboveZeroCountsAs120)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0 };
    const std::vector<juce::uint8> tempo120 = { 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20 };

    // NaN is not above zero either, so it must also give the 500000 µs tempo.
    for (double bpm : { 0.0, -30.0, std::numeric_limits<double>::quiet_NaN() })
    {
        ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, bpm)) << bpm;
        const auto bytes = bytesOf (target);
        EXPECT_NE (std::search (bytes.begin(), bytes.end(), tempo120.begin(), tempo120.end()), bytes.end()) << bpm;
    }

    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 174.0));
    const auto bytes = bytesOf (target);
    // 60,000,000 / 174 ≈ 344827.6, written as 344827.
    const std::vector<juce::uint8> tempo174 = { 0xFF, 0x51, 0x03, 0x05, 0x42, 0xFB }; // 344827 us
    EXPECT_NE (std::search (bytes.begin(), bytes.end(), tempo174.begin(), tempo174.end()), bytes.end());
}

TEST_F (MidiExportFiles, FailuresLeaveNoStaleFile)
{
    auto s = evenSlices (4, 2.0, 120.0);
    s.steps = { 0, 1, 2, 3 };
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));
    ASSERT_TRUE (target.existsAsFile());

    // Exporting an empty sequence fails and removes the earlier file.
    EXPECT_FALSE (exportSequenceToMidiFile ({}, target, 120.0));
    // The failed export deletes the file that the earlier successful export left.
    EXPECT_FALSE (target.exists());

    // A write that cannot happen (folder missing) fails too.
    const auto nowhere = folder.getFile().getChildFile ("missing/kavrol_sequence.mid");
    EXPECT_FALSE (exportSequenceToMidiFile (createSequenceFromSteps (s), nowhere, 120.0));
    EXPECT_FALSE (nowhere.exists());

    // Exporting twice leaves only the second sequence, and no temporary files beside it.
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));
    s.steps = { 3 };
    ASSERT_TRUE (exportSequenceToMidiFile (createSequenceFromSteps (s), target, 120.0));
    juce::MidiFile read;
    juce::FileInputStream in (target);
    ASSERT_TRUE (read.readFrom (in));
    EXPECT_EQ (read.getTrack (0)->getNumEvents(), 5); // note on/off, tempo, time signature, end
    // Only the target file remains, so no temporary file from either write is left beside it.
    EXPECT_EQ (folder.getFile().findChildFiles (juce::File::findFiles, false).size(), 1);
}

TEST_F (MidiExportFiles, ExportFolderIsPrivateToTheUser)
{
    // hadPrevious tells an unset TMPDIR from an empty one, since getEnvironmentVariable returns
    // the default in both cases; the end of the test uses it to restore the variable.
    const auto previous = juce::SystemStats::getEnvironmentVariable ("TMPDIR", {});
    const bool hadPrevious = std::getenv ("TMPDIR") != nullptr;
    ::setenv ("TMPDIR", folder.getFile().getFullPathName().toRawUTF8(), 1);

    // The file lives in a per-user folder under TMPDIR, named after the uid as in expectedName
    // below. lstat does not follow links, so the checks apply to the folder itself.
    const auto file = MidiSequenceExporter::getSequenceExportFile();
    EXPECT_EQ (file.getFileName(), "kavrol_sequence.mid");
    EXPECT_EQ (file.getParentDirectory().getParentDirectory(), folder.getFile());

    struct stat info {};
    ASSERT_EQ (::lstat (file.getParentDirectory().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISDIR (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, ::getuid());

    // A folder of the expected name that is not ours to trust (here: a link) is not used.
    const auto expectedName = folder.getFile().getChildFile ("kavrol-" + juce::String ((juce::int64) ::getuid()));
    ASSERT_TRUE (expectedName.deleteRecursively());
    const auto elsewhere = folder.getFile().getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), expectedName.getFullPathName().toRawUTF8()), 0);

    // With a symlink in place of the per-user folder, the exporter uses some other folder, neither
    // the link nor its target, and that folder is still a 0700 directory.
    const auto replaced = MidiSequenceExporter::getSequenceExportFile();
    EXPECT_NE (replaced.getParentDirectory(), expectedName);
    EXPECT_NE (replaced.getParentDirectory(), elsewhere);
    ASSERT_EQ (::lstat (replaced.getParentDirectory().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISDIR (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // A loose mode on our own folder is tightened.
    ASSERT_TRUE (expectedName.deleteFile());
    ASSERT_EQ (::mkdir (expectedName.getFullPathName().toRawUTF8(), 0777), 0);
    ::chmod (expectedName.getFullPathName().toRawUTF8(), 0777);
    (void) MidiSequenceExporter::getPrivateExportDirectory(); // still the cached fallback folder
    replaced.getParentDirectory().deleteRecursively();
    // Once the fallback folder is gone, the exporter goes back to the per-user folder and tightens
    // its 0777 mode to 0700.
    EXPECT_EQ (MidiSequenceExporter::getPrivateExportDirectory(), expectedName);
    ASSERT_EQ (::lstat (expectedName.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // Puts TMPDIR back as it was, so later tests see the original environment.
    if (hadPrevious)
        ::setenv ("TMPDIR", previous.toRawUTF8(), 1);
    else
        ::unsetenv ("TMPDIR");
}
