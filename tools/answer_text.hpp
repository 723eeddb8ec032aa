// SPDX-License-Identifier: MIT
// The tool's answers as text, the same whether the tool asked the unit
// itself or asked kirvaned (`--server`).
#ifndef KIRVANE_TOOLS_ANSWER_TEXT_HPP
#define KIRVANE_TOOLS_ANSWER_TEXT_HPP

#include "json_shapes.hpp"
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
// "halted: pan  at  +10.000°, tilt at   -5.000°"
std::string HaltedText(double pan, double tilt);
// "the head holds at pan 10°, tilt -5°", in a command's units
std::string HoldsAtText(double pan, double tilt, const Units& units);
// "pan jogged at 20°/s for 1.5 s, holding at 30°"
std::string JoggedText(char axis, double radiansPerSecond, double seconds, double holding, const Units& units);
// What `demo` says before and after its moves, each line ending in "\n" but the last.
std::string DemoStartText(const std::string& device, bool simulated, double panResolution, double tiltResolution);
std::string DemoDoneText();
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
// `info` as it answers: InfoLine in a shell session, else InfoText.
std::string InfoAnswerText(const AxisFigures& pan, const AxisFigures& tilt, char mode, bool shell);

// --- kirvaned's answers, in the same words ---

// An angle object's radians ({"rad": ...}).
double RadiansOf(const shapes::Json& angle);
// The calibration of one axis in an `info` answer.
AxisFigures FiguresOf(const shapes::Json& info);
// The tool's own text for an answer of kirvaned (`info` as InfoAnswerText
// says).
std::string DaemonAnswerText(const shapes::Json& answer, const Units& units, bool shell);
// An object of kirvaned's stream (`watch`) as one readable line.
std::string StreamText(const shapes::Json& message);

// "unit head unavailable: could not connect to the unit on /dev/ttyUSB0: no
// such device (is the adapter plugged in?)": a unit kirvaned serves but
// cannot reach, and why.
std::string UnavailableText(const std::string& unit, const std::string& reason);

}  // namespace kirvane_tool

#endif
