// SPDX-License-Identifier: MIT
#include "answer_text.hpp"

#include <charconv>
#include <cstdio>

namespace kirvane_tool {

using shapes::Json;

// The sign is always shown and the number is padded to eight characters, so 10 degrees gives "
// +10.000" and -5 gives "  -5.000" before the degree sign. A longer number widens the field and is
// not cut.
std::string Degrees(double radians)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+8.3f\u00b0", radians * DegreesPerRadian);
    return text;
}

std::string PlainNumber(double value)
{
    char text[64];
    // to_chars ignores the locale and picks the shorter of plain and exponent form: 3600 stays
    // "3600", but 1000000 becomes "1e+06". The shortest form of a double takes at most 24
    // characters, so the buffer cannot run out.
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end pointer has to mark where the text stops.
    return std::string(text, result.ptr);
}

std::string BothText(double pan, double tilt)
{
    // The second space after "pan" makes it as wide as "tilt", so the two angles line up over
    // successive lines.
    return "pan  at " + Degrees(pan) + ", tilt at " + Degrees(tilt);
}

std::string HaltedText(double pan, double tilt)
{
    return "halted: " + BothText(pan, tilt);
}

std::string HoldsAtText(double pan, double tilt, const Units& units)
{
    return "the head holds at pan " + units.Angle(pan) + ", tilt " + units.Angle(tilt);
}

std::string JoggedText(char axis, double radiansPerSecond, double seconds, double holding, const Units& units)
{
    char ran[32];
    // One decimal is kept: 1.46 seconds reads "1.5".
    std::snprintf(ran, sizeof ran, "%.1f", seconds);
    return std::string(AxisName(axis)) + " jogged at " + units.Angle(radiansPerSecond) + "/s for " + ran +
           " s, holding at " + units.Angle(holding);
}

// Both resolutions come in radians per step and are shown in degrees. snprintf limits the text to
// the buffer, so a very long device path would shorten the end of the message and not write beyond
// it.
std::string DemoStartText(const std::string& device, bool simulated, double panResolution, double tiltResolution)
{
    char text[512];
    std::snprintf(text, sizeof text, "Unit on %s%s is up.\nCalibrated: pan %.4f°/step, tilt %.4f°/step", device.c_str(),
                  simulated ? " (simulated)" : "", panResolution * DegreesPerRadian, tiltResolution * DegreesPerRadian);
    return text;
}

std::string DemoDoneText()
{
    return "Demo done: the head points straight ahead.";
}

// Builds the list in the order given; an empty list gives an empty text.
std::string AtText(const std::vector<AxisAngle>& axes)
{
    std::string text;
    for (const AxisAngle& each : axes) {
        char part[64];
        // The text so far being empty marks the first entry, which gets no comma before it. "%-4s"
        // pads "pan" to the width of "tilt", as BothText does.
        std::snprintf(part, sizeof part, "%s%-4s at %s", text.empty() ? "" : ", ", AxisName(each.axis),
                      Degrees(each.radians).c_str());
        text += part;
    }
    return text;
}

std::string MovingToText(const std::vector<AxisAngle>& axes)
{
    std::string text;
    // The axis name is not padded here, unlike in AtText.
    for (const AxisAngle& each : axes)
        text += std::string(text.empty() ? "" : ", ") + AxisName(each.axis) + " moving to " + Degrees(each.radians);
    return text;
}

// The step count comes first in either form, and after it the angle twice: in the chosen unit,
// then in the other one in parentheses.
std::string PositionText(char axis, long long steps, double radians, const Units& units)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s position %lld steps, ", AxisName(axis), steps);
    // units.Angle writes degrees here, and a default Units supplies the radians in parentheses.
    if (units.degrees)
        return text + units.Angle(radians) + " (" + Units{}.Angle(radians) + ")";
    char value[96];
    std::snprintf(value, sizeof value, "%.6f rad (%.3f°)", radians, radians * DegreesPerRadian);
    return text + std::string(value);
}

// Begins with "; " because it is meant to follow a PositionText on the same line. In degrees the
// radians are left out, where PositionText keeps both.
std::string SpeedText(double radiansPerSecond, const Units& units)
{
    if (units.degrees)
        return "; speed " + units.Angle(radiansPerSecond) + "/s";
    char text[96];
    std::snprintf(text, sizeof text, "; speed %.6f rad/s (%.3f°/s)", radiansPerSecond,
                  radiansPerSecond * DegreesPerRadian);
    return text;
}

