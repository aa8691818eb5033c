/*
 * Tests BreakRandomiser through a Rig that owns a FakeParameterAccess and a set of lambda links
 * reading and writing the Rig's own fields, so a test can change the slice count, the playing
 * slice or the tunnel state between passes and the randomiser sees the change at its next run. A
 * pass is run() followed by drain(): run queues its parameter decisions and drain applies them, so
 * reads after a pass see what was decided. The rate tests count outcomes with percentOfTrials and
 * compare them with bounds. The other tests check fixed rules: hand marks, clashing effects,
 * restoring overwritten values, the tunnel duration, jump offsets, re-rolls and a pass that
 * allocates nothing.
 */
#include <gtest/gtest.h>
#include "processor/BreakRandomiser.h"
#include "processor/FakeParameterAccess.h"
#include "engine/AllocationCounter.h"

#include <map>
#include <optional>
#include <set>

// The randomiser alone: fake parameters, and links that stand for the engine (a slice
// count, a pending jump, the playing slice) and the processor (tunnel state, re-rolls).
//
// Statistical tests run a fixed number of passes from a seeded generator, so they are
// deterministic; their bounds are still wide (at least five standard deviations of the
// binomial count around the intended probability), so they would also hold for any seed.

namespace
{
using Index = ParameterIndex;

// The nine allow switches. allowOnly clears every one of them before raising the chosen ones, so
// each test measures only the decisions it names.
const Index allowIds[] = {
    Index::breakAllowReverse, Index::breakAllowStutter, Index::breakAllowTimestretch, Index::breakAllowTapestop,
    Index::breakAllowJump, Index::breakAllowReroll, Index::breakAllowBraindance, Index::breakAllowDecimation,
    Index::breakAllowTunnel,
};

// The links capture this, so a Rig must stay where it was built; a copy or move would keep lambdas
// that point at the original's fields.
struct Rig
{
    explicit Rig (std::uint32_t seed = 12345)
    {
        // Seeded before any run, so every Rig built with the same seed draws the same sequence.
        randomiser.seed (seed);
        parameters.set (Index::tunnelDurationMs, 1000.0f); // its default
    }

    void set (Index id, float plain) { parameters.set (id, plain); }

    // All nine go to 0 first, so an empty list leaves every decision disallowed, as
    // NoTunnelWhileBlocked uses before raising only the tunnel's switch.
    void allowOnly (std::initializer_list<Index> ids)
    {
        for (auto id : allowIds)
            set (id, 0.0f);
        for (auto id : ids)
            set (id, 1.0f);
    }

    float raw (Index id) const { return parameters.raw (id); }
    // Reads the switch as on or off, for the effects with a toggle; raw is used for continuous
    // values such as the stutter rate.
    bool own (Index id) const { return parameters.isOn (id); }

    // Reading before the drain would still show the old values, so a test that inspects the queue
    // itself calls run() and drain() apart instead.
    void pass()
    {
        randomiser.run();
        parameters.drain();
    }

    // n slices of a sample of the given length at 44.1 kHz; when playSlice >= 0 that slice plays.
    void loadSlices (int frames, int slices, int playSlice)
    {
        numSlices = slices;
        // Reset first, so a negative playSlice leaves nothing playing rather than keeping an
        // earlier slice.
        playing = {};
        // Bounds are fractions of the sample: loadSlices (88200, 8, 2) gives 0.25 to 0.375 of a 2
        // s sample, a 250 ms slice.
        if (playSlice >= 0)
            playing = { true, (float) playSlice / (float) slices, (float) (playSlice + 1) / (float) slices, frames, 44100.0 };
    }

    // Each lambda reads or writes the Rig's field at call time, not a copy taken here, so later
    // edits to numSlices, playing or tunnelActive are seen by the next run.
    BreakRandomiser::Links links()
    {
        return {
            .numSlices = [this] { return numSlices; },
            .setPendingJump = [this] (int offset) { pendingJump = offset; },
            .playingSlice = [this] { return playing; },
            .isTunnelActive = [this] { return tunnelActive; },
            .rerollSlicePattern = [this] { ++rerolls; },
        };
    }

