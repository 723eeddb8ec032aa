// SPDX-License-Identifier: MIT
#include "local_commands.hpp"

#include "answer_text.hpp"
#include "head.hpp"
#include "jog.hpp"
#include "json_shapes.hpp"
#include "scan.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace kirvane_tool {
namespace {

using Clock = std::chrono::steady_clock;
using shapes::Json;

// The slice of a wait between looks at the signals and the progress.
constexpr int WaitSliceMs = 100;

// Carries out one parsed command on an open session and turns the outcome into an answer and an
// exit status. Execute fills a Run and picks a command function, which talks to the controller and
// ends in Answer or Fail. Moves and waits go through AwaitArrival, which notices stop signals
// between short slices; Interrupted then halts the head. LocalHead lends the same unit to Scan and
// Jog. Run holds references apart from its units, so it must not outlive the command.
struct Run {
    Session& session;
    const Output& output;
    const CommandLine& commandLine;
    Kirvane::Kirvane& controller;
    Units units;
};

// Reports the problem under the command's name with the session's lines, and returns the status
// Report gives, so commands can write "return Fail(...)".
int Fail(const Run& run, const Problem& problem)
{
    return Report(run.output, run.commandLine.command, problem, run.session.Lines());
}

// The session's Cause decides the problem from what happened in the latest call; `otherwise` is
// the text the command offers for it. It must therefore run before another BeginCall.
int FailWith(const Run& run, const std::string& otherwise)
{
    return Fail(run, run.session.Cause(otherwise));
}

// --- positions ---

Json PairInSteps(const Kirvane::Kirvane& controller, double pan, double tilt)
{
    // Each angle is paired with the resolution of its own axis, because the two may differ.
    return shapes::Pair(shapes::AngleInSteps(pan, controller.GetResolution('p')),
                        shapes::AngleInSteps(tilt, controller.GetResolution('t')));
}

// Stops both axes where they are; false when the unit did not take it.
bool HaltHead(const Run& run)
{
    // Begins a new session call, so a caller that still wants the cause of an earlier failure has
    // to take it before halting.
    run.session.BeginCall();
    return run.controller.Halt();
}

// Where the head holds after a halt (below: head.hpp's, over a LocalHead).
// False when the unit did not report it.
bool HeldPositions(const Run& run, float& pan, float& tilt);

// A command cut short by a stop signal: the head halted, and the answer says
// where it holds. Returns 128 plus the signal's number.
int Interrupted(const Run& run, const std::string& what)
{
    // The halt goes first and the position is read only when it was taken, so the message does not
    // give a resting place for a head that may still be moving.
    const bool halted = HaltHead(run);
    float pan = 0;
    float tilt = 0;
    const bool read = halted && HeldPositions(run, pan, tilt);
    std::string message = what + " interrupted";
    if (!halted)
        message += "; the unit did not take the halt: " + run.session.Cause("it refused").message;
    else if (read)
        message += "; " + HoldsAtText(pan, tilt, run.units);
    Fail(run, {"interrupted", message});
    // The status from Fail is dropped in favour of the signal's own.
    return stop_signals::ExitStatus();
}

// A one-line picture of where an axis points inside its range.
std::string Gauge(double angle, double minimum, double maximum, double target)
{
    constexpr int Width = 41;
    std::string bar(Width, '-');
    auto column = [&](double value) {
        // In a range of -1 to 3, zero has share 0.25 and lands in column 10 of 0 to 40. Clamping
        // keeps the index inside the bar, and a range without width uses the middle.
        const double share = maximum > minimum ? (value - minimum) / (maximum - minimum) : 0.5;
        return static_cast<size_t>(std::lround(std::fmin(std::fmax(share, 0.0), 1.0) * (Width - 1)));
    };
    // The order of drawing decides which mark shows when columns coincide: the axis covers the
    // target, and the target covers zero.
    bar[column(0.0)] = '|';
    bar[column(target)] = '+';
    bar[column(angle)] = 'o';
    return "[" + bar + "]";
}

// Reads just the axes that have targets, in the order of `targets`, which must not be empty. Two
// targets mean pan first and tilt second; with one, angles[1] is left untouched.
bool ReadAngles(Kirvane::Kirvane& controller, const std::vector<AxisAngle>& targets, double angles[2])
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
    // The controller's -1.0f marks a failed read and converts exactly to double, so the comparison
    // holds.
    return angles[0] != -1.0;
}

