#include "analysis/OnsetDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

//==============================================================================
PhaseVocoder::PhaseVocoder()
    : window (windowSize), recent (windowSize, 0.0), packed (windowSize / 2), spectrum (windowSize / 2), twiddles (windowSize / 2 + 1)
{
    for (unsigned j = 0; j < windowSize; ++j)
        window[j] = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (double) j / (double) windowSize);

    for (unsigned j = 0; j <= windowSize / 2; ++j)
    {
        const double angle = -2.0 * juce::MathConstants<double>::pi * (double) j / (double) windowSize;
        twiddles[j] = { (float) std::cos (angle), (float) std::sin (angle) };
    }
}

void PhaseVocoder::reset()
{
    std::fill (recent.begin(), recent.end(), 0.0);
}

void PhaseVocoder::process (const double* samples, size_t numSamples, SpectralFrame& frame)
{
    const unsigned half = windowSize / 2;
    const size_t kept = windowSize - hopSize;
    std::copy (recent.begin() + (std::ptrdiff_t) hopSize, recent.end(), recent.begin());
    for (size_t j = 0; j < hopSize; ++j)
        recent[kept + j] = j < numSamples ? samples[j] : 0.0;

    auto sampleAt = [&] (unsigned j) { return (float) (window[j] * recent[j]); };

    for (unsigned k = 0; k < half; ++k)
        packed[k] = { sampleAt (2 * k), sampleAt (2 * k + 1) };

    halfFft.perform (packed.data(), spectrum.data(), false);

    const int numBins = (int) half + 1;
    frame.magnitudes.resize ((size_t) numBins);
    frame.real.resize ((size_t) numBins);
    frame.imag.resize ((size_t) numBins);

    for (int j = 0; j < numBins; ++j)
    {
        const auto zj = spectrum[(size_t) j % half];
        const auto zc = std::conj (spectrum[(size_t) (half - (unsigned) j) % half]);
        const auto even = (zj + zc) * 0.5f;
        const auto diff = (zj - zc) * 0.5f;
        const juce::dsp::Complex<float> odd { diff.imag(), -diff.real() };   // diff / i
        const auto x = even + twiddles[(size_t) j] * odd;

        const float re = x.real();
        const float im = (j == 0 || j == numBins - 1) ? 0.0f : x.imag();
        frame.magnitudes[(size_t) j] = (double) std::sqrt (re * re + im * im);
        frame.real[(size_t) j] = re;
        frame.imag[(size_t) j] = im;
    }
}

//==============================================================================
AdaptiveWhitening::AdaptiveWhitening (unsigned hop, unsigned rate)
    : hopSize (hop), sampleRate (rate), peaks ((size_t) SpectralFrame::numBins, 0.0001)
{
    updateDecay();
    reset();
}

void AdaptiveWhitening::updateDecay()
{
    if (sampleRate == 0 || relaxTime <= 0.0)
        decay = 0.0;
    else
        decay = std::pow (0.001, (double) hopSize / (double) sampleRate / relaxTime);
}

void AdaptiveWhitening::setRelaxTime (double seconds)
{
    relaxTime = seconds;
    updateDecay();
}

void AdaptiveWhitening::setFloor (double newFloor)
{
    floor = newFloor;
}

void AdaptiveWhitening::reset()
{
    std::fill (peaks.begin(), peaks.end(), floor);
}

void AdaptiveWhitening::process (SpectralFrame& frame)
{
    const size_t n = std::min (peaks.size(), frame.magnitudes.size());
    size_t j = 0;

   #if defined (__SSE2__)
    // Two bins at a time with the same operations: _mm_max_pd (b, a) picks as std::max (a, b)
    // does, and the division is made only where the peak is above zero.
    const __m128d floors = _mm_set1_pd (floor), decays = _mm_set1_pd (decay), zero = _mm_setzero_pd();
    double* const magnitudes = frame.magnitudes.data();
    for (; j + 2 <= n; j += 2)
    {
        const __m128d magnitude = _mm_loadu_pd (magnitudes + j);
        const __m128d decayed = _mm_max_pd (_mm_mul_pd (decays, _mm_loadu_pd (&peaks[j])), floors);
        const __m128d peak = _mm_max_pd (magnitude, decayed);
        _mm_storeu_pd (&peaks[j], peak);

        const __m128d positive = _mm_cmpgt_pd (peak, zero);
        const __m128d divided = _mm_div_pd (magnitude, _mm_or_pd (_mm_and_pd (positive, peak), _mm_andnot_pd (positive, _mm_set1_pd (1.0))));
        _mm_storeu_pd (magnitudes + j, _mm_or_pd (_mm_and_pd (positive, divided), _mm_andnot_pd (positive, magnitude)));
    }
   #endif

    for (; j < n; ++j)
    {
        auto& m = frame.magnitudes[j];
        peaks[j] = std::max (std::max (floor, decay * peaks[j]), m);

        if (peaks[j] > 0.0)
            m = m / peaks[j];
    }
}

