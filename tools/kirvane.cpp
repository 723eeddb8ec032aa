// kirvane: command-line control of a pan-tilt unit, real or simulated.
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Parses a command line, connects to a serial or simulated unit and carries out one subcommand on
// it. Connect fills a Session that main keeps until exit, and the command helpers borrow its
// controller by reference. Angles and speeds travel as radians; degrees are converted at the
// edges, on input in main and on output when text is formatted. Helpers signal failure by
// returning false, and main turns that into an exit status of 1, while a wrong command line gives
// 2.
constexpr double Pi = 3.141592653589793;
constexpr double DegreesPerRadian = 180.0 / Pi;

// The tool's own line after the library's: what it was doing.
void Fail(const std::string& message)
{
    std::fprintf(stderr, "kirvane: %s\n", message.c_str());
}

// Any letter other than 't' counts as pan, so callers must pass a letter that has been through
// AxisLetter or is fixed in the code.
const char* AxisName(char axis)
{
    return axis == 't' ? "tilt" : "pan";
}

// Accepts pan, p, tilt or t and leaves the axis letter.
const CLI::Validator AxisLetter = CLI::Validator(
    [](std::string& value) -> std::string {
        // The validator rewrites its argument in place, so "tilt" becomes "t" before CLI11
        // converts the text to the char variable behind the option.
        if (value == "pan" || value == "p")
            value = "p";
        else if (value == "tilt" || value == "t")
            value = "t";
        else
            return "unknown axis '" + value + "' (use pan, p, tilt or t)";
        // To CLI11 an empty result means the value is accepted; a non-empty one is the error
        // message.
        return {};
    },
    "AXIS", "AxisLetter");

const CLI::Validator FiniteNumber = CLI::Validator(
    [](std::string& value) -> std::string {
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        // The emptiness test is needed because strtod on "" leaves `end` at the terminator, which
        // would pass for a full parse. "12abc" fails on the leftover 'a', and "nan" or "1e999"
        // parse completely but fail the finiteness test.
        if (value.empty() || *end != '\0' || !std::isfinite(number))
            return "'" + value + "' is not a finite number";
        return {};
    },
    "NUMBER", "FiniteNumber");

// Why the controller could not open `path`, from the tool's own try.
std::string OpenFailureReason(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the controlling terminal of this process.
    const int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port < 0) {
        // errno is copied at once, since the later calls to stat and getgrgid may overwrite it.
        const int error = errno;
        if (error == ENOENT)
            return "no such device (is the adapter plugged in?)";
        if (error == EACCES) {
            struct stat status {};
            // The hint needs the group that owns the device file. When stat fails or the group id
            // has no entry, `owner` is null and the message stays a plain "permission denied".
            const group* owner = stat(path.c_str(), &status) == 0 ? getgrgid(status.st_gid) : nullptr;
            return owner ? std::string("permission denied (join the group '") + owner->gr_name +
                               "': sudo usermod -aG " + owner->gr_name + " $USER, then log in again)"
                         : std::string("permission denied");
        }
        if (error == EBUSY)
            return "device busy (another program has it open)";
        return std::strerror(error);
    }
    // The non-blocking flock fails at once when another open of the same device holds the lock. A
    // lock gained here is released by the close that follows, so the probe leaves nothing held.
    const bool locked = flock(port, LOCK_EX | LOCK_NB) != 0;
    close(port);
    if (locked)
        return "device busy (another program has it open)";
    // Reached when the path could be opened and locked, which leaves the unit itself as the reason
    // for the failure.
    return "the unit did not come up";
}

// The order of the members matters: they are destroyed in reverse, so the controller goes before
// the simulated unit whose path it was opened on. `simulated` stays null for a real device.
struct Session {
    std::string device;
    std::unique_ptr<kirvane_sim::SimulatedUnit> simulated;
    std::unique_ptr<Kirvane::Kirvane> controller;
};