// Live progress while the head travels, a line per axis, redrawn in place.
class Progress {
public:
    // Keeps references to both arguments, so the run and the targets must outlive the object.
    Progress(const Run& run, const std::vector<AxisAngle>& targets) : run_(run), targets_(targets) {}
    // Clearing on destruction removes the drawing before whatever is printed next, as long as the
    // object's scope ends first.
    ~Progress() { Clear(); }

    void Draw()
    {
        double angles[2];
        // A failed read skips this frame and leaves the previous picture; AwaitArrival judges
        // failures by its own calls.
        if (!ReadAngles(run_.controller, targets_, angles))
            return;
        // The last line is drawn without a newline, so the cursor rests on it. Going up one line
        // fewer than there are targets returns to the first: one line up for two axes, none for
        // one.
        if (drawn_)
            for (size_t i = 1; i < targets_.size(); ++i)
                std::printf("\033[1A");
        for (size_t i = 0; i < targets_.size(); ++i) {
            double minimum = 0;
            double maximum = 0;
            PositionRange(run_.controller, targets_[i].axis, minimum, maximum);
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
        // If nothing was drawn, nothing may be erased, or lines belonging to other output would be
        // lost.
        if (!drawn_)
            return;
        std::printf("\r\033[K");
        // Erases from the bottom upwards, leaving the cursor at the start of what was the first
        // progress line.
        for (size_t i = 1; i < targets_.size(); ++i)
            std::printf("\033[1A\r\033[K");
        std::fflush(stdout);
    }

    const Run& run_;
    const std::vector<AxisAngle>& targets_;
    bool drawn_ = false;
};

// There and Failed come from the controller's wait, Stopped from a pending stop signal, and
// TimedOut from the caller's own limit rather than from one slice running out.
enum class Arrival { There, Failed, Stopped, TimedOut };

// Waits for the targets in slices, so that a stop signal is seen within one
// and progress can be drawn; `timeout` bounds it when not negative.
Arrival AwaitArrival(const Run& run, Progress* progress, double timeoutSeconds = -1)
{
    const auto start = Clock::now();
    for (;;) {
        // Looked at before each slice, so a signal that is already pending ends the wait without
        // another call to the unit.
        if (stop_signals::Pending() != 0)
            return Arrival::Stopped;
        int slice = WaitSliceMs;
        if (timeoutSeconds >= 0) {
            const double left = timeoutSeconds - std::chrono::duration<double>(Clock::now() - start).count();
            // A timeout of 0 ends here on the first pass, before the unit is asked anything.
            if (left <= 0)
                return Arrival::TimedOut;
            // The last slice shrinks to what is left: 0.25 s is waited as about 100, 100 and 50
            // ms. Rounding up keeps a remainder of 0.4 ms from becoming a slice of 0.
            slice = std::min(slice, static_cast<int>(std::ceil(left * 1000)));
        }
        run.session.BeginCall();
        if (run.controller.WaitForArrival(slice))
            return Arrival::There;
        const Kirvane::Failure failure = run.controller.LastFailure();
        // A false result is harmless when just the slice ran out: the library says TimedOut, or it
        // names no failure and the session has no lines. Anything else, or a lost session, ends
        // the wait as Failed.
        const bool sliceRanOut =
            failure == Kirvane::Failure::TimedOut || (failure == Kirvane::Failure::None && run.session.Lines().empty());
        if (!sliceRanOut || run.session.Lost())
            return Arrival::Failed;
        if (progress != nullptr)
            progress->Draw();
    }
}

// Joins the targets for messages in the units of the run, in the form "pan to A, tilt to B".
std::string TargetsText(const Run& run, const std::vector<AxisAngle>& targets)
{
    std::string where;
    for (const AxisAngle& target : targets)
        where +=
            std::string(where.empty() ? "" : ", ") + AxisName(target.axis) + " to " + run.units.Angle(target.radians);
    return where;
}

// Points one or both axes; with `wait`, until they are there. A refused
// command, an axis out of range and an axis that stalls each say so; a stop
// signal on the way halts the head.
int Move(const Run& run, const std::vector<AxisAngle>& targets, bool wait)
{
    Kirvane::Kirvane& controller = run.controller;
    run.session.BeginCall();
    // Two targets go out in one call and are taken as pan, then tilt, whatever their axis letters
    // say. The library is told not to wait, since AwaitArrival does that in slices.
    const bool sent = targets.size() == 2
                          ? controller.SetPositions(static_cast<float>(targets[0].radians),
                                                    static_cast<float>(targets[1].radians), false)
                          : controller.SetPosition(targets[0].axis, static_cast<float>(targets[0].radians), false);
    if (!sent) {
        // The range is examined after a refusal, to explain it. Both axes are checked, so a
        // command with two bad angles names both; if neither is outside, the session's cause is
        // used.
        std::string outside;
        for (const AxisAngle& target : targets)
            if (!controller.IsPositionInRange(target.axis, static_cast<float>(target.radians)))
                outside +=
                    (outside.empty() ? "" : "; ") + OutOfRange(controller, target.axis, target.radians, run.units);
        if (!outside.empty())
            return Fail(run, {"out_of_range", outside});
        return FailWith(run, "the unit refused to move " + TargetsText(run, targets));
    }
    Json target = Json::object();
    for (const AxisAngle& each : targets)
        target[shapes::AxisKey(each.axis)] = shapes::Angle(each.radians);
    // Without waiting there is no reached position to report, so the answer carries the target and
    // an empty optional.
    if (!wait) {
        Answer(run.output, shapes::Move(target, std::nullopt), MovingToText(targets));
        return 0;
    }
    // Declared outside the inner block so that it survives it. The block ends the life of the
    // progress display, which erases its lines before an answer or error is printed.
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
        // Trouble on the line is reported as it is. Other causes lead to reading the positions, to
        // find out which axis fell short.
        const Problem cause = run.session.Cause("");
        if (cause.code == "disconnected" || cause.code == "no_reply" || cause.code == "garbled")
            return Fail(run, cause);
        if (!ReadAngles(controller, targets, angles))
            return FailWith(run, "the unit did not report the axes' positions");
        std::string message;
        for (size_t i = 0; i < targets.size(); ++i) {
            const char axis = targets[i].axis;
            const float resolution = controller.GetResolution(axis);
            // Compares whole steps, the reading rounded and the target truncated. At 0.003 rad per
            // step a target of 0.5 rad is step 166, so an axis read at 0.45 rad, step 150, is
            // named as stalled.
            if (std::llround(angles[i] / resolution) !=
                static_cast<long long>(static_cast<float>(targets[i].radians) / resolution))
                message += std::string(message.empty() ? "" : "; ") + "the " + AxisName(axis) + " axis stalled at " +
                           run.units.Angle(angles[i]) + " on its way to " + run.units.Angle(targets[i].radians);
        }
        // When each axis reads as being on its target step, no axis can be named and the general
        // text is used.
        return Fail(run, {"stalled", message.empty() ? "an axis stalled on its way" : message});
    }
    // Reads the positions afresh, so the answer gives where the axes are rather than where they
    // were sent.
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
    const bool known = mode == 'i' || mode == 'v';
    // An unknown mode is passed to the JSON as 0, while the text form further down gets the letter
    // as it was read.
    const Json object =
        shapes::Info(shapes::AxisInfo(controller, 'p'), shapes::AxisInfo(controller, 't'), known ? mode : 0);
    if (run.output.json) {
        Print(shapes::Dump(object));
        return 0;
    }
    // Collects the figures of one axis in the order of AxisFigures: resolution, lowest and highest
    // position, lowest and highest speed.
    const auto figures = [&controller](char axis) {
        const auto limit = [&](char kind) { return controller.GetCalibratedLimit(axis, kind); };
        return AxisFigures{controller.GetResolution(axis), limit('n'), limit('x'), limit('l'), limit('u')};
    };
    Print(InfoAnswerText(figures('p'), figures('t'), mode, run.output.shell));
    return 0;
}

