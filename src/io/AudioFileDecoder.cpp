#include "io/AudioFileDecoder.h"
#include "io/ByteRelay.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/mman.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace AudioFileDecoder
{
namespace
{
// Frames decoded per piece: the stop request and the limits are checked between pieces.
constexpr sf_count_t pieceFrames = 1 << 15;
// Samples (frames times channels) reserved first for a stream that gives no length.
constexpr juce::int64 unknownLengthReserve = 1 << 22;
// A length at or above this is libsndfile's way of saying it does not know.
constexpr juce::int64 unknownLengthClaim = (juce::int64) 1 << 60;
// Bytes of a file's head searched for the chunk that holds uncompressed audio.
constexpr size_t headBytes = 1 << 16;

bool isRegularFile (const juce::File& file)
{
   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    struct stat info {};
    return file.getFullPathName().isNotEmpty()
           && ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
   #else
    return file.existsAsFile();
   #endif
}

juce::uint32 readLE32 (const unsigned char* p) noexcept
{
    return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
}

juce::uint32 readBE32 (const unsigned char* p) noexcept
{
    return (juce::uint32) p[3] | ((juce::uint32) p[2] << 8) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[0] << 24);
}

juce::uint32 readLE16 (const unsigned char* p) noexcept { return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8); }
juce::uint32 readBE16 (const unsigned char* p) noexcept { return (juce::uint32) p[1] | ((juce::uint32) p[0] << 8); }

// The chunked containers whose headers are read here.
enum class Container { neither, wav, aiff };

Container containerOf (const unsigned char* head, size_t size)
{
    if (size < 12)
        return Container::neither;
    if (std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0)
        return Container::wav;
    if (std::memcmp (head, "FORM", 4) == 0
        && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0))
        return Container::aiff;
    return Container::neither;
}

// The channels and frames a WAV, AIFF or FLAC header claims; false when the head is none
// of these, or does not say.
bool readClaimedLength (const unsigned char* head, size_t size, juce::int64& channels, juce::int64& frames)
{
    if (size >= 42 && std::memcmp (head, "fLaC", 4) == 0 && (head[4] & 0x7f) == 0)
    {
        // STREAMINFO: 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of frames.
        juce::uint64 v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | head[18 + i];
        channels = (juce::int64) ((v >> 41) & 7) + 1;
        frames = (juce::int64) (v & 0xfffffffffull);
        return frames > 0;   // 0: the length is not known
    }

    const auto container = containerOf (head, size);
    if (container == Container::neither)
        return false;
    const bool wav = container == Container::wav, aiff = ! wav;

    juce::uint32 blockAlign = 0, formatTag = 0;
    size_t pos = 12;

    for (int chunks = 0; chunks < 4096 && pos + 8 <= size; ++chunks)
    {
        const auto* id = head + pos;
        const auto* data = head + pos + 8;
        const auto chunkSize = wav ? readLE32 (head + pos + 4) : readBE32 (head + pos + 4);
        const bool whole = pos + 8 + (size_t) chunkSize <= size;

        if (wav && std::memcmp (id, "fmt ", 4) == 0 && chunkSize >= 16 && whole)
        {
            formatTag = readLE16 (data);
            channels = (juce::int64) readLE16 (data + 2);
            blockAlign = readLE16 (data + 12);
        }
        else if (wav && std::memcmp (id, "data", 4) == 0)
        {
            // Only plain sample formats give the frame count from the chunk's size.
            const bool plain = formatTag == 1 || formatTag == 3 || formatTag == 0xfffe;
            if (! plain || blockAlign == 0 || channels <= 0)
                return false;
            frames = (juce::int64) (chunkSize / blockAlign);
            return true;
        }
        else if (aiff && std::memcmp (id, "COMM", 4) == 0 && chunkSize >= 6 && whole)
        {
            channels = (juce::int64) readBE16 (data);
            frames = (juce::int64) readBE32 (data + 2);
            return channels > 0;
        }

        pos += 8 + (size_t) chunkSize + (chunkSize & 1u);
    }

    return false;
}

