// SPDX-License-Identifier: MIT
// What a library call ran into, named for programs and told to people: one
// table for the JSON answers' codes and the Python errors' `failure`, and
// one account in words for the tool, the daemon and the Python package.
#ifndef KIRVANE_COMMON_FAILURES_HPP
#define KIRVANE_COMMON_FAILURES_HPP

#include <kirvane/kirvane.hpp>

#include <string>

namespace kirvane_tool {

// The error code a JSON answer carries for a failure: "out_of_range",
// "refused", "no_reply", "garbled", "stalled", "timed_out", "disconnected",
// "closed", "busy", "not_found", "permission", "not_a_terminal",
// "bad_request" or "failed". A failed open is told apart by its errno.
const char* FailureCode(Kirvane::Failure failure, int error = 0);

// The failure's own name, as the Python errors' `failure` gives it: "none",
// "closed", "out_of_range", ..., "cannot_open", "bad_rate", "reset_failed",
// "implausible"; "unknown" for a value the table does not know.
const char* FailureName(Kirvane::Failure failure);
// The failure a name stands for; false for a name not in the table.
bool FailureNamed(const std::string& name, Kirvane::Failure& failure);

// What a failed call on the unit on `device` at `baud` means, for the user.
// `what` is the call in the caller's words ("move tilt to 20°"), empty where
// the answer names the command otherwise:
// "the unit disconnected (/dev/ttyUSB0)", "no reply from the unit on
// /dev/ttyUSB0 at 9600 baud to move tilt to 20° (check the baud rate, the
// power and the cable)", "the unit refused to move tilt to 20°", ...
std::string FailureMessage(Kirvane::Failure failure, const std::string& device, int baud, const std::string& what = "");

// Whether the failure is the line's (it hung up, fell silent or answered
// nonsense): told the same way whatever the call was.
bool IsLineFailure(Kirvane::Failure failure);

}  // namespace kirvane_tool

#endif