// Fills the session and returns true once the controller is open. On failure the message is
// already printed, so the caller just exits.
bool Connect(Session& session, std::string device, bool simulate, int baud)
{
    if (simulate) {
        try {
            kirvane_sim::Settings settings;
            settings.resetMs = 300;
            session.simulated = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
        } catch (const std::exception& failure) {
            // Starting the simulated unit can throw, and the exception is turned into the same
            // false result as a failed connection.
            Fail(std::string("cannot start the simulated unit: ") + failure.what());
            return false;
        }
        // The simulated unit supplies its own path, and from here on both cases connect in the
        // same way.
        device = session.simulated->Path();
    }
    session.device = device;
    session.controller = std::make_unique<Kirvane::Kirvane>(device.c_str(), baud);
    // The constructor has no return value to test, so IsOpen is what tells whether the connection
    // succeeded.
    if (session.controller->IsOpen())
        return true;
    Fail("could not connect to the unit on " + device + ": " + OpenFailureReason(device));
    return false;
}

bool IsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

// Formats radians as signed degrees with three decimals in a field of at least eight characters,
// so successive progress lines keep their columns: pi/2 gives " +90.000°".
std::string Degrees(double radians)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+8.3f°", radians * DegreesPerRadian);
    return text;
}

// A one-line picture of where an axis points inside its range.
std::string Gauge(double angle, double minimum, double maximum, double target)
{
    constexpr int Width = 41;
    std::string bar(Width, '-');
    auto column = [&](double value) {
        // The share of the range becomes a column from 0 to 40. In a range of -2 to 2, the value 1
        // has share 0.75 and lands in column 30. Values outside the range are clamped to the ends,
        // and an empty or reversed range puts everything in the middle, at column 20.
        const double share = maximum > minimum ? (value - minimum) / (maximum - minimum) : 0.5;
        return static_cast<size_t>(std::lround(std::fmin(std::fmax(share, 0.0), 1.0) * (Width - 1)));
    };
    // Later marks overwrite earlier ones: the axis 'o' wins over the target '+', which wins over
    // the zero mark '|'. On arrival the target is therefore hidden under the 'o'.
    bar[column(0.0)] = '|';
    bar[column(target)] = '+';
    bar[column(angle)] = 'o';
    return "[" + bar + "]";
}

