#include "processor/KavrolAudioProcessor.h"

#include <algorithm>
#include <cmath>

namespace
{
// Stutter repeats per beat, and the inclusive repeat range drawn for each rate.
constexpr float stutterRateTable[7] = { 1.0f, 2.0f, 4.0f, 6.0f, 8.0f, 12.0f, 16.0f };
constexpr int stutterRepeatMin[7] = { 1, 2, 2, 3, 4, 4, 4 };
constexpr int stutterRepeatMax[7] = { 4, 6, 8, 12, 16, 24, 32 };
constexpr int defaultRateIndex = 4;

constexpr float minTunnelMs = 100.0f;
constexpr float maxTunnelMs = 4000.0f;
constexpr float defaultTunnelMs = 1000.0f;
} // namespace

double KavrolAudioProcessor::randomPercent()
{
    const std::uint64_t g1 = breakRandomGenerator();
    const std::uint64_t g2 = breakRandomGenerator();
    const std::uint64_t bits = (g2 << 21) + (g1 >> 11);
    return (double) bits * 0x1.0p-53 * 100.0;
}

int KavrolAudioProcessor::randomStutterTimesForRate (int rateIndex)
{
    if (rateIndex < 0 || rateIndex > 6)
        rateIndex = defaultRateIndex;

    std::uniform_int_distribution<int> dist (stutterRepeatMin[rateIndex], stutterRepeatMax[rateIndex]);
    return dist (breakRandomGenerator);
}

void KavrolAudioProcessor::queueParameterValue (ParameterIndex index, float plainValue) noexcept
{
    auto& parameter = parameterHandles.parameter (index);
    parameterChangeQueue.push (&parameter, parameter.convertTo0to1 (plainValue), false);
}

void KavrolAudioProcessor::setAndQueueSwitch (ParameterIndex index, float normalisedValue) noexcept
{
    auto& parameter = parameterHandles.parameter (index);
    parameter.setValue (normalisedValue);
    parameterChangeQueue.push (&parameter, normalisedValue, false);
}

bool KavrolAudioProcessor::takeTunnelRequest (float& durationMs) noexcept
{
    if (! tunnelRequested.exchange (false))
        return false;

    durationMs = tunnelRequestDurationMs.load();
    return true;
}