    FakeParameterAccess parameters;
    // pendingJump stays as the test left it unless a jump is set, so a sentinel written before a
    // pass tells "no jump" apart from a jump of offset 0.
    int numSlices = 8, pendingJump = 0, rerolls = 0;
    bool tunnelActive = false;
    BreakRandomiser::PlayingSlice playing;
    // Declared after parameters and the linked fields, so it is built once they exist; it keeps a
    // reference to parameters.
    BreakRandomiser randomiser { parameters, links() };
};

// Ties an effect's allow switch, its on/off parameter, a trace name and its hand mark; only the
// three effects in switchRows are covered by the mark tests that use it.
struct SwitchRow
{
    Index allow;
    Index id;
    const char* name;
    BreakRandomiser::HandSwitch mark;
};

const SwitchRow switchRows[] = {
    { Index::breakAllowReverse, Index::reverse, "reverse", BreakRandomiser::HandSwitch::reverse },
    { Index::breakAllowTimestretch, Index::timestretchEnabled, "timestretchEnabled", BreakRandomiser::HandSwitch::timestretch },
    { Index::breakAllowTapestop, Index::tapeStopEnabled, "tapeStopEnabled", BreakRandomiser::HandSwitch::tapeStop },
};

// Runs 2000 trials and returns the percentage of them that counted (the trial returns
// whether it did).
template <typename Trial>
double percentOfTrials (Trial&& trial)
{
    constexpr int trials = 2000;
    int counted = 0;
    for (int i = 0; i < trials; ++i)
        counted += trial() ? 1 : 0;
    // For example, 450 counted out of 2000 trials gives 22.5.
    return 100.0 * counted / trials;
}
} // namespace

TEST (BreakRandomiserTest, RandomPercentIsUniformBelowHundred)
{
    Rig rig;
    double sum = 0.0, lowest = 100.0, highest = 0.0;
    constexpr int draws = 20000;
    for (int i = 0; i < draws; ++i)
    {
        const double u = rig.randomiser.randomPercent();
        ASSERT_GE (u, 0.0);
        ASSERT_LT (u, 100.0);
        sum += u;
        lowest = std::min (lowest, u);
        highest = std::max (highest, u);
    }
    EXPECT_NEAR (sum / draws, 50.0, 1.5); // standard error of the mean is about 0.2
    // With 20000 uniform draws, the chance that none falls below 1 is 0.99 to the power 20000, far
    // too small to matter; the same holds above 99.
    EXPECT_LT (lowest, 1.0);
    EXPECT_GT (highest, 99.0);
}

TEST (BreakRandomiserTest, StutterRepeatRanges)
{
    Rig rig;
    struct Range { int index, lo, hi; };
    // Out-of-range indices (-1, 7, 100) are expected to take the same span as index 4.
    const Range ranges[] = {
        { 0, 1, 4 }, { 1, 2, 6 }, { 2, 2, 8 }, { 3, 3, 12 }, { 4, 4, 16 }, { 5, 4, 24 }, { 6, 4, 32 },
        { -1, 4, 16 }, { 7, 4, 16 }, { 100, 4, 16 },
    };

    for (const auto& r : ranges)
    {
        SCOPED_TRACE (r.index);
        int lo = 1000, hi = -1000;
        // 3000 draws per index are meant to reach both ends of each span, so min and max are
        // compared for exact equality.
        for (int i = 0; i < 3000; ++i)
        {
            const int n = rig.randomiser.randomStutterTimesForRate (r.index);
            lo = std::min (lo, n);
            hi = std::max (hi, n);
        }
        EXPECT_EQ (lo, r.lo);
        EXPECT_EQ (hi, r.hi);
    }
}

