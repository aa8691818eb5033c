/*
 * Finds onset times in a mono signal and turns them into slice boundaries. findSliceOnsets detects
 * with one method or pools the voting methods into consensus clusters. It then moves each time to
 * its sharpest variance change, measures how much band energy arrives there, thins close
 * detections and keeps the strongest. AutoSliceThread runs that chain on its own copy of the
 * samples, maps the times to sorted positions from 0 to 1 fitted to the requested slice count, and
 * posts the result to the message thread. Long loops consult an optional stop query now and then;
 * a stop cuts work short with partial or empty results.
 */
#include "analysis/AutoSliceThread.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <limits>

#include "analysis/OnsetDetector.h"

namespace AutoSliceAnalysis
{
namespace
{
    // Hops analysed between two looks at the stop request (about 0.2 s of audio).
    constexpr size_t hopsPerStopCheck = 32;
    // Refinement candidates scored between two looks at the stop request.
    constexpr size_t candidatesPerStopCheck = 4096;
    // Strengths measured between two looks at the stop request.
    constexpr size_t strengthsPerStopCheck = 256;

    bool stopRequested (const StopQuery& shouldStop)
    {
        // A null query never stops anything.
        return shouldStop != nullptr && shouldStop();
    }

    double finiteOrZero (double v) noexcept
    {
        return std::isfinite (v) ? v : 0.0;
    }

