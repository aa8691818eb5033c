/*
 * Runs the BREAK randomiser on each sequencer step. It reads the break amount from the owner's
 * parameter handles, rolls every decision against one Mersenne Twister, and changes the processor
 * by pushing values onto the owner's parameter change queue. Switches go through
 * setAndQueueSwitch, which also sets the parameter at once; other values are only queued. The
 * hand-set marks and the tunnel request are atomics shared with the window and CC handling. The
 * braindance and decimation values are held in fields between runs until they are given back.
 */
#include "processor/BreakRandomiser.h"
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

// Seeded once from std::random_device; seed() can restart the generator later.
std::mt19937 makeSeededGenerator()
{
    std::random_device device;
    return std::mt19937 (device());
}
} // namespace

BreakRandomiser::BreakRandomiser (KavrolAudioProcessor& ownerToUse)
    : owner (ownerToUse), breakRandomGenerator (makeSeededGenerator())
{
}

// Each mt19937 call gives 32 bits. g1 >> 11 keeps 21 bits and g2 << 21 fills bits 21 to 52, so
// bits holds 53 bits. Scaling by 2^-53 gives [0, 1) and then [0, 100). Because the top value stays
// below 100, chance(0) is never true and chance(100) is always true.
double BreakRandomiser::randomPercent()
{
    const std::uint64_t g1 = breakRandomGenerator();
    const std::uint64_t g2 = breakRandomGenerator();
    const std::uint64_t bits = (g2 << 21) + (g1 >> 11);
    return (double) bits * 0x1.0p-53 * 100.0;
}

// Any index outside 0..6 falls back to index 4, whose range is 4 to 16.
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

// tapeStop, and any value outside the four enumerators, lands on manualTapeStop.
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

// The exchange clears the flag in the same step that reads it, so each posted request is taken at
// most once.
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
    // Raised only after the duration is stored, so a reader that sees the flag also reads this
    // request's duration.
    tunnelRequested.exchange (true);
}

// Only the queue carries the change; the parameter itself keeps its old value until the queue is
// drained.
void BreakRandomiser::queueParameterValue (ParameterIndex index, float plainValue) noexcept
{
    auto& parameter = owner.parameterHandles.parameter (index);
    owner.parameterChangeQueue.push (&parameter, parameter.convertTo0to1 (plainValue), false);
}

// The value is set at once, so later reads in this run see it, and it is queued as well.
void BreakRandomiser::setAndQueueSwitch (ParameterIndex index, float normalisedValue) noexcept
{
    auto& parameter = owner.parameterHandles.parameter (index);
    parameter.setValue (normalisedValue);
    owner.parameterChangeQueue.push (&parameter, normalisedValue, false);
}

//==============================================================================
void BreakRandomiser::run()
{
    const auto& values = owner.parameterHandles;
    const double amount = (double) values.raw (ParameterIndex::breakAmount);
    const double fraction = amount / 100.0;
    // At amount 0 an effect the randomiser turned on is switched off with a 90% chance per step;
    // at amount 100 the chance falls to 50%, so effects last longer.
    const double switchOffPercent = 90.0 - 40.0 * fraction;

    const int slices = owner.sliceEngine.getNumSlices();

    // Reverse may always turn on, with up to a 22% chance at full amount.
    randomiseSwitch (ParameterIndex::breakAllowReverse, ParameterIndex::reverse, HandSwitch::reverse,
                     true, 22.0 * fraction, switchOffPercent);
    // Stutter is rolled before timestretch and tape stop, because their turn-on conditions read
    // the stutter switch.
    randomiseStutter (fraction);
    randomiseSwitch (ParameterIndex::breakAllowTimestretch, ParameterIndex::timestretchEnabled, HandSwitch::timestretch,
                     ! values.rawOn (ParameterIndex::stutterEnabled), 5.0 * fraction, switchOffPercent);
    // Tape stop may also not turn on while a tunnel is active.
    randomiseSwitch (ParameterIndex::breakAllowTapestop, ParameterIndex::tapeStopEnabled, HandSwitch::tapeStop,
                     ! values.rawOn (ParameterIndex::stutterEnabled) && ! owner.tunnelActive.load(), 5.0 * fraction,
                     switchOffPercent);

    // Jump: an offset added to the slice of the next step.
    if (values.rawOn (ParameterIndex::breakAllowJump) && chance (amount))
    {
        // The offset is drawn from 0 to slices - 1, so a single slice never jumps.
        if (slices > 1)
            owner.sliceEngine.setPendingJump (uniformInt (0, slices - 1));
    }

    randomiseBraindance (amount);
    randomiseDecimation (amount);
    randomiseTunnel (amount);

    // Re-roll of the random slice pattern.
    if (values.rawOn (ParameterIndex::breakAllowReroll) && amount > 10.0 && slices >= 1 && chance (amount / 16.0))
    {
        owner.regenerateSlicePattern();
        owner.setKnobMode (owner.currentKnobMode, false);
    }
}

