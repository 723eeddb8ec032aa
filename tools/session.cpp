#include "session.hpp"

#include "json_shapes.hpp"
#include "open_failure.hpp"

#include <charconv>
#include <cstdio>
#include <unistd.h>

namespace kirvane_tool {
namespace {

// A true minus sign, so that messages read as the numbers they are.
std::string WithMinusSign(std::string text)
{
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 3))
        text.replace(at, 1, "\u2212");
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

const char* AxisName(char axis)
{
    return axis == 't' ? "tilt" : "pan";
}

std::string Units::Angle(double radians) const
{
    return WithMinusSign(degrees ? Trimmed(radians * DegreesPerRadian, 2) + "\u00b0" : Trimmed(radians, 4) + " rad");
}

std::string Units::Signed(double radians) const
{
    char text[64];
    if (degrees)
        std::snprintf(text, sizeof text, "%+.2f\u00b0", radians * DegreesPerRadian);
    else
        std::snprintf(text, sizeof text, "%+.4f rad", radians);
    return WithMinusSign(text);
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

std::string OutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    double minimum = 0;
    double maximum = 0;
    PositionRange(unit, axis, minimum, maximum);
    return std::string(AxisName(axis)) + " " + units.Angle(radians) + " is outside " + units.Signed(minimum) +
           " .. " + units.Signed(maximum);
}

std::string SpeedOutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    const double resolution = unit.GetResolution(axis);
    const double lowest = unit.GetCalibratedLimit(axis, 'l') * resolution;
    const double highest = unit.GetCalibratedLimit(axis, 'u') * resolution;
    return std::string(AxisName(axis)) + " speed " + units.Angle(radians) + "/s is outside " + units.Angle(lowest) +
           "/s .. " + units.Angle(highest) + "/s (either way)";
}

}  // namespace kirvane_tool
