#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// The JSON block of an OP-1 drum kit.
struct OP1DrumKitData
{
    int drumVersion = 0;
    juce::String type;
    juce::String name;
    int octave = 0;
    std::vector<int> pitch;
    std::vector<int> start;
    std::vector<int> end;
    std::vector<int> playmode;
    std::vector<int> reverse;
    std::vector<int> volume;
};

// Reads the slot points of an OP-1 drum kit (an AIFF file with a JSON block in its
// first 8000 bytes) and turns them into normalised slice starts and ends. The audio
// itself is decoded elsewhere. One loader serves one import; every failure returns
// false and leaves the reason in errorMessage.
class OP1DrumKitLoader
{
public:
    // Size of the file's head that holds the JSON block.
    static constexpr int metadataRegionBytes = 8000;
    // Largest kit file accepted; a larger file fails as unreadable. Only its first
    // metadataRegionBytes are read into memory.
    static constexpr juce::int64 defaultMaxFileBytes = (juce::int64) 512 * 1024 * 1024;

    OP1DrumKitLoader() = default;

    // True for an existing ".aif"/".aiff" file (any case) whose first 100 bytes
    // (at least 50 of them) contain "op-1".
    static bool isOP1DrumKit (const juce::File& file);

    // The whole import; on success sliceStarts, sliceEnds, metadata and sampleCount
    // hold the result.
    bool load (const juce::File& file);

    // The steps of load(). readMetadataRegion reads the first metadataRegionBytes of the
    // stream (fewer when it ends sooner); false on a read error.
    static bool readMetadataRegion (juce::FileInputStream& in, juce::MemoryBlock& dest);
    bool extractMetadataJson (const juce::MemoryBlock& fileData, juce::String& jsonText);
    bool parseMetadataJson (const juce::String& jsonText);
    static void readIntArray (const juce::var& value, std::vector<int>& target);
    void computeSlices();

    std::vector<double> sliceStarts;
    std::vector<double> sliceEnds;
    OP1DrumKitData metadata;
    juce::int64 sampleCount = 0;
    juce::String errorMessage;

    juce::int64 maxFileBytes = defaultMaxFileBytes;

    // A JSON value as an int: numbers truncated toward zero and saturated at the int
    // range (non-finite gives 0), numeric text as C's atoi reads it, anything else 0.
    static int toClampedInt (const juce::var& value) noexcept;
};
