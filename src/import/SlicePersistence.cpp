#include "import/SlicePersistence.h"
#include "io/ByteRelay.h"
#include "io/UntrustedInput.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace
{
    const juce::String slicePositionsKey ("slicePositions");
    const juce::String parameterStateKey ("parameterState");
    const juce::String customSettingsKey ("customSettings");

    // MD5 (RFC 1321), fed block by block so that a long file can be abandoned
    // part-way when the loading thread is asked to stop.
    class Md5Hasher
    {
    public:
        void update (const juce::uint8* data, size_t size)
        {
            totalBytes += size;

            if (bufferUsed == 0)
            {
                for (; size >= 64; data += 64, size -= 64)
                    processBlock (data);
            }

            while (size > 0)
            {
                const auto n = juce::jmin (size, (size_t) 64 - bufferUsed);
                std::memcpy (buffer + bufferUsed, data, n);
                bufferUsed += n;
                data += n;
                size -= n;

                if (bufferUsed == 64)
                {
                    processBlock (buffer);
                    bufferUsed = 0;
                }
            }
        }

        juce::String finishAsHex()
        {
            const juce::uint64 bitLength = (juce::uint64) totalBytes * 8;
            const juce::uint8 padStart = 0x80;
            const juce::uint8 zero = 0;

            update (&padStart, 1);

            while (bufferUsed != 56)
                update (&zero, 1);

            juce::uint8 lengthBytes[8];
            for (int i = 0; i < 8; ++i)
                lengthBytes[i] = (juce::uint8) (bitLength >> (8 * i));

            update (lengthBytes, 8);

            static const char* hexDigits = "0123456789abcdef";
            juce::String hex;
            hex.preallocateBytes (33);

            for (auto word : state)
                for (int i = 0; i < 4; ++i)
                {
                    const auto byte = (word >> (8 * i)) & 0xff;
                    hex << hexDigits[byte >> 4] << hexDigits[byte & 15];
                }

            return hex;
        }

    private:
        static juce::uint32 rotateLeft (juce::uint32 x, int c) noexcept { return (x << c) | (x >> (32 - c)); }

        void processBlock (const juce::uint8* block) noexcept
        {
            static constexpr int shifts[64] = {
                7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20, 5,  9, 14, 20,
                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21 };

            static constexpr juce::uint32 constants[64] = {
                0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
                0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
                0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
                0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
                0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
                0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
                0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
                0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391 };

            juce::uint32 m[16];
            for (int i = 0; i < 16; ++i)
                m[i] = (juce::uint32) block[i * 4] | ((juce::uint32) block[i * 4 + 1] << 8)
                     | ((juce::uint32) block[i * 4 + 2] << 16) | ((juce::uint32) block[i * 4 + 3] << 24);

            auto a = state[0], b = state[1], c = state[2], d = state[3];

            // One step of a round: rotate the four words and mix in one message word.
            auto step = [&] (juce::uint32 f, int i, int g)
            {
                f += a + constants[i] + m[g];
                a = d;
                d = c;
                c = b;
                b += rotateLeft (f, shifts[i]);
            };

            for (int i = 0; i < 16; ++i)  step ((b & c) | (~b & d), i, i);
            for (int i = 16; i < 32; ++i) step ((d & b) | (~d & c), i, (5 * i + 1) & 15);
            for (int i = 32; i < 48; ++i) step (b ^ c ^ d, i, (3 * i + 5) & 15);
            for (int i = 48; i < 64; ++i) step (c ^ (b | ~d), i, (7 * i) & 15);

            state[0] += a;
            state[1] += b;
            state[2] += c;
            state[3] += d;
        }

        juce::uint32 state[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
        juce::uint8 buffer[64] = {};
        size_t bufferUsed = 0;
        juce::uint64 totalBytes = 0;
    };

    // A double as the nearest float; values beyond the float range become infinities
    // (as the hardware conversion gives) without relying on an out-of-range cast.
    float narrowToFloat (double value) noexcept
    {
        constexpr auto maxFloat = (double) std::numeric_limits<float>::max();

        if (value > maxFloat)
            return std::numeric_limits<float>::infinity();

        if (value < -maxFloat)
            return -std::numeric_limits<float>::infinity();

        return (float) value;
    }

    // Slice-data files lie in a folder any program of the user can write; nothing
    // written by this program comes near this size.
    constexpr juce::int64 maxSliceFileBytes = (juce::int64) 4 * 1024 * 1024;

    const char* const propertiesTag = "PROPERTIES";
    const char* const valueTag = "VALUE";
    const char* const nameAttribute = "name";
    const char* const valueAttribute = "val";

    // The values a slice-data file holds for the keys this program uses and, for a write
    // (which keeps the other keys of the file), for the first few other keys, in the order
    // the file gives them. A file can hold any number of keys; only these are ever looked
    // up and kept, so reading costs the same whatever junk a file carries.
    struct SliceFileValues
    {
        explicit SliceFileValues (bool keepOtherKeys) : keepOthers (keepOtherKeys)
        {
            entries.reserve (knownKeys.size() + (keepOthers ? (size_t) maxOtherKeys : 0));
        }

        // Where the value of a key goes (a later value of the same key replaces an earlier
        // one, as in the framework's reader), or nullptr when the key is not kept.
        juce::String* slotFor (const juce::String& key)
        {
            for (auto& entry : entries)
                if (entry.first == key)
                    return &entry.second;

            const bool known = std::any_of (knownKeys.begin(), knownKeys.end(),
                                            [&key] (const juce::String* k) { return key == *k; });

            if (! known && (! keepOthers || otherKeys >= maxOtherKeys))
                return nullptr;

            if (! known)
                ++otherKeys;

            entries.emplace_back (key, juce::String());
            return &entries.back().second;
        }

        // The value of a key, or an empty text when the file has none.
        juce::String operator[] (const juce::String& key) const
        {
            for (const auto& entry : entries)
                if (entry.first == key)
                    return entry.second;

            return {};
        }

        // Sets a known key (one that is always kept).
        void set (const juce::String& key, const juce::String& value) { *slotFor (key) = value; }

        static constexpr int maxOtherKeys = 64;
        static inline const std::array<const juce::String*, 3> knownKeys { &slicePositionsKey, &parameterStateKey, &customSettingsKey };

        std::vector<std::pair<juce::String, juce::String>> entries;
        int otherKeys = 0;
        bool keepOthers;
    };

    using StopQuery = std::function<bool()>;

    bool stopRequested (const StopQuery& shouldStop)
    {
        return shouldStop != nullptr && shouldStop();
    }

    // Key and value pairs of the framework's binary properties form: "PROP", a 32-bit
    // little-endian count, then each key and value as UTF-8 ending in a zero byte. False
    // when the form is broken (text that is not UTF-8, a count beyond the file) or when
    // the reading thread is asked to stop.
    bool readBinaryProperties (const char* data, size_t size, SliceFileValues& values, const StopQuery& shouldStop)
    {
        if (size < 8)
            return false;

        const auto count = (juce::int32) juce::ByteOrder::littleEndianInt (data + 4);
        size_t pos = 8;

        // The next zero-ended text: its start and length; false when it is not UTF-8.
        const auto nextText = [&] (const char*& start, size_t& length)
        {
            start = data + pos;
            const auto* zero = static_cast<const char*> (std::memchr (start, 0, size - pos));
            length = zero != nullptr ? (size_t) (zero - start) : size - pos;
            pos = juce::jmin (size, pos + length + 1);
            return UntrustedInput::isValidUtf8 (start, length);
        };

        for (juce::int32 i = 0; i < count && pos < size; ++i)
        {
            if (stopRequested (shouldStop))
                return false;

            const char* keyStart = nullptr;
            const char* valueStart = nullptr;
            size_t keyLength = 0, valueLength = 0;

            if (! nextText (keyStart, keyLength) || ! nextText (valueStart, valueLength))
                return false;

            if (keyLength == 0)
                continue;

            if (auto* slot = values.slotFor (juce::String::fromUTF8 (keyStart, (int) keyLength)))
                *slot = juce::String::fromUTF8 (valueStart, (int) valueLength);
        }

        return true;
    }

    // Reads a slice-data file into key and value pairs exactly as the framework's
    // properties file reads its XML form (a "PROPERTIES" root with one "VALUE" element per
    // key, holding the value as a child element or in its "val" attribute), through the
    // guarded XML reader. False when the file is missing or cannot be read safely; the
    // caller then treats it as holding nothing.
    // An element as text without line breaks. The framework's single-line form cannot be
    // used on a file's contents: it crashes on an element whose text is followed by an
    // element that has children of its own. An empty line break and no wrapping give the
    // same markup with only spacing between elements added, which reading ignores.
    juce::String compactText (const juce::XmlElement& element)
    {
        auto format = juce::XmlElement::TextFormat().withoutHeader();
        format.newLineChars = "";
        format.lineWrapLength = std::numeric_limits<int>::max();
        return element.toString (format);
    }

    bool readProperties (const juce::File& file, SliceFileValues& values, const StopQuery& shouldStop)
    {
        juce::MemoryBlock bytes;

        if (! UntrustedInput::readFileWithCap (file, maxSliceFileBytes, bytes))
            return false;

        const auto* data = static_cast<const char*> (bytes.getData());
        const auto size = bytes.getSize();

        if (size >= 4 && std::memcmp (data, "PROP", 4) == 0)
            return readBinaryProperties (data, size, values, shouldStop);

        // The compressed binary form is never written by this program.
        if (size >= 4 && std::memcmp (data, "CPRP", 4) == 0)
            return false;

        auto doc = UntrustedInput::parseXml (data, size, (size_t) maxSliceFileBytes);

        if (doc == nullptr || ! doc->getTagName().equalsIgnoreCase (propertiesTag))
            return false;

        for (auto* e : doc->getChildIterator())
        {
            if (stopRequested (shouldStop))
                return false;

            if (e->isTextElement() || ! e->getTagName().equalsIgnoreCase (valueTag))
                continue;

            const auto name = e->getStringAttribute (nameAttribute);

            if (name.isEmpty())
                continue;

            auto* slot = values.slotFor (name);

            if (slot == nullptr)
                continue;

            const juce::XmlElement* child = nullptr;

            for (auto* c : e->getChildIterator())
                if (! c->isTextElement())
                {
                    child = c;
                    break;
                }

            *slot = child != nullptr ? compactText (*child) : e->getStringAttribute (valueAttribute);
        }

        return true;
    }

    // Writes the pairs in the framework's XML properties form, so that every build that
    // reads slice-data files reads these: a value that is XML becomes a child element,
    // any other value the "val" attribute.
    bool writeProperties (const juce::File& file, const SliceFileValues& values)
    {
        juce::XmlElement doc (propertiesTag);

        for (const auto& [key, value] : values.entries)
        {
            auto* e = doc.createNewChildElement (valueTag);
            e->setAttribute (nameAttribute, key);

            if (auto child = UntrustedInput::parseXml (value))
                e->addChildElement (child.release());
            else
                e->setAttribute (valueAttribute, value);
        }

        // Written to a temporary file beside the target and renamed over it, so an
        // interrupted write never leaves half a file.
        return doc.writeTo (file, {});
    }

    bool readTree (const SliceFileValues& props, const juce::String& key, juce::ValueTree& target)
    {
        const auto text = props[key];

        if (text.isEmpty())
            return false;

        if (auto xml = UntrustedInput::parseXml (text))
        {
            target = juce::ValueTree::fromXml (*xml);
            return true;
        }

        return false;
    }

    // The MD5 of a file's bytes: first those a relay passes on (when there is one), then
    // the rest read from the file. Empty when it cannot be read or is stopped.
    juce::String hashFileFrom (const juce::File& file, const std::function<bool()>& shouldStop, ByteRelay* relay)
    {
        // A pipe or device named like a sample would block the open or never end.
        if (! UntrustedInput::isRegularFile (file))
            return {};

        juce::FileInputStream stream (file);

        if (! stream.openedOk())
            return {};

        Md5Hasher hasher;

        if (relay != nullptr)
        {
            juce::int64 reached = 0;
            if (! relay->drain ([&hasher] (const juce::uint8* data, size_t size) { hasher.update (data, size); },
                                shouldStop, reached))
                return {};

            if (reached > 0 && ! stream.setPosition (reached))
                return {};
        }

        juce::HeapBlock<juce::uint8> chunk (1 << 16);

        for (;;)
        {
            // Hashing a long file takes a while: a loading thread that is asked to stop
            // gives up here rather than finishing the whole file.
            if (shouldStop != nullptr && shouldStop())
                return {};

            const auto bytesRead = stream.read (chunk, 1 << 16);

            // A read error ends the data just like the end of the file would, so its
            // digest would not describe the file's content.
            if (stream.getStatus().failed())
                return {};

            if (bytesRead <= 0)
                break;

            hasher.update (chunk, (size_t) bytesRead);
        }

        return hasher.finishAsHex();
    }
}

SlicePersistence::~SlicePersistence()
{
    stopTimer();

    if (isSavePending())
        saveNow();
}

juce::String SlicePersistence::computeContentKey (const juce::File& file)
{
    return computeContentKey (file, [] { return juce::Thread::currentThreadShouldExit(); });
}

juce::String SlicePersistence::computeContentKey (const juce::File& file, const std::function<bool()>& shouldStop)
{
    return hashFileFrom (file, shouldStop, nullptr);
}

juce::String SlicePersistence::computeContentKey (const juce::File& file, const std::function<bool()>& shouldStop,
                                                  ByteRelay& relay)
{
    return hashFileFrom (file, shouldStop, &relay);
}

namespace
{
// Says once per folder that slice data cannot be kept there: every lookup and every save
// meets the same folder again, from the message thread and the loading thread.
void reportUnusableSliceFolder (const juce::File& folder)
{
    static std::mutex mutex;
    static juce::String reported;

    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (reported == folder.getFullPathName())
            return;
        reported = folder.getFullPathName();
    }

    juce::Logger::writeToLog ("KAVROL: the slice-data folder "
                              + (folder == juce::File() ? juce::String ("(no application-data folder is known)")
                                                        : folder.getFullPathName())
                              + " cannot be created (something else may be in its place): slices and per-sample "
                                "settings are not remembered.");
}

// The folder, created when missing (with its parents); reported when that fails.
juce::File madeOrReported (const juce::File& folder)
{
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        reportUnusableSliceFolder (folder);
    return folder;
}
} // namespace