//==============================================================================
namespace OnsetMethods
{
const std::vector<OnsetMethod>& all()
{
    static const std::vector<OnsetMethod> methods = []
    {
        using D = SpectralDescriptor;
        const OnsetMethod hfc { .name = "hfc", .descriptor = D::hfc, .threshold = 0.058, .compressionLambda = 1.0, .votes = true };
        const OnsetMethod complex { .name = "complex", .descriptor = D::complexDomain, .threshold = 0.15, .delayHops = 4.6,
                                    .whitening = true, .compressionLambda = 1.0, .votes = true };

        auto alias = [] (const char* name, OnsetMethod method)
        {
            method.name = name;
            method.votes = false;
            return method;
        };

        return std::vector<OnsetMethod> {
            { .name = "energy", .descriptor = D::energy, .votes = true },
            hfc,
            complex,
            { .name = "phase", .descriptor = D::phase, .votes = true },
            { .name = "wphase", .descriptor = D::wphase, .votes = true },
            { .name = "specdiff", .descriptor = D::specdiff, .votes = true },
            { .name = "kl", .descriptor = D::kl, .threshold = 0.35, .whitening = true, .compressionLambda = 0.02, .votes = true },
            { .name = "mkl", .descriptor = D::mkl, .threshold = 0.05, .whitening = true, .compressionLambda = 0.02, .votes = true },
            { .name = "specflux", .descriptor = D::specflux, .threshold = 0.18, .whitening = true, .compressionLambda = 10.0,
              .whiteningRelaxSeconds = 100.0, .whiteningFloor = 1.0, .votes = true },
            alias ("default", hfc),
            alias ("complexdomain", complex),
            { .name = "old_default", .descriptor = D::hfc, .minimumInterOnsetSeconds = 0.02 },
        };
    }();
    return methods;
}

const OnsetMethod& forName (const juce::String& name)
{
    static const OnsetMethod fallback { .name = "" };
    const auto lower = name.toLowerCase();

    for (const auto& method : all())
        if (lower == method.name)
            return method;

    return fallback;
}

const juce::StringArray& voting()
{
    static const juce::StringArray names = []
    {
        juce::StringArray result;
        for (const auto& method : all())
            if (method.votes)
                result.add (method.name);
        return result;
    }();
    return names;
}
}

//==============================================================================
SpectralDescriptor::SpectralDescriptor (const juce::String& methodName)
    : type (typeForName (methodName))
{
}

int SpectralDescriptor::typeForName (const juce::String& methodName)
{
    return OnsetMethods::forName (methodName).descriptor;
}

bool SpectralDescriptor::sharesTermsWith (const SpectralDescriptor& other) const noexcept
{
    auto isKl = [] (int t) { return t == kl || t == mkl; };
    auto isPhase = [] (int t) { return t == phase || t == wphase; };
    return (isKl (type) && isKl (other.type)) || (isPhase (type) && isPhase (other.type));
}

namespace
{
    // A bin's phase: the single-precision arc tangent of its parts.
    double phaseOf (float re, float im) noexcept
    {
        return (double) std::atan2 (im, re);
    }

    // The phases of n bins, out[k] = phaseOf (x[k], y[k]) bit for bit, four at a time where the
    // processor allows. The single-precision arc tangent is the classic one of the C library
    // (a reduction of |y / x| to one of five intervals, an odd series of eleven terms in
    // Horner form, the quadrant from the signs), and each lane makes its operations in the
    // same order and precision, so every lane gives the library's value. Lanes whose ratio is
    // zero, tiny, huge or not finite (and x = 1, which the library treats apart) are taken
    // from the library itself.
    // The intervals, the series' coefficients and the split constants of pi / 2 and its
    // parts are those of the freely distributable arc tangent the C library takes them from,
    // whose notice reads: "Copyright (C) 1993 by Sun Microsystems, Inc. All rights reserved.
    // Developed at SunPro, a Sun Microsystems, Inc. business. Permission to use, copy,
    // modify, and distribute this software is freely granted, provided that this notice
    // is preserved."
    void phasesOf (const float* y, const float* x, size_t n, double* out) noexcept
    {
        size_t j = 0;

       #if defined (__SSE2__)
        const __m128 one = _mm_set1_ps (1.0f), two = _mm_set1_ps (2.0f), oneAndHalf = _mm_set1_ps (1.5f);
        const __m128 signBit = _mm_set1_ps (-0.0f), minusOne = _mm_set1_ps (-1.0f);
        const __m128i lowest = _mm_set1_epi32 (0x31000000), highest = _mm_set1_epi32 (0x4c000000);
        const __m128i bound0 = _mm_set1_epi32 (0x3ee00000), bound1 = _mm_set1_epi32 (0x3f300000),
                      bound2 = _mm_set1_epi32 (0x3f980000), bound3 = _mm_set1_epi32 (0x401c0000);
        const __m128i unitBits = _mm_set1_epi32 (0x3f800000);
        const __m128 a0 = _mm_set1_ps (3.3333334327e-01f), a1 = _mm_set1_ps (-2.0000000298e-01f),
                     a2 = _mm_set1_ps (1.4285714924e-01f), a3 = _mm_set1_ps (-1.1111110449e-01f),
                     a4 = _mm_set1_ps (9.0908870101e-02f), a5 = _mm_set1_ps (-7.6918758452e-02f),
                     a6 = _mm_set1_ps (6.6610731184e-02f), a7 = _mm_set1_ps (-5.8335702866e-02f),
                     a8 = _mm_set1_ps (4.9768779427e-02f), a9 = _mm_set1_ps (-3.6531571299e-02f),
                     a10 = _mm_set1_ps (1.6285819933e-02f);
        const __m128 pi = _mm_set1_ps (3.1415927410e+00f), piLow = _mm_set1_ps (-8.7422776573e-08f);
        auto select = [] (__m128 mask, __m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); };

