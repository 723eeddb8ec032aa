// SPDX-License-Identifier: MIT
#include "json_shapes.hpp"

#include "names.hpp"
#include "units.hpp"

#include <cmath>

namespace kirvane_tool {
namespace shapes {
namespace {

// JSON has no NaN or infinity: a value that is not finite would be written
// as null and break the shape, so it never leaves here as such.
double Finite(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

// Room for `keys` keys: the object's keys are const, so growing it would
// copy every value before, deep.
Json ObjectFor(std::size_t keys)
{
    // ordered_json keeps its members in a vector, which is why they can be reserved. Adding more
    // than `keys` keys still works, but brings the copying back.
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(keys);
    return object;
}

Json Typed(const char* type)
{
    // An answer's keys, and what the daemon adds (a stream sample has ten).
    Json object = ObjectFor(10);
    object["type"] = type;
    return object;
}

}  // namespace

std::string Dump(const Json& object)
{
    // An indent of -1 keeps the object on one line. The replace handler matters because the
    // default one throws on invalid UTF-8, which would lose the whole answer.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Angle(double radians)
{
    // Done before either key is set, so "rad" and "deg" fall back to 0 together.
    radians = Finite(radians);
    // Built key by key: a braced list would build each pair as an array first.
    Json angle = ObjectFor(3);
    angle["rad"] = radians;
    angle["deg"] = radians * DegreesPerRadian;
    return angle;
}

Json Angle(double radians, long long steps)
{
    Json angle = Angle(radians);
    // The count is stored as given and not checked against radians; keeping the two in agreement
    // is the caller's part.
    angle["steps"] = steps;
    return angle;
}

Json AngleInSteps(double radians, double resolution)
{
    // Rounded because a division can land just below a whole number: 0.5 rad at 0.001 rad per step
    // gives 500, not 499. A resolution of zero gives 0 steps instead of a division by zero.
    const double steps = resolution != 0 ? std::round(Finite(radians) / resolution) : 0.0;
    // A tiny resolution can push the quotient to infinity, and converting that to an integer is
    // undefined, so it becomes 0.
    return Angle(radians, std::isfinite(steps) ? static_cast<long long>(steps) : 0);
}

const char* AxisKey(char axis)
{
    return AxisName(axis);
}

Json Pair(std::optional<Json> pan, std::optional<Json> tilt)
{
    Json pair = ObjectFor(2);
    // An absent axis leaves its key out instead of setting it to null, so with neither axis the
    // result is {}. Pan is added first whenever both are there.
    if (pan)
        pair["pan"] = std::move(*pan);
    if (tilt)
        pair["tilt"] = std::move(*tilt);
    return pair;
}

Json OneAxis(char axis, const Json& angle)
{
    Json pair = Json::object();
    pair[AxisKey(axis)] = angle;
    return pair;
}

Json AxisInfo(const Kirvane::Kirvane& controller, char axis)
{
    const double resolution = controller.GetResolution(axis);
    // Both forms of a limit come from one integer: -3000 steps at 0.001 rad per step give "steps"
    // -3000 and "rad" -3.
    auto limit = [&](char kind) {
        const int steps = controller.GetCalibratedLimit(axis, kind);
        return Angle(steps * resolution, steps);
    };
    // The resolution is the size of a single step, so it goes through the Angle without a step
    // count.
    return Json{{"resolution", Angle(resolution)},
                {"position_min", limit('n')},
                {"position_max", limit('x')},
                {"speed_min", limit('l')},
                {"speed_max", limit('u')}};
}

Json Info(const Json& pan, const Json& tilt, char mode)
{
    Json object = Typed("info");
    object["pan"] = pan;
    object["tilt"] = tilt;
    // The key is present for any mode, null when it is neither 'i' nor 'v'. Both branches are
    // wrapped in Json because the conditional needs one common type.
    object["mode"] = mode == 'i' || mode == 'v' ? Json(std::string(1, mode)) : Json(nullptr);
    return object;
}

Json Position(Json position)
{
    Json object = Typed("position");
    object["position"] = std::move(position);
    return object;
}

Json Axis(char axis, const Json& position, const Json& speed)
{
    Json object = Typed("axis");
    object["axis"] = AxisKey(axis);
    object["position"] = position;
    object["speed"] = speed;
    return object;
}

Json Move(const Json& target, const std::optional<Json>& position)
{
    Json object = Typed("move");
    object["target"] = target;
    if (position)
        object["position"] = *position;
    // Follows from the position alone: a move answered before the head is there has no position
    // and says false, and Reached can complete it later.
    object["arrived"] = position.has_value();
    return object;
}

Json Arrived(const Json& position)
{
    Json object = Typed("arrived");
    object["position"] = position;
    return object;
}

Json Speed(const Json& speed)
{
    Json object = Typed("speed");
    object["speed"] = speed;
    return object;
}

Json Mode(char mode)
{
    Json object = Typed("mode");
    // Anything but 'v' is written as "i", where Info would write null for an unknown mode.
    object["mode"] = std::string(1, mode == 'v' ? 'v' : 'i');
    return object;
}

Json Halt(const Json& position)
{
    Json object = Typed("halt");
    object["position"] = position;
    return object;
}

Json Jog(char axis, const Json& speed, double seconds, const Json& position)
{
    Json object = Typed("jog");
    object["axis"] = AxisKey(axis);
    object["speed"] = speed;
    object["seconds"] = Finite(seconds);
    object["position"] = position;
    return object;
}

Json Point(long long index, const Json& target, const Json& position, double elapsedSeconds, double epochSeconds,
           std::optional<int> exitStatus)
{
    Json object = Typed("point");
    object["index"] = index;
    object["target"] = target;
    object["position"] = position;
    object["time"] = Finite(elapsedSeconds);
    object["timestamp"] = Finite(epochSeconds);
    // Null when there is no status, so a reader can tell that from an exit status of 0.
    object["exit_status"] = exitStatus ? Json(*exitStatus) : Json(nullptr);
    return object;
}

Json Summary(long long points, long long visited, long long failed, bool interrupted, double seconds)
{
    Json object = Typed("summary");
    object["points"] = points;
    object["visited"] = visited;
    object["failed"] = failed;
    object["interrupted"] = interrupted;
    object["seconds"] = Finite(seconds);
    return object;
}

Json Help(const std::string& text, const std::vector<std::string>& commands)
{
    Json object = Typed("help");
    object["text"] = text;
    object["commands"] = commands;
    return object;
}

Json Error(const std::string& command, const std::string& code, const std::string& message,
           const std::vector<std::string>& lines)
{
    Json object = Typed("error");
    object["command"] = command;
    object["code"] = code;
    object["message"] = message;
    // Started as an array so that an empty `lines` gives [] and not null.
    Json kept = Json::array();
    // Taken by copy, since the trimming below changes it. Only the end is trimmed: "a\r\n" becomes
    // "a", while a break inside the line stays.
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        kept.push_back(line);
    }
    object["lines"] = kept;
    return object;
}

Json Holder(unsigned long long client, const std::string& peer, const std::optional<std::string>& name,
            const std::optional<std::string>& user, const std::string& label, int priority, double ttl,
            double remaining, bool commandScope)
{
    // An absent name or user becomes null, so a holder has the same nine keys whoever it is.
    const auto optional = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    return Json{{"client", client},
                {"peer", peer},
                {"name", optional(name)},
                {"user", optional(user)},
                {"label", label},
                {"priority", priority},
                {"ttl", ttl},
                {"remaining", remaining},
                {"scope", commandScope ? "command" : "lease"}};
}

Json WithHolder(Json error, const Json& holder)
{
    // Replaces a "holder" already there, else adds it last. The error came by value, so the
    // caller's own object does not change.
    error["holder"] = holder;
    return error;
}

Json LeaseAnswer(const std::string& op, bool held, const Json& holder)
{
    return Json{{"type", "lease"}, {"op", op}, {"held", held}, {"holder", holder}};
}

Json LeaseEvent(const std::string& event, const std::string& unit, bool held, const Json& holder)
{
    // Shares the type "lease" with LeaseAnswer; "event" in place of "op" is what tells the two
    // apart.
    return Json{{"type", "lease"}, {"event", event}, {"unit", unit}, {"held", held}, {"holder", holder}};
}

Json UnitDescription(const std::string& name, const std::string& device, bool connected, bool simulated,
                     const std::string& state, const std::string& reason)
{
    // Has no "type" key, being an entry in a list of units and not an answer by itself.
    return Json{{"name", name},           {"device", device}, {"connected", connected},
                {"simulated", simulated}, {"state", state},   {"reason", reason}};
}

Json Devices(const Json& units)
{
    return Json{{"type", "devices"}, {"units", units}};
}

Json UnitConnected(const std::string& unit, const std::string& device)
{
    // The empty reason keeps the key present in both unit states.
    return Json{{"type", "unit"}, {"unit", unit}, {"state", "connected"}, {"device", device}, {"reason", ""}};
}

Json UnitDisconnected(const std::string& unit, const std::string& device, const std::string& message,
                      const Json& reason)
{
    return Json{{"type", "unit"},   {"unit", unit},       {"state", "disconnected"},
                {"device", device}, {"message", message}, {"reason", reason}};
}

Json Watch(double rate)
{
    return Json{{"type", "watch"}, {"rate", rate}};
}

Json Hello(unsigned long long client, const std::string& name, const std::string& label)
{
    return Json{{"type", "hello"}, {"client", client}, {"name", name}, {"label", label}};
}

Json Welcome(int protocol, const std::string& daemon, const Json& units, std::size_t maxRequestBytes,
             const std::optional<std::vector<std::string>>& panels)
{
    // Leaves out "type" on purpose of the merge: Greeting and AuthAccepted copy these keys over
    // their own with update, and a "type" here would overwrite theirs.
    Json welcome{{"protocol", protocol}, {"daemon", daemon}, {"units", units}, {"max_request_bytes", maxRequestBytes}};
    if (panels)
        welcome["http"] = *panels;
    return welcome;
}

Json Greeting(const std::optional<Json>& welcome, int protocol, std::size_t maxRequestBytes)
{
    Json greeting{{"type", "version"}};
    if (welcome) {
        // update overwrites keys of the same name, so "auth" is set after it and stays "none"
        // whatever the welcome holds.
        greeting.update(*welcome);
        greeting["auth"] = "none";
    } else {
        // Without a welcome the client sees the protocol and the request limit, but neither the
        // daemon's version nor its units; AuthAccepted delivers those.
        greeting["protocol"] = protocol;
        greeting["auth"] = "required";
        greeting["max_request_bytes"] = maxRequestBytes;
    }
    return greeting;
}

Json AuthAccepted(bool needed, const Json& welcome)
{
    Json answer{{"type", "auth"}, {"ok", true}, {"needed", needed}};
    // The welcome's keys land beside "ok" and "needed" at the top level, not in a nested object.
    answer.update(welcome);
    return answer;
}

Json Sample(const Json& position, char mode, bool moving, const Json& target, const Json& reached, double epochSeconds)
{
    // A sample is a position answer with more keys, so its "type" is "position". It has eight keys
    // here, which leaves room for two more in the ten that Typed reserves.
    Json sample = Position(position);
    sample["mode"] = std::string(1, mode);
    sample["moving"] = moving;
    sample["target"] = target;
    sample["reached"] = reached;
    // Holds the key's place in the order: assigning the real count later changes the value without
    // moving the key.
    sample["dropped"] = 0;
    sample["time"] = epochSeconds;
    return sample;
}

Json Continuous(const Json& speed)
{
    Json object = Typed("continuous");
    object["speed"] = speed;
    // Fixed, unlike in Sample, where the caller passes the mode.
    object["mode"] = "v";
    return object;
}

Json Presets(const Json& presets)
{
    return Json{{"type", "presets"}, {"presets", presets}};
}

Json PresetChange(const std::string& op, const std::string& name, const std::optional<Json>& position)
{
    Json object = Json{{"type", "preset"}, {"op", op}, {"name", name}};
    // Without a position the key is missing altogether, which is the form for a deleted preset.
    if (position)
        object["position"] = *position;
    return object;
}

Json PresetMove(Json move, const std::string& name)
{
    move["preset"] = name;
    return move;
}

Json Reached(Json answer, const Json& position)
{
    // Added at the end when the answer had no position, so in a completed move it follows
    // "arrived", while Move itself puts it before.
    answer["position"] = position;
    // Only a move carries "arrived"; other answers, such as a wait's, get the position alone. The
    // answer must be an object, as keys are looked up and set on it.
    if (answer["type"] == "move")
        answer["arrived"] = true;
    return answer;
}

const std::vector<std::string>& ErrorCodes()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. It holds each code FailureCode can return, plus "interrupted", which has no row in
    // the failure table; a new code there needs an entry here.
    static const std::vector<std::string> codes = {"out_of_range", "refused",     "no_reply",     "garbled",
                                                   "stalled",      "timed_out",   "disconnected", "closed",
                                                   "busy",         "not_found",   "permission",   "not_a_terminal",
                                                   "bad_request",  "interrupted", "failed"};
    return codes;
}

}  // namespace shapes
}  // namespace kirvane_tool
