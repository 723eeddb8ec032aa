// SPDX-License-Identifier: MIT
#include "simulator_options.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kirvane_sim {
namespace {

// Registers the simulated unit's command-line options with a CLI11 parser and turns the parsed
// result into the settings that the unit is built from. Most options are bound straight to fields
// of the caller's SimulatorOptions, so that object has to outlive the parse. The same table serves
// a standalone program and a single string of options given to another tool. Parsing only stores
// values: OpenLog has to run afterwards, before the settings are used, to apply the reply form and
// open the log.
void AddAxisOptions(CLI::App& app, const std::string& axis, AxisSettings& settings)
{
    // The upper bound is one full turn per step: 360 degrees times 3600 arc-seconds is 1296000.
    // The lower bound keeps the resolution above zero.
    app.add_option("--" + axis + "-resolution", settings.resolutionArcSeconds,
                   axis + " resolution, arc-seconds per step")
        ->capture_default_str()
        ->check(CLI::Range(1e-6, 1296000.0));
    // No sign check here, since positions run either side of zero: tilt starts out at -900 to 600.
    app.add_option("--" + axis + "-min", settings.minPosition, "lowest " + axis + " position, steps")
        ->capture_default_str();
    app.add_option("--" + axis + "-max", settings.maxPosition, "highest " + axis + " position, steps")
        ->capture_default_str();
    app.add_option("--" + axis + "-min-speed", settings.minSpeed, "lowest " + axis + " speed, steps/s")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--" + axis + "-max-speed", settings.maxSpeed, "highest " + axis + " speed, steps/s")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--" + axis + "-speed", settings.speed, "initial " + axis + " travel speed, steps/s")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

}  // namespace

// Closes only a file that OpenLog opened itself; stderr is never stored in ownedLog. Settings
// copied from here hold the same raw log pointer, so a unit using them must be gone first.
SimulatorOptions::~SimulatorOptions()
{
    if (ownedLog != nullptr)
        std::fclose(ownedLog);
}

void SimulatorOptions::OpenLog()
{
    // The flag is the inverse of the setting, so --short-form has no effect until this runs.
    settings.longFormAtStart = !shortForm;
    if (logPath == "-") {
        settings.log = stderr;
    } else if (!logPath.empty()) {
        // Append mode keeps what earlier runs wrote to the same file.
        ownedLog = std::fopen(logPath.c_str(), "a");
        if (ownedLog == nullptr)
            throw std::runtime_error("cannot open log " + logPath + ": " + std::strerror(errno));
        settings.log = ownedLog;
    }
}

void AddSimulatorOptions(CLI::App& app, SimulatorOptions& options, bool program)
{
    Settings& settings = options.settings;
    app.add_option("--link", settings.linkPath,
                   "also make a symlink to the device at this path, once the unit is ready to serve");
    // With program false these two stay unregistered, so giving --once in an option string is a
    // parse error.
    if (program) {
        app.add_flag("--once", options.once, "exit when the controller closes the port after using it");
        app.add_option("--ready-fd", options.readyFd,
                       "once the unit is ready, write its device path and a newline to this file descriptor, "
                       "then close it")
            ->check(CLI::Range(0, 1 << 20));
    }
    app.add_option("--log", options.logPath, "log every command and reply to FILE ('-' for standard error)");
    app.add_flag("--short-form", options.shortForm, "start in the short reply form instead of echoing and sentences");
    app.add_flag("--implausible-until-reset", settings.implausibleUntilReset,
                 "report position limits of 0 until the unit is reset");
    app.add_option("--reset-ms", settings.resetMs, "how long a reset runs the axes")
        ->capture_default_str()
        ->check(CLI::Range(0, 600000));
    app.add_option("--latency-ms", settings.latencyMs,
                   "hold output up to this long before it reaches the controller, as a USB-serial adapter's "
                   "latency timer does (typically 16, or 1 when tuned)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000));
    AddAxisOptions(app, "pan", settings.pan);
    AddAxisOptions(app, "tilt", settings.tilt);

    Faults& faults = settings.faults;
    auto* group = app.add_option_group("Faults");
    group->add_flag("--silent", faults.silent, "never answer");
    group->add_option("--delay-ms", faults.delayMs, "answer this many milliseconds late")->check(CLI::Range(0, 600000));
    group->add_flag("--refuse", faults.refuseAll, "refuse every command");
    group->add_flag("--garbage", faults.garbage, "answer with lines of noise");
    group->add_flag("--overlong", faults.overlong, "answer with lines over 1000 bytes long");
    group->add_flag("--wrong-reset-ack", faults.wrongResetAcknowledgement, "acknowledge a reset wrongly");
    group->add_flag("--reset-ack-stops-half-way", faults.resetAcknowledgementStopsHalfWay,
                    "send half the reset acknowledgement, then nothing");
    group->add_option("--stall", faults.stalledAxis, "this axis (p or t) accepts targets but never moves")
        ->check(CLI::IsMember({'p', 't'}));
    // The default of -1 means never and can't be typed, as the check starts at 0; leaving the
    // option out keeps it.
    group->add_option("--hang-up-after", faults.hangUpAfter, "hang up once N commands are answered")
        ->check(CLI::NonNegativeNumber);
    group->add_flag("--hang-up-mid-exchange", faults.hangUpMidExchange,
                    "with --hang-up-after: hang up on the next command instead of answering it");
    group->add_flag(
        "--pace", faults.pace,
        "take the line's wire time both ways: commands arrive and replies leave byte by byte at its baud rate");
    group->add_option("--fault-every", faults.faultEvery, "apply the reply faults to every Nth command only")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

// On failure, error is filled and options may already be partly overwritten, so discard them. On
// success, error is left untouched and the log is not yet open.
bool ParseSimulatorOptions(const std::string& line, SimulatorOptions& options, std::string& error)
{
    CLI::App app{"the simulated unit's options"};
    app.name("--simulate");
    AddSimulatorOptions(app, options, false);
    try {
        // False says the line holds no program name, so its first word is read as an option.
        app.parse(line, false);
    } catch (const CLI::CallForHelp&) {
        error = "the options are kirvane-sim's (see kirvane-sim --help)";
        return false;
    } catch (const CLI::ParseError& failure) {
        error = std::string(failure.what()) + " (the options are kirvane-sim's: see kirvane-sim --help)";
        return false;
    }
    return true;
}

}  // namespace kirvane_sim