TEST (BreakRandomiserTest, AmountZeroSwitchesNothingOn)
{
    Rig rig;
    for (auto id : allowIds)
        rig.set (id, 1.0f);
    rig.set (Index::breakAmount, 0.0f);
    // Non-default values, so any overwrite by a decimation or braindance draw would show in the
    // final checks.
    rig.set (Index::decimation, 3.0f);
    rig.set (Index::stutterBraindance, 12.0f);
    // A slice plays, so the tunnel duration could be worked out if a tunnel were drawn.
    rig.loadSlices (88200, 8, 2);

    for (int i = 0; i < 1000; ++i)
    {
        rig.pass();
        ASSERT_FALSE (rig.own (Index::reverse));
        ASSERT_FALSE (rig.own (Index::stutterEnabled));
        ASSERT_FALSE (rig.own (Index::timestretchEnabled));
        ASSERT_FALSE (rig.own (Index::tapeStopEnabled));
        ASSERT_EQ (rig.pendingJump, 0);
        ASSERT_FALSE (rig.randomiser.isTunnelRequested());
    }
    EXPECT_EQ (rig.raw (Index::decimation), 3.0f);
    EXPECT_EQ (rig.raw (Index::stutterBraindance), 12.0f);
    EXPECT_EQ (rig.rerolls, 0);
}

// An effect switched on elsewhere (host automation) and not marked goes off with
// probability 90 - 40f percent at each step.
TEST (BreakRandomiserTest, UnmarkedEffectsSwitchOffInMostPasses)
{
    struct Case { float amount; double lo, hi; };
    const Case cases[] = { { 0.0f, 85.0, 95.0 }, { 100.0f, 44.0, 56.0 } }; // 90 % and 50 %, 2000 trials

    for (const auto& row : switchRows)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (row.name) + " at " + juce::String (c.amount));
            Rig rig;
            rig.allowOnly ({ row.allow });
            rig.set (Index::breakAmount, c.amount);

            const double percent = percentOfTrials ([&]
            {
                // The switch and its mark are set again before each trial, so every trial starts
                // from the same state and measures one switch-off draw.
                rig.set (row.id, 1.0f);
                rig.randomiser.setByHand (row.mark) = false;
                rig.pass();
                return ! rig.own (row.id);
            });
            EXPECT_GE (percent, c.lo);
            EXPECT_LE (percent, c.hi);
        }
}

TEST (BreakRandomiserTest, SwitchOnRatesAtFullAmount)
{
    struct Case { Index allow; Index id; const char* name; double lo, hi; };
    const Case cases[] = {
        { Index::breakAllowReverse, Index::reverse, "reverse", 17.0, 27.0 },                          // 22 %
        { Index::breakAllowStutter, Index::stutterEnabled, "stutterEnabled", 20.0, 30.0 },            // 25 %
        { Index::breakAllowTimestretch, Index::timestretchEnabled, "timestretchEnabled", 2.5, 7.5 },  // 5 %
        { Index::breakAllowTapestop, Index::tapeStopEnabled, "tapeStopEnabled", 2.5, 7.5 },           // 5 %
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set (Index::breakAmount, 100.0f);

        const double percent = percentOfTrials ([&]
        {
            // Switched off again before each trial, so each trial is one fresh switch-on draw.
            rig.set (c.id, 0.0f);
            rig.pass();
            return rig.own (c.id);
        });
        EXPECT_GE (percent, c.lo);
        EXPECT_LE (percent, c.hi);
    }
}

