// SPDX-License-Identifier: MIT
#include "scan.hpp"

#include "answer_text.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kirvane_tool {
namespace {

using Clock = std::chrono::steady_clock;
using shapes::Json;

// How long the command at a scan point has to end after SIGTERM.
constexpr auto ExecGrace = std::chrono::seconds(2);

// --- scans ---

// The grid, point by point as it is visited: nothing is built in memory.
class Grid {
public:
    explicit Grid(const CommandLine& commandLine)
        : rows_(commandLine.order == "rows"), serpentine_(commandLine.serpentine), units_{commandLine.degrees},
          outer_(rows_ ? commandLine.tiltAngles : commandLine.panAngles),
          inner_(rows_ ? commandLine.panAngles : commandLine.tiltAngles)
    {
    }

    long long Size() const { return outer_.count * inner_.count; }

    void At(long long index, double& pan, double& tilt) const
    {
        const long long o = index / inner_.count;
        const long long k = index % inner_.count;
        const long long i = serpentine_ && o % 2 == 1 ? inner_.count - 1 - k : k;
        const double a = units_.ToRadians(outer_.At(o));
        const double b = units_.ToRadians(inner_.At(i));
        pan = rows_ ? b : a;
        tilt = rows_ ? a : b;
    }

    // The first point the library would refuse, checked against the stored
    // calibration: each axis's values once, never point by point. -1 when
    // every point is in range.
    long long FirstOutOfRange(const Head& head) const
    {
        const char outerAxis = rows_ ? 't' : 'p';
        const char innerAxis = rows_ ? 'p' : 't';
        long long first = -1;
        for (long long o = 0; o < outer_.count && first < 0; ++o)
            if (!head.PositionInRange(outerAxis, units_.ToRadians(outer_.At(o))))
                first = o * inner_.count;  // the first point of that row
        for (long long i = 0; i < inner_.count; ++i)
            if (!head.PositionInRange(innerAxis, units_.ToRadians(inner_.At(i)))) {
                first = first < 0 ? i : std::min(first, i);  // the first row visits every value in order
                break;
            }
        return first;
    }

private:
    bool rows_;
    bool serpentine_;
    Units units_;
    Span outer_;
    Span inner_;
};

// The first Ctrl-C during a point's command: the scan ends once it is done.
void NoteStopping()
{
    std::fputs("kirvane: stopping after this point (Ctrl-C again ends its command)\n", stderr);
    std::fflush(stderr);
}

// What became of the command at a point.
struct ExecOutcome {
    int status;     // its exit status, or 128 plus the signal that ended it
    bool cutShort;  // a second Ctrl-C, SIGTERM or SIGHUP ended it: the scan ends too
};

std::vector<std::string> PointEnvironment(const Units& units, double pan, double tilt, long long index)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "KIRVANE_", 8) != 0)
            environment.emplace_back(*entry);
    environment.push_back("KIRVANE_PAN=" + PlainNumber(units.FromRadians(pan)));
    environment.push_back("KIRVANE_TILT=" + PlainNumber(units.FromRadians(tilt)));
    environment.push_back("KIRVANE_INDEX=" + std::to_string(index));
    environment.push_back(std::string("KIRVANE_UNITS=") + units.Name());
    return environment;
}

// Runs the point's command through the shell in a process group of its own,
// its standard input /dev/null and its standard output `outputFd`. The first
// Ctrl-C lets it finish; a second one, SIGTERM or SIGHUP end it: SIGTERM to
// its group, then SIGKILL after a grace.
ExecOutcome RunAtPoint(Head& head, const std::string& command, int outputFd, const Units& units, double pan,
                       double tilt, long long index)
{
    std::vector<std::string> environment = PointEnvironment(units, pan, tilt, index);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::string script = command;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t child = -1;
    std::fflush(stdout);
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return {127, false};

    bool ending = false;
    bool noted = stop_signals::Pending() != 0;
    Clock::time_point killAt{};
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return {127, ending};
        const int signal = stop_signals::Pending();
        if (!noted && signal == SIGINT && stop_signals::Interrupts() == 1)
            NoteStopping();
        noted = noted || signal != 0;
        Problem ignored;  // a lost lease ends the scan once the command is done
        head.KeepUp(ignored);
        if (!ending && (stop_signals::Interrupts() >= 2 || signal == SIGTERM || signal == SIGHUP)) {
            ending = true;
            kill(-child, SIGTERM);
            killAt = Clock::now() + ExecGrace;
        } else if (ending && Clock::now() >= killAt) {
            kill(-child, SIGKILL);
            killAt = Clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ending)
        kill(-child, SIGKILL);  // whatever of its group is left
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ending};
}

