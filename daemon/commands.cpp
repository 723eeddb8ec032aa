// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include "protocol.hpp"

namespace kirvaned {
namespace {

// Builds the table of commands the daemon accepts and looks up the action a request names. The
// constants are field rules shared between commands, and the small helpers after them build an
// action and adjust it by nesting. Table lays out the raw entries; Commands completes them once
// with an "op" field made from the actions' own names and keeps the result. ActionOf then picks
// from that table, for a request already checked against it.
const Field OptionalUnits{Kind::Units, false};
const Field OptionalBool{Kind::Boolean, false};
const Field Timeout{Kind::Number, false, {}, 0, 86400};
// Also the rule for the speeds of speed, speeds and continuous: the field is required and may be
// negative.
const Field Angle{Kind::Number, true, {}, -1e6, 1e6};
// The closing true refuses 0 itself, so the speed of a move must be above it.
const Field MoveSpeed{Kind::Number, false, {}, 0, 1e6, true};
const Field OptionalName{Kind::ClientName, false};

using U = UnitCommands;
using H = HubCommands;

// The handler may be null: halt passes none, since it names no method of UnitCommands.
Action Job(UnitCommands::Handler handler, Claim claim = Claim::None, Effect effect = Effect::None)
{
    Action action;
    action.claim = claim;
    action.effect = effect;
    action.unit = handler;
    return action;
}

Action Answered(HubCommands::Handler handler)
{
    Action action;
    action.hub = handler;
    return action;
}

Action Op(std::string op, Action action)
{
    action.op = std::move(op);
    return action;
}

// Marks the preset ops list and delete, which can be answered while the unit is disconnected.
Action FileOnly(Action action)
{
    action.needsUnit = false;
    return action;
}

// The "name" field is optional in the table because list shares the fields and goes without one;
// this mark is what tells that set, goto and delete need it.
Action OfPreset(Action action)
{
    action.namesPreset = true;
    return action;
}

std::map<std::string, Command> Table()
{
    // Each entry gives where the command runs, its fields, then its actions. The handlers are
    // pointers to virtual methods, so a call reaches the override of the object it is made on.
    return {
        {"info", {Where::Unit, {}, {Job(&U::Info)}}},
        {"get", {Where::Unit, {{"axis", {Kind::Axis, false}}}, {Job(&U::Get)}}},
        {"point",
         {Where::Unit,
          {{"pan", Angle},
           {"tilt", Angle},
           {"units", OptionalUnits},
           {"wait", OptionalBool},
           {"timeout", Timeout},
           {"speed", MoveSpeed}},
          {Job(&U::Point, Claim::Implicit, Effect::Target)}}},
        {"move",
         {Where::Unit,
          {{"axis", {Kind::Axis, true}},
           {"angle", Angle},
           {"units", OptionalUnits},
           {"relative", OptionalBool},
           {"wait", OptionalBool},
           {"timeout", Timeout},
           {"speed", MoveSpeed}},
          {Job(&U::Move, Claim::Implicit, Effect::Target)}}},
        {"speed",
         {Where::Unit,
          {{"axis", {Kind::Axis, true}}, {"speed", Angle}, {"units", OptionalUnits}},
          {Job(&U::Speed, Claim::Implicit)}}},
        {"speeds",
         {Where::Unit,
          {{"pan", Angle}, {"tilt", Angle}, {"units", OptionalUnits}},
          {Job(&U::Speeds, Claim::Implicit)}}},
        {"continuous",
         {Where::Unit,
          {{"pan", Angle}, {"tilt", Angle}, {"units", OptionalUnits}},
          {Job(&U::Continuous, Claim::Explicit, Effect::Velocity)}}},
        {"mode",
         {Where::Unit,
          {{"mode", {Kind::String, true, {"i", "v", "position", "velocity"}}}},
          {Job(&U::Mode, Claim::Implicit, Effect::Mode)}}},
        // Every halt queued runs at once (Unit::ExecuteHalts); an automatic
        // one only when no other client holds the lease.
        {"halt", {Where::Halt, {{"automatic", OptionalBool}}, {Job(nullptr, Claim::Check)}}},
        {"wait", {Where::Unit, {{"timeout", Timeout}}, {Job(&U::Wait, Claim::None, Effect::Waits)}}},
        {"preset",
         {Where::Unit,
          {{"name", {Kind::String, false}}, {"wait", OptionalBool}, {"timeout", Timeout}},
          {Op("set", OfPreset(Job(&U::PresetSet, Claim::Implicit))),
           Op("goto", OfPreset(Job(&U::PresetGoto, Claim::Implicit, Effect::Target))),
           Op("list", FileOnly(Job(&U::PresetList))),
           Op("delete", FileOnly(OfPreset(Job(&U::PresetDelete, Claim::Implicit))))}}},
        {"devices", {Where::Hub, {}, {Answered(&H::Devices)}}},
        {"hello", {Where::Hub, {{"name", {Kind::ClientName, true}}, {"user", OptionalName}}, {Answered(&H::Hello)}}},
        // Answered by Hub::Authenticate, before any other command is.
        {"auth", {Where::Hub, {{"token", {Kind::String, true}}}, {Answered(nullptr)}}},
        {"watch", {Where::HubForUnit, {{"rate", {Kind::Number, true, {}, 0, 1000}}}, {Answered(&H::Watch)}}},
        {"lease",
         {Where::HubForUnit,
          {{"priority", {Kind::Integer, false, {}, -1000, 1000}},
           {"ttl", {Kind::Number, false, {}, 0.01, 3600}},
           {"name", OptionalName},
           {"user", OptionalName}},
          {Op("acquire", Answered(&H::LeaseAcquire)), Op("renew", Answered(&H::LeaseRenew)),
           Op("release", Answered(&H::LeaseRelease)), Op("status", Answered(&H::LeaseStatus))}}},
    };
}

}  // namespace

const std::map<std::string, Command>& Commands()
{
    // Built by the first call, while other threads calling at that moment wait for it. The map is
    // const from then on, so references into it stay valid.
    static const std::map<std::string, Command> commands = [] {
        auto table = Table();
        for (auto& [name, command] : table) {
            // Looking at the first action is enough, because a command has either an op on each of
            // its actions or a single action without one.
            if (command.actions.front().op.empty())
                continue;
            // The preset command, for example, gains a required "op" whose choices are set, goto,
            // list and delete.
            Field op{Kind::String, true};
            for (const auto& action : command.actions)
                op.choices.push_back(action.op);
            command.fields.emplace("op", op);
        }
        return table;
    }();
    return commands;
}

const Fields& CommonFields()
{
    static const Fields common = {
        {"cmd", {Kind::String, true}},
        {"id", {Kind::Any, false}},
        {"unit", {Kind::String, false}},
        {"token", {Kind::String, false}},
    };
    return common;
}

const Action& ActionOf(const std::string& name, const Json& fields)
{
    // A name that is not in the table makes at() throw, so the name must have been checked before.
    const Command& command = Commands().at(name);
    if (command.actions.size() > 1) {
        const std::string op = fields.value("op", "");
        for (const auto& action : command.actions)
            if (action.op == op)
                return action;
    }
    // Serves commands with a single action; a checked "op" has matched above, as its choices came
    // from these same actions.
    return command.actions.front();
}

const Action& ActionOf(const Request& request)
{
    return ActionOf(request.command, request.fields);
}

}  // namespace kirvaned
