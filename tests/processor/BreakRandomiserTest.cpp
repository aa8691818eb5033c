#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "engine/AllocationCounter.h"

#include <map>
#include <set>

// Statistical tests run a fixed number of passes from a seeded generator, so they are
// deterministic; their bounds are still wide (at least five standard deviations of the
// binomial count around the intended probability), so they would also hold for any seed.

namespace
{
const char* const allowIds[] = {
    "breakAllowReverse", "breakAllowStutter", "breakAllowTimestretch", "breakAllowTapestop", "breakAllowJump",
    "breakAllowReroll", "breakAllowBraindance", "breakAllowDecimation", "breakAllowTunnel",
};

struct Rig
{
    explicit Rig (std::uint32_t seed = 12345)
    {
        p.stopTimer(); // the test drains the queue by hand
        p.breakRandomiser.seed (seed);
        for (auto* id : allowIds)
            set (id, 0.0f);
    }

    void set (const char* id, float plain)
    {
        auto* param = p.valueTreeState.getParameter (id);
        param->setValueNotifyingHost (param->convertTo0to1 (plain));
    }

    void allowOnly (std::initializer_list<const char*> ids)
    {
        for (auto* id : allowIds)
            set (id, 0.0f);
        for (auto* id : ids)
            set (id, 1.0f);
    }

    float raw (const char* id) const { return p.valueTreeState.getRawParameterValue (id)->load(); }
    bool own (const char* id) const { return p.valueTreeState.getParameter (id)->getValue() > 0.5f; }

    void pass()
    {
        p.runBreakRandomiser();
        p.parameterChangeQueue.drain();
    }

    // A sample of the given length with n even slices; when playSlice >= 0 that slice plays.
    void loadSlices (int frames, int slices, int playSlice)
    {
        juce::AudioBuffer<float> sample (1, frames);
        sample.clear();
        p.sliceEngine.loadSample (sample, 44100.0);
        p.sliceEngine.setEvenSlices (slices);
        if (playSlice >= 0)
            p.sliceEngine.triggerSlice (playSlice, true);
    }

    KavrolAudioProcessor p;
};

struct SwitchRow
{
    const char* allow;
    const char* id;
    BreakRandomiser::HandSwitch mark;
};

const SwitchRow switchRows[] = {
    { "breakAllowReverse", "reverse", BreakRandomiser::HandSwitch::reverse },
    { "breakAllowTimestretch", "timestretchEnabled", BreakRandomiser::HandSwitch::timestretch },
    { "breakAllowTapestop", "tapeStopEnabled", BreakRandomiser::HandSwitch::tapeStop },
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
        const double u = rig.p.breakRandomiser.randomPercent();
        ASSERT_GE (u, 0.0);
        ASSERT_LT (u, 100.0);
        sum += u;
        lowest = std::min (lowest, u);
        highest = std::max (highest, u);
    }
    EXPECT_NEAR (sum / draws, 50.0, 1.5); // standard error of the mean is about 0.2
    EXPECT_LT (lowest, 1.0);
    EXPECT_GT (highest, 99.0);
}