        for (; j + 4 <= n; j += 4)
        {
            const __m128 yv = _mm_loadu_ps (y + j), xv = _mm_loadu_ps (x + j);
            const __m128 t = _mm_andnot_ps (signBit, _mm_div_ps (yv, xv));
            const __m128i tBits = _mm_castps_si128 (t);
            // Lanes the general path does not cover (zero, tiny, huge or not finite ratios, x = 1).
            const __m128i special = _mm_or_si128 (_mm_or_si128 (_mm_cmplt_epi32 (tBits, lowest), _mm_cmpgt_epi32 (tBits, _mm_sub_epi32 (highest, _mm_set1_epi32 (1)))),
                                                  _mm_cmpeq_epi32 (_mm_castps_si128 (xv), unitBits));
            const __m128 below0 = _mm_castsi128_ps (_mm_cmplt_epi32 (tBits, bound0));
            const __m128 below1 = _mm_castsi128_ps (_mm_cmplt_epi32 (tBits, bound1));
            const __m128 below2 = _mm_castsi128_ps (_mm_cmplt_epi32 (tBits, bound2));
            const __m128 below3 = _mm_castsi128_ps (_mm_cmplt_epi32 (tBits, bound3));

            __m128 num = minusOne, den = t;                                                       // 2.4375 <= t
            num = select (below3, _mm_sub_ps (t, oneAndHalf), num);                               // t < 2.4375
            den = select (below3, _mm_add_ps (one, _mm_mul_ps (oneAndHalf, t)), den);
            num = select (below2, _mm_sub_ps (t, one), num);                                      // t < 1.1875
            den = select (below2, _mm_add_ps (t, one), den);
            num = select (below1, _mm_sub_ps (_mm_mul_ps (two, t), one), num);                    // t < 0.6875
            den = select (below1, _mm_add_ps (two, t), den);
            num = select (below0, t, num);                                                        // t < 0.4375
            den = select (below0, one, den);
            const __m128 r = _mm_div_ps (num, den);

            const __m128 z = _mm_mul_ps (r, r), w = _mm_mul_ps (z, z);
            // The odd and even parts of the series, each in Horner form from the highest term.
            __m128 odd = _mm_add_ps (a8, _mm_mul_ps (w, a10));
            odd = _mm_add_ps (a6, _mm_mul_ps (w, odd));
            odd = _mm_add_ps (a4, _mm_mul_ps (w, odd));
            odd = _mm_add_ps (a2, _mm_mul_ps (w, odd));
            odd = _mm_add_ps (a0, _mm_mul_ps (w, odd));
            const __m128 s1 = _mm_mul_ps (z, odd);
            __m128 even = _mm_add_ps (a7, _mm_mul_ps (w, a9));
            even = _mm_add_ps (a5, _mm_mul_ps (w, even));
            even = _mm_add_ps (a3, _mm_mul_ps (w, even));
            even = _mm_add_ps (a1, _mm_mul_ps (w, even));
            const __m128 s2 = _mm_mul_ps (w, even);
            const __m128 rs = _mm_mul_ps (r, _mm_add_ps (s1, s2));

            __m128 hi = _mm_set1_ps (1.5707962513e+00f), lo = _mm_set1_ps (7.5497894159e-08f);
            hi = select (below3, _mm_set1_ps (9.8279368877e-01f), hi);
            lo = select (below3, _mm_set1_ps (3.4473217170e-08f), lo);
            hi = select (below2, _mm_set1_ps (7.8539812565e-01f), hi);
            lo = select (below2, _mm_set1_ps (3.7748947079e-08f), lo);
            hi = select (below1, _mm_set1_ps (4.6364760399e-01f), hi);
            lo = select (below1, _mm_set1_ps (5.0121582440e-09f), lo);
            const __m128 angle = select (below0, _mm_sub_ps (r, rs), _mm_sub_ps (hi, _mm_sub_ps (_mm_sub_ps (rs, lo), r)));

            // Into the quadrant of (x, y).
            const __m128 yNegative = _mm_castsi128_ps (_mm_srai_epi32 (_mm_castps_si128 (yv), 31));
            const __m128 xNegative = _mm_castsi128_ps (_mm_srai_epi32 (_mm_castps_si128 (xv), 31));
            const __m128 shifted = _mm_sub_ps (angle, piLow);
            const __m128 left = select (yNegative, _mm_sub_ps (shifted, pi), _mm_sub_ps (pi, shifted));
            const __m128 right = _mm_xor_ps (angle, _mm_and_ps (yNegative, signBit));
            const __m128 phase = select (xNegative, left, right);

            _mm_storeu_pd (out + j, _mm_cvtps_pd (phase));
            _mm_storeu_pd (out + j + 2, _mm_cvtps_pd (_mm_movehl_ps (phase, phase)));

            const int specialLanes = _mm_movemask_ps (_mm_castsi128_ps (special));
            if (specialLanes != 0)
                for (int lane = 0; lane < 4; ++lane)
                    if ((specialLanes >> lane) & 1)
                        out[j + (size_t) lane] = phaseOf (x[j + (size_t) lane], y[j + (size_t) lane]);
        }
       #endif

        for (; j < n; ++j)
            out[j] = phaseOf (x[j], y[j]);
    }
}

namespace
{
    // The SIMD helpers below each do the bins they can two at a time with the same
    // correctly rounded operations as the scalar loop after them, in the same order, and
    // return how many bins they did (0 where the processor has no SSE2).

    // specdiff: adds the terms of the bins to o, and keeps the magnitudes.
    size_t specdiffPairs (const double* m, double* old, size_t n, double binThreshold, double& o) noexcept
    {
        size_t j = 0;
       #if defined (__SSE2__)
        const __m128d threshold = _mm_set1_pd (binThreshold), zero = _mm_setzero_pd();
        for (; j + 2 <= n; j += 2)
        {
            const __m128d m1 = _mm_loadu_pd (m + j), o1 = _mm_loadu_pd (old + j);
            const __m128d d = _mm_sub_pd (_mm_mul_pd (m1, m1), _mm_mul_pd (o1, o1));
            const __m128d used = _mm_and_pd (_mm_cmpgt_pd (m1, threshold), _mm_cmpgt_pd (d, zero));
            const __m128d term = _mm_and_pd (used, _mm_sqrt_pd (_mm_and_pd (used, d)));
            _mm_storeu_pd (old + j, m1);
            o += _mm_cvtsd_f64 (term);
            o += _mm_cvtsd_f64 (_mm_unpackhi_pd (term, term));
        }
       #else
        juce::ignoreUnused (m, old, n, binThreshold, o);
       #endif
        return j;
    }

