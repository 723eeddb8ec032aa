// SPDX-License-Identifier: MIT
#include "counting_heap.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// These are glibc's own names for its heap. The replacements below forward to them, since calling
// malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Nothing resets this, so each CountedAllocations keeps the value it started from and reports the
// difference.
std::atomic<long> allocations{0};
// A depth rather than a flag: when counting scopes nest, the end of the inner one leaves the outer
// one counting.
thread_local int countingDepth = 0;

void Count()
{
    if (countingDepth > 0)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    Count();
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    Count();
    *block = __libc_memalign(alignment, size);
    return *block != nullptr ? 0 : ENOMEM;
}
// Frees leave the counter alone, so Count() tells how many allocation calls were made, not how
// many blocks are live.
void free(void* block)
{
    __libc_free(block);
}
}

namespace kirvane_test {

CountedAllocations::CountedAllocations() : start_(allocations.load())
{
    ++countingDepth;
}

CountedAllocations::~CountedAllocations()
{
    --countingDepth;
}

long CountedAllocations::Count() const
{
    return allocations.load() - start_;
}

}  // namespace kirvane_test
