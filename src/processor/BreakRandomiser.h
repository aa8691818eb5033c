#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>

#include "processor/ParameterAccess.h"

// The BREAK control's randomiser: at every step event of the sequencer it may switch the
// effects on or off, start a stutter, jump, take over the braindance amounts or the
// decimation (and give the user's values back afterwards), ask the window for a tunnel and
// re-roll the slice pattern, each with a chance that grows with the amount.
//
// Runs on the audio thread. It reads and changes parameters through a ParameterAccess and
// reaches the engine and the processor only through its Links, so it never searches by name,
// allocates or waits. The hand-set marks are also raised by the window and by CC handling,
// and the tunnel request is taken by the window, so those are atomics.
class BreakRandomiser
{
public:
    // Effects a user can switch on by hand; one so marked stays on.
    enum class HandSwitch { reverse, stutter, timestretch, tapeStop };

    /** The slice playing now: its bounds (fractions of the sample) and the sample's length
        and rate. Not valid when nothing plays or the slice has no end boundary. */
    struct PlayingSlice
    {
        bool valid = false;
        float start = 0.0f, end = 0.0f;
        int sampleFrames = 0;
        double sampleRate = 0.0;
    };

    /** What a run reads of the engine and asks of the processor (audio thread). */
    struct Links
    {
        std::function<int()> numSlices;                 // the engine's slice count
        std::function<void (int offset)> setPendingJump; // added to the slice of the next step
        std::function<PlayingSlice()> playingSlice;
        std::function<bool()> isTunnelActive;
        std::function<void()> rerollSlicePattern;       // a new random pattern, the knob mode re-applied
    };

    BreakRandomiser (ParameterAccess& parameters, Links links);

    /** One run, for one step event (audio thread). */
    void run();

    /** Restarts the generator from a seed (reproducible runs). */
    void seed (std::uint32_t value) { breakRandomGenerator.seed (value); }
    /** Uniform double in [0, 100) with 53 random bits of the generator. */
    double randomPercent();
    /** Uniform repeat count from the repeat range of a stutter-rate index (0..6; others use 4). */
    int randomStutterTimesForRate (int rateIndex);

    /** The mark of an effect switched on by hand (window, keys, CC). */
    std::atomic<bool>& setByHand (HandSwitch which) noexcept;
    const std::atomic<bool>& setByHand (HandSwitch which) const noexcept;

    /** Takes a tunnel request (exchange with false); when it was raised, durationMs
        receives the duration decided together with the request. */
    bool takeTunnelRequest (float& durationMs) noexcept;
    bool isTunnelRequested() const noexcept { return tunnelRequested.load(); }
    float getTunnelRequestDurationMs() const noexcept { return tunnelRequestDurationMs.load(); }
    /** Raises a tunnel request of the given duration, as a run does. */
    void postTunnelRequest (float durationMs) noexcept;

    /** The user's braindance amounts and decimation while the randomiser holds them. */
    bool hasSavedBraindance() const noexcept { return braindanceSaved; }
    float getSavedStutterBraindance() const noexcept { return savedStutterBraindance; }
    float getSavedTimestretchBraindance() const noexcept { return savedTimestretchBraindance; }
    bool hasSavedDecimation() const noexcept { return decimationSaved; }
    float getSavedDecimation() const noexcept { return savedDecimation; }

private:
    bool chance (double percent) { return randomPercent() < percent; }
    float uniformReal (float lo, float hi);
    int uniformInt (int lo, int hi);

    void randomiseSwitch (ParameterIndex allow, ParameterIndex effect, HandSwitch which,
                          bool mayTurnOn, double turnOnPercent, double switchOffPercent);
    void randomiseStutter (double fraction);
    void randomiseBraindance (double amount);
    void randomiseDecimation (double amount);
    void randomiseTunnel (double amount);
    float durationOfPlayingSliceMs();
    void restoreBraindance();

    ParameterAccess& parameters;
    const Links links;
    std::mt19937 breakRandomGenerator;
    std::atomic<bool> manualReverse { false }, manualStutter { false }, manualTimestretch { false }, manualTapeStop { false };
    bool decimationSaved = false;
    float savedDecimation = 0.0f;
    bool braindanceSaved = false;
    float savedStutterBraindance = 0.0f, savedTimestretchBraindance = 0.0f;
    std::atomic<bool> tunnelRequested { false };
    std::atomic<float> tunnelRequestDurationMs { 1000.0f }; // stored before tunnelRequested is raised
};
