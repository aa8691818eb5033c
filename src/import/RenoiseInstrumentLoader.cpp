#include "import/RenoiseInstrumentLoader.h"
#include "io/UntrustedInput.h"

#include "io/AudioFileDecoder.h"

#include <limits>
#include <new>

namespace
{
    // A pipe or device named like an instrument counts as missing: opening or reading
    // it could block for ever.
    bool isMissingOrFolder (const juce::File& file)
    {
        return ! UntrustedInput::isRegularFile (file);
    }

    // Element names are compared without regard to case.
    juce::XmlElement* findChildNamed (const juce::XmlElement& parent, const char* name)
    {
        for (auto* child : parent.getChildIterator())
            if (child->isTextElement() == false && child->getTagName().equalsIgnoreCase (name))
                return child;

        return nullptr;
    }

    bool isInstrumentXmlName (const juce::String& name)
    {
        return name.endsWithIgnoreCase ("Instrument.xml");
    }

    // Index of the first archive entry whose name passes the test, or -1.
    int findFirstEntry (juce::ZipFile& archive, bool (*matches) (const juce::String&))
    {
        for (int i = 0; i < archive.getNumEntries(); ++i)
            if (auto* entry = archive.getEntry (i); entry != nullptr && matches (entry->filename))
                return i;

        return -1;
    }

    bool isAudioEntryName (const juce::String& name)
    {
        if (name.endsWithIgnoreCase (".xml"))
            return false;

        if (name.contains ("SampleData"))
            return true;

        for (auto* ext : { ".wav", ".flac", ".aiff", ".aif", ".ogg", ".mp3" })
            if (name.endsWithIgnoreCase (ext))
                return true;

        return false;
    }
}

//==============================================================================
bool RenoiseInstrumentLoader::isRenoiseInstrument (const juce::File& file)
{
    if (isMissingOrFolder (file))
        return false;

    if (file.getFileExtension().toLowerCase() != ".xrni" || ! isPlausibleZipArchive (file))
        return false;

    juce::ZipFile archive (file);
    return findFirstEntry (archive, isInstrumentXmlName) >= 0;
}

bool RenoiseInstrumentLoader::isPlausibleZipArchive (const juce::File& file)
{
    constexpr juce::uint32 endRecordSignature = 0x06054b50;
    constexpr juce::uint32 directoryEntrySignature = 0x02014b50;
    constexpr juce::int64 endRecordBytes = 22;
    constexpr juce::int64 searchedBytes = 1048576;   // how far back the framework looks

    if (! UntrustedInput::isRegularFile (file))
        return false;

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;

    const auto total = in.getTotalLength();
    if (total < endRecordBytes)
        return false;

    // A local entry header, or the end record of an empty archive.
    char head[4] = {};
    if (in.read (head, 4) != 4 || head[0] != 'P' || head[1] != 'K'
        || ! ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6)))
        return false;

    const auto tailStart = juce::jmax ((juce::int64) 0, total - searchedBytes - endRecordBytes);
    juce::MemoryBlock tail ((size_t) (total - tailStart));
    if (! in.setPosition (tailStart) || in.read (tail.getData(), (int) tail.getSize()) != (int) tail.getSize())
        return false;

    const auto* bytes = static_cast<const juce::uint8*> (tail.getData());
    const auto tailInt = [&] (juce::int64 position)
    {
        juce::uint32 value = 0;
        for (int k = 3; k >= 0; --k)
        {
            const auto p = position + k - tailStart;
            value = (value << 8) | (p >= 0 && p < (juce::int64) tail.getSize() ? bytes[p] : 0u);
        }
        return value;
    };

    // The framework's search: windows of 22 bytes from the end backwards, the lowest
    // match within the first window that has one. Below a megabyte the whole file is
    // in reach anyway.
    juce::int64 record = -1;
    const auto lowest = juce::jmax ((juce::int64) 0, total - searchedBytes);

    for (auto pos = total; pos > lowest && record < 0;)
    {
        const auto start = juce::jmax ((juce::int64) 0, pos - endRecordBytes);
        for (juce::int64 i = 0; i < endRecordBytes && record < 0; ++i)
            if (tailInt (start + i) == endRecordSignature)
                record = start + i;
        pos = start;
    }

    if (record < 0 || record + endRecordBytes > total)
        return false;

    auto offset = (juce::int64) tailInt (record + 16);

    const auto fileInt = [&in] (juce::int64 position) -> juce::uint32
    {
        return in.setPosition (position) ? (juce::uint32) in.readInt() : 0u;
    };

    if (offset >= 4 && fileInt (offset) != directoryEntrySignature && fileInt (offset - 4) == directoryEntrySignature)
        offset -= 4;

    return offset < total && total - offset <= maxDirectorySpanBytes;
}

