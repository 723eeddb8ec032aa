// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include "answer_text.hpp"
#include "json_shapes.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Carries out the tool's commands on a pan and tilt unit and answers each in text or JSON.
// AddCommands describes the grammar and fills a Request; Execute bundles that request with the
// session, controller and units into a Run and picks the handler by the command's name. Handlers
// work in radians, open each exchange with the session's BeginCall, and turn a refusal into an
// error through Fail or FailWith. Scan and jog are written against the Head interface, so the same
// loops serve LocalHead and a Head passed in by a caller. Stop signals are polled between short
// waits, and an interrupted command returns 128 plus the signal's number.
extern char** environ;

namespace kirvane_tool {
namespace {

using Clock = std::chrono::steady_clock;
using shapes::Json;

// Angles and speeds beyond this (radians, or degrees) are mistakes, whatever
// the unit's range: refused as usage before any I/O.
constexpr double LargestValue = 1e6;
// How long the command at a scan point has to end after SIGTERM.
constexpr auto ExecGrace = std::chrono::seconds(2);
// The slice of a wait between looks at the signals and the progress.
constexpr int WaitSliceMs = 100;

// Accepts pan, p, tilt or t and leaves the axis letter.
const CLI::Validator AxisValue = CLI::Validator(
    [](std::string& value) -> std::string {
        // The validator rewrites its argument: "tilt" and "t" both leave here as the single letter
        // that the char option then stores. An empty return string means accepted; a non-empty one
        // is the error shown to the user.
        const char axis = AxisLetter(value);
        if (axis == 0)
            return "unknown axis '" + value + "' (use " + AxisChoices + ")";
        value = std::string(1, axis);
        return {};
    },
    "AXIS", "AxisValue");

// strtod, but the C way whatever the locale.
bool ParseFinite(const std::string& text, double& number)
{
    // Built on the first call and kept for the life of the process, so parsing needs no locale
    // change in the program as a whole and "0.5" reads the same under a locale with a decimal
    // comma.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    number = strtod_l(text.c_str(), &end, c);
    // The whole text must be consumed, so "12x" is refused, and so is "1e999", which overflows to
    // infinity. The empty test is needed because strtod stops at the terminator of an empty string
    // as well, which would otherwise pass as 0.
    return !text.empty() && *end == '\0' && std::isfinite(number);
}

// A finite number from `lowest` to `highest`; NaN, infinities and anything
// beyond are refused.
CLI::Validator Within(double lowest, double highest)
{
    // Built once here and copied into the lambda, together with the bounds, because the validator
    // outlives this call.
    const std::string range = PlainNumber(lowest) + " to " + PlainNumber(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& value) -> std::string {
            double number = 0;
            // The parse comes first because a comparison with NaN is false: the range test below
            // would let "nan" through.
            if (!ParseFinite(value, number))
                return "'" + value + "' is not a finite number";
            if (number < lowest || number > highest)
                return "'" + value + "' is outside " + range;
            return {};
        },
        "NUMBER", "Within");
}

// The bound is on the number as typed, before any unit conversion: it means a million radians or a
// million degrees, depending on --deg.
const CLI::Validator AngleValue = Within(-LargestValue, LargestValue);

// Splits at the first two colons: "0:10:3" gives from 0, to 10 and count 3, so the values are 0, 5
// and 10. A third colon lands in the count part and fails there as trailing text. On failure
// `span` may already hold some of the new values, so a caller must not use it.
bool ParseSpan(const std::string& text, Span& span)
{
    const size_t first = text.find(':');
    // Without a first colon the search is skipped and npos is carried over, so one test below
    // covers both missing colons.
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    double count = 0;
    // The count is parsed as a double and must equal its own floor: "1e3" is taken as 1000, while
    // "2.5" is refused. The bounds are tested before the cast below, so the conversion to an
    // integer cannot overflow.
    if (!ParseFinite(text.substr(0, first), span.from) ||
        !ParseFinite(text.substr(first + 1, second - first - 1), span.to) ||
        !ParseFinite(text.substr(second + 1), count) || count < 1 || count > 10000 || count != std::floor(count) ||
        std::fabs(span.from) > LargestValue || std::fabs(span.to) > LargestValue)
        return false;
    span.count = static_cast<long long>(count);
    return true;
}

// Registers a span option whose parse writes straight into `span`. The lambda keeps a reference,
// so the span must live until the app has parsed; `name` is copied for the error text.
CLI::Option* AddSpan(CLI::App* command, const std::string& name, Span& span, const std::string& help)
{
    return command
        ->add_option_function<std::string>(
            name,
            [&span, name](const std::string& text) {
                // Throwing CLI's own error type makes a malformed span a usage error, raised
                // during the parse and so before Execute is reached.
                if (!ParseSpan(text, span))
                    throw CLI::ValidationError(name, "'" + text +
                                                         "' is not FROM:TO:COUNT (finite angles, COUNT a whole "
                                                         "number from 1 to 10000)");
            },
            help)
        ->type_name("FROM:TO:COUNT");
}

// --- answers ---

void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed after each line, so a program reading through a pipe gets an answer when it is given
    // and not when the buffer fills.
    std::fflush(stdout);
}

// One answer: a line of text, or a JSON object that says what it is.
void Answer(const Output& output, const Json& object, const std::string& text)
{
    // The caller builds both forms and one of them is dropped, so the arguments must be valid
    // whichever form is asked for.
    Print(output.json ? shapes::Dump(object) : text);
}

// One decimal, rounded: 2.96 becomes "3.0".
std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// What a handler needs, passed as one argument. All but the units are references, so a Run must
// not outlive the objects given to Execute. Demo makes a second one that differs only in its
// units.
struct Run {
    Session& session;
    const Output& output;
    const Request& request;
    Kirvane::Kirvane& controller;
    Units units;
};

// Attaches the lines the session holds at this moment, so it has to be called before another
// BeginCall starts a new exchange. Returns Report's status, which is 1.
int Fail(const Run& run, const Problem& problem)
{
    return Report(run.output, run.request.command, problem, run.session.Lines());
}

// For a call that has just failed: the session is asked for the cause, with `otherwise` as the
// wording handed to it. Use it right after the failing call, before talking to the unit again.
int FailWith(const Run& run, const std::string& otherwise)
{
    return Fail(run, run.session.Cause(otherwise));
}

// The shell convention for a process ended by a signal: SIGINT is 2 and gives 130, SIGTERM is 15
// and gives 143. With nothing pending the result is plain 128, which ScanGrid tests for.
int SignalStatus()
{
    return 128 + stop_signals::Pending();
}

// --- positions ---

Json PairInSteps(const Kirvane::Kirvane& controller, double pan, double tilt)
{
    return shapes::Pair(shapes::AngleInSteps(pan, controller.GetResolution('p')),
                        shapes::AngleInSteps(tilt, controller.GetResolution('t')));
}

// Stops both axes where they are; false when the unit did not take it.
bool HaltHead(const Run& run)
{
    run.session.BeginCall();
    return run.controller.Halt();
}

