// SPDX-License-Identifier: MIT
#include "camera_geometry.hpp"

#include <cmath>
#include <cstdio>

namespace kirvane_sim {
namespace {

constexpr double Pi = 3.14159265358979323846;

double Radians(double degrees)
{
    return degrees * Pi / 180.0;
}

}  // namespace

double CameraGeometry::FocalX() const
{
    // Half the width over the tangent of half the angle: 640 pixels at 60 degrees give 320 /
    // tan(30°), about 554.3. The 170 degree limit in ParseCameraGeometry keeps the half angle at
    // 85 or below, short of the tangent's pole.
    return (width / 2.0) / std::tan(Radians(horizontalFovDeg) / 2.0);
}

double CameraGeometry::FocalY() const
{
    return (height / 2.0) / std::tan(Radians(verticalFovDeg) / 2.0);
}

bool ParseCameraGeometry(const std::string& text, CameraGeometry& geometry, std::string& error)
{
    CameraGeometry read;
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the 4, so comparing it
    // with the size rejects trailing text such as "640x360:60:34x".
    if (std::sscanf(text.c_str(), "%dx%d:%lf:%lf%n", &read.width, &read.height, &read.horizontalFovDeg,
                    &read.verticalFovDeg, &consumed) != 4 ||
        consumed != static_cast<int>(text.size())) {
        error = "'" + text + "' is not WIDTHxHEIGHT:HFOV:VFOV (pixels and degrees, e.g. 640x360:60:34)";
        return false;
    }
    if (read.width < 16 || read.width > 4096 || read.height < 16 || read.height > 4096) {
        error = "the image must be 16 to 4096 pixels each way, not " + text.substr(0, text.find(':'));
        return false;
    }
    for (double fov : {read.horizontalFovDeg, read.verticalFovDeg}) {
        // Written as a negated range so that NaN, which %lf accepts, fails too.
        if (!(fov >= 1 && fov <= 170)) {
            error = "a field of view must be 1 to 170 degrees, not " + text.substr(text.find(':') + 1);
            return false;
        }
    }
    // Copied only once every check has passed, so a failure leaves the caller's geometry as it
    // was.
    geometry = read;
    return true;
}

ImagePoint Project(const CameraGeometry& geometry, Direction head, Direction target)
{
    // The difference may pass 180 degrees without wrapping, as only its sine and cosine are used.
    const double dPan = Radians(target.pan - head.pan);
    const double t = Radians(target.tilt);
    const double sinT = std::sin(Radians(head.tilt));
    const double cosT = std::cos(Radians(head.tilt));
    // The target yawed back by the head's pan, then pitched back by its tilt.
    const double x = std::cos(t) * std::sin(dPan);
    const double forward = std::cos(t) * std::cos(dPan);
    const double y = std::sin(t) * cosT - forward * sinT;
    const double z = std::sin(t) * sinT + forward * cosT;
    ImagePoint point;
    // The margin also keeps the divisions below away from zero for a target at right angles to the
    // view.
    point.inFront = z > 1e-9;
    if (point.inFront) {
        point.u = geometry.width / 2.0 + geometry.FocalX() * x / z;
        // Subtracted because v grows downwards while y grows upwards.
        point.v = geometry.height / 2.0 - geometry.FocalY() * y / z;
    }
    return point;
}

Direction MarkerDirection(int n)
{
    static const double tilts[] = {-10, 0, 15};
    // Marker 14 has 14 % 12 = 2 and 14 / 12 = 1, hence pan -120 and tilt 0.
    return Direction{-180.0 + 30.0 * (n % 12), tilts[(n / 12) % 3]};
}

}  // namespace kirvane_sim
