/*
 * Counts heap operations by replacing malloc, calloc, realloc, free and each form of operator new
 * and delete with versions that record the call and forward to glibc's internal allocator.
 * Counting is per thread: kavrolAllocCountingEnable sets a thread_local flag, and only calls on
 * flagged threads add to the shared atomic totals, with separate totals for blocks of at least
 * kavrolLargeBlockBytes. Two watches apply on every thread: kavrolWatchMutex names a mutex whose
 * holder's heap calls are counted, and kavrolWatchFreeOf names an address whose block's release
 * sets a flag. Under sanitizers the replacements are left out and kavrolAllocCountingAvailable
 * reports false, so every counter stays at zero.
 */
#include "engine/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
 #define KAVROL_ALLOC_COUNTING 0
#else
 #define KAVROL_ALLOC_COUNTING 1
#endif

namespace
{
// allocationCount counts every heap operation on counting threads, frees included; freeCount
// counts only frees; underLockCount counts calls from any thread.
std::atomic<long long> allocationCount { 0 }, freeCount { 0 }, underLockCount { 0 };
std::atomic<long long> largeAllocationCount { 0 }, largeFreeCount { 0 };
std::atomic<const pthread_mutex_t*> watchedMutex { nullptr };
std::atomic<const char*> watchedAddress { nullptr };
std::atomic<bool> watchedBlockFreed { false };
// Thread-local, so enabling counting on one thread leaves the others uncounted. A thread id of 0
// means the id has not been fetched yet.
thread_local bool countingOnThisThread = false;
thread_local int ownThreadId = 0;

// Runs on every heap call from any thread, whether or not that thread is counting.
inline void noteUnderWatchedLock() noexcept
{
    // glibc records the owner's kernel thread id in the mutex itself.
    if (auto* m = watchedMutex.load (std::memory_order_relaxed))
    {
        if (ownThreadId == 0)
            ownThreadId = (int) syscall (SYS_gettid);
        // The comparison reads a glibc-internal field. An unheld mutex stores owner 0, which never
        // equals a fetched id.
        if (m->__data.__owner == ownThreadId)
            underLockCount.fetch_add (1, std::memory_order_relaxed);
    }
}

// The size defaults to 0, so calls that pass no size are never counted as large.
inline void noteAllocation (size_t size = 0) noexcept
{
    if (countingOnThisThread)
    {
        allocationCount.fetch_add (1, std::memory_order_relaxed);
        if (size >= kavrolLargeBlockBytes)
            largeAllocationCount.fetch_add (1, std::memory_order_relaxed);
    }
    noteUnderWatchedLock();
}

inline void noteFree (void* p) noexcept
{
    if (p == nullptr)
        return;
    // Matches when the watched address lies anywhere in the freed block. For example, a block at
    // 0x1000 with 64 usable bytes covers 0x1000 to 0x103F, so freeing it catches a watched 0x1020.
    if (const auto* watched = watchedAddress.load (std::memory_order_acquire))
    {
        const auto* block = static_cast<const char*> (p);
        if (watched >= block && watched < block + ::malloc_usable_size (p))
            watchedBlockFreed.store (true, std::memory_order_release);
    }
    if (countingOnThisThread)
    {
        // A free adds to both allocationCount and freeCount.
        allocationCount.fetch_add (1, std::memory_order_relaxed);
        freeCount.fetch_add (1, std::memory_order_relaxed);
        // Large frees are judged by the block's usable size, which can be at or above the size
        // that was requested.
        if (::malloc_usable_size (p) >= kavrolLargeBlockBytes)
            largeFreeCount.fetch_add (1, std::memory_order_relaxed);
    }
    noteUnderWatchedLock();
}
} // namespace

