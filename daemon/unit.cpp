// SPDX-License-Identifier: MIT
#include "unit.hpp"

#include "failures.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "open_failure.hpp"
#include "simulated_unit.hpp"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace kirvaned {
namespace {

// Requests of one client waiting for the unit, of every kind; its halts are
// counted apart.
constexpr std::size_t MaxQueuedPerClient = 16;
// Per client, so one that waits a lot never takes another's room; all told
// at most 8 for each of the hub's clients.
constexpr int MaxWaitsPerClient = 8;
constexpr auto IdlePoll = std::chrono::milliseconds(200);
constexpr auto MotionPoll = std::chrono::milliseconds(20);
// Positions that changed this recently count as moving, so a slow axis
// polled fast does not flicker between moving and still.
constexpr auto MovingWindow = std::chrono::milliseconds(100);
constexpr auto StallWindow = std::chrono::milliseconds(Kirvane::StallWindowMs);
constexpr auto ReopenPause = std::chrono::milliseconds(500);
using kirvane_tool::DegreesPerRadian;

double EpochSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string AtPriority(const LeaseHolder& holder)
{
    return holder.who.label + " at priority " + std::to_string(holder.priority);
}

Json WithHolder(Json error, const LeaseHolder& holder)
{
    error["holder"] = HolderJson(holder);
    return error;
}

// The open failures a unit's description tells apart.
std::string StateOf(const std::string& failure)
{
    if (failure == "not_found")
        return "missing";
    if (failure == "permission" || failure == "busy" || failure == "no_reply" || failure == "not_up")
        return failure;
    return "unknown";
}

// A preset's change is answered once it is on disk, from the store's writer:
// an answer that says "saved" means it survives a restart.
PresetStore::Saved AnswerWhenSaved(const Unit::Post& post, const Unit::Done& done, const std::string& command,
                                   Json answer)
{
    return [post, done, command, answer = std::move(answer)](const std::string& error) {
        Json reply = error.empty() ? answer
                                   : shapes::Error(command, "failed",
                                                   "changed, but not saved (it lasts until kirvaned stops): " + error);
        post([done, reply = std::move(reply)]() mutable { done(std::move(reply)); });
    };
}

}  // namespace

Json HolderJson(const LeaseHolder& holder)
{
    const auto optional = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    const double remaining =
        holder.command ? 0.0 : std::max(0.0, std::chrono::duration<double>(holder.expires - Clock::now()).count());
    return Json{{"client", holder.who.client},
                {"peer", holder.who.peer},
                {"name", optional(holder.who.name)},
                {"user", optional(holder.who.user)},
                {"label", holder.who.label},
                {"priority", holder.priority},
                {"ttl", holder.ttl},
                {"remaining", remaining},
                {"scope", holder.command ? "command" : "lease"}};
}

Json LeaseHeldError(const std::string& command, const LeaseHolder& holder)
{
    return WithHolder(shapes::Error(command, "lease_held",
                                    "the lease is held by " + AtPriority(holder) + "; a higher priority takes it over"),
                      holder);
}

Json LeaseLostError(const std::string& command, const LeaseHolder& holder)
{
    return WithHolder(shapes::Error(command, "lease_lost", "another client took the lease over: " + AtPriority(holder)),
                      holder);
}

Unit::Unit(UnitConfig config, PresetStore presets, Post post, Events events)
    : config_(std::move(config)), presets_(std::move(presets)), post_(std::move(post)), events_(std::move(events)),
      device_(config_.device)
{
}

Unit::~Unit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Unit::Start()
{
    if (config_.simulate) {
        kirvane_sim::Settings settings;
        settings.resetMs = 300;
        simulated_ = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
        device_ = simulated_->Path();
    }
    std::string error;
    if (!presets_.Load(error))
        Log(Level::Warning, "unit " + config_.name + ": " + error);
    thread_ = std::thread([this] { Run(); });
}

void Unit::AwaitFirstOpen()
{
    std::unique_lock<std::mutex> lock(mutex_);
    firstOpen_.wait(lock, [this] { return firstOpenDone_; });
}

Json Unit::Description() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Json{{"name", config_.name},          {"device", device_},   {"connected", connected_.load()},
                {"simulated", config_.simulate}, {"state", openState_}, {"reason", openReason_}};
}

void Unit::SetOpenState(const std::string& state, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openState_ = state;
    openReason_ = reason;
}

bool Unit::Submit(Request request, ClientIdentity who, Done done)
{
    {
        const bool halt = request.command == "halt";
        const std::uint64_t client = who.client;
        std::lock_guard<std::mutex> lock(mutex_);
        Job job{std::move(request), std::move(who), std::move(done), nextOrder_++};
        if (halt) {
            const auto halts = std::count_if(halts_.begin(), halts_.end(),
                                             [&](const Job& queued) { return queued.who.client == client; });
            if (static_cast<std::size_t>(halts) >= MaxQueuedPerClient)
                return false;
            halts_.push_back(std::move(job));
        } else {
            auto& queue = queued_[client];
            if (queue.size() >= MaxQueuedPerClient)
                return false;
            if (queue.empty())
                turns_.push_back(client);
            queue.push_back(std::move(job));
        }
    }
    wake_.notify_all();
    return true;
}

void Unit::SetWatchRate(double hz)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new watcher gets its first position now, not at the idle pace.
        pollSoon_ = hz > watchRate_;
        watchRate_ = hz;
    }
    wake_.notify_all();
}