    // kl and mkl: the arguments 1 + m / (old + 0.1) of the logarithms.
    size_t klArgumentPairs (const double* m, const double* old, double* terms, size_t n) noexcept
    {
        size_t j = 0;
       #if defined (__SSE2__)
        const __m128d one = _mm_set1_pd (1.0), tenth = _mm_set1_pd (0.1);
        for (; j + 2 <= n; j += 2)
            _mm_storeu_pd (terms + j, _mm_add_pd (one, _mm_div_pd (_mm_loadu_pd (m + j), _mm_add_pd (_mm_loadu_pd (old + j), tenth))));
       #else
        juce::ignoreUnused (m, old, terms, n);
       #endif
        return j;
    }

    // specflux: adds the rises of the bins to o, and keeps the magnitudes.
    size_t specfluxPairs (const double* m, double* old, size_t n, double& o) noexcept
    {
        size_t j = 0;
       #if defined (__SSE2__)
        for (; j + 2 <= n; j += 2)
        {
            const __m128d m1 = _mm_loadu_pd (m + j), o1 = _mm_loadu_pd (old + j);
            const __m128d term = _mm_and_pd (_mm_cmpgt_pd (m1, o1), _mm_sub_pd (m1, o1));
            _mm_storeu_pd (old + j, m1);
            o += _mm_cvtsd_f64 (term);
            o += _mm_cvtsd_f64 (_mm_unpackhi_pd (term, term));
        }
       #else
        juce::ignoreUnused (m, old, n, o);
       #endif
        return j;
    }

    // complex: what the complex method reads and keeps per bin.
    struct ComplexState
    {
        const double* m;
        const float* re;
        const float* im;
        double* old;
        double* lastRe;
        double* lastIm;
        double* turnRe;
        double* turnIm;
    };

    // complex: adds the distances of the bins to sum, and moves the kept phasors on.
    size_t complexPairs (const ComplexState& s, size_t n, double& sum) noexcept
    {
        size_t j = 0;
       #if defined (__SSE2__)
        const __m128d zero = _mm_setzero_pd(), two = _mm_set1_pd (2.0), one = _mm_set1_pd (1.0);
        const __m128d signBit = _mm_set1_pd (-0.0);
        for (; j + 2 <= n; j += 2)
        {
            // Two floats widened exactly; the sign of +-1 is the real part's sign bit.
            const __m128d r = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s.re + j))));
            const __m128d i = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (s.im + j))));
            const __m128d length = _mm_sqrt_pd (_mm_add_pd (_mm_mul_pd (r, r), _mm_mul_pd (i, i)));
            const __m128d hasLength = _mm_cmpgt_pd (length, zero);
            const __m128d sign = _mm_or_pd (_mm_and_pd (r, signBit), one);
            const __m128d x = _mm_or_pd (_mm_and_pd (hasLength, _mm_div_pd (r, length)), _mm_andnot_pd (hasLength, sign));
            const __m128d y = _mm_and_pd (hasLength, _mm_div_pd (i, length));

            const __m128d c = _mm_add_pd (_mm_mul_pd (_mm_loadu_pd (s.turnRe + j), x), _mm_mul_pd (_mm_loadu_pd (s.turnIm + j), y));
            const __m128d o1 = _mm_loadu_pd (s.old + j), m1 = _mm_loadu_pd (s.m + j);
            const __m128d v = _mm_sub_pd (_mm_add_pd (_mm_mul_pd (o1, o1), _mm_mul_pd (m1, m1)),
                                          _mm_mul_pd (_mm_mul_pd (_mm_mul_pd (two, o1), m1), c));
            const __m128d positive = _mm_cmpgt_pd (v, zero);
            const __m128d distance = _mm_and_pd (positive, _mm_sqrt_pd (_mm_and_pd (positive, v)));
            sum += _mm_cvtsd_f64 (distance);
            sum += _mm_cvtsd_f64 (_mm_unpackhi_pd (distance, distance));

            const __m128d squareRe = _mm_sub_pd (_mm_mul_pd (x, x), _mm_mul_pd (y, y));
            const __m128d squareIm = _mm_mul_pd (_mm_mul_pd (two, x), y);
            const __m128d lr = _mm_loadu_pd (s.lastRe + j), li = _mm_loadu_pd (s.lastIm + j);
            _mm_storeu_pd (s.turnRe + j, _mm_add_pd (_mm_mul_pd (squareRe, lr), _mm_mul_pd (squareIm, li)));
            _mm_storeu_pd (s.turnIm + j, _mm_sub_pd (_mm_mul_pd (squareIm, lr), _mm_mul_pd (squareRe, li)));
            _mm_storeu_pd (s.lastRe + j, x);
            _mm_storeu_pd (s.lastIm + j, y);
            _mm_storeu_pd (s.old + j, m1);
        }
       #else
        juce::ignoreUnused (s, n, sum);
       #endif
        return j;
    }
}

double SpectralDescriptor::compute (const SpectralFrame& frame, const SpectralDescriptor* sameTerms)
{
    if (sameTerms != nullptr && ! sharesTermsWith (*sameTerms))
        sameTerms = nullptr;

    const size_t n = std::min ({ frame.magnitudes.size(), frame.real.size(), frame.imag.size(), previousMagnitudes.size() });

    switch (type)
    {
        case energy:        return energyNovelty (frame, n);
        case specdiff:      return specdiffNovelty (frame, n);
        case complexDomain: return complexNovelty (frame, n);
        case phase:
        case wphase:        return phaseNovelty (frame, n, sameTerms);
        case kl:
        case mkl:           return klNovelty (frame, n, sameTerms);
        case specflux:      return specfluxNovelty (frame, n);
        case hfc:
        default:            return hfcNovelty (frame, n);
    }
}

