// The library allocates no memory: a counting C heap (which operator new
// uses too) counts what the calling thread allocates through construction,
// exchanges, commands and failures. Built without sanitizers only, since
// they bring heaps of their own.
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <gtest/gtest.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> allocations{0};
thread_local bool counting = false;

void Count()
{
    if (counting)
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
    return *block ? 0 : ENOMEM;
}
void free(void* block)
{
    __libc_free(block);
}
}

TEST(Allocation, LibraryMakesNoHeapAllocation)
{
    kirvane_test::FakeUnit unit;
    unit.Serve(kirvane_test::FromTable(
        kirvane_test::WithCalibration({{"pp", "* 100\n"}, {"c", "* i\n"}, {"ts", "* -5\n"}, {"pp1", "! no\n"}})));
    int failures = 0;
    {
        kirvane_test::CapturedStderr quiet;
        counting = true;
        {
            Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
            Kirvane::Kirvane missing("/dev/kirvane-missing", 38400);
            Kirvane::Kirvane badRate(unit.Path().c_str(), 57600);
            failures += !controller.IsOpen();
            for (int i = 0; i < 500; ++i) {
                failures += controller.GetPosition('p') == -1.0f;
                failures += controller.GetMode() != 'i';
                failures += controller.GetSpeed('t') == -1.0f;
            }
            controller.SetPosition('p', 1e9f, false);  // out of range: a line, nothing sent
            controller.SetSpeed('t', 0.0f);
            controller.GetRes('x');  // no answer: a time-out
            Kirvane::Kirvane moved(std::move(controller));
        }
        counting = false;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations.load(), 0);
}