// True when a WAV or AIFF header's audio chunk claims more bytes than the file holds
// after it. The decoder would quietly read what is there; such a file is damaged and
// is refused as a whole, as it always was.
bool audioChunkClaimsTooMuch (const unsigned char* head, size_t headSize, juce::int64 fileSize)
{
    const auto container = containerOf (head, headSize);
    if (container == Container::neither)
        return false;
    const bool wav = container == Container::wav;

    const char* audioChunk = wav ? "data" : "SSND";
    size_t pos = 12;

    for (int chunks = 0; chunks < 4096 && pos + 8 <= headSize; ++chunks)
    {
        const auto size = wav ? readLE32 (head + pos + 4) : readBE32 (head + pos + 4);

        if (std::memcmp (head + pos, audioChunk, 4) == 0)
            return (juce::int64) size > fileSize - (juce::int64) (pos + 8);

        pos += 8 + (size_t) size + (size & 1u);
    }

    return false;
}

// The length of what libsndfile reads from and its read position, which it moves.
struct Span
{
    sf_count_t size = 0;
    sf_count_t position = 0;

    template <typename Owner>
    static sf_count_t getLength (void* user) { return static_cast<Owner*> (user)->size; }

    template <typename Owner>
    static sf_count_t tell (void* user) { return static_cast<Owner*> (user)->position; }

    template <typename Owner>
    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& s = *static_cast<Owner*> (user);
        sf_count_t target = offset;
        if (whence == SEEK_CUR)
            target = s.position + offset;
        else if (whence == SEEK_END)
            target = s.size + offset;
        if (target < 0 || target > s.size)
            return -1;
        s.position = target;
        return s.position;
    }

    static sf_count_t write (const void*, sf_count_t, void*) { return 0; }

    template <typename Owner>
    static SF_VIRTUAL_IO callbacks()
    {
        return { &getLength<Owner>, &seek<Owner>, &Owner::read, &write, &tell<Owner> };
    }
};

// Bytes in memory libsndfile reads from.
struct Source : Span
{
    explicit Source (const unsigned char* bytes, sf_count_t length) : data (bytes) { size = length; }

    const unsigned char* data = nullptr;

    static sf_count_t read (void* dest, sf_count_t count, void* user)
    {
        auto& s = *static_cast<Source*> (user);
        const auto n = juce::jlimit ((sf_count_t) 0, s.size - s.position, count);
        std::memcpy (dest, s.data + s.position, (size_t) n);
        s.position += n;
        return n;
    }
};

// A file libsndfile reads from. The bytes read from the file's start on, in order, are
// passed on to a relay as they go by (the decoder's reads of the header and the audio),
// so that another thread can hash the file without reading it again. A read error is
// remembered: libsndfile would take it for the end of the data.
struct FileSource : Span
{
    FileSource (const juce::File& file, ByteRelay* r) : stream (file), relay (r)
    {
        size = stream.openedOk() ? (sf_count_t) stream.getTotalLength() : 0;
    }

    bool openedOk() const { return stream.openedOk(); }

    static sf_count_t read (void* dest, sf_count_t count, void* user)
    {
        auto& s = *static_cast<FileSource*> (user);
        return s.readAt (dest, count);
    }

    sf_count_t readAt (void* dest, sf_count_t count)
    {
        if (count <= 0 || failed)
            return 0;

        if (stream.getPosition() != position && ! stream.setPosition (position))
        {
            failed = true;
            return 0;
        }

        sf_count_t got = 0;
        auto* bytes = static_cast<char*> (dest);

        while (got < count)
        {
            const auto want = (int) std::min (count - got, (sf_count_t) (1 << 30));
            const auto n = stream.read (bytes + got, want);
            if (stream.getStatus().failed() || n < 0)
            {
                failed = true;
                return 0;
            }
            if (n == 0)
                break;
            got += n;
        }

        const auto start = position;
        position += got;

        // The part of this read that continues the bytes passed on so far.
        if (relay != nullptr && start <= relayed && position > relayed)
        {
            if (relay->give (bytes + (relayed - start), (size_t) (position - relayed)))
                relayed = position;
            else
                relay = nullptr;
        }

        return got;
    }

