// SPDX-License-Identifier: MIT
// kirvane-sim: serves a simulated pan-tilt unit on a pseudo-terminal.
#include "simulated_unit.hpp"
#include "simulator_options.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    kirvane_sim::SimulatorOptions options;
    CLI::App app{"kirvane-sim: a simulated pan-tilt unit on a pseudo-terminal.\n"
                 "Prints the device path on its first line once the unit is ready, then serves until SIGINT, SIGTERM\n"
                 "or SIGHUP (or, with --once, until the controller leaves)."};
    app.footer("Readiness: the path on standard output, the --link and the line on --ready-fd all appear only once\n"
               "the unit serves, so a script may wait for any of them, e.g.\n"
               "  path=$(kirvane-sim --ready-fd 3 3>&1 >/dev/null &)   # returns once the unit is ready\n"
               "Exit status: 0, 1 when the unit cannot be started, 2 for bad usage.");
    app.set_version_flag("--version", KIRVANE_VERSION);
    kirvane_sim::AddSimulatorOptions(app, options, true);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    // Wait for a signal in this thread; the unit's thread blocks them all.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<kirvane_sim::SimulatedUnit> unit;
    try {
        options.OpenLog();
        unit = std::make_unique<kirvane_sim::SimulatedUnit>(options.settings);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kirvane-sim: %s\n", failure.what());
        return 1;
    }
    std::printf("%s\n", unit->Path().c_str());
    std::fflush(stdout);
    if (options.readyFd >= 0) {
        const std::string line = unit->Path() + "\n";
        if (write(options.readyFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::perror("kirvane-sim: --ready-fd");
        close(options.readyFd);
    }

    const timespec tick{0, 50 * 1000 * 1000};
    while (!unit->Wait(options.once, 0)) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
    }
    unit.reset();
    return 0;
}
