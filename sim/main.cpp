// SPDX-License-Identifier: MIT
// kirvane-sim: serves a simulated pan-tilt unit on a pseudo-terminal, and
// with --camera the picture of a camera on its head over HTTP.
#include "camera_server.hpp"
#include "simulated_unit.hpp"
#include "simulator_options.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

// Turns the command line into settings, starts the unit and, if asked, a camera server that looks
// from its head, announces both and waits until it is time to stop. Bad usage ends with status 2
// before anything starts, a failed start with 1. The order matters: the stop signals are blocked
// before a thread exists, the camera comes after the unit whose angles it reads, and the
// announcement comes after both.
int main(int argc, char** argv)
{
    kirvane_sim::SimulatorOptions options;
    CLI::App app{"kirvane-sim: a simulated pan-tilt unit on a pseudo-terminal.\n"
                 "Prints the device path on its first line once the unit is ready (with --camera, the camera's\n"
                 "address on the second), then serves until SIGINT, SIGTERM or SIGHUP (or, with --once, until the\n"
                 "controller leaves)."};
    app.footer("Readiness: the path on standard output, the --link and the line on --ready-fd all appear only once\n"
               "the unit serves, so a script may wait for any of them, e.g.\n"
               "  path=$(kirvane-sim --ready-fd 3 3>&1 >/dev/null &)   # returns once the unit is ready\n"
               "With --camera, the camera's address (http://HOST:PORT/) follows the path on its own line, on\n"
               "standard output and on --ready-fd alike, once the camera serves too.\n"
               "Exit status: 0, 1 when the unit or its camera cannot be started, 2 for bad usage.");
    app.set_version_flag("--version", KIRVANE_VERSION);
    kirvane_sim::AddSimulatorOptions(app, options, true);

    // The program's alone: `kirvane --simulate` serves no camera.
    std::string cameraText;
    kirvane_sim::CameraGeometry geometry;
    kirvane_sim::CameraServerSettings camera;
    auto* group = app.add_option_group("Camera");
    auto* cameraOption =
        group
            ->add_option("--camera", cameraText,
                         "serve the picture of a camera on the head over HTTP (/snapshot, /stream): "
                         "WIDTHxHEIGHT:HFOV:VFOV, pixels and full fields of view in degrees, e.g. 640x360:60:34")
            ->check(CLI::Validator(
                [](std::string& text) {
                    // Parsed here only to check the text, so that a bad one counts as bad usage;
                    // the geometry in use is parsed from the same text once the unit is up.
                    kirvane_sim::CameraGeometry parsed;
                    std::string error;
                    return kirvane_sim::ParseCameraGeometry(text, parsed, error) ? std::string() : error;
                },
                "WxH:H:V"));
    group
        ->add_option("--camera-listen", camera.listen,
                     "the camera's HOST:PORT (port 0: any free one; the address is printed)")
        ->capture_default_str()
        ->needs(cameraOption)
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string host, error;
                int port = 0;
                return kirvane_sim::ParseListenAddress(text, host, port, error) ? std::string() : error;
            },
            "HOST:PORT"));
    group->add_option("--camera-rate", camera.rateHz, "the stream's frames per second")
        ->capture_default_str()
        ->needs(cameraOption)
        ->check(CLI::Range(0.1, 60.0));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version as parse errors too, with exit code 0. Its other
        // codes are folded into 2, which leaves 1 to mean a failed start.
        return app.exit(error) == 0 ? 0 : 2;
    }

    // Wait for a signal in this thread; the unit's thread blocks them all.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // Threads made later inherit this mask. A blocked signal stays pending for sigtimedwait below
    // instead of ending the process before the destructors have removed the link.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<kirvane_sim::SimulatedUnit> unit;
    std::unique_ptr<kirvane_sim::CameraServer> server;
    try {
        options.OpenLog();
        unit = std::make_unique<kirvane_sim::SimulatedUnit>(options.settings);
        if (!cameraText.empty()) {
            std::string error;
            kirvane_sim::ParseCameraGeometry(cameraText, geometry, error);
            // The lambda refers to the unit itself, not to the pointer, so the unit must outlive
            // the server.
            kirvane_sim::SimulatedUnit& head = *unit;
            const auto angles = [&head] {
                const kirvane_sim::HeadAngles now = head.Angles();
                return kirvane_sim::Direction{now.pan, now.tilt};
            };
            try {
                server = std::make_unique<kirvane_sim::CameraServer>(geometry, angles, camera);
            } catch (const std::exception& failure) {
                throw std::runtime_error(std::string("camera: ") + failure.what());
            }
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "kirvane-sim: %s\n", failure.what());
        return 1;
    }
    std::string ready = unit->Path() + "\n";
    if (server)
        ready += server->Url() + "\n";
    std::fputs(ready.c_str(), stdout);
    // Standard output into a pipe is fully buffered: without the flush a waiting script would see
    // nothing while the loop below runs.
    std::fflush(stdout);
    if (options.readyFd >= 0) {
        const std::string& line = ready;
        if (write(options.readyFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::perror("kirvane-sim: --ready-fd");
        // A reader such as $(...) returns only at end of file, which needs this end closed.
        close(options.readyFd);
    }

    const timespec tick{0, 50 * 1000 * 1000};
    // With a timeout of 0, Wait only looks. The pause comes from sigtimedwait, which gives a
    // signal's number, or -1 after 50 ms.
    while (!unit->Wait(options.once, 0)) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
    }
    // After the unit is gone the angle source would refer to a destroyed object, so the server
    // goes first.
    server.reset();
    unit.reset();
    return 0;
}
