// SPDX-License-Identifier: MIT
#include "messages.hpp"

#include "names.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kirvane_tool {
namespace {

// Turns angles, speeds and ranges held in radians into message text. The range messages read an
// axis's calibrated limits from the unit, scale them to radians and hand them to the overloads
// that take plain numbers, so both routes give the same words. The Units methods choose the unit,
// the rounding and the reader's minus sign. ForMachines and ForPeople convert finished text
// between the two signs.
const char* const MinusSign = "\u2212";

// A true minus sign for people, so that messages read as the numbers they
// are; text for machines keeps the ASCII one.
std::string WithMinusSign(std::string text, Reader reader)
{
    if (reader == Reader::Machines)
        return text;
    // The sign put in is three bytes of UTF-8, so the search goes on just past it.
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 3))
        text.replace(at, 1, MinusSign);
    return text;
}

// At most `decimals` places, without trailing zeros: 200, 12.5, -0.1234.
std::string Trimmed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string shown = text;
    // Only zeros after a point may go: without this test "200" at no decimals would shrink to "2".
    // At two decimals, 200 goes from "200.00" to "200." to "200".
    if (shown.find('.') != std::string::npos) {
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.')
            shown.pop_back();
    }
    // At two decimals -0.001 prints as "-0.00" and is trimmed to "-0", which would show a sign on
    // zero.
    return shown == "-0" ? "0" : shown;
}

}  // namespace

std::string ForMachines(std::string text)
{
    for (size_t at = text.find(MinusSign); at != std::string::npos; at = text.find(MinusSign, at + 1))
        text.replace(at, std::strlen(MinusSign), "-");
    return text;
}

std::string ForPeople(std::string text)
{
    for (size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
        // A digit must follow, so both hyphens of "--deg" stay. The cast is needed because isdigit
        // is undefined for negative char values, which bytes of UTF-8 can be.
        if (starts && at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1])))
            text.replace(at, 1, MinusSign);
    }
    return text;
}

std::string Units::Angle(double radians) const
{
    // The converted value is tested, since a huge finite number of radians can overflow to
    // infinity in degrees.
    if (!std::isfinite(FromRadians(radians)))
        return "not a number";
    return WithMinusSign(degrees ? Trimmed(radians * DegreesPerRadian, 2) + "\u00b0" : Trimmed(radians, 4) + " rad",
                         reader);
}

std::string Units::Signed(double radians) const
{
    if (!std::isfinite(FromRadians(radians)))
        return "not a number";
    // Nothing is trimmed here: 30 degrees reads "+30.00°" and zero "+0.00°".
    char text[64];
    if (degrees)
        std::snprintf(text, sizeof text, "%+.2f\u00b0", radians * DegreesPerRadian);
    else
        std::snprintf(text, sizeof text, "%+.4f rad", radians);
    return WithMinusSign(text, reader);
}

void PositionRange(const Kirvane::Kirvane& unit, char axis, double& minimum, double& maximum)
{
    const double resolution = unit.GetResolution(axis);
    // The limits count steps of the axis's resolution: -3000 at 0.0009 rad a step is -2.7 rad.
    minimum = unit.GetCalibratedLimit(axis, 'n') * resolution;
    maximum = unit.GetCalibratedLimit(axis, 'x') * resolution;
}

std::string OutOfRange(char axis, double radians, double minimum, double maximum, const Units& units)
{
    return std::string(AxisName(axis)) + " " + units.Angle(radians) + " is outside " + units.Signed(minimum) + " .. " +
           units.Signed(maximum);
}

std::string OutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    double minimum = 0;
    double maximum = 0;
    PositionRange(unit, axis, minimum, maximum);
    return OutOfRange(axis, radians, minimum, maximum, units);
}

std::string SpeedOutOfRange(char axis, double radians, double lowest, double highest, const Units& units)
{
    const std::string speed = units.Angle(radians);
    return std::string(AxisName(axis)) + " speed " + speed + (std::isfinite(radians) ? "/s" : "") + " is outside " +
           units.Angle(lowest) + "/s .. " + units.Angle(highest) + "/s (either way)";
}

std::string SpeedOutOfRange(const Kirvane::Kirvane& unit, char axis, double radians, const Units& units)
{
    const double resolution = unit.GetResolution(axis);
    return SpeedOutOfRange(axis, radians, unit.GetCalibratedLimit(axis, 'l') * resolution,
                           unit.GetCalibratedLimit(axis, 'u') * resolution, units);
}

}  // namespace kirvane_tool