TEST (BreakRandomiserTest, StutterRepeatRanges)
{
    Rig rig;
    struct Range { int index, lo, hi; };
    const Range ranges[] = {
        { 0, 1, 4 }, { 1, 2, 6 }, { 2, 2, 8 }, { 3, 3, 12 }, { 4, 4, 16 }, { 5, 4, 24 }, { 6, 4, 32 },
        { -1, 4, 16 }, { 7, 4, 16 }, { 100, 4, 16 },
    };

    for (const auto& r : ranges)
    {
        SCOPED_TRACE (r.index);
        int lo = 1000, hi = -1000;
        for (int i = 0; i < 3000; ++i)
        {
            const int n = rig.p.breakRandomiser.randomStutterTimesForRate (r.index);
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
    for (auto* id : allowIds)
        rig.set (id, 1.0f);
    rig.set ("breakAmount", 0.0f);
    rig.set ("decimation", 3.0f);
    rig.set ("stutterBraindance", 12.0f);
    rig.loadSlices (88200, 8, 2);
    const auto patternBefore = rig.p.slicePattern;

    for (int i = 0; i < 1000; ++i)
    {
        rig.pass();
        ASSERT_FALSE (rig.own ("reverse"));
        ASSERT_FALSE (rig.own ("stutterEnabled"));
        ASSERT_FALSE (rig.own ("timestretchEnabled"));
        ASSERT_FALSE (rig.own ("tapeStopEnabled"));
        ASSERT_EQ (rig.p.sliceEngine.pendingJump, 0);
        ASSERT_FALSE (rig.p.breakRandomiser.isTunnelRequested());
    }
    EXPECT_EQ (rig.raw ("decimation"), 3.0f);
    EXPECT_EQ (rig.raw ("stutterBraindance"), 12.0f);
    EXPECT_EQ (rig.p.slicePattern, patternBefore);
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
            SCOPED_TRACE (juce::String (row.id) + " at " + juce::String (c.amount));
            Rig rig;
            rig.allowOnly ({ row.allow });
            rig.set ("breakAmount", c.amount);

            const double percent = percentOfTrials ([&]
            {
                rig.set (row.id, 1.0f);
                rig.p.breakRandomiser.setByHand (row.mark) = false;
                rig.pass();
                return ! rig.own (row.id);
            });
            EXPECT_GE (percent, c.lo);
            EXPECT_LE (percent, c.hi);
        }
}

TEST (BreakRandomiserTest, SwitchOnRatesAtFullAmount)
{
    struct Case { const char* allow; const char* id; double lo, hi; };
    const Case cases[] = {
        { "breakAllowReverse", "reverse", 17.0, 27.0 },              // 22 %
        { "breakAllowStutter", "stutterEnabled", 20.0, 30.0 },       // 25 %
        { "breakAllowTimestretch", "timestretchEnabled", 2.5, 7.5 }, // 5 %
        { "breakAllowTapestop", "tapeStopEnabled", 2.5, 7.5 },       // 5 %
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set ("breakAmount", 100.0f);

        const double percent = percentOfTrials ([&]
        {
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
    struct Case { const char* allow; const char* id; const char* blocker; bool tunnel; };
    const Case cases[] = {
        { "breakAllowStutter", "stutterEnabled", "tapeStopEnabled", false },
        { "breakAllowTimestretch", "timestretchEnabled", "stutterEnabled", false },
        { "breakAllowTapestop", "tapeStopEnabled", "stutterEnabled", false },
        { "breakAllowTapestop", "tapeStopEnabled", nullptr, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.id) + " blocked by " + (c.blocker != nullptr ? c.blocker : "a tunnel"));
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set ("breakAmount", 100.0f);
        if (c.blocker != nullptr)
            rig.set (c.blocker, 1.0f); // its own allow switch is off: it stays on
        rig.p.tunnelActive = c.tunnel;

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
            SCOPED_TRACE (juce::String (row.id) + " at " + juce::String (amount));
            Rig rig;
            rig.allowOnly ({ row.allow });
            rig.set ("breakAmount", amount);
            rig.set (row.id, 1.0f);
            rig.p.breakRandomiser.setByHand (row.mark) = true;

            for (int i = 0; i < 500; ++i)
                rig.pass();
            EXPECT_TRUE (rig.own (row.id));
            EXPECT_TRUE (rig.p.breakRandomiser.setByHand (row.mark).load());
        }

    for (const auto& row : switchRows)
    {
        SCOPED_TRACE (row.id);
        Rig rig;
        rig.allowOnly ({ row.allow });
        rig.set ("breakAmount", 100.0f);
        rig.p.breakRandomiser.setByHand (row.mark) = true;

        // A mark on an effect that is off ends when the randomiser switches it on.
        rig.set (row.id, 0.0f);
        int passes = 0;
        while (! rig.own (row.id) && passes < 2000)
        {
            rig.pass();
            ++passes;
        }
        ASSERT_TRUE (rig.own (row.id));
        EXPECT_FALSE (rig.p.breakRandomiser.setByHand (row.mark).load());
    }

    // A marked stutter is never started at random.
    Rig rig;
    rig.allowOnly ({ "breakAllowStutter" });
    rig.set ("breakAmount", 100.0f);
    rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter) = true;
    for (int i = 0; i < 500; ++i)
        rig.pass();
    EXPECT_FALSE (rig.own ("stutterEnabled"));
    EXPECT_TRUE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load());
}

TEST (BreakRandomiserTest, StutterMarkIsLoweredAtEveryStepWhileNotAllowed)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowReverse", "breakAllowTimestretch", "breakAllowTapestop" });
    rig.set ("breakAmount", 100.0f);

    for (int i = 0; i < 50; ++i)
    {
        rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter) = true; // raised again between steps (mouse or CC)
        rig.pass();
        ASSERT_FALSE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load()) << "step " << i;
        ASSERT_FALSE (rig.own ("stutterEnabled")) << "step " << i;
    }
}

