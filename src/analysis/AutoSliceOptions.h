#pragma once

#include <juce_core/juce_core.h>

// Automatic-slicing settings handed by the editor to AutoSliceThread. The
// defaults are the settings dialog's initial onset controls and the initial
// slice count.
struct AutoSliceOptions
{
    int numSlices = 16;                 // requested slice count; below 1 means every onset
    bool optimize = true;               // refine each onset's position
    double optimizeWindowMs = 10.0;     // width of the refinement window
    juce::String method { "hfc" };      // detector method, "consensus" for the vote of all methods; empty means "hfc"
    int consensusCluster = 3;           // minimum detections in a consensus cluster; below 1 means 3
    bool useMinimumSpacing = true;      // drop onsets too close to the previous one
    double minimumSpacingMs = 80.0;     // minimum spacing in ms

    // Identity of the sample the analysis is made for. The result carries both
    // back so that its receiver can drop it when another sample was loaded since.
    juce::uint64 requestId = 0;
    juce::String contentKey;
};