std::string SpeedSetText(char axis, double radiansPerSecond, const Units& units)
{
    return std::string(AxisName(axis)) + " speed set to " + units.Angle(radiansPerSecond) + "/s";
}

const char* ModeName(char mode)
{
    // Anything else is "unknown", including the 0 that callers pass when an answer has no usable
    // mode.
    return mode == 'i' ? "position" : mode == 'v' ? "velocity" : "unknown";
}

// Puts the letter into the text as it is, so the caller must pass a printable one;
// DaemonAnswerText passes only 'i' or 'v'.
std::string ModeText(char mode)
{
    return std::string("mode ") + mode + " (" + ModeName(mode) + ")";
}

// The limits are kept in steps and converted here: times r for radians, times r and d for degrees.
// With 0.0514286 degrees per step, a limit of 3000 steps shows as 154.29 degrees.
std::string InfoText(const AxisFigures& pan, const AxisFigures& tilt, char mode)
{
    std::string text;
    for (const char axis : {'p', 't'}) {
        const AxisFigures& f = axis == 'p' ? pan : tilt;
        const double r = f.resolution;
        const double d = DegreesPerRadian;
        char part[512];
        // The arguments must follow the format exactly: for each limit pair first the whole steps,
        // then both ends in radians, then both in degrees. An int where a double is expected would
        // be undefined behaviour.
        std::snprintf(part, sizeof part,
                      "%s\n  resolution  %.9g rad/step  (%.6g°/step)\n"
                      "  position    %d .. %d steps  (%.4f .. %.4f rad, %.2f° .. %.2f°)\n"
                      "  speed       %d .. %d steps/s  (%.4f .. %.4f rad/s, %.2f° .. %.2f°/s)\n",
                      AxisName(axis), r, r * d, f.minPosition, f.maxPosition, f.minPosition * r, f.maxPosition * r,
                      f.minPosition * r * d, f.maxPosition * r * d, f.minSpeed, f.maxSpeed, f.minSpeed * r,
                      f.maxSpeed * r, f.minSpeed * r * d, f.maxSpeed * r * d);
        text += part;
    }
    // An unknown mode is shown as "?", which also keeps a mode of 0 from putting a zero byte into
    // the text.
    const bool known = mode == 'i' || mode == 'v';
    return text + "mode          " + (known ? std::string(1, mode) : "?") + " (" + ModeName(mode) + ")";
}

std::string InfoLine(const AxisFigures& pan, const AxisFigures& tilt, char mode)
{
    std::string text;
    for (const char axis : {'p', 't'}) {
        const AxisFigures& f = axis == 'p' ? pan : tilt;
        const double degrees = f.resolution * DegreesPerRadian;
        char part[512];
        std::snprintf(part, sizeof part, "%s %.6g°/step, %.2f° .. %.2f°, %.2f .. %.2f°/s; ", AxisName(axis), degrees,
                      f.minPosition * degrees, f.maxPosition * degrees, f.minSpeed * degrees, f.maxSpeed * degrees);
        text += part;
    }
    const bool known = mode == 'i' || mode == 'v';
    return text + "mode " + (known ? std::string(1, mode) : "?") + " (" + ModeName(mode) + ")";
}

std::string InfoAnswerText(const AxisFigures& pan, const AxisFigures& tilt, char mode, bool shell)
{
    return shell ? InfoLine(pan, tilt, mode) : InfoText(pan, tilt, mode);
}

double RadiansOf(const Json& angle)
{
    // An object without "rad" counts as 0, so a missing angle cannot be told from a true zero.
    return angle.value("rad", 0.0);
}

namespace {

std::string PositionTextOf(char axis, const Json& position, const Units& units)
{
    // The type of the default decides the type that is read, so 0LL keeps the step count a long
    // long.
    return PositionText(axis, position.value("steps", 0LL), RadiansOf(position), units);
}

std::string BothTextOf(const Json& position)
{
    return BothText(RadiansOf(position["pan"]), RadiansOf(position["tilt"]));
}

}  // namespace