    bool usableRate (double sampleRate) noexcept
    {
        // The rate is cast to unsigned for OnsetDetector, so it must be finite and fit that type;
        // below 1 Hz is rejected as well.
        return std::isfinite (sampleRate) && sampleRate >= 1.0
               && sampleRate < (double) std::numeric_limits<unsigned>::max();
    }
}

const juce::StringArray& consensusMethods()
{
    return OnsetMethods::voting();
}

// Order matters: detect, refine, measure strengths, thin, then rank. A stop at any point returns
// the times as they stand, possibly unrefined and unthinned.
std::vector<double> findSliceOnsets (const std::vector<double>& samples, double sampleRate,
                                     const AutoSliceOptions& options, const StopQuery& shouldStop)
{
    const juce::String method = options.method.isEmpty() ? juce::String ("hfc") : options.method;
    std::vector<double> times;

    if (method == "consensus")
        times = consensusOnsetTimes (samples, sampleRate, options.consensusCluster, shouldStop);
    else
        times = detectOnsets (samples, sampleRate, method, slicingThreshold, slicingMinimumInterOnsetMs, shouldStop);

    if (stopRequested (shouldStop))
        return times;

    // Refined first, so that the spacing and the ranking see the times that become cuts.
    if (options.optimize && ! times.empty())
        refineOnsetPositions (samples, sampleRate, times, options.optimizeWindowMs, shouldStop);

    // With no spacing and no slice limit the strengths would go unused, so every detected onset
    // comes back here.
    if (stopRequested (shouldStop) || times.empty() || (! options.useMinimumSpacing && options.numSlices < 1))
        return times;

    // strengths[i] belongs to times[i]; the later steps keep the two vectors aligned.
    auto strengths = onsetStrengths (samples, sampleRate, times, shouldStop);
    if (stopRequested (shouldStop))
        return times;

    // Thinning comes before the ranking: detections around one hit never take the
    // places of other hits.
    if (options.useMinimumSpacing)
        applyMinimumSpacing (times, strengths, options.minimumSpacingMs);

    if (options.numSlices > 0)
        times = keepStrongestCuts (samples, sampleRate, times, strengths, options.numSlices);

    return times;
}

// Feeds the signal hop by hop to one detector and records the detector's own onset time whenever
// process reports an onset. An unusable rate gives no onsets.
std::vector<double> detectOnsets (const std::vector<double>& samples, double sampleRate, const juce::String& method,
                                  double threshold, double minimumInterOnsetMs, const StopQuery& shouldStop)
{
    std::vector<double> times;

    if (! usableRate (sampleRate))
        return times;

    const auto rate = (unsigned) sampleRate;
    OnsetDetector detector (method, rate);
    detector.setThreshold (threshold);
    detector.setMinimumInterOnsetMs (minimumInterOnsetMs);

    const size_t hop = OnsetDetector::defaultHopSize;
    const size_t n = samples.size();

    // Only whole hops that end before the last sample are analysed; a trailing partial hop is
    // never seen. For example, with n = 2·hop only k = 0 runs.
    for (size_t k = 0; hop * k + hop < n; ++k)
    {
        if (k % hopsPerStopCheck == 0 && stopRequested (shouldStop))
            break;

        if (detector.process (samples.data() + hop * k, hop) > 0.0)
            times.push_back (detector.getLastOnsetSeconds());
    }

    return times;
}

// Ranks by strength, highest first, with ties going to the earlier time, and keeps at most n; n ≤
// 0 keeps nothing. Missing or non-finite strengths count as 0. Example: times {0.1, 0.5, 0.9} with
// strengths {2, 5, 2} and n = 2 keep 0.5 and then 0.1, returned sorted as {0.1, 0.5}.
std::vector<double> keepStrongest (const std::vector<double>& times, const std::vector<double>& strengths, int n)
{
    std::vector<std::pair<double, double>> scored; // (strength, time)
    scored.reserve (times.size());

    for (size_t i = 0; i < times.size(); ++i)
        scored.emplace_back (i < strengths.size() ? finiteOrZero (strengths[i]) : 0.0, times[i]);

    std::stable_sort (scored.begin(), scored.end(), [] (const auto& a, const auto& b)
    {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });

    const auto keep = (size_t) juce::jlimit<int64_t> (0, (int64_t) scored.size(), (int64_t) n);
    scored.resize (keep);

    std::vector<double> result;
    result.reserve (keep);
    for (const auto& s : scored)
        result.push_back (s.second);

    std::sort (result.begin(), result.end());
    return result;
}

// Times closer than shortestSliceSeconds to either end cannot begin a usable slice, so they pass
// through unranked. The inner ones are spaced to the shortest slice, and numSlices − 1 of them
// survive, as that many cuts make numSlices slices. The result is sorted by time.
std::vector<double> keepStrongestCuts (const std::vector<double>& samples, double sampleRate,
                                       const std::vector<double>& times, const std::vector<double>& strengths,
                                       int numSlices)
{
    if (numSlices < 1)
        return times;

    const double duration = (double) samples.size() / sampleRate;
    std::vector<double> cuts, cutStrengths, result;

    for (size_t i = 0; i < times.size(); ++i)
    {
        if (times[i] >= shortestSliceSeconds && duration - times[i] >= shortestSliceSeconds)
        {
            cuts.push_back (times[i]);
            cutStrengths.push_back (i < strengths.size() ? strengths[i] : 0.0);
        }
        else
        {
            result.push_back (times[i]);
        }
    }

    applyMinimumSpacing (cuts, cutStrengths, shortestSliceSeconds * 1000.0);
    const auto strongest = keepStrongest (cuts, cutStrengths, numSlices - 1);
    result.insert (result.end(), strongest.begin(), strongest.end());
    std::sort (result.begin(), result.end());
    return result;
}

// A single-method path: detected onsets are spaced to the shortest slice length, and the n
// strongest are returned sorted by time. Refinement is skipped, and strengths are measured without
// passing shouldStop.
std::vector<double> detectStrongestOnsets (const std::vector<double>& samples, double sampleRate, int n,
                                           const juce::String& method, const StopQuery& shouldStop)
{
    auto times = detectOnsets (samples, sampleRate, method, slicingThreshold, slicingMinimumInterOnsetMs, shouldStop);

    if (times.empty())
        return times;

    auto strengths = onsetStrengths (samples, sampleRate, times);
    applyMinimumSpacing (times, strengths, shortestSliceSeconds * 1000.0);
    return keepStrongest (times, strengths, n);
}

// Ranking happens only when the consensus yields more than numSlices times; it keeps numSlices of
// them, with no refinement or edge handling.
std::vector<double> detectConsensusOnsets (const std::vector<double>& samples, double sampleRate,
                                           const AutoSliceOptions& options, const StopQuery& shouldStop)
{
    auto consensus = consensusOnsetTimes (samples, sampleRate, options.consensusCluster, shouldStop);

    if (options.numSlices > 0 && consensus.size() > (size_t) options.numSlices)
    {
        auto strengths = onsetStrengths (samples, sampleRate, consensus);
        if (options.useMinimumSpacing)
            applyMinimumSpacing (consensus, strengths, options.minimumSpacingMs);
        return keepStrongest (consensus, strengths, options.numSlices);
    }

    return consensus;
}

// Unlike detectOnsets, a stop here returns nothing at all instead of a partial list.
std::vector<double> consensusOnsetTimes (const std::vector<double>& samples, double sampleRate,
                                         int consensusCluster, const StopQuery& shouldStop)
{
    std::vector<double> all;

    if (! usableRate (sampleRate))
        return {};

    // One transform and one level per hop feed all nine detectors; each keeps its own
    // descriptor and peak picker, and the work two detectors share (below) gives the same
    // values, so every method finds exactly what it finds on its own.
    const auto rate = (unsigned) sampleRate;
    const auto& methods = consensusMethods();
    std::vector<std::unique_ptr<OnsetDetector>> detectors;
    for (const auto& method : methods)
    {
        detectors.push_back (std::make_unique<OnsetDetector> (method, rate));
        detectors.back()->setThreshold (slicingThreshold);
        detectors.back()->setMinimumInterOnsetMs (slicingMinimumInterOnsetMs);
    }

    // A detector that whitens and compresses as an earlier one takes that one's prepared
    // magnitudes of each hop, preferably from one whose descriptor has per-bin terms in
    // common with its own (kl and mkl, phase and wphase), which it then takes as well.
    std::vector<const OnsetDetector*> preparedBy (detectors.size(), nullptr);
    // Only earlier detectors are candidates, because the inner loop below runs them in index
    // order: by the time detector d runs, preparedBy[d] has already prepared this hop. The first
    // compatible earlier detector is taken, and any later compatible one that also shares terms
    // replaces it.
    for (size_t d = 0; d < detectors.size(); ++d)
    {
        for (size_t e = 0; e < d; ++e)
        {
            if (! detectors[d]->preparesAs (*detectors[e]))
                continue;

            if (preparedBy[d] == nullptr || detectors[d]->sharesTermsWith (*detectors[e]))
                preparedBy[d] = detectors[e].get();
        }
    }

    PhaseVocoder vocoder;
    SpectralFrame spectrum;
    std::vector<double> clean;
    std::vector<std::vector<double>> times (detectors.size());
    const size_t hop = OnsetDetector::defaultHopSize;
    const size_t n = samples.size();

    for (size_t k = 0; hop * k + hop < n; ++k)
    {
        if (k % hopsPerStopCheck == 0 && stopRequested (shouldStop))
            return {};

        // Each hop is cleaned, transformed and levelled once, and all detectors read the same
        // spectrum and level.
        OnsetDetector::cleanSamples (samples.data() + hop * k, hop, clean);
        vocoder.process (clean.data(), hop, spectrum);
        const double level = OnsetDetector::levelDb (clean.data(), hop);

        for (size_t d = 0; d < detectors.size(); ++d)
            if (detectors[d]->processSpectrum (spectrum, level, preparedBy[d]) > 0.0)
                times[d].push_back (detectors[d]->getLastOnsetSeconds());
    }

    for (const auto& t : times)
        all.insert (all.end(), t.begin(), t.end());

    if (all.empty() || stopRequested (shouldStop))
        return {};

    return clusterConsensusTimes (std::move (all), consensusCluster);
}

std::vector<double> clusterConsensusTimes (std::vector<double> times, int consensusCluster)
{
    std::vector<double> consensus;

    if (times.empty())
        return consensus;

    std::sort (times.begin(), times.end());
    const size_t minCluster = (size_t) (consensusCluster < 1 ? 3 : consensusCluster);

    // Each time joins the cluster whose last member lies at most 50 ms before it.
    std::vector<double> cluster { times.front() };

    auto closeCluster = [&]
    {
        if (cluster.size() >= minCluster)
            consensus.push_back (robustMean (cluster));
    };

    for (size_t i = 1; i < times.size(); ++i)
    {
        if (times[i] - cluster.back() <= 0.05)
        {
            cluster.push_back (times[i]);
        }
        else
        {
            closeCluster();
            cluster.assign (1, times[i]);
        }
    }

    closeCluster();
    return consensus;
}

namespace
{
    // Compares the stretches of sound on either side of a time (about 23 ms each at
    // 44.1 kHz), band by band, each shaped by a Hann window. The windows weigh the middle
    // of each stretch most, so a detection reported some milliseconds before its hit
    // (the detector's fixed delay, the hop grid) still sees the hit arrive, and their low
    // side lobes keep a steady low tone from seeming to change between the two.
    class StrengthMeter
    {
    public:
        // At 44.1 kHz frameOrderFor gives order 10, so length is 1024 and binHz ≈ 43.07. The edges
        // become bins 5, 10, 19, 38, 75, 149 and 298, then 513, giving eight bands. The buffer is
        // twice the length because JUCE's frequency-only transform works in place on 2·size
        // floats.
        explicit StrengthMeter (double sampleRate)
            : order (frameOrderFor (sampleRate)), length ((size_t) 1 << order), fft (order),
              window (length), buffer (2 * length)
        {
            for (size_t i = 0; i < length; ++i)
                window[i] = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (double) i / (double) length);

