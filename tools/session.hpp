// One connection to a unit, real or simulated, for the kirvane tool: the
// controller, the library's failure lines as they pass, and what a failure
// means for the user.
#ifndef KIRVANE_TOOLS_SESSION_HPP
#define KIRVANE_TOOLS_SESSION_HPP

#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace kirvane_tool {

constexpr double Pi = 3.141592653589793;
constexpr double DegreesPerRadian = 180.0 / Pi;

const char* AxisName(char axis);

// Angles as the user gave them: degrees with --deg, else radians.
struct Units {
    bool degrees = false;
    double ToRadians(double value) const { return degrees ? value / DegreesPerRadian : value; }
    double FromRadians(double radians) const { return degrees ? radians * DegreesPerRadian : radians; }
    // "30°" or "0.5236 rad"; negative values with a true minus sign.
    std::string Angle(double radians) const;
    std::string Signed(double radians) const;  // always with a sign, as range ends
    const char* Name() const { return degrees ? "deg" : "rad"; }
};

std::string Degrees(double radians);  // "+  30.000°", fixed width, as progress shows it

class Session {
public:
    // Opens the unit on `device` (or a simulated one) at `baud`. False after
    // the library's lines and the tool's own line saying why.
    bool Connect(const std::string& device, bool simulate, int baud);

    Kirvane::Kirvane& Controller() { return *controller_; }
    const std::string& Device() const { return device_; }
    bool Simulated() const { return simulated_ != nullptr; }

    // Starts a call to the library: failure lines from here on belong to it.
    void BeginCall();
    // The tool's line for the call that failed: the unit disconnected, did
    // not answer, or `refusal`; a position out of range is told by the caller.
    std::string Cause(const std::string& refusal);
    bool LastLineWasOutOfRange() const;
    std::string NoReply() const;
    // The controller closed, or the device is gone: nothing more can be done.
    bool Lost() const;

    // The calibrated position range of an axis, in radians.
    bool PositionRange(char axis, double& minimum, double& maximum);
    // "pan 200° is outside −154.29° .. +154.29°"
    std::string OutOfRange(char axis, double radians, const Units& units);

private:
    static void KeepLine(void* context, const char* line);

    std::string device_;
    int baud_ = 9600;
    std::unique_ptr<kirvane_sim::SimulatedUnit> simulated_;
    std::unique_ptr<Kirvane::Kirvane> controller_;
    std::string lastLine_;
    std::chrono::steady_clock::time_point callStart_{};
};

}  // namespace kirvane_tool

#endif
