/*
 * Builds a note sequence from a step order and writes it as a Standard MIDI File inside a per-user
 * temporary folder. createSequenceFromSteps lays one note per valid step end to end, with
 * timestamps in beats. exportSequenceToMidiFile turns beats into ticks, adds tempo, time signature
 * and end-of-track events, and writes through a temporary file that replaces the target only once
 * complete. getSequenceExportFile asks getPrivateExportDirectory for the folder, which is cached
 * behind a mutex and checked again on each call; on POSIX systems it must be a real directory
 * owned by the user.
 */
#include "engine/MidiSequenceExporter.h"

#include <cmath>
#include <mutex>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <cerrno>
 #include <cstdlib>
 #include <sys/stat.h>
 #include <sys/types.h>
 #include <unistd.h>
#endif

namespace MidiSequenceExporter
{
namespace
{
// Used when the given tempo is zero, negative, NaN or infinite.
constexpr double defaultBpm = 120.0;
constexpr int fileBufferSize = 16384;

double sanitiseTempo (double bpm) noexcept
{
    return (std::isfinite (bpm) && bpm > 0.0) ? bpm : defaultBpm;
}

int microsecondsPerQuarterNote (double bpm) noexcept
{
    // The tempo event has three bytes; keep the value inside them.
    const double micros = 60.0 / bpm * 1000000.0;
    // At 120 bpm this gives 60 / 120 x 1000000 = 500000; at 3 bpm the 20000000 would not fit and
    // is held at 0xffffff.
    return (int) juce::jlimit (1.0, (double) 0xffffff, micros);
}

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
// A folder we made ourselves, not a link, owned by us and closed to everyone else.
bool isPrivateFolder (const juce::File& folder)
{
    struct stat info {};
    // lstat looks at a link itself rather than what it points to, so a symbolic link placed at
    // this name fails the directory test below.
    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return false;

    if (! S_ISDIR (info.st_mode) || info.st_uid != ::getuid())
        return false;

    // Any group or other permission bit is cleared by forcing 0700; a folder whose rights cannot
    // be tightened is rejected.
    if ((info.st_mode & 077) != 0 && ::chmod (folder.getFullPathName().toRawUTF8(), 0700) != 0)
        return false;

    return true;
}

juce::File makePrivateFolder (const juce::File& tempRoot)
{
    // The usual name carries the numeric user id, so each user on the machine looks for a folder
    // of their own.
    const auto named = tempRoot.getChildFile ("kavrol-" + juce::String ((juce::int64) ::getuid()));

    // An existing folder of that name (EEXIST) is accepted only if it passes the same ownership
    // and rights checks as a freshly made one.
    if (::mkdir (named.getFullPathName().toRawUTF8(), 0700) == 0 || errno == EEXIST)
        if (isPrivateFolder (named))
            return named;

    // The usual name is taken by something we cannot trust: make a fresh one.
    auto pattern = tempRoot.getChildFile ("kavrol-XXXXXX").getFullPathName().toStdString();
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is kept in a mutable
    // std::string and read back afterwards.
    if (::mkdtemp (pattern.data()) != nullptr)
        return juce::File (juce::String (pattern));

    return {};
}
#else
// Without POSIX calls there is no ownership check: the fixed folder is used whenever it exists or
// can be made.
juce::File makePrivateFolder (const juce::File& tempRoot)
{
    auto folder = tempRoot.getChildFile ("kavrol");
    return folder.createDirectory() ? folder : juce::File();
}
#endif
} // namespace

double getSliceLengthInBeats (const SequenceExportSettings::SliceInfo& slice, double seconds, double bpm)
{
    // Example: a slice from 0.25 to 0.5 of a 2-second sample at 120 bpm lasts 0.25 x 2 x 120 / 60
    // = 1 beat.
    return (slice.end - slice.start) * seconds * bpm / 60.0;
}

juce::MidiMessageSequence createSequenceFromSteps (const SequenceExportSettings& settings)
{
    juce::MidiMessageSequence sequence;

    // With no steps or no slices the result is an empty sequence, which exportSequenceToMidiFile
    // then refuses.
    if (settings.steps.empty() || settings.slices.empty())
        return sequence;

    const int numSlices = (int) settings.slices.size();
    const auto velocity = (juce::uint8) juce::jlimit (0, 127, settings.velocity);
    double t = 0.0;

    for (const int k : settings.steps)
    {
        // A step naming a slice that does not exist is skipped and takes no time, so the following
        // notes move up to close the gap.
        if (k < 0 || k >= numSlices)
            continue;

        // Done in 64 bits so a large base note cannot overflow before clamping; e.g. slice 3 with
        // base note 36 plays note 39, and anything past 127 stays at 127.
        const int note = (int) juce::jlimit ((juce::int64) 0, (juce::int64) 127,
                                             (juce::int64) k + (juce::int64) settings.baseNote);

        sequence.addEvent (juce::MidiMessage::noteOn (1, note, velocity), t);
        // Note-off lands where the next note-on starts, so the notes sit end to end with no gaps
        // or overlaps.
        t += getSliceLengthInBeats (settings.slices[(size_t) k], settings.sampleSeconds, settings.sourceBpm);
        sequence.addEvent (juce::MidiMessage::noteOff (1, note, (juce::uint8) 0), t);
    }

    // Links each note-on to its note-off so the sequence knows its note lengths.
    sequence.updateMatchedPairs();
    return sequence;
}

bool exportSequenceToMidiFile (const juce::MidiMessageSequence& sequence, const juce::File& file, double bpm)
{
    // Whatever happens below, a file left by an earlier export must not pass for this one.
    const auto fail = [&file]
    {
        // An invalid path or a directory is never deleted; any other file at the path is removed
        // on every failure, including an empty sequence.
        if (file != juce::File() && ! file.isDirectory())
            file.deleteFile();
        return false;
    };

    if (sequence.getNumEvents() == 0 || file == juce::File() || file.isDirectory())
        return fail();

    juce::MidiMessageSequence track;

    for (const auto* holder : sequence)
    {
        auto message = holder->message;
        // Timestamps go from beats to ticks and are rounded: 1.5 beats becomes 1440 ticks at 960
        // per quarter note.
        message.setTimeStamp (std::round (message.getTimeStamp() * ticksPerQuarterNote));
        track.addEvent (message);
    }

    // Sorting by tick comes before relinking, since the pairs refer to positions in the sequence.
    track.sort();
    track.updateMatchedPairs();

    // The tempo and time signature go in after the notes are converted, with their times already
    // in ticks (0).
    track.addEvent (juce::MidiMessage::tempoMetaEvent (microsecondsPerQuarterNote (sanitiseTempo (bpm))), 0.0);
    track.addEvent (juce::MidiMessage::timeSignatureMetaEvent (4, 4), 0.0);
    // End of track sits at the last event's time, so the file ends with the last note-off.
    track.addEvent (juce::MidiMessage::endOfTrack(), track.getEndTime());

    juce::MidiFile midiFile;
    midiFile.setTicksPerQuarterNote (ticksPerQuarterNote);
    midiFile.addTrack (track);

    // Written next to the target and moved over it only once complete.
    juce::TemporaryFile temp (file);
    {
        // The stream lives in its own scope so the file is closed and flushed before the temporary
        // file is moved over the target.
        juce::FileOutputStream out (temp.getFile(), fileBufferSize);

        if (! out.openedOk())
            return fail();

        if (! midiFile.writeTo (out, 1))
            return fail();

        // Flushed before the status check so a write error still held in the buffer shows up as a
        // failure.
        out.flush();

        if (out.getStatus().failed())
            return fail();
    }

    // Only this move touches the target; an earlier failure leaves the temporary file to be
    // discarded with it.
    if (! temp.overwriteTargetFileWithTemporary())
        return fail();

    return true;
}

juce::File getPrivateExportDirectory()
{
    // The statics are shared by every caller, and the mutex makes the check-then-make sequence run
    // one call at a time.
    static std::mutex mutex;
    static juce::File cached;
    static juce::String cachedRoot;

    const std::lock_guard<std::mutex> guard (mutex);
    const auto tempRoot = juce::File::getSpecialLocation (juce::File::tempDirectory);

    // Re-checked on every call: the folder may have been removed or tampered with meanwhile.
    if (cached != juce::File() && cachedRoot == tempRoot.getFullPathName())
    {
       #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
        if (isPrivateFolder (cached))
            return cached;
       #else
        if (cached.isDirectory())
            return cached;
       #endif
    }

    // Runs when nothing is cached, the temporary root changed, or the cached folder failed its
    // check; a failure caches an invalid File, so the next call tries again.
    cached = makePrivateFolder (tempRoot);
    cachedRoot = tempRoot.getFullPathName();
    return cached;
}

juce::File getSequenceExportFile()
{
    const auto folder = getPrivateExportDirectory();
    // An invalid folder gives an invalid file, which exportSequenceToMidiFile refuses without
    // writing.
    return folder == juce::File() ? juce::File() : folder.getChildFile (exportFileName);
}
} // namespace MidiSequenceExporter