            double sumOfSquares = 0.0;
            for (auto w : window)
                sumOfSquares += w * w;
            // Scales the summed band energies to the mean square of a steady sound.
            scale = 1.0 / ((double) length * sumOfSquares);

            // Octave bands from 200 Hz up, everything below in one band: the falling pitch
            // of a kick stays inside one band instead of seeming to arrive in the next.
            const size_t half = length / 2;
            const double binHz = sampleRate / (double) length;
            for (double edgeHz = 200.0; edgeHz < 0.5 * sampleRate; edgeHz *= 2.0)
            {
                const auto edge = (size_t) std::ceil (edgeHz / binHz);
                // Edges must rise strictly and stay within the half spectrum, so at low rates
                // edges that fall on the same bin or past Nyquist are dropped.
                if (edge > (bandEdges.empty() ? 0 : bandEdges.back()) && edge <= half)
                    bandEdges.push_back (edge);
            }
            bandEdges.push_back (half + 1);
            before.resize (bandEdges.size());
            after.resize (bandEdges.size());
        }

        double measure (const std::vector<double>& samples, double sampleRate, double time)
        {
            // A time outside the signal, or one that is not finite, measures 0; inside, the frame
            // start is truncated to a whole sample.
            const double startD = sampleRate * time;
            if (! std::isfinite (startD) || startD < 0.0 || startD >= (double) samples.size())
                return 0.0;

            return arrivalAt (samples, (int64_t) startD);
        }

