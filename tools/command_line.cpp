// SPDX-License-Identifier: MIT
#include "command_line.hpp"

#include "names.hpp"
#include "answer_text.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace kirvane_tool {
namespace {

// Angles and speeds beyond this (radians, or degrees) are mistakes, whatever
// the unit's range: refused as usage before any I/O.
constexpr double LargestValue = 1e6;

// Accepts pan, p, tilt or t and leaves the axis letter.
const CLI::Validator AxisValue = CLI::Validator(
    [](std::string& value) -> std::string {
        // CLI11 hands the argument over by reference and takes the returned text as the error, an
        // empty one meaning success.
        const char axis = AxisLetter(value);
        if (axis == 0)
            return "unknown axis '" + value + "' (use " + AxisChoices + ")";
        // Replaces "pan" by "p" and "tilt" by "t", so the option stores one letter whichever
        // spelling was typed.
        value = std::string(1, axis);
        return {};
    },
    "AXIS", "AxisValue");

// strtod, but the C way whatever the locale.
bool ParseFinite(const std::string& text, double& number)
{
    // Made once, at the first call, and kept for the life of the process; later calls share it.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    number = strtod_l(text.c_str(), &end, c);
    // The whole text must be used up, so "10x" and "0,5" are refused. An empty text needs its own
    // test, since there `end` already points at the terminating zero. Too large a number such as
    // 1e999 becomes infinity and fails isfinite.
    return !text.empty() && *end == '\0' && std::isfinite(number);
}

// A finite number from `lowest` to `highest`; NaN, infinities and anything
// beyond are refused.
CLI::Validator Within(double lowest, double highest)
{
    // Built once and copied into the validator, so that the message can show the limits as
    // PlainNumber writes them, for instance "0 to 86400".
    const std::string range = PlainNumber(lowest) + " to " + PlainNumber(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& value) -> std::string {
            double number = 0;
            if (!ParseFinite(value, number))
                return "'" + value + "' is not a finite number";
            // Both limits are themselves allowed. NaN would pass this test, because its
            // comparisons are false, but ParseFinite has refused it already.
            if (number < lowest || number > highest)
                return "'" + value + "' is outside " + range;
            return {};
        },
        "NUMBER", "Within");
}

// The same limit serves radians and degrees, because the argument is checked without regard to
// --deg.
const CLI::Validator AngleValue = Within(-LargestValue, LargestValue);

// Splits at the first two colons: "-30:30:7" gives from -30, to 30 and count 7. On failure `span`
// may already be partly written, so callers must not use it after a false.
bool ParseSpan(const std::string& text, Span& span)
{
    const size_t first = text.find(':');
    // With no first colon the second counts as missing too, so one test below covers both cases.
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    double count = 0;
    // The count is read as a number and then held to whole values, so "1e3" means 1000 and "2.5"
    // is refused. Its range is checked before the cast below, which is therefore exact. A third
    // colon ends up in the count's text and fails there.
    if (!ParseFinite(text.substr(0, first), span.from) ||
        !ParseFinite(text.substr(first + 1, second - first - 1), span.to) ||
        !ParseFinite(text.substr(second + 1), count) || count < 1 || count > 10000 || count != std::floor(count) ||
        std::fabs(span.from) > LargestValue || std::fabs(span.to) > LargestValue)
        return false;
    span.count = static_cast<long long>(count);
    return true;
}

CLI::Option* AddSpan(CLI::App* command, const std::string& name, Span& span, const std::string& help)
{
    // The callback runs when the command line is parsed, after this function has returned. `span`
    // is held by reference and must outlive the app; the name is copied.
    return command
        ->add_option_function<std::string>(
            name,
            [&span, name](const std::string& text) {
                // Throwing CLI11's own error type makes a malformed span an ordinary usage error
                // that names the option.
                if (!ParseSpan(text, span))
                    throw CLI::ValidationError(name, "'" + text +
                                                         "' is not FROM:TO:COUNT (finite angles, COUNT a whole "
                                                         "number from 1 to 10000)");
            },
            help)
        ->type_name("FROM:TO:COUNT");
}

}  // namespace

