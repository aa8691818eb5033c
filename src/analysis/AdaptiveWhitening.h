#pragma once

#include <vector>

#include "analysis/PhaseVocoder.h"

// Per-bin peak follower that divides every magnitude by its slowly decaying
// recent maximum, so quiet and loud bands weigh alike.
class AdaptiveWhitening
{
public:
    AdaptiveWhitening (unsigned hopSize, unsigned sampleRate);

    void process (SpectralFrame& frame);

    // Stores the relax time (seconds) and recomputes the decay.
    void setRelaxTime (double seconds);
    // Stores the floor only; the peak values keep what they hold.
    void setFloor (double newFloor);
    // Sets every peak value to the floor.
    void reset();

    double getRelaxTime() const noexcept { return relaxTime; }
    double getDecay() const noexcept     { return decay; }
    double getFloor() const noexcept     { return floor; }
    const std::vector<double>& getPeakValues() const noexcept { return peaks; }

private:
    void updateDecay();

    unsigned hopSize;
    unsigned sampleRate;
    double relaxTime = 250.0;
    double decay = 1.0;
    double floor = 0.0001;
    std::vector<double> peaks;
};