double SpectralDescriptor::energyNovelty (const SpectralFrame& frame, size_t n) const
{
    const auto& m = frame.magnitudes;
    double o = 0.0;
    for (size_t j = 0; j < n; ++j)
        o += m[j] * m[j];
    return o;
}

double SpectralDescriptor::hfcNovelty (const SpectralFrame& frame, size_t n) const
{
    const auto& m = frame.magnitudes;
    double o = 0.0;
    for (size_t j = 0; j < n; ++j)
        o += (double) (j + 1) * m[j];
    return o;
}

double SpectralDescriptor::specdiffNovelty (const SpectralFrame& frame, size_t n)
{
    // Bins above the threshold add the square root of their rise in power. A bin that
    // adds nothing adds +0.0, which leaves the sum (never -0.0) as it is, so the terms can
    // be made without a branch and still be summed in bin order.
    const auto& m = frame.magnitudes;
    auto& old = previousMagnitudes;
    double o = 0.0;

    for (size_t j = specdiffPairs (m.data(), old.data(), n, binThreshold, o); j < n; ++j)
    {
        if (m[j] > binThreshold)
        {
            const double d = m[j] * m[j] - old[j] * old[j];
            o += d > 0.0 ? std::sqrt (d) : 0.0;
        }
        old[j] = m[j];
    }
    return o;
}

double SpectralDescriptor::specfluxNovelty (const SpectralFrame& frame, size_t n)
{
    // The rises of the bins in bin order; a bin that does not rise adds +0.0 (see
    // specdiff), so the terms are made without a branch.
    const auto& m = frame.magnitudes;
    auto& old = previousMagnitudes;
    double o = 0.0;

    for (size_t j = specfluxPairs (m.data(), old.data(), n, o); j < n; ++j)
    {
        if (m[j] > old[j])
            o += m[j] - old[j];
        old[j] = m[j];
    }
    return o;
}

double SpectralDescriptor::complexNovelty (const SpectralFrame& frame, size_t n)
{
    // The distance of each bin from its value predicted by the two frames before:
    // old^2 + m^2 - 2 old m cos (2 t1 - t2 - p), where the cosine is the real part of
    // u1^2 conj (u2) conj (u) for the bins' unit phasors u, made in double (where the
    // squares of tiny parts cannot vanish). A bin of zero magnitude points along its real
    // part's sign, as the arc tangent of its zero parts does. The product u1^2 conj (u2) is
    // kept from the frame before as the predicted turn. A bin's distance is the square
    // root of a positive value and 0 otherwise; the distances are summed in bin order as
    // they are made (the sum's additions then overlap the next bins' work).
    const auto& m = frame.magnitudes;
    const auto& re = frame.real;
    const auto& im = frame.imag;
    auto& old = previousMagnitudes;
    double sum = 0.0;

    const ComplexState state { m.data(), re.data(), im.data(), old.data(),
                               lastRe.data(), lastIm.data(), turnRe.data(), turnIm.data() };

    for (size_t j = complexPairs (state, n, sum); j < n; ++j)
    {
        const double r = re[j], i = im[j];
        const double length = std::sqrt (r * r + i * i);
        const double x = length > 0.0 ? r / length : (std::signbit (re[j]) ? -1.0 : 1.0);
        const double y = length > 0.0 ? i / length : 0.0;

        const double c = turnRe[j] * x + turnIm[j] * y;
        const double v = old[j] * old[j] + m[j] * m[j] - 2.0 * old[j] * m[j] * c;
        sum += v > 0.0 ? std::sqrt (v) : 0.0;

        const double squareRe = x * x - y * y;
        const double squareIm = 2.0 * x * y;
        turnRe[j] = squareRe * lastRe[j] + squareIm * lastIm[j];
        turnIm[j] = squareIm * lastRe[j] - squareRe * lastIm[j];
        lastRe[j] = x;
        lastIm[j] = y;
        old[j] = m[j];
    }

    return sum;
}

