#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <vector>

#include "analysis/AdaptiveWhitening.h"
#include "analysis/PeakPicker.h"
#include "analysis/PhaseVocoder.h"

// Reduces one spectrum to a single novelty value with the chosen method.
class SpectralDescriptor
{
public:
    enum Type
    {
        energy = 0,
        specdiff = 1,
        hfc = 2,
        complexDomain = 3,
        phase = 4,
        wphase = 5,
        kl = 6,
        mkl = 7,
        specflux = 8
    };

    explicit SpectralDescriptor (const juce::String& methodName);

    // Lower-cases the name; unknown names give the high-frequency-content type.
    static int typeForName (const juce::String& methodName);

    // With sameTerms, a descriptor that has just read the same frame after the same ones
    // before, the per-bin terms the two methods have in common are taken from it.
    double compute (const SpectralFrame& frame, const SpectralDescriptor* sameTerms = nullptr);
    // True when this and the other descriptor have per-bin terms in common (kl and mkl,
    // phase and wphase).
    bool sharesTermsWith (const SpectralDescriptor& other) const noexcept;

    int getType() const noexcept { return type; }

private:
    // The novelty of each method from the first n bins of the frame; those that compare
    // with earlier frames move their kept state on.
    double energyNovelty (const SpectralFrame& frame, size_t n) const;
    double hfcNovelty (const SpectralFrame& frame, size_t n) const;
    double specdiffNovelty (const SpectralFrame& frame, size_t n);
    double specfluxNovelty (const SpectralFrame& frame, size_t n);
    // The sum of the bins' distances from their values predicted by the two frames before.
    double complexNovelty (const SpectralFrame& frame, size_t n);
    // phase and wphase; kl and mkl. With sameTerms, the terms in common are taken from it.
    double phaseNovelty (const SpectralFrame& frame, size_t n, const SpectralDescriptor* sameTerms);
    double klNovelty (const SpectralFrame& frame, size_t n, const SpectralDescriptor* sameTerms);
    // Takes everything the phase methods keep of the first n bins from one that has read
    // the same frames.
    void takePhaseStateFrom (const SpectralDescriptor& other, size_t n);

    int type;
    double binThreshold = 0.1;
    std::vector<double> previousMagnitudes = std::vector<double> (SpectralFrame::numBins, 0.0);
    // kl and mkl: the last frame's terms log (1 + m / (old + 0.1)).
    std::vector<double> logTerms;
    // phase and wphase: the last frame's phase change of each bin above the threshold.
    std::vector<double> phaseChanges;
    // The phase methods' last phases (zero at first), whether the last frame took them,
    // and its parts for when it did not.
    std::vector<double> previousPhases     = std::vector<double> (SpectralFrame::numBins, 0.0);
    std::vector<char> previousPhaseKnown   = std::vector<char> (SpectralFrame::numBins, 1);
    std::vector<float> previousReal        = std::vector<float> (SpectralFrame::numBins, 0.0f);
    std::vector<float> previousImag        = std::vector<float> (SpectralFrame::numBins, 0.0f);
    // The complex method's last unit phasors and predicted turns (zero phases at first).
    std::vector<double> lastRe = std::vector<double> (SpectralFrame::numBins, 1.0);
    std::vector<double> lastIm = std::vector<double> (SpectralFrame::numBins, 0.0);
    std::vector<double> turnRe = std::vector<double> (SpectralFrame::numBins, 1.0);
    std::vector<double> turnIm = std::vector<double> (SpectralFrame::numBins, 0.0);
    // kl and mkl, phase and wphase: the last frame's plain and weighted sums of their
    // terms, and over how many bins they were made.
    double plainSum = 0.0, weightedSum = 0.0;
    size_t summedBins = 0;
};

// A detection method: its name, the descriptor that reduces its spectra, and the
// detector's default settings for it.
struct OnsetMethod
{
    const char* name;                           // lower case
    SpectralDescriptor::Type descriptor = SpectralDescriptor::hfc;
    double threshold = 0.3;
    double delayHops = 4.3;                     // the fixed detection delay, in hops
    bool whitening = false;
    double compressionLambda = 0.0;             // 0: no log compression
    double whiteningRelaxSeconds = 0.0;         // 0: the whitening's own
    double whiteningFloor = 0.0;                // 0: the whitening's own (peak values not refilled)
    double minimumInterOnsetSeconds = 0.05;
    bool votes = false;                         // one of the consensus vote's methods
};

