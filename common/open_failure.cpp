// SPDX-License-Identifier: MIT
#include "open_failure.hpp"

#include "failures.hpp"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>

namespace kirvane_tool {

// Turns a controller's failed opening into a code, a message with advice, an errno and the code
// used in answers. ExplainOpenFailure gets the first three from Explain, which sorts by the
// controller's last failure and, when the device could not be opened, by errno. It then derives
// the answer code from that result. Both steps read the failure from the controller, so it must
// still hold the one from opening.
std::string PermissionAdvice(const std::string& device)
{
    struct stat status {};
    if (stat(device.c_str(), &status) != 0)
        return "permission denied";
    // Joining the device's group helps only when that group may read and
    // write it; a device only its owner may use wants the shipped udev rule.
    const group* owner = getgrgid(status.st_gid);
    // A group id without an entry gives null and so leads to the udev advice, as does mode 0600;
    // mode 0660 leads to the group's name.
    if (owner != nullptr && (status.st_mode & S_IRGRP) != 0 && (status.st_mode & S_IWGRP) != 0) {
        // getgrgid returns storage that a later call may overwrite, so the name is copied at once.
        const std::string name = owner->gr_name;
        return "permission denied (join the group '" + name + "': sudo usermod -aG " + name +
               " $USER, then log in again)";
    }
    return std::string("permission denied (its group may not read and write it: copy the udev rule ") +
           KIRVANE_UDEV_RULE +
           " to /etc/udev/rules.d/ and follow its comments; it gives the device to the group "
           "'dialout')";
}

std::string NoReplyMessage(const std::string& device, int baud)
{
    return FailureMessage(Kirvane::Failure::NoReply, device, baud);
}

std::string AcceptedBaudText()
{
    int count = 0;
    const int* rates = Kirvane::Kirvane::AcceptedBaudRates(count);
    std::string text;
    // Rates 50, 75 and 110 come out as "50, 75 or 110". The test for the first rate comes before
    // the one for the last, so a lone rate gets no " or ".
    for (int i = 0; i < count; ++i)
        text += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + std::to_string(rates[i]);
    return text;
}

namespace {

OpenFailure Explain(const Kirvane::Kirvane& controller, const std::string& device, int baud)
{
    const std::string connect = "could not connect to the unit on " + device + ": ";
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
        // The controller's errno is not used here; EBUSY is filled in so that the result matches
        // an open that failed with EBUSY.
        return {"busy", connect + "device busy (another program has it open)", EBUSY};
    case Kirvane::Failure::BadRate:
        return {"bad_rate",
                connect + "the line does not take " + std::to_string(baud) + " baud (it takes " + AcceptedBaudText() +
                    ")",
                0};
    case Kirvane::Failure::NoReply:
        // This text names the device and the rate itself, so it goes without the common prefix.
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

}  // namespace

OpenFailure ExplainOpenFailure(const Kirvane::Kirvane& controller, const std::string& device, int baud)
{
    OpenFailure why = Explain(controller, device, baud);
    // A unit that hung up while being brought up never came up: programs
    // read "disconnected" as a unit lost after that.
    why.answerCode = why.code == "not_up" ? "failed" : FailureCode(controller.LastFailure(), why.error);
    return why;
}

}  // namespace kirvane_tool
