// SPDX-License-Identifier: MIT
// The kirvane tool's grammar, defined once: the subcommands of a single call
// and the lines of `kirvane shell`, and the CommandLine a parse fills.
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

// A command as the user gave it, on the command line or as a shell line:
// angles and speeds in the user's units (--deg), nothing checked against
// the unit yet.
struct CommandLine {
    std::string command;  // the subcommand's name
    char axis = 0;        // get (0 for both axes), move, speed, jog
    double angle = 0;     // move: the target, or the offset with --relative
    double pan = 0;       // point
    double tilt = 0;      // point
    double speed = 0;     // speed, jog: signed
    bool degrees = false;
    bool wait = false;
    bool relative = false;
    char mode = 'i';
    double timeout = -1;  // wait: seconds (none when negative)
    double duration = 0;  // jog: seconds
    Span panAngles;       // scan: --pan
    Span tiltAngles;      // scan: --tilt
    std::string order = "rows";
    bool serpentine = false;
    double dwell = 0;
    std::string exec;
    std::string execOutput;  // where the command's output goes: standard error when empty
    bool stopOnError = false;
};

// Adds the commands to `app`, filling `commandLine` when parsed. `inShell` adds
// "help" and "quit" and leaves out what only a single call can do.
void AddCommands(CLI::App& app, CommandLine& commandLine, bool inShell);

// The commands of a shell session, in the order `help` lists them.
const std::vector<std::string>& ShellCommands();

// The closest of `names` to a mistyped `name` (an edit or two away), or "".
std::string ClosestName(const std::string& name, const std::vector<std::string>& names);

}  // namespace kirvane_tool

#endif
