// SPDX-License-Identifier: MIT
// kirvane: command-line control of a pan-tilt unit, real or simulated.
#include "command_line.hpp"
#include "local_commands.hpp"
#include "output.hpp"
#include "json_shapes.hpp"
#include "panel.hpp"
#include "remote.hpp"
#include "shell.hpp"
#include "stop_signals.hpp"
#include "token_file.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// The rates --baud takes: the library's own.
static std::vector<int> AcceptedBaudRates()
{
    int count = 0;
    const int* rates = Kirvane::Kirvane::AcceptedBaudRates(count);
    return std::vector<int>(rates, rates + count);
}

// A word where a command belongs: named, with the closest command. Returns 2.
static int UnknownCommand(CLI::App& app, const std::string& name)
{
    // With a filter that accepts everything, get_subcommands lists the commands the app knows;
    // called without one, as main does, it lists those that were parsed.
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        names.push_back(command->get_name());
    const std::string closest = kirvane_tool::ClosestName(name, names);
    // The temporary string behind c_str() lives until fprintf returns. When there is no closest
    // name, the line points to --help instead.
    std::fprintf(stderr, "kirvane: unknown command \"%s\"%s\n", name.c_str(),
                 closest.empty() ? "; see kirvane --help" : ("; did you mean \"" + closest + "\"?").c_str());
    return 2;
}

// What `kirvane --help` tells after the options.
static constexpr const char* Footer =
    "Each call opens the unit afresh: it is calibrated and put in position mode, so state such as the\n"
    "move mode does not carry from one call to the next. `kirvane shell` keeps one session, and its\n"
    "state, for many commands.\n"
    "SIGINT, SIGTERM and SIGHUP halt a head that a command has moving, then end the tool.\n"
    "--server ADDRESS runs info, get, point, move, speed, mode i, halt, wait, jog, scan and shell\n"
    "through kirvaned, and `watch` prints its position stream.\n"
    "Environment: KIRVANE_DEVICE, the device when neither --device nor --simulate is given;\n"
    "KIRVANE_SOCKET, kirvaned's socket a busy device's message suggests (/run/kirvane/kirvaned.sock).\n"
    "Exit status: 0; 1 on failure (a scan: also when a point's command failed); 2 for bad usage;\n"
    "128 plus the signal's number after SIGINT (130), SIGTERM (143) or SIGHUP (129).";

// --server and the options that go with it; returns --server.
static CLI::Option* AddServerOptions(CLI::App& app, kirvane_tool::ServerOptions& server)
{
    CLI::Option* serverOption = app.add_option("--server", server.address,
                                               "run the command through kirvaned at ADDRESS: its Unix socket's path, "
                                               "or HOST:PORT")
                                    ->type_name("ADDRESS");
    // needs() makes parsing fail when one of these options comes without --server, so that is bad
    // usage (status 2) and not silently ignored.
    app.add_option("--token-file", server.tokenFile, "with --server: the daemon's token, for one that asks for it")
        ->needs(serverOption)
        ->type_name("FILE");
    app.add_option("--unit", server.unit, "with --server: the daemon's unit (default: its only one)")
        ->needs(serverOption)
        ->type_name("NAME");
    app.add_option("--priority", server.priority, "with --server: the lease's priority for a moving command")
        ->needs(serverOption)
        ->capture_default_str()
        ->check(CLI::Range(-1000, 1000));
    return serverOption;
}

// The unit could not be opened: the tool's line and, with --json, the error
// object.
static void ReportUnopened(const std::string& command, const kirvane_tool::Problem& problem,
                           const std::vector<std::string>& lines, bool json)
{
    std::fprintf(stderr, "kirvane: %s\n", problem.message.c_str());
    // The object goes to standard output and the line above to standard error, so a program that
    // reads standard output sees nothing but JSON.
    if (json)
        kirvane_tool::Print(
            kirvane_tool::shapes::Dump(kirvane_tool::shapes::Error(command, problem.code, problem.message, lines)));
}