void Unit::SetLease(std::optional<LeaseHolder> holder)
{
    const bool changed = lease_.has_value() != holder.has_value() ||
                         (holder && (lease_->who.client != holder->who.client || lease_->command != holder->command ||
                                     lease_->priority != holder->priority));
    lease_ = std::move(holder);
    if (changed && events_.leaseChanged)
        // Posted under the lock, so the events keep the order of the changes.
        post_([this, holder = lease_] { events_.leaseChanged(config_.name, holder); });
}

std::optional<LeaseHolder> Unit::LostTo(std::uint64_t client) const
{
    const auto lost = lostTo_.find(client);
    if (lost == lostTo_.end())
        return std::nullopt;
    // The one holding it now, if anyone: the one to talk to.
    if (lease_ && lease_->who.client != client)
        return lease_;
    return lost->second;
}

Unit::LeaseOutcome Unit::Acquire(const ClientIdentity& who, int priority, double ttl, LeaseHolder& other)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto expires = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ttl));
    LeaseOutcome outcome = LeaseOutcome::Granted;
    if (lease_ && lease_->who.client != who.client) {
        other = *lease_;
        if (priority <= lease_->priority)
            return LeaseOutcome::Held;
        outcome = LeaseOutcome::TookOver;
    }
    lostTo_.erase(who.client);
    SetLease(LeaseHolder{who, priority, ttl, expires, false});
    if (outcome == LeaseOutcome::TookOver) {
        lostTo_[other.who.client] = *lease_;
        waiterFailures_.emplace_back(other.who.client, LeaseLostError("", *lease_));
        // The speed the previous holder left is not the new holder's: halted
        // before any of the new holder's commands runs.
        if (mode_ == 'v' && haltRequested_.empty())
            haltRequested_ = "the lease was taken over";
    }
    wake_.notify_all();
    return outcome;
}

Unit::LeaseOutcome Unit::Renew(std::uint64_t client, double ttl, LeaseHolder& other)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto lost = LostTo(client)) {
        other = *lost;
        return LeaseOutcome::Lost;
    }
    if (!lease_ || lease_->who.client != client || lease_->command)
        return LeaseOutcome::NotHolder;
    if (ttl > 0)
        lease_->ttl = ttl;
    lease_->expires =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lease_->ttl));
    wake_.notify_all();
    return LeaseOutcome::Granted;
}

Unit::LeaseOutcome Unit::Release(std::uint64_t client, LeaseHolder& other)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto lost = LostTo(client)) {
            other = *lost;
            return LeaseOutcome::Lost;
        }
        if (!lease_ || lease_->who.client != client)
            return LeaseOutcome::NotHolder;
        SetLease(std::nullopt);
        // A head moving at a speed never stops by itself.
        if (mode_ == 'v' && haltRequested_.empty())
            haltRequested_ = "the lease ended";
    }
    wake_.notify_all();
    return LeaseOutcome::Granted;
}

void Unit::Rename(const ClientIdentity& who)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (lease_ && lease_->who.client == who.client)
        lease_->who = who;
}

void Unit::ClientGone(std::uint64_t client)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lostTo_.erase(client);
        if (!lease_ || lease_->who.client != client)
            return;
        SetLease(std::nullopt);
        if (haltRequested_.empty())
            haltRequested_ = "the lease ended";
    }
    wake_.notify_all();
    Log(Level::Notice, "unit " + config_.name + ": the lease holder went away; halting");
}

std::optional<LeaseHolder> Unit::Holder() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_;
}

bool Unit::Holds(std::uint64_t client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_ && lease_->who.client == client;
}

Unit::Claim Unit::ClaimOf(const Request& request)
{
    const std::string& command = request.command;
    if (command == "point" || command == "move" || command == "speed" || command == "speeds" || command == "mode")
        return Claim::Implicit;
    if (command == "preset")
        return request.fields.value("op", "") == "list" ? Claim::None : Claim::Implicit;
    if (command == "continuous")
        return Claim::Explicit;
    return Claim::None;
}

Json Unit::ClaimLease(const Job& job, Claim claim, bool& begun)
{
    std::lock_guard<std::mutex> lock(mutex_);
    begun = false;
    const std::string& command = job.request.command;
    const std::uint64_t client = job.who.client;
    const bool mine = lease_ && lease_->who.client == client;
    if (mine && !(claim == Claim::Explicit && lease_->command))
        return nullptr;
    if (const auto lost = LostTo(client))
        return LeaseLostError(command, *lost);
    if (lease_ && !mine)
        return LeaseHeldError(command, *lease_);
    if (claim == Claim::Explicit)
        return shapes::Error(command, "lease_required",
                             "\"" + command +
                                 "\" keeps the head moving: acquire the lease with a ttl first "
                                 "({\"cmd\": \"lease\", \"op\": \"acquire\", \"ttl\": 2})");
    if (claim == Claim::Implicit) {
        SetLease(LeaseHolder{job.who, 0, 0, Clock::time_point::max(), true});
        begun = true;
    }
    return nullptr;
}

void Unit::EndCommandLease(std::uint64_t client)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lease_ || !lease_->command || (client != 0 && lease_->who.client != client))
            return;
        SetLease(std::nullopt);
        // A head left moving at a speed never stops by itself.
        if (mode_ == 'v' && haltRequested_.empty())
            haltRequested_ = "the lease ended";
    }
    wake_.notify_all();
}

