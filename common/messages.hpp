// SPDX-License-Identifier: MIT
// Angles and ranges in words, the same from the tool, its shell and the
// daemon: who reads them, in which units, and why a value was refused.
#ifndef KIRVANE_COMMON_MESSAGES_HPP
#define KIRVANE_COMMON_MESSAGES_HPP

#include "units.hpp"

#include <kirvane/kirvane.hpp>

#include <string>

namespace kirvane_tool {

// Who reads a text: people get a true minus sign (U+2212), machines (JSON
// messages, the daemon's protocol) an ASCII '-'.
enum class Reader { People, Machines };

// Text for people made fit for machines: every true minus sign an ASCII '-'.
std::string ForMachines(std::string text);
// Text for machines (kirvaned's messages) made fit for people: a '-' that
// starts a number (at the start, or after a space or '(') a true minus sign.
std::string ForPeople(std::string text);

// Angles as the user gave them: degrees with --deg, else radians.
struct Units {
    bool degrees = false;
    Reader reader = Reader::People;
    double ToRadians(double value) const { return degrees ? value / DegreesPerRadian : value; }
    double FromRadians(double radians) const { return degrees ? radians * DegreesPerRadian : radians; }
    // "30°" or "0.5236 rad"; negative values with the reader's minus sign;
    // "not a number" for a value that is not finite.
    std::string Angle(double radians) const;
    std::string Signed(double radians) const;  // always with a sign, as range ends
    const char* Name() const { return degrees ? "deg" : "rad"; }
};

// The calibrated position range of an axis in radians, from the stored
// calibration (no I/O).
void PositionRange(const Kirvane::Kirvane& unit, char axis, double& minimum, double& maximum);
// Why a value the stored calibration of `unit` refuses was refused (no I/O),
// the same from the tool, its shell and the daemon:
// "pan 200° is outside −154.29° .. +154.29°"
std::string OutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units);
// The same for a range in radians known otherwise (through kirvaned).
std::string OutOfRange(char axis, double radians, double minimum, double maximum, const Units& units);
// "pan speed 500°/s is outside 2.57°/s .. 149.14°/s (either way)"
std::string SpeedOutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units);
std::string SpeedOutOfRange(char axis, double radians, double lowest, double highest, const Units& units);

}  // namespace kirvane_tool

#endif
