// SPDX-License-Identifier: MIT
// The kirvane tool's session on its own unit, real or simulated: the
// controller, the library's failure lines of the current call, and what a
// failure means for the user.
#ifndef KIRVANE_TOOLS_SESSION_HPP
#define KIRVANE_TOOLS_SESSION_HPP

#include "problem.hpp"
#include "simulated_unit.hpp"
#include "simulator_options.hpp"

#include <kirvane/kirvane.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kirvane_tool {

class Session {
public:
    // Opens the unit on `device`, or a simulated one started with
    // `simulatorOptions` (kirvane-sim's options) when `simulate`, at `baud`.
    // On failure returns false with `problem` saying why; a busy device
    // while kirvaned's socket is there suggests --server.
    bool Connect(const std::string& device, bool simulate, const std::string& simulatorOptions, int baud,
                 Problem& problem);

    Kirvane::Kirvane& Controller() { return *controller_; }
    const std::string& Device() const { return device_; }
    bool Simulated() const { return simulated_ != nullptr; }

    // Whether the library's lines also go to standard error as they come
    // (a single call), or only into the answer (a shell session, the daemon).
    void EchoLines(bool echo) { echo_ = echo; }

    // Starts a call to the library: failure lines from here on belong to it.
    void BeginCall();
    // The library's lines since BeginCall, each without its "\n".
    const std::vector<std::string>& Lines() const { return lines_; }

    // What the last library call ran into, as the user should hear it:
    // the unit disconnected, did not answer, answered nonsense, or else
    // `otherwise` (a refusal or a stall, told in the caller's terms).
    Problem Cause(const std::string& otherwise) const;
    // The controller closed, or the device is gone: nothing more can be done.
    bool Lost() const;

private:
    static void KeepLine(void* context, const char* line);

    std::string device_;
    int baud_ = 9600;
    bool echo_ = true;
    std::unique_ptr<kirvane_sim::SimulatorOptions> simulatorOptions_;  // outlives the unit: it holds its log
    std::unique_ptr<kirvane_sim::SimulatedUnit> simulated_;
    std::unique_ptr<Kirvane::Kirvane> controller_;
    std::vector<std::string> lines_;
};

}  // namespace kirvane_tool

#endif
