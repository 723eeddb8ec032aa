#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kirvane_tool {
namespace {

using Clock = std::chrono::steady_clock;

// Accepts pan, p, tilt or t and leaves the axis letter.
const CLI::Validator AxisLetter = CLI::Validator(
    [](std::string& value) -> std::string {
        if (value == "pan" || value == "p")
            value = "p";
        else if (value == "tilt" || value == "t")
            value = "t";
        else
            return "unknown axis '" + value + "' (use pan, p, tilt or t)";
        return {};
    },
    "AXIS", "AxisLetter");

bool ParseFinite(const std::string& text, double& number)
{
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(number);
}

const CLI::Validator FiniteNumber = CLI::Validator(
    [](std::string& value) -> std::string {
        double number = 0;
        return ParseFinite(value, number) ? std::string() : "'" + value + "' is not a finite number";
    },
    "NUMBER", "FiniteNumber");

bool ParseSpan(const std::string& text, Span& span)
{
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    double count = 0;
    if (!ParseFinite(text.substr(0, first), span.from) ||
        !ParseFinite(text.substr(first + 1, second - first - 1), span.to) ||
        !ParseFinite(text.substr(second + 1), count) || count < 1 || count > 10000 || count != std::floor(count))
        return false;
    span.count = static_cast<int>(count);
    return true;
}

CLI::Option* AddSpan(CLI::App* command, const std::string& name, Span& span, const std::string& help)
{
    return command
        ->add_option_function<std::string>(
            name,
            [&span, name](const std::string& text) {
                if (!ParseSpan(text, span))
                    throw CLI::ValidationError(name, "'" + text + "' is not FROM:TO:COUNT (COUNT a whole number from 1)");
            },
            help)
        ->type_name("FROM:TO:COUNT");
}

// --- answers ---

std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// One answer: a line of text, or a JSON object that says what it is.
void Answer(const Output& output, const std::string& text, const std::string& type, const std::string& fields)
{
    if (output.json)
        std::printf("{\"type\": \"%s\"%s%s}\n", type.c_str(), fields.empty() ? "" : ", ", fields.c_str());
    else
        std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// A failure: the tool's own line after the library's. In a shell session it
// is also the command's one answer.
int Fail(const Output& output, const Request& request, const std::string& message)
{
    if (output.shell)
        AnswerFailure(output, request.command, message);
    else
        std::fprintf(stderr, "kirvane: %s\n", message.c_str());
    return 1;
}

// --- ranges, as the library will judge them ---

bool FitsAxis(Session& session, char axis, double radians)
{
    double minimum = 0;
    double maximum = 0;
    session.PositionRange(axis, minimum, maximum);
    const float resolution = session.Controller().GetResolution(axis);
    const double steps = std::trunc(static_cast<double>(static_cast<float>(radians) / resolution));
    return steps >= std::round(minimum / resolution) && steps <= std::round(maximum / resolution);
}

std::string SpeedOutOfRange(Session& session, char axis, double radians, const Units& units)
{
    Kirvane::Kirvane& controller = session.Controller();
    const double resolution = controller.GetResolution(axis);
    const double lowest = controller.GetLimit(axis, 'l') * resolution;
    const double highest = controller.GetLimit(axis, 'u') * resolution;
    return std::string(AxisName(axis)) + " speed " + units.Angle(radians) + "/s is outside " + units.Angle(lowest) +
           "/s .. " + units.Angle(highest) + "/s (either way)";
}

// --- following a move on the terminal ---

struct AxisTarget {
    char axis;
    double radians;
};

// A one-line picture of where an axis points inside its range.
std::string Gauge(double angle, double minimum, double maximum, double target)
{
    constexpr int Width = 41;
    std::string bar(Width, '-');
    auto column = [&](double value) {
        const double share = maximum > minimum ? (value - minimum) / (maximum - minimum) : 0.5;
        return static_cast<size_t>(std::lround(std::fmin(std::fmax(share, 0.0), 1.0) * (Width - 1)));
    };
    bar[column(0.0)] = '|';
    bar[column(target)] = '+';
    bar[column(angle)] = 'o';
    return "[" + bar + "]";
}

bool ReadAngles(Kirvane::Kirvane& controller, const std::vector<AxisTarget>& targets, double angles[2])
{
    if (targets.size() == 2) {
        float pan = 0;
        float tilt = 0;
        const bool ok = controller.GetPositions(pan, tilt);
        angles[0] = pan;
        angles[1] = tilt;
        return ok;
    }
    angles[0] = controller.GetPosition(targets[0].axis);
    return angles[0] != -1.0;
}

// Shows live progress while the unit travels, a line per axis; the library's
// wait then confirms arrival.
void Follow(Session& session, const std::vector<AxisTarget>& targets)
{
    Kirvane::Kirvane& controller = session.Controller();
    double minimum[2];
    double maximum[2];
    for (size_t i = 0; i < targets.size(); ++i)
        session.PositionRange(targets[i].axis, minimum[i], maximum[i]);
    double last[2] = {HUGE_VAL, HUGE_VAL};
    auto lastChange = Clock::now();
    for (bool first = true;; first = false) {
        double angles[2];
        if (!ReadAngles(controller, targets, angles))
            break;
        if (!first)
            for (size_t i = 1; i < targets.size(); ++i)
                std::printf("\033[1A");
        bool there = true;
        bool moved = false;
        for (size_t i = 0; i < targets.size(); ++i) {
            const AxisTarget& target = targets[i];
            std::printf("\r\033[K%-4s %s %s -> %s%s", AxisName(target.axis),
                        Gauge(angles[i], minimum[i], maximum[i], target.radians).c_str(), Degrees(angles[i]).c_str(),
                        Degrees(target.radians).c_str(), i + 1 < targets.size() ? "\n" : "");
            const float resolution = controller.GetResolution(target.axis);
            there = there && std::llround(angles[i] / resolution) ==
                                 static_cast<long long>(static_cast<float>(target.radians) / resolution);
            moved = moved || angles[i] != last[i];
            last[i] = angles[i];
        }
        std::fflush(stdout);
        if (there)
            break;
        if (moved)
            lastChange = Clock::now();
        else if (Clock::now() - lastChange > std::chrono::milliseconds(500))
            break;  // the library decides whether it is stalled
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::printf("\r\033[K");
    for (size_t i = 1; i < targets.size(); ++i)
        std::printf("\033[1A\r\033[K");
    std::fflush(stdout);
}

std::string PositionsText(const std::vector<AxisTarget>& targets, const double angles[2])
{
    std::string text;
    for (size_t i = 0; i < targets.size(); ++i) {
        char part[64];
        std::snprintf(part, sizeof part, "%s%-4s at %s", i ? ", " : "", AxisName(targets[i].axis),
                      Degrees(angles[i]).c_str());
        text += part;
    }
    return text;
}

// Points one or both axes; with `wait`, until they are there. A refused
// command, an axis out of range and an axis that stalls each say so.
int Move(Session& session, const Output& output, const Request& request, const std::vector<AxisTarget>& targets,
         bool wait)
{
    Kirvane::Kirvane& controller = session.Controller();
    const Units units{request.degrees};
    session.BeginCall();
    const bool sent = targets.size() == 2 ? controller.SetPositions(static_cast<float>(targets[0].radians),
                                                                    static_cast<float>(targets[1].radians), false)
                                          : controller.SetPosition(targets[0].axis,
                                                                   static_cast<float>(targets[0].radians), false);
    if (!sent) {
        if (session.LastLineWasOutOfRange()) {
            std::string message;
            for (const AxisTarget& target : targets)
                if (!FitsAxis(session, target.axis, target.radians))
                    message += (message.empty() ? "" : "; ") + session.OutOfRange(target.axis, target.radians, units);
            return Fail(output, request, message);
        }
        std::string where;
        for (const AxisTarget& target : targets)
            where += std::string(where.empty() ? "" : ", ") + AxisName(target.axis) + " to " + units.Angle(target.radians);
        return Fail(output, request, session.Cause("the unit refused to move " + where));
    }
    if (!wait) {
        std::string text;
        for (const AxisTarget& target : targets)
            text += std::string(text.empty() ? "" : ", ") + AxisName(target.axis) + " moving to " +
                    Degrees(target.radians);
        std::string fields;
        for (const AxisTarget& target : targets)
            fields += std::string(fields.empty() ? "" : ", ") + "\"" + AxisName(target.axis) +
                      "\": {\"target_rad\": " + Number(target.radians) +
                      ", \"target_deg\": " + Number(target.radians * DegreesPerRadian) + "}";
        Answer(output, text, "move", fields + ", \"arrived\": false");
        return 0;
    }
    if (output.interactive)
        Follow(session, targets);
    session.BeginCall();
    const bool arrived = controller.WaitForArrival(-1);
    double angles[2] = {-1, -1};
    const bool read = ReadAngles(controller, targets, angles);
    if (!arrived) {
        if (session.Lost() || !read)
            return Fail(output, request, session.Cause("the unit did not report the axes' positions"));
        std::string message;
        for (size_t i = 0; i < targets.size(); ++i) {
            const float resolution = controller.GetResolution(targets[i].axis);
            if (std::llround(angles[i] / resolution) != static_cast<long long>(static_cast<float>(targets[i].radians) / resolution))
                message += std::string(message.empty() ? "" : "; ") + "the " + AxisName(targets[i].axis) +
                           " axis stalled at " + units.Angle(angles[i]) + " on its way to " +
                           units.Angle(targets[i].radians);
        }
        return Fail(output, request, message.empty() ? "an axis stalled on its way" : message);
    }
    std::string fields;
    for (size_t i = 0; i < targets.size(); ++i)
        fields += std::string(fields.empty() ? "" : ", ") + "\"" + AxisName(targets[i].axis) +
                  "\": {\"target_rad\": " + Number(targets[i].radians) + ", \"position_rad\": " + Number(angles[i]) +
                  ", \"position_deg\": " + Number(angles[i] * DegreesPerRadian) + "}";
    Answer(output, PositionsText(targets, angles), "move", fields + ", \"arrived\": true");
    return 0;
}

// --- the commands ---

struct AxisInfo {
    float resolution;
    int minPosition, maxPosition, minSpeed, maxSpeed;
};

AxisInfo ReadAxisInfo(Kirvane::Kirvane& controller, char axis)
{
    return {controller.GetResolution(axis), controller.GetLimit(axis, 'n'), controller.GetLimit(axis, 'x'),
            controller.GetLimit(axis, 'l'), controller.GetLimit(axis, 'u')};
}

int Info(Session& session, const Output& output)
{
    Kirvane::Kirvane& controller = session.Controller();
    const AxisInfo axes[2] = {ReadAxisInfo(controller, 'p'), ReadAxisInfo(controller, 't')};
    const char mode = controller.GetMode();
    const bool known = mode == 'i' || mode == 'v';
    const char* modeName = mode == 'i' ? "position" : mode == 'v' ? "velocity" : "unknown";
    if (output.json) {
        std::string fields;
        for (int i = 0; i < 2; ++i) {
            const AxisInfo& a = axes[i];
            const double r = a.resolution;
            char text[1024];
            std::snprintf(text, sizeof text,
                          "\"%s\": {\"resolution_rad\": %.9g, \"resolution_deg\": %.9g, "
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
            fields += text;
        }
        Answer(output, "", "info", fields + "\"mode\": \"" + (known ? std::string(1, mode) : "") + "\"");
        return 0;
    }
    if (output.shell) {
        std::string text;
        for (int i = 0; i < 2; ++i) {
            const AxisInfo& a = axes[i];
            const double r = a.resolution * DegreesPerRadian;
            char part[256];
            std::snprintf(part, sizeof part, "%s %.6g°/step, %.2f° .. %.2f°, %.2f .. %.2f°/s; ", i == 0 ? "pan" : "tilt",
                          r, a.minPosition * r, a.maxPosition * r, a.minSpeed * r, a.maxSpeed * r);
            text += part;
        }
        Answer(output, text + "mode " + (known ? std::string(1, mode) : "?") + " (" + modeName + ")", "info", "");
        return 0;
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
    std::printf("mode          %c (%s)\n", known ? mode : '?', modeName);
    return 0;
}

std::string PositionFields(double position, double resolution)
{
    return "\"position_steps\": " + std::to_string(std::llround(position / resolution)) +
           ", \"position_rad\": " + Number(position) + ", \"position_deg\": " + Number(position * DegreesPerRadian);
}

std::string PositionText(char axis, double position, double resolution)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s position %lld steps, %.6f rad (%.3f°)", AxisName(axis),
                  std::llround(position / resolution), position, position * DegreesPerRadian);
    return text;
}

int Get(Session& session, const Output& output, const Request& request)
{
    Kirvane::Kirvane& controller = session.Controller();
    session.BeginCall();
    if (request.axis == 0) {
        float pan = 0;
        float tilt = 0;
        if (!controller.GetPositions(pan, tilt))
            return Fail(output, request, session.Cause("the unit's answer to the position queries was not understood"));
        const double panResolution = controller.GetResolution('p');
        const double tiltResolution = controller.GetResolution('t');
        Answer(output, PositionText('p', pan, panResolution) + "; " + PositionText('t', tilt, tiltResolution),
               "positions",
               "\"pan\": {" + PositionFields(pan, panResolution) + "}, \"tilt\": {" +
                   PositionFields(tilt, tiltResolution) + "}");
        return 0;
    }
    const char axis = request.axis;
    const float position = controller.GetPosition(axis);
    const float speed = position == -1.0f ? -1.0f : controller.GetSpeed(axis);
    if (position == -1.0f || speed == -1.0f)
        return Fail(output, request, session.Cause(std::string("the unit's answer about the ") + AxisName(axis) +
                                                   " axis was not understood"));
    const double resolution = controller.GetResolution(axis);
    char text[64];
    std::snprintf(text, sizeof text, "; speed %.6f rad/s (%.3f°/s)", static_cast<double>(speed),
                  speed * DegreesPerRadian);
    Answer(output, PositionText(axis, position, resolution) + text, "position",
           "\"axis\": \"" + std::string(AxisName(axis)) + "\", " + PositionFields(position, resolution) +
               ", \"speed_rad\": " + Number(speed) + ", \"speed_deg\": " + Number(speed * DegreesPerRadian));
    return 0;
}

int MoveOne(Session& session, const Output& output, const Request& request)
{
    const Units units{request.degrees};
    double radians = units.ToRadians(request.value);
    if (request.relative) {
        session.BeginCall();
        const float now = session.Controller().GetPosition(request.axis);
        if (now == -1.0f)
            return Fail(output, request,
                        session.Cause(std::string("the unit did not report where the ") + AxisName(request.axis) +
                                      " axis is"));
        radians += now;
    }
    return Move(session, output, request, {{request.axis, radians}}, request.wait);
}

int Speed(Session& session, const Output& output, const Request& request)
{
    const Units units{request.degrees};
    const double radians = units.ToRadians(request.value);
    session.BeginCall();
    if (!session.Controller().SetSpeed(request.axis, static_cast<float>(radians))) {
        if (session.LastLineWasOutOfRange())
            return Fail(output, request, SpeedOutOfRange(session, request.axis, radians, units));
        return Fail(output, request,
                    session.Cause(std::string("the unit refused the ") + AxisName(request.axis) + " speed " +
                                  units.Angle(radians) + "/s"));
    }
    Answer(output, std::string(AxisName(request.axis)) + " speed set to " + units.Angle(radians) + "/s", "speed",
           "\"axis\": \"" + std::string(AxisName(request.axis)) + "\", \"speed_rad\": " + Number(radians));
    return 0;
}

int Mode(Session& session, const Output& output, const Request& request)
{
    session.BeginCall();
    if (!session.Controller().SetMode(request.mode))
        return Fail(output, request, session.Cause(std::string("the unit refused mode ") + request.mode));
    const char* name = request.mode == 'v' ? "velocity" : "position";
    Answer(output, std::string("mode ") + request.mode + " (" + name + ")", "mode",
           std::string("\"mode\": \"") + request.mode + "\"");
    return 0;
}

int Wait(Session& session, const Output& output, const Request& request)
{
    session.BeginCall();
    const int timeoutMs = request.seconds < 0 ? -1 : static_cast<int>(request.seconds * 1000);
    const auto start = Clock::now();
    if (!session.Controller().WaitForArrival(timeoutMs)) {
        if (session.Lost())
            return Fail(output, request, session.Cause(""));
        if (timeoutMs >= 0 && Clock::now() - start >= std::chrono::milliseconds(timeoutMs))
            return Fail(output, request, "the axes were not there within " + Number(request.seconds) + " s");
        return Fail(output, request, session.Cause("an axis stalled on its way to its target"));
    }
    float pan = 0;
    float tilt = 0;
    session.Controller().GetPositions(pan, tilt);
    const double both[2] = {pan, tilt};
    Answer(output, PositionsText({{'p', 0}, {'t', 0}}, both), "arrived",
           "\"pan_rad\": " + Number(pan) + ", \"tilt_rad\": " + Number(tilt));
    return 0;
}

volatile std::sig_atomic_t interrupted = 0;

void NoteInterrupt(int)
{
    interrupted = 1;
}

// Ctrl-C sets a flag; the command finishes its current step and stops.
class InterruptFlag {
public:
    InterruptFlag()
    {
        interrupted = 0;
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &saved_);
    }
    ~InterruptFlag() { sigaction(SIGINT, &saved_, nullptr); }
    bool Raised() const { return interrupted != 0; }

    // Sleeps, cut short by Ctrl-C.
    void Sleep(double seconds) const
    {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (!Raised() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
    }

private:
    struct sigaction saved_ {};
};

// Velocity mode for a while, then position mode, holding where the head is.
int Jog(Session& session, const Output& output, const Request& request)
{
    Kirvane::Kirvane& controller = session.Controller();
    const Units units{request.degrees};
    const double radians = units.ToRadians(request.value);
    const char axis = request.axis;
    session.BeginCall();
    if (!controller.SetMode('v'))
        return Fail(output, request, session.Cause("the unit refused velocity mode"));
    InterruptFlag flag;
    if (!controller.SetSpeed(axis, static_cast<float>(radians))) {
        const std::string message = session.LastLineWasOutOfRange()
                                        ? SpeedOutOfRange(session, axis, radians, units)
                                        : session.Cause(std::string("the unit refused the ") + AxisName(axis) + " speed");
        controller.SetMode('i');
        return Fail(output, request, message);
    }
    flag.Sleep(request.seconds);
    session.BeginCall();
    const bool stopped = controller.SetMode('i');
    const float at = stopped ? controller.GetPosition(axis) : -1.0f;
    if (!stopped || at == -1.0f || !controller.SetPosition(axis, at, false))
        return Fail(output, request, session.Cause("the unit did not return to position mode"));
    Answer(output,
           std::string(AxisName(axis)) + " jogged at " + units.Angle(radians) + "/s for " + Number(request.seconds) +
               " s, holding at " + units.Angle(at),
           "jog", "\"axis\": \"" + std::string(AxisName(axis)) + "\", \"position_rad\": " + Number(at));
    return flag.Raised() ? 130 : 0;
}

struct GridPoint {
    double pan, tilt;  // radians
};

std::vector<GridPoint> Grid(const Request& request)
{
    const Units units{request.degrees};
    const bool rows = request.order == "rows";
    const Span& outer = rows ? request.tilts : request.pan;
    const Span& inner = rows ? request.pan : request.tilts;
    std::vector<GridPoint> points;
    for (int o = 0; o < outer.count; ++o) {
        for (int k = 0; k < inner.count; ++k) {
            const int i = request.serpentine && o % 2 == 1 ? inner.count - 1 - k : k;
            const double a = units.ToRadians(outer.At(o));
            const double b = units.ToRadians(inner.At(i));
            points.push_back(rows ? GridPoint{b, a} : GridPoint{a, b});
        }
    }
    return points;
}

// Runs the point's command through the shell with the measured angles and
// the index in its environment; its exit status, or 128 plus its signal.
int RunAtPoint(const std::string& command, const Units& units, double pan, double tilt, size_t index)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        setenv("KIRVANE_PAN", Number(units.FromRadians(pan)).c_str(), 1);
        setenv("KIRVANE_TILT", Number(units.FromRadians(tilt)).c_str(), 1);
        setenv("KIRVANE_INDEX", std::to_string(index).c_str(), 1);
        setenv("KIRVANE_UNITS", units.Name(), 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DrawProgress(size_t done, size_t total)
{
    constexpr size_t Width = 30;
    const size_t filled = total ? done * Width / total : Width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(Width - filled, '.').c_str(),
                 done, total);
    if (done == total)
        std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// Visits the grid with both axes at once: at each point waits for arrival,
// dwells, runs the command and prints a JSON line. Every point is checked
// against the range before the head moves at all.
int Scan(Session& session, const Output& output, const Request& request)
{
    Kirvane::Kirvane& controller = session.Controller();
    const Units units{request.degrees};
    const std::vector<GridPoint> points = Grid(request);
    for (size_t i = 0; i < points.size(); ++i) {
        for (const AxisTarget& target : {AxisTarget{'p', points[i].pan}, AxisTarget{'t', points[i].tilt}})
            if (!FitsAxis(session, target.axis, target.radians))
                return Fail(output, request,
                            session.OutOfRange(target.axis, target.radians, units) + " (point " + std::to_string(i) +
                                "); nothing moved");
    }
    const bool progress = isatty(STDERR_FILENO) == 1;
    InterruptFlag flag;
    const auto start = Clock::now();
    size_t visited = 0;
    for (size_t i = 0; i < points.size() && !flag.Raised(); ++i) {
        const GridPoint& point = points[i];
        session.BeginCall();
        if (!controller.SetPositions(static_cast<float>(point.pan), static_cast<float>(point.tilt), false))
            return Fail(output, request, session.Cause("the unit refused the point " + std::to_string(i)));
        if (!controller.WaitForArrival(-1))
            return Fail(output, request, session.Cause("an axis stalled on its way to point " + std::to_string(i)));
        flag.Sleep(request.dwell);
        float pan = 0;
        float tilt = 0;
        if (!controller.GetPositions(pan, tilt))
            return Fail(output, request, session.Cause("the unit did not report its position at point " +
                                                       std::to_string(i)));
        std::string status = "null";
        if (!request.exec.empty())
            status = std::to_string(RunAtPoint(request.exec, units, pan, tilt, i));
        ++visited;
        if (progress)
            std::fprintf(stderr, "\r\033[K");
        std::printf("{\"type\": \"point\", \"index\": %zu, \"units\": \"%s\", \"target\": {\"pan\": %s, \"tilt\": %s}, "
                    "\"measured\": {\"pan\": %s, \"tilt\": %s}, \"time\": %.3f, \"exit_status\": %s}\n",
                    i, units.Name(), Number(units.FromRadians(point.pan)).c_str(),
                    Number(units.FromRadians(point.tilt)).c_str(), Number(units.FromRadians(pan)).c_str(),
                    Number(units.FromRadians(tilt)).c_str(),
                    std::chrono::duration<double>(Clock::now() - start).count(), status.c_str());
        std::fflush(stdout);
        if (progress)
            DrawProgress(visited, points.size());
    }
    std::printf("{\"type\": \"summary\", \"points\": %zu, \"visited\": %zu, \"interrupted\": %s, \"seconds\": %.3f}\n",
                points.size(), visited, flag.Raised() ? "true" : "false",
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    return flag.Raised() ? 130 : 0;
}

int Demo(Session& session, const Output& output)
{
    std::printf("Unit on %s%s is up.\n", session.Device().c_str(), session.Simulated() ? " (simulated)" : "");
    Kirvane::Kirvane& controller = session.Controller();
    std::printf("Calibrated: pan %.4f°/step, tilt %.4f°/step\n", controller.GetResolution('p') * DegreesPerRadian,
                controller.GetResolution('t') * DegreesPerRadian);
    static const double pattern[][2] = {{-60, -25}, {60, 25}, {60, -25}, {0, 0}};
    Request request;
    request.command = "demo";
    request.degrees = true;
    for (const auto& point : pattern) {
        const int status = Move(session, output, request,
                                {{'p', point[0] / DegreesPerRadian}, {'t', point[1] / DegreesPerRadian}}, true);
        if (status != 0)
            return status;
    }
    std::printf("Demo done: the head points straight ahead.\n");
    return 0;
}

}  // namespace

void AnswerFailure(const Output& output, const std::string& command, const std::string& message)
{
    Answer(output, "error: " + message, "error",
           "\"command\": " + JsonString(command) + ", \"message\": " + JsonString(message));
}

void AddCommands(CLI::App& app, Request& request, bool inShell)
{
    app.require_subcommand(1);
    auto named = [&app, &request](const std::string& name, const std::string& help) {
        CLI::App* command = app.add_subcommand(name, help);
        command->callback([&request, name] { request.command = name; });
        return command;
    };
    auto axisArgument = [&request](CLI::App* command) {
        command->add_option("axis", request.axis, "pan|p|tilt|t")->required()->transform(AxisLetter);
    };
    auto degreesFlag = [&request](CLI::App* command, const std::string& what) {
        command->add_flag("--deg", request.degrees, what + " in degrees (else radians)");
    };

    named("info", "resolution, limits and move mode of both axes");

    CLI::App* get = named("get", "position and speed of one axis, or both positions in one round trip");
    get->add_option("axis", request.axis, "pan|p|tilt|t (both when left out)")->transform(AxisLetter);

    CLI::App* move = named("move", "point an axis at an angle");
    axisArgument(move);
    move->add_option("angle", request.value, "target angle, or offset with --relative")->required()->check(FiniteNumber);
    degreesFlag(move, "the angle is");
    move->add_flag("--wait", request.wait, "wait until the axis arrives");
    move->add_flag("--relative", request.relative, "move by ANGLE from where the axis is now");

    CLI::App* point = named("point", "point both axes at once");
    point->add_option("pan", request.value, "pan angle")->required()->check(FiniteNumber);
    point->add_option("tilt", request.tilt, "tilt angle")->required()->check(FiniteNumber);
    degreesFlag(point, "the angles are");
    point->add_flag("--wait", request.wait, "wait until both axes arrive");

    CLI::App* speed = named("speed", "set an axis's speed (radians/s, or degrees/s with --deg)");
    axisArgument(speed);
    speed->add_option("speed", request.value, "signed speed")->required()->check(FiniteNumber);
    degreesFlag(speed, "the speed is");

    CLI::App* mode = named("mode", "set the move mode: i (position) or v (velocity)");
    mode->add_option("mode", request.mode, "i|v")->required()->check(CLI::IsMember({'i', 'v'}));

    CLI::App* wait = named("wait", "wait until both axes reach the targets last commanded");
    wait->add_option("--timeout", request.seconds, "give up after SECONDS")->check(CLI::NonNegativeNumber);

    CLI::App* jog = named("jog", "move an axis at a speed for a while, then hold where it is");
    axisArgument(jog);
    jog->add_option("speed", request.value, "signed speed (radians/s, or degrees/s with --deg)")
        ->required()
        ->check(FiniteNumber);
    jog->add_option("--for", request.seconds, "how long, in seconds")->required()->check(CLI::Range(0.0, 3600.0));
    degreesFlag(jog, "the speed is");

    CLI::App* scan = named("scan", "visit a grid with both axes, one JSON line per point");
    AddSpan(scan, "--pan", request.pan, "pan angles: FROM:TO:COUNT")->required();
    AddSpan(scan, "--tilt", request.tilts, "tilt angles: FROM:TO:COUNT")->required();
    degreesFlag(scan, "the angles are");
    scan->add_option("--order", request.order, "rows (pan changes fastest) or columns")
        ->check(CLI::IsMember({"rows", "columns"}));
    scan->add_flag("--serpentine", request.serpentine, "reverse every other row, so the head never jumps back");
    scan->add_option("--dwell", request.dwell, "seconds to stay at each point")->check(CLI::Range(0.0, 3600.0));
    scan->add_option("--exec", request.exec,
                     "run COMMAND at each point (through the shell, with KIRVANE_PAN, KIRVANE_TILT and "
                     "KIRVANE_INDEX set)");

    if (inShell) {
        named("quit", "end the session and close the port");
    } else {
        named("demo", "calibrate, then sweep both axes through a pattern");
        named("shell", "keep one session and read commands line by line from standard input");
    }
}

int Execute(const Request& request, Session& session, const Output& output)
{
    const std::string& command = request.command;
    if (command == "info")
        return Info(session, output);
    if (command == "get")
        return Get(session, output, request);
    if (command == "move")
        return MoveOne(session, output, request);
    if (command == "point") {
        const Units units{request.degrees};
        return Move(session, output, request, {{'p', units.ToRadians(request.value)}, {'t', units.ToRadians(request.tilt)}},
                    request.wait);
    }
    if (command == "speed")
        return Speed(session, output, request);
    if (command == "mode")
        return Mode(session, output, request);
    if (command == "wait")
        return Wait(session, output, request);
    if (command == "jog")
        return Jog(session, output, request);
    if (command == "scan")
        return Scan(session, output, request);
    if (command == "demo")
        return Demo(session, output);
    return Fail(output, request, "unknown command '" + command + "'");
}

}  // namespace kirvane_tool
