// kirvane-sim: serves a simulated pan-tilt unit on a pseudo-terminal.
#include "simulated_unit.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

void AddAxisOptions(CLI::App& app, const std::string& axis, kirvane_sim::AxisSettings& settings)
{
    app.add_option("--" + axis + "-resolution", settings.resolutionArcSeconds, axis + " resolution, arc-seconds per step")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--" + axis + "-min", settings.minPosition, "lowest " + axis + " position, steps")->capture_default_str();
    app.add_option("--" + axis + "-max", settings.maxPosition, "highest " + axis + " position, steps")->capture_default_str();
    app.add_option("--" + axis + "-min-speed", settings.minSpeed, "lowest " + axis + " speed, steps/s")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    app.add_option("--" + axis + "-max-speed", settings.maxSpeed, "highest " + axis + " speed, steps/s")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--" + axis + "-speed", settings.speed, "initial " + axis + " travel speed, steps/s")
        ->capture_default_str()->check(CLI::PositiveNumber);
}

}  // namespace

int main(int argc, char** argv)
{
    kirvane_sim::Settings settings;
    std::string logPath;
    bool once = false;
    bool shortForm = false;

    CLI::App app{"kirvane-sim: a simulated pan-tilt unit on a pseudo-terminal.\n"
                 "Prints the device path on its first line, then serves until killed."};
    app.add_option("--link", settings.linkPath, "also make a symlink to the device at this path");
    app.add_flag("--once", once, "exit when the controller closes the port after using it");
    app.add_option("--log", logPath, "log every command and reply to FILE ('-' for standard error)");
    app.add_flag("--short-form", shortForm, "start in the short reply form instead of echoing and sentences");
    app.add_flag("--implausible-until-reset", settings.implausibleUntilReset,
                 "report position limits of 0 until the unit is reset");
    app.add_option("--reset-ms", settings.resetMs, "how long a reset runs the axes")->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--latency-ms", settings.latencyMs,
                   "hold output up to this long before it reaches the controller, as a USB-serial adapter's "
                   "latency timer does (typically 16, or 1 when tuned)")
        ->capture_default_str()->check(CLI::Range(0, 1000));
    AddAxisOptions(app, "pan", settings.pan);
    AddAxisOptions(app, "tilt", settings.tilt);

    kirvane_sim::Faults& faults = settings.faults;
    auto* group = app.add_option_group("Faults");
    group->add_flag("--silent", faults.silent, "never answer");
    group->add_option("--delay-ms", faults.delayMs, "answer this many milliseconds late")->check(CLI::NonNegativeNumber);
    group->add_flag("--refuse", faults.refuseAll, "refuse every command");
    group->add_flag("--garbage", faults.garbage, "answer with lines of noise");
    group->add_flag("--overlong", faults.overlong, "answer with lines over 1000 bytes long");
    group->add_flag("--wrong-reset-ack", faults.wrongResetAcknowledgement, "acknowledge a reset wrongly");
    group->add_flag("--reset-ack-stops-half-way", faults.resetAcknowledgementStopsHalfWay,
                    "send half the reset acknowledgement, then nothing");
    group->add_option("--stall", faults.stalledAxis, "this axis (p or t) accepts targets but never moves")
        ->check(CLI::IsMember({'p', 't'}));
    group->add_option("--hang-up-after", faults.hangUpAfter, "hang up once N commands are answered")
        ->check(CLI::NonNegativeNumber);
    group->add_flag("--hang-up-mid-exchange", faults.hangUpMidExchange,
                    "with --hang-up-after: hang up on the next command instead of answering it");
    group->add_flag("--pace", faults.pace,
                    "take the line's wire time both ways: commands arrive and replies leave byte by byte at its baud rate");
    group->add_option("--fault-every", faults.faultEvery, "apply the reply faults to every Nth command only")
        ->capture_default_str()->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    settings.longFormAtStart = !shortForm;
    std::FILE* log = nullptr;
    if (logPath == "-") {
        settings.log = stderr;
    } else if (!logPath.empty()) {
        log = std::fopen(logPath.c_str(), "a");
        if (log == nullptr) {
            std::fprintf(stderr, "kirvane-sim: cannot open log %s: %s\n", logPath.c_str(), std::strerror(errno));
            return 1;
        }
        settings.log = log;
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
        unit = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kirvane-sim: %s\n", failure.what());
        return 1;
    }
    std::printf("%s\n", unit->Path().c_str());
    std::fflush(stdout);

    const timespec tick{0, 50 * 1000 * 1000};
    while (!unit->Wait(once, 0)) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
    }
    unit.reset();
    if (log != nullptr)
        std::fclose(log);
    return 0;
}
