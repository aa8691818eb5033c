#pragma once

// Counts heap allocations (operator new in all its forms, and malloc, calloc, realloc)
// made on the calling thread while counting is switched on for it. The replacement of
// the global allocation functions lives in AllocationCounter.cpp; other threads and
// the rest of the test run are not affected.
//
// Under a sanitizer the allocation functions are not replaced and
// kavrolAllocCountingAvailable() returns false: tests should then skip.

bool kavrolAllocCountingAvailable() noexcept;
/** Allocations counted so far on every thread while its counting was on. */
long long kavrolAllocCount() noexcept;
/** Switches counting on or off for the calling thread. */
void kavrolAllocCountingEnable (bool shouldCount) noexcept;

/** Counts the allocations of the calling thread during its lifetime. */
struct KavrolScopedAllocCount
{
    KavrolScopedAllocCount() noexcept : start (kavrolAllocCount()) { kavrolAllocCountingEnable (true); }
    ~KavrolScopedAllocCount() noexcept { kavrolAllocCountingEnable (false); }
    long long count() const noexcept { return kavrolAllocCount() - start; }

    long long start;
};