    juce::FileInputStream stream;
    ByteRelay* relay;
    sf_count_t relayed = 0;
    bool failed = false;
};

// A stream libsndfile reads from, such as an archive entry being inflated, which can
// only go forwards cheaply. Seeks are only noted; the next read moves the stream there,
// skipping forwards in pieces between which the calling thread's stop request is checked,
// and going back by starting again from the stream's start. Decoders seek back a few
// times (to the audio after reading the chunks behind it, from the end after looking for
// the last page); data that makes one step back again and again would have the stream
// read over and over, so all it passes through is bounded by a few times its length.
// A stream that cannot be moved back, a stop, or that bound reached, is remembered as a
// failure: libsndfile would take it for the end.
struct StreamSource : Span
{
    StreamSource (juce::InputStream& s, juce::int64 length) : stream (s), start (s.getPosition())
    {
        size = (sf_count_t) std::max ((juce::int64) 0, length);
        maxPassed = 8 * (juce::int64) size + ((juce::int64) 16 << 20);
    }

    static sf_count_t read (void* dest, sf_count_t count, void* user)
    {
        auto& s = *static_cast<StreamSource*> (user);
        return s.readAt (dest, count);
    }

    sf_count_t readAt (void* dest, sf_count_t count)
    {
        count = std::min (count, size - position);
        if (count <= 0 || failed || ! moveTo (position))
            return 0;

        sf_count_t got = 0;
        auto* bytes = static_cast<char*> (dest);

        while (got < count)
        {
            const auto n = stream.read (bytes + got, (int) std::min (count - got, (sf_count_t) (1 << 30)));
            if (n <= 0)
                break;
            got += n;
        }

        position += got;
        reached = position;
        passed += got;
        if (passed > maxPassed)
        {
            fail();
            return 0;
        }

        return got;
    }

    bool moveTo (sf_count_t target)
    {
        if (target < reached)
        {
            if (! stream.setPosition (start))
                return fail();
            reached = 0;
        }

        while (reached < target)
        {
            if (juce::Thread::currentThreadShouldExit())
                return fail();

            const auto n = stream.read (scratch.data(), (int) std::min (target - reached, (sf_count_t) scratch.size()));
            if (n <= 0)
                return false;   // the stream ended early: nothing to read there
            reached += n;
            passed += n;
            if (passed > maxPassed)
                return fail();
        }

        return true;
    }

    bool fail()
    {
        failed = true;
        return false;
    }

    juce::InputStream& stream;
    const juce::int64 start;
    sf_count_t reached = 0;   // where the stream stands, from its start
    juce::int64 passed = 0;   // bytes read and skipped so far
    juce::int64 maxPassed = 0;
    std::vector<char> scratch = std::vector<char> (1 << 16);
    bool failed = false;
};