// A switch the randomiser turns on and off while allowed (one switched on by hand stays
// on); not allowed, the switch counts as the randomiser's again.
void BreakRandomiser::randomiseSwitch (ParameterIndex allow, ParameterIndex effect, HandSwitch which,
                                       bool mayTurnOn, double turnOnPercent, double switchOffPercent)
{
    auto& manual = setByHand (which);
    // Once the randomiser is no longer allowed on this effect, the hand mark is cleared.
    if (! owner.parameterHandles.rawOn (allow))
    {
        manual = false;
        return;
    }

    if (owner.parameterHandles.isOn (effect))
    {
        // A hand-set effect is never switched off here.
        if (! manual && chance (switchOffPercent))
            setAndQueueSwitch (effect, 0.0f);
    }
    else if (mayTurnOn && chance (turnOnPercent))
    {
        setAndQueueSwitch (effect, 1.0f);
        // The randomiser turned this one on, so the mark is cleared and a later run may switch it
        // off.
        manual = false;
    }
}

// Stutter: never switched off here (stutters end by themselves).
void BreakRandomiser::randomiseStutter (double fraction)
{
    const auto& values = owner.parameterHandles;
    if (! values.rawOn (ParameterIndex::breakAllowStutter))
    {
        manualStutter = false;
        return;
    }

    // No new stutter starts while one is on, one was set by hand, or tape stop is on. At full
    // amount the chance is 25%.
    if (values.isOn (ParameterIndex::stutterEnabled) || manualStutter || values.rawOn (ParameterIndex::tapeStopEnabled)
        || ! chance (25.0 * fraction))
        return;

    // A quarter of stutters fade to an end volume between -6 and 0 dB; the rest end at 0.
    const float volEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-6.0f, 0.0f) : 0.0f;
    queueParameterValue (ParameterIndex::stutterVolEnd, volEnd);

    const float pitchEnd = uniformReal (0.0f, 1.0f) < 0.25f ? uniformReal (-12.0f, 12.0f) : 0.0f;
    queueParameterValue (ParameterIndex::stutterPitchEnd, pitchEnd);

    // The repeat count comes from the range of the drawn rate. Both values are queued before the
    // switch.
    const int rateIndex = uniformInt (0, 6);
    queueParameterValue (ParameterIndex::stutterRate, stutterRateTable[rateIndex]);
    queueParameterValue (ParameterIndex::stutterTimes, (float) randomStutterTimesForRate (rateIndex));

    setAndQueueSwitch (ParameterIndex::stutterEnabled, 1.0f);
}