double SpectralDescriptor::phaseNovelty (const SpectralFrame& frame, size_t n, const SpectralDescriptor* sameTerms)
{
    // The change of phase of each bin above the threshold, left unwrapped (weighted by the
    // magnitude for wphase). Phases are taken only where they are read: the one before
    // comes from the last frame's parts when that frame did not need it. The changes are
    // kept, and taken from a descriptor of either kind that has just read the same frame
    // after the same ones before (one arc tangent per bin for both).
    const auto& m = frame.magnitudes;
    const auto& re = frame.real;
    const auto& im = frame.imag;
    const bool weighted = type == wphase;
    const bool share = sameTerms != nullptr && sameTerms->phaseChanges.size() >= n
                       && sameTerms->previousPhases.size() >= n;
    phaseChanges.resize (n);

    // Everything this descriptor keeps is made from the frames alone, the same for both
    // kinds: one that has read the same frames, this one last, already holds this one's
    // changes, phases, parts and their sums, which are taken whole.
    if (share && sameTerms->summedBins == n)
    {
        takePhaseStateFrom (*sameTerms, n);
        return weighted ? weightedSum : plainSum;
    }

    // The bins above the threshold are listed first (without a branch per bin), so the
    // loop that does the work runs over them alone, in bin order.
    uint16_t above[SpectralFrame::numBins];
    const size_t listed = std::min (n, (size_t) SpectralFrame::numBins);
    size_t count = 0;
    for (size_t j = 0; j < listed; ++j)
    {
        above[count] = (uint16_t) j;
        count += m[j] > binThreshold ? (size_t) 1 : (size_t) 0;
    }

    // Both sums (plain for phase, weighted for wphase) are made in the one loop, so a
    // descriptor of the other kind that shares the changes takes its sum as it is.
    double plain = 0.0, weightedBy = 0.0;
    if (share)
    {
        for (size_t a = 0; a < count; ++a)
        {
            const size_t j = above[a];
            const double d = sameTerms->phaseChanges[j];
            previousPhases[j] = sameTerms->previousPhases[j];
            phaseChanges[j] = d;
            plain += d;
            weightedBy += d * m[j];
        }
    }
    else
    {
        // The parts of the listed bins, and of those among them whose phase the last frame
        // did not take, are gathered so that their phases are made together; the changes
        // are then summed in bin order as before.
        float partsIm[SpectralFrame::numBins], partsRe[SpectralFrame::numBins];
        float earlierIm[SpectralFrame::numBins], earlierRe[SpectralFrame::numBins];
        double phases[SpectralFrame::numBins], earlierPhases[SpectralFrame::numBins];
        size_t unknown = 0;
        for (size_t a = 0; a < count; ++a)
        {
            const size_t j = above[a];
            partsIm[a] = im[j];
            partsRe[a] = re[j];
            earlierIm[unknown] = previousImag[j];
            earlierRe[unknown] = previousReal[j];
            unknown += previousPhaseKnown[j] != 0 ? (size_t) 0 : (size_t) 1;
        }
        phasesOf (partsIm, partsRe, count, phases);
        phasesOf (earlierIm, earlierRe, unknown, earlierPhases);

        for (size_t a = 0, u = 0; a < count; ++a)
        {
            const size_t j = above[a];
            const double p = phases[a];
            const double before = previousPhaseKnown[j] != 0 ? previousPhases[j] : earlierPhases[u++];
            const double d = std::abs (p - before);
            previousPhases[j] = p;
            phaseChanges[j] = d;
            plain += d;
            weightedBy += d * m[j];
        }
    }

    plainSum = plain;
    weightedSum = weightedBy;
    summedBins = n;

    for (size_t j = 0; j < n; ++j)
        previousPhaseKnown[j] = m[j] > binThreshold ? 1 : 0;
    std::copy (re.begin(), re.begin() + (std::ptrdiff_t) n, previousReal.begin());
    std::copy (im.begin(), im.begin() + (std::ptrdiff_t) n, previousImag.begin());
    return weighted ? weightedBy : plain;
}

void SpectralDescriptor::takePhaseStateFrom (const SpectralDescriptor& other, size_t n)
{
    const auto count = (std::ptrdiff_t) n;
    std::copy (other.phaseChanges.begin(), other.phaseChanges.begin() + count, phaseChanges.begin());
    std::copy (other.previousPhases.begin(), other.previousPhases.begin() + count, previousPhases.begin());
    std::copy (other.previousPhaseKnown.begin(), other.previousPhaseKnown.begin() + count, previousPhaseKnown.begin());
    std::copy (other.previousReal.begin(), other.previousReal.begin() + count, previousReal.begin());
    std::copy (other.previousImag.begin(), other.previousImag.begin() + count, previousImag.begin());
    plainSum = other.plainSum;
    weightedSum = other.weightedSum;
    summedBins = n;
}

double SpectralDescriptor::klNovelty (const SpectralFrame& frame, size_t n, const SpectralDescriptor* sameTerms)
{
    // The terms log (1 + m / (old + 0.1)), weighted by the magnitude for kl. They are
    // kept, and taken from a descriptor of either kind that has just read the same
    // magnitudes after the same ones before. The arguments are made first, then the
    // logarithms.
    const auto& m = frame.magnitudes;
    auto& old = previousMagnitudes;
    const bool weighted = type == kl;
    const double* shared = sameTerms != nullptr && sameTerms->logTerms.size() >= n ? sameTerms->logTerms.data() : nullptr;
    logTerms.resize (n);

    // Both sums (weighted for kl, plain for mkl) are made in the one loop, so a descriptor
    // of the other kind that shares the terms takes its sum as it is. Terms made here are
    // summed in bin order as their logarithms come.
    double plain = 0.0, weightedBy = 0.0;
    if (shared != nullptr)
    {
        std::copy (shared, shared + n, logTerms.begin());
        if (sameTerms->summedBins == n)
        {
            plain = sameTerms->plainSum;
            weightedBy = sameTerms->weightedSum;
        }
        else
        {
            for (size_t j = 0; j < n; ++j)
            {
                weightedBy += m[j] * logTerms[j];
                plain += logTerms[j];
            }
        }
    }
    else
    {
        double* const terms = logTerms.data();
        for (size_t j = klArgumentPairs (m.data(), old.data(), terms, n); j < n; ++j)
            terms[j] = 1.0 + m[j] / (old[j] + 0.1);

        for (size_t j = 0; j < n; ++j)
        {
            const double term = std::log (terms[j]);
            terms[j] = term;
            weightedBy += m[j] * term;
            plain += term;
        }
    }

    plainSum = plain;
    weightedSum = weightedBy;
    summedBins = n;
    std::copy (m.begin(), m.begin() + (std::ptrdiff_t) n, old.begin());

    const double o = weighted ? weightedBy : plain;
    return std::isnan (o) ? 0.0 : o;
}

//==============================================================================
BiquadFilter::BiquadFilter (double b0, double b1, double b2, double a0, double a1, double a2)
    : a { a0, a1, a2 }, b { b0, b1, b2 }
{
}

void BiquadFilter::process (std::vector<double>& values)
{
    process (values.data(), values.size());
}

