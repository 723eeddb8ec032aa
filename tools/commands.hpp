// SPDX-License-Identifier: MIT
// The kirvane tool's commands: one grammar, defined once, that serves the
// subcommands of a single call and the lines of `kirvane shell`, and what
// each command does.
#ifndef KIRVANE_TOOLS_COMMANDS_HPP
#define KIRVANE_TOOLS_COMMANDS_HPP

#include "json_shapes.hpp"
#include "session.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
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

// A failure as a JSON error object: its message with ASCII minus signs.
shapes::Json ErrorObject(const std::string& command, const Problem& problem,
                         const std::vector<std::string>& lines = {});

// A failure as a shell session's one answer line (text, or a JSON object).
void AnswerFailure(const Output& output, const std::string& command, const Problem& problem,
                   const std::vector<std::string>& lines = {});

// A failure told where the output says: the tool's line on standard error
// and, with --json, the error object on standard output; in a shell session
// the object (or "error: ...") is the command's one answer. Returns 1.
int Report(const Output& output, const std::string& command, const Problem& problem,
           const std::vector<std::string>& lines = {});

// What a scan and a jog need of the head, so that one loop serves the tool's
// own unit and a unit through kirvaned, with the same output.
class Head {
public:
    virtual ~Head() = default;

    // The stored calibration, in radians (no I/O).
    virtual double Resolution(char axis) const = 0;
    virtual void PositionRange(char axis, double& minimum, double& maximum) const = 0;
    virtual void SpeedRange(char axis, double& lowest, double& highest) const = 0;
    virtual bool PositionInRange(char axis, double radians) const = 0;
    virtual bool SpeedInRange(char axis, double radians) const = 0;
    // The library's lines of the last call, for a failure (none through kirvaned).
    virtual std::vector<std::string> Lines() const = 0;

    enum class Reached { There, Failed, Stopped };
    // Points both axes and waits until they are there; Stopped when a stop
    // signal came first (the head not halted yet).
    virtual Reached PointAt(double pan, double tilt, const std::string& where, Problem& problem) = 0;
    virtual bool Positions(float& pan, float& tilt, Problem& problem) = 0;
    // Velocity mode, `axis` at `radians` per second and the other still.
    virtual bool Turn(char axis, double radians, Problem& problem) = 0;
    // The tool's own halt (an automatic one through kirvaned): refused when
    // another client holds the lease. `refused` tells a unit that did not
    // take it.
    virtual bool Halt(const std::string& refused, Problem& problem) = 0;
    // Lets `duration` pass, keeping the lease; false when a stop signal cut
    // it short.
    virtual bool Pause(std::chrono::duration<double> duration) = 0;
    // Called often while the tool does something else (a point's command):
    // keeps the lease. False when it was lost.
    virtual bool KeepUp(Problem& problem) = 0;
};

// `scan` and `jog` on any head; the exit status as Execute's.
int Scan(Head& head, const Request& request, const Output& output);
int Jog(Head& head, const Request& request, const Output& output);

// The closest of `names` to a mistyped `name` (an edit or two away), or "".
std::string ClosestName(const std::string& name, const std::vector<std::string>& names);

// Runs the command and returns the exit status: 0, 1 on failure, 128 plus
// the signal's number after SIGINT, SIGTERM or SIGHUP (the head halted
// first when it was moving). A failure's line names its cause.
int Execute(const Request& request, Session& session, const Output& output);

// What runs a shell session's commands: the tool's own unit, or kirvaned.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual int Execute(const Request& request, const Output& output) = 0;
    // Why nothing more can be done ("the unit disconnected (DEVICE)"), or "".
    virtual std::string Lost() const = 0;
};

// Reads commands line by line until end of input or "quit"; 1 when the unit
// was lost on the way, 128 plus the signal's number after SIGTERM or SIGHUP.
int RunShell(CommandRunner& runner, Output output);
int RunShell(Session& session, Output output);

}  // namespace kirvane_tool

#endif
