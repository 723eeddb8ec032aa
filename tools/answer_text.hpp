// SPDX-License-Identifier: MIT
// The tool's answers as text, the same whether the tool asked the unit
// itself or asked kirvaned (`--server`).
#ifndef KIRVANE_TOOLS_ANSWER_TEXT_HPP
#define KIRVANE_TOOLS_ANSWER_TEXT_HPP

#include "messages.hpp"
#include "names.hpp"

#include <string>
#include <vector>

namespace kirvane_tool {

std::string Degrees(double radians);  // "+  30.000°", fixed width, as progress shows it

// A number for machines (JSON aside): shortest round-trip form, ASCII minus,
// whatever the locale.
std::string PlainNumber(double value);

// An axis and an angle in radians: a target, or where the axis is.
struct AxisAngle {
    char axis;
    double radians;
};

// The calibration of one axis: radians per step, and limits in steps.
struct AxisFigures {
    double resolution;
    int minPosition;
    int maxPosition;
    int minSpeed;
    int maxSpeed;
};

// "pan  at  +10.000°, tilt at   -5.000°"
std::string BothText(double pan, double tilt);
// "pan  at  +10.000°" for each axis, comma-separated
std::string AtText(const std::vector<AxisAngle>& axes);
// "pan moving to  +10.000°" for each axis, comma-separated
std::string MovingToText(const std::vector<AxisAngle>& axes);
// "pan position 111 steps, 0.099631 rad (5.709°)", or in degrees first
std::string PositionText(char axis, long long steps, double radians, const Units& units);
// "; speed 0.897598 rad/s (51.429°/s)", or in degrees alone
std::string SpeedText(double radiansPerSecond, const Units& units);
// "pan speed set to 20°/s"
std::string SpeedSetText(char axis, double radiansPerSecond, const Units& units);
// "position", "velocity", else "unknown"
const char* ModeName(char mode);
// "mode v (velocity)"
std::string ModeText(char mode);
// Both axes' calibration, then the mode ('i', 'v', else shown as unknown);
// lines end in "\n" but the last.
std::string InfoText(const AxisFigures& pan, const AxisFigures& tilt, char mode);
// The same on one line, as a shell session answers:
// "pan 0.0514286°/step, -154.29° .. 154.29°, 2.57 .. 149.14°/s; tilt ...; mode i (position)"
std::string InfoLine(const AxisFigures& pan, const AxisFigures& tilt, char mode);
// "unit head unavailable: could not connect to the unit on /dev/ttyUSB0: no
// such device (is the adapter plugged in?)": a unit kirvaned serves but
// cannot reach, and why.
std::string UnavailableText(const std::string& unit, const std::string& reason);

}  // namespace kirvane_tool

#endif
