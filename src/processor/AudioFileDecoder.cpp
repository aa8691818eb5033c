/*
 * Decodes an audio file or a block of bytes in memory into a float AudioBuffer through libsndfile,
 * and reads a file's header facts without decoding. decodeFile and decodeMemory first refuse WAV
 * or AIFF input whose audio chunk claims more bytes than follow it. They then open a libsndfile
 * handle, on the path or on a Source over the bytes, and share decodeOpened. That reads
 * interleaved pieces and splits them into per-channel vectors while checking the stop request and
 * the Limits. Only a complete decode replaces the caller's buffer and sample rate.
 */
#include "processor/AudioFileDecoder.h"

#include <sndfile.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/stat.h>
#endif

namespace AudioFileDecoder
{
namespace
{
// Frames decoded per piece: the stop request and the limits are checked between pieces.
constexpr sf_count_t pieceFrames = 1 << 15;
// Samples (frames times channels) reserved up front when the header claims at least
// that many: most samples decode without a reallocation, and a lying header costs at
// most 16 MB.
constexpr sf_count_t maxReservedSamples = 1 << 22;
// Bytes of a file's head searched for the chunk that holds uncompressed audio.
constexpr size_t headBytes = 1 << 16;

// On POSIX, stat with S_ISREG refuses directories, devices and pipes; elsewhere existsAsFile is
// the test.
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

// WAV chunk sizes are little-endian and AIFF ones big-endian: bytes 10 00 00 00 read as 16 here
// and as 0x10000000 in readBE32.
juce::uint32 readLE32 (const unsigned char* p) noexcept
{
    return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
}

juce::uint32 readBE32 (const unsigned char* p) noexcept
{
    return (juce::uint32) p[3] | ((juce::uint32) p[2] << 8) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[0] << 24);
}

// True when a WAV or AIFF header's audio chunk claims more bytes than the file holds
// after it. The decoder would quietly read what is there; such a file is damaged and
// is refused as a whole, as it always was.
bool audioChunkClaimsTooMuch (const unsigned char* head, size_t headSize, juce::int64 fileSize)
{
    // Fewer than 12 bytes cannot hold the form header, so nothing is refused.
    if (headSize < 12)
        return false;

    const bool wav = std::memcmp (head, "RIFF", 4) == 0 && std::memcmp (head + 8, "WAVE", 4) == 0;
    const bool aiff = std::memcmp (head, "FORM", 4) == 0
                      && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);

    if (! wav && ! aiff)
        return false;

    const char* audioChunk = wav ? "data" : "SSND";
    size_t pos = 12;

    // Walks the 8-byte chunk headers from offset 12. If the audio chunk isn't met within 4096
    // chunks or the head's bytes, the file is not refused.
    for (int chunks = 0; chunks < 4096 && pos + 8 <= headSize; ++chunks)
    {
        const auto size = wav ? readLE32 (head + pos + 4) : readBE32 (head + pos + 4);

        // Measured against the bytes after the chunk header: a data chunk at 36 claiming 1000
        // bytes in a 500-byte file gives 1000 > 464, refused.
        if (std::memcmp (head + pos, audioChunk, 4) == 0)
            return (juce::int64) size > fileSize - (juce::int64) (pos + 8);

        // Chunks are padded to even length, so an odd size skips one byte more.
        pos += 8 + (size_t) size + (size & 1u);
    }

    return false;
}

// The source libsndfile reads from: bytes in memory, or an open file.
struct Source
{
    const unsigned char* data = nullptr;
    sf_count_t size = 0;
    // Read cursor; seek and read keep it within 0..size.
    sf_count_t position = 0;

    static sf_count_t getLength (void* user) { return static_cast<Source*> (user)->size; }

    // SEEK_SET takes the offset as is; a target outside 0..size fails with -1 and leaves the
    // cursor unchanged.
    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& s = *static_cast<Source*> (user);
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

    static sf_count_t read (void* dest, sf_count_t count, void* user)
    {
        auto& s = *static_cast<Source*> (user);
        // Clamped to the bytes left, so a read at the end returns 0 and a read past it returns
        // what remains.
        const auto n = juce::jlimit ((sf_count_t) 0, s.size - s.position, count);
        std::memcpy (dest, s.data + s.position, (size_t) n);
        s.position += n;
        return n;
    }

    // The handle is opened read-only, so writes report nothing written.
    static sf_count_t write (const void*, sf_count_t, void*) { return 0; }
    static sf_count_t tell (void* user) { return static_cast<Source*> (user)->position; }
};