// The step count is the angle divided by the resolution and rounded: 0.5 rad at 0.001 rad per step
// gives 500.
std::string AxisPositionText(const Run& run, char axis, double position)
{
    return PositionText(axis, std::llround(position / run.controller.GetResolution(axis)), position, run.units);
}

int Get(const Run& run)
{
    Kirvane::Kirvane& controller = run.controller;
    run.session.BeginCall();
    // Axis 0 means that none was named. Both positions are then read in one call and no speed is
    // reported.
    if (run.commandLine.axis == 0) {
        float pan = 0;
        float tilt = 0;
        if (!controller.GetPositions(pan, tilt))
            return FailWith(run, "the unit's answer to the position queries was not understood");
        Answer(run.output, shapes::Position(PairInSteps(controller, pan, tilt)),
               AxisPositionText(run, 'p', pan) + "; " + AxisPositionText(run, 't', tilt));
        return 0;
    }
    const char axis = run.commandLine.axis;
    const float position = controller.GetPosition(axis);
    // The speed is not asked for once the position has failed, so the later query cannot hide the
    // cause of the first failure.
    const float speed = position == -1.0f ? -1.0f : controller.GetSpeed(axis);
    if (position == -1.0f || speed == -1.0f)
        return FailWith(run, std::string("the unit's answer about the ") + AxisName(axis) + " axis was not understood");
    Answer(run.output,
           shapes::Axis(axis, shapes::AngleInSteps(position, controller.GetResolution(axis)), shapes::Angle(speed)),
           AxisPositionText(run, axis, position) + SpeedText(speed, run.units));
    return 0;
}