struct SndfileCloser
{
    void operator() (SNDFILE* f) const noexcept { if (f != nullptr) sf_close (f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

bool infoWithinLimits (const SF_INFO& info, const Limits& limits)
{
    return info.channels >= 1 && info.channels <= limits.maxChannels
           && (double) info.samplerate >= limits.minSampleRate
           && (double) info.samplerate <= limits.maxSampleRate;
}

// The most frames a sample of this many channels may have under the limits (and in an
// AudioBuffer, whose length is an int).
juce::int64 maxFramesFor (int channels, const Limits& limits) noexcept
{
    return std::max ((juce::int64) 0, std::min ({ limits.maxFramesPerChannel,
                                                  limits.maxTotalSamples / (juce::int64) channels,
                                                  (juce::int64) std::numeric_limits<int>::max() - 16 }));
}

// Asks the system to back the buffer's whole 2 MiB stretches with large pages when they
// are first written. A long sample is written once, front to back, right after it is
// allocated: one page fault per 2 MiB instead of one per 4 KiB. Pages never written
// still take no memory; where the system offers no large pages this does nothing.
void adviseLargePages (juce::AudioBuffer<float>& buffer) noexcept
{
   #if JUCE_LINUX && defined (MADV_HUGEPAGE)
    if (buffer.getNumChannels() <= 0 || buffer.getNumSamples() <= 0)
        return;

    constexpr std::uintptr_t large = (std::uintptr_t) 2 << 20;
    const auto begin = reinterpret_cast<std::uintptr_t> (buffer.getWritePointer (0));
    const auto end = reinterpret_cast<std::uintptr_t> (buffer.getWritePointer (buffer.getNumChannels() - 1)
                                                       + buffer.getNumSamples());
    const auto first = (begin + large - 1) & ~(large - 1);
    const auto last = end & ~(large - 1);
    if (last > first)
        ::madvise (reinterpret_cast<void*> (first), (size_t) (last - first), MADV_HUGEPAGE);
   #else
    juce::ignoreUnused (buffer);
   #endif
}

// Moves the first `frames` frames of every channel into a new buffer of `capacity` frames.
// Each piece of the old buffer's pages is handed back to the system as soon as it is
// copied, so the two buffers never both hold the whole audio: growing (or trimming) a
// buffer near the budget costs little more than the audio itself, not two copies of it.
void moveIntoNewBuffer (juce::AudioBuffer<float>& buffer, int channels, juce::int64 frames, juce::int64 capacity)
{
    juce::AudioBuffer<float> moved (channels, (int) capacity);
    adviseLargePages (moved);

    constexpr juce::int64 sliceFrames = 1 << 18;

   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    const auto pageSize = (std::uintptr_t) ::sysconf (_SC_PAGESIZE);
   #endif

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* source = buffer.getReadPointer (ch);
        auto* dest = moved.getWritePointer (ch);

       #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
        // Whole pages of the source from here on are given back once copied; the partial
        // pages at either end are left alone (they hold the buffer's own bookkeeping or
        // the next channel's samples).
        auto released = (reinterpret_cast<std::uintptr_t> (source) + pageSize - 1) & ~(pageSize - 1);
       #endif

        for (juce::int64 done = 0; done < frames;)
        {
            const auto n = std::min (sliceFrames, frames - done);
            std::memcpy (dest + done, source + done, (size_t) n * sizeof (float));
            done += n;

           #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
            const auto copiedEnd = reinterpret_cast<std::uintptr_t> (source + done) & ~(pageSize - 1);
            if (copiedEnd > released)
            {
                ::madvise (reinterpret_cast<void*> (released), (size_t) (copiedEnd - released), MADV_DONTNEED);
                released = copiedEnd;
            }
           #endif
        }
    }

    buffer = std::move (moved);
}

// What a sample read as `Sample` is as a float: floats as they are, 16-bit integers
// scaled by 2^-15 (exactly what the library's own float conversion gives).
inline float toFloat (float v) noexcept { return v; }
inline float toFloat (short v) noexcept { return (float) v * (1.0f / 32768.0f); }

// Spreads `frames` interleaved frames over the buffer's channels from frame `at` on.
template <typename Sample>
void deinterleave (const Sample* source, int channels, juce::int64 frames, juce::AudioBuffer<float>& dest, int at)
{
    if (channels == 1)
    {
        auto* d = dest.getWritePointer (0, at);
        for (juce::int64 i = 0; i < frames; ++i)
            d[i] = toFloat (source[i]);
        return;
    }

    if (channels == 2)
    {
        auto* left = dest.getWritePointer (0, at);
        auto* right = dest.getWritePointer (1, at);
        juce::int64 i = 0;

       #if defined (__SSE2__)
        if constexpr (std::is_same_v<Sample, short>)
        {
            // Eight frames at a time; the same values as the loop below (16-bit integers
            // convert to float exactly, and the scale is a power of two).
            const __m128 scale = _mm_set1_ps (1.0f / 32768.0f);
            for (; i + 8 <= frames; i += 8)
            {
                const auto a = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (source + 2 * i));
                const auto b = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (source + 2 * i + 8));
                const auto a0 = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (a, a), 16)), scale);
                const auto a1 = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (a, a), 16)), scale);
                const auto b0 = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (b, b), 16)), scale);
                const auto b1 = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpackhi_epi16 (b, b), 16)), scale);
                _mm_storeu_ps (left + i, _mm_shuffle_ps (a0, a1, _MM_SHUFFLE (2, 0, 2, 0)));
                _mm_storeu_ps (left + i + 4, _mm_shuffle_ps (b0, b1, _MM_SHUFFLE (2, 0, 2, 0)));
                _mm_storeu_ps (right + i, _mm_shuffle_ps (a0, a1, _MM_SHUFFLE (3, 1, 3, 1)));
                _mm_storeu_ps (right + i + 4, _mm_shuffle_ps (b0, b1, _MM_SHUFFLE (3, 1, 3, 1)));
            }
        }
       #endif

        for (; i < frames; ++i)
        {
            left[i] = toFloat (source[2 * i]);
            right[i] = toFloat (source[2 * i + 1]);
        }
        return;
    }

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* d = dest.getWritePointer (ch, at);
        const Sample* s = source + ch;
        for (juce::int64 i = 0; i < frames; ++i)
            d[i] = toFloat (s[i * channels]);
    }
}