// The decisions without an on/off switch, at A = 100: braindance 25 %, decimation 50 %,
// tunnel 33.3 % (each measured alone over 2000 passes; bounds about five standard
// deviations wide).
TEST (BreakRandomiserTest, OtherDecisionRatesAtFullAmount)
{
    enum class Measure { braindance, decimation, tunnel };
    struct Case { const char* allow; Measure measure; double lo, hi; };
    const Case cases[] = {
        { "breakAllowBraindance", Measure::braindance, 20.0, 30.0 },
        { "breakAllowDecimation", Measure::decimation, 44.0, 56.0 },
        { "breakAllowTunnel", Measure::tunnel, 28.0, 39.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.allow);
        Rig rig;
        rig.allowOnly ({ c.allow });
        rig.set ("breakAmount", 100.0f);
        rig.p.parameterChangeQueue.drain();

        const double percent = percentOfTrials ([&]
        {
            rig.p.runBreakRandomiser();
            bool taken = false;
            switch (c.measure)
            {
                // Remembered after a successful draw, restored (and forgotten) after a failed one.
                case Measure::braindance: taken = rig.p.breakRandomiser.hasSavedBraindance(); break;
                // A failed draw queues nothing; a successful one queues the new value.
                case Measure::decimation: taken = rig.p.parameterChangeQueue.getNumPending() == 1; break;
                case Measure::tunnel:
                {
                    float ms = 0.0f;
                    taken = rig.p.takeTunnelRequest (ms);
                    break;
                }
            }
            rig.p.parameterChangeQueue.drain();
            return taken;
        });
        EXPECT_GE (percent, c.lo);
        EXPECT_LE (percent, c.hi);
    }
}

TEST (BreakRandomiserTest, MarksEndWhileTheirAllowSwitchIsOff)
{
    Rig rig;
    rig.set ("breakAmount", 50.0f);
    for (auto which : { BreakRandomiser::HandSwitch::reverse, BreakRandomiser::HandSwitch::stutter, BreakRandomiser::HandSwitch::timestretch, BreakRandomiser::HandSwitch::tapeStop })
        rig.p.breakRandomiser.setByHand (which) = true;
    rig.set ("reverse", 1.0f);
    rig.pass();
    EXPECT_FALSE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::reverse).load());
    EXPECT_FALSE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::stutter).load());
    EXPECT_FALSE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::timestretch).load());
    EXPECT_FALSE (rig.p.breakRandomiser.setByHand (BreakRandomiser::HandSwitch::tapeStop).load());
    EXPECT_TRUE (rig.own ("reverse")); // not allowed: not switched either
}

TEST (BreakRandomiserTest, RandomStuttersComeFromTheTables)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowStutter" });
    rig.set ("breakAmount", 100.0f);

    const std::map<float, std::pair<int, int>> table = {
        { 1.0f, { 1, 4 } }, { 2.0f, { 2, 6 } }, { 4.0f, { 2, 8 } }, { 6.0f, { 3, 12 } },
        { 8.0f, { 4, 16 } }, { 12.0f, { 4, 24 } }, { 16.0f, { 4, 32 } },
    };

    int starts = 0, zeroVolEnd = 0, zeroPitchEnd = 0;
    std::set<float> ratesSeen;
    for (int i = 0; i < 4000; ++i)
    {
        rig.set ("stutterEnabled", 0.0f);
        rig.set ("stutterVolEnd", -30.0f);
        rig.set ("stutterPitchEnd", 20.0f);
        rig.pass();
        if (! rig.own ("stutterEnabled"))
            continue;

        ++starts;
        const float rate = rig.raw ("stutterRate");
        ASSERT_EQ (table.count (rate), 1u) << rate;
        ratesSeen.insert (rate);
        const float times = rig.raw ("stutterTimes");
        EXPECT_GE (times, (float) table.at (rate).first);
        EXPECT_LE (times, (float) table.at (rate).second);

        const float volEnd = rig.raw ("stutterVolEnd");
        EXPECT_GE (volEnd, -6.0f);
        EXPECT_LE (volEnd, 0.0f);
        zeroVolEnd += volEnd == 0.0f ? 1 : 0;
        const float pitchEnd = rig.raw ("stutterPitchEnd");
        EXPECT_GE (pitchEnd, -12.0f);
        EXPECT_LE (pitchEnd, 12.0f);
        zeroPitchEnd += pitchEnd == 0.0f ? 1 : 0;
    }

    // About 1000 starts (25 %); end volume and pitch stay at 0 three times in four
    // (a drawn value can also snap to 0, which only raises the share a little).
    ASSERT_GT (starts, 800);
    EXPECT_EQ (ratesSeen.size(), 7u);
    EXPECT_NEAR (100.0 * zeroVolEnd / starts, 75.0, 7.0);
    EXPECT_NEAR (100.0 * zeroPitchEnd / starts, 75.0, 7.0);

    // Started stutters are left to end by themselves.
    rig.set ("stutterEnabled", 1.0f);
    for (int i = 0; i < 200; ++i)
        rig.pass();
    EXPECT_TRUE (rig.own ("stutterEnabled"));
}