// Effects that would clash are not started: a stutter waits for the tape stop to end,
// time-stretch and tape stop wait for the stutter, and tape stop waits for a tunnel.
TEST (BreakRandomiserTest, SwitchOnsWaitForClashingEffects)
{
    struct Case { Index allow; Index id; const char* what; std::optional<Index> blocker; bool tunnel; };
    const Case cases[] = {
        { Index::breakAllowStutter, Index::stutterEnabled, "stutter blocked by tape stop", Index::tapeStopEnabled, false },
        { Index::breakAllowTimestretch, Index::timestretchEnabled, "time-stretch blocked by stutter", Index::stutterEnabled, false },
        { Index::breakAllowTapestop, Index::tapeStopEnabled, "tape stop blocked by stutter", Index::stutterEnabled, false },
        { Index::breakAllowTapestop, Index::tapeStopEnabled, "tape stop blocked by a tunnel", std::nullopt, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set (Index::breakAmount, 100.0f);
        if (c.blocker.has_value())
            rig.set (*c.blocker, 1.0f); // its own allow switch is off: it stays on
        // Seen by the randomiser through the isTunnelActive link.
        rig.tunnelActive = c.tunnel;

        // At 5 % per pass, 300 passes with no switch-on would happen with probability 0.95 to the
        // power 300, about 2 in ten million.
        for (int i = 0; i < 300; ++i) // unblocked, at least 5 % per pass
        {
            rig.pass();
            ASSERT_FALSE (rig.own (c.id)) << "pass " << i;
        }
    }
}

TEST (BreakRandomiserTest, ManualMarksAreRespected)
{
    // A marked effect that is on stays on, whatever the amount (at 0 an unmarked one
    // goes off at nine steps in ten).
    for (const float amount : { 0.0f, 100.0f })
        for (const auto& row : switchRows)
        {
            SCOPED_TRACE (juce::String (row.name) + " at " + juce::String (amount));
            Rig rig;
            rig.allowOnly ({ row.allow });
            rig.set (Index::breakAmount, amount);
            rig.set (row.id, 1.0f);
            // setByHand returns the mark itself, an atomic, so assigning through it sets the mark
            // the randomiser reads.
            rig.randomiser.setByHand (row.mark) = true;

            for (int i = 0; i < 500; ++i)
                rig.pass();
            EXPECT_TRUE (rig.own (row.id));
            EXPECT_TRUE (rig.randomiser.setByHand (row.mark).load());
        }

    for (const auto& row : switchRows)
    {
        SCOPED_TRACE (row.name);
        Rig rig;
        rig.allowOnly ({ row.allow });
        rig.set (Index::breakAmount, 100.0f);
        rig.randomiser.setByHand (row.mark) = true;

        // A mark on an effect that is off ends when the randomiser switches it on.
        rig.set (row.id, 0.0f);
        int passes = 0;
        // Bounded at 2000 passes so a randomiser that never switches the effect on fails the check
        // below instead of hanging.
        while (! rig.own (row.id) && passes < 2000)
        {
            rig.pass();
            ++passes;
        }
        ASSERT_TRUE (rig.own (row.id));
        EXPECT_FALSE (rig.randomiser.setByHand (row.mark).load());
    }

    // A marked stutter is never started at random.
    Rig rig;
    rig.allowOnly ({ Index::breakAllowStutter });
    rig.set (Index::breakAmount, 100.0f);
    rig.randomiser.setByHand (BreakRandomiser::HandSwitch::stutter) = true;
    for (int i = 0; i < 500; ++i)
        rig.pass();
    EXPECT_FALSE (rig.own (Index::stutterEnabled));
    EXPECT_TRUE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load());
}

TEST (BreakRandomiserTest, StutterMarkIsLoweredAtEveryStepWhileNotAllowed)
{
    Rig rig;
    rig.allowOnly ({ Index::breakAllowReverse, Index::breakAllowTimestretch, Index::breakAllowTapestop });
    rig.set (Index::breakAmount, 100.0f);

    for (int i = 0; i < 50; ++i)
    {
        // Raised before every pass, so each pass must lower it again on its own.
        rig.randomiser.setByHand (BreakRandomiser::HandSwitch::stutter) = true; // raised again between steps (mouse or CC)
        rig.pass();
        ASSERT_FALSE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load()) << "step " << i;
        ASSERT_FALSE (rig.own (Index::stutterEnabled)) << "step " << i;
    }
}