void KavrolAudioProcessor::runBreakRandomiser()
{
    auto raw = [this] (ParameterIndex index) { return parameterHandles.raw (index); };
    auto rawOn = [this] (ParameterIndex index) { return parameterHandles.rawOn (index); };

    const double A = (double) raw (ParameterIndex::breakAmount);
    const double f = A / 100.0;
    auto ownOn = [this] (ParameterIndex index) { return parameterHandles.isOn (index); };
    auto chance = [this] (double percent) { return randomPercent() < percent; };
    auto uniformReal = [this] (float lo, float hi) { return std::uniform_real_distribution<float> (lo, hi) (breakRandomGenerator); };
    auto uniformInt = [this] (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (breakRandomGenerator); };

    const double switchOffPercent = 90.0 - 40.0 * f;

    // A switch the randomiser turns on and off while allowed (one switched on by hand stays
    // on); not allowed, the switch counts as the randomiser's again.
    auto randomiseSwitch = [&] (ParameterIndex allowId, ParameterIndex switchId, std::atomic<bool>& manual,
                                bool mayTurnOn, double turnOnPercent)
    {
        if (! rawOn (allowId))
        {
            manual = false;
            return;
        }

        if (ownOn (switchId))
        {
            if (! manual && chance (switchOffPercent))
                setAndQueueSwitch (switchId, 0.0f);
        }
        else if (mayTurnOn && chance (turnOnPercent))
        {
            setAndQueueSwitch (switchId, 1.0f);
            manual = false;
        }
    };

    int slices = 0;
    {
        const juce::ScopedLock sl (sliceEngine.lock);
        slices = sliceEngine.numSlices;
    }

    // Reverse
    randomiseSwitch (ParameterIndex::breakAllowReverse, ParameterIndex::reverse, manualReverse, true, 22.0 * f);

    // Stutter (never switched off here: stutters end by themselves)
    if (rawOn (ParameterIndex::breakAllowStutter))
    {
        if (! ownOn (ParameterIndex::stutterEnabled) && ! manualStutter && ! rawOn (ParameterIndex::tapeStopEnabled) && chance (25.0 * f))
        {
            const float volEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-6.0f, 0.0f) : 0.0f;
            queueParameterValue (ParameterIndex::stutterVolEnd, volEnd);

            const float pitchEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-12.0f, 12.0f) : 0.0f;
            queueParameterValue (ParameterIndex::stutterPitchEnd, pitchEnd);

            const int rateIndex = uniformInt (0, 6);
            queueParameterValue (ParameterIndex::stutterRate, stutterRateTable[rateIndex]);
            queueParameterValue (ParameterIndex::stutterTimes, (float) randomStutterTimesForRate (rateIndex));

            setAndQueueSwitch (ParameterIndex::stutterEnabled, 1.0f);
        }
    }
    else
    {
        manualStutter = false;
    }

    // Time-stretch
    randomiseSwitch (ParameterIndex::breakAllowTimestretch, ParameterIndex::timestretchEnabled, manualTimestretch,
                     ! rawOn (ParameterIndex::stutterEnabled), 5.0 * f);

    // Tape stop
    randomiseSwitch (ParameterIndex::breakAllowTapestop, ParameterIndex::tapeStopEnabled, manualTapeStop,
                     ! rawOn (ParameterIndex::stutterEnabled) && ! tunnelActive.load(), 5.0 * f);

    // Jump: an offset added to the slice of the next step
    if (rawOn (ParameterIndex::breakAllowJump) && chance (A))
    {
        if (slices > 1)
            sliceEngine.setPendingJump (uniformInt (0, slices - 1));
    }

    // Braindance, the user's amounts remembered until restored
    if (A > 0.0 && rawOn (ParameterIndex::breakAllowBraindance))
    {
        if (chance (A / 4.0))
        {
            if (! braindanceSaved)
            {
                savedStutterBraindance = raw (ParameterIndex::stutterBraindance);
                savedTimestretchBraindance = raw (ParameterIndex::timestretchBraindance);
                braindanceSaved = true;
            }

            const float stutterAmount = uniformReal (0.0f, 100.0f);
            const float stretchAmount = uniformReal (0.0f, 100.0f);
            queueParameterValue (ParameterIndex::stutterBraindance, stutterAmount);
            queueParameterValue (ParameterIndex::timestretchBraindance, stretchAmount);
        }
        else if (braindanceSaved)
        {
            queueParameterValue (ParameterIndex::stutterBraindance, savedStutterBraindance);
            queueParameterValue (ParameterIndex::timestretchBraindance, savedTimestretchBraindance);
            braindanceSaved = false;
        }
    }
    else if (braindanceSaved)
    {
        queueParameterValue (ParameterIndex::stutterBraindance, savedStutterBraindance);
        queueParameterValue (ParameterIndex::timestretchBraindance, savedTimestretchBraindance);
        braindanceSaved = false;
    }

    // Decimation, the user's value remembered until restored
    if (A > 50.0 && rawOn (ParameterIndex::breakAllowDecimation))
    {
        if (chance (A - 50.0))
        {
            if (! decimationSaved)
            {
                savedDecimation = raw (ParameterIndex::decimation);
                decimationSaved = true;
            }

            queueParameterValue (ParameterIndex::decimation, (float) uniformInt (0, 20));
        }
    }
    else if (decimationSaved)
    {
        queueParameterValue (ParameterIndex::decimation, savedDecimation);
        decimationSaved = false;
    }

    // Tunnel: a timed jump to a neighbouring file, as long as the playing slice
    if (rawOn (ParameterIndex::breakAllowTunnel) && A > 30.0 && ! tunnelActive.load() && ! rawOn (ParameterIndex::tapeStopEnabled)
        && ! tunnelRequested.load() && chance (A / 3.0))
    {
        float durationMs = defaultTunnelMs;

        {
            const juce::ScopedLock sl (sliceEngine.lock);
            const auto info = sliceEngine.getPlayheadInfo();
            const auto& positions = sliceEngine.slicePositions;
            const int i = info.slice;
            const double bufferRate = sliceEngine.bufferSampleRate;

            if (info.valid && i >= 0 && (size_t) i + 1 < positions.size() && bufferRate > 0.0)
            {
                const double span = std::max ((double) positions[(size_t) i + 1] - (double) positions[(size_t) i], 0.000001);
                durationMs = (float) (1000.0 * span * (double) sliceEngine.currentBuffer.getNumSamples() / bufferRate);
            }
        }

        durationMs = juce::jlimit (minTunnelMs, maxTunnelMs, durationMs);
        queueParameterValue (ParameterIndex::tunnelDurationMs, durationMs);

        // The duration travels with the request: the editor may take the request before
        // the queued parameter change has been applied.
        tunnelRequestDurationMs.store (durationMs);
        tunnelRequested.exchange (true);
    }

    // Re-roll of the random slice pattern
    if (rawOn (ParameterIndex::breakAllowReroll) && A > 10.0 && slices >= 1 && chance (A / 16.0))
    {
        regenerateSlicePattern();
        setKnobMode (currentKnobMode, false);
    }
}
