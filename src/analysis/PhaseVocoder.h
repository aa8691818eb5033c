#pragma once

#include <juce_dsp/juce_dsp.h>
#include <vector>

#include "analysis/SpectralFrame.h"

// Turns one hop of samples into a 257-bin magnitude and phase spectrum.
// The frame holds only the samples it is given (the current hop) shaped by
// the rising half of a periodic Hann window, padded with zeros to 512 points.
class PhaseVocoder
{
public:
    PhaseVocoder();

    // Analyses numSamples samples (at most the window size are used).
    void process (const double* samples, size_t numSamples, SpectralFrame& frame);
    void process (const std::vector<double>& samples, SpectralFrame& frame)
    {
        process (samples.data(), samples.size(), frame);
    }

    unsigned getWindowSize() const noexcept { return windowSize; }
    unsigned getHopSize() const noexcept    { return hopSize; }
    const std::vector<double>& getWindow() const noexcept { return window; }

private:
    unsigned windowSize = 512;
    unsigned hopSize = 256;
    juce::dsp::FFT fft { 9 };
    std::vector<double> window;
    std::vector<float> work;
};
