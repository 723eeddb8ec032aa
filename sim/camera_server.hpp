// SPDX-License-Identifier: MIT
// Serves the simulated camera over HTTP: /snapshot (one JPEG) and /stream
// (MJPEG, multipart/x-mixed-replace), in a thread of its own, so that
// neither rendering nor a slow viewer touches the unit's timing.
#ifndef KIRVANE_SIM_CAMERA_SERVER_HPP
#define KIRVANE_SIM_CAMERA_SERVER_HPP

#include "camera_geometry.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kirvane_sim {

class SimulatedCamera;

struct CameraServerSettings {
    std::string listen = "127.0.0.1:0";  // port 0: any free one
    double rateHz = 15;                  // the stream's frames per second
    int maxViewers = 8;                  // streams at once
    int maxConnections = 32;             // streams and requests at once
    int stallLimitMs = 5000;             // a viewer that takes nothing this long is dropped
    int requestLimitMs = 10000;          // the time a client has to send its request
};

// Reads HOST:PORT ([HOST]:PORT for IPv6). False with `error` saying why.
bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error);

class CameraServer {
public:
    using AngleSource = std::function<Direction()>;

    // Listens at once; throws std::runtime_error saying why it cannot.
    CameraServer(const CameraGeometry& geometry, AngleSource angles, const CameraServerSettings& settings);
    ~CameraServer();
    CameraServer(const CameraServer&) = delete;
    CameraServer& operator=(const CameraServer&) = delete;

    // "http://127.0.0.1:PORT/", the address it listens at.
    const std::string& Url() const { return url_; }
    int Port() const { return port_; }
    // Viewers dropped for taking nothing for the stall limit.
    std::int64_t StalledViewers() const { return stalled_.load(); }

private:
    void Serve();

    std::unique_ptr<SimulatedCamera> camera_;
    AngleSource angles_;
    CameraServerSettings settings_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::string url_;
    std::atomic<std::int64_t> stalled_{0};
    std::thread thread_;
};

}  // namespace kirvane_sim

#endif
