#include "processor/BreakRandomiser.h"

#include <juce_core/juce_core.h>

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

std::mt19937 makeSeededGenerator()
{
    std::random_device device;
    return std::mt19937 (device());
}
} // namespace

BreakRandomiser::BreakRandomiser (ParameterAccess& parametersToUse, Links linksToUse)
    : parameters (parametersToUse), links (std::move (linksToUse)), breakRandomGenerator (makeSeededGenerator())
{
}

double BreakRandomiser::randomPercent()
{
    const std::uint64_t g1 = breakRandomGenerator();
    const std::uint64_t g2 = breakRandomGenerator();
    const std::uint64_t bits = (g2 << 21) + (g1 >> 11);
    return (double) bits * 0x1.0p-53 * 100.0;
}

int BreakRandomiser::randomStutterTimesForRate (int rateIndex)
{
    if (rateIndex < 0 || rateIndex > 6)
        rateIndex = defaultRateIndex;

    std::uniform_int_distribution<int> dist (stutterRepeatMin[rateIndex], stutterRepeatMax[rateIndex]);
    return dist (breakRandomGenerator);
}

float BreakRandomiser::uniformReal (float lo, float hi)
{
    return std::uniform_real_distribution<float> (lo, hi) (breakRandomGenerator);
}

int BreakRandomiser::uniformInt (int lo, int hi)
{
    return std::uniform_int_distribution<int> (lo, hi) (breakRandomGenerator);
}

std::atomic<bool>& BreakRandomiser::setByHand (HandSwitch which) noexcept
{
    switch (which)
    {
        case HandSwitch::reverse:     return manualReverse;
        case HandSwitch::stutter:     return manualStutter;
        case HandSwitch::timestretch: return manualTimestretch;
        case HandSwitch::tapeStop:    break;
    }
    return manualTapeStop;
}

const std::atomic<bool>& BreakRandomiser::setByHand (HandSwitch which) const noexcept
{
    return const_cast<BreakRandomiser*> (this)->setByHand (which);
}

bool BreakRandomiser::takeTunnelRequest (float& durationMs) noexcept
{
    if (! tunnelRequested.exchange (false))
        return false;

    durationMs = tunnelRequestDurationMs.load();
    return true;
}

void BreakRandomiser::postTunnelRequest (float durationMs) noexcept
{
    // The duration travels with the request: the window may take the request before
    // the queued parameter change has been applied.
    tunnelRequestDurationMs.store (durationMs);
    tunnelRequested.exchange (true);
}

//==============================================================================
void BreakRandomiser::run()
{
    const double amount = (double) parameters.raw (ParameterIndex::breakAmount);
    const double fraction = amount / 100.0;
    const double switchOffPercent = 90.0 - 40.0 * fraction;
    const int slices = links.numSlices();

    randomiseSwitch (ParameterIndex::breakAllowReverse, ParameterIndex::reverse, HandSwitch::reverse,
                     true, 22.0 * fraction, switchOffPercent);
    randomiseStutter (fraction);
    randomiseSwitch (ParameterIndex::breakAllowTimestretch, ParameterIndex::timestretchEnabled, HandSwitch::timestretch,
                     ! parameters.rawOn (ParameterIndex::stutterEnabled), 5.0 * fraction, switchOffPercent);
    randomiseSwitch (ParameterIndex::breakAllowTapestop, ParameterIndex::tapeStopEnabled, HandSwitch::tapeStop,
                     ! parameters.rawOn (ParameterIndex::stutterEnabled) && ! links.isTunnelActive(), 5.0 * fraction,
                     switchOffPercent);

    // Jump: an offset added to the slice of the next step.
    if (parameters.rawOn (ParameterIndex::breakAllowJump) && chance (amount))
    {
        if (slices > 1)
            links.setPendingJump (uniformInt (0, slices - 1));
    }

    randomiseBraindance (amount);
    randomiseDecimation (amount);
    randomiseTunnel (amount);

    // Re-roll of the random slice pattern.
    if (parameters.rawOn (ParameterIndex::breakAllowReroll) && amount > 10.0 && slices >= 1 && chance (amount / 16.0))
        links.rerollSlicePattern();
}

// A switch the randomiser turns on and off while allowed (one switched on by hand stays
// on); not allowed, the switch counts as the randomiser's again.
void BreakRandomiser::randomiseSwitch (ParameterIndex allow, ParameterIndex effect, HandSwitch which,
                                       bool mayTurnOn, double turnOnPercent, double switchOffPercent)
{
    auto& manual = setByHand (which);
    if (! parameters.rawOn (allow))
    {
        manual = false;
        return;
    }

    if (parameters.isOn (effect))
    {
        if (! manual && chance (switchOffPercent))
            parameters.setSwitch (effect, false, false);
    }
    else if (mayTurnOn && chance (turnOnPercent))
    {
        parameters.setSwitch (effect, true, false);
        manual = false;
    }
}