// The decisions without an on/off switch, at A = 100: braindance 25 %, decimation 50 %,
// tunnel 33.3 % (each measured alone over 2000 passes; bounds about five standard
// deviations wide).
TEST (BreakRandomiserTest, OtherDecisionRatesAtFullAmount)
{
    enum class Measure { braindance, decimation, tunnel };
    struct Case { Index allow; const char* name; Measure measure; double lo, hi; };
    const Case cases[] = {
        { Index::breakAllowBraindance, "braindance", Measure::braindance, 20.0, 30.0 },
        { Index::breakAllowDecimation, "decimation", Measure::decimation, 44.0, 56.0 },
        { Index::breakAllowTunnel, "tunnel", Measure::tunnel, 28.0, 39.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set (Index::breakAmount, 100.0f);
        // Drained first, so that after the first run the queue holds only what that run queued.
        rig.parameters.drain();

        const double percent = percentOfTrials ([&]
        {
            // run() alone: the queue and the saved state are inspected before the drain.
            rig.randomiser.run();
            bool taken = false;
            switch (c.measure)
            {
                // Remembered after a successful draw, restored (and forgotten) after a failed one.
                case Measure::braindance: taken = rig.randomiser.hasSavedBraindance(); break;
                // A failed draw queues nothing; a successful one queues the new value.
                case Measure::decimation: taken = rig.parameters.getNumQueued() == 1; break;
                case Measure::tunnel:
                {
                    float ms = 0.0f;
                    // Taking the request consumes it; a pending request blocks a new one (see
                    // NoTunnelWhileBlocked), so without this every later trial would fail.
                    taken = rig.randomiser.takeTunnelRequest (ms);
                    break;
                }
            }
            // Empties the queue so the next trial's count starts at zero.
            rig.parameters.drain();
            return taken;
        });
        EXPECT_GE (percent, c.lo);
        EXPECT_LE (percent, c.hi);
    }
}

TEST (BreakRandomiserTest, MarksEndWhileTheirAllowSwitchIsOff)
{
    Rig rig;
    // allowOnly is not called, so the allow switches keep the fake's defaults, which the last
    // check treats as off.
    rig.set (Index::breakAmount, 50.0f);
    for (auto which : { BreakRandomiser::HandSwitch::reverse, BreakRandomiser::HandSwitch::stutter, BreakRandomiser::HandSwitch::timestretch, BreakRandomiser::HandSwitch::tapeStop })
        rig.randomiser.setByHand (which) = true;
    rig.set (Index::reverse, 1.0f);
    rig.pass();
    EXPECT_FALSE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());
    EXPECT_FALSE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load());
    EXPECT_FALSE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::timestretch).load());
    EXPECT_FALSE (rig.randomiser.setByHand (BreakRandomiser::HandSwitch::tapeStop).load());
    EXPECT_TRUE (rig.own (Index::reverse)); // not allowed: not switched either
}

TEST (BreakRandomiserTest, RandomStuttersComeFromTheTables)
{
    Rig rig;
    rig.allowOnly ({ Index::breakAllowStutter });
    rig.set (Index::breakAmount, 100.0f);

    const std::map<float, std::pair<int, int>> table = {
        { 1.0f, { 1, 4 } }, { 2.0f, { 2, 6 } }, { 4.0f, { 2, 8 } }, { 6.0f, { 3, 12 } },
        { 8.0f, { 4, 16 } }, { 12.0f, { 4, 24 } }, { 16.0f, { 4, 32 } },
    };

    int starts = 0, zeroVolEnd = 0, zeroPitchEnd = 0;
    std::set<float> ratesSeen;
    for (int i = 0; i < 4000; ++i)
    {
        rig.set (Index::stutterEnabled, 0.0f);
        // Set outside the ranges a start may draw (-6 to 0 dB, -12 to 12), so a started stutter
        // must have overwritten both.
        rig.set (Index::stutterVolEnd, -30.0f);
        rig.set (Index::stutterPitchEnd, 20.0f);
        rig.pass();
        if (! rig.own (Index::stutterEnabled))
            continue;

        ++starts;
        const float rate = rig.raw (Index::stutterRate);
        // The rate must be exactly one of the seven keys.
        ASSERT_EQ (table.count (rate), 1u) << rate;
        ratesSeen.insert (rate);
        const float times = rig.raw (Index::stutterTimes);
        EXPECT_GE (times, (float) table.at (rate).first);
        EXPECT_LE (times, (float) table.at (rate).second);

        const float volEnd = rig.raw (Index::stutterVolEnd);
        EXPECT_GE (volEnd, -6.0f);
        EXPECT_LE (volEnd, 0.0f);
        zeroVolEnd += volEnd == 0.0f ? 1 : 0;
        const float pitchEnd = rig.raw (Index::stutterPitchEnd);
        EXPECT_GE (pitchEnd, -12.0f);
        EXPECT_LE (pitchEnd, 12.0f);
        zeroPitchEnd += pitchEnd == 0.0f ? 1 : 0;
    }

    // About 1000 starts (25 %); end volume and pitch stay at 0 three times in four
    // (a drawn value can also snap to 0, which only raises the share a little).
    ASSERT_GT (starts, 800);
    // All seven rates are drawn at least once over the starts.
    EXPECT_EQ (ratesSeen.size(), 7u);
    EXPECT_NEAR (100.0 * zeroVolEnd / starts, 75.0, 7.0);
    EXPECT_NEAR (100.0 * zeroPitchEnd / starts, 75.0, 7.0);

    // Started stutters are left to end by themselves.
    rig.set (Index::stutterEnabled, 1.0f);
    for (int i = 0; i < 200; ++i)
        rig.pass();
    // Even with its allow switch on and the amount at 100, a running stutter is not switched off.
    EXPECT_TRUE (rig.own (Index::stutterEnabled));
}

