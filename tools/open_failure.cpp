/*
 * Turns the state a controller is left in after a failed open into an error code for programs and
 * a sentence for people. The kind of failure picks the branch; the saved errno is consulted only
 * when the device could not be opened, where it tells a missing device from a forbidden or a busy
 * one. For a forbidden device the file's group is looked up, so that the advice can name the group
 * to join.
 */
#include "open_failure.hpp"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>

namespace kirvane_tool {
namespace {

std::string PermissionAdvice(const std::string& device)
{
    struct stat status {};
    // Either lookup can fail, for a device that has gone or a group id without an entry; then the
    // bare fact is told.
    const group* owner = stat(device.c_str(), &status) == 0 ? getgrgid(status.st_gid) : nullptr;
    if (owner == nullptr)
        return "permission denied";
    const std::string name = owner->gr_name;
    return "permission denied (join the group '" + name + "': sudo usermod -aG " + name +
           " $USER, then log in again)";
}

}  // namespace

std::string NoReplyMessage(const std::string& device, int baud)
{
    return "no reply from the unit on " + device + " at " + std::to_string(baud) +
           " baud (check the baud rate, the power and the cable)";
}

OpenFailure ExplainOpenFailure(const Kirvane::Kirvane& controller, const std::string& device, int baud)
{
    const std::string connect = "could not connect to the unit on " + device + ": ";
    // The third member of each result is the errno behind it, or 0 where the failure was not a
    // system call's.
    const int error = controller.LastErrno();
    switch (controller.LastFailure()) {
    case Kirvane::Failure::CannotOpen:
        if (error == ENOENT)
            return {"not_found", connect + "no such device (is the adapter plugged in?)", error};
        if (error == EACCES || error == EPERM)
            return {"permission", connect + PermissionAdvice(device), error};
        if (error == EBUSY)
            return {"busy", connect + "device busy (another program has it open)", error};
        return {"unknown", connect + std::strerror(error), error};
    case Kirvane::Failure::NotATerminal:
        return {"not_a_terminal", connect + "not a terminal (give the unit's serial device, such as /dev/ttyUSB0)", 0};
    case Kirvane::Failure::Busy:
        return {"busy", connect + "device busy (another program has it open)", EBUSY};
    case Kirvane::Failure::BadRate:
        return {"bad_rate", connect + "the line does not take " + std::to_string(baud) + " baud", 0};
    case Kirvane::Failure::NoReply:
        return {"no_reply", NoReplyMessage(device, baud), 0};
    case Kirvane::Failure::ResetFailed:
    case Kirvane::Failure::Implausible:
        return {"not_up", connect + "the unit did not come up (its calibration made no sense, even after a reset)", 0};
    case Kirvane::Failure::Disconnected:
        return {"not_up", connect + "the unit hung up while it was being brought up", 0};
    default:
        return {"unknown", connect + "the unit did not come up", 0};
    }
}

}  // namespace kirvane_tool
