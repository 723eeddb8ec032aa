// kirvane: command-line control of a pan-tilt unit, real or simulated.
#include "commands.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::string device;
    bool simulate = false;
    int baud = 9600;
    bool json = false;

    CLI::App app{"kirvane: drive a pan-tilt unit over a serial line (or a simulated one)."};
    app.footer("Each call opens the unit afresh: it is calibrated and put in position mode, so state such as the\n"
               "move mode does not carry from one call to the next. `kirvane shell` keeps one session, and its\n"
               "state, for many commands. Exit status: 0, 1 on failure, 2 for bad usage, 130 after Ctrl-C.");
    app.set_version_flag("--version", KIRVANE_VERSION);
    app.set_help_all_flag("--help-all", "help for every command");
    auto* deviceOption = app.add_option("--device", device, "serial device of the unit, e.g. /dev/ttyUSB0");
    auto* simulateOption = app.add_flag("--simulate", simulate, "start a simulated unit and drive that");
    deviceOption->excludes(simulateOption);
    app.add_option("--baud", baud, "line rate")
        ->capture_default_str()
        ->check(CLI::IsMember({0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400}));
    app.add_flag("--json", json, "machine-readable answers, one JSON object per line");

    kirvane_tool::Request request;
    kirvane_tool::AddCommands(app, request, false);
    try {
        app.parse(argc, argv);
        if (!simulate && device.empty())
            throw CLI::RequiredError("--device or --simulate");
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }

    kirvane_tool::Session session;
    if (!session.Connect(device, simulate, baud))
        return 1;
    kirvane_tool::Output output;
    output.json = json;
    output.interactive = isatty(STDOUT_FILENO) == 1;
    if (request.command == "shell")
        return kirvane_tool::RunShell(session, output);
    return kirvane_tool::Execute(request, session, output);
}
