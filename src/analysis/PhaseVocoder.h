#pragma once

#include <juce_dsp/juce_dsp.h>
#include <vector>

// Spectrum of one analysis hop: 257 bins of a 512-point transform.
// Bin j stands for the frequency j * sampleRate / 512.
struct SpectralFrame
{
    static constexpr int numBins = 257;

    std::vector<double> magnitudes = std::vector<double> (numBins, 0.0);
    std::vector<double> phases     = std::vector<double> (numBins, 0.0);
    // Each bin's phase as a unit vector (cos, sin): lets a method combine phases without
    // an arc tangent and a cosine per bin. A bin of zero magnitude points along its real
    // part's sign, as the arc tangent of its zero parts does.
    std::vector<double> phasorRe   = std::vector<double> (numBins, 1.0);
    std::vector<double> phasorIm   = std::vector<double> (numBins, 0.0);
};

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

    // Phases cost an atan2 per bin and unit phasors a division; detectors whose method
    // ignores them switch them off (the frame's values are then left as they were).
    void setPhasesWanted (bool wanted) noexcept  { phasesWanted = wanted; }
    bool arePhasesWanted() const noexcept        { return phasesWanted; }
    void setPhasorsWanted (bool wanted) noexcept { phasorsWanted = wanted; }
    bool arePhasorsWanted() const noexcept       { return phasorsWanted; }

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
    std::vector<juce::dsp::Complex<float>> packed, spectrum, twiddles;
    bool phasesWanted = true;
    bool phasorsWanted = true;
};
