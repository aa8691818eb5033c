#pragma once

// Drum loops with known hit times for the slicing tests: kicks, snares, hats and ghost
// notes with natural decays, optionally with the details that trouble onset slicing
// (faint clicks just before hits, rattles that re-trigger inside a decay, a room tail).

#include <algorithm>
#include <cmath>
#include <vector>

#include "OnsetTestSignals.h"

namespace drum_loop_signals
{
    using onset_test_signals::Lcg;

    enum class Voice { kick, snare, ghost, hat, openHat, click };

    struct Strike
    {
        double time;    // seconds
        Voice voice;
        double gain;
    };

    // Renders one voice into s from the given time. Each voice has its own spectrum:
    // a falling sine for the kick, tone and noise for the snare, bright noise for hats.
    inline void addVoice (std::vector<double>& s, double sampleRate, const Strike& strike, Lcg& rng)
    {
        const double twoPi = 6.283185307179586;
        const auto start = (size_t) std::llround (strike.time * sampleRate);
        const auto length = (size_t) (0.6 * sampleRate);
        double lastNoise = 0.0;

        for (size_t i = 0; i < length && start + i < s.size(); ++i)
        {
            const double x = (double) i / sampleRate;
            const double noise = rng.next();
            const double bright = noise - lastNoise; // first difference: a high-passed noise
            lastNoise = noise;
            double v = 0.0;

            switch (strike.voice)
            {
                case Voice::kick:
                {
                    const double phase = twoPi * (48.0 * x + 90.0 * 0.025 * (1.0 - std::exp (-x / 0.025)));
                    v = 0.9 * std::sin (phase) * std::exp (-x / 0.14) + 0.3 * noise * std::exp (-x / 0.002);
                    break;
                }
                case Voice::snare:
                case Voice::ghost:
                    v = 0.35 * std::sin (twoPi * 185.0 * x) * std::exp (-x / 0.06)
                      + 0.45 * noise * std::exp (-x / 0.11) + 0.15 * bright * std::exp (-x / 0.05);
                    break;
                case Voice::hat:
                    v = 0.35 * bright * std::exp (-x / 0.018);
                    break;
                case Voice::openHat:
                    v = 0.3 * bright * std::exp (-x / 0.16);
                    break;
                case Voice::click:
                    v = 0.5 * bright * std::exp (-x / 0.0015);
                    break;
            }

            s[start + i] += strike.gain * v;
        }
    }

    struct Loop
    {
        std::vector<double> samples;
        std::vector<double> hits; // seconds, ascending: the times a marker belongs at
    };

    struct LoopStyle
    {
        double bpm = 120.0;
        int bars = 1;
        bool ghostNotes = true;
        double humanise = 0.0;        // largest timing error of a strike, seconds
        double clickBefore = 0.0;     // a faint click this long before every loud hit (0: none)
        bool rattles = false;         // kicks and snares re-trigger 30 to 60 ms after the hit
        double roomLevel = 0.0;       // level of a noisy room tail after each strike
        unsigned seed = 1;
    };

    // A break on a sixteenth grid: kick, snare on two and four, hats on the eighths,
    // ghost snares between, accents on the beats.
    inline Loop makeBreak (const LoopStyle& style, double sampleRate = 44100.0)
    {
        const double step = 60.0 / style.bpm / 4.0;
        Lcg rng (style.seed);

        struct Step { int at; Voice voice; double gain; };
        const Step pattern[] = {
            { 0, Voice::kick, 1.0 },   { 0, Voice::hat, 0.9 },   { 2, Voice::hat, 0.6 },  { 3, Voice::kick, 0.7 },
            { 4, Voice::snare, 1.0 },  { 4, Voice::hat, 0.8 },   { 6, Voice::hat, 0.55 }, { 7, Voice::ghost, 0.22 },
            { 8, Voice::hat, 0.85 },   { 9, Voice::ghost, 0.18 }, { 10, Voice::kick, 0.9 }, { 10, Voice::openHat, 0.5 },
            { 12, Voice::snare, 0.95 }, { 12, Voice::hat, 0.8 },  { 14, Voice::kick, 0.7 }, { 14, Voice::hat, 0.6 },
            { 15, Voice::ghost, 0.2 },
        };

        Loop loop;
        const double duration = step * 16.0 * style.bars;
        loop.samples.assign ((size_t) std::llround (duration * sampleRate), 0.0);

        for (int bar = 0; bar < style.bars; ++bar)
        {
            for (int at = 0; at < 16; ++at)
            {
                std::vector<Strike> strikes;
                const double offset = (bar == 0 && at == 0) ? 0.0 : style.humanise * rng.next();
                const double time = (bar * 16 + at) * step + offset;

                for (const auto& p : pattern)
                    if (p.at == at && (style.ghostNotes || p.voice != Voice::ghost))
                        strikes.push_back ({ time, p.voice, p.gain * (0.85 + 0.15 * rng.next()) });

                if (strikes.empty())
                    continue;

                loop.hits.push_back (time);
                for (const auto& strike : strikes)
                {
                    addVoice (loop.samples, sampleRate, strike, rng);
                    const bool loud = strike.voice == Voice::kick || strike.voice == Voice::snare;

                    if (loud && style.clickBefore > 0.0 && time - style.clickBefore > 0.0)
                        addVoice (loop.samples, sampleRate, { time - style.clickBefore, Voice::click, 0.25 }, rng);

                    if (loud && style.rattles)
                        addVoice (loop.samples, sampleRate,
                                  { time + 0.045 + 0.015 * rng.next(), Voice::ghost, 0.4 * strike.gain }, rng);

                    if (style.roomLevel > 0.0)
                    {
                        const auto from = (size_t) std::llround (time * sampleRate);
                        for (size_t i = 0; i < (size_t) (0.4 * sampleRate) && from + i < loop.samples.size(); ++i)
                            loop.samples[from + i] += style.roomLevel * strike.gain * rng.next()
                                                      * (1.0 - std::exp (-(double) i / (0.01 * sampleRate)))
                                                      * std::exp (-(double) i / (0.12 * sampleRate));
                    }
                }
            }
        }

        std::sort (loop.hits.begin(), loop.hits.end());
        for (auto& v : loop.samples)
            v = std::clamp (v, -1.0, 1.0);
        return loop;
    }

    // How many of the hits have a marker within the tolerance, each marker used once
    // (markers and hits both ascending, seconds).
    inline int countMatched (const std::vector<double>& hits, const std::vector<double>& markers, double tolerance)
    {
        int matched = 0;
        size_t m = 0;
        for (auto hit : hits)
        {
            while (m < markers.size() && markers[m] < hit - tolerance)
                ++m;
            if (m < markers.size() && std::abs (markers[m] - hit) <= tolerance)
            {
                ++matched;
                ++m;
            }
        }
        return matched;
    }
}
