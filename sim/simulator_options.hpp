// SPDX-License-Identifier: MIT
// kirvane-sim's options, defined once for the program and for
// `kirvane --simulate='OPTIONS'`.
#ifndef KIRVANE_SIM_SIMULATOR_OPTIONS_HPP
#define KIRVANE_SIM_SIMULATOR_OPTIONS_HPP

#include "simulated_unit.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

namespace kirvane_sim {

struct SimulatorOptions {
    Settings settings;
    std::string logPath;  // "-" for standard error
    bool shortForm = false;
    bool once = false;  // the program only
    int readyFd = -1;   // the program only
    std::FILE* ownedLog = nullptr;

    SimulatorOptions() = default;
    SimulatorOptions(const SimulatorOptions&) = delete;
    SimulatorOptions& operator=(const SimulatorOptions&) = delete;
    ~SimulatorOptions();

    // Opens the log that --log names into `settings.log`; throws
    // std::runtime_error when it cannot.
    void OpenLog();
};

// Adds the unit's options to `app`; `program` adds those of kirvane-sim
// itself (--once, --ready-fd).
void AddSimulatorOptions(CLI::App& app, SimulatorOptions& options, bool program);

// Parses `line` ("--pace --latency-ms 16") as the unit's options. False with
// `error` saying why.
bool ParseSimulatorOptions(const std::string& line, SimulatorOptions& options, std::string& error);

}  // namespace kirvane_sim

#endif