    private:
        // The after-frame starts at start and the before-frame ends just before it. Only per-band
        // increases count, so energy fading in one band cannot cancel energy arriving in another;
        // the scaled root gives an amplitude-like value.
        double arrivalAt (const std::vector<double>& samples, int64_t start)
        {
            bandEnergies (samples, start, after);
            bandEnergies (samples, start - (int64_t) length, before);

            double arrived = 0.0;
            for (size_t b = 0; b < after.size(); ++b)
                arrived += std::max (0.0, after[b] - before[b]);

            return std::sqrt (arrived * scale);
        }

        static int frameOrderFor (double sampleRate)
        {
            // The largest power of two not above 25 ms.
            int o = 6;
            // The order stays within 6 to 15 (64 to 32768 samples). Any rate up to 5120 Hz gets
            // the minimum of 64; at 44.1 kHz, 1024 ≤ 1102.5 < 2048 stops at order 10.
            while (o < 15 && (double) ((size_t) 1 << (o + 1)) <= 0.025 * sampleRate)
                ++o;
            return o;
        }

        void bandEnergies (const std::vector<double>& samples, int64_t first, std::vector<double>& bands)
        {
            const auto n = (int64_t) samples.size();
            std::fill (buffer.begin(), buffer.end(), 0.0f);

            // Samples before 0 or past the end stay zero, so frames at the signal's edges are
            // padded with silence.
            for (size_t i = 0; i < length; ++i)
            {
                const int64_t at = first + (int64_t) i;
                if (at >= 0 && at < n)
                    buffer[i] = (float) (finiteOrZero (samples[(size_t) at]) * window[i]);
            }

            // Passing true asks JUCE for the non-negative frequencies only; bins 0 to half then
            // hold the magnitudes.
            fft.performFrequencyOnlyForwardTransform (buffer.data(), true);

            const size_t half = length / 2;
            size_t bin = 0;
            for (size_t b = 0; b < bandEdges.size(); ++b)
            {
                double sum = 0.0;
                // bin carries over between bands, so every bin from 0 to half lands in exactly one
                // band.
                for (; bin < bandEdges[b]; ++bin)
                {
                    // The bins between 0 and the middle stand for their mirror images too.
                    const double weight = (bin == 0 || bin == half) ? 1.0 : 2.0;
                    sum += weight * (double) buffer[bin] * (double) buffer[bin];
                }
                bands[b] = sum;
            }
        }

        int order;
        size_t length;
        juce::dsp::FFT fft;
        std::vector<double> window;
        std::vector<float> buffer;
        std::vector<size_t> bandEdges;
        // Reused on every measure call, so measuring many times allocates nothing.
        std::vector<double> before, after;
        double scale = 1.0;
    };
}

// Builds a fresh meter, including its FFT, on every call; onsetStrengths shares one meter across
// all times.
double onsetStrength (const std::vector<double>& samples, double sampleRate, double time)
{
    if (! usableRate (sampleRate))
        return 0.0;

    StrengthMeter meter (sampleRate);
    return meter.measure (samples, sampleRate, time);
}