void BiquadFilter::process (double* values, size_t numValues) noexcept
{
    static_assert (order == 3);

    // The histories are held in locals while filtering (values might lie anywhere, so the
    // members would otherwise be stored and read back on every step); the sum is made in
    // the same order: b0 x0, + b1 x1, - a1 y1, + b2 x2, - a2 y2.
    const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
    double x0 = x[0], x1 = x[1], x2 = x[2], y0 = y[0], y1 = y[1], y2 = y[2];

    for (size_t i = 0; i < numValues; ++i)
    {
        x0 = values[i];
        double out = b0 * x0;
        out += b1 * x1;
        out -= a1 * y1;
        out += b2 * x2;
        out -= a2 * y2;

        values[i] = out;
        y0 = out;
        x2 = x1;
        y2 = y1;
        x1 = x0;
        y1 = y0;
    }

    x[0] = x0; x[1] = x1; x[2] = x2;
    y[0] = y0; y[1] = y1; y[2] = y2;
}

void BiquadFilter::processForwardBackward (std::vector<double>& values, std::vector<double>& scratch)
{
    const size_t n = values.size();
    scratch.resize (n);

    process (values);
    reset();

    for (size_t i = 0; i < n; ++i)
        scratch[i] = values[n - 1 - i];

    process (scratch);
    reset();

    for (size_t i = 0; i < n; ++i)
        values[i] = scratch[n - 1 - i];
}

void BiquadFilter::processForwardBackward (double* values, size_t n) noexcept
{
    if (n > maxShortLength)
        return;

    double scratch[maxShortLength];

    process (values, n);
    reset();

    for (size_t i = 0; i < n; ++i)
        scratch[i] = values[n - 1 - i];

    process (scratch, n);
    reset();

    for (size_t i = 0; i < n; ++i)
        values[i] = scratch[n - 1 - i];
}

void BiquadFilter::reset()
{
    for (int i = 0; i < order; ++i)
        x[i] = y[i] = 0.0;
}

//==============================================================================
PeakPicker::PeakPicker()
    : filter (0.15998789, 0.31997577, 0.15998789, 1.0, 0.23484048, 0.0),
      history (postWindow + preWindow + 1, 0.0),
      peakWindow (3, 0.0)
{
}

void PeakPicker::process (const std::vector<double>& in, std::vector<double>& out)
{
    if (out.empty())
        out.resize (1);

    out[0] = process (in.empty() ? 0.0 : in[0]);
}

double PeakPicker::process (double value)
{
    // The history is short and fixed (post window + pre window + 1 values), so the
    // filtered copy and the median's scratch live on the stack.
    const size_t length = std::min (history.size(), BiquadFilter::maxShortLength);

    for (size_t i = 0; i + 1 < length; ++i)
        history[i] = history[i + 1];
    history[length - 1] = value;

    double filtered[BiquadFilter::maxShortLength];
    std::copy (history.begin(), history.begin() + (std::ptrdiff_t) length, filtered);
    filter.processForwardBackward (filtered, length);

    double mean = 0.0;
    for (size_t i = 0; i < length; ++i)
        mean += filtered[i];
    mean /= (double) length;

    double sorted[BiquadFilter::maxShortLength];
    std::copy (filtered, filtered + length, sorted);
    double* const middle = sorted + length / 2;
    std::nth_element (sorted, middle, sorted + length);
    const double median = *middle;

    peakWindow[0] = peakWindow[1];
    peakWindow[1] = peakWindow[2];
    thresholded = filtered[postWindow] - median - mean * threshold;
    peakWindow[2] = thresholded;

    const double w0 = peakWindow[0], w1 = peakWindow[1], w2 = peakWindow[2];

    if (w1 > w0 && w1 > w2 && w1 > 0.0)
        return 1.0 + 0.5 * (w0 - w2) / (w0 - 2.0 * w1 + w2);

    return 0.0;
}

//==============================================================================
OnsetDetector::OnsetDetector (const juce::String& methodName, unsigned rate)
    : descriptor (methodName),
      sampleRate (rate),
      whitening (defaultHopSize, rate),
      cleanHop (defaultHopSize, 0.0)
{
    setDefaultParameters (methodName);
    reset();
}

bool OnsetDetector::usesPhases() const noexcept
{
    const int t = descriptor.getType();
    return t == SpectralDescriptor::complexDomain || t == SpectralDescriptor::phase || t == SpectralDescriptor::wphase;
}

void OnsetDetector::setDefaultParameters (const juce::String& methodName)
{
    const auto& method = OnsetMethods::forName (methodName);

    picker.setThreshold (method.threshold);
    delay = (uint64_t) (unsigned) (method.delayHops * (double) hopSize);
    minimumInterOnset = (uint64_t) std::floor (method.minimumInterOnsetSeconds * (double) sampleRate + 0.5);
    silenceThresholdDb = -70.0;
    whiteningEnabled = method.whitening;
    compressionLambda = 0.0;
    compressionEnabled = false;

    if (method.whiteningRelaxSeconds > 0.0)
        whitening.setRelaxTime (method.whiteningRelaxSeconds);
    if (method.whiteningFloor > 0.0)
        whitening.setFloor (method.whiteningFloor);
    if (method.compressionLambda > 0.0)
        setCompression (method.compressionLambda);
}

void OnsetDetector::setMinimumInterOnsetMs (double ms)
{
    // Stored through a 32-bit signed integer; values outside its range (and
    // negative or non-finite ones) are limited rather than wrapped.
    const double samples = std::floor (ms / 1000.0 * (double) sampleRate + 0.5);
    const double limited = std::isfinite (samples) ? juce::jlimit (0.0, (double) std::numeric_limits<int32_t>::max(), samples) : 0.0;
    minimumInterOnset = (uint64_t) (int32_t) limited;
}

