#pragma once

// Percussive test material with known onset times, shared by the onset and
// automatic-slicing tests.

#include <cmath>
#include <cstdint>
#include <vector>

namespace onset_test_signals
{
    enum class Hit { noiseBurst, click, kick, mixed };

    // Small deterministic generator so every run sees the same material.
    struct Lcg
    {
        uint64_t state;
        explicit Lcg (uint64_t seed) : state (seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
        double next() // uniform in [-1, 1)
        {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double) (state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        }
    };

    inline void addHit (std::vector<double>& s, Hit hit, size_t at, double sampleRate, Lcg& rng)
    {
        const double twoPi = 6.283185307179586;
        const auto length = (size_t) (0.2 * sampleRate);

        for (size_t i = 0; i < length && at + i < s.size(); ++i)
        {
            const double x = (double) i / sampleRate;
            double v = 0.0;

            switch (hit)
            {
                case Hit::noiseBurst:
                    v = 0.5 * rng.next() * std::exp (-x / 0.03);
                    break;
                case Hit::click:
                    v = (i == 0 ? 0.8 : 0.0) + 0.5 * std::sin (twoPi * 2500.0 * x) * std::exp (-x / 0.004);
                    break;
                case Hit::kick:
                {
                    const double phase = twoPi * (50.0 * x + 100.0 * 0.03 * (1.0 - std::exp (-x / 0.03)));
                    v = 0.8 * std::sin (phase) * std::exp (-x / 0.08);
                    break;
                }
                case Hit::mixed:
                    break;
            }

            s[at + i] += v;
        }
    }

    // Hits at the given sample positions; the mixed kind cycles kick, noise burst, click.
    inline std::vector<double> makeHits (Hit hit, const std::vector<size_t>& positions, size_t length,
                                         double backgroundNoise, double sampleRate = 44100.0, uint64_t seed = 7)
    {
        std::vector<double> s (length, 0.0);
        Lcg rng (seed);

        for (size_t i = 0; i < positions.size(); ++i)
        {
            const Hit h = hit != Hit::mixed ? hit
                        : (i % 3 == 0 ? Hit::kick : (i % 3 == 1 ? Hit::noiseBurst : Hit::click));
            addHit (s, h, positions[i], sampleRate, rng);
        }

        if (backgroundNoise > 0.0)
            for (auto& v : s)
                v += backgroundNoise * rng.next();

        return s;
    }

    // Onsets spread over about two seconds at 44.1 kHz, at different places inside their hops.
    inline std::vector<size_t> standardPositions()
    {
        return { 11025 + 37, 24000 + 128, 38000 + 201, 52000 + 5, 66000 + 250, 80000 + 90 };
    }
}