// Finds what the user may have meant by a mistyped name, or returns an empty text when nothing is
// near enough.
std::string ClosestName(const std::string& name, const std::vector<std::string>& names)
{
    // Edits, a swap of two neighbours counting as one (optimal string alignment).
    const auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the number of edits that turn the first i letters of a into the first j
        // letters of b, so the answer stands in the last cell. The extra row and column stand for
        // an empty beginning.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                // The cheapest of dropping a letter, adding one, or replacing one; the comparison
                // adds 0 when the letters already match.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
                // Makes "mvoe" one edit from "move" instead of two. The tests for i and j above 1
                // keep the look two cells back inside the table.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::string closest;
    // Short names allow one edit: with two, a name of three letters would match too many others.
    size_t best = name.size() <= 3 ? 1 : 2;  // further than this is another word
    for (const std::string& each : names) {
        const size_t edits = distance(name, each);
        // The first candidate may lie right at the limit, but a later one must be strictly closer,
        // so on a tie the earlier name in the list is kept.
        if (edits <= best && (closest.empty() || edits < best)) {
            closest = each;
            best = edits;
        }
    }
    return closest;
}

const std::vector<std::string>& ShellCommands()
{
    // Must stay in step with what AddCommands registers for a shell: help and quit are here, demo
    // and shell are not. The list is built once, so the returned reference stays valid.
    static const std::vector<std::string> names = {"info", "get",  "move", "point", "speed", "mode",
                                                   "wait", "halt", "jog",  "scan",  "help",  "quit"};
    return names;
}