TEST (BreakRandomiserTest, BraindanceAmountsAreRestored)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowBraindance" });
    rig.set ("stutterBraindance", 12.0f);
    rig.set ("timestretchBraindance", 34.0f);
    rig.set ("breakAmount", 100.0f);

    int overwritten = 0;
    for (int i = 0; i < 400; ++i)
    {
        rig.pass();
        if (rig.p.breakRandomiser.hasSavedBraindance())
        {
            ++overwritten;
            EXPECT_EQ (rig.p.breakRandomiser.getSavedStutterBraindance(), 12.0f);
            EXPECT_EQ (rig.p.breakRandomiser.getSavedTimestretchBraindance(), 34.0f);
        }
        else
        {
            // A failed draw puts the user's values back at once.
            EXPECT_EQ (rig.raw ("stutterBraindance"), 12.0f);
            EXPECT_EQ (rig.raw ("timestretchBraindance"), 34.0f);
        }
    }
    EXPECT_GT (overwritten, 60); // 25 % of 400 = 100

    // Leave it mid-overwrite, then set the amount to 0: restored once.
    while (! rig.p.breakRandomiser.hasSavedBraindance())
        rig.pass();
    rig.set ("breakAmount", 0.0f);
    rig.pass();
    EXPECT_FALSE (rig.p.breakRandomiser.hasSavedBraindance());
    EXPECT_EQ (rig.raw ("stutterBraindance"), 12.0f);
    EXPECT_EQ (rig.raw ("timestretchBraindance"), 34.0f);
}

TEST (BreakRandomiserTest, DecimationIsRestoredAtFiftyAndBelow)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowDecimation" });
    rig.set ("decimation", 3.0f);

    rig.set ("breakAmount", 50.0f);
    for (int i = 0; i < 300; ++i)
        rig.pass();
    EXPECT_FALSE (rig.p.breakRandomiser.hasSavedDecimation());
    EXPECT_EQ (rig.raw ("decimation"), 3.0f);

    rig.set ("breakAmount", 100.0f);
    std::set<float> values;
    for (int i = 0; i < 300; ++i)
    {
        rig.pass();
        values.insert (rig.raw ("decimation"));
    }
    EXPECT_TRUE (rig.p.breakRandomiser.hasSavedDecimation());
    EXPECT_EQ (rig.p.breakRandomiser.getSavedDecimation(), 3.0f);
    EXPECT_GT (values.size(), 15u); // 0..20 drawn about 150 times
    EXPECT_GE (*values.begin(), 0.0f);
    EXPECT_LE (*values.rbegin(), 20.0f);

    rig.set ("breakAmount", 50.0f);
    rig.pass();
    EXPECT_FALSE (rig.p.breakRandomiser.hasSavedDecimation());
    EXPECT_EQ (rig.raw ("decimation"), 3.0f);
}