// Moves an axis; on a terminal with `wait`, shows live progress while the
// unit travels, then lets the library's blocking call confirm arrival.
bool Move(Kirvane::Kirvane& controller, char axis, double angle, bool wait)
{
    // Without a terminal there is no live line to draw, so a waiting move is left entirely to the
    // library's blocking call and gets one plain line at the end.
    if (!wait || !IsTerminal()) {
        if (!controller.SetPosition(axis, static_cast<float>(angle), wait))
            return false;
        if (wait)
            std::printf("%-4s at %s\n", AxisName(axis), Degrees(controller.GetPosition(axis)).c_str());
        else
            std::printf("%-4s moving to %s\n", AxisName(axis), Degrees(angle).c_str());
        return true;
    }
    const float resolution = controller.GetResolution(axis);
    // Limits come in steps, and the resolution in radians per step turns them into the angles
    // Gauge works with.
    const double minimum = controller.GetLimit(axis, 'n') * static_cast<double>(resolution);
    const double maximum = controller.GetLimit(axis, 'x') * static_cast<double>(resolution);
    // Sent without waiting, so that the loop below can poll and draw while the axis travels.
    if (!controller.SetPosition(axis, static_cast<float>(angle), false))
        return false;
    // The target is cut to a whole step, while readings are rounded to the nearest. At 0.003 rad
    // per step a target of 0.5 rad gives 166.67, so step 166, and a reading of 0.498 rad rounds to
    // 166 and counts as arrived.
    const auto targetSteps = static_cast<long>(static_cast<float>(angle) / resolution);
    // No finite reading equals this start value, so the first one counts as a change and restarts
    // the clock.
    double last = HUGE_VAL;
    auto lastChange = std::chrono::steady_clock::now();
    for (;;) {
        const float now = controller.GetPosition(axis);
        // The carriage return and the erase code redraw the same line, so no remains of a longer
        // text stay behind. There is no newline, hence the explicit flush.
        std::printf("\r\033[K%-4s %s %s -> %s", AxisName(axis), Gauge(now, minimum, maximum, angle).c_str(),
                    Degrees(now).c_str(), Degrees(angle).c_str());
        std::fflush(stdout);
        // A reading of -1.0f is taken as a failed read. It ends the drawing just as arrival does,
        // and the blocking call after the loop settles the result.
        if (now == -1.0f || std::lround(now / resolution) == targetSteps)
            break;
        if (now != last) {
            last = now;
            // The 500 ms run from the last change in position, not from the start of the move, so
            // a long journey is not cut off while readings keep changing.
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(500)) {
            break;  // the library decides whether it is stalled
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The same target is sent again, this time waiting, and its result is what Move returns. The
    // loop above affects the display, not the verdict.
    const bool arrived = controller.SetPosition(axis, static_cast<float>(angle), true);
    std::printf("\r\033[K%-4s %s %s%s\n", AxisName(axis),
                Gauge(controller.GetPosition(axis), minimum, maximum, angle).c_str(),
                Degrees(controller.GetPosition(axis)).c_str(), arrived ? "" : " (stopped)");
    return arrived;
}

// The figures of one axis as the controller gives them: radians per step, then limits in whole
// steps and steps per second.
struct AxisInfo {
    float resolution;
    int minPosition, maxPosition, minSpeed, maxSpeed;
};

AxisInfo ReadAxisInfo(Kirvane::Kirvane& controller, char axis)
{
    // The values fill AxisInfo by position, so this order must match its fields: 'n' and 'x' are
    // the lowest and highest position, 'l' and 'u' the lowest and highest speed.
    return {controller.GetResolution(axis), controller.GetLimit(axis, 'n'), controller.GetLimit(axis, 'x'),
            controller.GetLimit(axis, 'l'), controller.GetLimit(axis, 'u')};
}

// Reads all the figures before printing, then writes either one JSON object on a single line or a
// block of text per axis. Radians are steps times resolution, and degrees follow from those.
void PrintInfo(Kirvane::Kirvane& controller, bool json)
{
    const AxisInfo axes[2] = {ReadAxisInfo(controller, 'p'), ReadAxisInfo(controller, 't')};
    const char mode = controller.GetMode();
    const char* modeName = mode == 'i' ? "position" : mode == 'v' ? "velocity" : "unknown";
    if (json) {
        std::printf("{");
        for (int i = 0; i < 2; ++i) {
            const AxisInfo& a = axes[i];
            const double r = a.resolution;
            // Each axis object ends with a comma and a space, which is valid because the "mode"
            // member always follows the loop.
            std::printf("\"%s\": {\"resolution_rad\": %.9g, \"resolution_deg\": %.9g, "
                        "\"position_min_steps\": %d, \"position_max_steps\": %d, "
                        "\"position_min_rad\": %.9g, \"position_max_rad\": %.9g, "
                        "\"position_min_deg\": %.6g, \"position_max_deg\": %.6g, "
                        "\"speed_min_steps\": %d, \"speed_max_steps\": %d, "
                        "\"speed_min_rad\": %.9g, \"speed_max_rad\": %.9g, "
                        "\"speed_min_deg\": %.6g, \"speed_max_deg\": %.6g}, ",
                        i == 0 ? "pan" : "tilt", r, r * DegreesPerRadian, a.minPosition, a.maxPosition,
                        a.minPosition * r, a.maxPosition * r, a.minPosition * r * DegreesPerRadian,
                        a.maxPosition * r * DegreesPerRadian, a.minSpeed, a.maxSpeed, a.minSpeed * r, a.maxSpeed * r,
                        a.minSpeed * r * DegreesPerRadian, a.maxSpeed * r * DegreesPerRadian);
        }
        // A mode other than 'i' or 'v' becomes an empty string in the JSON, where the text form
        // shows '?' and "unknown".
        std::printf("\"mode\": \"%s\"}\n", mode == 'i' || mode == 'v' ? std::string(1, mode).c_str() : "");
        return;
    }
    for (int i = 0; i < 2; ++i) {
        const AxisInfo& a = axes[i];
        const double r = a.resolution;
        std::printf("%s\n", i == 0 ? "pan" : "tilt");
        std::printf("  resolution  %.9g rad/step  (%.6g°/step)\n", r, r * DegreesPerRadian);
        std::printf("  position    %d .. %d steps  (%.4f .. %.4f rad, %.2f° .. %.2f°)\n", a.minPosition, a.maxPosition,
                    a.minPosition * r, a.maxPosition * r, a.minPosition * r * DegreesPerRadian,
                    a.maxPosition * r * DegreesPerRadian);
        std::printf("  speed       %d .. %d steps/s  (%.4f .. %.4f rad/s, %.2f° .. %.2f°/s)\n", a.minSpeed,
                    a.maxSpeed, a.minSpeed * r, a.maxSpeed * r, a.minSpeed * r * DegreesPerRadian,
                    a.maxSpeed * r * DegreesPerRadian);
    }
    std::printf("mode          %c (%s)\n", mode == 'i' || mode == 'v' ? mode : '?', modeName);
}

bool PrintAxis(Kirvane::Kirvane& controller, char axis, bool json)
{
    const float position = controller.GetPosition(axis);
    const float speed = controller.GetSpeed(axis);
    // A failed read of either value prints nothing, so standard output never carries half an
    // answer; main writes the error line.
    if (position == -1.0f || speed == -1.0f)
        return false;
    const double r = controller.GetResolution(axis);
    // The position is turned back into whole steps by rounding: 0.5 rad at 0.001 rad per step
    // prints as 500, even when the division comes out a little below.
    const long steps = std::lround(position / r);
    if (json)
        std::printf("{\"axis\": \"%s\", \"position_steps\": %ld, \"position_rad\": %.9g, \"position_deg\": %.6g, "
                    "\"speed_rad\": %.9g, \"speed_deg\": %.6g}\n",
                    AxisName(axis), steps, static_cast<double>(position), position * DegreesPerRadian,
                    static_cast<double>(speed), speed * DegreesPerRadian);
    else
        std::printf("%s position %ld steps, %.6f rad (%.3f°); speed %.6f rad/s (%.3f°/s)\n", AxisName(axis), steps,
                    static_cast<double>(position), position * DegreesPerRadian, static_cast<double>(speed),
                    speed * DegreesPerRadian);
    return true;
}

bool Demo(Kirvane::Kirvane& controller, const Session& session)
{
    // For a simulated unit the device shown is the path Connect took from it.
    std::printf("Unit on %s%s is up.\n", session.device.c_str(), session.simulated ? " (simulated)" : "");
    std::printf("Calibrated: pan %.4f°/step, tilt %.4f°/step\n", controller.GetResolution('p') * DegreesPerRadian,
                controller.GetResolution('t') * DegreesPerRadian);
    struct Step {
        char axis;
        double degrees;
    };
    // Targets are absolute angles in degrees, one axis at a time, and the last two bring both axes
    // back to zero.
    static const Step pattern[] = {{'p', -60}, {'t', -25}, {'p', 60}, {'t', 25}, {'p', 0}, {'t', 0}};
    for (const Step& step : pattern) {
        // Each step waits for arrival before the next is sent, and the first failure ends the
        // demo. -60 degrees goes out as about -1.047 rad.
        if (!Move(controller, step.axis, step.degrees / DegreesPerRadian, true)) {
            Fail(std::string("demo: moving the ") + AxisName(step.axis) + " axis failed");
            return false;
        }
    }
    std::printf("Demo done: the head points straight ahead.\n");
    return true;
}

}  // namespace

// Runs in a fixed order: declare options, parse, connect, run the chosen subcommand. Usage errors
// end before any unit is opened.
int main(int argc, char** argv)
{
    // CLI11 keeps references to these option variables and writes to them during parse, so they
    // must stay alive until then.
    std::string device;
    bool simulate = false;
    int baud = 9600;
    bool json = false;

    CLI::App app{"kirvane: drive a pan-tilt unit over a serial line (or a simulated one)."};
    app.set_help_all_flag("--help-all", "help for every command");
    auto* deviceOption = app.add_option("--device", device, "serial device of the unit, e.g. /dev/ttyUSB0");
    auto* simulateOption = app.add_flag("--simulate", simulate, "start a simulated unit and drive that");
    // Giving both options is a parse error, while giving neither is caught by hand after parsing.
    deviceOption->excludes(simulateOption);
    app.add_option("--baud", baud, "line rate")
        ->capture_default_str()
        ->check(CLI::IsMember({0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400}));
    app.add_flag("--json", json, "machine-readable output for info and get");
    app.require_subcommand(1);

    auto* info = app.add_subcommand("info", "resolution, limits and move mode of both axes");
    auto* get = app.add_subcommand("get", "position and speed of one axis");
    char getAxis = 'p';
    // Attached with transform rather than check because AxisLetter changes the text; "pan" could
    // not be stored in a char as it stands.
    get->add_option("axis", getAxis, "pan|p|tilt|t")->required()->transform(AxisLetter);

    auto* move = app.add_subcommand("move", "point an axis at an angle (radians, or degrees with --deg)");
    char moveAxis = 'p';
    double moveAngle = 0;
    bool moveDegrees = false;
    bool moveWait = false;
    move->add_option("axis", moveAxis, "pan|p|tilt|t")->required()->transform(AxisLetter);
    // A negative angle is a normal value here; the range is left to the controller, which knows
    // the limits of the axis.
    move->add_option("angle", moveAngle, "target angle")->required()->check(FiniteNumber);
    move->add_flag("--deg", moveDegrees, "the angle is in degrees");
    move->add_flag("--wait", moveWait, "wait until the axis arrives");

    auto* speed = app.add_subcommand("speed", "set an axis's speed (radians/s, or degrees/s with --deg)");
    char speedAxis = 'p';
    double speedValue = 0;
    bool speedDegrees = false;
    speed->add_option("axis", speedAxis, "pan|p|tilt|t")->required()->transform(AxisLetter);
    speed->add_option("speed", speedValue, "signed speed")->required()->check(FiniteNumber);
    speed->add_flag("--deg", speedDegrees, "the speed is in degrees per second");

    auto* mode = app.add_subcommand("mode", "set the move mode: i (position) or v (velocity)");
    char modeLetter = 'i';
    mode->add_option("mode", modeLetter, "i|v")->required()->check(CLI::IsMember({'i', 'v'}));

    auto* demo = app.add_subcommand("demo", "calibrate, then sweep both axes through a pattern");

    try {
        app.parse(argc, argv);
        // Checked after parse rather than with a required option, since either of the two will do.
        // A help request throws from parse itself, so it works without a device.
        if (!simulate && device.empty())
            throw CLI::RequiredError("--device or --simulate");
    } catch (const CLI::ParseError& error) {
        // CLI11's exit prints the help or the error and returns 0 for help. Its various error
        // codes are folded into 2, which keeps usage errors apart from the 1 of a failed command.
        return app.exit(error) == 0 ? 0 : 2;
    }

    Session session;
    if (!Connect(session, device, simulate, baud))
        return 1;
    // Borrowed from the session, which stays in scope until main returns.
    Kirvane::Kirvane& controller = *session.controller;

    bool ok = true;
    // require_subcommand(1) lets exactly one subcommand through, so the order of these branches
    // does not matter.
    if (info->parsed()) {
        PrintInfo(controller, json);
    } else if (get->parsed()) {
        ok = PrintAxis(controller, getAxis, json);
        if (!ok)
            Fail(std::string("reading the ") + AxisName(getAxis) + " axis failed");
    } else if (move->parsed()) {
        // Without --deg the angle is taken as radians. With it, 90 becomes about 1.571.
        const double radians = moveDegrees ? moveAngle / DegreesPerRadian : moveAngle;
        ok = Move(controller, moveAxis, radians, moveWait);
        if (!ok)
            Fail(std::string("moving the ") + AxisName(moveAxis) + " axis failed");
    } else if (speed->parsed()) {
        const double radians = speedDegrees ? speedValue / DegreesPerRadian : speedValue;
        ok = controller.SetSpeed(speedAxis, static_cast<float>(radians));
        if (!ok)
            Fail(std::string("setting the ") + AxisName(speedAxis) + " speed failed");
    } else if (mode->parsed()) {
        ok = controller.SetMode(modeLetter);
        if (!ok)
            Fail("setting the move mode failed");
    } else if (demo->parsed()) {
        // Demo reports a failed step itself, naming the axis, so no further message is added here.
        ok = Demo(controller, session);
    }
    return ok ? 0 : 1;
}
