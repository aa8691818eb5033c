#pragma once

#include <vector>

#include "analysis/BiquadFilter.h"

// Adaptive peak picker over the novelty curve: a short history is smoothed
// with a zero-phase low-pass, and a value counts when it rises above the
// history's median plus a threshold times its mean and is a local maximum.
class PeakPicker
{
public:
    PeakPicker();

    // One novelty value in; the peak position (near 1, in hops) or 0 out.
    void process (const std::vector<double>& in, std::vector<double>& out);
    double process (double value);

    void setThreshold (double t) noexcept { threshold = t; }
    double getThreshold() const noexcept  { return threshold; }

    const BiquadFilter& getFilter() const noexcept { return filter; }
    double getLastThresholded() const noexcept { return thresholded; }

private:
    double threshold = 0.1;
    unsigned postWindow = 5;
    unsigned preWindow = 1;
    BiquadFilter filter;
    std::vector<double> history;
    std::vector<double> peakWindow;
    double thresholded = 0.0;
};
