// SPDX-License-Identifier: MIT
// Radians and degrees above the library: one π and one factor for the tool,
// the daemon and the Python core.
#ifndef KIRVANE_COMMON_UNITS_HPP
#define KIRVANE_COMMON_UNITS_HPP

namespace kirvane_tool {

// The double nearest π, as Python's math.pi and glibc's M_PI.
constexpr double Pi = 3.141592653589793;
constexpr double DegreesPerRadian = 180.0 / Pi;  // as math.degrees multiplies
constexpr double RadiansPerDegree = Pi / 180.0;  // as math.radians multiplies

}  // namespace kirvane_tool

#endif
