// SPDX-License-Identifier: MIT
#include "camera_geometry.hpp"

#include "units.hpp"

#include <cmath>

namespace kirvane_tool {

// Pixels become pan and tilt angles in two steps: OffsetOfPixel gives the offset that TurnToCentre
// takes, where x = 1 in a 60° wide view turns 30°.
Turn TurnToCentre(ImageOffset offset, FieldOfView fov)
{
    const double halfH = fov.horizontal / 2 * RadiansPerDegree;
    const double halfV = fov.vertical / 2 * RadiansPerDegree;
    return Turn{std::atan(offset.x * std::tan(halfH)), std::atan(offset.y * std::tan(halfV))};
}

ImageOffset OffsetOfPixel(double u, double v, double width, double height)
{
    // v grows downwards, hence the reversed sign: pixel (0, 0) gives (-1, 1).
    return ImageOffset{2 * u / width - 1, 1 - 2 * v / height};
}

}  // namespace kirvane_tool
