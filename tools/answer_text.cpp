// SPDX-License-Identifier: MIT
#include "answer_text.hpp"

#include <charconv>
#include <cstdio>

namespace kirvane_tool {

std::string Degrees(double radians)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+8.3f\u00b0", radians * DegreesPerRadian);
    return text;
}

std::string PlainNumber(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string BothText(double pan, double tilt)
{
    return "pan  at " + Degrees(pan) + ", tilt at " + Degrees(tilt);
}

std::string AtText(const std::vector<AxisAngle>& axes)
{
    std::string text;
    for (const AxisAngle& each : axes) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%-4s at %s", text.empty() ? "" : ", ", AxisName(each.axis),
                      Degrees(each.radians).c_str());
        text += part;
    }
    return text;
}

std::string MovingToText(const std::vector<AxisAngle>& axes)
{
    std::string text;
    for (const AxisAngle& each : axes)
        text += std::string(text.empty() ? "" : ", ") + AxisName(each.axis) + " moving to " + Degrees(each.radians);
    return text;
}

std::string PositionText(char axis, long long steps, double radians, const Units& units)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s position %lld steps, ", AxisName(axis), steps);
    if (units.degrees)
        return text + units.Angle(radians) + " (" + Units{}.Angle(radians) + ")";
    char value[96];
    std::snprintf(value, sizeof value, "%.6f rad (%.3f°)", radians, radians * DegreesPerRadian);
    return text + std::string(value);
}

std::string SpeedText(double radiansPerSecond, const Units& units)
{
    if (units.degrees)
        return "; speed " + units.Angle(radiansPerSecond) + "/s";
    char text[96];
    std::snprintf(text, sizeof text, "; speed %.6f rad/s (%.3f°/s)", radiansPerSecond,
                  radiansPerSecond * DegreesPerRadian);
    return text;
}

std::string SpeedSetText(char axis, double radiansPerSecond, const Units& units)
{
    return std::string(AxisName(axis)) + " speed set to " + units.Angle(radiansPerSecond) + "/s";
}

const char* ModeName(char mode)
{
    return mode == 'i' ? "position" : mode == 'v' ? "velocity" : "unknown";
}

std::string ModeText(char mode)
{
    return std::string("mode ") + mode + " (" + ModeName(mode) + ")";
}

std::string InfoText(const AxisFigures& pan, const AxisFigures& tilt, char mode)
{
    std::string text;
    for (const char axis : {'p', 't'}) {
        const AxisFigures& f = axis == 'p' ? pan : tilt;
        const double r = f.resolution;
        const double d = DegreesPerRadian;
        char part[512];
        std::snprintf(part, sizeof part,
                      "%s\n  resolution  %.9g rad/step  (%.6g°/step)\n"
                      "  position    %d .. %d steps  (%.4f .. %.4f rad, %.2f° .. %.2f°)\n"
                      "  speed       %d .. %d steps/s  (%.4f .. %.4f rad/s, %.2f° .. %.2f°/s)\n",
                      AxisName(axis), r, r * d, f.minPosition, f.maxPosition, f.minPosition * r, f.maxPosition * r,
                      f.minPosition * r * d, f.maxPosition * r * d, f.minSpeed, f.maxSpeed, f.minSpeed * r,
                      f.maxSpeed * r, f.minSpeed * r * d, f.maxSpeed * r * d);
        text += part;
    }
    const bool known = mode == 'i' || mode == 'v';
    return text + "mode          " + (known ? std::string(1, mode) : "?") + " (" + ModeName(mode) + ")";
}

std::string InfoLine(const AxisFigures& pan, const AxisFigures& tilt, char mode)
{
    std::string text;
    for (const char axis : {'p', 't'}) {
        const AxisFigures& f = axis == 'p' ? pan : tilt;
        const double degrees = f.resolution * DegreesPerRadian;
        char part[512];
        std::snprintf(part, sizeof part, "%s %.6g°/step, %.2f° .. %.2f°, %.2f .. %.2f°/s; ", AxisName(axis), degrees,
                      f.minPosition * degrees, f.maxPosition * degrees, f.minSpeed * degrees, f.maxSpeed * degrees);
        text += part;
    }
    const bool known = mode == 'i' || mode == 'v';
    return text + "mode " + (known ? std::string(1, mode) : "?") + " (" + ModeName(mode) + ")";
}

std::string UnavailableText(const std::string& unit, const std::string& reason)
{
    return "unit " + unit + " unavailable: " + ForPeople(reason);
}

}  // namespace kirvane_tool
