// SPDX-License-Identifier: MIT
// `kirvane shell`: one session for many commands, read line by line, on the
// tool's own unit or through kirvaned.
#ifndef KIRVANE_TOOLS_SHELL_HPP
#define KIRVANE_TOOLS_SHELL_HPP

#include "command_line.hpp"
#include "output.hpp"
#include "session.hpp"

#include <string>

namespace kirvane_tool {

// What runs a shell session's commands: the tool's own unit, or kirvaned.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual int Execute(const CommandLine& commandLine, const Output& output) = 0;
    // Why nothing more can be done ("the unit disconnected (DEVICE)"), or "".
    virtual std::string Lost() const = 0;
};

// Reads commands line by line until end of input or "quit"; 1 when the unit
// was lost on the way, 128 plus the signal's number after SIGTERM or SIGHUP.
int RunShell(CommandRunner& runner, Output output);
int RunShell(Session& session, Output output);

}  // namespace kirvane_tool

#endif
