// SPDX-License-Identifier: MIT
#include "spaces.hpp"

#include <algorithm>
#include <cmath>

namespace kirvaned::onvif {
namespace {

// Reads the limits of both axes from an `info` answer and converts between radians and ONVIF's
// generic units. CalibrationFrom comes first, as the conversions rely on the ranges it accepts.
// InUnitRange lets a value exceed ±1 by this slack, which FromGeneric, FromVelocity and FromSpeed
// clamp away again.
constexpr double Slack = 1e-9;

bool AxisFrom(const Json& axis, AxisRange& range)
{
    const auto rad = [&](const char* key, double& value) {
        if (!axis.contains(key) || !axis[key].contains("rad") || !axis[key]["rad"].is_number())
            return false;
        value = axis[key]["rad"].get<double>();
        return true;
    };
    // A maximum above the minimum keeps ToGeneric from dividing by zero. On false the range may be
    // partly filled.
    return axis.is_object() && rad("position_min", range.minimum) && rad("position_max", range.maximum) &&
           rad("speed_min", range.slowest) && rad("speed_max", range.fastest) && range.maximum > range.minimum &&
           range.fastest > 0;
}

}  // namespace

bool CalibrationFrom(const Json& info, Calibration& calibration)
{
    return info.value("type", "") == "info" && info.contains("pan") && info.contains("tilt") &&
           AxisFrom(info["pan"], calibration.pan) && AxisFrom(info["tilt"], calibration.tilt);
}

double ToGeneric(double radians, const AxisRange& axis)
{
    return std::clamp(2 * (radians - axis.minimum) / (axis.maximum - axis.minimum) - 1, -1.0, 1.0);
}

double FromGeneric(double x, const AxisRange& axis)
{
    return std::clamp(axis.minimum + (std::clamp(x, -1.0, 1.0) + 1) / 2 * (axis.maximum - axis.minimum), axis.minimum,
                      axis.maximum);
}

// A signed distance rather than a position, and not clamped: over the range -2 to 2, 0.5 means 1
// radian.
double FromTranslation(double t, const AxisRange& axis)
{
    return t * (axis.maximum - axis.minimum) / 2;
}

double FromVelocity(double v, const AxisRange& axis)
{
    // Without this, a zero velocity would be raised to the slowest speed and the axis would creep.
    if (v == 0)
        return 0;
    const double speed = std::max(std::min(std::fabs(v), 1.0) * axis.fastest, axis.slowest);
    return v < 0 ? -speed : speed;
}

// Unlike a velocity, a speed of 0 gives the slowest speed and not a stop.
double FromSpeed(double s, const AxisRange& axis)
{
    return std::max(std::clamp(s, 0.0, 1.0) * axis.fastest, axis.slowest);
}

bool InUnitRange(double value)
{
    return std::isfinite(value) && value >= -1 - Slack && value <= 1 + Slack;
}

}  // namespace kirvaned::onvif
