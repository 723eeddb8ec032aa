// SPDX-License-Identifier: MIT
// The simulated camera's geometry: its image and field of view, the
// pinhole projection from the head's angles, and the scene's markers. The
// picture, its tests and its benchmark all compute from these alone.
#ifndef KIRVANE_SIM_CAMERA_GEOMETRY_HPP
#define KIRVANE_SIM_CAMERA_GEOMETRY_HPP

#include <string>

namespace kirvane_sim {

struct CameraGeometry {
    int width = 640;  // pixels
    int height = 360;
    double horizontalFovDeg = 60;  // full field of view
    double verticalFovDeg = 34;

    // Focal lengths in pixels: (W/2)/tan(H/2) and (H_img/2)/tan(V/2).
    double FocalX() const;
    double FocalY() const;
};

// Reads "WxH:H:V" (e.g. "640x360:60:34"). False with `error` saying why.
bool ParseCameraGeometry(const std::string& text, CameraGeometry& geometry, std::string& error);

// Pan and tilt in degrees: positive pan turns right, positive tilt up.
struct Direction {
    double pan = 0;
    double tilt = 0;
};

// A point of the image: u from the left edge, v from the top, in pixels;
// pixel column i spans [i, i + 1), so its centre is at u = i + 0.5.
struct ImagePoint {
    double u = 0;
    double v = 0;
    bool inFront = false;  // false: behind the camera, u and v mean nothing
};

// Where `target` appears on the image of a camera on a head at `head`: the
// head yaws by its pan about the vertical, then pitches by its tilt.
ImagePoint Project(const CameraGeometry& geometry, Direction head, Direction target);

// The marker numbers 0 to 35: marker n sits at tilt -10, 0 or +15 degrees
// for n / 12 = 0, 1, 2 and at pan -180 + 30 * (n % 12) degrees.
constexpr int MarkerCount = 36;
Direction MarkerDirection(int n);

}  // namespace kirvane_sim

#endif