// Where the head holds after a halt (below, beside the scan's own). False
// when the unit did not report it.
bool HeldPositions(const Run& run, float& pan, float& tilt);

// A command cut short by a stop signal: the head halted, and the answer says
// where it holds. Returns 128 plus the signal's number.
int Interrupted(const Run& run, const std::string& what)
{
    // The halt goes out before anything else, so the head is told to stop before time is spent on
    // reading positions or composing text.
    const bool halted = HaltHead(run);
    float pan = 0;
    float tilt = 0;
    // Positions are read only after an accepted halt. If that read fails, the message stays at
    // "interrupted" and claims no place.
    const bool read = halted && HeldPositions(run, pan, tilt);
    std::string message = what + " interrupted";
    if (!halted)
        message += "; the unit did not take the halt: " + run.session.Cause("it refused").message;
    else if (read)
        message += "; the head holds at pan " + run.units.Angle(pan) + ", tilt " + run.units.Angle(tilt);
    // Fail's own status of 1 is dropped on purpose: the caller of the tool should see the signal
    // in the exit status.
    Fail(run, {"interrupted", message});
    return SignalStatus();
}

using AxisTarget = AxisAngle;

// A one-line picture of where an axis points inside its range.
std::string Gauge(double angle, double minimum, double maximum, double target)
{
    // An odd width gives the bar a true middle: for a range of -1 to 1, the angle 0 has share 0.5
    // and falls in column 20 of 0 to 40, and 0.5 falls in column 30.
    constexpr int Width = 41;
    std::string bar(Width, '-');
    auto column = [&](double value) {
        // An empty or reversed range would divide by zero or flip the bar, so everything then goes
        // to the middle. The clamp on the next line keeps the index inside the string for values
        // beyond the limits.
        const double share = maximum > minimum ? (value - minimum) / (maximum - minimum) : 0.5;
        return static_cast<size_t>(std::lround(std::fmin(std::fmax(share, 0.0), 1.0) * (Width - 1)));
    };
    // Later marks overwrite earlier ones in the same column: the head hides the target, and the
    // target hides the zero mark. On arrival the '+' therefore disappears under the 'o'.
    bar[column(0.0)] = '|';
    bar[column(target)] = '+';
    bar[column(angle)] = 'o';
    return "[" + bar + "]";
}

// Fills `angles` in the order of `targets`. Two targets are read in one call and must be pan
// first, then tilt; for one target angles[1] is left untouched.
bool ReadAngles(Kirvane::Kirvane& controller, const std::vector<AxisTarget>& targets, double angles[2])
{
    if (targets.size() == 2) {
        float pan = 0;
        float tilt = 0;
        const bool ok = controller.GetPositions(pan, tilt);
        angles[0] = pan;
        angles[1] = tilt;
        return ok;
    }
    angles[0] = controller.GetPosition(targets[0].axis);
    // -1.0 is the value GetPosition's callers here take for a failed read.
    return angles[0] != -1.0;
}

// Live progress while the head travels, a line per axis, redrawn in place.
class Progress {
public:
    // Keeps references only: the Run and the vector of targets must outlive the drawing.
    Progress(const Run& run, const std::vector<AxisTarget>& targets) : run_(run), targets_(targets) {}
    // Clearing in the destructor means that ending the object's scope is enough to get a clean
    // line for the answer. Move relies on this.
    ~Progress() { Clear(); }

    void Draw()
    {
        double angles[2];
        // A failed read skips this redraw and leaves the last picture up; whether the move has
        // failed is for AwaitArrival to decide.
        if (!ReadAngles(run_.controller, targets_, angles))
            return;
        // The cursor rests at the end of the last line drawn, so going back to the first takes one
        // step fewer than there are lines: one step up for two axes, none for one.
        if (drawn_)
            for (size_t i = 1; i < targets_.size(); ++i)
                std::printf("\033[1A");
        for (size_t i = 0; i < targets_.size(); ++i) {
            double minimum = 0;
            double maximum = 0;
            PositionRange(run_.controller, targets_[i].axis, minimum, maximum);
            // Returning to the line's start and erasing it first keeps the tail of a longer old
            // line from showing. The last line gets no newline, which is what the cursor
            // arithmetic above counts on.
            std::printf("\r\033[K%-4s %s %s -> %s%s", AxisName(targets_[i].axis),
                        Gauge(angles[i], minimum, maximum, targets_[i].radians).c_str(), Degrees(angles[i]).c_str(),
                        Degrees(targets_[i].radians).c_str(), i + 1 < targets_.size() ? "\n" : "");
        }
        std::fflush(stdout);
        drawn_ = true;
    }

private:
    void Clear()
    {
        if (!drawn_)
            return;
        // Erases from the bottom line upwards and so leaves the cursor where the first line began;
        // the next output takes the place of the picture.
        std::printf("\r\033[K");
        for (size_t i = 1; i < targets_.size(); ++i)
            std::printf("\033[1A\r\033[K");
        std::fflush(stdout);
    }

    const Run& run_;
    const std::vector<AxisTarget>& targets_;
    bool drawn_ = false;
};

// How a wait ended. Failed covers a stalled axis as well as a broken exchange with the unit; the
// session's Cause is used afterwards to tell them apart.
enum class Arrival { There, Failed, Stopped, TimedOut };

// Waits for the targets in slices, so that a stop signal is seen within one
// and progress can be drawn; `timeout` bounds it when not negative.
Arrival AwaitArrival(const Run& run, Progress* progress, double timeoutSeconds = -1)
{
    const auto start = Clock::now();
    for (;;) {
        // Looked at before each slice, so a signal that came in before the wait began ends it
        // without another request to the unit.
        if (stop_signals::Pending() != 0)
            return Arrival::Stopped;
        int slice = WaitSliceMs;
        if (timeoutSeconds >= 0) {
            const double left = timeoutSeconds - std::chrono::duration<double>(Clock::now() - start).count();
            if (left <= 0)
                return Arrival::TimedOut;
            // Rounded up, so a remainder below a millisecond still gives a slice of 1 and not 0.
            // With 0.25 s left the slice stays at 100 ms; with 0.0304 s left it becomes 31 ms.
            slice = std::min(slice, static_cast<int>(std::ceil(left * 1000)));
        }
        run.session.BeginCall();
        if (run.controller.WaitForArrival(slice))
            return Arrival::There;
        const Kirvane::Failure failure = run.controller.LastFailure();
        // A false return from WaitForArrival is ambiguous. It counts as a slice that merely ran
        // out if the library says so, or if it names no failure and the session has no lines to
        // show; any other result ends the wait as Failed.
        const bool sliceRanOut =
            failure == Kirvane::Failure::TimedOut || (failure == Kirvane::Failure::None && run.session.Lines().empty());
        if (!sliceRanOut || run.session.Lost())
            return Arrival::Failed;
        // Drawn only between slices, after the outcome of the last one has been judged, because
        // drawing queries the unit itself.
        if (progress != nullptr)
            progress->Draw();
    }
}