TEST (BreakRandomiserTest, TunnelDurationFollowsThePlayingSlice)
{
    struct Case { const char* what; int frames; int slices; int playSlice; float expectedMs; };
    const Case cases[] = {
        { "an eighth of 2 s", 88200, 8, 1, 250.0f },
        { "slice shorter than 100 ms", 22050, 8, 0, 100.0f },
        { "nothing playing", 88200, 8, -1, 1000.0f },
        { "half of 10 s", 441000, 2, 1, 4000.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Rig rig;
        rig.allowOnly ({ "breakAllowTunnel" });
        rig.set ("breakAmount", 100.0f);
        rig.loadSlices (c.frames, c.slices, c.playSlice);

        int passes = 0;
        while (! rig.p.breakRandomiser.isTunnelRequested() && passes < 200)
        {
            rig.p.runBreakRandomiser();
            ++passes;
        }
        ASSERT_TRUE (rig.p.breakRandomiser.isTunnelRequested());

        // The duration is there with the request, before any drain.
        float durationMs = 0.0f;
        ASSERT_TRUE (rig.p.takeTunnelRequest (durationMs));
        EXPECT_NEAR (durationMs, c.expectedMs, 0.01f);
        EXPECT_FALSE (rig.p.takeTunnelRequest (durationMs));

        rig.p.parameterChangeQueue.drain();
        EXPECT_NEAR (rig.raw ("tunnelDurationMs"), c.expectedMs, 0.5f);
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
        rig.set ("breakAllowTunnel", c.allowed ? 1.0f : 0.0f);
        rig.set ("breakAmount", c.amount);
        rig.set ("tapeStopEnabled", c.tapeStop ? 1.0f : 0.0f);
        rig.p.tunnelActive = c.active;
        if (c.pending)
            rig.p.breakRandomiser.postTunnelRequest (777.0f);

        for (int i = 0; i < 300; ++i)
            rig.pass();

        EXPECT_EQ (rig.p.breakRandomiser.isTunnelRequested(), c.pending);
        EXPECT_EQ (rig.p.breakRandomiser.getTunnelRequestDurationMs(), c.pending ? 777.0f : 1000.0f);
        EXPECT_EQ (rig.raw ("tunnelDurationMs"), 1000.0f);
    }

    // Just above 30 a request comes (probability about 10 % per pass).
    Rig rig;
    rig.allowOnly ({ "breakAllowTunnel" });
    rig.set ("breakAmount", 31.0f);
    for (int i = 0; i < 300 && ! rig.p.breakRandomiser.isTunnelRequested(); ++i)
        rig.pass();
    EXPECT_TRUE (rig.p.breakRandomiser.isTunnelRequested());
}

TEST (BreakRandomiserTest, JumpOffsetsCoverAllSlices)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowJump" });
    rig.set ("breakAmount", 100.0f);
    rig.loadSlices (88200, 8, -1);

    std::set<int> offsets;
    for (int i = 0; i < 400; ++i)
    {
        rig.p.sliceEngine.pendingJump = -1;
        rig.pass();
        offsets.insert (rig.p.sliceEngine.pendingJump);
    }
    EXPECT_EQ (offsets, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7 })); // every pass jumps at A = 100

    rig.loadSlices (88200, 1, -1);
    rig.p.sliceEngine.pendingJump = 0;
    for (int i = 0; i < 100; ++i)
        rig.pass();
    EXPECT_EQ (rig.p.sliceEngine.pendingJump, 0);
}

TEST (BreakRandomiserTest, RerollRateAndThreshold)
{
    Rig rig;
    rig.allowOnly ({ "breakAllowReroll" });
    rig.loadSlices (88200, 8, -1);
    rig.p.regenerateSlicePattern();

    rig.set ("breakAmount", 10.0f);
    auto pattern = rig.p.slicePattern;
    for (int i = 0; i < 500; ++i)
        rig.pass();
    EXPECT_EQ (rig.p.slicePattern, pattern);

    rig.set ("breakAmount", 100.0f);
    int rerolls = 0;
    constexpr int trials = 3000;
    for (int i = 0; i < trials; ++i)
    {
        rig.pass();
        if (rig.p.slicePattern != pattern)
        {
            ++rerolls;
            pattern = rig.p.slicePattern;
        }
    }
    // 6.25 %: about 188 of 3000, standard deviation about 13.
    EXPECT_GE (rerolls, 120);
    EXPECT_LE (rerolls, 260);
}

TEST (BreakRandomiserTest, PassAllocatesNothing)
{
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    Rig rig;
    for (auto* id : allowIds)
        rig.set (id, 1.0f);
    rig.set ("breakAmount", 100.0f);
    rig.loadSlices (88200, 8, 3);

    // Warm-up outside the count: the knob-mode code reserves its pattern and step order
    // once, so that later re-rolls reuse that room.
    rig.p.setKnobMode (5, false);
    rig.p.regenerateSlicePattern();
    rig.p.parameterChangeQueue.drain();
    const auto patternBefore = rig.p.slicePattern;

    long long allocations = 0;
    int tunnels = 0;
    for (int i = 0; i < 300; ++i)
    {
        {
            KavrolScopedAllocCount counter;
            rig.p.runBreakRandomiser();
            allocations += counter.count();
        }
        float ms = 0.0f;
        tunnels += rig.p.takeTunnelRequest (ms) ? 1 : 0;
        rig.p.parameterChangeQueue.drain();
    }
    EXPECT_GT (tunnels, 0);
    EXPECT_NE (rig.p.slicePattern, patternBefore); // re-rolls happened (6.25 % of 300)
    EXPECT_EQ (allocations, 0);
}
