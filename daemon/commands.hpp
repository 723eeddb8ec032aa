// SPDX-License-Identifier: MIT
// The one table of the daemon's commands: for each, its fields (what the
// parser accepts), where it runs, how it stands with the lease, what it does
// to the head's motion, and its handler. Every door (a socket, the
// WebSocket, an in-process client) reaches them through the hub.
#ifndef KIRVANED_COMMANDS_HPP
#define KIRVANED_COMMANDS_HPP

#include "json_shapes.hpp"

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace kirvaned {

using Json = kirvane_tool::shapes::Json;

struct Request;
struct UnitJob;
class Client;
class Unit;

enum class Kind { String, Number, Integer, Boolean, Axis, Units, ClientName, Any };

struct Field {
    Kind kind;
    bool required;
    std::vector<std::string> choices{};  // for strings: the values accepted
    double minimum = -HUGE_VAL;
    double maximum = HUGE_VAL;
    bool aboveMinimum = false;  // the minimum itself is refused
};

using Fields = std::map<std::string, Field>;

// Where a command is answered: by the hub on the network's thread (about
// no unit, or about the one named), or as a job on the unit's thread; a
// halt goes ahead of every other job.
enum class Where { Hub, HubForUnit, Unit, Halt };

// How a command stands with the lease, checked when it runs: Implicit takes
// a free lease for this command, Explicit needs one acquired, Check (an
// automatic halt) only asks that no other client holds it.
enum class Claim { None, Implicit, Explicit, Check };

// What a command does to the head's motion. A halt voids every queued job
// with an effect sent before it, unrun; a new target or velocity also
// ends a halt the daemon still owes; a command's lease lasts as long as
// its target's move. Speed and speeds change the speeds in force, which a
// halt leaves as they are.
enum class Effect { None, Target, Velocity, Mode, Waits };

// The handlers, each for one command or op. Virtual so the table names
// them without needing their code: the parser's fuzz target links the
// table alone.
class UnitCommands {
public:
    // Runs on the unit's thread. `pending`: the handler answers later
    // through the job's `done` (a wait, a preset once saved).
    using Handler = Json (UnitCommands::*)(UnitJob& job, bool& pending);

    virtual Json Info(UnitJob& job, bool& pending) = 0;
    virtual Json Get(UnitJob& job, bool& pending) = 0;
    virtual Json Point(UnitJob& job, bool& pending) = 0;
    virtual Json Move(UnitJob& job, bool& pending) = 0;
    virtual Json Speed(UnitJob& job, bool& pending) = 0;
    virtual Json Speeds(UnitJob& job, bool& pending) = 0;
    virtual Json Continuous(UnitJob& job, bool& pending) = 0;
    virtual Json Mode(UnitJob& job, bool& pending) = 0;
    virtual Json Wait(UnitJob& job, bool& pending) = 0;
    virtual Json PresetSet(UnitJob& job, bool& pending) = 0;
    virtual Json PresetGoto(UnitJob& job, bool& pending) = 0;
    virtual Json PresetList(UnitJob& job, bool& pending) = 0;
    virtual Json PresetDelete(UnitJob& job, bool& pending) = 0;

protected:
    ~UnitCommands() = default;
};

class HubCommands {
public:
    // Runs on the network's thread and answers `client` itself; `unit` is
    // null for a command about no unit.
    using Handler = void (HubCommands::*)(Client& client, Unit* unit, const Request& request);

    virtual void Hello(Client& client, Unit* unit, const Request& request) = 0;
    virtual void Devices(Client& client, Unit* unit, const Request& request) = 0;
    virtual void Watch(Client& client, Unit* unit, const Request& request) = 0;
    virtual void LeaseAcquire(Client& client, Unit* unit, const Request& request) = 0;
    virtual void LeaseRenew(Client& client, Unit* unit, const Request& request) = 0;
    virtual void LeaseRelease(Client& client, Unit* unit, const Request& request) = 0;
    virtual void LeaseStatus(Client& client, Unit* unit, const Request& request) = 0;

protected:
    ~HubCommands() = default;
};

// A command, or one "op" of a command that has them.
struct Action {
    std::string op;  // empty: the command has no ops
    Claim claim = Claim::None;
    Effect effect = Effect::None;
    bool needsUnit = true;     // answered `disconnected` while the unit is not (a preset's file needs none)
    bool namesPreset = false;  // needs a valid preset "name"
    UnitCommands::Handler unit = nullptr;
    HubCommands::Handler hub = nullptr;
};

struct Command {
    Where where;
    Fields fields;                // "op" comes from the actions
    std::vector<Action> actions;  // one, or one per op
};

// Every command by name.
const std::map<std::string, Command>& Commands();
// Fields any request may carry.
const Fields& CommonFields();
// The action a checked request names.
const Action& ActionOf(const std::string& command, const Json& fields);
const Action& ActionOf(const Request& request);

}  // namespace kirvaned

#endif
