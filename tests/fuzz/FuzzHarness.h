/*
 * Drives a parser over mutated byte inputs for a bounded time or count, and turns an input that
 * never finishes into an abort that prints its bytes. run reads its seed and limits from the
 * environment, builds a Mutator from a copy of the seeds and the tokens, and feeds every seed
 * unmutated before batches of Mutator::next results. The parse loop and a watchdog thread share an
 * atomic count of finished inputs, a finished flag and a mutex-guarded copy of the input in
 * progress. The returned Stats carry the seed actually used, so a failing run can be replayed
 * through KAVROL_FUZZ_SEED.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// A small mutation fuzzer for the parsers of outside input. Each run starts from small
// seeds the test generates, applies a few random mutations (bit flips, interesting
// bytes, inserted tokens, cut, repeated or spliced ranges) and hands the result to the
// parser. It is deterministic for a given seed, which it prints; a run ends after
// KAVROL_FUZZ_SECONDS seconds (default 1) or KAVROL_FUZZ_INPUTS inputs, whichever comes
// first. A single input that runs for more than KAVROL_FUZZ_HANG_SECONDS (default 20)
// is reported as a hang with its bytes and the run is aborted.
namespace fuzz
{
using Bytes = std::vector<unsigned char>;

// Both overloads build a new vector from the source's bytes, so the result stays valid after the
// string or block is gone.
inline Bytes bytesOf (const std::string& s) { return Bytes (s.begin(), s.end()); }
inline Bytes bytesOf (const juce::MemoryBlock& b)
{
    const auto* p = static_cast<const unsigned char*> (b.getData());
    return Bytes (p, p + b.getSize());
}
inline juce::MemoryBlock blockOf (const Bytes& b) { return juce::MemoryBlock (b.data(), b.size()); }

// An unset or empty variable gives the fallback; any other text goes through atof, so text that is
// not a number reads as 0 and a fraction is kept (KAVROL_FUZZ_SECONDS=0.5 means half a second).
inline double envNumber (const char* name, double fallback)
{
    if (const auto* v = std::getenv (name); v != nullptr && *v != 0)
        return std::atof (v);
    return fallback;
}

// What run returns: the seed that drove the Mutator, and the number of inputs parsed, counting the
// unmutated seeds.
struct Stats
{
    juce::uint64 seed = 0;
    long inputs = 0;
};

class Mutator
{
public:
    Mutator (juce::uint64 seed, std::vector<Bytes> seedsIn, std::vector<std::string> tokensIn)
        : rng (seed), seeds (std::move (seedsIn)), tokens (std::move (tokensIn)) {}

    // Copies a random seed, applies 1 to 4 rounds (pick(4) gives 0..3) and clips the result to
    // maxSize; seeds must not be empty, since seeds[pick(0)] indexes element 0.
    Bytes next()
    {
        Bytes b = seeds[pick (seeds.size())];
        const int rounds = 1 + (int) pick (4);
        for (int r = 0; r < rounds; ++r)
            mutate (b);
        if (b.size() > maxSize)
            b.resize (maxSize);
        return b;
    }

    // A repeat in mutate stops inserting once this size is reached, but its last piece can pass
    // it, so next() cuts the result back to it.
    size_t maxSize = 1 << 16;

private:
    // An index below n drawn from rng, or 0 for n of 0; every draw advances rng, so a run replays
    // only if the calls come in the same order.
    size_t pick (size_t n) { return n == 0 ? 0 : (size_t) (rng() % n); }

    void mutate (Bytes& b)
    {
        static const unsigned char interesting[] = { 0, 1, 0x7f, 0x80, 0xff, 0xfe, '<', '>', '&', '?', '!', '"', '/',
                                                     '#', ';', 'x', '9', 'e', '-', ',', '{', '}', '[', ']', 0xc0, 0xed };
        // On an empty buffer only cases 0 and 1 can be chosen, since every other case indexes into
        // b; pick(9) gives 0..8, so the default is the ninth case. Case 0 needs a non-empty token
        // list.
        switch (pick (b.empty() ? 2 : 9))
        {
            case 0: // insert a token
            {
                const auto& t = tokens[pick (tokens.size())];
                b.insert (b.begin() + (long) pick (b.size() + 1), t.begin(), t.end());
                break;
            }
            case 1: // insert random bytes
            {
                const auto n = 1 + pick (8);
                const auto at = pick (b.size() + 1);
                for (size_t i = 0; i < n; ++i)
                    b.insert (b.begin() + (long) at, (unsigned char) rng());
                break;
            }
            // Flips one bit: pick(8) chooses it, so 5 gives a mask of 0x20.
            case 2: b[pick (b.size())] ^= (unsigned char) (1u << pick (8)); break;
            case 3: b[pick (b.size())] = interesting[pick (sizeof (interesting))]; break;
            case 4: // erase a range
            {
                // at is below the size and n runs from 1 to min(64, size - at): with size 10 and
                // at 7, n is 1 to 3, so the range ends inside b.
                const auto at = pick (b.size());
                const auto n = 1 + pick (juce::jmin ((size_t) 64, b.size() - at));
                b.erase (b.begin() + (long) at, b.begin() + (long) juce::jmin (b.size(), at + n));
                break;
            }
            case 5: // repeat a range
            {
                // The piece is 1 to 32 bytes from at; half the time it goes in 1 to 4 times,
                // otherwise 1 to 300 times, stopping once b reaches maxSize.
                const auto at = pick (b.size());
                const auto n = 1 + pick (juce::jmin ((size_t) 32, b.size() - at));
                Bytes piece (b.begin() + (long) at, b.begin() + (long) juce::jmin (b.size(), at + n));
                const auto times = 1 + pick (pick (2) == 0 ? 4 : 300);
                for (size_t k = 0; k < times && b.size() < maxSize; ++k)
                    b.insert (b.begin() + (long) at, piece.begin(), piece.end());
                break;
            }
            // pick returns a length below the current one, so this always shortens b and can empty
            // it.
            case 6: b.resize (pick (b.size())); break; // truncate
            case 7: // splice with another seed
            {
                const auto& other = seeds[pick (seeds.size())];
                if (other.empty())
                    break;
                // from is below other.size() and n runs from 1 to other.size() - from, so the
                // copied range ends inside the other seed.
                const auto from = pick (other.size());
                const auto n = 1 + pick (other.size() - from);
                b.insert (b.begin() + (long) pick (b.size() + 1), other.begin() + (long) from,
                          other.begin() + (long) (from + n));
                break;
            }
            default: // overwrite 4 bytes with a boundary integer
            {
                static const juce::uint32 values[] = { 0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffff0, 300, 0x10000 };
                const auto v = values[pick (8)];
                const auto at = pick (b.size());
                // Writes v little-endian from at and drops bytes past the end: at the last byte
                // only the lowest byte of v lands.
                for (int k = 0; k < 4 && at + (size_t) k < b.size(); ++k)
                    b[at + (size_t) k] = (unsigned char) (v >> (8 * k));
                break;
            }
        }
    }

    // Seeded once from the run's seed; choices of seed, mutation and position all draw from it.
    std::mt19937_64 rng;
    std::vector<Bytes> seeds;
    std::vector<std::string> tokens;
};

// Two lowercase hex digits per byte, so {0x0a, 0xff} gives "0aff"; tmp holds the two digits and
// the terminating zero.
inline std::string hexOf (const Bytes& b)
{
    std::string s;
    char tmp[4];
    for (auto c : b)
    {
        std::snprintf (tmp, sizeof (tmp), "%02x", c);
        s += tmp;
    }
    return s;
}

// Runs the parser over mutated inputs; regression inputs are run first, unmutated.
inline Stats run (const char* name, std::vector<Bytes> seeds, std::vector<std::string> tokens,
                  const std::function<void (const Bytes&)>& parse)
{
    Stats stats;
    // A seed of 0, from the variable or its absence, counts as none: the time in milliseconds is
    // mixed with a hash of the name, so fuzzers started in the same millisecond differ.
    stats.seed = (juce::uint64) envNumber ("KAVROL_FUZZ_SEED", 0);
    if (stats.seed == 0)
        stats.seed = (juce::uint64) juce::Time::currentTimeMillis() ^ (juce::uint64) std::hash<std::string>() (name);

    const double seconds = envNumber ("KAVROL_FUZZ_SECONDS", 1.0);
    // The default of 1e12 inputs leaves the time limit as the working bound unless
    // KAVROL_FUZZ_INPUTS is set.
    const long maxInputs = (long) envNumber ("KAVROL_FUZZ_INPUTS", 1.0e12);
    const double hangSeconds = envNumber ("KAVROL_FUZZ_HANG_SECONDS", 20.0);

    std::printf ("[ fuzz ] %s: seed %llu (repeat with KAVROL_FUZZ_SEED=%llu)\n", name,
                 (unsigned long long) stats.seed, (unsigned long long) stats.seed);
    std::fflush (stdout);

    // The mutator gets its own copy of the seeds, because the seed loop below still walks the
    // originals.
    Mutator mutator (stats.seed, seeds, std::move (tokens));

    // A watchdog reports an input that never finishes.
    std::atomic<long> current { 0 };
    std::atomic<bool> finished { false };
    // Written by setCurrent and read by the watchdog, both under inputLock, so a hang report
    // prints a whole input rather than one half replaced.
    Bytes currentInput;
    std::mutex inputLock;
    const auto setCurrent = [&] (const Bytes& b)
    {
        const std::lock_guard<std::mutex> lock (inputLock);
        currentInput = b;
    };

    std::thread watchdog ([&]
    {
        // seen starts at -1, which no count equals, so the first poll only starts the timer; the
        // timer restarts whenever current moves, and only a count unchanged for more than
        // hangSeconds, checked every 100 ms, aborts.
        long seen = -1;
        juce::int64 since = juce::Time::currentTimeMillis();
        while (! finished.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            const auto now = juce::Time::currentTimeMillis();
            const auto c = current.load();
            if (c != seen)
            {
                seen = c;
                since = now;
            }
            else if ((double) (now - since) > hangSeconds * 1000.0)
            {
                const std::lock_guard<std::mutex> lock (inputLock);
                std::fprintf (stderr, "[ fuzz ] %s: input %ld (seed %llu) did not finish within %.0f s: %s\n",
                              name, c, (unsigned long long) stats.seed, hangSeconds, hexOf (currentInput).c_str());
                std::abort();
            }
        }
    });

    const auto start = juce::Time::currentTimeMillis();

    // Seeds run first, so regression inputs are parsed even when the time limit is already spent;
    // the count is stored only after parse returns, which is what the watchdog watches.
    for (const auto& s : seeds)
    {
        setCurrent (s);
        parse (s);
        current = ++stats.inputs;
    }

    // The clock is read once per batch of 16, so a run can pass the time limit by up to 16 parses;
    // maxInputs is checked inside the batch, so the count limit is exact.
    while (stats.inputs < maxInputs && (double) (juce::Time::currentTimeMillis() - start) < seconds * 1000.0)
    {
        for (int k = 0; k < 16 && stats.inputs < maxInputs; ++k)
        {
            auto input = mutator.next();
            setCurrent (input);
            parse (input);
            current = ++stats.inputs;
        }
    }

    // The watchdog holds references to locals, so it is stopped and joined before run returns; it
    // sees finished within one 100 ms sleep.
    finished = true;
    watchdog.join();

    std::printf ("[ fuzz ] %s: %ld inputs in %.1f s\n", name, stats.inputs,
                 (double) (juce::Time::currentTimeMillis() - start) / 1000.0);
    std::fflush (stdout);
    return stats;
}
} // namespace fuzz
