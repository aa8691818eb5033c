#pragma once

// Counts heap operations (operator new and delete in all their forms, and malloc, calloc,
// realloc and free of a non-null pointer) made on the calling thread while counting is
// switched on for it: a buffer freed on the audio thread counts like one allocated there.
// The replacement of the global allocation functions lives in AllocationCounter.cpp;
// other threads and the rest of the test run are not affected.
//
// It can also watch one mutex and count the heap operations that any thread makes while
// it holds that mutex (a buffer copied or freed under the engine lock keeps the audio
// thread waiting for it).
//
// Under a sanitizer the allocation functions are not replaced and
// kavrolAllocCountingAvailable() returns false: tests should then skip.

bool kavrolAllocCountingAvailable() noexcept;
/** Allocations and frees counted so far on every thread while its counting was on. */
long long kavrolAllocCount() noexcept;
/** Of those, the frees. */
long long kavrolFreeCount() noexcept;
/** Of those, the allocations and the frees of blocks of at least kavrolLargeBlockBytes
    (a sample's audio, as opposed to the bookkeeping around it). */
constexpr unsigned long kavrolLargeBlockBytes = 1ul << 20;
long long kavrolLargeAllocCount() noexcept;
long long kavrolLargeFreeCount() noexcept;
/** Watches a pthread mutex (nullptr: none); see kavrolHeapOpsUnderWatchedLock. */
void kavrolWatchMutex (const void* pthreadMutex) noexcept;
/** Heap operations made by any thread while it held the watched mutex. */
long long kavrolHeapOpsUnderWatchedLock() noexcept;
/** Watches for the heap block that holds this address to be freed, by any thread
    (nullptr: none); see kavrolWatchedBlockFreed. */
void kavrolWatchFreeOf (const void* address) noexcept;
/** Whether the watched block has been freed since the watch began. */
bool kavrolWatchedBlockFreed() noexcept;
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

/** Runs `pass` `runs` times and `between` after each, outside the count; returns the
    allocations the passes made on the calling thread. */
template <typename Pass, typename Between>
long long kavrolAllocationsOfPasses (int runs, Pass&& pass, Between&& between)
{
    long long allocations = 0;
    for (int i = 0; i < runs; ++i)
    {
        {
            KavrolScopedAllocCount counter;
            pass();
            allocations += counter.count();
        }
        between();
    }
    return allocations;
}