int MoveOne(const Run& run)
{
    double radians = run.units.ToRadians(run.commandLine.angle);
    // A relative move is made absolute from a fresh reading: at 0.2 rad, a step of 10 degrees
    // (0.1745 rad) gives a target of 0.3745 rad. Move then deals with a sum that falls outside the
    // range.
    if (run.commandLine.relative) {
        run.session.BeginCall();
        const float now = run.controller.GetPosition(run.commandLine.axis);
        if (now == -1.0f)
            return FailWith(run, std::string("the unit did not report where the ") + AxisName(run.commandLine.axis) +
                                     " axis is");
        radians += now;
    }
    return Move(run, {{run.commandLine.axis, radians}}, run.commandLine.wait);
}

int Speed(const Run& run)
{
    const char axis = run.commandLine.axis;
    const double radians = run.units.ToRadians(run.commandLine.speed);
    run.session.BeginCall();
    if (!run.controller.SetSpeed(axis, static_cast<float>(radians))) {
        // As with moves, the unit is asked first and the range serves to explain a refusal, so the
        // message names the limits when they are the reason.
        if (!run.controller.IsSpeedInRange(axis, static_cast<float>(radians)))
            return Fail(run, {"out_of_range", SpeedOutOfRange(run.controller, axis, radians, run.units)});
        return FailWith(run, std::string("the unit refused the ") + AxisName(axis) + " speed " +
                                 run.units.Angle(radians) + "/s");
    }
    Answer(run.output, shapes::Speed(shapes::OneAxis(axis, shapes::Angle(radians))),
           SpeedSetText(axis, radians, run.units));
    return 0;
}

int Mode(const Run& run)
{
    const char mode = run.commandLine.mode;
    run.session.BeginCall();
    // The letter goes to the controller unchecked here, and a refusal becomes the error.
    if (!run.controller.SetMode(mode))
        return FailWith(run, std::string("the unit refused mode ") + mode);
    Answer(run.output, shapes::Mode(mode), ModeText(mode));
    return 0;
}

int Halt(const Run& run)
{
    // The halt must be taken before the position is read, because the answer promises where the
    // head holds.
    if (!HaltHead(run))
        return FailWith(run, "the unit did not take the halt");
    float pan = 0;
    float tilt = 0;
    if (!HeldPositions(run, pan, tilt))
        return FailWith(run, "the unit did not report where it holds");
    Answer(run.output, shapes::Halt(PairInSteps(run.controller, pan, tilt)), HaltedText(pan, tilt));
    return 0;
}

// Shared ending of both kinds of wait. It reads the positions in a new session call, so an earlier
// slice has no bearing on its error.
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

int TimedOut(const Run& run)
{
    // Running out of time just ends the wait: no halt is sent, and the axes go on as they were.
    return Fail(run, {"timed_out", "the axes were still moving after " + PlainNumber(run.commandLine.timeout) + " s"});
}

