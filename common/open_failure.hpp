// SPDX-License-Identifier: MIT
// Why a controller could not open its unit, told to the user: one account
// for the tool, its shell, the daemon and the Python package.
#ifndef KIRVANE_COMMON_OPEN_FAILURE_HPP
#define KIRVANE_COMMON_OPEN_FAILURE_HPP

#include <kirvane/kirvane.hpp>

#include <string>

namespace kirvane_tool {

struct OpenFailure {
    // "not_found", "permission", "busy", "not_a_terminal", "bad_rate",
    // "no_reply", "not_up" (the unit answered but did not come up) or
    // "unknown".
    std::string code;
    // What happened and what to do, without a prefix: "could not connect to
    // the unit on /dev/ttyUSB0: no such device (is the adapter plugged in?)".
    std::string message;
    int error = 0;  // errno, where there is one
    // The JSON answers' code for it: "bad_request" for a rate the line does
    // not take, "failed" for a unit that did not come up.
    std::string answerCode = "failed";
};

// Explains a controller that ended construction closed on `device` at `baud`.
OpenFailure ExplainOpenFailure(const Kirvane::Kirvane& controller, const std::string& device, int baud);

// What to do about a device this process may not open: join its group when
// that group may read and write it, else install the shipped udev rule.
// "permission denied (join the group 'dialout': ...)"
std::string PermissionAdvice(const std::string& device);

// "no reply from the unit on DEVICE at N baud (check the baud rate, the power
// and the cable)"
std::string NoReplyMessage(const std::string& device, int baud);

// The library's rates in words: "0, 50, 75, ..., 19200 or 38400".
std::string AcceptedBaudText();

}  // namespace kirvane_tool

#endif