struct SndfileCloser
{
    void operator() (SNDFILE* f) const noexcept { if (f != nullptr) sf_close (f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

bool infoWithinLimits (const SF_INFO& info, const Limits& limits)
{
    // The frame count is not checked here; decodeOpened checks it while reading.
    return info.channels >= 1 && info.channels <= limits.maxChannels
           && (double) info.samplerate >= limits.minSampleRate
           && (double) info.samplerate <= limits.maxSampleRate;
}

// Reads everything the decoder delivers, piece by piece.
bool decodeOpened (SNDFILE* snd, const SF_INFO& info, const Limits& limits,
                   juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    if (! infoWithinLimits (info, limits))
        return false;

    const int channels = info.channels;

    try
    {
        std::vector<std::vector<float>> planes ((size_t) channels);
        // A stereo file reserves at most 2^21 frames per plane, 16 MB in all; a negative claimed
        // count reserves nothing.
        const auto reserved = juce::jlimit ((sf_count_t) 0, maxReservedSamples / channels, (sf_count_t) info.frames);
        for (auto& plane : planes)
            plane.reserve ((size_t) reserved);
        std::vector<float> piece ((size_t) (pieceFrames * channels));
        juce::int64 frames = 0;

        for (;;)
        {
            // Checked before each piece, so a stop request leaves the output untouched.
            if (juce::Thread::currentThreadShouldExit())
                return false;

            const auto got = sf_readf_float (snd, piece.data(), pieceFrames);

            if (got <= 0)
                break;

            frames += got;

            // Checked after each piece arrives and before it is copied, so at most one piece
            // beyond a limit is read.
            if (frames > limits.maxFramesPerChannel || frames * channels > limits.maxTotalSamples)
                return false;

            for (int ch = 0; ch < channels; ++ch)
            {
                auto& plane = planes[(size_t) ch];
                const auto start = plane.size();
                plane.resize (start + (size_t) got);

                // Sample i of channel ch sits at i * channels + ch in the interleaved piece.
                for (sf_count_t i = 0; i < got; ++i)
                    plane[start + (size_t) i] = piece[(size_t) (i * channels + ch)];
            }
        }

        // A read that ended in an error refuses the whole decode rather than keeping what came
        // before.
        if (sf_error (snd) != SF_ERR_NO_ERROR)
            return false;

        juce::AudioBuffer<float> decoded (channels, (int) frames);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto& plane = planes[(size_t) ch];
            if (frames > 0)
                std::memcpy (decoded.getWritePointer (ch), plane.data(), (size_t) frames * sizeof (float));
            // Each plane is freed once copied, lowering the peak while the buffer fills.
            std::vector<float>().swap (plane);
        }

        // Output is assigned only here; on every failure the buffer and sampleRate keep their old
        // values.
        buffer = std::move (decoded);
        sampleRate = (double) info.samplerate;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory is reported as a failed decode.
        return false;
    }
}

SndfilePtr openMemory (Source& source, SF_INFO& info)
{
    // The callbacks go in the struct's order: length, seek, read, write, tell.
    SF_VIRTUAL_IO io { &Source::getLength, &Source::seek, &Source::read, &Source::write, &Source::tell };
    info = {};
    return SndfilePtr (sf_open_virtual (&io, SFM_READ, &info, &source));
}

SndfilePtr openFile (const juce::File& file, SF_INFO& info)
{
    info = {};
    return SndfilePtr (sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info));
}

bool headClaimsTooMuch (const juce::File& file)
{
    juce::FileInputStream in (file);
    // A file that cannot be opened for the head check counts as refused.
    if (! in.openedOk())
        return true;

    juce::HeapBlock<unsigned char> head (headBytes);
    const auto got = in.read (head.get(), (int) headBytes);
    return got < 0 || audioChunkClaimsTooMuch (head.get(), (size_t) got, file.getSize());
}
} // namespace

bool decodeFile (const juce::File& file, const Limits& limits, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    // Both screens run before libsndfile opens the path.
    if (! isRegularFile (file) || headClaimsTooMuch (file))
        return false;

    SF_INFO info;
    auto snd = openFile (file, info);
    return snd != nullptr && decodeOpened (snd.get(), info, limits, buffer, sampleRate);
}

bool decodeMemory (const void* data, size_t size, const Limits& limits,
                   juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    if (data == nullptr)
        return false;

    const auto* bytes = static_cast<const unsigned char*> (data);

    // Only the first 64 KB are searched, but the claim is measured against the whole size.
    if (audioChunkClaimsTooMuch (bytes, juce::jmin (size, headBytes), (juce::int64) size))
        return false;

    // Declared before the handle, so the handle closes before the bytes' Source goes away.
    Source source { bytes, (sf_count_t) size, 0 };
    SF_INFO info;
    auto snd = openMemory (source, info);
    return snd != nullptr && decodeOpened (snd.get(), info, limits, buffer, sampleRate);
}

bool readInfo (const juce::File& file, const Limits& limits, Info& result)
{
    if (! isRegularFile (file))
        return false;

    SF_INFO info;
    auto snd = openFile (file, info);

    // Unlike decodeFile, no head check or frame limit applies, so claimedFrames is whatever the
    // header states.
    if (snd == nullptr || ! infoWithinLimits (info, limits))
        return false;

    result.numChannels = info.channels;
    result.sampleRate = (double) info.samplerate;
    result.claimedFrames = (juce::int64) info.frames;
    return true;
}
} // namespace AudioFileDecoder
