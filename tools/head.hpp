// SPDX-License-Identifier: MIT
// What a scan and a jog need of the head, so that one loop serves the tool's
// own unit and a unit through kirvaned, with the same output.
#ifndef KIRVANE_TOOLS_HEAD_HPP
#define KIRVANE_TOOLS_HEAD_HPP

#include "json_shapes.hpp"
#include "problem.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kirvane_tool {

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

// Where the head holds after a halt; false, with `problem`, when it did not
// report it.
bool HeldPositions(Head& head, float& pan, float& tilt, Problem& problem);

// Both angles as the JSON pair of angles in steps, at the head's resolutions.
shapes::Json PairInSteps(const Head& head, double pan, double tilt);

}  // namespace kirvane_tool

#endif
