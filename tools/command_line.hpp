// SPDX-License-Identifier: MIT
// The kirvane tool's grammar, defined once: the subcommands of a single call
// and the lines of `kirvane shell`, and the request a parse fills.
#ifndef KIRVANE_TOOLS_COMMAND_LINE_HPP
#define KIRVANE_TOOLS_COMMAND_LINE_HPP

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace kirvane_tool {

// "A:B:N": N evenly spaced values from A to B, both included.
struct Span {
    double from = 0;
    double to = 0;
    long long count = 1;
    double At(long long index) const
    {
        return count == 1 ? from : from + (to - from) * static_cast<double>(index) / static_cast<double>(count - 1);
    }
};

struct Request {
    std::string command;  // the subcommand's name
    char axis = 0;        // get: 0 for both axes
    double value = 0;     // an angle, an offset or a speed
    double tilt = 0;      // point: the tilt angle
    bool degrees = false;
    bool wait = false;
    bool relative = false;
    char mode = 'i';
    double seconds = -1;  // jog: how long; wait: the time-out (none when negative)
    Span pan;             // scan
    Span tilts;
    std::string order = "rows";
    bool serpentine = false;
    double dwell = 0;
    std::string exec;
    std::string execOutput;  // where the command's output goes: standard error when empty
    bool stopOnError = false;
};

// Adds the commands to `app`, filling `request` when parsed. `inShell` adds
// "help" and "quit" and leaves out what only a single call can do.
void AddCommands(CLI::App& app, Request& request, bool inShell);

// The commands of a shell session, in the order `help` lists them.
const std::vector<std::string>& ShellCommands();

// The closest of `names` to a mistyped `name` (an edit or two away), or "".
std::string ClosestName(const std::string& name, const std::vector<std::string>& names);

}  // namespace kirvane_tool

#endif
