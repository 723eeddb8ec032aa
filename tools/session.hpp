// SPDX-License-Identifier: MIT
// One connection to a unit, real or simulated, for the kirvane tool and the
// daemon: the controller, the library's failure lines of the current call,
// and what a failure means for the user.
#ifndef KIRVANE_TOOLS_SESSION_HPP
#define KIRVANE_TOOLS_SESSION_HPP

#include "simulated_unit.hpp"
#include "simulator_options.hpp"

#include <kirvane/kirvane.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kirvane_tool {

constexpr double Pi = 3.141592653589793;
constexpr double DegreesPerRadian = 180.0 / Pi;

const char* AxisName(char axis);

// kirvaned's socket, as the tool looks for it: $KIRVANE_SOCKET, else
// /run/kirvane/kirvaned.sock.
std::string DaemonSocket();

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

std::string Degrees(double radians);  // "+  30.000°", fixed width, as progress shows it

// A number for machines (JSON aside): shortest round-trip form, ASCII minus,
// whatever the locale.
std::string PlainNumber(double value);

// What went wrong, for the user ("message") and for programs ("code", one of
// the schema's error codes).
struct Problem {
    std::string code;
    std::string message;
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

class Session {
public:
    // Opens the unit on `device`, or a simulated one started with
    // `simulatorOptions` (kirvane-sim's options) when `simulate`, at `baud`.
    // On failure returns false with `problem` saying why; a busy device
    // while kirvaned's socket is there suggests --server.
    bool Connect(const std::string& device, bool simulate, const std::string& simulatorOptions, int baud,
                 Problem& problem);

    Kirvane::Kirvane& Controller() { return *controller_; }
    const std::string& Device() const { return device_; }
    bool Simulated() const { return simulated_ != nullptr; }

    // Whether the library's lines also go to standard error as they come
    // (a single call), or only into the answer (a shell session, the daemon).
    void EchoLines(bool echo) { echo_ = echo; }

    // Starts a call to the library: failure lines from here on belong to it.
    void BeginCall();
    // The library's lines since BeginCall, each without its "\n".
    const std::vector<std::string>& Lines() const { return lines_; }

    // What the last library call ran into, as the user should hear it:
    // the unit disconnected, did not answer, answered nonsense, or else
    // `otherwise` (a refusal or a stall, told in the caller's terms).
    Problem Cause(const std::string& otherwise) const;
    // The controller closed, or the device is gone: nothing more can be done.
    bool Lost() const;

private:
    static void KeepLine(void* context, const char* line);

    std::string device_;
    int baud_ = 9600;
    bool echo_ = true;
    std::unique_ptr<kirvane_sim::SimulatorOptions> simulatorOptions_;  // outlives the unit: it holds its log
    std::unique_ptr<kirvane_sim::SimulatedUnit> simulated_;
    std::unique_ptr<Kirvane::Kirvane> controller_;
    std::vector<std::string> lines_;
};

}  // namespace kirvane_tool

#endif