bool kavrolAllocCountingAvailable() noexcept { return KAVROL_ALLOC_COUNTING != 0; }
long long kavrolAllocCount() noexcept { return allocationCount.load (std::memory_order_relaxed); }
long long kavrolFreeCount() noexcept { return freeCount.load (std::memory_order_relaxed); }
long long kavrolLargeAllocCount() noexcept { return largeAllocationCount.load (std::memory_order_relaxed); }
long long kavrolLargeFreeCount() noexcept { return largeFreeCount.load (std::memory_order_relaxed); }
// Affects only the calling thread.
void kavrolAllocCountingEnable (bool shouldCount) noexcept { countingOnThisThread = shouldCount; }
// Passing nullptr ends the watch.
void kavrolWatchMutex (const void* m) noexcept { watchedMutex.store (static_cast<const pthread_mutex_t*> (m)); }
long long kavrolHeapOpsUnderWatchedLock() noexcept { return underLockCount.load (std::memory_order_relaxed); }
void kavrolWatchFreeOf (const void* address) noexcept
{
    // The address is cleared before the flag is reset, so noteFree stops matching the old address
    // before the flag goes back to false. Passing nullptr ends the watch with the flag false.
    watchedAddress.store (nullptr, std::memory_order_release);
    watchedBlockFreed.store (false, std::memory_order_release);
    watchedAddress.store (static_cast<const char*> (address), std::memory_order_release);
}
bool kavrolWatchedBlockFreed() noexcept { return watchedBlockFreed.load (std::memory_order_acquire); }

#if KAVROL_ALLOC_COUNTING

// glibc's own allocator under its internal names: the replacements forward to it.
extern "C"
{
// Forwarding to these internal entry points rather than to malloc and free keeps the replacements
// from calling themselves.
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void __libc_free (void*);
void* __libc_memalign (size_t, size_t);

void* malloc (size_t size)
{
    noteAllocation (size);
    return __libc_malloc (size);
}

void* calloc (size_t n, size_t size)
{
    // The product is used only to decide whether the block is large.
    noteAllocation (n * size);
    return __libc_calloc (n, size);
}

// Counted by the new size only, and never added to freeCount, even when it releases p.
void* realloc (void* p, size_t size)
{
    noteAllocation (size);   // one heap operation, whether it grows, moves or frees
    return __libc_realloc (p, size);
}

void free (void* p)
{
    noteFree (p);
    __libc_free (p);
}
}

namespace
{
// The size is noted as requested, so 0 stays 0. It is then raised to 1 so a zero-size new still
// returns a distinct pointer. A null result throws std::bad_alloc.
void* allocateOrThrow (std::size_t size)
{
    noteAllocation (size);
    if (size == 0)
        size = 1;
    if (auto* p = __libc_malloc (size))
        return p;
    throw std::bad_alloc();
}

void* allocateAlignedOrThrow (std::size_t size, std::align_val_t align)
{
    noteAllocation (size);
    if (size == 0)
        size = 1;
    // The alignment's numeric value is passed as memalign's first argument.
    if (auto* p = __libc_memalign ((size_t) align, size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // No size is passed, so these forms are never counted as large. They return null when the
    // allocator fails.
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_malloc (size == 0 ? 1 : size);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAlignedOrThrow (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign ((size_t) a, size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign ((size_t) a, size == 0 ? 1 : size);
}

// Every delete form, sized, aligned or nothrow, ignores its extra arguments and goes through
// noteFree and __libc_free, which also releases memalign's blocks.
void operator delete (void* p) noexcept { noteFree (p); __libc_free (p); }
void operator delete[] (void* p) noexcept { noteFree (p); __libc_free (p); }
void operator delete (void* p, std::size_t) noexcept { noteFree (p); __libc_free (p); }
void operator delete[] (void* p, std::size_t) noexcept { noteFree (p); __libc_free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { noteFree (p); __libc_free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { noteFree (p); __libc_free (p); }
void operator delete (void* p, std::align_val_t) noexcept { noteFree (p); __libc_free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { noteFree (p); __libc_free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { noteFree (p); __libc_free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { noteFree (p); __libc_free (p); }

#endif