// Braindance: the user's amounts remembered until restored.
void BreakRandomiser::randomiseBraindance (double amount)
{
    if (! (amount > 0.0 && owner.parameterHandles.rawOn (ParameterIndex::breakAllowBraindance)))
    {
        restoreBraindance();
        return;
    }

    // The chance is amount / 4, so 25% at amount 100. A failed roll also restores, so the takeover
    // holds only for steps that keep winning.
    if (! chance (amount / 4.0))
    {
        restoreBraindance();
        return;
    }

    // Saved only on the first takeover, so repeated takeovers keep the user's value rather than an
    // earlier random one.
    if (! braindanceSaved)
    {
        savedStutterBraindance = owner.parameterHandles.raw (ParameterIndex::stutterBraindance);
        savedTimestretchBraindance = owner.parameterHandles.raw (ParameterIndex::timestretchBraindance);
        braindanceSaved = true;
    }

    const float stutterAmount = uniformReal (0.0f, 100.0f);
    const float stretchAmount = uniformReal (0.0f, 100.0f);
    queueParameterValue (ParameterIndex::stutterBraindance, stutterAmount);
    queueParameterValue (ParameterIndex::timestretchBraindance, stretchAmount);
}

void BreakRandomiser::restoreBraindance()
{
    if (! braindanceSaved)
        return;

    queueParameterValue (ParameterIndex::stutterBraindance, savedStutterBraindance);
    queueParameterValue (ParameterIndex::timestretchBraindance, savedTimestretchBraindance);
    braindanceSaved = false;
}

// Decimation: the user's value remembered until restored.
void BreakRandomiser::randomiseDecimation (double amount)
{
    if (amount > 50.0 && owner.parameterHandles.rawOn (ParameterIndex::breakAllowDecimation))
    {
        // Above amount 50 the chance is amount - 50, so 30% at amount 80. Unlike braindance, a
        // failed roll keeps the random value; restoring waits until the amount drops to 50 or
        // below, or decimation is no longer allowed.
        if (chance (amount - 50.0))
        {
            if (! decimationSaved)
            {
                savedDecimation = owner.parameterHandles.raw (ParameterIndex::decimation);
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
}

// Tunnel: a timed jump to a neighbouring file, as long as the playing slice.
void BreakRandomiser::randomiseTunnel (double amount)
{
    const auto& values = owner.parameterHandles;
    // The chance is amount / 3, so 20% at amount 60. No roll happens while a tunnel is active,
    // tape stop is on, or a request is still untaken.
    if (! (values.rawOn (ParameterIndex::breakAllowTunnel) && amount > 30.0 && ! owner.tunnelActive.load()
           && ! values.rawOn (ParameterIndex::tapeStopEnabled) && ! tunnelRequested.load() && chance (amount / 3.0)))
        return;

    // The slice length is clamped to between 100 and 4000 ms.
    const float durationMs = juce::jlimit (minTunnelMs, maxTunnelMs, durationOfPlayingSliceMs());
    queueParameterValue (ParameterIndex::tunnelDurationMs, durationMs);
    postTunnelRequest (durationMs);
}

float BreakRandomiser::durationOfPlayingSliceMs()
{
    auto& engine = owner.sliceEngine;
    // The lambda runs under the engine's exclusive access, so positions, buffer and rate are read
    // together.
    return engine.exclusive ([&engine]
    {
        const auto info = engine.getPlayheadInfo();
        const auto& positions = engine.slicePositions;
        const int slice = info.slice;
        const double bufferRate = engine.bufferSampleRate;

        // Without a boundary after the playing slice there is no span to measure, so the default
        // of 1000 ms is used.
        if (! info.valid || slice < 0 || (size_t) slice + 1 >= positions.size() || bufferRate <= 0.0)
            return defaultTunnelMs;

        // Positions are fractions of the buffer. For example, 0.25 to 0.5 of 88200 samples at
        // 44100 Hz gives 0.25 × 88200 / 44100 × 1000 = 500 ms.
        const double span = std::max ((double) positions[(size_t) slice + 1] - (double) positions[(size_t) slice], 0.000001);
        return (float) (1000.0 * span * (double) engine.currentBuffer.getNumSamples() / bufferRate);
    });
}
