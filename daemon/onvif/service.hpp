// SPDX-License-Identifier: MIT
// The ONVIF door: the device, media (ver10 and ver20) and PTZ services,
// each operation turned into the daemon's ordinary requests, sent through
// the hub by an in-process client of its own, one per ONVIF user and
// address, so the lease, priorities, the dead-man halt and presets hold for
// it as for any client.
#ifndef KIRVANED_ONVIF_SERVICE_HPP
#define KIRVANED_ONVIF_SERVICE_HPP

#include "camera_geometry.hpp"
#include "hub.hpp"
#include "internal_client.hpp"
#include "soap.hpp"
#include "spaces.hpp"
#include "users.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kirvaned::onvif {

// The service addresses, below the listener's.
constexpr const char* DevicePath = "/onvif/device_service";
constexpr const char* MediaPath = "/onvif/media_service";
constexpr const char* Media2Path = "/onvif/media2_service";
constexpr const char* PtzPath = "/onvif/ptz_service";

// The camera on a unit's head.
struct Camera {
    std::string stream;    // rtsp://...
    std::string snapshot;  // http://...
    int width = 0;         // 0: not given
    int height = 0;
    std::optional<kirvane_tool::FieldOfView> fov;
};

struct DoorSettings {
    int priority = 0;
    double timeout = 5;                     // a ContinuousMove's, when it gives none
    std::map<std::string, Camera> cameras;  // by unit
    std::string version;
    Users users;  // none enabled: nothing is asked
};

// One HTTP request, as the listener read it.
struct Call {
    std::string body;
    std::string method;
    std::string authorization;  // the Authorization header
    std::string address;        // the peer's IP address
    std::string local;          // this end's address as a URL's host[:port]
};

struct Reply {
    int status = 200;
    std::string body;
    std::string challenge;  // WWW-Authenticate, for a 401
};

class Door {
public:
    Door(boost::asio::io_context& io, Hub& hub, DoorSettings settings);
    ~Door();
    // Answers `call` through `reply`, on the network's thread, once.
    void Handle(const Call& call, std::function<void(Reply)> reply);

    struct Context;
    using ContextPtr = std::shared_ptr<Context>;

private:
    struct Status;

    void Operate(const ContextPtr& context);
    bool Device(const ContextPtr& context);
    bool Media(const ContextPtr& context, bool second);
    bool Ptz(const ContextPtr& context);
    void ContinuousMove(const ContextPtr& context, const std::string& unit);
    void AbsoluteMove(const ContextPtr& context, const std::string& unit);
    void RelativeMove(const ContextPtr& context, const std::string& unit);
    void Stop(const ContextPtr& context, const std::string& unit);
    void GetStatus(const ContextPtr& context, const std::string& unit);
    void Presets(const ContextPtr& context, const std::string& unit);
    void GotoHome(const ContextPtr& context, const std::string& unit);
    // A move's PanTilt under `argument` ("Velocity", "Position", ...).
    // False when that answered the call: no PanTilt (zoom alone: this head
    // has none to move), or one without numbers.
    static bool TakePanTilt(const ContextPtr& context, const char* argument, Vector& vector);
    // A move's optional Speed (0 .. 1); false when it answered the call
    // with a fault.
    static bool TakeSpeed(const ContextPtr& context, std::optional<double>& speed);
    // The unit's calibration, from the cache or its `info`.
    void WithCalibration(const ContextPtr& context, const std::string& unit,
                         std::function<void(const Calibration&)> then);
    // Sends a request as the call's client; a daemon error is the call's
    // fault, else `then` has the answer.
    void Ask(const ContextPtr& context, Json request, std::function<void(const Json&)> then);
    std::shared_ptr<InternalClient> ClientFor(const std::string& user, const std::string& address,
                                              std::string& problem);
    std::shared_ptr<InternalClient> Observer(std::string& problem);
    void OnObserved(const Json& message);
    void AnswerStatus(const ContextPtr& context, const std::string& unit);

    std::string Profile(const std::string& unit, bool second, const char* element) const;
    std::string PtzConfiguration(const std::string& unit, const char* element) const;
    std::string Node(const std::string& unit, const char* element) const;
    std::string Spaces(const std::string& unit) const;
    const Camera& CameraOf(const std::string& unit) const;
    // The unit a profile, node or configuration token names, or empty.
    std::string UnitNamed(const std::string& token) const;

    boost::asio::io_context& io_;
    Hub& hub_;
    DoorSettings settings_;
    std::vector<std::string> units_;
    struct Session {
        std::shared_ptr<InternalClient> client;
        Clock::time_point used;
    };
    std::map<std::pair<std::string, std::string>, Session> clients_;  // by user and address
    std::shared_ptr<InternalClient> observer_;
    std::map<std::string, Calibration> calibrations_;
    std::map<std::string, std::unique_ptr<Status>> status_;
};

}  // namespace kirvaned::onvif

#endif
