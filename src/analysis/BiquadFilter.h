#pragma once

#include <cstddef>
#include <vector>

// Second-order IIR filter with a forward-backward (zero-phase) mode.
class BiquadFilter
{
public:
    BiquadFilter() = default;
    BiquadFilter (double b0, double b1, double b2, double a0, double a1, double a2);

    // Filters the values in place, continuing from the current histories.
    void process (std::vector<double>& values);
    // Filters forward from the current histories, clears them, filters a
    // reversed copy and clears them again, so after one call the next pass
    // starts from cleared histories.
    void processForwardBackward (std::vector<double>& values, std::vector<double>& scratch);
    // The same on a short array (at most maxShortLength values; longer ones are left as
    // they are) with a scratch copy on the stack.
    static constexpr size_t maxShortLength = 32;
    void processForwardBackward (double* values, size_t numValues) noexcept;
    // Clears the input and output histories.
    void reset();
    // Filters numValues values in place, continuing from the current histories.
    void process (double* values, size_t numValues) noexcept;

    const double* getFeedback() const noexcept    { return a; }
    const double* getFeedForward() const noexcept { return b; }

private:
    static constexpr int order = 3;
    double a[order] { 1.0, 0.0, 0.0 };
    double b[order] { 1.0, 0.0, 0.0 };
    double x[order] { 0.0, 0.0, 0.0 };
    double y[order] { 0.0, 0.0, 0.0 };
};