juce::File SlicePersistence::getSliceDirectory()
{
    auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("KAVROL_SLICE_DIR", {});

    if (fromEnvironment.isNotEmpty())
        return madeOrReported (juce::File::getCurrentWorkingDirectory().getChildFile (fromEnvironment));

    // Never a folder relative to wherever the program was started from: when the
    // application-data folder cannot hold the slice data, nothing is kept.
    const auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);

    if (appData == juce::File())
    {
        reportUnusableSliceFolder ({});
        return {};
    }

    return madeOrReported (appData.getChildFile ("KAVROL").getChildFile ("slices"));
}

juce::File SlicePersistence::getSliceFile (const juce::String& contentKey)
{
    const auto dir = getSliceDirectory();
    return dir == juce::File() ? juce::File() : dir.getChildFile (contentKey + ".xml");
}

juce::PropertiesFile::Options SlicePersistence::createStorageOptions()
{
    juce::PropertiesFile::Options options;
    options.filenameSuffix = ".xml";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.processLock = nullptr;
    return options;
}

bool SlicePersistence::loadSliceData (const juce::String& contentKey, PersistedSliceData& data)
{
    return loadSliceData (contentKey, data, [] { return juce::Thread::currentThreadShouldExit(); });
}

bool SlicePersistence::loadSliceData (const juce::String& contentKey, PersistedSliceData& data,
                                      const std::function<bool()>& shouldStop)
{
    if (contentKey.isEmpty())
        return false;

    auto file = getSliceFile (contentKey);

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return false;

    SliceFileValues props (false);

    if (! readProperties (file, props, shouldStop))
        return false;

    // Everything is read before the record changes, so a stop leaves it as it was.
    std::optional<std::vector<float>> positions;
    const auto positionsText = props[slicePositionsKey];

    if (positionsText.isNotEmpty())
    {
        juce::StringArray pieces;
        pieces.addTokens (positionsText, ",", {});

        // Taken as stored: no range check, sorting or deduplication here (the engine
        // leaves out boundaries it cannot use when they are installed).
        if (pieces.size() >= 2)
        {
            positions.emplace();
            positions->reserve ((size_t) pieces.size());

            for (auto& piece : pieces)
            {
                if ((positions->size() & 1023) == 1023 && stopRequested (shouldStop))
                    return false;

                positions->push_back (narrowToFloat (UntrustedInput::readDouble (piece)));
            }
        }
    }

    juce::ValueTree parameterState, customSettings;
    const bool foundParameterState = readTree (props, parameterStateKey, parameterState);
    const bool foundCustomSettings = readTree (props, customSettingsKey, customSettings);

    if (stopRequested (shouldStop))
        return false;

    if (positions.has_value())
        data.slicePositions = std::move (*positions);

    if (foundParameterState)
        data.parameterState = parameterState;

    if (foundCustomSettings)
        data.customSettings = customSettings;

    return positions.has_value() || foundParameterState || foundCustomSettings;
}

