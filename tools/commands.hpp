// The kirvane tool's commands: one grammar, defined once, that serves the
// subcommands of a single call and the lines of `kirvane shell`, and what
// each command does.
#ifndef KIRVANE_TOOLS_COMMANDS_HPP
#define KIRVANE_TOOLS_COMMANDS_HPP

#include "session.hpp"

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

struct Output {
    bool json = false;
    bool shell = false;        // every answer, a failure too, is one line on standard output
    bool interactive = false;  // progress may be drawn on the terminal
};

// A failure as a shell session's one answer line (text, or a JSON object).
void AnswerFailure(const Output& output, const std::string& command, const Problem& problem,
                   const std::vector<std::string>& lines = {});

// Runs the command and returns the exit status: 0, 1 on failure, 128 plus
// the signal's number after SIGINT, SIGTERM or SIGHUP (the head halted
// first when it was moving). A failure's line names its cause.
int Execute(const Request& request, Session& session, const Output& output);

// Reads commands line by line until end of input or "quit"; 1 when the unit
// was lost on the way, 128 plus the signal's number after SIGTERM or SIGHUP.
int RunShell(Session& session, Output output);

}  // namespace kirvane_tool

#endif