TEST (BreakRandomiserTest, BraindanceAmountsAreRestored)
{
    Rig rig;
    rig.allowOnly ({ Index::breakAllowBraindance });
    // Distinct values for the two amounts, so a mix-up between the saved copies would show.
    rig.set (Index::stutterBraindance, 12.0f);
    rig.set (Index::timestretchBraindance, 34.0f);
    rig.set (Index::breakAmount, 100.0f);

    int overwritten = 0;
    for (int i = 0; i < 400; ++i)
    {
        rig.pass();
        // Set only when this pass's draw succeeded and overwrote both amounts.
        if (rig.randomiser.hasSavedBraindance())
        {
            ++overwritten;
            EXPECT_EQ (rig.randomiser.getSavedStutterBraindance(), 12.0f);
            EXPECT_EQ (rig.randomiser.getSavedTimestretchBraindance(), 34.0f);
        }
        else
        {
            // A failed draw puts the user's values back at once.
            EXPECT_EQ (rig.raw (Index::stutterBraindance), 12.0f);
            EXPECT_EQ (rig.raw (Index::timestretchBraindance), 34.0f);
        }
    }
    EXPECT_GT (overwritten, 60); // 25 % of 400 = 100

    // Leave it mid-overwrite, then set the amount to 0: restored once.
    while (! rig.randomiser.hasSavedBraindance())
        rig.pass();
    rig.set (Index::breakAmount, 0.0f);
    rig.pass();
    EXPECT_FALSE (rig.randomiser.hasSavedBraindance());
    EXPECT_EQ (rig.raw (Index::stutterBraindance), 12.0f);
    EXPECT_EQ (rig.raw (Index::timestretchBraindance), 34.0f);
}

TEST (BreakRandomiserTest, DecimationIsRestoredAtFiftyAndBelow)
{
    Rig rig;
    rig.allowOnly ({ Index::breakAllowDecimation });
    rig.set (Index::decimation, 3.0f);

    // At 50 no overwrite is expected over 300 passes, so nothing is saved and the user's value
    // stands.
    rig.set (Index::breakAmount, 50.0f);
    for (int i = 0; i < 300; ++i)
        rig.pass();
    EXPECT_FALSE (rig.randomiser.hasSavedDecimation());
    EXPECT_EQ (rig.raw (Index::decimation), 3.0f);

    rig.set (Index::breakAmount, 100.0f);
    std::set<float> values;
    for (int i = 0; i < 300; ++i)
    {
        rig.pass();
        // Every pass's value is collected, drawn or not.
        values.insert (rig.raw (Index::decimation));
    }
    EXPECT_TRUE (rig.randomiser.hasSavedDecimation());
    EXPECT_EQ (rig.randomiser.getSavedDecimation(), 3.0f);
    EXPECT_GT (values.size(), 15u); // 0..20 drawn about 150 times
    EXPECT_GE (*values.begin(), 0.0f);
    EXPECT_LE (*values.rbegin(), 20.0f);

    // One pass at 50 is enough to restore the saved value.
    rig.set (Index::breakAmount, 50.0f);
    rig.pass();
    EXPECT_FALSE (rig.randomiser.hasSavedDecimation());
    EXPECT_EQ (rig.raw (Index::decimation), 3.0f);
}