juce::String SlicePersistence::positionsToText (const std::vector<float>& positions)
{
    juce::StringArray parts;

    for (auto p : positions)
        parts.add (juce::String ((double) p, 6));

    return parts.joinIntoString (",");
}

void SlicePersistence::scheduleSave (const juce::String& contentKey,
                                     const std::vector<float>& positions,
                                     const juce::ValueTree& parameterState,
                                     const juce::ValueTree& customSettings)
{
    if (contentKey.isEmpty())
        return;

    bool otherKeyPending = false;

    {
        std::lock_guard<std::mutex> lock (pendingMutex);
        otherKeyPending = hasPendingSave && pendingKey.isNotEmpty() && pendingKey != contentKey;
    }

    // Edits made to one sample just before moving on to the next must not be lost.
    if (otherKeyPending)
        saveNow();

    {
        std::lock_guard<std::mutex> lock (pendingMutex);

        if (! hasPendingSave)
            pendingSinceMs = juce::Time::getMillisecondCounter();

        pendingKey = contentKey;
        pendingPositions = positions;
        pendingParameterState = parameterState.isValid() ? parameterState.createCopy() : juce::ValueTree();
        pendingCustomSettings = customSettings.isValid() ? customSettings.createCopy() : juce::ValueTree();
        hasPendingSave = true;
    }

    restartDebounceTimer();
}