bool RenoiseInstrumentLoader::load (const juce::File& file)
{
    sliceStarts.clear();
    sliceEnds.clear();
    sampleInfo = {};
    audio.setSize (0, 0);
    lengthInSamples = 0;
    sampleRate = 44100.0;
    errorMessage.clear();

    if (isMissingOrFolder (file))
    {
        errorMessage = "File does not exist: " + file.getFullPathName();
        return false;
    }

    if (! isPlausibleZipArchive (file))
    {
        errorMessage = "Failed to open as ZIP archive: " + file.getFullPathName();
        return false;
    }

    juce::ZipFile archive (file);

    if (archive.getNumEntries() <= 0)
    {
        errorMessage = "Failed to open as ZIP archive: " + file.getFullPathName();
        return false;
    }

    juce::String xmlText;

    if (! readInstrumentXml (archive, xmlText)
         || ! parseSamplesXml (xmlText)
         || ! loadSampleAudio (archive))
        return false;

    computeSlices();
    return true;
}

//==============================================================================
bool RenoiseInstrumentLoader::readEntryIntoMemory (juce::ZipFile& archive, int entryIndex,
                                                   juce::int64 maxBytes, juce::MemoryBlock& dest)
{
    dest.reset();

    std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (entryIndex));

    if (stream == nullptr)
        return false;

    // The declared size is only a claim: the entry is read until it ends or passes the limit.
    return UntrustedInput::readStreamWithCap (*stream, maxBytes, dest);
}

int RenoiseInstrumentLoader::parseCInteger (const juce::String& text) noexcept
{
    auto p = text.getCharPointer();

    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }

    constexpr juce::int64 limit = (juce::int64) std::numeric_limits<int>::max() + 1;
    juce::int64 value = 0;

    while (*p >= '0' && *p <= '9')
    {
        value = juce::jmin (limit, value * 10 + (juce::int64) (*p - '0'));
        ++p;
    }

    if (negative)
        value = -value;

    return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                               (juce::int64) std::numeric_limits<int>::max(), value);
}

//==============================================================================
bool RenoiseInstrumentLoader::readInstrumentXml (juce::ZipFile& archive, juce::String& xmlText)
{
    xmlText.clear();

    const int index = findFirstEntry (archive, isInstrumentXmlName);

    if (index < 0)
    {
        errorMessage = "Instrument.xml not found in archive";
        return false;
    }

    juce::MemoryBlock data;

    if (! readEntryIntoMemory (archive, index, maxXmlBytes, data))
    {
        errorMessage = "Failed to read Instrument.xml from archive";
        return false;
    }

    // Text that is not UTF-8 would be read past its end by the framework's string functions.
    const auto* text = static_cast<const char*> (data.getData());
    const bool utf16 = data.getSize() >= 2 && (((juce::uint8) text[0] == 0xff && (juce::uint8) text[1] == 0xfe)
                                               || ((juce::uint8) text[0] == 0xfe && (juce::uint8) text[1] == 0xff));

    if (! utf16 && ! UntrustedInput::isValidUtf8 (text, data.getSize()))
    {
        errorMessage = "Failed to read Instrument.xml from archive";
        return false;
    }

    xmlText = juce::String::createStringFromData (data.getData(), (int) data.getSize());

    if (xmlText.isEmpty())
    {
        errorMessage = "Instrument.xml is empty";
        return false;
    }

    return true;
}