TEST (BreakRandomiserTest, TunnelDurationFollowsThePlayingSlice)
{
    struct Case { const char* what; BreakRandomiser::PlayingSlice slice; float expectedMs; };
    // The expected durations are the slice length in ms, kept between 100 and 4000: 0.125 x 88200
    // / 44100 = 0.25 s gives 250; 62.5 ms rises to 100; 5 s falls to 4000; a negative length gives
    // 100; with nothing playing or no rate the 1000 set in the Rig stays.
    const Case cases[] = {
        { "an eighth of 2 s", { true, 0.125f, 0.25f, 88200, 44100.0 }, 250.0f },
        { "slice shorter than 100 ms", { true, 0.0f, 0.125f, 22050, 44100.0 }, 100.0f },
        { "half of 10 s, longer than 4 s", { true, 0.5f, 1.0f, 441000, 44100.0 }, 4000.0f },
        { "a third of 1 s at 48 kHz", { true, 0.0f, 1.0f / 3.0f, 48000, 48000.0 }, 1000.0f / 3.0f },
        { "bounds out of order", { true, 0.5f, 0.25f, 88200, 44100.0 }, 100.0f },
        { "nothing playing", { false, 0.125f, 0.25f, 88200, 44100.0 }, 1000.0f },
        { "no sample rate", { true, 0.125f, 0.25f, 88200, 0.0 }, 1000.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.allowOnly ({ Index::breakAllowTunnel });
        rig.set (Index::breakAmount, 100.0f);
        rig.playing = c.slice;

        int passes = 0;
        while (! rig.randomiser.isTunnelRequested() && passes < 200)
        {
            // run() without a drain, bounded at 200 passes; the request must carry its duration
            // before the drain.
            rig.randomiser.run();
            ++passes;
        }
        ASSERT_TRUE (rig.randomiser.isTunnelRequested());

        // The duration is there with the request, before any drain.
        float durationMs = 0.0f;
        ASSERT_TRUE (rig.randomiser.takeTunnelRequest (durationMs));
        EXPECT_NEAR (durationMs, c.expectedMs, 0.01f);
        // A second take fails: the request was consumed by the first.
        EXPECT_FALSE (rig.randomiser.takeTunnelRequest (durationMs));

        rig.parameters.drain();
        // The drain also writes the duration into the tunnelDurationMs parameter.
        EXPECT_NEAR (rig.raw (Index::tunnelDurationMs), c.expectedMs, 0.01f);
    }
}

TEST (BreakRandomiserTest, NoTunnelWhileBlocked)
{
    struct Case { const char* what; float amount; bool active; bool tapeStop; bool pending; bool allowed; };
    const Case cases[] = {
        { "tunnel active", 100.0f, true, false, false, true },
        { "tape stop on", 100.0f, false, true, false, true },
        { "request pending", 100.0f, false, false, true, true },
        { "amount 30", 30.0f, false, false, false, true },
        { "not allowed", 100.0f, false, false, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.allowOnly ({});
        rig.set (Index::breakAllowTunnel, c.allowed ? 1.0f : 0.0f);
        rig.set (Index::breakAmount, c.amount);
        rig.set (Index::tapeStopEnabled, c.tapeStop ? 1.0f : 0.0f);
        rig.tunnelActive = c.active;
        if (c.pending)
            rig.randomiser.postTunnelRequest (777.0f);

        for (int i = 0; i < 300; ++i)
            rig.pass();

        EXPECT_EQ (rig.randomiser.isTunnelRequested(), c.pending);
        // A pending request keeps its 777 ms; with none the value read is 1000, and the parameter
        // stays at the 1000 set by the Rig in every case.
        EXPECT_EQ (rig.randomiser.getTunnelRequestDurationMs(), c.pending ? 777.0f : 1000.0f);
        EXPECT_EQ (rig.raw (Index::tunnelDurationMs), 1000.0f);
    }

    // Just above 30 a request comes (probability about 10 % per pass).
    Rig rig;
    rig.allowOnly ({ Index::breakAllowTunnel });
    rig.set (Index::breakAmount, 31.0f);
    // At about 10 % per pass, 300 passes without a request would happen with probability 0.9 to
    // the power 300, about 2 in 10 to the 14.
    for (int i = 0; i < 300 && ! rig.randomiser.isTunnelRequested(); ++i)
        rig.pass();
    EXPECT_TRUE (rig.randomiser.isTunnelRequested());
}

TEST (BreakRandomiserTest, JumpOffsetsCoverAllSlices)
{
    Rig rig;
    rig.allowOnly ({ Index::breakAllowJump });
    rig.set (Index::breakAmount, 100.0f);
    // No slice plays, so the offsets depend on the slice count only.
    rig.loadSlices (88200, 8, -1);

    std::set<int> offsets;
    for (int i = 0; i < 400; ++i)
    {
        // A sentinel outside 0 to 7, so a pass that does not jump would add -1 to the set.
        rig.pendingJump = -1;
        rig.pass();
        offsets.insert (rig.pendingJump);
    }
    EXPECT_EQ (offsets, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7 })); // every pass jumps at A = 100

    // With one slice no jump is ever set, so pendingJump stays at 0.
    rig.loadSlices (88200, 1, -1);
    rig.pendingJump = 0;
    for (int i = 0; i < 100; ++i)
        rig.pass();
    EXPECT_EQ (rig.pendingJump, 0);
}

