// SPDX-License-Identifier: MIT
// A camera on the head as a pinhole: the turn that brings a point of the
// image to its centre, for the daemon's ONVIF door, the panel's
// click-to-centre and Python alike.
#ifndef KIRVANE_COMMON_CAMERA_GEOMETRY_HPP
#define KIRVANE_COMMON_CAMERA_GEOMETRY_HPP

namespace kirvane_tool {

struct FieldOfView {
    double horizontal;  // full angles, degrees
    double vertical;
};

// From the image's centre as a fraction of half the image: x right, y up,
// ±1 at the edges.
struct ImageOffset {
    double x;
    double y;
};

struct Turn {
    double pan;  // radians
    double tilt;
};

// Δpan = atan(x·tan(H/2)), Δtilt = atan(y·tan(V/2)).
Turn TurnToCentre(ImageOffset offset, FieldOfView fov);
// x = 2u/W − 1, y = 1 − 2v/H: pixel (u, v) counted from the top left.
ImageOffset OffsetOfPixel(double u, double v, double width, double height);

}  // namespace kirvane_tool

#endif