std::vector<double> onsetStrengths (const std::vector<double>& samples, double sampleRate,
                                    const std::vector<double>& times, const StopQuery& shouldStop)
{
    // Times left unmeasured after a stop, or with an unusable rate, keep strength 0.
    std::vector<double> strengths (times.size(), 0.0);

    if (! usableRate (sampleRate) || times.empty())
        return strengths;

    StrengthMeter meter (sampleRate);
    for (size_t i = 0; i < times.size(); ++i)
    {
        if (i % strengthsPerStopCheck == 0 && stopRequested (shouldStop))
            break;

        strengths[i] = meter.measure (samples, sampleRate, times[i]);
    }

    return strengths;
}

// Scans a window of windowMs centred on time for the split point where the variance after it most
// exceeds the variance before it. Non-finite input or a time past the end returns the time
// unchanged, as does a stop. Example at 44.1 kHz with 10 ms: half is 220, so the window spans 440
// samples with 430 candidates.
double refineOnsetPosition (const std::vector<double>& samples, double sampleRate, double time,
                            double windowMs, const StopQuery& shouldStop)
{
    const double centreD = sampleRate * time;
    const double widthD = sampleRate * windowMs / 1000.0;
    const auto n = (int64_t) samples.size();

    if (! std::isfinite (centreD) || ! std::isfinite (widthD) || centreD < 0.0 || centreD > (double) n)
        return time;

    const auto centre = (int64_t) centreD;
    // The width is capped at four times the signal length before the integer cast, so a huge
    // windowMs cannot overflow.
    const int64_t half = widthD > 0.0 ? (int64_t) std::min (widthD, (double) n * 4.0) / 2 : 0;
    const int64_t lo = centre > half ? centre - half : 0;
    const int64_t hi = std::min (n, centre + half);

    // Windows shorter than 10 samples leave the time as it was. At exactly 10 samples no candidate
    // is scored, and the centre sample's truncated time comes back.
    if (hi - lo < 10)
        return time;

    // Prefix sums over the window (offset by its mean for accuracy) make every
    // candidate's two variances constant-time.
    const auto length = (size_t) (hi - lo);
    double offset = 0.0;
    for (int64_t i = lo; i < hi; ++i)
        offset += finiteOrZero (samples[(size_t) i]);
    offset /= (double) length;

    std::vector<double> sum1 (length + 1, 0.0), sum2 (length + 1, 0.0);
    for (size_t k = 0; k < length; ++k)
    {
        const double d = finiteOrZero (samples[(size_t) lo + k]) - offset;
        sum1[k + 1] = sum1[k] + d;
        sum2[k + 1] = sum2[k] + d * d;
    }

    auto variance = [&] (int64_t a, int64_t b)
    {
        const auto ka = (size_t) (a - lo), kb = (size_t) (b - lo);
        const double len = (double) (kb - ka);
        const double mean = (sum1[kb] - sum1[ka]) / len;
        // Variance is the mean of squares minus the squared mean; the max with 0 stops rounding
        // from going negative.
        return std::max (0.0, (sum2[kb] - sum2[ka]) / len - mean * mean);
    };

    int64_t best = centre;
    double bestScore = std::numeric_limits<double>::lowest();
    size_t tried = 0;

    // Starting 5 samples in and stopping 5 before the end leaves at least five samples on each
    // side of every split.
    for (int64_t i = lo + 5; i < hi - 5; ++i)
    {
        if (++tried % candidatesPerStopCheck == 0 && stopRequested (shouldStop))
            return time;

        const double score = variance (i, hi) - variance (lo, i);

        if (score > bestScore)
        {
            best = i;
            bestScore = score;
        }
    }

    return (double) best / sampleRate;
}

// Refines in place. Times move by up to half a window and are not re-sorted here;
// applyMinimumSpacing and keepStrongest order by time themselves.
void refineOnsetPositions (const std::vector<double>& samples, double sampleRate, std::vector<double>& times,
                           double windowMs, const StopQuery& shouldStop)
{
    for (auto& t : times)
    {
        if (stopRequested (shouldStop))
            return;

        t = refineOnsetPosition (samples, sampleRate, t, windowMs, shouldStop);
    }
}