TEST (BreakRandomiserTest, RerollRateAndThreshold)
{
    struct Case { const char* what; float amount; int slices; int trials; int lo, hi; };
    const Case cases[] = {
        { "amount 10", 10.0f, 8, 500, 0, 0 },
        { "no slices", 100.0f, 0, 500, 0, 0 },
        { "amount 100", 100.0f, 8, 3000, 120, 260 }, // 6.25 %: about 188, standard deviation about 13
        { "amount 100, one slice", 100.0f, 1, 3000, 120, 260 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.allowOnly ({ Index::breakAllowReroll });
        rig.set (Index::breakAmount, c.amount);
        // numSlices, read through the link, is 0 in the "no slices" case, which blocks every
        // re-roll; one slice still allows them.
        rig.loadSlices (88200, c.slices, -1);
        for (int i = 0; i < c.trials; ++i)
            rig.pass();
        EXPECT_GE (rig.rerolls, c.lo);
        EXPECT_LE (rig.rerolls, c.hi);
    }
}

TEST (BreakRandomiserTest, PassAllocatesNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    Rig rig;
    for (auto id : allowIds)
        rig.set (id, 1.0f);
    rig.set (Index::breakAmount, 100.0f);
    rig.loadSlices (88200, 8, 3);

    int tunnels = 0;
    // run() goes in the first callable; the second takes the tunnel request and drains, so tunnels
    // can be requested again in later passes.
    const auto allocations = kavrolAllocationsOfPasses (300, [&] { rig.randomiser.run(); }, [&]
    {
        float ms = 0.0f;
        tunnels += rig.randomiser.takeTunnelRequest (ms) ? 1 : 0;
        rig.parameters.drain();
    });
    // These two checks show the tunnel and re-roll paths ran, so zero allocations does not come
    // from passes that did nothing.
    EXPECT_GT (tunnels, 0);
    EXPECT_GT (rig.rerolls, 0); // 6.25 % of 300
    EXPECT_EQ (allocations, 0);
}
