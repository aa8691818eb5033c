/*
 * Decides whether an AIFF file is an OP-1 drum kit by finding "op-1" in its first bytes, and turns
 * the kit's JSON block into normalised slices. load resets all state, reads only the first
 * metadataRegionBytes, cuts out the outermost brace-balanced JSON block, screens it for invalid
 * UTF-8 and overlong numbers, then parses it into metadata. The frame count then comes from the
 * audio header alone. computeSlices runs last, because it scales the slot points by that
 * sampleCount, so metadata and sampleCount must both be filled before it.
 */
#include "import/OP1DrumKitLoader.h"
#include "import/RenoiseInstrumentLoader.h"
#include "io/UntrustedInput.h"

#include "io/AudioFileDecoder.h"

#include <cmath>
#include <limits>

namespace
{
    // A pipe or device named like a kit counts as missing: opening or reading it could
    // block for ever.
    bool isMissingOrFolder (const juce::File& file)
    {
        return ! UntrustedInput::isRegularFile (file);
    }
}

bool OP1DrumKitLoader::isOP1DrumKit (const juce::File& file)
{
    if (isMissingOrFolder (file))
        return false;

    const auto ext = file.getFileExtension().toLowerCase();

    if (ext != ".aif" && ext != ".aiff")
        return false;

    juce::FileInputStream in (file);

    if (! in.openedOk())
        return false;

    // Zero-filled, and the loop below keeps reading because a single read may return fewer bytes
    // than asked.
    char head[100] = {};
    int got = 0;

    while (got < (int) sizeof (head))
    {
        const int n = in.read (head + got, (int) sizeof (head) - got);

        if (n <= 0)
            break;

        got += n;
    }

    // A head of fewer than 50 bytes is refused; the scan below only looks at the bytes actually
    // read.
    if (got < 50)
        return false;

    // The bound i + 4 <= got keeps the four-character compare inside the bytes read.
    for (int i = 0; i + 4 <= got; ++i)
        if (head[i] == 'o' && head[i + 1] == 'p' && head[i + 2] == '-' && head[i + 3] == '1')
            return true;

    return false;
}

bool OP1DrumKitLoader::load (const juce::File& file)
{
    // Everything is cleared first, so a failed load leaves no slices or metadata from an earlier
    // call.
    sliceStarts.clear();
    sliceEnds.clear();
    metadata = {};
    sampleCount = 0;
    errorMessage.clear();

    if (isMissingOrFolder (file))
    {
        errorMessage = "File does not exist: " + file.getFullPathName();
        return false;
    }

    juce::MemoryBlock bytes;
    const auto size = file.getSize();

    juce::FileInputStream in (file);

    // Only the metadata region is read: the rest of the file is audio, which the decoder
    // reads when the sample is loaded. A loading thread asked to stop gives up here.
    if (size > maxFileBytes || ! in.openedOk() || juce::Thread::currentThreadShouldExit()
         || ! readMetadataRegion (in, bytes))
    {
        errorMessage = "Failed to read file: " + file.getFullPathName();
        return false;
    }

    juce::String jsonText;

    if (! extractMetadataJson (bytes, jsonText))
        return false;

    // Only jsonText is needed from here on, so the region buffer is freed before parsing.
    bytes.reset();

    if (! parseMetadataJson (jsonText))
        return false;

    // Only the header is read here (the audio is decoded elsewhere); its length is used
    // as a scale for the slice points and sizes nothing.
    AudioFileDecoder::Info info;

    if (! AudioFileDecoder::readInfo (file, {}, info))
    {
        errorMessage = "Failed to create audio reader for: " + file.getFullPathName();
        return false;
    }

    // This is the header's own claim; computeSlices yields no slices when it is not positive.
    sampleCount = info.claimedFrames;
    computeSlices();
    return true;
}

bool OP1DrumKitLoader::readMetadataRegion (juce::FileInputStream& in, juce::MemoryBlock& dest)
{
    // Sized for the whole region and then shrunk to what arrived.
    dest.setSize ((size_t) metadataRegionBytes);
    int got = 0;

    while (got < metadataRegionBytes)
    {
        const int n = in.read (static_cast<char*> (dest.getData()) + got, metadataRegionBytes - got);
        if (n <= 0)
            break;
        got += n;
    }

    dest.setSize ((size_t) got);
    // A stream that simply ends early is not a failure here; extractMetadataJson then refuses any
    // region shorter than metadataRegionBytes.
    return ! in.getStatus().failed();
}