void DrawProgress(long long done, long long total)
{
    constexpr long long Width = 30;
    const long long filled = total ? done * Width / total : Width;
    std::fprintf(stderr, "\r[%s%s] %lld/%lld", std::string(filled, '#').c_str(),
                 std::string(Width - filled, '.').c_str(), done, total);
    if (done == total)
        std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

double EpochSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first point out of range (see Grid::FirstOutOfRange), refused with
// nothing moved.
Problem OutsideProblem(const Head& head, const Grid& grid, long long outside, const Units& units)
{
    double pan = 0;
    double tilt = 0;
    grid.At(outside, pan, tilt);
    const char axis = head.PositionInRange('p', pan) ? 't' : 'p';
    double minimum = 0;
    double maximum = 0;
    head.PositionRange(axis, minimum, maximum);
    return {"out_of_range", OutOfRange(axis, axis == 'p' ? pan : tilt, minimum, maximum, units) + " (point " +
                                std::to_string(outside) + "); nothing moved"};
}

// Where a scan stands, for the points' lines and the summary.
struct ScanState {
    Clock::time_point start = Clock::now();
    long long visited = 0;
    long long failed = 0;          // points whose command failed
    int outputFd = STDERR_FILENO;  // the points' commands' standard output
    bool progress = false;         // a bar drawn on standard error
};

enum class Visited { Next, Last, Interrupted, Failed };

// One point: the head there, the dwell, the point's command and its line.
// Failed with `problem` saying why.
Visited VisitPoint(Head& head, const CommandLine& commandLine, const Grid& grid, long long index, ScanState& state,
                   Problem& problem)
{
    double pan = 0;
    double tilt = 0;
    grid.At(index, pan, tilt);
    const Head::Reached reached = head.PointAt(pan, tilt, "point " + std::to_string(index), problem);
    if (reached == Head::Reached::Failed)
        return Visited::Failed;
    if (reached == Head::Reached::Stopped)
        return head.Halt("the unit did not take the halt", problem) ? Visited::Interrupted : Visited::Failed;
    if (!head.Pause(std::chrono::duration<double>(commandLine.dwell)))
        return Visited::Interrupted;
    float atPan = 0;
    float atTilt = 0;
    if (!head.Positions(atPan, atTilt, problem))
        return Visited::Failed;
    std::optional<int> status;
    bool cutShort = false;
    if (!commandLine.exec.empty()) {
        const ExecOutcome outcome =
            RunAtPoint(head, commandLine.exec, state.outputFd, Units{commandLine.degrees}, atPan, atTilt, index);
        status = outcome.status;
        cutShort = outcome.cutShort;
        state.failed += outcome.status != 0 ? 1 : 0;
    }
    ++state.visited;
    if (state.progress)
        std::fprintf(stderr, "\r\033[K");
    Print(shapes::Dump(
        shapes::Point(index, shapes::Pair(shapes::Angle(pan), shapes::Angle(tilt)), PairInSteps(head, atPan, atTilt),
                      std::chrono::duration<double>(Clock::now() - state.start).count(), EpochSeconds(), status)));
    if (state.progress)
        DrawProgress(state.visited, grid.Size());
    if (!head.KeepUp(problem))
        return Visited::Failed;
    if (cutShort)
        return Visited::Interrupted;
    return commandLine.stopOnError && status.value_or(0) != 0 ? Visited::Last : Visited::Next;
}

}  // namespace

int Scan(Head& head, const CommandLine& commandLine, const Output& output)
{
    const Grid grid(commandLine);
    ScanState state;
    bool interrupted = false;
    auto summary = [&](int status) {
        Print(shapes::Dump(shapes::Summary(grid.Size(), state.visited, state.failed, interrupted,
                                           std::chrono::duration<double>(Clock::now() - state.start).count())));
        return status;
    };
    // A failure in the stream: the error object (to standard error too in a
    // single call), then the summary.
    Output stream = output;
    stream.json = true;
    auto failure = [&](const Problem& problem) {
        Report(stream, commandLine.command, problem, head.Lines());
        return summary(1);
    };

    const long long outside = grid.FirstOutOfRange(head);
    if (outside >= 0)
        return failure(OutsideProblem(head, grid, outside, Units{commandLine.degrees}));
    if (!commandLine.execOutput.empty()) {
        state.outputFd = open(commandLine.execOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (state.outputFd < 0)
            return failure({"bad_request", "cannot open " + commandLine.execOutput + ": " + std::strerror(errno)});
    }
    struct CloseOutput {
        int fd;
        ~CloseOutput()
        {
            if (fd != STDERR_FILENO)
                close(fd);
        }
    } closeOutput{state.outputFd};

    state.progress = output.interactive && isatty(STDERR_FILENO) == 1;
    for (long long index = 0; index < grid.Size(); ++index) {
        if (stop_signals::Pending() != 0) {
            interrupted = true;
            break;
        }
        Problem problem;
        const Visited visited = VisitPoint(head, commandLine, grid, index, state, problem);
        if (visited == Visited::Failed)
            return failure(problem);
        interrupted = visited == Visited::Interrupted;
        if (visited != Visited::Next)
            break;
    }
    if (state.progress)
        std::fprintf(stderr, "\n");
    summary(0);
    if (interrupted)
        return stop_signals::ExitStatus() > 128 ? stop_signals::ExitStatus() : 130;
    return state.failed > 0 ? 1 : 0;
}

}  // namespace kirvane_tool