// The one list of the detector's methods.
namespace OnsetMethods
{
    // Every name the detector knows: the nine methods of the consensus vote in voting
    // order, then the aliases ("default", "complexdomain", "old_default").
    const std::vector<OnsetMethod>& all();
    // The method of that name, lower-cased first; other names get the default settings
    // with the high-frequency-content descriptor.
    const OnsetMethod& forName (const juce::String& name);
    // The names of the consensus vote's methods, in voting order.
    const juce::StringArray& voting();
}

// Onset detector for one channel fed in hops of 256 samples, built for one of the
// methods above.
class OnsetDetector
{
public:
    static constexpr unsigned defaultHopSize = 256;

    OnsetDetector (const juce::String& methodName, unsigned sampleRate);

    // The method's threshold, delay, whitening and compression settings.
    void setDefaultParameters (const juce::String& methodName);

    void setThreshold (double value)          { picker.setThreshold (value); }
    double getThreshold() const               { return picker.getThreshold(); }
    void setMinimumInterOnsetMs (double ms);
    void setMinimumInterOnsetSeconds (double seconds);
    // A negative lambda is refused.
    void setCompression (double lambda);
    void reset();

    // Analyses one hop; out is 0 for no onset, positive for an accepted onset.
    void process (const std::vector<double>& hop, double& out);
    double process (const double* hop, size_t numSamples);

    // The same from a spectrum computed elsewhere (a PhaseVocoder) and the level of the
    // cleaned hop it came from (levelDb): several detectors can share one transform per
    // hop. With preparedBy, a detector that prepares as this one (preparesAs) and has
    // processed the same hops, this hop just before, its whitened and compressed
    // magnitudes are taken instead of whitening and compressing them again, and the
    // descriptor terms the two methods have in common are taken from it.
    double processSpectrum (const SpectralFrame& spectrum, double hopLevelDb, const OnsetDetector* preparedBy = nullptr);
    // True when this detector whitens (with the same settings and peak values) and
    // compresses the magnitudes exactly as the other does.
    bool preparesAs (const OnsetDetector& other) const noexcept;
    // Copies the hop with values that are not finite replaced by 0.
    static void cleanSamples (const double* hop, size_t numSamples, std::vector<double>& clean);
    // True when the two detectors' descriptors have per-bin terms in common.
    bool sharesTermsWith (const OnsetDetector& other) const noexcept { return descriptor.sharesTermsWith (other.descriptor); }
    // True for the methods whose descriptor reads phases (complex, phase, wphase).
    bool usesPhases() const noexcept;

    // Position of the last accepted onset in samples (0 when none).
    uint64_t getLastOnset() const noexcept;
    double getLastOnsetSeconds() const noexcept;

    uint64_t getDelay() const noexcept                 { return delay; }
    uint64_t getMinimumInterOnset() const noexcept     { return minimumInterOnset; }
    double getSilenceThresholdDb() const noexcept      { return silenceThresholdDb; }
    bool isCompressionEnabled() const noexcept         { return compressionEnabled; }
    double getCompressionLambda() const noexcept       { return compressionLambda; }
    bool isWhiteningEnabled() const noexcept           { return whiteningEnabled; }
    const AdaptiveWhitening& getWhitening() const noexcept { return whitening; }
    int getDescriptorType() const noexcept             { return descriptor.getType(); }
    uint64_t getHopSize() const noexcept               { return hopSize; }

    // Level of a hop in dB (-90 for a hop without energy).
    static double levelDb (const double* samples, size_t numSamples);

private:
    // Prepares this detector's own frame (unless preparedBy prepared it) and goes on below.
    double processFrame (double hopLevelDb, const OnsetDetector* preparedBy);
    // Computes the novelty of an already prepared frame and picks the peak.
    double processFrame (const SpectralFrame& prepared, double hopLevelDb, const OnsetDetector* preparedBy);
    // True when the method whitens or compresses the magnitudes.
    bool preparesMagnitudes() const noexcept;
    // The frame the last hop's descriptor read: this detector's own, or the one it was
    // given and read in place (valid only while that hop's spectrum and detectors are).
    const SpectralFrame& preparedFrame() const noexcept { return borrowed != nullptr ? *borrowed : frame; }

    PhaseVocoder vocoder;
    SpectralDescriptor descriptor;
    PeakPicker picker;
    SpectralFrame frame;
    double silenceThresholdDb = -70.0;
    uint64_t minimumInterOnset = 0;
    uint64_t delay = 0;
    uint64_t sampleRate = 0;
    uint64_t hopSize = defaultHopSize;
    uint64_t totalFrames = 0;
    uint64_t lastOnset = 0;
    bool compressionEnabled = false;
    double compressionLambda = 0.0;
    bool whiteningEnabled = false;
    AdaptiveWhitening whitening;
    std::vector<double> cleanHop;
    const SpectralFrame* borrowed = nullptr;
};