Clock::duration Unit::PollInterval() const
{
    Clock::duration interval = IdlePoll;
    if (watchRate_ > 0)
        interval = std::min<Clock::duration>(
            interval, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / watchRate_)));
    const bool underway = (targetSet_[0] || targetSet_[1]) || !waiters_.empty() || mode_ == 'v' || !haltOwed_.empty();
    if (underway)
        interval = std::min<Clock::duration>(interval, MotionPoll);
    return interval;
}

void Unit::Run()
{
    TryOpen();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firstOpenDone_ = true;
    }
    firstOpen_.notify_all();
    nextPoll_ = Clock::now();
    for (;;) {
        std::optional<Job> job;
        std::vector<Job> halts;
        std::optional<LeaseHolder> expired;
        std::vector<std::pair<std::uint64_t, Json>> failures;
        std::string halt;  // why the daemon halts the head now
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (stopping_) {
                    lock.unlock();
                    // A head left moving when the daemon stops would never stop.
                    if (connected_ && (mode_ == 'v' || moving_ || targetSet_[0] || targetSet_[1] || !haltOwed_.empty()))
                        HaltHead("the daemon is stopping", false);
                    return;
                }
                const auto now = Clock::now();
                if (lease_ && now >= lease_->expires) {
                    expired = lease_;
                    SetLease(std::nullopt);
                    halt = "the lease expired";
                }
                failures.swap(waiterFailures_);
                if (!haltRequested_.empty()) {
                    if (halt.empty())
                        halt = haltRequested_;
                    haltRequested_.clear();
                }
                if (pollSoon_) {
                    pollSoon_ = false;
                    nextPoll_ = now;
                }
                if (!halt.empty() || !halts_.empty() || !turns_.empty() || !failures.empty())
                    break;
                const auto due = connected_ ? nextPoll_ : nextOpen_;
                if (now >= due)
                    break;
                auto until = due;
                if (lease_)
                    until = std::min(until, lease_->expires);
                wake_.wait_until(lock, until);
            }
            // The daemon's halts, then the clients', then one job.
            if (halt.empty() && !halts_.empty())
                halts.swap(halts_);
            else if (halt.empty() && !turns_.empty())
                job = TakeTurn();
        }
        for (const auto& [client, error] : failures)
            FailWaitersOf(client, false, error);
        if (!halt.empty()) {
            if (expired) {
                Json event = {{"type", "lease"},
                              {"event", "expired"},
                              {"unit", config_.name},
                              {"held", false},
                              {"holder", nullptr}};
                const std::uint64_t client = expired->who.client;
                post_([this, client, event] { events_.leaseEnded(client, event); });
                Log(Level::Notice, "unit " + config_.name + ": the lease of " + expired->who.label + " expired");
            }
            HaltHead(halt);
            continue;
        }
        if (!halts.empty()) {
            ExecuteHalts(halts);
            continue;
        }
        if (job) {
            // Requests come first, but a stream of them never starves the
            // watchers, nor a halt still owed: a poll a whole interval late
            // goes before the job.
            const auto now = Clock::now();
            if (connected_ && now >= nextPoll_ + PollInterval()) {
                nextPoll_ = now + PollInterval();
                PollRound();
            }
            Execute(*job);
            continue;
        }
        if (!connected_) {
            TryOpen();
            continue;
        }
        const auto now = Clock::now();
        if (now >= nextPoll_) {
            nextPoll_ += PollInterval();
            if (nextPoll_ < now)
                nextPoll_ = now;  // a slow line polls back to back, at its own pace
            PollRound();
        }
    }
}

Unit::Job Unit::TakeTurn()
{
    const std::uint64_t client = turns_.front();
    turns_.pop_front();
    const auto queue = queued_.find(client);
    Job job = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty())
        queued_.erase(queue);
    else
        turns_.push_back(client);
    return job;
}

void Unit::PollRound()
{
    if (!haltOwed_.empty()) {
        const std::string why = haltOwed_;  // Stop clears it once done
        if (!Stop(why, false))
            return;
    }
    if (connected_ && Poll()) {
        Settle(Clock::now());
        Publish();
    }
}

void Unit::KeepLine(void* context, const char* line)
{
    auto* unit = static_cast<Unit*>(context);
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    unit->lines_.push_back(text);
    Log(Level::Debug, "unit " + unit->config_.name + ": " + text);
}

void Unit::TryOpen()
{
    nextOpen_ = Clock::now() + ReopenPause;
    struct stat status {};
    const bool missing = stat(device_.c_str(), &status) != 0;
    // A missing device is tried again without a word until it appears.
    if (missing && lastOpenFailure_ == "missing")
        return;
    lines_.clear();
    auto controller = std::make_unique<Kirvane::Kirvane>(device_.c_str(), config_.baud, KeepLine, this);
    if (!controller->IsOpen()) {
        const auto failure = kirvane_tool::ExplainOpenFailure(*controller, device_, config_.baud);
        SetOpenState(StateOf(failure.code), failure.message);
        if (missing) {
            Log(Level::Warning, "unit " + config_.name + ": waiting for " + device_ + " to appear");
            lastOpenFailure_ = "missing";
            return;
        }
        if (lastOpenFailure_ != failure.message) {
            Log(Level::Warning, "unit " + config_.name + ": " + failure.message + "; trying again");
            lastOpenFailure_ = failure.message;
        }
        nextOpen_ = Clock::now() + std::chrono::seconds(1);
        return;
    }
    controller_ = std::move(controller);
    lastOpenFailure_.clear();
    SetOpenState("connected", "");
    havePositions_ = false;
    targetSet_[0] = targetSet_[1] = false;
    mode_ = 'i';
    connected_ = true;
    nextPoll_ = Clock::now();
    Log(Level::Notice,
        "unit " + config_.name + ": connected on " + device_ + " at " + std::to_string(config_.baud) + " baud");
    Json event = {
        {"type", "unit"}, {"unit", config_.name}, {"state", "connected"}, {"device", device_}, {"reason", ""}};
    post_([this, event] { events_.state(config_.name, event); });
}

