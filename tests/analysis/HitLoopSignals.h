#pragma once

// Stereo drum loops with the details that trouble onset slicing on real breaks: kicks
// whose bodies swell after the attack, snares with a flam 30 to 60 ms before the hit,
// ghost notes 50 to 80 ms apart, hats that differ between the channels, and any rate.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "DrumLoopSignals.h"

namespace hit_loop_signals
{
    using drum_loop_signals::Strike;
    using drum_loop_signals::Voice;
    using onset_test_signals::Lcg;

    struct HitLoopStyle
    {
        std::string name;
        double sampleRate = 44100.0;
        double bpm = 100.0;
        int bars = 2;
        bool swellingKicks = false;   // the kick's body grows for some 40 ms after its click
        bool flams = false;           // a quieter grace stroke 30 to 60 ms before each snare
        bool ghostPairs = false;      // pairs of ghost notes 50 to 80 ms apart
        bool splitHats = false;       // hats in one channel only, and the two channels' hats differ
        double humanise = 0.004;      // largest timing error of a strike, seconds
        unsigned seed = 1;
    };

    struct HitLoop
    {
        double sampleRate = 44100.0;
        std::vector<std::vector<double>> channels;   // two channels
    };

    // A kick whose low body swells to its peak some tens of milliseconds after the click.
    inline void addSwellingKick (std::vector<double>& s, double sampleRate, double time, double gain, Lcg& rng)
    {
        const double twoPi = 6.283185307179586;
        const auto start = (size_t) std::llround (time * sampleRate);
        const auto length = (size_t) (0.7 * sampleRate);
        const double swell = 0.025 + 0.02 * (0.5 + 0.5 * rng.next());

        for (size_t i = 0; i < length && start + i < s.size(); ++i)
        {
            const double x = (double) i / sampleRate;
            const double body = (1.0 - std::exp (-x / swell)) * std::exp (-x / 0.3);
            const double pitch = 52.0 * x + 60.0 * 0.04 * (1.0 - std::exp (-x / 0.04));
            s[start + i] += gain * (0.95 * std::sin (twoPi * pitch) * body
                                    + 0.35 * rng.next() * std::exp (-x / 0.003));
        }
    }

    inline HitLoop makeHitLoop (const HitLoopStyle& style)
    {
        const double rate = style.sampleRate;
        const double step = 60.0 / style.bpm / 4.0;
        Lcg rng (style.seed);

        HitLoop loop;
        loop.sampleRate = rate;
        const auto length = (size_t) std::llround (step * 16.0 * style.bars * rate);
        loop.channels.assign (2, std::vector<double> (length, 0.0));

        auto both = [&] (const Strike& strike)
        {
            // The same stroke in both channels (one rendering, so both carry the same noise).
            std::vector<double> mono (length, 0.0);
            drum_loop_signals::addVoice (mono, rate, strike, rng);
            for (auto& ch : loop.channels)
                for (size_t i = 0; i < length; ++i)
                    ch[i] += mono[i];
        };

        auto kick = [&] (double t, double gain)
        {
            if (! style.swellingKicks)
                return both ({ t, Voice::kick, gain });

            std::vector<double> mono (length, 0.0);
            addSwellingKick (mono, rate, t, gain, rng);
            for (auto& ch : loop.channels)
                for (size_t i = 0; i < length; ++i)
                    ch[i] += mono[i];
        };

        for (int bar = 0; bar < style.bars; ++bar)
        {
            for (int at = 0; at < 16; ++at)
            {
                const double jitter = (bar == 0 && at == 0) ? 0.0 : style.humanise * rng.next();
                const double t = (bar * 16 + at) * step + jitter;
                const double accent = 0.85 + 0.15 * rng.next();

                if (at == 0 || at == 7 || at == 10)
                    kick (t, accent * (at == 0 ? 1.0 : 0.8));

                if (at == 4 || at == 12)
                {
                    if (style.flams)
                        both ({ t - (0.03 + 0.03 * (0.5 + 0.5 * rng.next())), Voice::ghost, 0.45 * accent });
                    both ({ t, Voice::snare, accent });
                }

                if (style.ghostPairs && (at == 6 || at == 14))
                {
                    both ({ t, Voice::ghost, 0.3 * accent });
                    both ({ t + 0.05 + 0.03 * (0.5 + 0.5 * rng.next()), Voice::ghost, 0.25 * accent });
                }

                if (style.splitHats)
                {
                    // Left: closed hats on the eighths. Right: a shaker on the off sixteenths,
                    // a little behind the grid.
                    if (at % 2 == 0)
                        drum_loop_signals::addVoice (loop.channels[0], rate, { t, Voice::hat, 0.7 * accent }, rng);
                    else
                        drum_loop_signals::addVoice (loop.channels[1], rate, { t + 0.006, Voice::hat, 0.5 * accent }, rng);
                }
                else if (at % 2 == 0)
                {
                    both ({ t, Voice::hat, 0.6 * accent });
                }
            }
        }

        for (auto& ch : loop.channels)
            for (auto& v : ch)
                v = std::clamp (0.8 * v, -1.0, 1.0);
        return loop;
    }
}
