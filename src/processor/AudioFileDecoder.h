#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

// Decodes audio that comes from outside (files the user loads, the audio inside Renoise
// instruments, OP-1 kits) through libsndfile, which reads WAV, AIFF, FLAC, Ogg Vorbis
// and MP3 and is hardened by continuous fuzzing. The format is found from the data.
// Headers are not trusted: the decoded buffer grows piece by piece while the decoder
// still delivers audio, so a header claiming more audio than the file holds never sizes
// a buffer; the limits below and the calling thread's stop request are checked between
// pieces.
namespace AudioFileDecoder
{
    struct Limits
    {
        int maxChannels = 32;
        double minSampleRate = 1000.0;
        double maxSampleRate = 768000.0;
        juce::int64 maxFramesPerChannel = (juce::int64) 20 * 60 * 192000;
        juce::int64 maxTotalSamples = (juce::int64) 2 * 20 * 60 * 192000; // frames times channels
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
        returned. */
    bool decodeFile (const juce::File& file, const Limits& limits,
                     juce::AudioBuffer<float>& buffer, double& sampleRate);

    /** The same for bytes in memory. */
    bool decodeMemory (const void* data, size_t size, const Limits& limits,
                       juce::AudioBuffer<float>& buffer, double& sampleRate);

    /** Opens the file's header only; false when no decoder accepts it or it breaks the
        channel and rate limits. */
    bool readInfo (const juce::File& file, const Limits& limits, Info& info);
}
