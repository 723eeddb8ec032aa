// SPDX-License-Identifier: MIT
// The head as the unit's thread last polled it: positions, whether it
// moves, the target it was given and whether it got there, and the sample
// the watchers get. The unit's thread alone uses it.
#ifndef KIRVANED_POLLER_HPP
#define KIRVANED_POLLER_HPP

#include "protocol.hpp"

#include <kirvane/kirvane.hpp>

#include <chrono>
#include <cstdint>

namespace kirvaned {

using Clock = std::chrono::steady_clock;

// An angle in whole steps of the controller's resolution (none: without).
Json AngleOf(const Kirvane::Kirvane* controller, char axis, double radians);
Json PairOf(const Kirvane::Kirvane* controller, double pan, double tilt);

class Poller {
public:
    // How often to poll: at the highest watch rate, and fast while the head
    // has somewhere to go, someone waits, or a halt is owed.
    static Clock::duration Interval(double watchRate, bool underway);

    // Reads both positions; false when the controller failed.
    bool Read(Kirvane::Kirvane& controller);
    // A new line: nothing read yet, no target.
    void Reset();
    bool Moving() const { return moving_; }

    bool HasTarget() const { return targetSet_[0] || targetSet_[1]; }
    void ClearTarget() { targetSet_[0] = targetSet_[1] = false; }
    // The target just sent (`set`: the axes it names); the stall window
    // starts now.
    void SetTarget(const Kirvane::Kirvane& controller, const bool set[2], const double radians[2]);
    Json Target(const Kirvane::Kirvane* controller) const;
    bool Reached() const;
    // No closer to the target for the library's stall window.
    bool Stalled(Clock::time_point now) const;

    Json Position(const Kirvane::Kirvane* controller) const;
    Json Sample(const Kirvane::Kirvane* controller, char mode) const;

private:
    bool havePositions_ = false;
    double position_[2] = {0, 0};  // radians, as read
    std::int32_t steps_[2] = {0, 0};
    Clock::time_point lastChange_{};
    bool moving_ = false;
    bool targetSet_[2] = {false, false};
    std::int32_t target_[2] = {0, 0};
    double targetRadians_[2] = {0, 0};
};

}  // namespace kirvaned

#endif
