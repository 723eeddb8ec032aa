// SPDX-License-Identifier: MIT
// One unit's lease: who may move the head, at what priority, until when,
// and what each client is told of it.
#ifndef KIRVANED_LEASE_HPP
#define KIRVANED_LEASE_HPP

#include "commands.hpp"
#include "protocol.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kirvaned {

using Clock = std::chrono::steady_clock;

// A client as the lease and its messages show it.
struct ClientIdentity {
    std::uint64_t client = 0;
    std::string peer;
    std::optional<std::string> name;
    std::optional<std::string> user;
    std::string label;
};

struct LeaseHolder {
    ClientIdentity who;
    int priority = 0;
    double ttl = 0;  // seconds; 0 for a command's lease, which ends with its command
    Clock::time_point expires = Clock::time_point::max();
    bool command = false;  // taken for one command by a client without a lease
};

// The holder, the clients it was taken over from (told `lease_lost` until
// they acquire it again), and the rules: a higher priority takes it over, a
// free lease is lent to one command, an acquired one expires unless renewed.
//
// Not locked itself: the unit's mutex guards it, and every call holds it.
// The network's thread calls Acquire, Renew, Release, Rename, ClientGone
// and Holder (through Unit's methods of those names); the unit's thread
// Claim, EndCommand, Expire and Expires. `changed` is called holding the
// mutex, so the changes it posts keep their order. The message functions
// are free of state and may be called anywhere.
class Lease {
public:
    using Changed = std::function<void(const std::optional<LeaseHolder>& holder)>;
    explicit Lease(Changed changed) : changed_(std::move(changed)) {}

    // `other`: the holder refusing it (Held), the one replaced (TookOver),
    // the one that took this client's lease over (Lost).
    enum class Outcome { Granted, TookOver, Held, NotHolder, Lost };
    Outcome Acquire(const ClientIdentity& who, int priority, double ttl, LeaseHolder& other);
    Outcome Renew(std::uint64_t client, double ttl, LeaseHolder& other);
    Outcome Release(std::uint64_t client, LeaseHolder& other);
    // The client named itself anew.
    void Rename(const ClientIdentity& who);
    // True when the client that went away held the lease, now free.
    bool ClientGone(std::uint64_t client);
    const std::optional<LeaseHolder>& Holder() const { return holder_; }
    bool Holds(std::uint64_t client) const { return holder_ && holder_->who.client == client; }

    // Null when a command with this claim may run now (`begun`: it took the
    // free lease for itself), else the error to answer.
    Json Claim(const ClientIdentity& who, const std::string& command, kirvaned::Claim claim, bool& begun);
    // Ends a command's lease, of `client` or (0) of whoever holds one; true
    // when one ended.
    bool EndCommand(std::uint64_t client);
    // The holder whose lease ran out by `now`, now free.
    std::optional<LeaseHolder> Expire(Clock::time_point now);
    std::optional<Clock::time_point> Expires() const;

    static Json HolderJson(const std::optional<LeaseHolder>& holder);
    static Json HeldError(const std::string& command, const LeaseHolder& holder);
    static Json LostError(const std::string& command, const LeaseHolder& holder);
    // Renew or release by a client without the lease.
    static Json NotHolderError(const std::optional<LeaseHolder>& holder);
    // A target of another client replaced this client's.
    static Json TargetReplaced(const std::string& command, const std::string& by,
                               const std::optional<LeaseHolder>& holder);
    // The answer to an op, as `client` sees the lease after it.
    static Json Answer(const std::string& op, std::uint64_t client, const std::optional<LeaseHolder>& holder);
    // What a watcher, the holder taken over or the holder run out hears.
    static Json ChangedEvent(const std::string& unit, bool held, const Json& holder);
    static Json TakenOverEvent(const std::string& unit, const std::optional<LeaseHolder>& holder);
    static Json ExpiredEvent(const std::string& unit);

private:
    // Who took the lease over from `client`, if anyone did.
    std::optional<LeaseHolder> LostTo(std::uint64_t client) const;
    // Every change of holder goes through here.
    void Set(std::optional<LeaseHolder> holder);

    std::optional<LeaseHolder> holder_;
    std::map<std::uint64_t, LeaseHolder> lostTo_;  // client: who took its lease over
    const Changed changed_;
};

}  // namespace kirvaned

#endif