sf_count_t readFrames (SNDFILE* snd, float* piece, sf_count_t frames) { return sf_readf_float (snd, piece, frames); }
sf_count_t readFrames (SNDFILE* snd, short* piece, sf_count_t frames) { return sf_readf_short (snd, piece, frames); }

// Reads everything the decoder delivers, piece by piece, into the buffer handed out.
// Pieces are read as `Sample`: 16-bit audio as integers, which the library then copies
// without a conversion pass of its own.
template <typename Sample>
bool decodeOpenedAs (SNDFILE* snd, const SF_INFO& info, const Limits& limits,
                     juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    if (! infoWithinLimits (info, limits))
        return false;

    const int channels = info.channels;
    const auto maxFrames = maxFramesFor (channels, limits);

    // libsndfile reports an unknown length as a huge count.
    const auto claimed = (juce::int64) info.frames;
    const bool lengthKnown = claimed > 0 && claimed < unknownLengthClaim;

    if (lengthKnown && claimed > maxFrames)
        return false;

    try
    {
        juce::int64 capacity = lengthKnown ? claimed
                                           : std::min (maxFrames, (juce::int64) (unknownLengthReserve / channels));
        juce::AudioBuffer<float> decoded (channels, (int) capacity);
        adviseLargePages (decoded);
        std::vector<Sample> piece ((size_t) (pieceFrames * channels));
        juce::int64 frames = 0;

        for (;;)
        {
            if (juce::Thread::currentThreadShouldExit())
                return false;

            const auto got = (juce::int64) readFrames (snd, piece.data(), pieceFrames);

            if (got <= 0)
                break;

            if (frames + got > maxFrames)
                return false;

            if (frames + got > capacity)
            {
                // More audio than the header said, or no length given: grow by half at
                // least, within the limits.
                capacity = std::min (maxFrames, std::max (frames + got, capacity + capacity / 2 + pieceFrames));
                moveIntoNewBuffer (decoded, channels, frames, capacity);
            }

            deinterleave (piece.data(), channels, got, decoded, (int) frames);

            frames += got;
        }

        if (sf_error (snd) != SF_ERR_NO_ERROR)
            return false;

        if (frames < capacity)
        {
            // Room the audio did not fill. A little stays reserved (those pages were never
            // written, so they take no memory); a length far beyond the real one is given
            // back by a copy of the real audio.
            if (capacity - frames > frames / 8 + pieceFrames)
            {
                moveIntoNewBuffer (decoded, channels, frames, frames);
            }
            else
            {
                decoded.setSize (channels, (int) frames, true, false, true);
            }
        }

        buffer = std::move (decoded);
        sampleRate = (double) info.samplerate;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool decodeOpened (SNDFILE* snd, const SF_INFO& info, const Limits& limits,
                   juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16)
        return decodeOpenedAs<short> (snd, info, limits, buffer, sampleRate);
    return decodeOpenedAs<float> (snd, info, limits, buffer, sampleRate);
}

// Opens libsndfile on a source of ours (bytes in memory or a file read through us).
template <typename Owner>
SndfilePtr openVirtual (Owner& source, SF_INFO& info)
{
    auto io = Span::callbacks<Owner>();
    info = {};
    return SndfilePtr (sf_open_virtual (&io, SFM_READ, &info, &source));
}

SndfilePtr openFile (const juce::File& file, SF_INFO& info)
{
    info = {};
    return SndfilePtr (sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info));
}