// Ties each command's options to fields of commandLine, which are filled in when the app parses.
// The app keeps references to that object, so it must live at least as long.
void AddCommands(CLI::App& app, CommandLine& commandLine, bool inShell)
{
    // Exactly one command per line; none or two is a usage error.
    app.require_subcommand(1);
    auto named = [&app, &commandLine](const std::string& name, const std::string& help) {
        CLI::App* command = app.add_subcommand(name, help);
        // Leaves the chosen command's name for the caller. The name is captured by copy, since
        // this callback runs long after the helper has returned.
        command->callback([&commandLine, name] { commandLine.command = name; });
        return command;
    };
    auto axisArgument = [&commandLine](CLI::App* command) {
        // This has to be transform and not check, because AxisValue rewrites the value and CLI11
        // passes on such a change only from a transform. The commands share one axis field, which
        // works because a line holds a single command.
        command->add_option("axis", commandLine.axis, "pan|p|tilt|t")->required()->transform(AxisValue);
    };
    auto degreesFlag = [&commandLine](CLI::App* command, const std::string& what) {
        command->add_flag("--deg", commandLine.degrees, what + " in degrees (else radians)");
    };

    named("info", "resolution, limits and move mode of both axes");

    CLI::App* get = named("get", "position and speed of one axis, or both positions in one round trip");
    // Not required, so leaving it out keeps the field as it was before parsing, and that stands
    // for both axes.
    get->add_option("axis", commandLine.axis, "pan|p|tilt|t (both when left out)")->transform(AxisValue);
    degreesFlag(get, "show angles");

    CLI::App* move = named("move", "point an axis at an angle");
    axisArgument(move);
    // The value is checked as typed, before any conversion from degrees or adding of an offset, so
    // the unit's own range is not tested here.
    move->add_option("angle", commandLine.angle, "target angle, or offset with --relative")
        ->required()
        ->check(AngleValue);
    degreesFlag(move, "the angle is");
    move->add_flag("--wait", commandLine.wait, "wait until the axis arrives (a stop signal halts it)");
    move->add_flag("--relative", commandLine.relative, "move by ANGLE from where the axis is now");

    CLI::App* point = named("point", "point both axes at once");
    point->add_option("pan", commandLine.pan, "pan angle")->required()->check(AngleValue);
    point->add_option("tilt", commandLine.tilt, "tilt angle")->required()->check(AngleValue);
    degreesFlag(point, "the angles are");
    point->add_flag("--wait", commandLine.wait, "wait until both axes arrive (a stop signal halts them)");

    CLI::App* speed = named("speed", "set an axis's speed (radians/s, or degrees/s with --deg)");
    axisArgument(speed);
    speed->add_option("speed", commandLine.speed, "signed speed")->required()->check(AngleValue);
    degreesFlag(speed, "the speed is");

    CLI::App* mode = named("mode", "set the move mode: i (position) or v (velocity)");
    mode->add_option("mode", commandLine.mode, "i|v")->required()->check(CLI::IsMember({'i', 'v'}));

    // Only the help text differs: a shell session can wait for the targets it last commanded,
    // while a single run watches for positions that stop changing.
    CLI::App* wait = named("wait", inShell ? "wait until both axes reach the targets last commanded"
                                           : "wait until both axes have stopped moving (their positions unchanged "
                                             "over a few polls)");
    // Optional, unlike jog's --for, so the field's own starting value holds when no time is given.
    // 86400 seconds are one day.
    wait->add_option("--timeout", commandLine.timeout, "give up after SECONDS (0 to 86400)")->check(Within(0, 86400));

    named("halt", "stop both axes where they are, in position mode");

    CLI::App* jog = named("jog", "move an axis at a speed for a while, then halt it where it is");
    axisArgument(jog);
    jog->add_option("speed", commandLine.speed, "signed speed (radians/s, or degrees/s with --deg)")
        ->required()
        ->check(AngleValue);
    // Required although written as an option, so a jog cannot be started without a stated end.
    jog->add_option("--for", commandLine.duration, "how long, in seconds (0 to 3600)")
        ->required()
        ->check(Within(0, 3600));
    degreesFlag(jog, "the speed is");

    CLI::App* scan = named("scan", "visit a grid with both axes, one JSON line per point, then a summary");
    // Both spans are required. AddSpan stores them already split, so a bad one is refused during
    // parsing, before the head moves.
    AddSpan(scan, "--pan", commandLine.panAngles, "pan angles: FROM:TO:COUNT")->required();
    AddSpan(scan, "--tilt", commandLine.tiltAngles, "tilt angles: FROM:TO:COUNT")->required();
    degreesFlag(scan, "the angles are");
    scan->add_option("--order", commandLine.order, "rows (pan changes fastest) or columns")
        ->check(CLI::IsMember({"rows", "columns"}));
    scan->add_flag("--serpentine", commandLine.serpentine, "reverse every other row, so the head never jumps back");
    scan->add_option("--dwell", commandLine.dwell, "seconds to stay at each point (0 to 3600)")->check(Within(0, 3600));
    scan->add_option("--exec", commandLine.exec,
                     "run COMMAND at each point through /bin/sh, with KIRVANE_PAN, KIRVANE_TILT (measured), "
                     "KIRVANE_INDEX and KIRVANE_UNITS set; its standard input is /dev/null and its standard "
                     "output goes to standard error (or --exec-output)");
    scan->add_option("--exec-output", commandLine.execOutput, "append the command's standard output to FILE");
    scan->add_flag("--stop-on-error", commandLine.stopOnError, "end the scan at the first point whose command fails");

    // The two sets exclude each other, so a session does not offer to start another shell. A name
    // added to the first must also go into ShellCommands.
    if (inShell) {
        named("help", "list the commands (COMMAND --help tells one)");
        named("quit", "end the session and close the port");
    } else {
        named("demo", "calibrate, then sweep both axes through a pattern");
        named("shell", "keep one session and read commands line by line from standard input");
    }
}

}  // namespace kirvane_tool