void Unit::Lost()
{
    const std::string why = kirvane_tool::FailureMessage(Kirvane::Failure::Disconnected, device_, config_.baud);
    controller_.reset();
    connected_ = false;
    SetOpenState("unknown", why);
    havePositions_ = false;
    targetSet_[0] = targetSet_[1] = false;
    FailWaiters("disconnected", why);
    EndMove();
    if (!haltOwed_.empty()) {
        Log(Level::Error, "unit " + config_.name + ": could not halt the head (" + haltOwed_ +
                              "): the unit was lost after " + std::to_string(haltTries_) +
                              (haltTries_ == 1 ? " try" : " tries"));
        haltOwed_.clear();
        haltTries_ = 0;
    }
    nextOpen_ = Clock::now() + ReopenPause;
    lastOpenFailure_.clear();
    Log(Level::Warning, "unit " + config_.name + ": " + why + "; waiting for it to come back");
    Json event = {{"type", "unit"},    {"unit", config_.name}, {"state", "disconnected"},
                  {"device", device_}, {"message", why},       {"reason", why}};
    post_([this, event] { events_.state(config_.name, event); });
}

bool Unit::Poll()
{
    float pan = 0;
    float tilt = 0;
    lines_.clear();
    if (!controller_->GetPositions(pan, tilt)) {
        if (!controller_->IsOpen() || controller_->LastFailure() == Kirvane::Failure::Disconnected)
            Lost();
        return false;
    }
    const auto now = Clock::now();
    const double read[2] = {pan, tilt};
    const char axes[2] = {'p', 't'};
    bool changed = !havePositions_;
    for (int i = 0; i < 2; ++i) {
        const auto steps = static_cast<std::int32_t>(std::lround(read[i] / controller_->GetResolution(axes[i])));
        changed = changed || steps != steps_[i];
        steps_[i] = steps;
        position_[i] = read[i];
    }
    if (changed && havePositions_)
        lastChange_ = now;
    havePositions_ = true;
    moving_ = now - lastChange_ < MovingWindow;
    return true;
}

void Unit::Publish()
{
    double rate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rate = watchRate_;
    }
    if (rate <= 0)
        return;
    Json sample = shapes::Position(Pair(position_[0], position_[1], true));
    sample["mode"] = std::string(1, mode_.load());
    sample["moving"] = moving_;
    if (targetSet_[0] || targetSet_[1]) {
        sample["target"] =
            shapes::Pair(targetSet_[0] ? std::optional<Json>(AngleOf('p', targetRadians_[0], true)) : std::nullopt,
                         targetSet_[1] ? std::optional<Json>(AngleOf('t', targetRadians_[1], true)) : std::nullopt);
        sample["reached"] = (!targetSet_[0] || steps_[0] == target_[0]) && (!targetSet_[1] || steps_[1] == target_[1]);
    } else {
        sample["target"] = nullptr;
        sample["reached"] = nullptr;
    }
    sample["dropped"] = 0;
    sample["time"] = EpochSeconds();
    post_([this, sample = std::move(sample)]() mutable { events_.sample(config_.name, std::move(sample)); });
}

void Unit::Settle(Clock::time_point now)
{
    const bool reached = (!targetSet_[0] || steps_[0] == target_[0]) && (!targetSet_[1] || steps_[1] == target_[1]);
    const bool stalled = !reached && now - lastChange_ > StallWindow;
    // First, so a waiter told of the arrival finds the lease and the speeds
    // as the move left them.
    if (moveUnderway_ && (reached || stalled))
        EndMove();
    ResolveWaiters(now, reached, stalled);
}

