// SPDX-License-Identifier: MIT
// The fastest unit a pseudo-terminal allows: one thread, fixed buffers, a
// precomputed reply for every command, so that the line costs nothing.
#ifndef KIRVANE_BENCH_FAST_UNIT_HPP
#define KIRVANE_BENCH_FAST_UNIT_HPP

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kirvane_bench {

class FastUnit {
public:
    // With `threaded`, serves from a thread of its own until destroyed;
    // otherwise the caller runs Serve() (for a unit in another process).
    explicit FastUnit(bool threaded = true);
    ~FastUnit();
    FastUnit(const FastUnit&) = delete;
    FastUnit& operator=(const FastUnit&) = delete;

    const std::string& Path() const { return path_; }
    void Serve();

    // After the next position command, report the old position for `polls`
    // polls, then the target; ArrivalReported() is when that reply went out.
    void ArriveAfter(int polls) { arriveAfter_ = polls; }
    std::chrono::steady_clock::time_point ArrivalReported() const { return arrival_.load(); }

private:
    int master_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    std::atomic<int> arriveAfter_{0};
    std::atomic<std::chrono::steady_clock::time_point> arrival_{};
    std::thread thread_;
};

}  // namespace kirvane_bench

#endif
