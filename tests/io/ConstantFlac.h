#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Builds FLAC streams by hand whose frames hold only CONSTANT subframes (one value per
// channel per block): a few bytes describe a whole block, so a tiny file can hold hours of
// audio. The STREAMINFO length can be set apart from the frames written, to make headers
// that claim more, less or nothing (0 = unknown).
namespace ConstantFlac
{
    struct Spec
    {
        int channels = 2;
        int sampleRate = 44100;
        int blockSize = 4096;          // frames per block, 16..65535
        juce::int64 blocks = 1;        // blocks written
        juce::int64 claimedFrames = -1; // STREAMINFO total; -1: the frames written
        int value = 1000;              // 16-bit value of every sample
    };

    inline juce::uint8 crc8 (const std::vector<juce::uint8>& d, size_t from, size_t to)
    {
        juce::uint8 crc = 0;
        for (size_t i = from; i < to; ++i)
        {
            crc ^= d[i];
            for (int b = 0; b < 8; ++b)
                crc = (juce::uint8) ((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        return crc;
    }

    inline juce::uint16 crc16 (const std::vector<juce::uint8>& d, size_t from, size_t to)
    {
        juce::uint16 crc = 0;
        for (size_t i = from; i < to; ++i)
        {
            crc ^= (juce::uint16) (d[i] << 8);
            for (int b = 0; b < 8; ++b)
                crc = (juce::uint16) ((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }
        return crc;
    }

    // The frame number in FLAC's UTF-8-like code.
    inline void putCodedNumber (std::vector<juce::uint8>& d, juce::uint64 n)
    {
        if (n < 0x80) { d.push_back ((juce::uint8) n); return; }

        int extra = 1;
        while (extra < 6 && n >= ((juce::uint64) 1 << (6 + 5 * extra)))
            ++extra;

        d.push_back ((juce::uint8) ((0xff00 >> (extra + 1)) | (n >> (6 * extra))));
        for (int k = extra - 1; k >= 0; --k)
            d.push_back ((juce::uint8) (0x80 | ((n >> (6 * k)) & 0x3f)));
    }

    inline juce::MemoryBlock make (const Spec& spec)
    {
        std::vector<juce::uint8> d { 'f', 'L', 'a', 'C' };
        const juce::uint64 written = (juce::uint64) spec.blocks * (juce::uint64) spec.blockSize;
        const juce::uint64 total = spec.claimedFrames < 0 ? written : (juce::uint64) spec.claimedFrames;

        // STREAMINFO, the last metadata block.
        d.insert (d.end(), { 0x80, 0x00, 0x00, 34 });
        const auto bs = (juce::uint32) spec.blockSize;
        d.insert (d.end(), { (juce::uint8) (bs >> 8), (juce::uint8) bs, (juce::uint8) (bs >> 8), (juce::uint8) bs });
        d.insert (d.end(), { 0, 0, 0, 0, 0, 0 });   // frame sizes unknown
        const juce::uint64 packed = ((juce::uint64) spec.sampleRate << 44) | ((juce::uint64) (spec.channels - 1) << 41)
                                    | ((juce::uint64) 15 << 36) | (total & 0xfffffffffull);
        for (int k = 7; k >= 0; --k)
            d.push_back ((juce::uint8) (packed >> (8 * k)));
        d.insert (d.end(), 16, 0);                    // MD5 not set

        for (juce::int64 frame = 0; frame < spec.blocks; ++frame)
        {
            const size_t start = d.size();
            d.push_back (0xff);
            d.push_back (0xf8);                                          // fixed block size
            d.push_back (0x70);                                          // 16-bit size at the end, rate from STREAMINFO
            d.push_back ((juce::uint8) (((spec.channels - 1) << 4) | 0x08)); // independent channels, 16 bits
            putCodedNumber (d, (juce::uint64) frame);
            d.push_back ((juce::uint8) ((bs - 1) >> 8));
            d.push_back ((juce::uint8) (bs - 1));
            d.push_back (crc8 (d, start, d.size()));

            for (int ch = 0; ch < spec.channels; ++ch)
            {
                d.push_back (0x00);                                      // CONSTANT subframe
                d.push_back ((juce::uint8) ((spec.value >> 8) & 0xff));
                d.push_back ((juce::uint8) (spec.value & 0xff));
            }

            const auto crc = crc16 (d, start, d.size());
            d.push_back ((juce::uint8) (crc >> 8));
            d.push_back ((juce::uint8) crc);
        }

        return juce::MemoryBlock (d.data(), d.size());
    }
}