// Words for messages, such as "pan to X, tilt to Y", with the angles in the user's units.
std::string TargetsText(const Run& run, const std::vector<AxisTarget>& targets)
{
    std::string where;
    for (const AxisTarget& target : targets)
        where +=
            std::string(where.empty() ? "" : ", ") + AxisName(target.axis) + " to " + run.units.Angle(target.radians);
    return where;
}

// Points one or both axes; with `wait`, until they are there. A refused
// command, an axis out of range and an axis that stalls each say so; a stop
// signal on the way halts the head.
int Move(const Run& run, const std::vector<AxisTarget>& targets, bool wait)
{
    Kirvane::Kirvane& controller = run.controller;
    run.session.BeginCall();
    // Two targets are sent as one command and taken by place: targets[0] must be pan and
    // targets[1] tilt. The final false asks the library not to wait, because a wait inside it
    // could not be watched for signals here.
    const bool sent = targets.size() == 2
                          ? controller.SetPositions(static_cast<float>(targets[0].radians),
                                                    static_cast<float>(targets[1].radians), false)
                          : controller.SetPosition(targets[0].axis, static_cast<float>(targets[0].radians), false);
    // The range is examined only after a refusal, to explain it. An axis out of range is a more
    // useful answer than the session's cause, so it goes first; both axes are named if both are
    // outside.
    if (!sent) {
        std::string outside;
        for (const AxisTarget& target : targets)
            if (!controller.IsPositionInRange(target.axis, static_cast<float>(target.radians)))
                outside +=
                    (outside.empty() ? "" : "; ") + OutOfRange(controller, target.axis, target.radians, run.units);
        if (!outside.empty())
            return Fail(run, {"out_of_range", outside});
        return FailWith(run, "the unit refused to move " + TargetsText(run, targets));
    }
    // The answer echoes the commanded angles apart from the measured ones, which are added only
    // once the head has arrived.
    Json target = Json::object();
    for (const AxisTarget& each : targets)
        target[shapes::AxisKey(each.axis)] = shapes::Angle(each.radians);
    // Without the wait, success means no more than that the unit took the command, so no position
    // is given.
    if (!wait) {
        Answer(run.output, shapes::Move(target, std::nullopt), MovingToText(targets));
        return 0;
    }
    // The block exists for its closing brace: it destroys the progress display, which wipes its
    // lines before any answer or error is printed.
    Arrival arrival;
    {
        std::optional<Progress> progress;
        if (run.output.interactive)
            progress.emplace(run, targets);
        arrival = AwaitArrival(run, progress ? &*progress : nullptr);
    }
    if (arrival == Arrival::Stopped)
        return Interrupted(run, "the move to " + TargetsText(run, targets));
    double angles[2] = {-1, -1};
    if (arrival == Arrival::Failed) {
        // Asked before the positions are read again, while the session still describes the failed
        // wait. Trouble with the connection is reported as it is, since a position read over it
        // would tell nothing; other causes are treated as a stall.
        const Problem cause = run.session.Cause("");
        if (cause.code == "disconnected" || cause.code == "no_reply" || cause.code == "garbled")
            return Fail(run, cause);
        if (!ReadAngles(controller, targets, angles))
            return FailWith(run, "the unit did not report the axes' positions");
        std::string message;
        for (size_t i = 0; i < targets.size(); ++i) {
            const char axis = targets[i].axis;
            const float resolution = controller.GetResolution(axis);
            // Compared in whole steps, not radians, because an axis can only stand on a step. The
            // measured angle is rounded and the target truncated: at 0.01 per step a target of
            // 0.126 becomes step 12, and an axis standing at 0.12 is on it and is not blamed.
            if (std::llround(angles[i] / resolution) !=
                static_cast<long long>(static_cast<float>(targets[i].radians) / resolution))
                message += std::string(message.empty() ? "" : "; ") + "the " + AxisName(axis) + " axis stalled at " +
                           run.units.Angle(angles[i]) + " on its way to " + run.units.Angle(targets[i].radians);
        }
        // The failure stands even when both axes read as on target by now; the message is then the
        // general one.
        return Fail(run, {"stalled", message.empty() ? "an axis stalled on its way" : message});
    }
    // The positions in the answer are read back from the unit after arrival, not copied from the
    // targets.
    if (!ReadAngles(controller, targets, angles))
        return FailWith(run, "the unit did not report the axes' positions");
    Json position = Json::object();
    std::vector<AxisAngle> reached;
    for (size_t i = 0; i < targets.size(); ++i) {
        const char axis = targets[i].axis;
        position[shapes::AxisKey(axis)] = shapes::AngleInSteps(angles[i], controller.GetResolution(axis));
        reached.push_back({axis, angles[i]});
    }
    Answer(run.output, shapes::Move(target, position), AtText(reached));
    return 0;
}

// --- the commands ---

int Info(const Run& run)
{
    Kirvane::Kirvane& controller = run.controller;
    run.session.BeginCall();
    const char mode = controller.GetMode();
    // A mode other than these two letters is passed to the JSON as 0, while the text forms below
    // receive the character as it was read.
    const bool known = mode == 'i' || mode == 'v';
    const Json object =
        shapes::Info(shapes::AxisInfo(controller, 'p'), shapes::AxisInfo(controller, 't'), known ? mode : 0);
    if (run.output.json) {
        Print(shapes::Dump(object));
        return 0;
    }
    const auto figures = [&controller](char axis) {
        const auto limit = [&](char kind) { return controller.GetCalibratedLimit(axis, kind); };
        return AxisFigures{controller.GetResolution(axis), limit('n'), limit('x'), limit('l'), limit('u')};
    };
    // A shell session gets the single-line form, in keeping with one answer per line; a single
    // call gets the longer text.
    Print(run.output.shell ? InfoLine(figures('p'), figures('t'), mode) : InfoText(figures('p'), figures('t'), mode));
    return 0;
}

// Gives the position as a rounded step count beside the angle: at 0.001 per step, 0.0126 is step
// 13.
std::string AxisPositionText(const Run& run, char axis, double position)
{
    return PositionText(axis, std::llround(position / run.controller.GetResolution(axis)), position, run.units);
}

int Get(const Run& run)
{
    Kirvane::Kirvane& controller = run.controller;
    run.session.BeginCall();
    // Axis 0 is the default that remains when the user names no axis, and asks for both positions
    // in one call, without speeds.
    if (run.request.axis == 0) {
        float pan = 0;
        float tilt = 0;
        if (!controller.GetPositions(pan, tilt))
            return FailWith(run, "the unit's answer to the position queries was not understood");
        Answer(run.output, shapes::Position(PairInSteps(controller, pan, tilt)),
               AxisPositionText(run, 'p', pan) + "; " + AxisPositionText(run, 't', tilt));
        return 0;
    }
    const char axis = run.request.axis;
    const float position = controller.GetPosition(axis);
    // After a failed position the speed is not asked for and takes the same -1, so the session's
    // cause is still that of the first failure.
    const float speed = position == -1.0f ? -1.0f : controller.GetSpeed(axis);
    if (position == -1.0f || speed == -1.0f)
        return FailWith(run, std::string("the unit's answer about the ") + AxisName(axis) + " axis was not understood");
    Answer(run.output,
           shapes::Axis(axis, shapes::AngleInSteps(position, controller.GetResolution(axis)), shapes::Angle(speed)),
           AxisPositionText(run, axis, position) + SpeedText(speed, run.units));
    return 0;
}

