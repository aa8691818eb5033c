#pragma once

#include <juce_dsp/juce_dsp.h>
#include <vector>

// Spectrum of one analysis hop: 257 bins of a 512-point transform.
// Bin j stands for the frequency j * sampleRate / 512.
struct SpectralFrame
{
    static constexpr int numBins = 257;

    std::vector<double> magnitudes = std::vector<double> (numBins, 0.0);
    // Each bin's value as the transform gives it (the imaginary parts of bins 0 and 256
    // are zero). A bin's phase is the arc tangent of its parts in single precision; an arc
    // tangent per bin is the costliest step of the analysis, so the methods that read
    // phases take them from here only for the bins they use.
    std::vector<float> real = std::vector<float> (numBins, 0.0f);
    std::vector<float> imag = std::vector<float> (numBins, 0.0f);
};

// Turns one hop of samples into a 257-bin spectrum.
// The frame is the previous hop followed by the current one (512 samples, zeros
// before the first hop) under a full periodic Hann window.
class PhaseVocoder
{
public:
    PhaseVocoder();

    // Analyses the next hop: its first hop-size samples (fewer are padded with zeros)
    // enter the frame behind the previous hop.
    void process (const double* samples, size_t numSamples, SpectralFrame& frame);
    // Forgets the previous hops: the next frame starts from zeros.
    void reset();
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
    // The real 512-point frame is transformed as a 256-point complex one (even samples
    // real, odd samples imaginary) and the two halves are untangled with twiddles.
    juce::dsp::FFT halfFft { 8 };
    std::vector<double> window;
    // The last window-size samples fed, oldest first.
    std::vector<double> recent;
    std::vector<juce::dsp::Complex<float>> packed, spectrum, twiddles;
};