// Parses first and then takes one of three ways out: panel, which needs only a socket; the daemon,
// for --server and watch; or a unit opened here, for the rest. The order matters: panel and the
// daemon's commands return before a device is looked for, so they run with no --device and no
// KIRVANE_DEVICE set.
int main(int argc, char** argv)
{
    std::string device;
    std::string simulatorOptions;
    int baud = 9600;
    bool json = false;

    CLI::App app{"kirvane: drive a pan-tilt unit over a serial line (or a simulated one)."};
    app.footer(Footer);
    app.set_version_flag("--version", KIRVANE_VERSION);
    app.set_help_all_flag("--help-all", "help for every command");
    auto* deviceOption =
        app.add_option("--device", device, "serial device of the unit, e.g. /dev/ttyUSB0 (default: $KIRVANE_DEVICE)");
    auto* simulateOption =
        app.add_option("--simulate", simulatorOptions,
                       "start a simulated unit and drive that; kirvane-sim's options may follow after '=', "
                       "e.g. --simulate='--pace --latency-ms 16'")
            ->expected(0, 1)
            ->type_name("[=OPTIONS]");
    deviceOption->excludes(simulateOption);
    app.add_option("--baud", baud, "line rate")->capture_default_str()->check(CLI::IsMember(AcceptedBaudRates()));
    app.add_flag("--json", json, "machine-readable answers, one JSON object per line");
    kirvane_tool::ServerOptions server;
    CLI::Option* serverOption = AddServerOptions(app, server);
    serverOption->excludes(deviceOption)->excludes(simulateOption);
    kirvane_tool::CommandLine commandLine;
    kirvane_tool::AddCommands(app, commandLine, false);
    CLI::App* watch = app.add_subcommand("watch", "with --server: print the daemon's position stream until Ctrl-C");
    // Callbacks run inside app.parse, so commandLine.command is set by the time the parsing lambda
    // below returns; the captured commandLine must outlive that parse.
    watch->callback([&commandLine] { commandLine.command = "watch"; });
    watch->add_option("--rate", server.watchRate, "updates a second (0.1 to 1000)")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    std::string panelSocket = kirvane_tool::SystemSocket;
    CLI::App* panel = app.add_subcommand("panel", "print the web panel's address with its token, as kirvaned's "
                                                  "Unix socket and the token file beside it tell");
    panel->callback([&commandLine] { commandLine.command = "panel"; });
    auto* panelServer = panel->add_option("--server", panelSocket, "kirvaned's Unix socket")
                            ->capture_default_str()
                            ->type_name("SOCKET");
    // The lambda either returns whether a simulator was asked for or ends the process, so the code
    // after it can count on parsed options.
    const bool simulate = [&] {
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            // For "kirvane pont 10 0" no command was parsed and the first leftover word is pont,
            // so it gets the closest-name hint. A leftover that starts with '-' is an unknown
            // option and is left to CLI11's own message.
            if (app.get_subcommands().empty() && !app.remaining().empty() && app.remaining()[0][0] != '-')
                std::exit(UnknownCommand(app, app.remaining()[0]));
            // CLI11 throws for --help and --version too, with exit code 0. Its other codes are
            // folded into the 2 that stands for bad usage.
            std::exit(app.exit(error) == 0 ? 0 : 2);
        }
        // The count tells, not the string: a bare --simulate is allowed and brings no options.
        return simulateOption->count() > 0;
    }();
    // panel has a --server of its own, and that one wins: "--server A panel" asks A, "--server A
    // panel --server B" asks B, and with neither it is the default socket.
    if (commandLine.command == "panel")
        return kirvane_tool::ShowPanel(panelServer->count() == 0 && serverOption->count() > 0 ? server.address
                                                                                              : panelSocket);
    if (serverOption->count() > 0 || commandLine.command == "watch") {
        // watch comes here even without --server, to be refused with its reason; otherwise an
        // empty string means that kirvaned serves the command.
        const std::string refusal = serverOption->count() == 0
                                        ? "watch needs --server ADDRESS: it prints kirvaned's stream"
                                        : kirvane_tool::NotServedRemotely(commandLine);
        if (!refusal.empty()) {
            std::fprintf(stderr, "kirvane: %s\n", refusal.c_str());
            return 2;
        }
        // The default action of these signals ends the process at once, so they are taken over
        // before the connection is made and a command can be sent.
        kirvane_tool::stop_signals::Install();
        kirvane_tool::Output output;
        output.json = json;
        return kirvane_tool::ExecuteRemotely(commandLine, server, output);
    }
    // The environment is asked only when neither option named a unit; an empty value there counts
    // as unset.
    if (!simulate && device.empty()) {
        const char* fromEnvironment = std::getenv("KIRVANE_DEVICE");
        device = fromEnvironment != nullptr ? fromEnvironment : "";
        if (device.empty())
            return app.exit(CLI::RequiredError("--device or --simulate (or KIRVANE_DEVICE)")) == 0 ? 0 : 2;
    }

    kirvane_tool::stop_signals::Install();
    kirvane_tool::Session session;
    kirvane_tool::Problem problem;
    if (!session.Connect(device, simulate, simulatorOptions, baud, problem)) {
        ReportUnopened(commandLine.command, problem, session.Lines(), json);
        // bad_request from a simulated unit counts as bad usage (2); the same code for a real
        // device, or another code, is a failure (1).
        return problem.code == "bad_request" && simulate ? 2 : 1;
    }
    kirvane_tool::Output output;
    output.json = json;
    // Progress is for a person at a terminal; in a pipe or a file it would mix with the answers.
    output.interactive = isatty(STDOUT_FILENO) == 1;
    if (commandLine.command == "shell")
        return kirvane_tool::RunShell(session, output);
    return kirvane_tool::Execute(commandLine, session, output);
}