// Converts the user's angle and, for a relative move, adds it to where the axis stands now. The
// sum is made in radians because the controller reports radians: 10 with --deg becomes about
// 0.1745 before the addition. The range check falls to Move, on the sum.
int MoveOne(const Run& run)
{
    double radians = run.units.ToRadians(run.request.value);
    if (run.request.relative) {
        run.session.BeginCall();
        const float now = run.controller.GetPosition(run.request.axis);
        if (now == -1.0f)
            return FailWith(run, std::string("the unit did not report where the ") + AxisName(run.request.axis) +
                                     " axis is");
        radians += now;
    }
    return Move(run, {{run.request.axis, radians}}, run.request.wait);
}

// Like Move, it sends first and looks at the range only to explain a refusal, so an accepted speed
// costs no extra check.
int Speed(const Run& run)
{
    const char axis = run.request.axis;
    const double radians = run.units.ToRadians(run.request.value);
    run.session.BeginCall();
    if (!run.controller.SetSpeed(axis, static_cast<float>(radians))) {
        if (!run.controller.IsSpeedInRange(axis, static_cast<float>(radians)))
            return Fail(run, {"out_of_range", SpeedOutOfRange(run.controller, axis, radians, run.units)});
        return FailWith(run, std::string("the unit refused the ") + AxisName(axis) + " speed " +
                                 run.units.Angle(radians) + "/s");
    }
    Answer(run.output, shapes::Speed(shapes::OneAxis(axis, shapes::Angle(radians))),
           SpeedSetText(axis, radians, run.units));
    return 0;
}

// The letter has already been limited to i or v by the grammar, so a refusal here comes from the
// unit.
int Mode(const Run& run)
{
    const char mode = run.request.mode;
    run.session.BeginCall();
    if (!run.controller.SetMode(mode))
        return FailWith(run, std::string("the unit refused mode ") + mode);
    Answer(run.output, shapes::Mode(mode), ModeText(mode));
    return 0;
}

int Halt(const Run& run)
{
    // Two separate failures: a halt that was not taken, and one that was taken but whose resting
    // place could not be read. The messages differ because the head may still be moving after the
    // first.
    if (!HaltHead(run))
        return FailWith(run, "the unit did not take the halt");
    float pan = 0;
    float tilt = 0;
    if (!HeldPositions(run, pan, tilt))
        return FailWith(run, "the unit did not report where it holds");
    Answer(run.output, shapes::Halt(PairInSteps(run.controller, pan, tilt)), "halted: " + BothText(pan, tilt));
    return 0;
}

// The common ending of both forms of wait, with freshly read positions.
int AnswerArrived(const Run& run)
{
    float pan = 0;
    float tilt = 0;
    run.session.BeginCall();
    if (!run.controller.GetPositions(pan, tilt))
        return FailWith(run, "the unit did not report the axes' positions");
    Answer(run.output, shapes::Arrived(PairInSteps(run.controller, pan, tilt)), BothText(pan, tilt));
    return 0;
}

// Reached only when a limit was given, so request.seconds is not negative and can be printed.
int TimedOut(const Run& run)
{
    return Fail(run, {"timed_out", "the axes were still moving after " + PlainNumber(run.request.seconds) + " s"});
}

// In a shell session: until the targets commanded earlier in the session are
// reached. A single call knows no targets, so it waits until both axes have
// stopped: their positions unchanged over a few polls.
int Wait(const Run& run)
{
    if (run.output.shell) {
        switch (AwaitArrival(run, nullptr, run.request.seconds)) {
        case Arrival::There:
            return AnswerArrived(run);
        case Arrival::Stopped:
            return Interrupted(run, "the wait");
        case Arrival::TimedOut:
            return TimedOut(run);
        case Arrival::Failed:
            break;
        }
        // The wording for a stall; it goes through the session's cause like other failures.
        return FailWith(run, "an axis stalled on its way to its target");
    }
    const auto start = Clock::now();
    // NaN equals nothing, itself included, so the first reading can never count as unchanged.
    float last[2] = {NAN, NAN};
    for (int unchanged = 0; unchanged < Kirvane::StallPolls;) {
        float now[2] = {0, 0};
        run.session.BeginCall();
        if (!run.controller.GetPositions(now[0], now[1]))
            return FailWith(run, "the unit did not report the axes' positions");
        // Counts repeats, not readings: the first reading gives 0, each equal one adds 1, and any
        // movement of either axis starts again at 0. Were StallPolls 3, four equal readings in a
        // row would be needed.
        unchanged = now[0] == last[0] && now[1] == last[1] ? unchanged + 1 : 0;
        last[0] = now[0];
        last[1] = now[1];
        // Tested before the time limit, so a head that is found at rest on the last permitted poll
        // counts as arrived and not as timed out.
        if (unchanged == Kirvane::StallPolls)
            break;
        if (run.request.seconds >= 0 &&
            std::chrono::duration<double>(Clock::now() - start).count() >= run.request.seconds)
            return TimedOut(run);
        // The pause is also where a signal is noticed: a false return is taken as an interruption.
        if (!stop_signals::Sleep(std::chrono::milliseconds(WaitSliceMs)))
            return Interrupted(run, "the wait");
    }
    return AnswerArrived(run);
}

