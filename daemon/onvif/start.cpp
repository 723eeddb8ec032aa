// SPDX-License-Identifier: MIT
#include "start.hpp"

#include "address.hpp"
#include "http.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "service.hpp"

#include <cmath>
#include <cstdlib>

namespace kirvaned::onvif {
namespace {

// "UNIT=VALUE" split, the unit one the hub serves.
bool SplitUnit(const std::string& entry, Hub& hub, const char* option, std::string& unit, std::string& value,
               std::string& problem)
{
    // Only the first '=' splits, so "a=b=c" gives the unit "a" and the value "b=c", and a URI with
    // an '=' of its own stays whole. Without any '=', the whole entry becomes the unit.
    const auto equals = entry.find('=');
    unit = entry.substr(0, equals);
    value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    std::string names;
    bool known = false;
    // Runs through all units even after a match, as the message for an unknown one lists every
    // name served.
    for (const auto& each : hub.Units()) {
        names += (names.empty() ? "" : ", ") + each->Name();
        known = known || each->Name() == unit;
    }
    // The form is tested before the name, so an entry without '=' is reported as such and not as
    // an unknown unit.
    if (equals == std::string::npos || value.empty()) {
        problem = std::string(option) + " " + entry + ": give UNIT=VALUE";
        return false;
    }
    if (!known) {
        problem = std::string(option) + " " + entry + ": no unit named \"" + unit + "\" (served: " + names + ")";
        return false;
    }
    return true;
}

// Two positive numbers with `separator` between, such as 1920x1080 or 62:35.
bool Pair(const std::string& text, char separator, double& first, double& second)
{
    const auto at = text.find(separator);
    if (at == std::string::npos)
        return false;
    char* end = nullptr;
    // Named strings and not temporaries, because `end` points into them when it is read below.
    const std::string a = text.substr(0, at);
    const std::string b = text.substr(at + 1);
    first = std::strtod(a.c_str(), &end);
    // strtod stops at the first character it can't use, so `end` must have reached the terminator:
    // "1920px" is refused. Zero, negative, infinite and NaN values are refused as well, for the
    // second number too.
    if (a.empty() || *end != '\0' || !std::isfinite(first) || first <= 0)
        return false;
    second = std::strtod(b.c_str(), &end);
    return !b.empty() && *end == '\0' && std::isfinite(second) && second > 0;
}

}  // namespace

// CLI11 keeps references to these fields and writes them while it parses, so `options` must
// outlive the parse of `app`. The ranges for priority and timeout are checked only there; Start
// takes both as they are.
void AddOptions(CLI::App& app, Options& options)
{
    app.add_option("--onvif", options.listen,
                   "serve ONVIF (device, media and PTZ) on HOST:PORT (repeatable; loopback unless --onvif-users)");
    app.add_option("--onvif-users", options.usersFile,
                   "ONVIF clients log in as a user of this file (lines name:password, mode 0600)")
        ->type_name("FILE");
    app.add_option("--onvif-priority", options.priority, "the lease priority of ONVIF clients")
        ->capture_default_str()
        ->check(CLI::Range(-1000, 1000));
    app.add_option("--onvif-timeout", options.timeout,
                   "seconds a ContinuousMove without a Timeout lasts unless renewed")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    app.add_option("--camera-stream", options.streams, "the RTSP address of the camera on a unit (UNIT=URI)")
        ->type_name("UNIT=URI");
    app.add_option("--camera-snapshot", options.snapshots, "the still image address of that camera (UNIT=URI)")
        ->type_name("UNIT=URI");
    app.add_option("--camera-size", options.sizes, "that camera's image size (UNIT=WxH)")->type_name("UNIT=WxH");
    app.add_option("--fov", options.fovs, "that camera's field of view in degrees (UNIT=H:V)")->type_name("UNIT=H:V");
}

std::shared_ptr<Door> Start(boost::asio::io_context& io, Hub& hub, const Options& options,
                            std::vector<Tcp::acceptor> activated, const std::string& version, std::string& problem)
{
    // Null here leaves `problem` untouched, while the refusals further down set it; that is how a
    // caller tells nothing to serve from a failed start.
    if (options.listen.empty() && activated.empty())
        return nullptr;
    // Everything is gathered and checked in here first. The door is made only once all options and
    // addresses have passed, so a refusal leaves nothing served.
    DoorSettings settings;
    settings.priority = options.priority;
    settings.timeout = options.timeout;
    settings.version = version;
    std::string unit;
    std::string value;
    for (const auto& entry : options.streams) {
        if (!SplitUnit(entry, hub, "--camera-stream", unit, value, problem))
            return nullptr;
        // The options for one unit meet in the same entry, each setting its own fields. If an
        // option is repeated for a unit, the last one counts.
        settings.cameras[unit].stream = value;
    }
    for (const auto& entry : options.snapshots) {
        if (!SplitUnit(entry, hub, "--camera-snapshot", unit, value, problem))
            return nullptr;
        settings.cameras[unit].snapshot = value;
    }
    for (const auto& entry : options.sizes) {
        if (!SplitUnit(entry, hub, "--camera-size", unit, value, problem))
            return nullptr;
        double width = 0;
        double height = 0;
        // Pair has made sure both are above zero but also takes fractions, so "1920.5x1080" gets
        // this far and is refused for not being whole. The upper limit also keeps the casts to int
        // below in range.
        if (!Pair(value, 'x', width, height) || width != std::floor(width) || height != std::floor(height) ||
            width > 65535 || height > 65535) {
            problem = "--camera-size " + entry + ": give UNIT=WxH in pixels, such as sim=1920x1080";
            return nullptr;
        }
        settings.cameras[unit].width = static_cast<int>(width);
        settings.cameras[unit].height = static_cast<int>(height);
    }
    for (const auto& entry : options.fovs) {
        if (!SplitUnit(entry, hub, "--fov", unit, value, problem))
            return nullptr;
        double horizontal = 0;
        double vertical = 0;
        // With Pair's own test, both angles end up above 0 and below 180.
        if (!Pair(value, ':', horizontal, vertical) || horizontal >= 180 || vertical >= 180) {
            problem = "--fov " + entry + ": give UNIT=H:V, the full angles in degrees below 180, such as sim=62:35";
            return nullptr;
        }
        settings.cameras[unit].fov = kirvane_tool::FieldOfView{horizontal, vertical};
    }
    if (!options.usersFile.empty() && !settings.users.Load(options.usersFile, problem))
        return nullptr;
    // Kept in a variable because `settings` is moved into the door before the last use below.
    const bool users = settings.users.Enabled();
    // The sockets handed over join those bound here, so the loopback rule and the serving loop
    // below treat both alike.
    std::vector<Tcp::acceptor> acceptors = std::move(activated);
    for (const auto& text : options.listen) {
        kirvane_tool::HostPort given;
        boost::system::error_code error;
        boost::asio::ip::address address;
        // make_address reads numeric addresses only and looks up no names, so "localhost" is
        // replaced by hand; any other host name ends in the refusal below.
        if (kirvane_tool::ParseHostPort(text, given))
            address = boost::asio::ip::make_address(given.host == "localhost" ? "127.0.0.1" : given.host, error);
        // Parsing is asked again because `error` stays clear when the text didn't parse and
        // make_address was never called.
        if (!kirvane_tool::ParseHostPort(text, given) || error) {
            problem = "--onvif " + text + ": give a numeric address and a port, such as 127.0.0.1:8080";
            return nullptr;
        }
        // The acceptor is put in the list first and bound in place. If binding or a later check
        // fails, the return destroys the list and so closes all the sockets gathered so far.
        acceptors.emplace_back(io);
        if (!Bind(io, Tcp::endpoint(address, given.port), "ONVIF", acceptors.back(), problem))
            return nullptr;
    }
    for (const auto& acceptor : acceptors)
        if (!users && !acceptor.local_endpoint().address().is_loopback()) {
            problem = "refusing to serve ONVIF on " + Describe(acceptor.local_endpoint()) +
                      ": it is not a loopback address, so other hosts could move the head. Give --onvif-users "
                      "FILE (clients then log in), or serve on 127.0.0.1";
            return nullptr;
        }
    // One door is shared by all the listeners. `settings` must not be used after this line.
    auto door = std::make_shared<Door>(io, hub, std::move(settings));
    for (auto& acceptor : acceptors) {
        // The endpoint is read for the log before the acceptor is moved away in the next
        // statement.
        Log(Level::Notice, "serving ONVIF on http://" + Describe(acceptor.local_endpoint()) + DevicePath +
                               (users ? " (clients log in)" : ""));
        ServeOnvif(std::move(acceptor), door, !users);
    }
    return door;
}

}  // namespace kirvaned::onvif