// Reads steps for the limits and radians for the resolution, the same mix that InfoText and
// InfoLine expect.
AxisFigures FiguresOf(const Json& info)
{
    const auto limit = [&](const char* kind) { return info[kind].value("steps", 0); };
    // The values must stand in the order of AxisFigures' fields. Four of them are ints, so two
    // swapped limits would still compile.
    return {RadiansOf(info["resolution"]), limit("position_min"), limit("position_max"), limit("speed_min"),
            limit("speed_max")};
}

// Chooses by the answer's "type" and hands its values to the functions above that word the tool's
// direct answers, so a change of wording there reaches both. A type without a branch is printed as
// JSON and not dropped.
std::string DaemonAnswerText(const Json& answer, const Units& units, bool shell)
{
    const std::string type = answer.value("type", "");
    if (type == "info") {
        // A mode that is no string, such as null, becomes an empty text, then 0, and is shown as
        // unknown.
        const std::string mode = answer["mode"].is_string() ? answer["mode"].get<std::string>() : "";
        return InfoAnswerText(FiguresOf(answer["pan"]), FiguresOf(answer["tilt"]), mode.size() == 1 ? mode[0] : 0,
                              shell);
    }
    if (type == "position")
        return PositionTextOf('p', answer["position"]["pan"], units) + "; " +
               PositionTextOf('t', answer["position"]["tilt"], units);
    if (type == "axis") {
        // A missing axis counts as pan.
        const char axis = answer.value("axis", "pan") == "tilt" ? 't' : 'p';
        return PositionTextOf(axis, answer["position"], units) + SpeedText(RadiansOf(answer["speed"]), units);
    }
    if (type == "move") {
        // After an arrival the measured position is worded with "at"; before it, only the target
        // is known and is worded with "moving to". A missing flag counts as not arrived.
        const bool arrived = answer.value("arrived", false);
        const Json& axes = arrived ? answer["position"] : answer["target"];
        std::vector<AxisAngle> angles;
        // A move of one axis carries a single key, so each axis is added only if present; pan
        // comes first whatever the order in the JSON.
        for (const char axis : {'p', 't'})
            if (axes.contains(shapes::AxisKey(axis)))
                angles.push_back({axis, RadiansOf(axes[shapes::AxisKey(axis)])});
        return arrived ? AtText(angles) : MovingToText(angles);
    }
    if (type == "speed") {
        // The axis is known only from the key under "speed": tilt if that key is there, else pan.
        const char axis = answer["speed"].contains("tilt") ? 't' : 'p';
        return SpeedSetText(axis, RadiansOf(answer["speed"][shapes::AxisKey(axis)]), units);
    }
    if (type == "mode")
        return ModeText(answer.value("mode", "i") == "v" ? 'v' : 'i');
    if (type == "halt")
        return HaltedText(RadiansOf(answer["position"]["pan"]), RadiansOf(answer["position"]["tilt"]));
    if (type == "arrived")
        return BothTextOf(answer["position"]);
    return shapes::Dump(answer);
}

// Words position and unit messages and prints other types as JSON. Fields read with a default let
// a message that lacks them still give a line.
std::string StreamText(const Json& message)
{
    const std::string type = message.value("type", "");
    if (type == "position") {
        // The default "?" is one character long and so reaches ModeName, which answers "unknown";
        // a text of any other length is turned into 0 with the same result.
        const std::string mode = message.value("mode", "?");
        std::string text = BothTextOf(message["position"]) + ", " + ModeName(mode.size() == 1 ? mode[0] : 0) +
                           " mode, " + (message.value("moving", false) ? "moving" : "still");
        // Mentioned only when something was lost, so an ordinary line stays short.
        if (message.value("dropped", 0) > 0)
            text += " (" + std::to_string(message.value("dropped", 0)) + " dropped)";
        return text;
    }
    if (type == "unit") {
        // The reason names the device and what to do; an older kirvaned has a message alone.
        const std::string why =
            message.value("reason", "").empty() ? message.value("message", "") : message.value("reason", "");
        // The colon and the reason are added together or not at all, so a message with neither
        // reason nor text ends after the state.
        return "unit " + message.value("unit", "?") + " " + message.value("state", "?") +
               (why.empty() ? "" : ": " + ForPeople(why));
    }
    return shapes::Dump(message);
}

std::string UnavailableText(const std::string& unit, const std::string& reason)
{
    // The reason passes through ForPeople just as in StreamText, so both word the same trouble
    // alike.
    return "unit " + unit + " unavailable: " + ForPeople(reason);
}

}  // namespace kirvane_tool
