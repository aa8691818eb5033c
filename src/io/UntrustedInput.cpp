#include "io/UntrustedInput.h"

#include <cstring>
#include <new>
#include <vector>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/stat.h>
#endif

namespace UntrustedInput
{
namespace
{
bool isAsciiDigit (unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool isHexDigit (unsigned char c) noexcept
{
    return isAsciiDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isXmlSpace (unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNameStart (unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool equalsIgnoringCase (const unsigned char* p, const char* word, size_t n) noexcept
{
    for (size_t k = 0; k < n; ++k)
    {
        auto c = p[k];
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char) (c - 'A' + 'a');
        if (c != (unsigned char) word[k])
            return false;
    }
    return true;
}

// Length of the reference that starts with the "&" at s[i] (the "&" and the ";"
// included), or 0 when it is not a complete standard or numeric reference.
size_t referenceLength (const unsigned char* s, size_t size, size_t i) noexcept
{
    const size_t left = size - i;

    for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
    {
        const auto n = std::strlen (name);
        if (left > n && equalsIgnoringCase (s + i + 1, name, n))
            return n + 1;
    }

    if (left < 4 || s[i + 1] != '#')
        return 0;

    const bool hex = (s[i + 2] == 'x' || s[i + 2] == 'X');
    size_t j = i + (hex ? 3 : 2);
    const size_t firstDigit = j;
    juce::uint32 value = 0;

    for (; j < size && (hex ? isHexDigit (s[j]) : isAsciiDigit (s[j])); ++j)
    {
        if (j - firstDigit >= (hex ? 6u : 7u))
            return 0;

        const auto c = s[j];
        const juce::uint32 digit = isAsciiDigit (c) ? (juce::uint32) (c - '0')
                                                    : (juce::uint32) ((c | 0x20) - 'a' + 10);
        value = value * (hex ? 16u : 10u) + digit;
    }

    if (j == firstDigit || j >= size || s[j] != ';')
        return 0;

    if (value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;

    return j + 1 - i;
}

size_t find (const unsigned char* s, size_t size, size_t from, const char* token) noexcept
{
    const auto n = std::strlen (token);
    for (size_t i = from; i + n <= size; ++i)
        if (std::memcmp (s + i, token, n) == 0)
            return i;
    return std::string::npos;
}

bool startsWith (const unsigned char* s, size_t size, size_t i, const char* token) noexcept
{
    const auto n = std::strlen (token);
    return i + n <= size && std::memcmp (s + i, token, n) == 0;
}

// The distinct names met in a text, each kept as its place in the text: an open-addressed
// table that grows as names come, up to twice maxXmlDistinctNames entries.
class NameSet
{
public:
    explicit NameSet (const unsigned char* text) noexcept : s (text) {}

    // Adds the name at s[start, start + length); false once it would be one more than
    // maxXmlDistinctNames distinct names, or when memory runs out.
    bool add (size_t start, size_t length) noexcept
    {
        if (length == 0)
            return true;

        if ((count + 1) * 2 > slots.size() && ! grow())
            return false;

        const auto h = hashOf (start, length);
        const auto mask = slots.size() - 1;

        for (auto k = (size_t) h & mask;; k = (k + 1) & mask)
        {
            auto& slot = slots[k];

            if (slot.length == 0)
            {
                if (++count > (size_t) maxXmlDistinctNames)
                    return false;
                slot = { start, length, h };
                return true;
            }

            if (slot.hash == h && slot.length == length && std::memcmp (s + slot.start, s + start, length) == 0)
                return true;
        }
    }

private:
    struct Slot
    {
        size_t start = 0, length = 0;
        juce::uint32 hash = 0;
    };

    juce::uint32 hashOf (size_t start, size_t length) const noexcept
    {
        juce::uint32 h = 2166136261u;   // FNV-1a
        for (size_t k = 0; k < length; ++k)
            h = (h ^ s[start + k]) * 16777619u;
        return h;
    }

    bool grow() noexcept
    {
        try
        {
            std::vector<Slot> bigger (slots.empty() ? 64 : slots.size() * 2);
            const auto mask = bigger.size() - 1;

            for (const auto& slot : slots)
            {
                if (slot.length == 0)
                    continue;
                auto k = (size_t) slot.hash & mask;
                while (bigger[k].length != 0)
                    k = (k + 1) & mask;
                bigger[k] = slot;
            }

            slots.swap (bigger);
            return true;
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
    }

    const unsigned char* s;
    std::vector<Slot> slots;
    size_t count = 0;
};

// Characters that end a name inside a tag.
bool endsName (unsigned char c) noexcept
{
    return isXmlSpace (c) || c == '>' || c == '/' || c == '=' || c == '"' || c == '\'' || c == '<' || c == '&';
}

// Reads an opening tag's attributes, from just after its name, up to its ">". Returns the
// position of that ">", or size where the tag is not one to accept (unclosed, markup in a
// value, a bad reference, too many attributes or names, or too much reference work).
size_t scanAttributes (const unsigned char* s, size_t size, size_t j, NameSet& names,
                       juce::uint64& referenceWork) noexcept
{
    // Every attribute has its "=" outside the quotes; its name is the run of
    // characters just before that.
    unsigned char quote = 0;
    int attributes = 0;
    size_t nameStart = 0, nameEnd = 0, valueStart = 0;
    juce::uint64 references = 0;
    bool inName = false;

    for (; j < size; ++j)
    {
        const auto d = s[j];

        if (quote != 0)
        {
            if (d == quote)
            {
                quote = 0;
                referenceWork += references * (juce::uint64) (j - valueStart);
                if (referenceWork > maxXmlAttributeReferenceWork)
                    return size;
            }
            else if (d == '<')
                return size;
            else if (d == '&')
            {
                const auto n = referenceLength (s, size, j);
                if (n == 0)
                    return size;
                ++references;
                j += n - 1;
            }
        }
        else if (d == '"' || d == '\'')
        {
            quote = d;
            valueStart = j + 1;
            references = 0;
            inName = false;
            nameEnd = nameStart;
        }
        else if (d == '<' || d == '&')
            return size;
        else if (d == '>')
            break;
        else if (d == '=')
        {
            if (++attributes > maxXmlAttributesPerElement || ! names.add (nameStart, nameEnd - nameStart))
                return size;
            inName = false;
            nameEnd = nameStart;
        }
        else if (isXmlSpace (d))
            inName = false;
        else
        {
            if (! inName)
                nameStart = j;
            inName = true;
            nameEnd = j + 1;
        }
    }

    return j;
}
} // namespace

bool isValidUtf8 (const void* data, size_t size) noexcept
{
    const auto* s = static_cast<const unsigned char*> (data);
    size_t i = 0;

    while (i < size)
    {
        const auto c = s[i];

        if (c < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra;
        juce::uint32 value;

        if (c >= 0xc2 && c <= 0xdf)      { extra = 1; value = c & 0x1fu; }
        else if (c >= 0xe0 && c <= 0xef) { extra = 2; value = c & 0x0fu; }
        else if (c >= 0xf0 && c <= 0xf4) { extra = 3; value = c & 0x07u; }
        else return false;

        if (size - i <= extra)
            return false;

        for (size_t k = 1; k <= extra; ++k)
        {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (s[i + k] & 0x3fu);
        }

        if ((extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000)
            || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;

        i += extra + 1;
    }

    return true;
}

bool isSafeXml (const void* data, size_t size) noexcept
{
    const auto* s = static_cast<const unsigned char*> (data);

    if (std::memchr (s, 0, size) != nullptr || ! isValidUtf8 (s, size))
        return false;

    int depth = 0;
    bool rootOpened = false;
    NameSet names (s);
    juce::uint64 referenceWork = 0;

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = s[i];

        if (c == '&')
        {
            const auto n = referenceLength (s, size, i);
            if (n == 0 || depth == 0)
                return false;
            i += n - 1;
            continue;
        }

        if (c != '<')
        {
            // Outside the root element only white space may stand between the markup.
            if (depth == 0 && ! isXmlSpace (c))
                return false;
            continue;
        }

        if (startsWith (s, size, i, "<!--"))
        {
            const auto end = find (s, size, i + 4, "-->");
            if (end == std::string::npos)
                return false;
            i = end + 2;
        }
        else if (startsWith (s, size, i, "<![CDATA["))
        {
            const auto end = find (s, size, i + 9, "]]>");
            if (depth == 0 || end == std::string::npos)
                return false;
            i = end + 2;
        }
        else if (startsWith (s, size, i, "<!"))
        {
            return false; // document types and entity definitions are never ours
        }
        else if (startsWith (s, size, i, "<?"))
        {
            // Only the XML declaration (or another instruction) ahead of the root; inside
            // element content the framework's parser never gets past one.
            if (rootOpened)
                return false;
            const auto end = find (s, size, i + 2, "?>");
            if (end == std::string::npos || std::memchr (s + i + 2, '<', end - (i + 2)) != nullptr)
                return false;
            i = end + 1;
        }
        else if (startsWith (s, size, i, "</"))
        {
            size_t j = i + 2;
            if (j >= size || ! isNameStart (s[j]))
                return false;
            while (j < size && s[j] != '>' && s[j] != '<')
                ++j;
            if (j >= size || s[j] != '>' || depth == 0)
                return false;
            --depth;
            i = j;
        }
        else
        {
            // An opening tag: a name right after the "<", then attributes up to ">" or "/>".
            if (rootOpened && depth == 0)
                return false; // a second root element
            if (i + 1 >= size || ! isNameStart (s[i + 1]))
                return false;

            size_t j = i + 1;
            while (j < size && ! endsName (s[j]))
                ++j;

            if (! names.add (i + 1, j - (i + 1)))
                return false;

            j = scanAttributes (s, size, j, names, referenceWork);
            if (j >= size)
                return false;

            rootOpened = true;

            if (s[j - 1] != '/' && ++depth > maxXmlDepth)
                return false;

            i = j;
        }
    }

    return rootOpened && depth == 0;
}

std::unique_ptr<juce::XmlElement> parseXml (const void* data, size_t size, size_t maxBytes)
{
    if (data == nullptr || size > maxBytes)
        return {};

    const auto* s = static_cast<const char*> (data);

    if (size >= 3 && std::memcmp (s, "\xef\xbb\xbf", 3) == 0)
    {
        s += 3;
        size -= 3;
    }

    if (! isSafeXml (s, size))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (s, (int) size));
}

std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text, size_t maxBytes)
{
    // A String may hold bytes that are not UTF-8 (made from raw data); the check below
    // reads them as bytes, never as characters.
    const auto* utf8 = text.toRawUTF8();
    return parseXml (utf8, std::strlen (utf8), maxBytes);
}

bool hasTextBeforeElement (const juce::XmlElement& element) noexcept
{
    // Parsed markup is nested at most maxXmlDepth deep, so the recursion is bounded.
    bool sawText = false;

    for (auto* child : element.getChildIterator())
    {
        if (child->isTextElement())
        {
            sawText = true;
            continue;
        }

        if (sawText || hasTextBeforeElement (*child))
            return true;
    }

    return false;
}

bool hasOverlongNumber (const juce::String& text) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
    int run = 0;

    for (size_t i = 0; s[i] != 0; ++i)
    {
        if (isAsciiDigit (s[i]))
        {
            if (++run > maxNumberDigits)
                return true;
            continue;
        }

        run = 0;

        if (s[i] == 'e' || s[i] == 'E')
        {
            size_t j = i + 1;
            if (s[j] == '+' || s[j] == '-')
                ++j;
            int digits = 0;
            while (isAsciiDigit (s[j]))
            {
                if (++digits > maxExponentDigits)
                    return true;
                ++j;
            }
        }
    }

    return false;
}

double readDouble (const juce::String& text) noexcept
{
    return hasOverlongNumber (text) ? 0.0 : text.getDoubleValue();
}

bool isRegularFile (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return false;

   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    struct stat info {};
    return ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
   #else
    return file.existsAsFile();
   #endif
}

juce::File setAside (const juce::File& file, bool keepOriginal)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    const auto target = file.getSiblingFile (file.getFileName() + ".unreadable-" + stamp).getNonexistentSibling (false);

    const bool done = keepOriginal ? file.copyFileTo (target) : file.moveFileTo (target);
    return done ? target : juce::File();
}

bool readFileWithCap (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& dest)
{
    dest.reset();

    if (! isRegularFile (file))
        return false;

    if (file.getSize() > maxBytes)
        return false;

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;

    return readStreamWithCap (in, maxBytes, dest);
}

bool readStreamWithCap (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& dest)
{
    dest.reset();

    // A file stream reports a failed read as an early end: its status tells them apart.
    auto* const fileStream = dynamic_cast<juce::FileInputStream*> (&stream);

    // Memory may run out long before the limit: that fails like an unreadable stream.
    try
    {
        juce::MemoryOutputStream out (dest, false);
        juce::HeapBlock<char> chunk (65536);
        juce::int64 total = 0;

        for (;;)
        {
            // A loader thread asked to stop gives up here rather than after the whole stream.
            if (juce::Thread::currentThreadShouldExit())
                break;

            const int got = stream.read (chunk.get(), 65536);

            if (fileStream != nullptr && fileStream->getStatus().failed())
                break;

            if (got <= 0)
            {
                out.flush();
                return true;
            }

            total += got;
            if (total > maxBytes)
                break;

            if (! out.write (chunk.get(), (size_t) got))
                break;
        }
    }
    catch (const std::bad_alloc&)
    {
    }

    dest.reset();
    return false;
}
} // namespace UntrustedInput