bool OP1DrumKitLoader::extractMetadataJson (const juce::MemoryBlock& fileData, juce::String& jsonText)
{
    jsonText.clear();

    // Because this check guarantees the full region, the scans below can index up to
    // metadataRegionBytes - 1.
    if (fileData.getSize() < (size_t) metadataRegionBytes)
    {
        errorMessage = "File too small to contain OP1 metadata";
        return false;
    }

    const auto* bytes = static_cast<const char*> (fileData.getData());
    int open = -1;

    // The search for the opening brace starts at byte 50.
    for (int i = 50; i < metadataRegionBytes; ++i)
    {
        if (bytes[i] == '{')
        {
            open = i;
            break;
        }
    }

    if (open < 0)
    {
        errorMessage = "Could not find OP1 JSON start in file";
        return false;
    }

    int depth = 0;
    int close = -1;

    // The opening brace itself brings depth to 1, so a closing brace seen at depth 1 ends the
    // outermost object. For "{a{b}}", the inner '}' drops depth from 2 to 1 and the last '}'
    // closes. Braces inside JSON strings are counted too.
    for (int i = open; i < metadataRegionBytes; ++i)
    {
        if (bytes[i] == '{')
        {
            ++depth;
        }
        else if (bytes[i] == '}')
        {
            if (depth == 1)
            {
                close = i;
                break;
            }

            --depth;
        }
    }

    if (close < 0)
    {
        errorMessage = "Could not find OP1 JSON end in file";
        return false;
    }

    // The framework reads the text as UTF-8 without checking it: bytes that are not
    // UTF-8 could make its JSON parser read past the text.
    if (! UntrustedInput::isValidUtf8 (bytes + open, (size_t) (close - open + 1)))
    {
        errorMessage = "Failed to parse OP1 JSON: the text is not valid UTF-8";
        return false;
    }

    // The length close - open + 1 takes in both outer braces.
    jsonText = juce::String::fromUTF8 (bytes + open, close - open + 1);
    return true;
}

bool OP1DrumKitLoader::parseMetadataJson (const juce::String& jsonText)
{
    // The framework's JSON reader overflows on integers of 19 or more digits and on
    // exponents of 10 or more.
    if (UntrustedInput::hasOverlongNumber (jsonText))
    {
        errorMessage = "Failed to parse OP1 JSON: a number is too long";
        return false;
    }

    juce::var value;
    const auto result = juce::JSON::parse (jsonText, value);

    if (result.failed())
    {
        errorMessage = "Failed to parse OP1 JSON: " + result.getErrorMessage();
        return false;
    }

    if (! value.isObject())
    {
        errorMessage = "OP1 JSON is not an object";
        return false;
    }

    auto* object = value.getDynamicObject();

    if (object == nullptr)
    {
        errorMessage = "Failed to get JSON object";
        return false;
    }

    const auto& props = object->getProperties();

    // A missing key yields a void var, which toClampedInt turns into 0.
    metadata.drumVersion = toClampedInt (props["drum_version"]);
    metadata.octave = toClampedInt (props["octave"]);

    if (props.contains ("type"))  metadata.type = props["type"].toString();
    if (props.contains ("name"))  metadata.name = props["name"].toString();

    // Values are appended to each target, which load has already emptied; a value that is not an
    // array leaves its target untouched.
    readIntArray (props["pitch"], metadata.pitch);
    readIntArray (props["start"], metadata.start);
    readIntArray (props["end"], metadata.end);
    readIntArray (props["playmode"], metadata.playmode);
    readIntArray (props["reverse"], metadata.reverse);
    readIntArray (props["volume"], metadata.volume);

    // Of all the arrays, only start and end are required.
    if (metadata.start.empty() || metadata.end.empty())
    {
        errorMessage = "OP1 JSON missing start or end arrays";
        return false;
    }

    return true;
}

int OP1DrumKitLoader::toClampedInt (const juce::var& value) noexcept
{
    constexpr auto lo = (double) std::numeric_limits<int>::min();
    constexpr auto hi = (double) std::numeric_limits<int>::max();

    if (value.isInt())
        return (int) value;

    if (value.isInt64() || value.isDouble())
    {
        // An int64 goes through double before clamping, so 1e12 becomes 2147483647 and -2.7
        // truncates to -2.
        const auto d = value.isInt64() ? (double) (juce::int64) value : (double) value;

        if (! std::isfinite (d))
            return 0;

        return (int) juce::jlimit (lo, hi, std::trunc (d));
    }

    if (value.isBool())
        return (bool) value ? 1 : 0;

    // parseCInteger saturates at the int range, just as the numeric cases do.
    if (value.isString())
        return RenoiseInstrumentLoader::parseCInteger (value.toString());

    return 0;
}

void OP1DrumKitLoader::readIntArray (const juce::var& value, std::vector<int>& target)
{
    if (auto* array = value.getArray())
        for (const auto& element : *array)
            target.push_back (toClampedInt (element));
}

void OP1DrumKitLoader::computeSlices()
{
    sliceStarts.clear();
    sliceEnds.clear();

    // A length that is not positive (an unreadable or absurd header) gives no slices.
    if (sampleCount <= 0)
        return;

    const auto length = (double) sampleCount;
    // Only slots that have both a start and an end are used, so the longer array's extra entries
    // are ignored.
    const auto slots = juce::jmin (metadata.start.size(), metadata.end.size());
    // Because every s is at least 0, the first slot never matches this -1.
    juce::int64 previous = -1;

    for (size_t k = 0; k < slots; ++k)
    {
        // For example, a start of 4058000 gives round(1000) - 441 = 559; any negative result is
        // raised to 0.
        auto s = (juce::int64) std::round ((double) metadata.start[k] / 4058.0) - 441;

        if (s < 0)
            s = 0;

        // A slot with the same start as the slot just before it adds no slice. previous is updated
        // even for skipped slots.
        if (s != previous)
        {
            const auto e = (juce::int64) std::round ((double) metadata.end[k] / 4058.0) - 800;

            // With an end of 4058000, e = 1000 - 800 = 200, which is not past a start of 559, so
            // that slot is dropped.
            if (e > s)
            {
                sliceStarts.push_back ((double) s / length);
                sliceEnds.push_back ((double) e / length);
            }
        }

        previous = s;
    }
}
