#pragma once

#include <vector>

// Spectrum of one analysis hop: 257 bins of a 512-point transform.
// Bin j stands for the frequency j * sampleRate / 512.
struct SpectralFrame
{
    static constexpr int numBins = 257;

    std::vector<double> magnitudes = std::vector<double> (numBins, 0.0);
    std::vector<double> phases     = std::vector<double> (numBins, 0.0);
};
