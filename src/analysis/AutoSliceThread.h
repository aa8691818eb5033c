#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <functional>
#include <vector>

#include "analysis/AutoSliceOptions.h"

// Onset analysis used by automatic slicing. Every long-running function takes
// an optional stop query that is polled between groups of hops, between
// methods and between refinement candidates; once it answers true the
// function returns early with whatever it has (the caller then discards it).
namespace AutoSliceAnalysis
{
    using StopQuery = std::function<bool()>;

    constexpr double slicingThreshold = 0.02;
    constexpr double slicingMinimumInterOnsetMs = 10.0;

    // Onset times in seconds.
    std::vector<double> findSliceOnsets (const std::vector<double>& samples, double sampleRate,
                                         const AutoSliceOptions& options, const StopQuery& shouldStop = {});
    std::vector<double> detectOnsets (const std::vector<double>& samples, double sampleRate, const juce::String& method,
                                      double threshold, double minimumInterOnsetMs, const StopQuery& shouldStop = {});
    std::vector<double> detectStrongestOnsets (const std::vector<double>& samples, double sampleRate, int n,
                                               const juce::String& method, const StopQuery& shouldStop = {});
    std::vector<double> detectConsensusOnsets (const std::vector<double>& samples, double sampleRate,
                                               const AutoSliceOptions& options, const StopQuery& shouldStop = {});
    // Sorts the detections of all methods, chains them into clusters (each
    // member at most 50 ms after the previous one) and returns the robust mean
    // of every cluster with at least consensusCluster members (below 1 means 3).
    std::vector<double> clusterConsensusTimes (std::vector<double> times, int consensusCluster);
    // Keeps the n strongest times (all when there are at most n), in time order.
    std::vector<double> keepStrongest (const std::vector<double>& samples, double sampleRate,
                                       const std::vector<double>& times, int n);

    double onsetStrength (const std::vector<double>& samples, double sampleRate, double time);
    double refineOnsetPosition (const std::vector<double>& samples, double sampleRate, double time,
                                double windowMs, const StopQuery& shouldStop = {});
    void refineOnsetPositions (const std::vector<double>& samples, double sampleRate, std::vector<double>& times,
                               double windowMs, const StopQuery& shouldStop = {});
    std::vector<double> applyMinimumSpacing (const std::vector<double>& times, double spacingMs);

    double robustMean (const std::vector<double>& values);
    std::vector<double> removeOutliersIqr (const std::vector<double>& values);
    double percentile (const std::vector<double>& sorted, double p);
    double rangeVariance (const std::vector<double>& samples, size_t start, size_t end);

    // The nine methods of the consensus vote, in voting order.
    const juce::StringArray& consensusMethods();
}

// What automatic slicing hands back to the message thread.
struct AutoSliceResult
{
    std::vector<float> boundaries;  // n + 1 ascending positions for n slices; may be fewer than asked for
    bool hadOnsets = false;         // the detection found at least one onset
    juce::uint64 requestId = 0;     // identity of the analysed sample (from the options)
    juce::String contentKey;

    // Slices the boundaries make (what "numSlices" must become once installed).
    int getNumSlices() const noexcept { return juce::jmax (0, (int) boundaries.size() - 1); }

    // True when the result was computed for the sample now loaded.
    bool belongsTo (juce::uint64 currentRequestId, const juce::String& currentContentKey) const
    {
        return requestId == currentRequestId && contentKey == currentContentKey;
    }
};

// The call posted to the message thread: it delivers the result only while
// the editor it was made for still exists.
struct AutoSliceResultMessage
{
    juce::Component::SafePointer<juce::Component> editor;
    AutoSliceResult result;
    std::function<void (const AutoSliceResult&)> handler;

    void operator()() const
    {
        if (editor != nullptr && handler != nullptr)
            handler (result);
    }
};

// Worker thread that cuts a sample at its onsets and posts the boundaries.
class AutoSliceThread : public juce::Thread
{
public:
    AutoSliceThread (juce::Component::SafePointer<juce::Component> editor,
                     std::vector<double> samples,
                     double sampleRate,
                     int numSamples,
                     AutoSliceOptions options);

    // Stops the thread (waiting for it) before any member goes away.
    ~AutoSliceThread() override;

    void run() override;

    // Set by the owner before startThread(); called on the message thread
    // with the result while the editor still exists.
    std::function<void (const AutoSliceResult&)> onResult;

    // Turns onset times into boundaries fitted to the requested count. When
    // the count cannot be reached with slices of at least 50 ms, fewer
    // boundaries come back instead of an even grid.
    static std::vector<float> fitBoundaries (const std::vector<double>& times, double sampleRate,
                                             int numSamples, int numSlices);

    static void normaliseBoundaries (std::vector<float>& boundaries);
    static void removeCloseBoundaries (std::vector<float>& boundaries, double sampleRate, int numSamples);
    static void splitLargestGaps (std::vector<float>& boundaries, int target);
    static void makeUniformBoundaries (std::vector<float>& boundaries, int target);
    static void subsampleBoundaries (std::vector<float>& boundaries, int target);
    static double minimumGapFor (double sampleRate, int numSamples);

private:
    juce::Component::SafePointer<juce::Component> editor;
    std::vector<double> samples;
    double sampleRate;
    int numSamples;
    AutoSliceOptions options;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AutoSliceThread)
};