void SlicePersistence::restartDebounceTimer()
{
    juce::uint32 since;

    {
        std::lock_guard<std::mutex> lock (pendingMutex);
        since = pendingSinceMs;
    }

    // A steady stream of changes keeps restarting the debounce; the pending save is
    // still written once it has waited a few delays.
    const auto elapsed = (juce::int64) (juce::Time::getMillisecondCounter() - since);
    const auto maxWait = (juce::int64) debounceMs * maxPendingWaitInDebounces;
    const auto delay = juce::jlimit ((juce::int64) 1, (juce::int64) debounceMs, maxWait - elapsed);

    stopTimer();
    startTimer ((int) delay);
}

void SlicePersistence::setDebounceMs (int milliseconds)
{
    debounceMs = juce::jmax (minimumDebounceMs, milliseconds);
}

bool SlicePersistence::isSavePending() const
{
    std::lock_guard<std::mutex> lock (pendingMutex);
    return hasPendingSave;
}

bool SlicePersistence::saveNow()
{
    stopTimer();

    juce::String key;
    std::vector<float> positions;
    juce::ValueTree parameterState, customSettings;

    {
        std::lock_guard<std::mutex> lock (pendingMutex);

        if (! hasPendingSave || pendingKey.isEmpty())
            return false;

        key = pendingKey;
        positions = std::move (pendingPositions);
        parameterState = pendingParameterState;
        customSettings = pendingCustomSettings;

        pendingKey = {};
        pendingPositions.clear();
        pendingParameterState = {};
        pendingCustomSettings = {};
        hasPendingSave = false;
    }

    // The folder is made (or found unusable) by the lookup.
    const auto file = getSliceFile (key);
    bool written = false;

    if (file != juce::File())
    {
        // Keys this write does not set keep the values already in the file; of other
        // keys only the first few are kept, and a file that cannot be read safely is
        // replaced.
        SliceFileValues props (true);
        if (! readProperties (file, props, nullptr))
            props = SliceFileValues (true);

        props.set (slicePositionsKey, positionsToText (positions));

        if (parameterState.isValid())
            props.set (parameterStateKey, parameterState.toXmlString());

        if (customSettings.isValid())
            props.set (customSettingsKey, customSettings.toXmlString());

        written = writeProperties (file, props) && file.existsAsFile();
    }

    if (onSaveComplete)
        onSaveComplete();

    return written;
}

void SlicePersistence::timerCallback()
{
    stopTimer();
    saveNow();
}