// In a shell session: until the targets commanded earlier in the session are
// reached. A single call knows no targets, so it waits until both axes have
// stopped: their positions unchanged over a few polls.
int Wait(const Run& run)
{
    if (run.output.shell) {
        // A negative timeout leaves the wait unbounded. Failed is the one outcome that leaves the
        // switch, and it is reported as a stall unless the session knows better.
        switch (AwaitArrival(run, nullptr, run.commandLine.timeout)) {
        case Arrival::There:
            return AnswerArrived(run);
        case Arrival::Stopped:
            return Interrupted(run, "the wait");
        case Arrival::TimedOut:
            return TimedOut(run);
        case Arrival::Failed:
            break;
        }
        return FailWith(run, "an axis stalled on its way to its target");
    }
    const auto start = Clock::now();
    // NaN compares unequal to everything, so the first poll counts as a change and cannot pass for
    // standstill.
    float last[2] = {NAN, NAN};
    for (int unchanged = 0; unchanged < Kirvane::StallPolls;) {
        float now[2] = {0, 0};
        run.session.BeginCall();
        if (!run.controller.GetPositions(now[0], now[1]))
            return FailWith(run, "the unit did not report the axes' positions");
        // Counts consecutive polls in which both axes kept their exact reading; movement of either
        // one starts the count again. If StallPolls were 3, four equal readings in a row would be
        // needed, since the first has nothing to match.
        unchanged = now[0] == last[0] && now[1] == last[1] ? unchanged + 1 : 0;
        last[0] = now[0];
        last[1] = now[1];
        // Leaves before the time is checked, so a head found at rest on the last poll counts as
        // arrived rather than timed out.
        if (unchanged == Kirvane::StallPolls)
            break;
        // A negative timeout disables the limit. With 0 the wait gives up on the first poll that
        // does not complete the count.
        if (run.commandLine.timeout >= 0 &&
            std::chrono::duration<double>(Clock::now() - start).count() >= run.commandLine.timeout)
            return TimedOut(run);
        // The sleep sets the pace of the polls and returns false when a stop signal cuts it short.
        if (!stop_signals::Sleep(std::chrono::milliseconds(WaitSliceMs)))
            return Interrupted(run, "the wait");
    }
    return AnswerArrived(run);
}

// The tool's own unit as a head for the scan and the jog.
class LocalHead : public Head {
public:
    // Adapts the run's controller to the Head interface, so Scan and Jog work without knowing it.
    // It borrows the run, which must outlive it.
    explicit LocalHead(const Run& run) : run_(run), controller_(run.controller) {}

    double Resolution(char axis) const override { return controller_.GetResolution(axis); }
    void PositionRange(char axis, double& minimum, double& maximum) const override
    {
        // The qualified name is needed because the member function hides the free function of the
        // same name.
        kirvane_tool::PositionRange(controller_, axis, minimum, maximum);
    }
    void SpeedRange(char axis, double& lowest, double& highest) const override
    {
        // Limits are kept in steps per second and become radians per second through the axis
        // resolution.
        lowest = controller_.GetCalibratedLimit(axis, 'l') * Resolution(axis);
        highest = controller_.GetCalibratedLimit(axis, 'u') * Resolution(axis);
    }
    bool PositionInRange(char axis, double radians) const override
    {
        // Narrowed to float as the set commands do, so the check and the command judge the same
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
        run_.session.BeginCall();
        // Sends both axes without waiting, then waits with neither a progress display nor a time
        // limit.
        if (!controller_.SetPositions(static_cast<float>(pan), static_cast<float>(tilt), false)) {
            problem = run_.session.Cause("the unit refused the " + where);
            return Reached::Failed;
        }
        const Arrival arrival = AwaitArrival(run_, nullptr);
        // On a stop signal the head is not halted here and `problem` stays unset; the caller
        // learns of it from the result.
        if (arrival == Arrival::Stopped)
            return Reached::Stopped;
        if (arrival == Arrival::There)
            return Reached::There;
        // The cause is taken before the halt, since HaltHead begins another session call.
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
        // Velocity mode has to be accepted before the speed is sent. If it is refused, nothing was
        // set in motion and no halt follows.
        if (!controller_.SetMode('v')) {
            problem = run_.session.Cause("the unit refused velocity mode");
            return false;
        }
        if (controller_.SetSpeed(axis, static_cast<float>(radians)))
            return true;
        // By now the unit is in velocity mode, so a refused speed is followed by a halt, after its
        // cause has been saved.
        problem = run_.session.Cause(std::string("the unit refused the ") + AxisName(axis) + " speed");
        HaltHead(run_);
        return false;
    }

