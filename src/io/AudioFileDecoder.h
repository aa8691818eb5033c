#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

class ByteRelay;

// Decodes audio that comes from outside (files the user loads, the audio inside Renoise
// instruments, OP-1 kits) through libsndfile, which reads WAV, AIFF, FLAC, Ogg Vorbis
// and MP3 and is hardened by continuous fuzzing. The format is found from the data.
// The audio is decoded piece by piece straight into the buffer that is handed out, sized
// from the header's length when it gives one: a length beyond the limits is refused
// before anything is allocated. Headers are not trusted further: a buffer sized from a
// length the file does not hold is cut to the real length (the pages never written are
// never touched), and one without a length, or with too short a length, grows while the
// decoder still delivers audio. The limits and the calling thread's stop request are
// checked between pieces.
namespace AudioFileDecoder
{
    /** The memory one loaded sample may take once decoded (32-bit floats, all channels):
        512 MiB, about 25 minutes of stereo at 44.1 kHz or 11 at 96 kHz, far more than a
        break or a long recording to slice needs. A few kilobytes of compressed silence
        can describe gigabytes of audio; a decode that would pass the budget is refused. */
    constexpr juce::int64 sampleMemoryBudgetBytes = (juce::int64) 512 * 1024 * 1024;
    /** The budget in samples (frames times channels). */
    constexpr juce::int64 maxSampleValues = sampleMemoryBudgetBytes / (juce::int64) sizeof (float);

    struct Limits
    {
        int maxChannels = 32;
        double minSampleRate = 1000.0;
        double maxSampleRate = 768000.0;
        juce::int64 maxFramesPerChannel = (juce::int64) 20 * 60 * 192000;
        juce::int64 maxTotalSamples = maxSampleValues; // frames times channels
    };

    /** What a header says, checked against the limits (channels, rate) but not trusted. */
    struct Info
    {
        int numChannels = 0;
        double sampleRate = 0.0;
        juce::int64 claimedFrames = 0;
    };

    /** Decodes a whole regular file. On success buffer holds every channel and sampleRate
        the file's rate; on any failure (no decoder for the data, limits broken, a header
        claiming more uncompressed audio than the file holds, a read error, allocation
        failure, the calling thread asked to stop) both are left untouched and false is
        returned. When a relay is given, the bytes read from the file's start on, in
        order, are passed on to it as they go by (it is not finished here). */
    bool decodeFile (const juce::File& file, const Limits& limits,
                     juce::AudioBuffer<float>& buffer, double& sampleRate, ByteRelay* relay = nullptr);

    /** The same for bytes in memory. */
    bool decodeMemory (const void* data, size_t size, const Limits& limits,
                       juce::AudioBuffer<float>& buffer, double& sampleRate);

    /** The same for the `length` bytes of a stream (an archive entry as it is inflated),
        read as the decoder asks for them, so the encoded bytes are never held whole. A seek
        backwards reads the stream again from its start; no byte past `length` is read. */
    bool decodeStream (juce::InputStream& stream, juce::int64 length, const Limits& limits,
                       juce::AudioBuffer<float>& buffer, double& sampleRate);

    /** True when the head of an encoded file (its first bytes, up to 64 KB) is WAV, AIFF
        or FLAC whose header claims more audio than the limits allow: such data can be
        refused before it is read whole. False for anything else. */
    bool headClaimsBeyondLimits (const void* head, size_t size, const Limits& limits);

    /** Opens the file's header only; false when no decoder accepts it or it breaks the
        channel and rate limits. */
    bool readInfo (const juce::File& file, const Limits& limits, Info& info);
}
