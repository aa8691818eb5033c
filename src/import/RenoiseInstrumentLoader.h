#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

#include "io/AudioFileDecoder.h"

// The first sample of a Renoise instrument, as described in its Instrument.xml.
struct RenoiseSampleInfo
{
    juce::String name;
    juce::String fileName;           // replaced by the archive entry name once the audio is decoded
    std::vector<int> sliceMarkers;   // marker positions in samples, in document order
    int loopStart = 0;
    int loopEnd = 0;
    juce::String loopMode;
};

// Imports a Renoise instrument (".xrni", a ZIP archive): the first sample's audio and
// its slice markers as normalised slice starts and ends. One loader serves one import;
// every failure returns false and leaves the reason in errorMessage.
class RenoiseInstrumentLoader
{
public:
    // Limits on what the archive may make us hold in memory. Sizes in an archive come
    // from outside (a ZIP bomb, a header claiming gigabytes), so an entry above its limit
    // fails like an unreadable entry and a sample above maxDecodedSamples (frames times
    // channels) fails like an undecodable one.
    static constexpr juce::int64 defaultMaxXmlBytes = (juce::int64) 64 * 1024 * 1024;
    static constexpr juce::int64 defaultMaxAudioEntryBytes = (juce::int64) 1024 * 1024 * 1024;
    static constexpr juce::int64 defaultMaxDecodedSamples = AudioFileDecoder::maxSampleValues;

    // The most bytes the framework's ZIP reader may take into memory for the directory
    // (it reads from the directory's start to the end of the file in one piece).
    static constexpr juce::int64 maxDirectorySpanBytes = (juce::int64) 4 * 1024 * 1024;

    RenoiseInstrumentLoader() = default;

    // True when a regular file begins like a ZIP archive and ends with the directory
    // record the framework's ZIP reader will find, naming a directory span of at most
    // maxDirectorySpanBytes. Reads the first bytes and at most the last megabyte; checked
    // before the archive is opened, since the reader takes in the whole file when it finds
    // no directory.
    static bool isPlausibleZipArchive (const juce::File& file);

    // True for an existing file with the extension ".xrni" (any case) whose ZIP
    // directory holds an entry ending in "Instrument.xml".
    static bool isRenoiseInstrument (const juce::File& file);

    // The whole import; on success sliceStarts, sliceEnds, audio, lengthInSamples,
    // sampleRate and sampleInfo hold the result.
    bool load (const juce::File& file);

    // The steps of load(); each sets errorMessage when it returns false.
    bool readInstrumentXml (juce::ZipFile& archive, juce::String& xmlText);
    bool parseSamplesXml (const juce::String& xmlText);
    bool loadSampleAudio (juce::ZipFile& archive);
    // True when the entry's first bytes claim more audio than the limits allow.
    static bool claimsTooMuchAudio (juce::ZipFile& archive, int entryIndex, const AudioFileDecoder::Limits& limits);
    void computeSlices();

    std::vector<double> sliceStarts;
    std::vector<double> sliceEnds;
    RenoiseSampleInfo sampleInfo;
    juce::AudioBuffer<float> audio;
    juce::int64 lengthInSamples = 0;
    double sampleRate = 44100.0;
    juce::String errorMessage;

    juce::int64 maxXmlBytes = defaultMaxXmlBytes;
    juce::int64 maxAudioEntryBytes = defaultMaxAudioEntryBytes;
    juce::int64 maxDecodedSamples = defaultMaxDecodedSamples;

    // Reads an archive entry completely into memory, at most maxBytes of it; false when
    // the entry cannot be opened or holds more than maxBytes. Nothing touches the disk.
    static bool readEntryIntoMemory (juce::ZipFile& archive, int entryIndex,
                                     juce::int64 maxBytes, juce::MemoryBlock& dest);

    // Converts text the way C's atoi does (leading blanks, optional sign, digits;
    // anything else 0), saturating at the int range instead of overflowing.
    static int parseCInteger (const juce::String& text) noexcept;
};