void applyMinimumSpacing (std::vector<double>& times, std::vector<double>& strengths, double spacingMs)
{
    // Strengths are padded or cut to match times and made finite, even when no thinning follows. A
    // spacing that is zero, negative or NaN stops here.
    strengths.resize (times.size(), 0.0);
    for (auto& v : strengths)
        v = finiteOrZero (v);

    const double spacing = spacingMs / 1000.0;
    if (! (spacing > 0.0) || times.size() < 2)
        return;

    std::vector<size_t> order (times.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;

    std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return times[a] < times[b]; });

    // A detection weaker than a quarter of a neighbour closer than the spacing is a faint
    // one around a hit (a tail, a rattle), not where a sound starts: it goes first, so
    // that it cannot take the hit's place below.
    const size_t count = order.size();
    std::vector<bool> faint (count, false);
    for (size_t k = 0; k < count; ++k)
    {
        const double t = times[order[k]], s = strengths[order[k]];

        // l-- > 0 walks backward from k − 1 to 0. Both walks stop at the first neighbour outside
        // the spacing or once k is marked faint; a neighbour that is itself faint still counts.
        // Example with 80 ms: 1.000 s at strength 1.0 and 1.030 s at 0.2 mark the later one faint,
        // since 0.2 < 0.25.
        for (size_t l = k; l-- > 0 && t - times[order[l]] < spacing && ! faint[k];)
            faint[k] = s < 0.25 * strengths[order[l]];
        for (size_t l = k + 1; l < count && times[order[l]] - t < spacing && ! faint[k]; ++l)
            faint[k] = s < 0.25 * strengths[order[l]];
    }

    // Of a run of close detections the earliest stays, as the sound starts there; each
    // later one joins the run while it lies closer than the spacing to the one that
    // stayed. The one that stayed is ranked by the run's largest strength.
    std::vector<double> keptTimes, keptStrengths;
    for (size_t k = 0; k < count; ++k)
    {
        if (faint[k])
            continue;

        const double t = times[order[k]], s = strengths[order[k]];

        // A run is measured from the kept detection, not from the last member: with 80 ms, 1.00,
        // 1.05 and 1.10 keep 1.00 and 1.10. The negated test also folds NaN differences into the
        // run.
        if (! keptTimes.empty() && ! (t - keptTimes.back() >= spacing))
        {
            keptStrengths.back() = std::max (keptStrengths.back(), s);
            continue;
        }

        keptTimes.push_back (t);
        keptStrengths.push_back (s);
    }

    // The output is sorted by time and may be shorter than the input.
    times = std::move (keptTimes);
    strengths = std::move (keptStrengths);
}

double percentile (const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;

    if (sorted.size() == 1)
        return sorted.front();

    const auto count = sorted.size();
    // Linear interpolation between ranks, with p clamped to 0 to 100. Example with four values at
    // p = 25: pos = 0.75, giving 0.25·s0 + 0.75·s1.
    const double pos = juce::jlimit (0.0, (double) (count - 1), p / 100.0 * (double) (count - 1));
    const auto lo = (size_t) std::floor (pos);
    const auto hi = std::min ((size_t) std::ceil (pos), count - 1);

    if (lo == hi)
        return sorted[lo];

    const double frac = pos - (double) lo;
    return (1.0 - frac) * sorted[lo] + frac * sorted[hi];
}

// Fewer than four values come back unchanged. Otherwise values outside 1.5 interquartile ranges
// beyond the quartiles are dropped, and the rest keep their original order.
std::vector<double> removeOutliersIqr (const std::vector<double>& values)
{
    if (values.size() < 4)
        return values;

    auto sorted = values;
    std::sort (sorted.begin(), sorted.end());

    const double q1 = percentile (sorted, 25.0);
    const double q3 = percentile (sorted, 75.0);
    const double iqr = q3 - q1;
    const double low = q1 - 1.5 * iqr, high = q3 + 1.5 * iqr;

    std::vector<double> kept;
    for (auto v : values)
        if (low <= v && v <= high)
            kept.push_back (v);

    return kept;
}

double robustMean (const std::vector<double>& values)
{
    if (values.empty())
        return 0.0;

    auto mean = [] (const std::vector<double>& v)
    {
        double sum = 0.0;
        for (auto x : v)
            sum += x;
        return sum / (double) v.size();
    };

    // Three or fewer values take the plain mean; if outlier removal leaves nothing, the plain mean
    // of all values is used.
    if (values.size() <= 3)
        return mean (values);

    const auto kept = removeOutliersIqr (values);
    return kept.empty() ? mean (values) : mean (kept);
}

