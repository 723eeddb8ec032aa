// SPDX-License-Identifier: MIT
#include "poller.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kirvaned {
namespace {

// Keeps the last polled state of a two-axis head and works out from it whether the head moves, has
// arrived or is stuck. Read turns angles into whole steps and notes when they last changed;
// SetTarget stores its goal in steps too, so arrival is an exact comparison of integers. Both
// write lastChange_, on which motion and stalling are judged.
constexpr auto IdlePoll = std::chrono::milliseconds(200);
constexpr auto MotionPoll = std::chrono::milliseconds(20);
// Positions that changed this recently count as moving, so a slow axis
// polled fast does not flicker between moving and still.
constexpr auto MovingWindow = std::chrono::milliseconds(100);
constexpr auto StallWindow = std::chrono::milliseconds(Kirvane::StallWindowMs);

double EpochSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Json AngleOf(const Kirvane::Kirvane* controller, char axis, double radians)
{
    // Without a controller there is no resolution, so the angle goes out in radians alone.
    if (!controller)
        return shapes::Angle(radians);
    return shapes::AngleInSteps(radians, controller->GetResolution(axis));
}

Json PairOf(const Kirvane::Kirvane* controller, double pan, double tilt)
{
    return shapes::Pair(AngleOf(controller, 'p', pan), AngleOf(controller, 't', tilt));
}

Clock::duration Poller::Interval(double watchRate, bool underway)
{
    Clock::duration interval = IdlePoll;
    // The shorter wait wins: 50 samples a second give 20 ms, while 1 a second stays at IdlePoll's
    // 200 ms.
    if (watchRate > 0)
        interval = std::min<Clock::duration>(
            interval, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / watchRate)));
    if (underway)
        interval = std::min<Clock::duration>(interval, MotionPoll);
    return interval;
}

bool Poller::Read(Kirvane::Kirvane& controller)
{
    float pan = 0;
    float tilt = 0;
    // On failure the last positions and the motion state stay as they were.
    if (!controller.GetPositions(pan, tilt))
        return false;
    const auto now = Clock::now();
    const double read[2] = {pan, tilt};
    const char axes[2] = {'p', 't'};
    bool changed = !havePositions_;
    for (int i = 0; i < 2; ++i) {
        // Changes are compared in steps, so noise smaller than a step is not taken for motion.
        const auto steps = static_cast<std::int32_t>(std::lround(read[i] / controller.GetResolution(axes[i])));
        changed = changed || steps != steps_[i];
        steps_[i] = steps;
        position_[i] = read[i];
    }
    // The first reading after Reset is only a baseline: it has nothing to differ from and is not a
    // move.
    if (changed && havePositions_)
        lastChange_ = now;
    havePositions_ = true;
    moving_ = now - lastChange_ < MovingWindow;
    return true;
}

void Poller::Reset()
{
    havePositions_ = false;
    ClearTarget();
}

void Poller::SetTarget(const Kirvane::Kirvane& controller, const bool set[2], const double radians[2])
{
    const char axes[2] = {'p', 't'};
    for (int i = 0; i < 2; ++i) {
        // An axis the command does not name loses its earlier target.
        targetSet_[i] = set[i];
        if (!set[i])
            continue;
        const float resolution = controller.GetResolution(axes[i]);
        // The division is cut toward zero: 10.7 steps become 10. The target reported is that whole
        // step back in radians, not the angle asked for.
        target_[i] = static_cast<std::int32_t>(static_cast<float>(radians[i]) / resolution);
        targetRadians_[i] = target_[i] * static_cast<double>(resolution);
    }
    lastChange_ = Clock::now();  // the stall window starts with the command
}

Json Poller::Target(const Kirvane::Kirvane* controller) const
{
    return shapes::Pair(targetSet_[0] ? std::optional<Json>(AngleOf(controller, 'p', targetRadians_[0])) : std::nullopt,
                        targetSet_[1] ? std::optional<Json>(AngleOf(controller, 't', targetRadians_[1]))
                                      : std::nullopt);
}

// Also true when no axis has a target, so Stalled is false then.
bool Poller::Reached() const
{
    return (!targetSet_[0] || steps_[0] == target_[0]) && (!targetSet_[1] || steps_[1] == target_[1]);
}

bool Poller::Stalled(Clock::time_point now) const
{
    // A step on either axis restarts the window, so one still axis does not count as stalled while
    // the other moves.
    return !Reached() && now - lastChange_ > StallWindow;
}

Json Poller::Position(const Kirvane::Kirvane* controller) const
{
    return PairOf(controller, position_[0], position_[1]);
}

Json Poller::Sample(const Kirvane::Kirvane* controller, char mode) const
{
    // Without a target both fields are null; Reached() alone would say true.
    const bool target = HasTarget();
    return shapes::Sample(Position(controller), mode, moving_, target ? Target(controller) : Json(nullptr),
                          target ? Json(Reached()) : Json(nullptr), EpochSeconds());
}

}  // namespace kirvaned
