#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <vector>

// What the editor hands to the sequence builder: the step order, the slices
// with their normalised boundaries, the tempos and the sample's length.
struct SequenceExportSettings
{
    struct SliceInfo
    {
        int index = 0;
        double start = 0.0;
        double end = 0.0;
    };

    std::vector<int> steps;          // slice index of each step, in playing order
    std::vector<SliceInfo> slices;   // slice i spans boundaries i and i + 1
    double sourceBpm = 120.0;        // the sample's tempo
    double targetBpm = 120.0;        // the project tempo
    double stepDuration = 1.0;       // carried along, not used for timing
    double sampleSeconds = 0.0;      // the sample's length in seconds
    int baseNote = 36;               // MIDI note of slice 0
    int velocity = 100;              // note-on velocity
};

// Turns a step sequence into a note sequence and writes it as a Standard MIDI File
// (format 1, one track, 960 ticks per quarter note, tempo and 4/4 at tick 0).
namespace MidiSequenceExporter
{
    constexpr int ticksPerQuarterNote = 960;
    constexpr const char* exportFileName = "kavrol_sequence.mid";

    /** The slice's length in beats: (end - start) x seconds x bpm / 60. */
    double getSliceLengthInBeats (const SequenceExportSettings::SliceInfo& slice, double seconds, double bpm);

    /** One note per playable step, timestamps in beats; each note as long as its slice. */
    juce::MidiMessageSequence createSequenceFromSteps (const SequenceExportSettings& settings);

    /** Writes the sequence to the file (replacing it). A tempo that is not above 0 counts as 120.
        On failure (empty sequence, unwritable file) returns false and leaves no file at the path. */
    bool exportSequenceToMidiFile (const juce::MidiMessageSequence& sequence, const juce::File& file, double bpm);

    /** A folder inside the system's temporary folder that only this user can enter (created
        with owner-only rights when missing); an invalid File when none can be made. */
    juce::File getPrivateExportDirectory();

    /** "kavrol_sequence.mid" inside the private export folder (invalid File when there is none). */
    juce::File getSequenceExportFile();
}

// The free-function names used by the editor.
using MidiSequenceExporter::getSliceLengthInBeats;
using MidiSequenceExporter::createSequenceFromSteps;
using MidiSequenceExporter::exportSequenceToMidiFile;
