// SPDX-License-Identifier: MIT
// The simulated camera's picture: a synthetic scene (sky, ground, a 10-degree
// grid, numbered markers) seen through a pinhole camera on the head, encoded
// as JPEG. Deterministic: the same angles give the same bytes.
#ifndef KIRVANE_SIM_SIMULATED_CAMERA_HPP
#define KIRVANE_SIM_SIMULATED_CAMERA_HPP

#include "camera_geometry.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kirvane_sim {

// The scene's colours, for the picture and for those who check it.
struct Rgb {
    unsigned char r, g, b;
};
constexpr Rgb SkyColour{118, 168, 226};
constexpr Rgb GroundColour{92, 124, 62};
constexpr Rgb GridColour{236, 236, 236};
constexpr Rgb PanZeroColour{250, 212, 64};  // the grid line at pan 0
constexpr Rgb MarkerColour{224, 28, 36};

// Not thread-safe: one caller at a time.
class SimulatedCamera {
public:
    explicit SimulatedCamera(const CameraGeometry& geometry, int quality = 80);
    ~SimulatedCamera();
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    const CameraGeometry& Geometry() const { return geometry_; }

    // The JPEG seen from a head at `head`, valid until the next call; the
    // same angles as the last call cost nothing.
    const std::string& Frame(Direction head);

    // The side of a marker's square patch, in pixels.
    int MarkerSide() const { return markerSide_; }

private:
    void Render(Direction head);
    void DrawMeridians(double sinT, double cosT, double headPan);
    void DrawParallels(double sinT, double cosT);
    void DrawMarkers(Direction head);
    void DrawNumber(int number, int centreX, int top);
    void Fill(int x0, int y0, int x1, int y1, Rgb colour);
    void Encode();

    struct Encoder;
    CameraGeometry geometry_;
    double focalX_, focalY_;
    int lineWidth_, markerSide_, fontScale_;
    std::vector<double> columnX_;  // each column's centre, x / z of its ray
    std::vector<double> rowY_;     // each row's centre, y / z of its ray
    std::vector<unsigned char> pixels_;
    std::unique_ptr<Encoder> encoder_;
    std::string jpeg_;
    bool rendered_ = false;
    Direction last_;
};

}  // namespace kirvane_sim

#endif
