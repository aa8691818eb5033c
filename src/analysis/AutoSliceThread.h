#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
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
    // No slice is cut shorter than this (boundaries closer together are removed).
    constexpr double shortestSliceSeconds = 0.05;

    // Onset times in seconds, ascending. Detection, then refinement, then the spacing
    // filter (the earliest of close detections stays), then, for a slice count, the
    // strongest of what remains.
    std::vector<double> findSliceOnsets (const std::vector<double>& samples, double sampleRate,
                                         const AutoSliceOptions& options, const StopQuery& shouldStop = {});
    std::vector<double> detectOnsets (const std::vector<double>& samples, double sampleRate, const juce::String& method,
                                      double threshold, double minimumInterOnsetMs, const StopQuery& shouldStop = {});
    // At most n onsets of one method, the strongest after thinning at the shortest slice
    // (50 ms), in time order.
    std::vector<double> detectStrongestOnsets (const std::vector<double>& samples, double sampleRate, int n,
                                               const juce::String& method, const StopQuery& shouldStop = {});
    // The consensus times; with a slice count, thinned by the options' spacing and
    // reduced to the strongest.
    std::vector<double> detectConsensusOnsets (const std::vector<double>& samples, double sampleRate,
                                               const AutoSliceOptions& options, const StopQuery& shouldStop = {});
    // Every consensus time of the nine methods.
    std::vector<double> consensusOnsetTimes (const std::vector<double>& samples, double sampleRate,
                                             int consensusCluster, const StopQuery& shouldStop = {});
    // Sorts the detections of all methods, chains them into clusters (each
    // member at most 50 ms after the previous one) and returns the robust mean
    // of every cluster with at least consensusCluster members (below 1 means 3).
    std::vector<double> clusterConsensusTimes (std::vector<double> times, int consensusCluster);
    // Keeps the n strongest times (all when there are at most n), in time order; ties
    // go to the earlier time.
    std::vector<double> keepStrongest (const std::vector<double>& times, const std::vector<double>& strengths, int n);
    // Keeps what slicing into numSlices slices can use: the slices are cut at numSlices - 1
    // points after the start, so that many of the strongest times that can become a cut
    // (at least 50 ms from either end) stay, thinned first at the shortest slice (50 ms)
    // so that two cuts never compete for one place. Times nearer the ends stay as well
    // (the start and the end cover them; they take no cut). Ascending.
    std::vector<double> keepStrongestCuts (const std::vector<double>& samples, double sampleRate,
                                           const std::vector<double>& times, const std::vector<double>& strengths,
                                           int numSlices);

    // How much sound arrives at the time: the RMS of the energy that the short stretch
    // after the time has in excess of the stretch before it, band by band. A hit in
    // silence scores its level; a detection inside the decay of a hit scores about
    // nothing, as the level there falls; a hit over the tail of another scores what it
    // adds in its own bands.
    double onsetStrength (const std::vector<double>& samples, double sampleRate, double time);
    std::vector<double> onsetStrengths (const std::vector<double>& samples, double sampleRate,
                                        const std::vector<double>& times, const StopQuery& shouldStop = {});
    double refineOnsetPosition (const std::vector<double>& samples, double sampleRate, double time,
                                double windowMs, const StopQuery& shouldStop = {});
    void refineOnsetPositions (const std::vector<double>& samples, double sampleRate, std::vector<double>& times,
                               double windowMs, const StopQuery& shouldStop = {});
    // The spacing filter. First every time weaker than a quarter of a neighbour closer
    // than the spacing is dropped; then of a run of times closer than the spacing to the
    // one that stayed, the earliest stays, with the run's largest strength. Times exactly
    // the spacing apart both stay. The strengths go with the times; both come back
    // ascending in time.
    void applyMinimumSpacing (std::vector<double>& times, std::vector<double>& strengths, double spacingMs);

    double robustMean (const std::vector<double>& values);
    std::vector<double> removeOutliersIqr (const std::vector<double>& values);
    double percentile (const std::vector<double>& sorted, double p);
    double rangeVariance (const std::vector<double>& samples, size_t start, size_t end);

    // The nine methods of the consensus vote, in voting order.
    const juce::StringArray& consensusMethods();

    // What automatic slicing analyses of a buffer: the mean of all its channels, so that
    // a hit heard in one channel only is found too. Empty for a buffer without channels.
    std::vector<double> mixToMono (const juce::AudioBuffer<float>& buffer);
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
