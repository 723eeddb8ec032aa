// SPDX-License-Identifier: MIT
#include "lease.hpp"

#include <algorithm>

namespace kirvaned {
namespace {

std::string AtPriority(const LeaseHolder& holder)
{
    return holder.who.label + " at priority " + std::to_string(holder.priority);
}

// The cast is needed because a duration counted in double doesn't convert by itself to the clock's
// own duration.
Clock::time_point After(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Compares before the move, while both holders are still readable. A new ttl or deadline alone
// doesn't count as a change, so a holder that acquires again at its old priority extends its lease
// without a callback.
void Lease::Set(std::optional<LeaseHolder> holder)
{
    const bool changed = holder_.has_value() != holder.has_value() ||
                         (holder && (holder_->who.client != holder->who.client || holder_->command != holder->command ||
                                     holder_->priority != holder->priority));
    holder_ = std::move(holder);
    if (changed && changed_)
        changed_(holder_);
}

// The stored entry is the holder at the moment of the takeover and may be outdated. If B took the
// lease from A and C then took it from B, A is told of C; once the lease is free, A is told of B
// again.
std::optional<LeaseHolder> Lease::LostTo(std::uint64_t client) const
{
    const auto lost = lostTo_.find(client);
    if (lost == lostTo_.end())
        return std::nullopt;
    // The one holding it now, if anyone: the one to talk to.
    if (holder_ && holder_->who.client != client)
        return holder_;
    return lost->second;
}

Lease::Outcome Lease::Acquire(const ClientIdentity& who, int priority, double ttl, LeaseHolder& other)
{
    Outcome outcome = Outcome::Granted;
    if (holder_ && holder_->who.client != who.client) {
        other = *holder_;
        // A tie keeps the present holder: against priority 5, a request at 5 is refused and one at
        // 6 takes over. The holder itself skips this test, so it may lower its own priority.
        if (priority <= holder_->priority)
            return Outcome::Held;
        outcome = Outcome::TookOver;
    }
    // Comes after the refusal above, so a client that is refused stays marked as having lost the
    // lease.
    lostTo_.erase(who.client);
    Set(LeaseHolder{who, priority, ttl, After(ttl), false});
    // `other` is the copy of the old holder made above; `holder_` is already the new one.
    if (outcome == Outcome::TookOver)
        lostTo_[other.who.client] = *holder_;
    return outcome;
}

Lease::Outcome Lease::Renew(std::uint64_t client, double ttl, LeaseHolder& other)
{
    // Asked first, since a client that was taken over is no longer the holder either and would
    // otherwise hear only NotHolder.
    if (const auto lost = LostTo(client)) {
        other = *lost;
        return Outcome::Lost;
    }
    if (!holder_ || holder_->who.client != client || holder_->command)
        return Outcome::NotHolder;
    // Zero or less keeps the ttl in force: acquired with 2, a renewal with 0 runs out 2 seconds
    // from now.
    if (ttl > 0)
        holder_->ttl = ttl;
    holder_->expires = After(holder_->ttl);
    return Outcome::Granted;
}

Lease::Outcome Lease::Release(std::uint64_t client, LeaseHolder& other)
{
    if (const auto lost = LostTo(client)) {
        other = *lost;
        return Outcome::Lost;
    }
    // Unlike a renewal, this also accepts a command's lease.
    if (!Holds(client))
        return Outcome::NotHolder;
    Set(std::nullopt);
    return Outcome::Granted;
}

void Lease::Rename(const ClientIdentity& who)
{
    // Written in place, not through Set(), so a new name alone calls no callback.
    if (Holds(who.client))
        holder_->who = who;
}

bool Lease::ClientGone(std::uint64_t client)
{
    lostTo_.erase(client);
    if (!Holds(client))
        return false;
    Set(std::nullopt);
    return true;
}

Json Lease::Claim(const ClientIdentity& who, const std::string& command, kirvaned::Claim claim, bool& begun)
{
    begun = false;
    const bool mine = Holds(who.client);
    // An acquired lease passes every claim. A client holding only a command's lease passes too,
    // except with an Explicit claim, which falls through to `lease_required`.
    if (mine && !(claim == Claim::Explicit && holder_->command))
        return nullptr;
    if (const auto lost = LostTo(who.client))
        return LostError(command, *lost);
    if (holder_ && !mine)
        return HeldError(command, *holder_);
    if (claim == Claim::Explicit)
        return shapes::Error(command, "lease_required",
                             "\"" + command +
                                 "\" keeps the head moving: acquire the lease with a ttl first "
                                 "({\"cmd\": \"lease\", \"op\": \"acquire\", \"ttl\": 2})");
    if (claim == Claim::Implicit) {
        // Priority 0 lets any acquire at 1 or above take over, and the endless deadline leaves the
        // ending to EndCommand().
        Set(LeaseHolder{who, 0, 0, Clock::time_point::max(), true});
        begun = true;
    }
    return nullptr;
}

bool Lease::EndCommand(std::uint64_t client)
{
    // If the client acquired the lease while its command ran, `command` is false by now and the
    // lease stays.
    if (!holder_ || !holder_->command || (client != 0 && holder_->who.client != client))
        return false;
    Set(std::nullopt);
    return true;
}

std::optional<LeaseHolder> Lease::Expire(Clock::time_point now)
{
    if (!holder_ || now < holder_->expires)
        return std::nullopt;
    // Copied first, because Set() empties `holder_`. No lost entry is made, so a late renewal
    // hears NotHolder.
    auto expired = holder_;
    Set(std::nullopt);
    return expired;
}

std::optional<Clock::time_point> Lease::Expires() const
{
    if (!holder_)
        return std::nullopt;
    return holder_->expires;
}

Json Lease::HolderJson(const std::optional<LeaseHolder>& holder)
{
    if (!holder)
        return nullptr;
    // A command's endless deadline would give a meaningless huge number, so it shows 0, as does a
    // lease past its deadline but not yet expired.
    const double remaining =
        holder->command ? 0.0 : std::max(0.0, std::chrono::duration<double>(holder->expires - Clock::now()).count());
    return shapes::Holder(holder->who.client, holder->who.peer, holder->who.name, holder->who.user, holder->who.label,
                          holder->priority, holder->ttl, remaining, holder->command);
}

Json Lease::HeldError(const std::string& command, const LeaseHolder& holder)
{
    return shapes::WithHolder(
        shapes::Error(command, "lease_held",
                      "the lease is held by " + AtPriority(holder) + "; a higher priority takes it over"),
        HolderJson(holder));
}

Json Lease::LostError(const std::string& command, const LeaseHolder& holder)
{
    return shapes::WithHolder(
        shapes::Error(command, "lease_lost", "another client took the lease over: " + AtPriority(holder)),
        HolderJson(holder));
}

Json Lease::NotHolderError(const std::optional<LeaseHolder>& holder)
{
    return shapes::WithHolder(shapes::Error("lease", "lease_required", "this client does not hold the lease"),
                              HolderJson(holder));
}

Json Lease::TargetReplaced(const std::string& command, const std::string& by, const std::optional<LeaseHolder>& holder)
{
    return shapes::WithHolder(shapes::Error(command, "lease_lost", "another client replaced the target: " + by),
                              HolderJson(holder));
}

Json Lease::Answer(const std::string& op, std::uint64_t client, const std::optional<LeaseHolder>& holder)
{
    return shapes::LeaseAnswer(op, holder && holder->who.client == client, HolderJson(holder));
}

Json Lease::ChangedEvent(const std::string& unit, bool held, const Json& holder)
{
    return shapes::LeaseEvent("changed", unit, held, holder);
}

Json Lease::TakenOverEvent(const std::string& unit, const std::optional<LeaseHolder>& holder)
{
    return shapes::LeaseEvent("taken_over", unit, false, HolderJson(holder));
}

Json Lease::ExpiredEvent(const std::string& unit)
{
    return shapes::LeaseEvent("expired", unit, false, nullptr);
}

}  // namespace kirvaned
