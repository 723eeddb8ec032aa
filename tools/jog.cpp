// SPDX-License-Identifier: MIT
#include "jog.hpp"

#include "answer_text.hpp"
#include "stop_signals.hpp"

#include <chrono>

namespace kirvane_tool {
using Clock = std::chrono::steady_clock;

// Drives one axis at a given speed through the Head interface, then answers with the time it ran
// and the position it holds. The range check comes before any motion command. After a successful
// Turn the order is pause, halt, read, so the answer gives where the head holds once stopped.
int Jog(Head& head, const CommandLine& commandLine, const Output& output)
{
    const Units units{commandLine.degrees};
    const char axis = commandLine.axis;
    const double radians = units.ToRadians(commandLine.speed);
    const auto fail = [&](const Problem& problem) {
        return Report(output, commandLine.command, problem, head.Lines());
    };
    if (!head.SpeedInRange(axis, radians)) {
        double lowest = 0;
        double highest = 0;
        head.SpeedRange(axis, lowest, highest);
        return fail({"out_of_range", SpeedOutOfRange(axis, radians, lowest, highest, units)});
    }
    const auto start = Clock::now();
    Problem problem;
    if (!head.Turn(axis, radians, problem))
        return fail(problem);
    // The result of Pause is not used: cut short or not, the halt below still follows.
    head.Pause(std::chrono::duration<double>(commandLine.duration));
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();
    if (!head.Halt("the unit did not stop: it may still be moving in velocity mode", problem))
        return fail(problem);
    float pan = 0;
    float tilt = 0;
    if (!HeldPositions(head, pan, tilt, problem))
        return fail(problem);
    Answer(output, shapes::Jog(axis, shapes::Angle(radians), ran, PairInSteps(head, pan, tilt)),
           JoggedText(axis, radians, ran, axis == 't' ? tilt : pan, units));
    // A pending stop signal decides the exit status even though the answer has gone out.
    return stop_signals::Pending() != 0 ? stop_signals::ExitStatus() : 0;
}

}  // namespace kirvane_tool