void Unit::ResolveWaiters(Clock::time_point now, bool reached, bool stalled)
{
    if (waiters_.empty())
        return;
    std::vector<Waiter> still;
    std::vector<std::pair<Done, Json>> answers;
    for (auto& waiter : waiters_) {
        Json answer;
        if (reached) {
            answer = std::move(waiter.answer);
            answer["position"] = Pair(position_[0], position_[1], true);
            if (answer["type"] == "move")
                answer["arrived"] = true;
        } else if (stalled) {
            answer = shapes::Error(waiter.command, "stalled",
                                   "the head came no closer to its target for " +
                                       std::to_string(Kirvane::StallWindowMs / 1000) + " s");
        } else if (waiter.deadline && now >= *waiter.deadline) {
            answer = shapes::Error(waiter.command, "timed_out", "the head was not there in time");
            // A command's lease ends with its wait.
            EndCommandLease(waiter.client);
        } else {
            still.push_back(std::move(waiter));
            continue;
        }
        answers.emplace_back(std::move(waiter.done), std::move(answer));
    }
    waiters_ = std::move(still);
    for (auto& [done, answer] : answers)
        post_([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

void Unit::FailWaiters(const std::string& code, const std::string& message)
{
    for (auto& waiter : waiters_) {
        Json answer = shapes::Error(waiter.command, code, message);
        post_([done = std::move(waiter.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    }
    waiters_.clear();
}

void Unit::FailWaitersOf(std::uint64_t client, bool others, const Json& error)
{
    std::vector<Waiter> still;
    for (auto& waiter : waiters_) {
        if ((waiter.client == client) == others) {
            still.push_back(std::move(waiter));
            continue;
        }
        Json answer = error;
        answer["command"] = waiter.command;
        post_([done = std::move(waiter.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    }
    waiters_ = std::move(still);
}

void Unit::EndMove()
{
    moveUnderway_ = false;
    RestoreSpeeds();
    EndCommandLease(0);
}

void Unit::HaltHead(const std::string& why, bool again)
{
    targetSet_[0] = targetSet_[1] = false;
    FailWaiters("interrupted", "halted: " + why);
    if (connected_)
        Stop(why, true, again);
    EndMove();
}

bool Unit::Stop(const std::string& why, bool announce, bool again)
{
    lines_.clear();
    if (controller_->Halt()) {
        mode_ = 'i';
        if (!haltOwed_.empty())
            Log(Level::Notice, "unit " + config_.name + ": halted after " + std::to_string(haltTries_ + 1) +
                                   " tries (" + haltOwed_ + ")");
        else if (announce)
            Log(Level::Info, "unit " + config_.name + ": halted (" + why + ")");
        haltOwed_.clear();
        haltTries_ = 0;
        return true;
    }
    const bool lost = !controller_->IsOpen() || controller_->LastFailure() == Kirvane::Failure::Disconnected;
    if (!again) {
        Log(Level::Error, "unit " + config_.name + ": could not halt the head (" + why + ")");
        return false;
    }
    if (haltOwed_.empty()) {
        haltOwed_ = why;
        if (!lost)
            Log(Level::Error, "unit " + config_.name + ": could not halt the head (" + why + "); trying again");
    }
    ++haltTries_;
    if (lost)
        Lost();  // which tells of the halt owed
    return false;
}

void Unit::ExecuteHalts(std::vector<Job>& halts)
{
    std::vector<Job> halting;
    for (auto& job : halts) {
        Json refused;
        bool begun = false;
        if (!connected_)
            refused = shapes::Error("halt", "disconnected", "the unit is not connected (" + device_ + ")");
        else if (job.request.fields.value("automatic", false))
            refused = ClaimLease(job, Claim::Check, begun);
        if (refused.is_null())
            halting.push_back(std::move(job));
        else
            post_([done = std::move(job.done), refused = std::move(refused)]() mutable { done(std::move(refused)); });
    }
    if (halting.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DropMovesBefore(halting.back().order);
    }
    // One halt for them all: each would leave the head where the first did.
    targetSet_[0] = targetSet_[1] = false;
    FailWaiters("interrupted", "halted by a client");
    Json answer;
    if (!Stop("asked by a client", false)) {
        answer = LibraryError("halt", controller_ ? controller_->LastFailure() : Kirvane::Failure::Disconnected);
        if (!haltOwed_.empty())
            answer["message"] = answer["message"].get<std::string>() + "; the daemon goes on trying to halt the head";
    }
    EndMove();
    if (answer.is_null()) {
        const Json position = PositionsNow();
        answer = position.is_null() ? LibraryError("halt", controller_->LastFailure()) : shapes::Halt(position);
    }
    if (connected_ && controller_ && !controller_->IsOpen())
        Lost();
    for (auto& job : halting)
        post_([done = std::move(job.done), answer]() mutable { done(std::move(answer)); });
}

void Unit::DropMovesBefore(std::uint64_t order)
{
    for (auto queue = queued_.begin(); queue != queued_.end();) {
        auto& jobs = queue->second;
        const auto kept = std::stable_partition(jobs.begin(), jobs.end(), [order](const Job& job) {
            const std::string& command = job.request.command;
            const bool voided = command == "point" || command == "move" || command == "continuous" ||
                                command == "mode" || command == "wait" ||
                                (command == "preset" && job.request.fields.value("op", "") == "goto");
            return !voided || job.order > order;
        });
        for (auto dropped = kept; dropped != jobs.end(); ++dropped) {
            Json answer = shapes::Error(dropped->request.command, "interrupted",
                                        "a halt sent after it stopped the head first; it was not run");
            post_([done = std::move(dropped->done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
        }
        jobs.erase(kept, jobs.end());
        if (jobs.empty()) {
            turns_.erase(std::remove(turns_.begin(), turns_.end(), queue->first), turns_.end());
            queue = queued_.erase(queue);
        } else {
            ++queue;
        }
    }
}

Json Unit::AngleOf(char axis, double radians, bool steps) const
{
    if (!steps || !controller_)
        return shapes::Angle(radians);
    return shapes::AngleInSteps(radians, controller_->GetResolution(axis));
}

Json Unit::Pair(double pan, double tilt, bool steps) const
{
    return shapes::Pair(AngleOf('p', pan, steps), AngleOf('t', tilt, steps));
}

Json Unit::LibraryError(const std::string& command, Kirvane::Failure failure)
{
    return shapes::Error(command, shapes::FailureCode(failure),
                         kirvane_tool::FailureMessage(failure, device_, config_.baud), lines_);
}

namespace {
const kirvane_tool::Units ForProtocol{true, kirvane_tool::Reader::Machines};
}

Json Unit::OutOfRange(const std::string& command, char axis, double radians)
{
    return shapes::Error(command, "out_of_range", kirvane_tool::OutOfRange(*controller_, axis, radians, ForProtocol));
}

Json Unit::SpeedRangeError(const std::string& command, char axis, double radians)
{
    return shapes::Error(command, "out_of_range",
                         kirvane_tool::SpeedOutOfRange(*controller_, axis, radians, ForProtocol));
}

// A move at a speed of its own: the speeds in force are kept, to be put
// back when it ends.
bool Unit::SetMoveSpeed(const std::string& command, double speed, const bool set[2], Json& answer)
{
    Kirvane::Kirvane& unit = *controller_;
    const char axes[2] = {'p', 't'};
    float before[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!set[i])
            continue;
        before[i] = unit.GetSpeed(axes[i]);
        if (unit.LastFailure() != Kirvane::Failure::None) {
            answer = LibraryError(command, unit.LastFailure());
            return false;
        }
    }
    const auto wanted = static_cast<float>(speed);
    const bool sent = set[0] && set[1] ? unit.SetSpeeds(wanted, wanted) : unit.SetSpeed(set[0] ? 'p' : 't', wanted);
    if (!sent) {
        answer = LibraryError(command, unit.LastFailure());
        return false;
    }
    for (int i = 0; i < 2; ++i)
        if (set[i])
            restoreSpeed_[i] = before[i];
    return true;
}

void Unit::RestoreSpeeds()
{
    const bool set[2] = {restoreSpeed_[0].has_value(), restoreSpeed_[1].has_value()};
    const float pan = restoreSpeed_[0].value_or(0);
    const float tilt = restoreSpeed_[1].value_or(0);
    restoreSpeed_[0].reset();
    restoreSpeed_[1].reset();
    if ((!set[0] && !set[1]) || !connected_ || !controller_)
        return;
    const bool restored = set[0] && set[1] ? controller_->SetSpeeds(pan, tilt)
                                           : controller_->SetSpeed(set[0] ? 'p' : 't', set[0] ? pan : tilt);
    if (!restored)
        Log(Level::Warning, "unit " + config_.name + ": could not put the speeds back after a move at its own speed");
}

// SetSpeeds takes only speeds within the calibrated range, and 0 is below
// it; in velocity mode 0 holds the axis, so that axis is written here, with
// the other, in one write.
bool Unit::StillOnOneAxis(const std::string& command, double pan, double tilt, Json& answer)
{
    Kirvane::Kirvane& unit = *controller_;
    if (pan == 0 && tilt == 0) {
        if (!unit.Halt() || !unit.SetMode('v')) {
            answer = LibraryError(command, unit.LastFailure());
            return false;
        }
        return true;
    }
    const char moving = pan != 0 ? 'p' : 't';
    const double speed = pan != 0 ? pan : tilt;
    if (!unit.IsSpeedInRange(moving, static_cast<float>(speed))) {
        answer =
            shapes::Error(command, "out_of_range", kirvane_tool::SpeedOutOfRange(unit, moving, speed, ForProtocol));
        return false;
    }
    const auto steps = static_cast<std::int32_t>(static_cast<float>(speed) / unit.GetResolution(moving));
    const std::string text =
        std::string(1, moving) + "s" + std::to_string(steps) + " " + (moving == 'p' ? "ts0 " : "ps0 ");
    if (unit.Write(text.c_str(), static_cast<int>(text.size())) != 0) {
        answer = LibraryError(command, unit.LastFailure());
        return false;
    }
    return true;
}

Json Unit::PositionsNow()
{
    float pan = 0;
    float tilt = 0;
    if (!controller_->GetPositions(pan, tilt))
        return nullptr;
    return Pair(pan, tilt, true);
}

bool Unit::MoveTo(Job& job, double pan, double tilt, bool panSet, bool tiltSet, std::optional<double> speed,
                  Json& answer, bool& pending)
{
    const std::string& command = job.request.command;
    const Json& fields = job.request.fields;
    // Refused before anything is sent: a move made is never reported as failed.
    if (fields.value("wait", false) && !WaitRoom(job.who.client)) {
        answer = Busy(command);
        return false;
    }
    if (panSet && !controller_->IsPositionInRange('p', static_cast<float>(pan))) {
        answer = OutOfRange(command, 'p', pan);
        return false;
    }
    if (tiltSet && !controller_->IsPositionInRange('t', static_cast<float>(tilt))) {
        answer = OutOfRange(command, 't', tilt);
        return false;
    }
    const bool set[2] = {panSet, tiltSet};
    const char axes[2] = {'p', 't'};
    for (int i = 0; speed && i < 2; ++i)
        if (set[i] && !controller_->IsSpeedInRange(axes[i], static_cast<float>(*speed))) {
            answer = SpeedRangeError(command, axes[i], *speed);
            return false;
        }
    // A target means position mode: a head left moving at a speed is put
    // back in it rather than refusing the target.
    if (mode_ == 'v') {
        if (!controller_->SetMode('i')) {
            answer = LibraryError(command, controller_->LastFailure());
            return false;
        }
        mode_ = 'i';
    }
    // The move before ends here, and its own speeds with it.
    RestoreSpeeds();
    if (speed && !SetMoveSpeed(command, *speed, set, answer))
        return false;
    bool sent;
    if (panSet && tiltSet)
        sent = controller_->SetPositions(static_cast<float>(pan), static_cast<float>(tilt), false);
    else
        sent = controller_->SetPosition(panSet ? 'p' : 't', static_cast<float>(panSet ? pan : tilt), false);
    if (!sent) {
        answer = LibraryError(command, controller_->LastFailure());
        RestoreSpeeds();
        return false;
    }
    const double wanted[2] = {pan, tilt};
    for (int i = 0; i < 2; ++i) {
        targetSet_[i] = set[i];
        if (!set[i])
            continue;
        const float resolution = controller_->GetResolution(axes[i]);
        target_[i] = static_cast<std::int32_t>(static_cast<float>(wanted[i]) / resolution);
        targetRadians_[i] = target_[i] * static_cast<double>(resolution);
    }
    lastChange_ = Clock::now();  // the stall window starts with the command
    moveUnderway_ = true;
    // Other clients' waits were for a target that is gone.
    const auto holder = Holder();
    Json replaced = shapes::Error(command, "lease_lost", "another client replaced the target: " + job.who.label);
    replaced["holder"] = holder ? HolderJson(*holder) : Json(nullptr);
    FailWaitersOf(job.who.client, true, replaced);
    Json target = shapes::Pair(panSet ? std::optional<Json>(AngleOf('p', targetRadians_[0], true)) : std::nullopt,
                               tiltSet ? std::optional<Json>(AngleOf('t', targetRadians_[1], true)) : std::nullopt);
    answer = shapes::Move(target, std::nullopt);
    if (fields.value("wait", false)) {
        AddWaiter(job, answer);
        pending = true;
    }
    return true;
}

Json Unit::Busy(const std::string& command)
{
    return shapes::Error(command, "busy",
                         "this client already has " + std::to_string(MaxWaitsPerClient) +
                             " waits on this unit, the most it may have");
}

bool Unit::WaitRoom(std::uint64_t client) const
{
    return std::count_if(waiters_.begin(), waiters_.end(),
                         [client](const Waiter& waiter) { return waiter.client == client; }) < MaxWaitsPerClient;
}

void Unit::AddWaiter(Job& job, const Json& answer)
{
    const Json& fields = job.request.fields;
    std::optional<Clock::time_point> deadline;
    if (fields.contains("timeout"))
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(fields["timeout"].get<double>()));
    waiters_.push_back(Waiter{answer, job.request.command, job.who.client, deadline, std::move(job.done)});
    nextPoll_ = Clock::now();  // the next poll may already answer it
}

void Unit::Execute(Job& job)
{
    bool pending = false;
    Json answer;
    try {
        answer = Perform(job, pending);
    } catch (const std::exception& failure) {
        answer = shapes::Error(job.request.command, "failed", failure.what());
    }
    if (connected_ && controller_ && !controller_->IsOpen())
        Lost();
    if (!pending)
        post_([done = std::move(job.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

Json Unit::Perform(Job& job, bool& pending)
{
    const std::string& command = job.request.command;
    const std::string op = job.request.fields.value("op", "");
    const bool fileOnly = command == "preset" && (op == "list" || op == "delete");
    if (!fileOnly && !connected_)
        return shapes::Error(command, "disconnected", "the unit is not connected (" + device_ + ")");
    const Claim claim = ClaimOf(job.request);
    bool begun = false;
    if (claim != Claim::None) {
        Json refused = ClaimLease(job, claim, begun);
        if (!refused.is_null())
            return refused;
    }
    const std::uint64_t client = job.who.client;  // `job` may be moved into a waiter
    const bool target = command == "point" || command == "move" || (command == "preset" && op == "goto");
    const std::string label = job.who.label;
    Json answer = Act(job, pending);
    const bool failed = answer.is_object() && answer.value("type", "") == "error";
    // A halt still owed would stop a motion that is no longer the one it was for.
    if (!haltOwed_.empty() && !failed && (target || command == "continuous")) {
        Log(Level::Notice, "unit " + config_.name + ": no longer halting the head (" + haltOwed_ + "): " + label +
                               " gave it a new motion");
        haltOwed_.clear();
        haltTries_ = 0;
    }
    // A command's own lease lasts as long as its move, or its answer.
    const bool moving = target && moveUnderway_ && !failed;
    if (begun && !moving)
        EndCommandLease(client);
    return answer;
}

Json Unit::Act(Job& job, bool& pending)
{
    const std::string& command = job.request.command;
    const Json& fields = job.request.fields;
    const std::string op = fields.value("op", "");
    if (command == "preset" && (op == "list" || op == "delete")) {
        if (op == "list") {
            Json answer = {{"type", "presets"}, {"presets", Json::object()}};
            for (const auto& [name, pair] : presets_.List())
                answer["presets"][name] = Pair(pair.first, pair.second, true);
            return answer;
        }
        std::string code;
        std::string message;
        const std::string name = fields["name"];
        const Json answer = {{"type", "preset"}, {"op", "delete"}, {"name", name}};
        if (!presets_.Remove(name, AnswerWhenSaved(post_, job.done, command, answer), code, message))
            return code.empty() ? shapes::Error(command, "not_found", "no preset \"" + name + "\"")
                                : shapes::Error(command, code, message);
        pending = true;
        return nullptr;
    }
    lines_.clear();
    const double scale = fields.value("units", "rad") == "deg" ? 1.0 / DegreesPerRadian : 1.0;
    const auto ownSpeed = fields.contains("speed") && command != "speed"
                              ? std::optional<double>(fields["speed"].get<double>() * scale)
                              : std::nullopt;
    Kirvane::Kirvane& unit = *controller_;

    if (command == "info") {
        const char mode = unit.GetMode();
        if (mode == Kirvane::UnknownMode && unit.LastFailure() != Kirvane::Failure::None)
            return LibraryError(command, unit.LastFailure());
        if (mode == 'i' || mode == 'v')
            mode_ = mode;
        return shapes::Info(shapes::AxisInfo(unit, 'p'), shapes::AxisInfo(unit, 't'), mode);
    }
    if (command == "get") {
        if (!fields.contains("axis")) {
            const Json position = PositionsNow();
            if (position.is_null())
                return LibraryError(command, unit.LastFailure());
            return shapes::Position(position);
        }
        const char axis = AxisLetter(fields["axis"]);
        const float position = unit.GetPosition(axis);
        if (unit.LastFailure() != Kirvane::Failure::None)
            return LibraryError(command, unit.LastFailure());
        const float speed = unit.GetSpeed(axis);
        if (unit.LastFailure() != Kirvane::Failure::None)
            return LibraryError(command, unit.LastFailure());
        return shapes::Axis(axis, AngleOf(axis, position, true), AngleOf(axis, speed, true));
    }
    if (command == "point") {
        Json answer;
        MoveTo(job, fields["pan"].get<double>() * scale, fields["tilt"].get<double>() * scale, true, true, ownSpeed,
               answer, pending);
        return answer;
    }
    if (command == "move") {
        const char axis = AxisLetter(fields["axis"]);
        double angle = fields["angle"].get<double>() * scale;
        if (fields.value("relative", false)) {
            const float now = unit.GetPosition(axis);
            if (unit.LastFailure() != Kirvane::Failure::None)
                return LibraryError(command, unit.LastFailure());
            angle += now;
        }
        Json answer;
        MoveTo(job, axis == 'p' ? angle : 0, axis == 't' ? angle : 0, axis == 'p', axis == 't', ownSpeed, answer,
               pending);
        return answer;
    }
    if (command == "speed") {
        const char axis = AxisLetter(fields["axis"]);
        const double speed = fields["speed"].get<double>() * scale;
        if (!unit.SetSpeed(axis, static_cast<float>(speed)))
            return LibraryError(command, unit.LastFailure());
        // For every later move, so also after one at its own speed.
        if (restoreSpeed_[axis == 't'])
            restoreSpeed_[axis == 't'] = static_cast<float>(speed);
        return shapes::Speed(shapes::OneAxis(axis, AngleOf(axis, speed, true)));
    }
    if (command == "speeds" || command == "continuous") {
        const double pan = fields["pan"].get<double>() * scale;
        const double tilt = fields["tilt"].get<double>() * scale;
        if (command == "continuous" && mode_ != 'v') {
            EndMove();
            if (!unit.SetMode('v'))
                return LibraryError(command, unit.LastFailure());
            mode_ = 'v';
            targetSet_[0] = targetSet_[1] = false;
            FailWaiters("interrupted", "the head was put in velocity mode");
        }
        if (command == "continuous" && (pan == 0 || tilt == 0)) {
            Json answer;
            if (!StillOnOneAxis(command, pan, tilt, answer))
                return answer;
        } else if (!unit.SetSpeeds(static_cast<float>(pan), static_cast<float>(tilt))) {
            return LibraryError(command, unit.LastFailure());
        } else if (command == "speeds") {
            for (int i = 0; i < 2; ++i)
                if (restoreSpeed_[i])
                    restoreSpeed_[i] = static_cast<float>(i == 0 ? pan : tilt);
        }
        Json answer = shapes::Speed(Pair(pan, tilt, true));
        if (command == "continuous") {
            answer["type"] = "continuous";
            answer["mode"] = "v";
        }
        return answer;
    }
    if (command == "mode") {
        const std::string wanted = fields["mode"];
        const char mode = wanted == "v" || wanted == "velocity" ? 'v' : 'i';
        if (mode == 'v')
            RestoreSpeeds();  // while they still are the travel speeds
        if (!unit.SetMode(mode))
            return LibraryError(command, unit.LastFailure());
        mode_ = mode;
        return shapes::Mode(mode);
    }
    if (command == "wait") {
        Json answer = shapes::Arrived(Json::object());
        if (!targetSet_[0] && !targetSet_[1]) {
            const Json position = PositionsNow();
            if (position.is_null())
                return LibraryError(command, unit.LastFailure());
            answer["position"] = position;
            return answer;
        }
        if (!WaitRoom(job.who.client))
            return Busy(command);
        AddWaiter(job, answer);
        pending = true;
        return nullptr;
    }
    if (command == "preset") {
        const std::string name = fields["name"];
        if (op == "set") {
            float pan = 0;
            float tilt = 0;
            if (!unit.GetPositions(pan, tilt))
                return LibraryError(command, unit.LastFailure());
            std::string code;
            std::string message;
            const Json answer = {
                {"type", "preset"}, {"op", "set"}, {"name", name}, {"position", Pair(pan, tilt, true)}};
            if (!presets_.Set(name, pan, tilt, AnswerWhenSaved(post_, job.done, command, answer), code, message))
                return shapes::Error(command, code, message);
            pending = true;
            return nullptr;
        }
        const auto found = presets_.List().find(name);
        if (found == presets_.List().end())
            return shapes::Error(command, "not_found", "no preset \"" + name + "\"");
        Json answer;
        if (!MoveTo(job, found->second.first, found->second.second, true, true, std::nullopt, answer, pending))
            return answer;
        answer["preset"] = name;
        return answer;
    }
    return shapes::Error(command, "unknown_command", "\"" + command + "\" is not served by a unit");
}

}  // namespace kirvaned