    bool Halt(const std::string& refused, Problem& problem) override
    {
        if (HaltHead(run_))
            return true;
        // The caller supplies the wording, because it knows what a failed halt means for its
        // command.
        problem = run_.session.Cause(refused);
        return false;
    }

    bool Pause(std::chrono::duration<double> duration) override { return stop_signals::Sleep(duration); }
    // The local unit needs nothing done here, so this reports success and leaves the problem
    // untouched.
    bool KeepUp(Problem&) override { return true; }

private:
    const Run& run_;
    Kirvane::Kirvane& controller_;
};

bool HeldPositions(const Run& run, float& pan, float& tilt)
{
    // Wraps the run in a temporary head to reach the overload that takes a Head. Its problem is
    // dropped; callers that report a failure build their message from the session's cause.
    LocalHead head(run);
    Problem ignored;
    return HeldPositions(head, pan, tilt, ignored);
}

int ScanLocally(const Run& run)
{
    // The head lives on the stack for just this call, and the scan's exit status is passed on
    // unchanged.
    LocalHead head(run);
    return Scan(head, run.commandLine, run.output);
}

int JogLocally(const Run& run)
{
    LocalHead head(run);
    return Jog(head, run.commandLine, run.output);
}

// With --json only the moves answer.
int Demo(const Run& run)
{
    const bool text = !run.output.json;
    if (text)
        Print(DemoStartText(run.session.Device(), run.session.Simulated(), run.controller.GetResolution('p'),
                            run.controller.GetResolution('t')));
    // Pan and tilt in degrees, visited in order and ending at zero on both axes.
    static const double pattern[][2] = {{-60, -25}, {60, 25}, {60, -25}, {0, 0}};
    // A second run on the same session that differs in its units, so the moves' error messages
    // speak in degrees whatever the command line chose. The targets are still converted to
    // radians, -60 degrees to about -1.047.
    const Run inDegrees{run.session, run.output, run.commandLine, run.controller, Units{true}};
    for (const auto& point : pattern) {
        const int status =
            Move(inDegrees, {{'p', point[0] / DegreesPerRadian}, {'t', point[1] / DegreesPerRadian}}, true);
        // The first move that does not succeed ends the demo with its own status, including that
        // of a stop signal.
        if (status != 0)
            return status;
    }
    if (text)
        Print(DemoDoneText());
    return 0;
}

}  // namespace

int Execute(const CommandLine& commandLine, Session& session, const Output& output)
{
    // Built on the stack and passed by reference, so the session, output and command line must
    // outlast this call.
    const Run run{session, output, commandLine, session.Controller(), Units{commandLine.degrees}};
    const std::string& command = commandLine.command;
    int status = 1;
    // Names are matched exactly. "point" lists pan before tilt, the order on which Move and
    // ReadAngles rely.
    if (command == "info")
        status = Info(run);
    else if (command == "get")
        status = Get(run);
    else if (command == "move")
        status = MoveOne(run);
    else if (command == "point")
        status = Move(run, {{'p', run.units.ToRadians(commandLine.pan)}, {'t', run.units.ToRadians(commandLine.tilt)}},
                      commandLine.wait);
    else if (command == "speed")
        status = Speed(run);
    else if (command == "mode")
        status = Mode(run);
    else if (command == "wait")
        status = Wait(run);
    else if (command == "halt")
        status = Halt(run);
    else if (command == "jog")
        status = JogLocally(run);
    else if (command == "scan")
        status = ScanLocally(run);
    else if (command == "demo")
        status = Demo(run);
    else
        return Fail(run, {"bad_request", "unknown command '" + command + "'"});
    // A signal during a command that did not move the head: it ends after it.
    if (status < 128 && stop_signals::Pending() != 0 && !output.shell)
        return stop_signals::ExitStatus();
    // In a shell session a pending signal does not replace the command's own status here.
    return status;
}

}  // namespace kirvane_tool