// Reads a source's head as decodeMemory checks it, then goes back to its start for the decoder.
template <typename Owner>
bool headClaimsTooMuch (Owner& source)
{
    juce::HeapBlock<unsigned char> head (headBytes);
    const auto got = source.readAt (head.get(), (sf_count_t) headBytes);
    source.position = 0;
    return source.failed || audioChunkClaimsTooMuch (head.get(), (size_t) got, (juce::int64) source.size);
}

// Decodes all of a source of ours that reports its read errors; the caller's buffer and
// rate change only when the whole decode succeeded without one.
template <typename Owner>
bool decodeWholeSource (Owner& source, const Limits& limits, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    SF_INFO info;
    auto snd = openVirtual (source, info);
    juce::AudioBuffer<float> decoded;
    double rate = 0.0;
    if (snd == nullptr || ! decodeOpened (snd.get(), info, limits, decoded, rate) || source.failed)
        return false;

    buffer = std::move (decoded);
    sampleRate = rate;
    return true;
}

} // namespace

bool decodeFile (const juce::File& file, const Limits& limits, juce::AudioBuffer<float>& buffer, double& sampleRate,
                 ByteRelay* relay)
{
    if (! isRegularFile (file))
        return false;

    FileSource source (file, relay);
    if (! source.openedOk() || headClaimsTooMuch (source))
        return false;

    // A read error ends the data for libsndfile as the end of the file would: the decode
    // is taken only when the file was read without one.
    return decodeWholeSource (source, limits, buffer, sampleRate);
}

bool decodeMemory (const void* data, size_t size, const Limits& limits,
                   juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    if (data == nullptr)
        return false;

    const auto* bytes = static_cast<const unsigned char*> (data);

    if (audioChunkClaimsTooMuch (bytes, juce::jmin (size, headBytes), (juce::int64) size))
        return false;

    Source source (bytes, (sf_count_t) size);
    SF_INFO info;
    auto snd = openVirtual (source, info);
    return snd != nullptr && decodeOpened (snd.get(), info, limits, buffer, sampleRate);
}

bool decodeStream (juce::InputStream& stream, juce::int64 length, const Limits& limits,
                   juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    StreamSource source (stream, length);
    if (headClaimsTooMuch (source))
        return false;

    return decodeWholeSource (source, limits, buffer, sampleRate);
}

bool headClaimsBeyondLimits (const void* head, size_t size, const Limits& limits)
{
    juce::int64 channels = 0, frames = 0;
    if (head == nullptr || ! readClaimedLength (static_cast<const unsigned char*> (head), size, channels, frames))
        return false;

    if (channels < 1 || channels > limits.maxChannels)
        return true;

    return frames > maxFramesFor ((int) channels, limits);
}

bool readInfo (const juce::File& file, const Limits& limits, Info& result)
{
    if (! isRegularFile (file))
        return false;

    SF_INFO info;
    auto snd = openFile (file, info);

    if (snd == nullptr || ! infoWithinLimits (info, limits))
        return false;

    result.numChannels = info.channels;
    result.sampleRate = (double) info.samplerate;
    result.claimedFrames = (juce::int64) info.frames;
    return true;
}
} // namespace AudioFileDecoder