std::vector<double> mixToMono (const juce::AudioBuffer<float>& buffer)
{
    const int channels = buffer.getNumChannels();
    // Averages all channels into one; a buffer without channels gives an empty vector.
    const auto frames = (size_t) juce::jmax (0, buffer.getNumSamples());
    if (channels < 1)
        return {};

    std::vector<double> mix (frames, 0.0);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* data = buffer.getReadPointer (ch);
        for (size_t i = 0; i < frames; ++i)
            mix[i] += (double) data[i];
    }

    if (channels > 1)
        for (auto& v : mix)
            v /= (double) channels;

    return mix;
}

double rangeVariance (const std::vector<double>& samples, size_t start, size_t end)
{
    // Two-pass population variance over [start, end); an empty or out-of-range span gives 0, and
    // non-finite samples count as 0.
    if (start >= end || end > samples.size())
        return 0.0;

    const double length = (double) (end - start);
    double sum = 0.0;
    for (size_t i = start; i < end; ++i)
        sum += finiteOrZero (samples[i]);

    const double mean = sum / length;
    double squares = 0.0;
    for (size_t i = start; i < end; ++i)
    {
        const double d = finiteOrZero (samples[i]) - mean;
        squares += d * d;
    }

    return squares / length;
}
} // namespace AutoSliceAnalysis

//==============================================================================
AutoSliceThread::AutoSliceThread (juce::Component::SafePointer<juce::Component> editorToNotify,
                                  std::vector<double> sampleData,
                                  double rate,
                                  int length,
                                  AutoSliceOptions optionsToUse)
    : juce::Thread ("AutoSliceThread"),
      editor (editorToNotify),
      samples (std::move (sampleData)),
      sampleRate (rate),
      numSamples (length),
      options (std::move (optionsToUse))
{
    // Values that are not finite become silence in the thread's own copy.
    for (auto& s : samples)
        if (! std::isfinite (s))
            s = 0.0;

    // A non-positive length falls back to the sample count, capped at the largest int.
    if (numSamples <= 0)
        numSamples = (int) std::min (samples.size(), (size_t) std::numeric_limits<int>::max());
}

AutoSliceThread::~AutoSliceThread()
{
    // A negative timeout makes JUCE wait until run returns; run polls threadShouldExit through the
    // stop query.
    stopThread (-1);
}

void AutoSliceThread::run()
{
    // The lambda lets every analysis loop see a stop request for this thread.
    const auto times = AutoSliceAnalysis::findSliceOnsets (samples, sampleRate, options,
                                                           [this] { return threadShouldExit(); });
    if (threadShouldExit())
        return;

    AutoSliceResult result;
    result.boundaries = fitBoundaries (times, sampleRate, numSamples, options.numSlices);
    result.hadOnsets = ! times.empty();
    result.requestId = options.requestId;
    result.contentKey = options.contentKey;

    // Each exit check means that a stopped thread posts nothing.
    if (threadShouldExit())
        return;

    AutoSliceResultMessage message { editor, std::move (result), onResult };
    // The message is copied into the async call, and the editor is held as a SafePointer, so the
    // result can arrive after the editor is gone.
    juce::MessageManager::callAsync ([message] { message(); });
}

double AutoSliceThread::minimumGapFor (double rate, int length)
{
    // The shortest slice as a fraction of the whole sample: shortestSliceSeconds times rate
    // divided by length, with length at least 1.
    return rate * AutoSliceAnalysis::shortestSliceSeconds / (double) juce::jmax (1, length);
}

std::vector<float> AutoSliceThread::fitBoundaries (const std::vector<double>& times, double rate,
                                                   int length, int numSlices)
{
    // One more boundary than slices, with at least 2; numSlices below 1 gives a target of 2.
    const auto target = (int) juce::jlimit<int64_t> (2, std::numeric_limits<int>::max(), (int64_t) numSlices + 1);
    std::vector<float> boundaries { 0.0f };

    for (auto t : times)
    {
        const double position = t * rate / (double) juce::jmax (1, length);

        if (! std::isfinite (position))
            continue;

        // Clamping to −1 to 2 before the float cast keeps huge positions finite; positions at or
        // below 0 are dropped because 0 is already present, and normaliseBoundaries clamps the
        // rest to 1.
        const auto b = (float) juce::jlimit (-1.0, 2.0, position);
        if (b > 0.0f)
            boundaries.push_back (b);
    }

    boundaries.push_back (1.0f);

    normaliseBoundaries (boundaries);
    removeCloseBoundaries (boundaries, rate, length);

    const auto count = (int) boundaries.size();

    // The count can only fall short of 2 in theory, as both normalise and remove keep the ends.
    if (count < 2)
    {
        makeUniformBoundaries (boundaries, target);
    }
    else if (count < target)
    {
        splitLargestGaps (boundaries, target);
    }
    else if (count > target)
    {
        // Subsampling can return fewer boundaries, so normalising follows before the count is
        // checked.
        subsampleBoundaries (boundaries, target);
        normaliseBoundaries (boundaries);
    }

    if ((int) boundaries.size() != target)
        makeUniformBoundaries (boundaries, target);

    // Splitting may have left boundaries closer than 50 ms: when the count cannot fit,
    // fewer boundaries come back (the receiver installs that count) rather than an even grid.
    removeCloseBoundaries (boundaries, rate, length);
    return boundaries;
}

