#include "session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvane_tool {
namespace {

// A true minus sign, so that messages read as the numbers they are.
std::string WithMinusSign(std::string text)
{
    const size_t at = text.find('-');
    if (at != std::string::npos)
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

// Why the controller could not open `path`, from the tool's own try.
std::string OpenFailureReason(const std::string& path)
{
    const int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        const int error = errno;
        if (error == ENOENT)
            return "no such device (is the adapter plugged in?)";
        if (error == EACCES) {
            struct stat status {};
            const group* owner = stat(path.c_str(), &status) == 0 ? getgrgid(status.st_gid) : nullptr;
            return owner ? std::string("permission denied (join the group '") + owner->gr_name +
                               "': sudo usermod -aG " + owner->gr_name + " $USER, then log in again)"
                         : std::string("permission denied");
        }
        if (error == EBUSY)
            return "device busy (another program has it open)";
        return std::strerror(error);
    }
    const bool terminal = isatty(port) == 1;
    const bool locked = terminal && flock(port, LOCK_EX | LOCK_NB) != 0;
    close(port);
    if (!terminal)
        return "not a terminal (give the unit's serial device, such as /dev/ttyUSB0)";
    if (locked)
        return "device busy (another program has it open)";
    return {};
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

void Session::KeepLine(void* context, const char* line)
{
    // The library's lines reach standard error verbatim, in their place
    // among the tool's own.
    std::fputs(line, stderr);
    std::fflush(stderr);
    static_cast<Session*>(context)->lastLine_ = line;
}

bool Session::Connect(const std::string& device, bool simulate, int baud)
{
    baud_ = baud;
    device_ = device;
    if (simulate) {
        try {
            kirvane_sim::Settings settings;
            settings.resetMs = 300;
            simulated_ = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "kirvane: cannot start the simulated unit: %s\n", failure.what());
            return false;
        }
        device_ = simulated_->Path();
    }
    BeginCall();
    controller_ = std::make_unique<Kirvane::Kirvane>(device_.c_str(), baud, KeepLine, this);
    if (controller_->IsOpen())
        return true;
    std::string reason = OpenFailureReason(device_);
    if (!reason.empty()) {
        std::fprintf(stderr, "kirvane: could not connect to the unit on %s: %s\n", device_.c_str(), reason.c_str());
        return false;
    }
    const auto took = std::chrono::steady_clock::now() - callStart_;
    if (took >= std::chrono::milliseconds(2 * Kirvane::ReplyTimeoutBaseMs) &&
        lastLine_.rfind("Stopping access", 0) == 0)
        std::fprintf(stderr, "kirvane: %s\n", NoReply().c_str());
    else
        std::fprintf(stderr, "kirvane: could not connect to the unit on %s: the unit did not come up\n",
                     device_.c_str());
    return false;
}

void Session::BeginCall()
{
    lastLine_.clear();
    callStart_ = std::chrono::steady_clock::now();
}

bool Session::Lost() const
{
    return !controller_->IsOpen() || access(device_.c_str(), F_OK) != 0;
}

bool Session::LastLineWasOutOfRange() const
{
    return lastLine_.rfind("Pan Tilt Value out of Range", 0) == 0 ||
           lastLine_.rfind("Pan Tilt Speed Value out of Range", 0) == 0;
}

std::string Session::NoReply() const
{
    return "no reply from the unit on " + device_ + " at " + std::to_string(baud_) +
           " baud: check its power and cable, and --baud";
}

// A reply time-out is the one failure that takes that long; a refusal or a
// reply that makes no sense comes back at once.
std::string Session::Cause(const std::string& refusal)
{
    if (Lost())
        return "the unit disconnected (" + device_ + ")";
    if (std::chrono::steady_clock::now() - callStart_ >= std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs))
        return NoReply();
    return refusal;
}

bool Session::PositionRange(char axis, double& minimum, double& maximum)
{
    const double resolution = controller_->GetResolution(axis);
    const int lowest = controller_->GetLimit(axis, 'n');
    const int highest = controller_->GetLimit(axis, 'x');
    minimum = lowest * resolution;
    maximum = highest * resolution;
    return lowest != -1 || highest != -1;
}

std::string Session::OutOfRange(char axis, double radians, const Units& units)
{
    double minimum = 0;
    double maximum = 0;
    PositionRange(axis, minimum, maximum);
    return std::string(AxisName(axis)) + " " + units.Angle(radians) + " is outside " + units.Signed(minimum) +
           " .. " + units.Signed(maximum);
}

}  // namespace kirvane_tool
