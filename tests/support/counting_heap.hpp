// SPDX-License-Identifier: MIT
// Counts heap allocations: this library replaces the C heap's entry points
// (which operator new uses too) for the whole program, and counts only in
// threads that have asked. Not for programs built with sanitizers, which
// bring heaps of their own.
#ifndef KIRVANE_TESTS_COUNTING_HEAP_HPP
#define KIRVANE_TESTS_COUNTING_HEAP_HPP

namespace kirvane_test {

// Counts what the calling thread allocates while alive.
class CountedAllocations {
public:
    CountedAllocations();
    ~CountedAllocations();
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;
    long Count() const;

private:
    long start_;
};

}  // namespace kirvane_test

#endif
