// SPDX-License-Identifier: MIT
#include "failures.hpp"

#include <cerrno>

namespace kirvane_tool {
namespace {

// Translates the library's failure values into names and codes for programs and into sentences for
// people. Names and codes come from one constant table, scanned row by row from value to text and
// from name back to value. FailureCode looks at errno before the table when an open failed.
// FailureMessage does not read the table: it picks its sentence in a switch of its own, so a new
// failure may need a change in both places.
struct FailureNames {
    Kirvane::Failure failure;
    const char* name;  // Python's `failure`
    const char* code;  // the JSON answers' "code"
};

using Kirvane::Failure;

// Names must stay unique, because FailureNamed takes the first match. Codes may repeat: "failed"
// stands in four rows, so a code cannot be turned back into a failure.
constexpr FailureNames Table[] = {
    {Failure::None, "none", "failed"},
    {Failure::Closed, "closed", "closed"},
    {Failure::OutOfRange, "out_of_range", "out_of_range"},
    {Failure::Refused, "refused", "refused"},
    {Failure::NoReply, "no_reply", "no_reply"},
    {Failure::Garbled, "garbled", "garbled"},
    {Failure::Disconnected, "disconnected", "disconnected"},
    {Failure::Stalled, "stalled", "stalled"},
    {Failure::TimedOut, "timed_out", "timed_out"},
    {Failure::CannotOpen, "cannot_open", "failed"},  // told apart by errno below
    {Failure::NotATerminal, "not_a_terminal", "not_a_terminal"},
    {Failure::Busy, "busy", "busy"},
    {Failure::BadRate, "bad_rate", "bad_request"},
    {Failure::ResetFailed, "reset_failed", "failed"},
    {Failure::Implausible, "implausible", "failed"},
};

const FailureNames* Find(Failure failure)
{
    for (const FailureNames& row : Table)
        if (row.failure == failure)
            return &row;
    // A value without a row gives null, which both callers turn into a fallback text.
    return nullptr;
}

}  // namespace

const char* FailureCode(Failure failure, int error)
{
    // The default error of 0 matches none of these, so the table's "failed" is returned.
    if (failure == Failure::CannotOpen) {
        if (error == ENOENT)
            return "not_found";
        if (error == EACCES || error == EPERM)
            return "permission";
        if (error == EBUSY)
            return "busy";
    }
    const FailureNames* row = Find(failure);
    return row != nullptr ? row->code : "failed";
}

const char* FailureName(Failure failure)
{
    const FailureNames* row = Find(failure);
    return row != nullptr ? row->name : "unknown";
}

bool FailureNamed(const std::string& name, Failure& failure)
{
    for (const FailureNames& row : Table)
        if (name == row.name) {
            // Written on a match only; an unknown name leaves the caller's failure unchanged.
            failure = row.failure;
            return true;
        }
    return false;
}

bool IsLineFailure(Failure failure)
{
    return failure == Failure::Closed || failure == Failure::Disconnected || failure == Failure::NoReply ||
           failure == Failure::Garbled;
}

std::string FailureMessage(Failure failure, const std::string& device, int baud, const std::string& what)
{
    // Carries its own leading space, so the sentence closes up without a gap when what is empty.
    const std::string to = what.empty() ? std::string() : " to " + what;
    switch (failure) {
    case Failure::Closed:
    case Failure::Disconnected:
        return "the unit disconnected (" + device + ")";
    case Failure::NoReply:
        return "no reply from the unit on " + device + " at " + std::to_string(baud) + " baud" + to +
               " (check the baud rate, the power and the cable)";
    case Failure::Garbled:
        return "the unit's answer" + to + " made no sense (" + device + "): check the baud rate and the cable";
    case Failure::Refused:
        return what.empty() ? "the unit refused the command" : "the unit refused to " + what;
    case Failure::Stalled:
        // Integer division drops any part of a second: a window of 2500 ms would read as 2 s.
        return "an axis stalled: it came no closer to its target for " + std::to_string(Kirvane::StallWindowMs / 1000) +
               " s";
    default:
        return what.empty() ? "the command failed" : "could not " + what;
    }
}

}  // namespace kirvane_tool