// Stutter: never switched off here (stutters end by themselves).
void BreakRandomiser::randomiseStutter (double fraction)
{
    if (! parameters.rawOn (ParameterIndex::breakAllowStutter))
    {
        manualStutter = false;
        return;
    }

    if (parameters.isOn (ParameterIndex::stutterEnabled) || manualStutter || parameters.rawOn (ParameterIndex::tapeStopEnabled)
        || ! chance (25.0 * fraction))
        return;

    const float volEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-6.0f, 0.0f) : 0.0f;
    parameters.queueChange (ParameterIndex::stutterVolEnd, volEnd, false);

    const float pitchEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-12.0f, 12.0f) : 0.0f;
    parameters.queueChange (ParameterIndex::stutterPitchEnd, pitchEnd, false);

    const int rateIndex = uniformInt (0, 6);
    parameters.queueChange (ParameterIndex::stutterRate, stutterRateTable[rateIndex], false);
    parameters.queueChange (ParameterIndex::stutterTimes, (float) randomStutterTimesForRate (rateIndex), false);

    parameters.setSwitch (ParameterIndex::stutterEnabled, true, false);
}

// Braindance: the user's amounts remembered until restored.
void BreakRandomiser::randomiseBraindance (double amount)
{
    if (! (amount > 0.0 && parameters.rawOn (ParameterIndex::breakAllowBraindance)))
    {
        restoreBraindance();
        return;
    }

    if (! chance (amount / 4.0))
    {
        restoreBraindance();
        return;
    }

    if (! braindanceSaved)
    {
        savedStutterBraindance = parameters.raw (ParameterIndex::stutterBraindance);
        savedTimestretchBraindance = parameters.raw (ParameterIndex::timestretchBraindance);
        braindanceSaved = true;
    }

    const float stutterAmount = uniformReal (0.0f, 100.0f);
    const float stretchAmount = uniformReal (0.0f, 100.0f);
    parameters.queueChange (ParameterIndex::stutterBraindance, stutterAmount, false);
    parameters.queueChange (ParameterIndex::timestretchBraindance, stretchAmount, false);
}

void BreakRandomiser::restoreBraindance()
{
    if (! braindanceSaved)
        return;

    parameters.queueChange (ParameterIndex::stutterBraindance, savedStutterBraindance, false);
    parameters.queueChange (ParameterIndex::timestretchBraindance, savedTimestretchBraindance, false);
    braindanceSaved = false;
}

// Decimation: the user's value remembered until restored.
void BreakRandomiser::randomiseDecimation (double amount)
{
    if (amount > 50.0 && parameters.rawOn (ParameterIndex::breakAllowDecimation))
    {
        if (chance (amount - 50.0))
        {
            if (! decimationSaved)
            {
                savedDecimation = parameters.raw (ParameterIndex::decimation);
                decimationSaved = true;
            }

            parameters.queueChange (ParameterIndex::decimation, (float) uniformInt (0, 20), false);
        }
    }
    else if (decimationSaved)
    {
        parameters.queueChange (ParameterIndex::decimation, savedDecimation, false);
        decimationSaved = false;
    }
}

// Tunnel: a timed jump to a neighbouring file, as long as the playing slice.
void BreakRandomiser::randomiseTunnel (double amount)
{
    if (! (parameters.rawOn (ParameterIndex::breakAllowTunnel) && amount > 30.0 && ! links.isTunnelActive()
           && ! parameters.rawOn (ParameterIndex::tapeStopEnabled) && ! tunnelRequested.load() && chance (amount / 3.0)))
        return;

    const float durationMs = juce::jlimit (minTunnelMs, maxTunnelMs, durationOfPlayingSliceMs());
    parameters.queueChange (ParameterIndex::tunnelDurationMs, durationMs, false);
    postTunnelRequest (durationMs);
}

float BreakRandomiser::durationOfPlayingSliceMs()
{
    const auto slice = links.playingSlice();
    if (! slice.valid || slice.sampleRate <= 0.0)
        return defaultTunnelMs;

    const double span = std::max ((double) slice.end - (double) slice.start, 0.000001);
    return (float) (1000.0 * span * (double) slice.sampleFrames / slice.sampleRate);
}
