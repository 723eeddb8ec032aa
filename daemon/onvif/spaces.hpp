// SPDX-License-Identifier: MIT
// ONVIF's pan-tilt spaces over a unit's calibrated ranges: the generic
// position space −1…1 linear over each axis's range, a translation t of
// t × half the range, velocities −1…1 over ± the highest speed, speeds 0…1.
#ifndef KIRVANED_ONVIF_SPACES_HPP
#define KIRVANED_ONVIF_SPACES_HPP

#include "protocol.hpp"

namespace kirvaned::onvif {

namespace space {
constexpr const char* Position = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char* Translation = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char* FieldOfView = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov";
constexpr const char* Velocity = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* Speed = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
}  // namespace space

struct AxisRange {
    double minimum = 0;  // radians
    double maximum = 0;
    double slowest = 0;  // radians a second
    double fastest = 0;
};

struct Calibration {
    AxisRange pan;
    AxisRange tilt;
};

// From the daemon's `info` answer; false when it holds no calibration.
bool CalibrationFrom(const Json& info, Calibration& calibration);

double ToGeneric(double radians, const AxisRange& axis);
double FromGeneric(double x, const AxisRange& axis);
double FromTranslation(double t, const AxisRange& axis);
// A velocity's speed, signed; a speed short of the slowest the unit takes
// is raised to it.
double FromVelocity(double v, const AxisRange& axis);
double FromSpeed(double s, const AxisRange& axis);

// Within −1…1, with room for the rounding of a client's decimal text.
bool InUnitRange(double value);

}  // namespace kirvaned::onvif

#endif
