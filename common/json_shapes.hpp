// SPDX-License-Identifier: MIT
// The JSON objects that `kirvane --json`, `kirvane shell --json` and the
// daemon answer with: built here and nowhere else, so that one object shape
// serves every command (tools/schema/kirvane.schema.json describes them).
#ifndef KIRVANE_COMMON_JSON_SHAPES_HPP
#define KIRVANE_COMMON_JSON_SHAPES_HPP

#include "failures.hpp"

#include <kirvane/kirvane.hpp>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kirvane_tool {
namespace shapes {

// Keys keep the order they were added in, so "type" always comes first.
using Json = nlohmann::ordered_json;

// One line of JSON: compact, numbers the C way, invalid UTF-8 replaced by
// U+FFFD, with no newline at its end.
std::string Dump(const Json& object);

// {"rad": R, "deg": D}: an angle, or a speed per second.
Json Angle(double radians);
// {"rad": R, "deg": D, "steps": N}
Json Angle(double radians, long long steps);
// An angle the unit reports in whole steps of `resolution` radians.
Json AngleInSteps(double radians, double resolution);

// {"pan": Angle, "tilt": Angle}; either may be left out (a one-axis command).
Json Pair(std::optional<Json> pan, std::optional<Json> tilt);
// A pair holding one axis ('p' or 't').
Json OneAxis(char axis, const Json& angle);
const char* AxisKey(char axis);  // "pan" or "tilt"

// What an axis is calibrated to, from the controller's stored calibration.
Json AxisInfo(const Kirvane::Kirvane& controller, char axis);

Json Info(const Json& pan, const Json& tilt, char mode);  // mode: 'i', 'v', else null
Json Position(Json position);                             // both axes
Json Axis(char axis, const Json& position, const Json& speed);
Json Move(const Json& target, const std::optional<Json>& position);  // "arrived" when a position is given
Json Arrived(const Json& position);
Json Speed(const Json& speed);
Json Mode(char mode);
Json Halt(const Json& position);
Json Jog(char axis, const Json& speed, double seconds, const Json& position);
Json Point(long long index, const Json& target, const Json& position, double elapsedSeconds, double epochSeconds,
           std::optional<int> exitStatus);
Json Summary(long long points, long long visited, long long failed, bool interrupted, double seconds);
Json Help(const std::string& text, const std::vector<std::string>& commands);
// `lines` are the library's failure lines; their "\n" ends are dropped.
Json Error(const std::string& command, const std::string& code, const std::string& message,
           const std::vector<std::string>& lines = {});

// The answers and events only the daemon sends.
// The lease's holder; `commandScope`: taken for one command.
Json Holder(unsigned long long client, const std::string& peer, const std::optional<std::string>& name,
            const std::optional<std::string>& user, const std::string& label, int priority, double ttl,
            double remaining, bool commandScope);
// `error` naming the holder (null: none).
Json WithHolder(Json error, const Json& holder);
Json LeaseAnswer(const std::string& op, bool held, const Json& holder);
// "taken_over", "changed", "expired": told to a client unasked.
Json LeaseEvent(const std::string& event, const std::string& unit, bool held, const Json& holder);
// A unit as "devices" and the greeting list it.
Json UnitDescription(const std::string& name, const std::string& device, bool connected, bool simulated,
                     const std::string& state, const std::string& reason);
Json Devices(const Json& units);
Json UnitConnected(const std::string& unit, const std::string& device);
Json UnitDisconnected(const std::string& unit, const std::string& device, const std::string& message,
                      const Json& reason);
Json Watch(double rate);
Json Hello(unsigned long long client, const std::string& name, const std::string& label);
// What a client that may use the daemon learns first: the protocol, the
// daemon's version, its units and the request limit; `panels` (the web
// panel's addresses) when given.
Json Welcome(int protocol, const std::string& daemon, const Json& units, std::size_t maxRequestBytes,
             const std::optional<std::vector<std::string>>& panels);
// The greeting: the welcome for a client let in at once, else only what it
// needs to present the token.
Json Greeting(const std::optional<Json>& welcome, int protocol, std::size_t maxRequestBytes);
// The token accepted, with the welcome the greeting kept back.
Json AuthAccepted(bool needed, const Json& welcome);
// A watcher's sample, before the daemon puts in "unit" and "dropped";
// `target` and `reached` null when the head has no target.
Json Sample(const Json& position, char mode, bool moving, const Json& target, const Json& reached, double epochSeconds);
Json Continuous(const Json& speed);
// Presets by name, each a pair.
Json Presets(const Json& presets);
// A preset set (with the position it keeps) or deleted.
Json PresetChange(const std::string& op, const std::string& name, const std::optional<Json>& position = std::nullopt);
// A move to a preset: the move's answer naming it.
Json PresetMove(Json move, const std::string& name);
// A move's or a wait's answer once the head is there.
Json Reached(Json answer, const Json& position);

// The error code for what a library call ran into (failures.hpp).
using kirvane_tool::FailureCode;

// The error codes an answer may carry, in the schema's order.
const std::vector<std::string>& ErrorCodes();

}  // namespace shapes
}  // namespace kirvane_tool

#endif