void OnsetDetector::setMinimumInterOnsetSeconds (double seconds)
{
    const double samples = std::floor (seconds * (double) sampleRate + 0.5);
    minimumInterOnset = std::isfinite (samples) && samples > 0.0 ? (uint64_t) std::min (samples, 1.0e18) : 0;
}

void OnsetDetector::setCompression (double lambda)
{
    if (lambda < 0.0 || std::isnan (lambda))
        return;

    compressionLambda = lambda;
    compressionEnabled = lambda > 0.0;
}

void OnsetDetector::reset()
{
    vocoder.reset();
    lastOnset = 0;
    totalFrames = 0;
}

double OnsetDetector::levelDb (const double* samples, size_t numSamples)
{
    double energySum = 0.0;
    for (size_t i = 0; i < numSamples; ++i)
        energySum += samples[i] * samples[i];

    if (! (energySum > 0.0) || numSamples == 0)
        return -90.0;

    return 10.0 * std::log10 (energySum / (double) numSamples);
}

void OnsetDetector::process (const std::vector<double>& hop, double& out)
{
    out = process (hop.data(), hop.size());
}

double OnsetDetector::process (const double* hop, size_t numSamples)
{
    borrowed = nullptr;
    cleanSamples (hop, numSamples, cleanHop);
    vocoder.process (cleanHop.data(), numSamples, frame);
    return processFrame (levelDb (cleanHop.data(), numSamples), nullptr);
}

void OnsetDetector::cleanSamples (const double* hop, size_t numSamples, std::vector<double>& clean)
{
    // Values that are not finite count as silence, so one bad sample cannot
    // poison the spectra, the whitening peaks or the picker's history.
    clean.resize (numSamples);
    for (size_t i = 0; i < numSamples; ++i)
        clean[i] = std::isfinite (hop[i]) ? hop[i] : 0.0;
}

double OnsetDetector::processSpectrum (const SpectralFrame& spectrum, double hopLevelDb, const OnsetDetector* preparedBy)
{
    // A detector with nothing of its own to do to the magnitudes reads them where they
    // are (the shared spectrum, or the frame the detector before prepared) instead of
    // copying them, as long as its descriptor finds the hop's phases there too.
    const SpectralFrame& source = preparedBy != nullptr ? preparedBy->preparedFrame() : spectrum;
    const bool prepare = preparedBy == nullptr && preparesMagnitudes();
    borrowed = nullptr;

    if (! prepare && (! usesPhases() || &source == &spectrum))
    {
        borrowed = &source;
        return processFrame (source, hopLevelDb, preparedBy);
    }

    std::copy (source.magnitudes.begin(), source.magnitudes.end(), frame.magnitudes.begin());
    if (usesPhases())
    {
        std::copy (spectrum.real.begin(), spectrum.real.end(), frame.real.begin());
        std::copy (spectrum.imag.begin(), spectrum.imag.end(), frame.imag.begin());
    }
    return processFrame (hopLevelDb, preparedBy);
}

bool OnsetDetector::preparesMagnitudes() const noexcept
{
    return whiteningEnabled || (compressionEnabled && compressionLambda > 0.0);
}

bool OnsetDetector::preparesAs (const OnsetDetector& other) const noexcept
{
    const bool whitensAlike = ! whiteningEnabled
                              || (whitening.getDecay() == other.whitening.getDecay()
                                  && whitening.getFloor() == other.whitening.getFloor()
                                  && whitening.getPeakValues() == other.whitening.getPeakValues());
    const bool compressesAlike = ! compressionEnabled || compressionLambda == other.compressionLambda;

    return whiteningEnabled == other.whiteningEnabled && whitensAlike
           && compressionEnabled == other.compressionEnabled && compressesAlike;
}

double OnsetDetector::processFrame (double hopLevelDb, const OnsetDetector* preparedBy)
{
    const bool prepare = preparedBy == nullptr;

    if (prepare && whiteningEnabled)
        whitening.process (frame);

    if (prepare && compressionEnabled && compressionLambda > 0.0)
        for (auto& m : frame.magnitudes)
            m = std::log (1.0 + compressionLambda * m);

    return processFrame (frame, hopLevelDb, preparedBy);
}

double OnsetDetector::processFrame (const SpectralFrame& prepared, double hopLevelDb, const OnsetDetector* preparedBy)
{
    const double novelty = descriptor.compute (prepared, preparedBy != nullptr ? &preparedBy->descriptor : nullptr);
    const double p = picker.process (novelty);
    const bool silent = silenceThresholdDb > hopLevelDb;
    double result = p;

    if (p > 0.0)
    {
        if (silent)
        {
            result = 0.0;
        }
        else
        {
            const auto offset = (int32_t) std::floor ((double) hopSize * p + 0.5);
            const uint64_t newOnset = totalFrames + (uint64_t) (int64_t) offset;

            if (lastOnset + minimumInterOnset >= newOnset)
                result = 0.0;
            else if (lastOnset != 0 && delay > newOnset)
                result = 0.0;
            else
                lastOnset = std::max (delay, newOnset);
        }
    }
    else if (totalFrames <= delay && ! silent
             && (totalFrames == 0 || lastOnset + minimumInterOnset < totalFrames))
    {
        result = (double) delay / (double) hopSize;
        lastOnset = totalFrames + delay;
    }

    totalFrames += hopSize;
    return result;
}

uint64_t OnsetDetector::getLastOnset() const noexcept
{
    return lastOnset < delay ? 0 : lastOnset - delay;
}

double OnsetDetector::getLastOnsetSeconds() const noexcept
{
    return sampleRate > 0 ? (double) getLastOnset() / (double) sampleRate : 0.0;
}
