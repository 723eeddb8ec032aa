// SPDX-License-Identifier: MIT
#include "session.hpp"

#include "json_shapes.hpp"
#include "open_failure.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvane_tool {
namespace {

const char* const MinusSign = "\u2212";

// A true minus sign for people, so that messages read as the numbers they
// are; text for machines keeps the ASCII one.
std::string WithMinusSign(std::string text, Reader reader)
{
    if (reader == Reader::Machines)
        return text;
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 3))
        text.replace(at, 1, MinusSign);
    return text;
}

// At most `decimals` places, without trailing zeros: 200, 12.5, -0.1234.
std::string Trimmed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string shown = text;
    if (shown.find('.') != std::string::npos) {
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.')
            shown.pop_back();
    }
    return shown == "-0" ? "0" : shown;
}

}  // namespace

std::string ForMachines(std::string text)
{
    for (size_t at = text.find(MinusSign); at != std::string::npos; at = text.find(MinusSign, at + 1))
        text.replace(at, std::strlen(MinusSign), "-");
    return text;
}

std::string ForPeople(std::string text)
{
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
        if (starts && at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1])))
            text.replace(at, 1, MinusSign);
    }
    return text;
}

std::string DaemonSocket()
{
    const char* socket = std::getenv("KIRVANE_SOCKET");
    return socket != nullptr && *socket != '\0' ? socket : "/run/kirvane/kirvaned.sock";
}

const char* AxisName(char axis)
{
    return axis == 't' ? "tilt" : "pan";
}

std::string Units::Angle(double radians) const
{
    if (!std::isfinite(FromRadians(radians)))
        return "not a number";
    return WithMinusSign(degrees ? Trimmed(radians * DegreesPerRadian, 2) + "\u00b0" : Trimmed(radians, 4) + " rad",
                         reader);
}

std::string Units::Signed(double radians) const
{
    if (!std::isfinite(FromRadians(radians)))
        return "not a number";
    char text[64];
    if (degrees)
        std::snprintf(text, sizeof text, "%+.2f\u00b0", radians * DegreesPerRadian);
    else
        std::snprintf(text, sizeof text, "%+.4f rad", radians);
    return WithMinusSign(text, reader);
}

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

void Session::KeepLine(void* context, const char* line)
{
    Session& session = *static_cast<Session*>(context);
    if (session.echo_) {
        // In their place among the tool's own lines.
        std::fputs(line, stderr);
        std::fflush(stderr);
    }
    std::string kept = line;
    while (!kept.empty() && kept.back() == '\n')
        kept.pop_back();
    session.lines_.push_back(std::move(kept));
}

bool Session::Connect(const std::string& device, bool simulate, const std::string& simulatorOptions, int baud,
                      Problem& problem)
{
    baud_ = baud;
    device_ = device;
    if (simulate) {
        try {
            simulatorOptions_ = std::make_unique<kirvane_sim::SimulatorOptions>();
            simulatorOptions_->settings.resetMs = 300;
            std::string error;
            if (!kirvane_sim::ParseSimulatorOptions(simulatorOptions, *simulatorOptions_, error)) {
                problem = {"bad_request", "--simulate: " + error};
                return false;
            }
            simulatorOptions_->OpenLog();
            simulated_ = std::make_unique<kirvane_sim::SimulatedUnit>(simulatorOptions_->settings);
        } catch (const std::exception& failure) {
            problem = {"failed", std::string("cannot start the simulated unit: ") + failure.what()};
            return false;
        }
        device_ = simulated_->Path();
    }
    BeginCall();
    controller_ = std::make_unique<Kirvane::Kirvane>(device_.c_str(), baud, KeepLine, this);
    if (controller_->IsOpen())
        return true;
    const OpenFailure failure = ExplainOpenFailure(*controller_, device_, baud);
    problem.message = failure.message;
    struct stat socket {};
    if (failure.code == "busy" && stat(DaemonSocket().c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode))
        problem.message += "; kirvaned may hold it: use kirvane --server " + DaemonSocket() + " ...";
    problem.code = failure.code == "bad_rate" ? "bad_request"
                   : failure.code == "not_up" || failure.code == "unknown" ? "failed"
                                                                            : failure.code;
    return false;
}

void Session::BeginCall()
{
    lines_.clear();
}

bool Session::Lost() const
{
    return !controller_->IsOpen() || access(device_.c_str(), F_OK) != 0;
}

Problem Session::Cause(const std::string& otherwise) const
{
    const Kirvane::Failure failure = controller_->LastFailure();
    if (Lost() || failure == Kirvane::Failure::Disconnected || failure == Kirvane::Failure::Closed)
        return {"disconnected", "the unit disconnected (" + device_ + ")"};
    if (failure == Kirvane::Failure::NoReply)
        return {"no_reply", NoReplyMessage(device_, baud_)};
    if (failure == Kirvane::Failure::Garbled)
        return {"garbled", "the unit's answer made no sense (" + device_ + "): check --baud and the cable"};
    return {shapes::FailureCode(failure), otherwise};
}

void PositionRange(const Kirvane::Kirvane& unit, char axis, double& minimum, double& maximum)
{
    const double resolution = unit.GetResolution(axis);
    minimum = unit.GetCalibratedLimit(axis, 'n') * resolution;
    maximum = unit.GetCalibratedLimit(axis, 'x') * resolution;
}

std::string OutOfRange(char axis, double radians, double minimum, double maximum, const Units& units)
{
    return std::string(AxisName(axis)) + " " + units.Angle(radians) + " is outside " + units.Signed(minimum) +
           " .. " + units.Signed(maximum);
}

std::string OutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    double minimum = 0;
    double maximum = 0;
    PositionRange(unit, axis, minimum, maximum);
    return OutOfRange(axis, radians, minimum, maximum, units);
}

std::string SpeedOutOfRange(char axis, double radians, double lowest, double highest, const Units& units)
{
    const std::string speed = units.Angle(radians);
    return std::string(AxisName(axis)) + " speed " + speed + (std::isfinite(radians) ? "/s" : "") + " is outside " +
           units.Angle(lowest) + "/s .. " + units.Angle(highest) + "/s (either way)";
}

std::string SpeedOutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    const double resolution = unit.GetResolution(axis);
    return SpeedOutOfRange(axis, radians, unit.GetCalibratedLimit(axis, 'l') * resolution,
                           unit.GetCalibratedLimit(axis, 'u') * resolution, units);
}

}  // namespace kirvane_tool
