// SPDX-License-Identifier: MIT
// The tool's commands on its own unit (--device, --simulate): each command,
// and the unit as the head a scan and a jog drive.
#ifndef KIRVANE_TOOLS_LOCAL_COMMANDS_HPP
#define KIRVANE_TOOLS_LOCAL_COMMANDS_HPP

#include "command_line.hpp"
#include "output.hpp"
#include "session.hpp"

namespace kirvane_tool {

// Runs the command and returns the exit status: 0, 1 on failure, 128 plus
// the signal's number after SIGINT, SIGTERM or SIGHUP (the head halted
// first when it was moving). A failure's line names its cause.
int Execute(const CommandLine& commandLine, Session& session, const Output& output);

}  // namespace kirvane_tool

#endif