// Where the head holds after a halt: it goes back to where the unit first
// answered, so the positions are read until two in a row agree (for at most
// a second).
bool HeldPositions(Head& head, float& pan, float& tilt, Problem& problem)
{
    const auto until = Clock::now() + std::chrono::seconds(1);
    // NaN again makes the first comparison fail, so at least two readings are taken unless the
    // second runs out.
    float last[2] = {NAN, NAN};
    for (;;) {
        if (!head.Positions(pan, tilt, problem))
            return false;
        // When the time is up the latest reading is returned as a success, even if it still
        // differs from the one before. False is kept for a position that could not be read.
        if ((pan == last[0] && tilt == last[1]) || Clock::now() >= until)
            return true;
        last[0] = pan;
        last[1] = tilt;
        // A plain sleep, because a stop signal may already be pending here, as after an
        // interrupted jog, and the head still has to settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Json PairInSteps(const Head& head, double pan, double tilt)
{
    return shapes::Pair(shapes::AngleInSteps(pan, head.Resolution('p')),
                        shapes::AngleInSteps(tilt, head.Resolution('t')));
}

// --- scans ---

// The grid, point by point as it is visited: nothing is built in memory.
class Grid {
public:
    // The order decides which span is the slow outer one: with "rows" tilt is outer and pan
    // changes at every point; otherwise the two trade places.
    explicit Grid(const Request& request)
        : rows_(request.order == "rows"), serpentine_(request.serpentine), units_{request.degrees},
          outer_(rows_ ? request.tilts : request.pan), inner_(rows_ ? request.pan : request.tilts)
    {
    }

    // Spans that come through ParseSpan have at most 10000 values each, so the product is at most
    // 100 million.
    long long Size() const { return outer_.count * inner_.count; }

    void At(long long index, double& pan, double& tilt) const
    {
        // The index splits into an outer and an inner number, and serpentine mirrors the inner one
        // on odd outer rows. With three inner values, index 3 has o = 1 and k = 0 and gives i = 2,
        // so the six points of two rows run 0, 1, 2, 2, 1, 0.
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
        // Checking the axes apart costs the sum of the two counts and not their product. With five
        // inner values, a bad outer value in row 1 gives index 5; a bad inner value at 3 then
        // lowers that to 3.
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
    // Declared ahead of the spans on purpose: members are initialised in declaration order, and
    // the initialisers of outer_ and inner_ read this one.
    bool rows_;
    bool serpentine_;
    Units units_;
    Span outer_;
    Span inner_;
};

// The first Ctrl-C during a point's command: the scan ends once it is done.
void NoteStopping()
{
    // Written to standard error because standard output carries the scan's JSON lines.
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
    // A copy of the tool's own environment without variables that start with KIRVANE_, so
    // inherited ones cannot stand beside the values set below for this point.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "KIRVANE_", 8) != 0)
            environment.emplace_back(*entry);
    // The caller passes radians; the command sees the user's units, which KIRVANE_UNITS names.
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
    // Must stay alive and unchanged until the spawn: envp holds bare pointers into these strings.
    // The null entry added after the loop marks the end of the list.
    std::vector<std::string> environment = PointEnvironment(units, pan, tilt, index);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate does not inherit close-on-exec, so an output file opened with O_CLOEXEC
    // reaches the command as its standard output and under no other number.
    posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked signal mask and ignored signals both pass through exec. The empty mask and the
    // default actions make sure the SIGTERM sent below can take effect, whatever this process has
    // set up for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose number is the child's pid. That keeps a Ctrl-C at the
    // terminal from reaching the command directly, and lets kill(-child, ...) address the shell
    // together with what it started.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A writable copy, since argv takes pointers to non-const characters.
    std::string script = command;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t child = -1;
    // Pushes out earlier answers before the command can write anything of its own.
    std::fflush(stdout);
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // 127 is the status shells use for a command that could not be run; the scan counts it as a
    // failed point and goes on.
    if (spawned != 0)
        return {127, false};

    bool ending = false;
    // A signal already pending at the start is marked as noted, so the notice is printed only for
    // a Ctrl-C that arrives while the command runs.
    bool noted = stop_signals::Pending() != 0;
    Clock::time_point killAt{};
    int status = 0;
    for (;;) {
        // Does not block, because this loop must also watch the signals, keep the head's session
        // going and time the grace period.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return {127, ending};
        const int signal = stop_signals::Pending();
        // The notice is for the first Ctrl-C only; the flag below is set for any signal, so it
        // appears at most once.
        if (!noted && signal == SIGINT && stop_signals::Interrupts() == 1)
            NoteStopping();
        noted = noted || signal != 0;
        Problem ignored;  // a lost lease ends the scan once the command is done
        // Called on every turn, about every 10 ms, since the command may run for long. ScanGrid
        // calls it again after the point and acts on a failure there.
        head.KeepUp(ignored);
        if (!ending && (stop_signals::Interrupts() >= 2 || signal == SIGTERM || signal == SIGHUP)) {
            ending = true;
            // The negative pid addresses the whole process group, so children of the shell are
            // asked to end too.
            kill(-child, SIGTERM);
            killAt = Clock::now() + ExecGrace;
        } else if (ending && Clock::now() >= killAt) {
            kill(-child, SIGKILL);
            // A time that is never reached, so SIGKILL is sent once from this loop and the loop
            // then only waits for the child to be reaped.
            killAt = Clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ending)
        kill(-child, SIGKILL);  // whatever of its group is left
    // A command that exits with 3 gives 3; one ended by SIGTERM gives 143. Either counts as a
    // failure in the scan.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ending};
}

void DrawProgress(long long done, long long total)
{
    constexpr long long Width = 30;
    // Integer division rounds down, so the bar is full only at the end: 5 of 20 points fill 7 of
    // 30 places. A total of zero is drawn as full and avoids the division.
    const long long filled = total ? done * Width / total : Width;
    std::fprintf(stderr, "\r[%s%s] %lld/%lld", std::string(filled, '#').c_str(),
                 std::string(Width - filled, '.').c_str(), done, total);
    if (done == total)
        std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// Wall-clock time for the point's timestamp. The elapsed time beside it uses the steady clock,
// which does not jump when the system time is set.
double EpochSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Visits the grid with both axes at once: at each point waits for arrival,
// dwells, runs the command and writes a JSON line. Every point is checked
// against the stored calibration before the head moves at all. The stream
// always ends with the summary: after an error object when the scan failed.
int ScanGrid(Head& head, const Request& request, const Output& output)
{
    const Units units{request.degrees};
    const Grid grid(request);
    const auto start = Clock::now();
    long long visited = 0;
    long long failed = 0;
    bool interrupted = false;
    // Captures the counters by reference, so it prints their values at the time of the call. It
    // hands its argument back, which lets a failure print the summary and return its status in one
    // step.
    auto summary = [&](int status) {
        Print(shapes::Dump(shapes::Summary(grid.Size(), visited, failed, interrupted,
                                           std::chrono::duration<double>(Clock::now() - start).count())));
        return status;
    };
    // A failure in the stream: the error object (to standard error too in a
    // single call), then the summary.
    Output stream = output;
    // Changed on a copy: the scan's stream is JSON even when text was asked for, so its errors
    // must be too.
    stream.json = true;
    auto failure = [&](const Problem& problem) {
        Report(stream, request.command, problem, head.Lines());
        return summary(1);
    };

    const long long outside = grid.FirstOutOfRange(head);
    if (outside >= 0) {
        double pan = 0;
        double tilt = 0;
        grid.At(outside, pan, tilt);
        // One of the two axes is known to be out of range here; if pan is fine it must be tilt.
        // When both are outside, pan is the one reported.
        const char axis = head.PositionInRange('p', pan) ? 't' : 'p';
        double minimum = 0;
        double maximum = 0;
        head.PositionRange(axis, minimum, maximum);
        return failure({"out_of_range", OutOfRange(axis, axis == 'p' ? pan : tilt, minimum, maximum, units) +
                                            " (point " + std::to_string(outside) + "); nothing moved"});
    }
    // Standard output is kept for the JSON lines, so the command's output goes to standard error
    // unless a file was named.
    int outputFd = STDERR_FILENO;
    if (!request.execOutput.empty()) {
        // Appends, so earlier runs are kept, and one descriptor serves all points. It is opened
        // after the range check, so a refused grid creates no file, and before the first move, so
        // a bad path moves nothing.
        outputFd = open(request.execOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (outputFd < 0)
            return failure({"bad_request", "cannot open " + request.execOutput + ": " + std::strerror(errno)});
    }
    // Closes the file on every way out of the function, including the failures in the loop, and
    // leaves standard error open.
    struct CloseOutput {
        int fd;
        ~CloseOutput()
        {
            if (fd != STDERR_FILENO)
                close(fd);
        }
    } closeOutput{outputFd};

    const bool progress = output.interactive && isatty(STDERR_FILENO) == 1;
    for (long long index = 0; index < grid.Size(); ++index) {
        // Checked before a move is sent, so a signal that came during the last point starts no new
        // one.
        if (stop_signals::Pending() != 0) {
            interrupted = true;
            break;
        }
        double pan = 0;
        double tilt = 0;
        grid.At(index, pan, tilt);
        Problem problem;
        const Head::Reached reached = head.PointAt(pan, tilt, "point " + std::to_string(index), problem);
        if (reached == Head::Reached::Failed)
            return failure(problem);
        // The head is still on its way here and needs a halt. The point was not reached, so it
        // gets no line and is not counted as visited.
        if (reached == Head::Reached::Stopped) {
            if (!head.Halt("the unit did not take the halt", problem))
                return failure(problem);
            interrupted = true;
            break;
        }
        // No halt is sent on this path: the head has already arrived and is only dwelling.
        if (!head.Pause(std::chrono::duration<double>(request.dwell))) {
            interrupted = true;
            break;
        }
        float atPan = 0;
        float atTilt = 0;
        // Read after the dwell and before the command, which receives these measured angles and
        // not the ones asked for.
        if (!head.Positions(atPan, atTilt, problem))
            return failure(problem);
        // Empty means that no command was given, which the JSON line can keep apart from a command
        // that returned 0.
        std::optional<int> status;
        bool cutShort = false;
        if (!request.exec.empty()) {
            const ExecOutcome outcome = RunAtPoint(head, request.exec, outputFd, units, atPan, atTilt, index);
            status = outcome.status;
            cutShort = outcome.cutShort;
            failed += outcome.status != 0 ? 1 : 0;
        }
        ++visited;
        // Wipes the bar first, because both streams may show on the same terminal; it is drawn
        // again below the new line.
        if (progress)
            std::fprintf(stderr, "\r\033[K");
        // Carries the commanded and the measured pair side by side, the time since the scan began,
        // the time of day and the command's status if there was one.
        Print(shapes::Dump(shapes::Point(
            index, shapes::Pair(shapes::Angle(pan), shapes::Angle(tilt)), PairInSteps(head, atPan, atTilt),
            std::chrono::duration<double>(Clock::now() - start).count(), EpochSeconds(), status)));
        if (progress)
            DrawProgress(visited, grid.Size());
        // Comes after the line is printed, so a point that is finished is still on record when the
        // session turns out to be lost.
        if (!head.KeepUp(problem))
            return failure(problem);
        // The point whose command was cut short has been printed and counted, with the status the
        // command ended on; only the following points are dropped.
        if (cutShort) {
            interrupted = true;
            break;
        }
        if (request.stopOnError && status.value_or(0) != 0)
            break;
    }
    if (progress)
        std::fprintf(stderr, "\n");
    // The value is ignored because the exit status is chosen below; `interrupted` and the counts
    // are already final.
    summary(0);
    // A Head may report a stop while no signal is pending in this process. SignalStatus is then
    // 128, which names no signal, and 130 is returned instead. An interruption outranks failed
    // commands.
    if (interrupted)
        return SignalStatus() > 128 ? SignalStatus() : 130;
    return failed > 0 ? 1 : 0;
}

// Velocity mode for a while, then a halt: the head holds where it is, in
// position mode. A stop signal ends it early; the answer tells how long it ran.
int JogFor(Head& head, const Request& request, const Output& output)
{
    const Units units{request.degrees};
    const char axis = request.axis;
    const double radians = units.ToRadians(request.value);
    const auto fail = [&](const Problem& problem) { return Report(output, request.command, problem, head.Lines()); };
    // Asked before the head is set turning, so a speed out of range leaves the mode and the motion
    // as they were.
    if (!head.SpeedInRange(axis, radians)) {
        double lowest = 0;
        double highest = 0;
        head.SpeedRange(axis, lowest, highest);
        return fail({"out_of_range", SpeedOutOfRange(axis, radians, lowest, highest, units)});
    }
    // Started before Turn, so the reported time includes the setup exchanges and can be a little
    // longer than the time asked for.
    const auto start = Clock::now();
    Problem problem;
    if (!head.Turn(axis, radians, problem))
        return fail(problem);
    // The result is ignored because the next step is the same either way: the head must be halted.
    // Whether a signal cut the time short is read from Pending at the end.
    head.Pause(std::chrono::duration<double>(request.seconds));
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();
    if (!head.Halt("the unit did not stop: it may still be moving in velocity mode", problem))
        return fail(problem);
    float pan = 0;
    float tilt = 0;
    if (!HeldPositions(head, pan, tilt, problem))
        return fail(problem);
    Answer(output, shapes::Jog(axis, shapes::Angle(radians), ran, PairInSteps(head, pan, tilt)),
           std::string(AxisName(axis)) + " jogged at " + units.Angle(radians) + "/s for " + Seconds(ran) +
               " s, holding at " + units.Angle(axis == 't' ? tilt : pan));
    // An interrupted jog gives the same full answer, with the time it really ran; only the status
    // shows the signal.
    return stop_signals::Pending() != 0 ? SignalStatus() : 0;
}

// The tool's own unit as a head for the scan and the jog.
class LocalHead : public Head {
public:
    // Keeps a reference to the Run, so it is meant to live on the stack of the handler that holds
    // it.
    explicit LocalHead(const Run& run) : run_(run), controller_(run.controller) {}

    double Resolution(char axis) const override { return controller_.GetResolution(axis); }
    void PositionRange(char axis, double& minimum, double& maximum) const override
    {
        // The qualified name is needed: inside the class the plain one would find this member
        // instead of the free function.
        kirvane_tool::PositionRange(controller_, axis, minimum, maximum);
    }
    void SpeedRange(char axis, double& lowest, double& highest) const override
    {
        // The calibrated limits are in steps; multiplied by the resolution they become radians per
        // second, the unit the speeds are compared in.
        lowest = controller_.GetCalibratedLimit(axis, 'l') * Resolution(axis);
        highest = controller_.GetCalibratedLimit(axis, 'u') * Resolution(axis);
    }
    bool PositionInRange(char axis, double radians) const override
    {
        // Narrowed to float as PointAt does, so the check and the later command see the same
        // value.
        return controller_.IsPositionInRange(axis, static_cast<float>(radians));
    }
    bool SpeedInRange(char axis, double radians) const override
    {
        return controller_.IsSpeedInRange(axis, static_cast<float>(radians));
    }
    std::vector<std::string> Lines() const override { return run_.session.Lines(); }

    Reached PointAt(double pan, double tilt, const std::string& where, Problem& problem) override
    {
        // Sends both axes, then waits without a time limit or a picture. A stop signal is only
        // passed on: the halt for it is the caller's part, as ScanGrid does.
        run_.session.BeginCall();
        if (!controller_.SetPositions(static_cast<float>(pan), static_cast<float>(tilt), false)) {
            problem = run_.session.Cause("the unit refused the " + where);
            return Reached::Failed;
        }
        const Arrival arrival = AwaitArrival(run_, nullptr);
        if (arrival == Arrival::Stopped)
            return Reached::Stopped;
        if (arrival == Arrival::There)
            return Reached::There;
        // The cause is taken before the halt, since HaltHead begins a new call and the reason for
        // the failed arrival would no longer be the current one.
        problem = run_.session.Cause("an axis stalled on its way to " + where);
        HaltHead(run_);
        return Reached::Failed;
    }

    bool Positions(float& pan, float& tilt, Problem& problem) override
    {
        run_.session.BeginCall();
        if (controller_.GetPositions(pan, tilt))
            return true;
        problem = run_.session.Cause("the unit did not report the axes' positions");
        return false;
    }

    bool Turn(char axis, double radians, Problem& problem) override
    {
        run_.session.BeginCall();
        // Velocity mode has to be on before the speed is given. If the speed is then refused, the
        // halt below takes the head back out of a half-made start, again after the cause has been
        // saved.
        if (!controller_.SetMode('v')) {
            problem = run_.session.Cause("the unit refused velocity mode");
            return false;
        }
        if (controller_.SetSpeed(axis, static_cast<float>(radians)))
            return true;
        problem = run_.session.Cause(std::string("the unit refused the ") + AxisName(axis) + " speed");
        HaltHead(run_);
        return false;
    }

    bool Halt(const std::string& refused, Problem& problem) override
    {
        if (HaltHead(run_))
            return true;
        problem = run_.session.Cause(refused);
        return false;
    }

    // True when the full time has passed, false when a stop signal ended it early.
    bool Pause(std::chrono::duration<double> duration) override { return stop_signals::Sleep(duration); }
    // The tool's own unit has nothing that needs renewing between points, so this cannot end a
    // scan.
    bool KeepUp(Problem&) override { return true; }

private:
    const Run& run_;
    Kirvane::Kirvane& controller_;
};

// Defined down here because it needs LocalHead. The Problem is dropped: callers that report a
// failure ask the session for its cause instead.
bool HeldPositions(const Run& run, float& pan, float& tilt)
{
    LocalHead head(run);
    Problem ignored;
    return HeldPositions(head, pan, tilt, ignored);
}

int Scan(const Run& run)
{
    LocalHead head(run);
    return ScanGrid(head, run.request, run.output);
}

int Jog(const Run& run)
{
    LocalHead head(run);
    return JogFor(head, run.request, run.output);
}

// With --json only the moves answer.
int Demo(const Run& run)
{
    const bool text = !run.output.json;
    if (text)
        std::printf("Unit on %s%s is up.\nCalibrated: pan %.4f°/step, tilt %.4f°/step\n", run.session.Device().c_str(),
                    run.session.Simulated() ? " (simulated)" : "", run.controller.GetResolution('p') * DegreesPerRadian,
                    run.controller.GetResolution('t') * DegreesPerRadian);
    // Pan and tilt in degrees, ending at zero on both axes, which is what the closing line of text
    // relies on.
    static const double pattern[][2] = {{-60, -25}, {60, 25}, {60, -25}, {0, 0}};
    // The same run with its units switched to degrees, so messages about these moves match the
    // pattern whatever the request said.
    const Run inDegrees{run.session, run.output, run.request, run.controller, Units{true}};
    for (const auto& point : pattern) {
        // Each leg waits for arrival before the next is sent. A leg that fails or is interrupted
        // ends the demo with that leg's status.
        const int status =
            Move(inDegrees, {{'p', point[0] / DegreesPerRadian}, {'t', point[1] / DegreesPerRadian}}, true);
        if (status != 0)
            return status;
    }
    if (text)
        std::printf("Demo done: the head points straight ahead.\n");
    return 0;
}

}  // namespace

int Report(const Output& output, const std::string& command, const Problem& problem,
           const std::vector<std::string>& lines)
{
    // In a shell session the failure is the answer to a line and goes to standard output. A single
    // call writes the message to standard error, and with JSON also puts the error object on
    // standard output. The status is 1 in both cases.
    if (output.shell) {
        AnswerFailure(output, command, problem, lines);
        return 1;
    }
    std::fprintf(stderr, "kirvane: %s\n", problem.message.c_str());
    std::fflush(stderr);
    if (output.json)
        Print(shapes::Dump(ErrorObject(command, problem, lines)));
    return 1;
}

int Scan(Head& head, const Request& request, const Output& output)
{
    // The way in for a Head of the caller's own; the overload that takes a Run wraps the local
    // unit instead.
    return ScanGrid(head, request, output);
}

int Jog(Head& head, const Request& request, const Output& output)
{
    return JogFor(head, request, output);
}

std::string ClosestName(const std::string& name, const std::vector<std::string>& names)
{
    // Edits, a swap of two neighbours counting as one (optimal string alignment).
    const auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the number of edits between the first i letters of a and the first j of b.
        // Row and column 0 stand for the empty prefix, which costs one edit per letter.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                // The cheapest of dropping a letter, adding one, or replacing one; the last is
                // free when the letters agree.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
                // The last two letters are the same pair in reverse, so one swap replaces two
                // edits: "mvoe" is 1 away from "move" and 2 from "mode", and "move" is chosen.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::string closest;
    size_t best = name.size() <= 3 ? 1 : 2;  // further than this is another word
    for (const std::string& each : names) {
        const size_t edits = distance(name, each);
        // The limit itself is accepted for the first match; after that a name must be strictly
        // closer, so the earliest of equally close names wins.
        if (edits <= best && (closest.empty() || edits < best)) {
            closest = each;
            best = edits;
        }
    }
    return closest;
}

shapes::Json ErrorObject(const std::string& command, const Problem& problem, const std::vector<std::string>& lines)
{
    // The JSON form gets the message through ForMachines, while the text answer in AnswerFailure
    // prints it as it stands.
    return shapes::Error(command, problem.code, ForMachines(problem.message), lines);
}

void AnswerFailure(const Output& output, const std::string& command, const Problem& problem,
                   const std::vector<std::string>& lines)
{
    Answer(output, ErrorObject(command, problem, lines), "error: " + problem.message);
}

const std::vector<std::string>& ShellCommands()
{
    // Built on first use and shared from then on, so the returned reference stays valid.
    static const std::vector<std::string> names = {"info", "get",  "move", "point", "speed", "mode",
                                                   "wait", "halt", "jog",  "scan",  "help",  "quit"};
    return names;
}

void AddCommands(CLI::App& app, Request& request, bool inShell)
{
    // Each parse must name one subcommand; an empty line or call is refused by the parser. The
    // options below bind references into `request`, which therefore has to outlive `app`.
    app.require_subcommand(1);
    auto named = [&app, &request](const std::string& name, const std::string& help) {
        CLI::App* command = app.add_subcommand(name, help);
        // The name is recorded by the callback of the subcommand that was parsed, and Execute
        // later compares against it, so the strings here and there must agree.
        command->callback([&request, name] { request.command = name; });
        return command;
    };
    auto axisArgument = [&request](CLI::App* command) {
        // A transform and not a check, because AxisValue has to replace the word with its letter
        // before it is converted to a char.
        command->add_option("axis", request.axis, "pan|p|tilt|t")->required()->transform(AxisValue);
    };
    auto degreesFlag = [&request](CLI::App* command, const std::string& what) {
        command->add_flag("--deg", request.degrees, what + " in degrees (else radians)");
    };

    named("info", "resolution, limits and move mode of both axes");

    CLI::App* get = named("get", "position and speed of one axis, or both positions in one round trip");
    // Not required, unlike in the other commands: with no axis given, request.axis keeps its value
    // of 0 and Get reads both.
    get->add_option("axis", request.axis, "pan|p|tilt|t (both when left out)")->transform(AxisValue);
    degreesFlag(get, "show angles");

    CLI::App* move = named("move", "point an axis at an angle");
    axisArgument(move);
    move->add_option("angle", request.value, "target angle, or offset with --relative")->required()->check(AngleValue);
    degreesFlag(move, "the angle is");
    move->add_flag("--wait", request.wait, "wait until the axis arrives (a stop signal halts it)");
    move->add_flag("--relative", request.relative, "move by ANGLE from where the axis is now");

    CLI::App* point = named("point", "point both axes at once");
    // `value` is shared by several commands: the angle of move, the pan of point, and the speed of
    // speed and jog. That works because one parse accepts one command.
    point->add_option("pan", request.value, "pan angle")->required()->check(AngleValue);
    point->add_option("tilt", request.tilt, "tilt angle")->required()->check(AngleValue);
    degreesFlag(point, "the angles are");
    point->add_flag("--wait", request.wait, "wait until both axes arrive (a stop signal halts them)");

    CLI::App* speed = named("speed", "set an axis's speed (radians/s, or degrees/s with --deg)");
    axisArgument(speed);
    speed->add_option("speed", request.value, "signed speed")->required()->check(AngleValue);
    degreesFlag(speed, "the speed is");

    CLI::App* mode = named("mode", "set the move mode: i (position) or v (velocity)");
    mode->add_option("mode", request.mode, "i|v")->required()->check(CLI::IsMember({'i', 'v'}));

    CLI::App* wait = named("wait", inShell ? "wait until both axes reach the targets last commanded"
                                           : "wait until both axes have stopped moving (their positions unchanged "
                                             "over a few polls)");
    // `seconds` holds this limit as well as the length of a jog. Wait takes a negative value to
    // mean that no limit was given.
    wait->add_option("--timeout", request.seconds, "give up after SECONDS (0 to 86400)")->check(Within(0, 86400));

    named("halt", "stop both axes where they are, in position mode");

    CLI::App* jog = named("jog", "move an axis at a speed for a while, then halt it where it is");
    axisArgument(jog);
    jog->add_option("speed", request.value, "signed speed (radians/s, or degrees/s with --deg)")
        ->required()
        ->check(AngleValue);
    jog->add_option("--for", request.seconds, "how long, in seconds (0 to 3600)")->required()->check(Within(0, 3600));
    degreesFlag(jog, "the speed is");

    CLI::App* scan = named("scan", "visit a grid with both axes, one JSON line per point, then a summary");
    AddSpan(scan, "--pan", request.pan, "pan angles: FROM:TO:COUNT")->required();
    AddSpan(scan, "--tilt", request.tilts, "tilt angles: FROM:TO:COUNT")->required();
    degreesFlag(scan, "the angles are");
    // Grid compares this with "rows" and treats anything else as columns, so the membership check
    // is what keeps a typing error from changing the scan.
    scan->add_option("--order", request.order, "rows (pan changes fastest) or columns")
        ->check(CLI::IsMember({"rows", "columns"}));
    scan->add_flag("--serpentine", request.serpentine, "reverse every other row, so the head never jumps back");
    scan->add_option("--dwell", request.dwell, "seconds to stay at each point (0 to 3600)")->check(Within(0, 3600));
    scan->add_option("--exec", request.exec,
                     "run COMMAND at each point through /bin/sh, with KIRVANE_PAN, KIRVANE_TILT (measured), "
                     "KIRVANE_INDEX and KIRVANE_UNITS set; its standard input is /dev/null and its standard "
                     "output goes to standard error (or --exec-output)");
    scan->add_option("--exec-output", request.execOutput, "append the command's standard output to FILE");
    scan->add_flag("--stop-on-error", request.stopOnError, "end the scan at the first point whose command fails");

    // Help and quit make sense only within a session, demo and shell only outside one. None but
    // demo is handled by Execute; whoever reads the commands must act on the others.
    if (inShell) {
        named("help", "list the commands (COMMAND --help tells one)");
        named("quit", "end the session and close the port");
    } else {
        named("demo", "calibrate, then sweep both axes through a pattern");
        named("shell", "keep one session and read commands line by line from standard input");
    }
}

int Execute(const Request& request, Session& session, const Output& output)
{
    // Lives for the length of this call and is passed to the handlers by reference. The units
    // follow --deg, so handlers convert without looking at the flag again.
    const Run run{session, output, request, session.Controller(), Units{request.degrees}};
    const std::string& command = request.command;
    int status = 1;
    // Point has no handler of its own: it calls Move with pan first and tilt second, the order in
    // which Move and ReadAngles read a pair.
    if (command == "info")
        status = Info(run);
    else if (command == "get")
        status = Get(run);
    else if (command == "move")
        status = MoveOne(run);
    else if (command == "point")
        status = Move(run, {{'p', run.units.ToRadians(request.value)}, {'t', run.units.ToRadians(request.tilt)}},
                      request.wait);
    else if (command == "speed")
        status = Speed(run);
    else if (command == "mode")
        status = Mode(run);
    else if (command == "wait")
        status = Wait(run);
    else if (command == "halt")
        status = Halt(run);
    else if (command == "jog")
        status = Jog(run);
    else if (command == "scan")
        status = Scan(run);
    else if (command == "demo")
        status = Demo(run);
    else
        return Fail(run, {"bad_request", "unknown command '" + command + "'"});
    // A signal during a command that did not move the head: it ends after it.
    if (status < 128 && stop_signals::Pending() != 0 && !output.shell)
        return SignalStatus();
    // A status of 128 or more already tells of a signal and is kept. In a shell session the
    // command's own status is returned even with a signal pending, so the session's loop can
    // decide what to do.
    return status;
}

}  // namespace kirvane_tool
