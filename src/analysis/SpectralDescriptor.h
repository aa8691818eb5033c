#pragma once

#include <juce_core/juce_core.h>
#include <vector>

#include "analysis/SpectralFrame.h"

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

    void compute (const SpectralFrame& frame, std::vector<double>& out);
    double compute (const SpectralFrame& frame);

    int getType() const noexcept { return type; }

private:
    int type;
    double binThreshold = 0.1;
    std::vector<double> previousMagnitudes = std::vector<double> (SpectralFrame::numBins, 0.0);
    std::vector<double> previousPhases     = std::vector<double> (SpectralFrame::numBins, 0.0);
    std::vector<double> olderPhases        = std::vector<double> (SpectralFrame::numBins, 0.0);
};