bool RenoiseInstrumentLoader::parseSamplesXml (const juce::String& xmlText)
{
    int start = xmlText.indexOf ("<Samples>");

    if (start < 0)
        start = xmlText.indexOf ("<Samples");

    if (start < 0)
    {
        errorMessage = "Could not find <Samples> section in XML";
        return false;
    }

    const int end = xmlText.indexOf ("</Samples>");

    if (end < 0)
    {
        errorMessage = "Could not find </Samples> end tag in XML";
        return false;
    }

    // A closing tag in front of the opening one leaves nothing to parse.
    const auto section = end + 10 > start ? xmlText.substring (start, end + 10) : juce::String();
    // Parsed as outside text: a section nested too deep for the recursive parser is
    // refused like any unparsable one.
    auto root = UntrustedInput::parseXml (section);

    if (root == nullptr)
    {
        errorMessage = "Failed to parse Samples XML";
        return false;
    }

    auto* sample = findChildNamed (*root, "Sample");

    if (sample == nullptr)
    {
        errorMessage = "No Sample element found in Samples";
        return false;
    }

    if (auto* e = findChildNamed (*sample, "Name"))       sampleInfo.name = e->getAllSubText();
    if (auto* e = findChildNamed (*sample, "FileName"))   sampleInfo.fileName = e->getAllSubText();
    if (auto* e = findChildNamed (*sample, "LoopMode"))   sampleInfo.loopMode = e->getAllSubText();
    if (auto* e = findChildNamed (*sample, "LoopStart"))  sampleInfo.loopStart = parseCInteger (e->getAllSubText());
    if (auto* e = findChildNamed (*sample, "LoopEnd"))    sampleInfo.loopEnd = parseCInteger (e->getAllSubText());

    auto* markers = findChildNamed (*sample, "SliceMarkers");

    if (markers == nullptr)
    {
        errorMessage = "No SliceMarkers element found";
        return false;
    }

    sampleInfo.sliceMarkers.clear();

    for (auto* marker : markers->getChildIterator())
    {
        if (marker->isTextElement() || ! marker->getTagName().equalsIgnoreCase ("SliceMarker"))
            continue;

        if (auto* position = findChildNamed (*marker, "SamplePosition"))
            sampleInfo.sliceMarkers.push_back (parseCInteger (position->getAllSubText()));
    }

    if (sampleInfo.sliceMarkers.size() < 2)
    {
        errorMessage = "Not enough slice markers (need at least 2, found "
                        + juce::String ((int) sampleInfo.sliceMarkers.size()) + ")";
        return false;
    }

    return true;
}

bool RenoiseInstrumentLoader::claimsTooMuchAudio (juce::ZipFile& archive, int entryIndex,
                                                  const AudioFileDecoder::Limits& limits)
{
    std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (entryIndex));
    if (stream == nullptr)
        return false;   // the whole read fails the same way

    constexpr int headBytes = 1 << 16;
    juce::HeapBlock<char> head (headBytes);
    int got = 0;
    while (got < headBytes)
    {
        const int n = stream->read (head.get() + got, headBytes - got);
        if (n <= 0)
            break;
        got += n;
    }

    return AudioFileDecoder::headClaimsBeyondLimits (head.get(), (size_t) got, limits);
}

bool RenoiseInstrumentLoader::loadSampleAudio (juce::ZipFile& archive)
{
    const int index = findFirstEntry (archive, isAudioEntryName);

    if (index < 0)
    {
        errorMessage = "No audio sample found in archive";
        return false;
    }

    const juce::String entryName = archive.getEntry (index)->filename;

    const auto decodeFailed = [this, &entryName]
    {
        errorMessage = "Failed to decode audio sample: " + entryName;
        return false;
    };

    // The entry name is never used to pick the format (nor as a path): the data decides.
    // A header claiming more than the entry holds fails like undecodable data.
    AudioFileDecoder::Limits limits;
    limits.maxFramesPerChannel = std::numeric_limits<int>::max();
    limits.maxTotalSamples = maxDecodedSamples;

    // A few kilobytes of an entry can inflate to gigabytes: a header claiming more audio
    // than the limits allow is refused before the decoder is started.
    if (claimsTooMuchAudio (archive, index, limits))
        return decodeFailed();

    // The entry is decoded as it is inflated: its bytes are never held whole, so memory
    // holds little more than the decoded audio whatever the entry is. An entry declaring
    // more bytes than the limit is refused unread; none past its declared size is read.
    std::unique_ptr<juce::InputStream> stream (archive.createStreamForEntry (index));
    const auto declaredBytes = archive.getEntry (index)->uncompressedSize;

    if (stream == nullptr || declaredBytes > maxAudioEntryBytes)
    {
        errorMessage = "Failed to read audio sample from archive";
        return false;
    }

    juce::AudioBuffer<float> decoded;
    double rate = 0.0;
    const bool ok = AudioFileDecoder::decodeStream (*stream, declaredBytes, limits, decoded, rate);
    stream.reset();

    if (! ok)
        return decodeFailed();

    audio = std::move (decoded);
    const auto frames = (juce::int64) audio.getNumSamples();
    sampleRate = rate;
    lengthInSamples = frames;
    sampleInfo.fileName = entryName;
    return true;
}

void RenoiseInstrumentLoader::computeSlices()
{
    sliceStarts.clear();
    sliceEnds.clear();

    const auto& markers = sampleInfo.sliceMarkers;
    const auto n = markers.size();

    if (lengthInSamples == 0 || n < 2)
        return;

    const auto length = (double) lengthInSamples;

    for (size_t i = 1; i < n; ++i)
    {
        sliceStarts.push_back ((double) markers[i - 1] / length);
        sliceEnds.push_back ((double) markers[i] / length);
    }

    sliceStarts.push_back ((double) markers[n - 1] / length);
    sliceEnds.push_back (1.0);
}