void AutoSliceThread::normaliseBoundaries (std::vector<float>& boundaries)
{
    // Always leaves a sorted list without duplicates that starts at 0 and ends at 1, with at least
    // two entries; an empty list becomes {0, 1}.
    for (auto& b : boundaries)
        b = std::isfinite (b) ? juce::jlimit (0.0f, 1.0f, b) : 0.0f;

    std::sort (boundaries.begin(), boundaries.end());
    boundaries.erase (std::unique (boundaries.begin(), boundaries.end()), boundaries.end());

    if (boundaries.empty() || boundaries.front() > 0.0f)
        boundaries.insert (boundaries.begin(), 0.0f);

    if (boundaries.back() < 1.0f)
        boundaries.push_back (1.0f);
}

void AutoSliceThread::removeCloseBoundaries (std::vector<float>& boundaries, double rate, int length)
{
    if (boundaries.size() < 2)
        return;

    const double minGap = minimumGapFor (rate, length);
    std::vector<float> kept { boundaries.front() };

    // The first and last boundaries always stay, and an inner one stays only at least minGap after
    // the previous one kept. A last boundary too close replaces the previous one, so 1 still ends
    // the list. Example with minGap 0.1: {0, 0.05, 0.2, 0.95, 1} becomes {0, 0.2, 1}.
    for (size_t i = 1; i + 1 < boundaries.size(); ++i)
        if ((double) (boundaries[i] - kept.back()) >= minGap)
            kept.push_back (boundaries[i]);

    const float last = boundaries.back();

    if ((double) (last - kept.back()) >= minGap)
        kept.push_back (last);
    else
        kept.back() = last;

    boundaries = std::move (kept);
}

void AutoSliceThread::splitLargestGaps (std::vector<float>& boundaries, int target)
{
    // Each pass halves the widest gap, and the strict comparison gives ties to the earliest one.
    // Example with target 4: {0, 1} becomes {0, 0.5, 1}, then {0, 0.25, 0.5, 1}.
    while ((int) boundaries.size() < target && boundaries.size() >= 2)
    {
        size_t widest = 0;
        float widestGap = boundaries[1] - boundaries[0];

        for (size_t i = 1; i + 1 < boundaries.size(); ++i)
        {
            const float gap = boundaries[i + 1] - boundaries[i];
            if (gap > widestGap)
            {
                widest = i;
                widestGap = gap;
            }
        }

        const float lower = boundaries[widest], upper = boundaries[widest + 1];
        const float mid = lower + (upper - lower) * 0.5f;
        boundaries.insert (boundaries.begin() + (std::ptrdiff_t) widest + 1, mid);
    }
}

// An even grid of max(2, target) points; target 5 gives 0, 0.25, 0.5, 0.75 and 1.
void AutoSliceThread::makeUniformBoundaries (std::vector<float>& boundaries, int target)
{
    boundaries.resize ((size_t) juce::jmax (2, target));
    const auto count = (int) boundaries.size();

    for (int i = 0; i < count; ++i)
        boundaries[(size_t) i] = (float) i / (float) (count - 1);
}

// Used when count > target. It keeps 0 and 1 and picks inner boundaries at evenly spaced indices;
// the index step exceeds 1, so picks never repeat and never reach either end. Example with count 9
// and target 5: indices 2, 4 and 6.
void AutoSliceThread::subsampleBoundaries (std::vector<float>& boundaries, int target)
{
    const auto count = (int) boundaries.size();
    std::vector<float> picked { 0.0f };

    for (int i = 1; i <= target - 2; ++i)
    {
        const float position = (float) i / (float) (target - 1) * (float) (count - 1);
        const int index = juce::jmin (count - 1, (int) std::round (position));
        picked.push_back (boundaries[(size_t) index]);
    }

    picked.push_back (1.0f);
    boundaries = std::move (picked);
}
