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
// Set before each try to open and again when the unit is lost. A device that is there but fails to
// open waits a full second instead.
constexpr auto ReopenPause = std::chrono::milliseconds(500);
using kirvane_tool::DegreesPerRadian;

// A request's angles and speeds in radians.
double ScaleOf(const Json& fields)
{
    // Anything but "deg", a missing field too, counts as radians. With "deg" an angle of 90
    // becomes 90 / DegreesPerRadian, about 1.571.
    return fields.value("units", "rad") == "deg" ? 1.0 / DegreesPerRadian : 1.0;
}

// The open failures a unit's description tells apart.
std::string StateOf(const std::string& failure)
{
    // "not_found" is renamed "missing"; four codes pass through unchanged, and a code not listed
    // here becomes "unknown" rather than reaching clients as it is.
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
    // The lambda holds its own copies, since it runs after the command has returned. `post` and
    // `done` are copied, so the caller's `done` stays usable if the store refuses the change and
    // never calls this.
    return [post, done, command, answer = std::move(answer)](const std::string& error) {
        // An error here means the change holds in memory but not on disk, so the client is told
        // "failed" with that explained, not the prepared answer.
        Json reply = error.empty() ? answer
                                   : shapes::Error(command, "failed",
                                                   "changed, but not saved (it lasts until kirvaned stops): " + error);
        // `done` goes through `post` like the other answers, so it is not run on the thread that
        // wrote the file.
        post([done, reply = std::move(reply)]() mutable { done(std::move(reply)); });
    };
}

}  // namespace

// Only stores what it is given: no device is opened and no thread runs until Start. The lease's
// callback captures `this`, and it is called with mutex_ held, so it may post but must not take
// the lock.
Unit::Unit(UnitConfig config, PresetStore presets, Post post, Events events)
    : config_(std::move(config)), presets_(std::move(presets)), post_(std::move(post)), events_(std::move(events)),
      device_(config_.device), lease_([this](const std::optional<LeaseHolder>& holder) {
          if (events_.leaseChanged)
              // Posted under the lock, so the events keep the order of the changes.
              post_([this, holder] { events_.leaseChanged(config_.name, holder); });
      })
{
}

// Joining lets Run make its last halt while the controller, the simulated unit and the queues
// still exist. A unit that was never started has no thread to join.
Unit::~Unit()
{
    {
        // Set under the lock, or the thread could test stopping_, miss the wake and sleep on until
        // its next poll.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Everything here that Run will read, device_ above all, is written before the thread exists.
// Presets that don't load cost a warning, not the unit.
void Unit::Start()
{
    if (config_.simulate) {
        kirvane_sim::Settings settings;
        settings.resetMs = 300;
        simulated_ = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
        // From here on the simulated unit is opened by its path like a real one, so the rest of
        // the code needs no second way.
        device_ = simulated_->Path();
    }
    std::string error;
    if (!presets_.Load(error))
        Log(Level::Warning, "unit " + config_.name + ": " + error);
    thread_ = std::thread([this] { Run(); });
}

// Returns once the first try to open is over, whether or not it succeeded. Call it after Start:
// only Run sets the flag, so without the thread this would wait forever.
void Unit::AwaitFirstOpen()
{
    std::unique_lock<std::mutex> lock(mutex_);
    firstOpen_.wait(lock, [this] { return firstOpenDone_; });
}

// Called from other threads than the unit's, so the state and its reason are read under the lock
// that SetOpenState writes them with.
Json Unit::Description() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shapes::UnitDescription(config_.name, device_, connected_, config_.simulate, openState_, openReason_);
}

void Unit::SetOpenState(const std::string& state, const std::string& reason)
{
    // Both change under one lock, so a description never shows a new state with the old reason.
    // Don't call this with mutex_ held.
    std::lock_guard<std::mutex> lock(mutex_);
    openState_ = state;
    openReason_ = reason;
}

// Queues a job for the unit's thread. False means this client already has 16 of that kind waiting;
// `done` is then never called, so the caller has to answer the client itself.
bool Unit::Submit(Request request, ClientIdentity who, Done done)
{
    {
        // The command must be in the table. This and the client's number are read first because
        // the next lines move `request` and `who` away.
        const bool halt = Commands().at(request.command).where == Where::Halt;
        const std::uint64_t client = who.client;
        std::lock_guard<std::mutex> lock(mutex_);
        // Halts and other jobs draw from one counter under the lock, so their numbers tell which
        // was sent first even across the two queues. DropMovesBefore relies on that. A refused job
        // leaves a harmless gap.
        Job job{std::move(request), std::move(who), std::move(done), nextOrder_++};
        if (halt) {
            const auto halts = std::count_if(halts_.begin(), halts_.end(),
                                             [&](const Job& queued) { return queued.who.client == client; });
            if (static_cast<std::size_t>(halts) >= MaxQueuedPerClient)
                return false;
            halts_.push_back(std::move(job));
        } else {
            // This makes the queue if the client has none. A refusal below leaves no empty queue
            // behind, since it happens only to a full one.
            auto& queue = queued_[client];
            if (queue.size() >= MaxQueuedPerClient)
                return false;
            // A client stands in turns_ exactly once while its queue holds jobs, and not at all
            // otherwise. Adding it for every job would give busy clients more turns.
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
        // Going from 0 to 10 Hz polls at once. Going from 10 to 5 leaves the planned poll where it
        // is, and the longer interval counts from there.
        std::lock_guard<std::mutex> lock(mutex_);
        // A new watcher gets its first position now, not at the idle pace.
        pollSoon_ = hz > watchRate_;
        watchRate_ = hz;
    }
    wake_.notify_all();
}

// Called with mutex_ held. It only leaves a request, which NextWork picks up on the unit's thread;
// the caller must wake that thread. A move to a target ends by itself and is left alone, and a
// reason already waiting is kept.
void Unit::HaltIfAtSpeed(const char* why)
{
    if (mode_ == 'v' && haltRequested_.empty())
        haltRequested_ = why;
}

// `other` tells who else is concerned: after TookOver it is the holder that lost the lease.
Unit::LeaseOutcome Unit::Acquire(const ClientIdentity& who, int priority, double ttl, LeaseHolder& other)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto outcome = lease_.Acquire(who, priority, ttl, other);
    if (outcome == LeaseOutcome::TookOver) {
        // The waiters belong to the unit's thread, so the loser's are not failed here but noted
        // for Do. The lease already names the new holder at this point, which the error reports.
        waiterFailures_.emplace_back(other.who.client, Lease::LostError("", *lease_.Holder()));
        // The speed the previous holder left is not the new holder's: halted
        // before any of the new holder's commands runs.
        HaltIfAtSpeed("the lease was taken over");
    }
    // The thread may be asleep until a time worked out from the old expiry, or from none; waking
    // it makes NextWork count again.
    if (outcome != LeaseOutcome::Held)
        wake_.notify_all();
    return outcome;
}

Unit::LeaseOutcome Unit::Renew(std::uint64_t client, double ttl, LeaseHolder& other)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A renewed lease has a new expiry, so the thread is woken to sleep until that one.
    const auto outcome = lease_.Renew(client, ttl, other);
    if (outcome == LeaseOutcome::Granted)
        wake_.notify_all();
    return outcome;
}

// Only a head running at a speed is halted when its holder lets go. A move to a target goes on to
// its end.
Unit::LeaseOutcome Unit::Release(std::uint64_t client, LeaseHolder& other)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto outcome = lease_.Release(client, other);
        if (outcome != LeaseOutcome::Granted)
            return outcome;
        HaltIfAtSpeed("the lease ended");
    }
    wake_.notify_all();
    return LeaseOutcome::Granted;
}

void Unit::Rename(const ClientIdentity& who)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lease_.Rename(who);
}

// Stricter than Release: the holder vanished rather than let go, so the head is halted in either
// mode, on its way to a target too. When the lease reports nothing lost, nothing is done.
void Unit::ClientGone(std::uint64_t client)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lease_.ClientGone(client))
            return;
        if (haltRequested_.empty())
            haltRequested_ = "the lease ended";
    }
    wake_.notify_all();
    Log(Level::Notice, "unit " + config_.name + ": the lease holder went away; halting");
}

std::optional<LeaseHolder> Unit::Holder() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_.Holder();
}

bool Unit::Holds(std::uint64_t client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_.Holds(client);
}

// Null when the command may run, otherwise the error to answer with. `begun` reports a lease
// started for this command alone, which Perform has to end again.
Json Unit::ClaimLease(const Job& job, Claim claim, bool& begun)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lease_.Claim(job.who, job.request.command, claim, begun);
}

// Takes mutex_ itself, so it must be called without it. When the lease says nothing ended, the
// head and the thread are left undisturbed.
void Unit::EndCommandLease(std::uint64_t client)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lease_.EndCommand(client))
            return;
        HaltIfAtSpeed("the lease ended");
    }
    wake_.notify_all();
}

// The faster pace is asked for while something depends on the readings or on the retries made with
// them: a target, a waiter, a head at speed or a halt still owed.
Clock::duration Unit::PollInterval() const
{
    return Poller::Interval(watchRate_, head_.HasTarget() || !waiters_.empty() || mode_ == 'v' || !haltOwed_.empty());
}

// The unit's thread. It alone uses the controller, the head's readings and the waiters, which is
// why those need no lock; other threads reach it through the queues and flags guarded by mutex_.
void Unit::Run()
{
    // Tried before the loop so that AwaitFirstOpen has a result to wait for. The flag is set even
    // when the open failed, or the daemon's start would hang on an absent unit.
    TryOpen();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firstOpenDone_ = true;
    }
    firstOpen_.notify_all();
    nextPoll_ = Clock::now();
    for (;;) {
        Work work;
        // False only when stopping. The halt below is then tried once, with `again` false, because
        // no loop is left to repeat it.
        if (!NextWork(work)) {
            // A head left moving when the daemon stops would never stop.
            if (connected_ && (mode_ == 'v' || head_.Moving() || head_.HasTarget() || !haltOwed_.empty()))
                HaltHead("the daemon is stopping", false);
            return;
        }
        Do(work);
    }
}

// Sleeps until there is something to do and hands over one kind of it: a halt of the daemon's own,
// the clients' halts, or a single job. Failures for waiters may come with any of them. Work left
// empty means that a poll or a try to open is due.
bool Unit::NextWork(Work& work)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Tested before the queues, so a stop is not held up by the requests still in them.
        if (stopping_)
            return false;
        const auto now = Clock::now();
        // An expiry found here gives its own reason, which wins over one left in haltRequested_.
        // That one is cleared all the same, as a single halt serves both.
        if ((work.expired = lease_.Expire(now)))
            work.halt = "the lease expired";
        // Swapped out so that Do can answer them after the lock is released.
        work.failures.swap(waiterFailures_);
        if (!haltRequested_.empty()) {
            if (work.halt.empty())
                work.halt = haltRequested_;
            haltRequested_.clear();
        }
        // Moves the next poll to now, which the test of `due` below then finds at once if the unit
        // is connected.
        if (pollSoon_) {
            pollSoon_ = false;
            nextPoll_ = now;
        }
        if (!work.halt.empty() || !halts_.empty() || !turns_.empty() || !work.failures.empty())
            break;
        // Without a unit the thread has no polls to make, only the next try to open.
        const auto due = connected_ ? nextPoll_ : nextOpen_;
        if (now >= due)
            break;
        // Wakes for whichever comes first: with a poll due in 500 ms and a lease ending in 200 ms,
        // it sleeps 200. A wake without cause does no harm, since the loop tests everything again.
        wake_.wait_until(lock, std::min(due, lease_.Expires().value_or(due)));
    }
    // The daemon's halts, then the clients', then one job.
    if (work.halt.empty() && !halts_.empty())
        work.halts.swap(halts_);
    else if (work.halt.empty() && !turns_.empty())
        work.job = TakeTurn();
    return true;
}

// Carries out what NextWork found, without holding mutex_. It returns after a halt, so jobs still
// queued are looked at only in a later round.
void Unit::Do(Work& work)
{
    // Before the halt, because HaltHead fails every waiter as "interrupted", and those who lost
    // the lease should be told that instead.
    for (const auto& [client, error] : work.failures)
        FailWaitersOf(client, false, error);
    if (!work.halt.empty()) {
        if (work.expired) {
            const std::uint64_t client = work.expired->who.client;
            // Sent to the former holder alone; leaseChanged, from the lease's callback, is what
            // tells of the change in general.
            post_([this, client, event = Lease::ExpiredEvent(config_.name)] { events_.leaseEnded(client, event); });
            Log(Level::Notice, "unit " + config_.name + ": the lease of " + work.expired->who.label + " expired");
        }
        HaltHead(work.halt);
        return;
    }
    if (!work.halts.empty()) {
        ExecuteHalts(work.halts);
        return;
    }
    if (work.job) {
        // Requests come first, but a stream of them never starves the
        // watchers, nor a halt still owed: a poll a whole interval late
        // goes before the job.
        const auto now = Clock::now();
        // With an interval of 100 ms and a poll due at 0, a job taken at 50 runs first, while one
        // taken at 100 or later lets the poll go ahead.
        if (connected_ && now >= nextPoll_ + PollInterval()) {
            nextPoll_ = now + PollInterval();
            PollRound();
        }
        // The poll just made may have lost the unit. Perform tests connected_ again and then
        // answers "disconnected".
        Execute(*work.job);
        return;
    }
    if (!connected_) {
        TryOpen();
        return;
    }
    const auto now = Clock::now();
    // Tested again because work that held only failures also gets here, perhaps well before the
    // poll is due.
    if (now >= nextPoll_) {
        // Counted from the time the poll was due, not from now, so small delays don't add up. Due
        // at 0 and run at 3 with an interval of 100, the next is due at 100; run at 250, it would
        // be 100 again, already past, so 250 is taken.
        nextPoll_ += PollInterval();
        if (nextPoll_ < now)
            nextPoll_ = now;  // a slow line polls back to back, at its own pace
        PollRound();
    }
}

// One job from each client in turn: if A has three waiting and B one, they run A, B, A, A. Call it
// with mutex_ held and turns_ not empty.
Unit::Job Unit::TakeTurn()
{
    const std::uint64_t client = turns_.front();
    turns_.pop_front();
    // Always found, since a client in turns_ has a queue with at least one job in it.
    const auto queue = queued_.find(client);
    Job job = std::move(queue->second.front());
    queue->second.pop_front();
    // An emptied queue goes, and its client gets no new turn until Submit adds one. Otherwise the
    // client rejoins at the back.
    if (queue->second.empty())
        queued_.erase(queue);
    else
        turns_.push_back(client);
    return job;
}

// A halt still owed is tried before anything is read, and while it fails the round ends there. The
// retries thus run at the pace of the polls.
void Unit::PollRound()
{
    if (!haltOwed_.empty()) {
        // A copy, because Stop takes the reason by reference and would otherwise clear the string
        // it was given.
        const std::string why = haltOwed_;  // Stop clears it once done
        if (!Stop(why, false))
            return;
    }
    // Settling and publishing need a fresh reading; after a failed one nothing is concluded about
    // the move.
    if (connected_ && Poll()) {
        Settle(Clock::now());
        Publish();
    }
}

// Handed to the controller with `this` as context. The lines gather in lines_ for LibraryError to
// attach, so whoever starts an exchange clears them first, or an error would carry lines from an
// earlier one.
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
    // Set before anything can return, so that no way out leaves the thread trying without a pause.
    nextOpen_ = Clock::now() + ReopenPause;
    struct stat status {};
    const bool missing = stat(device_.c_str(), &status) != 0;
    // A missing device is tried again without a word until it appears.
    if (missing && lastOpenFailure_ == "missing")
        return;
    lines_.clear();
    // Kept local until it is known to be open, so controller_ never holds one that failed to open.
    auto controller = std::make_unique<Kirvane::Kirvane>(device_.c_str(), config_.baud, KeepLine, this);
    if (!controller->IsOpen()) {
        // The explanation is drawn from the failed controller itself, so it has to be made before
        // that goes out of scope.
        const auto failure = kirvane_tool::ExplainOpenFailure(*controller, device_, config_.baud);
        SetOpenState(StateOf(failure.code), failure.message);
        if (missing) {
            Log(Level::Warning, "unit " + config_.name + ": waiting for " + device_ + " to appear");
            lastOpenFailure_ = "missing";
            return;
        }
        // The same failure is logged once, not at each try; a different message is logged again.
        if (lastOpenFailure_ != failure.message) {
            Log(Level::Warning, "unit " + config_.name + ": " + failure.message + "; trying again");
            lastOpenFailure_ = failure.message;
        }
        nextOpen_ = Clock::now() + std::chrono::seconds(1);
        return;
    }
    // The controller, the head's state and the mode are in place before connected_ is set, as the
    // loop and the commands go by that flag.
    controller_ = std::move(controller);
    lastOpenFailure_.clear();
    SetOpenState("connected", "");
    head_.Reset();
    // Taken as the starting mode without asking the unit; Info corrects it from what the unit
    // reports.
    mode_ = 'i';
    connected_ = true;
    nextPoll_ = Clock::now();
    Log(Level::Notice,
        "unit " + config_.name + ": connected on " + device_ + " at " + std::to_string(config_.baud) + " baud");
    post_([this, event = shapes::UnitConnected(config_.name, device_)] { events_.state(config_.name, event); });
}

// Turns every trace of the connection back to "not connected". It destroys the controller, so a
// caller must not touch controller_, or a reference to it, afterwards.
void Unit::Lost()
{
    const std::string why = kirvane_tool::FailureMessage(Kirvane::Failure::Disconnected, device_, config_.baud);
    controller_.reset();
    // Cleared before EndMove, whose RestoreSpeeds then only forgets the kept speeds instead of
    // writing to a unit that is gone.
    connected_ = false;
    SetOpenState("unknown", why);
    head_.Reset();
    FailWaiters("disconnected", why);
    EndMove();
    // The halt can't be made any more, so the debt is logged with its tries and dropped. Kept, it
    // would halt the head after a reconnect for a reason long past.
    if (!haltOwed_.empty()) {
        Log(Level::Error, "unit " + config_.name + ": could not halt the head (" + haltOwed_ +
                              "): the unit was lost after " + std::to_string(haltTries_) +
                              (haltTries_ == 1 ? " try" : " tries"));
        haltOwed_.clear();
        haltTries_ = 0;
    }
    nextOpen_ = Clock::now() + ReopenPause;
    // Forgotten so that the next failure to open is logged even if it is the same as before the
    // connection.
    lastOpenFailure_.clear();
    Log(Level::Warning, "unit " + config_.name + ": " + why + "; waiting for it to come back");
    post_([this, event = shapes::UnitDisconnected(config_.name, device_, why, why)] {
        events_.state(config_.name, event);
    });
}

// One reading into head_. A failure with the line still up is not a loss: it gives false, and the
// next round tries again.
bool Unit::Poll()
{
    lines_.clear();
    if (head_.Read(*controller_))
        return true;
    if (!controller_->IsOpen() || controller_->LastFailure() == Kirvane::Failure::Disconnected)
        Lost();
    return false;
}

// The rate is copied out so that the lock isn't held while the sample is built. At a rate of 0 the
// polls go on but nobody is sent a sample.
void Unit::Publish()
{
    double rate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rate = watchRate_;
    }
    if (rate <= 0)
        return;
    post_([this, sample = head_.Sample(controller_.get(), mode_.load())]() mutable {
        events_.sample(config_.name, std::move(sample));
    });
}

// Call it after a successful reading, as it decides from that whether the move has arrived or
// stalled.
void Unit::Settle(Clock::time_point now)
{
    const bool reached = head_.Reached();
    const bool stalled = head_.Stalled(now);
    // First, so a waiter told of the arrival finds the lease and the speeds
    // as the move left them.
    if (moveUnderway_ && (reached || stalled))
        EndMove();
    ResolveWaiters(now, reached, stalled);
}

// Arrival is tested before a stall, and a stall before the deadline: a head found at its target is
// reported as there even if the waiter's time ran out a moment ago.
void Unit::ResolveWaiters(Clock::time_point now, bool reached, bool stalled)
{
    if (waiters_.empty())
        return;
    std::vector<Waiter> still;
    std::vector<std::pair<Done, Json>> answers;
    for (auto& waiter : waiters_) {
        Json answer;
        if (reached) {
            answer = shapes::Reached(std::move(waiter.answer), head_.Position(controller_.get()));
        } else if (stalled) {
            answer = shapes::Error(waiter.command, "stalled",
                                   "the head came no closer to its target for " +
                                       std::to_string(Kirvane::StallWindowMs / 1000) + " s");
        } else if (waiter.deadline && now >= *waiter.deadline) {
            // Only the wait is over. The head is not halted here, and other waiters go on waiting
            // for the same move.
            answer = shapes::Error(waiter.command, "timed_out", "the head was not there in time");
            // A command's lease ends with its wait.
            EndCommandLease(waiter.client);
        } else {
            // Still waiting: kept as it is, in its old order.
            still.push_back(std::move(waiter));
            continue;
        }
        answers.emplace_back(std::move(waiter.done), std::move(answer));
    }
    // The list is settled before any answer is posted.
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

// With `others` false the waiters of `client` fail; with it true, everyone else's do. For client 7
// and `others` true, a waiter of 7 gives true == true and is kept, one of 8 gives false == true
// and fails.
void Unit::FailWaitersOf(std::uint64_t client, bool others, const Json& error)
{
    std::vector<Waiter> still;
    for (auto& waiter : waiters_) {
        if ((waiter.client == client) == others) {
            still.push_back(std::move(waiter));
            continue;
        }
        Json answer = error;
        // One error serves several waiters, so each gets its own copy with the command it had
        // sent.
        answer["command"] = waiter.command;
        post_([done = std::move(waiter.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    }
    waiters_ = std::move(still);
}

// Used for every way a move ends: arrival, stall, halt, a lost unit or velocity mode. Calling it
// twice, or with no move underway, does no harm, as no speeds are then left to put back.
void Unit::EndMove()
{
    moveUnderway_ = false;
    RestoreSpeeds();
    EndCommandLease(0);
}

// The halts the daemon decides on itself. Without a unit it still fails the waiters and ends the
// move. If Stop loses the unit, Lost has already ended the move, and the second EndMove finds
// nothing to do.
void Unit::HaltHead(const std::string& why, bool again)
{
    head_.ClearTarget();
    FailWaiters("interrupted", "halted: " + why);
    if (connected_)
        Stop(why, true, again);
    EndMove();
}

// True once the controller took the halt. With `again`, a failed one is remembered in haltOwed_,
// and PollRound repeats it until it succeeds, the unit is lost or a new motion replaces it.
bool Unit::Stop(const std::string& why, bool announce, bool again)
{
    lines_.clear();
    // The log counts this try too: two failures and then a success leave haltTries_ at 2 and read
    // "halted after 3 tries".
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
    // The first reason is kept through the retries, and the error is logged once. When the unit is
    // lost as well, Lost writes that line.
    if (haltOwed_.empty()) {
        haltOwed_ = why;
        if (!lost)
            Log(Level::Error, "unit " + config_.name + ": could not halt the head (" + why + "); trying again");
    }
    // Counted before Lost runs, so that its message includes this try.
    ++haltTries_;
    if (lost)
        Lost();  // which tells of the halt owed
    return false;
}

// Answers all the halts that were waiting at once. `halting` gathers those allowed; the others get
// their refusal straight away.
void Unit::ExecuteHalts(std::vector<Job>& halts)
{
    std::vector<Job> halting;
    for (auto& job : halts) {
        Json refused;
        bool begun = false;
        // Only a halt marked "automatic" has to claim the lease. Any other goes through whoever
        // holds it, so a person can stop the head at any time.
        if (!connected_)
            refused = shapes::Error("halt", "disconnected", "the unit is not connected (" + device_ + ")");
        else if (job.request.fields.value("automatic", false))
            refused = ClaimLease(job, ActionOf(job.request).claim, begun);
        if (refused.is_null())
            halting.push_back(std::move(job));
        else
            post_([done = std::move(job.done), refused = std::move(refused)]() mutable { done(std::move(refused)); });
    }
    // With every halt refused the head must stay untouched, and back() below needs at least one
    // entry.
    if (halting.empty())
        return;
    {
        // The lock guards queued_, which Submit fills from other threads. Halts are queued in
        // order, so the last one has the highest number and covers what the earlier ones would
        // drop.
        std::lock_guard<std::mutex> lock(mutex_);
        DropMovesBefore(halting.back().order);
    }
    // One halt for them all: each would leave the head where the first did.
    head_.ClearTarget();
    FailWaiters("interrupted", "halted by a client");
    Json answer;
    if (!Stop("asked by a client", false)) {
        // A failed Stop may have gone through Lost and destroyed the controller, hence the test
        // before asking it for its failure.
        answer = LibraryError("halt", controller_ ? controller_->LastFailure() : Kirvane::Failure::Disconnected);
        if (!haltOwed_.empty())
            answer["message"] = answer["message"].get<std::string>() + "; the daemon goes on trying to halt the head";
    }
    EndMove();
    // Still null only if Stop succeeded, so controller_ exists here. The position is read after
    // the halt and goes to every client that asked.
    if (answer.is_null()) {
        const Json position = PositionsNow();
        answer = position.is_null() ? LibraryError("halt", controller_->LastFailure()) : shapes::Halt(position);
    }
    // Reading the position may have found the line closed; the loss is handled once the controller
    // is no longer needed.
    if (connected_ && controller_ && !controller_->IsOpen())
        Lost();
    for (auto& job : halting)
        post_([done = std::move(job.done), answer]() mutable { done(std::move(answer)); });
}

// Removes queued jobs that would move the head again after the halt, and answers them. With halt
// 7, a move numbered 3 is dropped, a harmless query numbered 4 stays, and so does a move numbered
// 9, sent after the halt. Call it with mutex_ held.
void Unit::DropMovesBefore(std::uint64_t order)
{
    for (auto queue = queued_.begin(); queue != queued_.end();) {
        auto& jobs = queue->second;
        // Stable, so the jobs that stay still run in the order their client sent them.
        const auto kept = std::stable_partition(jobs.begin(), jobs.end(), [order](const Job& job) {
            return ActionOf(job.request).effect == Effect::None || job.order > order;
        });
        for (auto dropped = kept; dropped != jobs.end(); ++dropped) {
            Json answer = shapes::Error(dropped->request.command, "interrupted",
                                        "a halt sent after it stopped the head first; it was not run");
            post_([done = std::move(dropped->done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
        }
        jobs.erase(kept, jobs.end());
        // A client without jobs must lose its turn along with its queue, or TakeTurn would look
        // for a queue that isn't there.
        if (jobs.empty()) {
            turns_.erase(std::remove(turns_.begin(), turns_.end(), queue->first), turns_.end());
            queue = queued_.erase(queue);
        } else {
            ++queue;
        }
    }
}

// Attaches the lines gathered since lines_ was last cleared. The failure is passed by value, so
// take it from the controller before another call to it replaces it.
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
    // Call RestoreSpeeds first, as MoveTo does: otherwise the speed read here could be the
    // previous move's own, and would be put back as if it were the normal one. At least one axis
    // must be set.
    Kirvane::Kirvane& controller = *controller_;
    const char axes[2] = {'p', 't'};
    float before[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!set[i])
            continue;
        // The value alone doesn't show a failure, so LastFailure is asked each time. Both speeds
        // are read before any is written, so an error here has changed nothing.
        before[i] = controller.GetSpeed(axes[i]);
        if (controller.LastFailure() != Kirvane::Failure::None) {
            answer = LibraryError(command, controller.LastFailure());
            return false;
        }
    }
    const auto wanted = static_cast<float>(speed);
    const bool sent =
        set[0] && set[1] ? controller.SetSpeeds(wanted, wanted) : controller.SetSpeed(set[0] ? 'p' : 't', wanted);
    if (!sent) {
        answer = LibraryError(command, controller.LastFailure());
        return false;
    }
    // Kept only once the new speed was taken; after a refused one there is nothing to put back.
    for (int i = 0; i < 2; ++i)
        if (set[i])
            restoreSpeed_[i] = before[i];
    return true;
}

// Copied and forgotten before the write, so that a failure is logged once and not tried again by
// the next EndMove. An axis without a kept speed is not touched.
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
    // Needs the unit in velocity mode and at least one of the two speeds at 0.
    Kirvane::Kirvane& controller = *controller_;
    if (pan == 0 && tilt == 0) {
        // A halt leaves velocity mode, as Stop notes too, so the mode is set again and mode_ stays
        // true.
        if (!controller.Halt() || !controller.SetMode('v')) {
            answer = LibraryError(command, controller.LastFailure());
            return false;
        }
        return true;
    }
    const char moving = pan != 0 ? 'p' : 't';
    const double speed = pan != 0 ? pan : tilt;
    // Write sends the text as it is, so the range check that SetSpeeds would have made is done
    // here.
    if (!controller.IsSpeedInRange(moving, static_cast<float>(speed))) {
        answer = shapes::Error(command, "out_of_range",
                               kirvane_tool::SpeedOutOfRange(controller, moving, speed, ForProtocol));
        return false;
    }
    // Whole steps, cut towards zero: 0.1 at a resolution of 0.0009 is 111.1, so 111. With pan
    // moving, the text sent is then "ps111 ts0 ".
    const auto steps = static_cast<std::int32_t>(static_cast<float>(speed) / controller.GetResolution(moving));
    const std::string text =
        std::string(1, moving) + "s" + std::to_string(steps) + " " + (moving == 'p' ? "ts0 " : "ps0 ");
    if (controller.Write(text.c_str(), static_cast<int>(text.size())) != 0) {
        answer = LibraryError(command, controller.LastFailure());
        return false;
    }
    return true;
}

// Asks the unit now rather than using the last poll. Null means it failed, and the caller finds
// out why in LastFailure.
Json Unit::PositionsNow()
{
    float pan = 0;
    float tilt = 0;
    if (!controller_->GetPositions(pan, tilt))
        return nullptr;
    return PairOf(controller_.get(), pan, tilt);
}

// Takes pan and tilt in radians; a value whose flag is false is ignored. True means the move was
// sent. `pending` becomes true when a waiter will give the answer, and `job.done` has then been
// moved away.
bool Unit::MoveTo(Job& job, double pan, double tilt, bool panSet, bool tiltSet, Json& answer, bool& pending)
{
    const std::string& command = job.request.command;
    const Json& fields = job.request.fields;
    std::optional<double> speed;  // a move's own
    // Scaled here because a preset's angles come already in radians while its optional speed
    // follows the request's units.
    if (fields.contains("speed"))
        speed = fields["speed"].get<double>() * ScaleOf(fields);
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
    // Without a speed of its own the loop doesn't run. Otherwise every axis that moves must allow
    // the speed before anything is changed.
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
    // After the restore, not before. With a normal speed of 1.0 and a move at 0.2 underway, a new
    // one at 0.4 first gets 1.0 put back and then keeps 1.0, not 0.2, for its end.
    if (speed && !SetMoveSpeed(command, *speed, set, answer))
        return false;
    bool sent;
    if (panSet && tiltSet)
        sent = controller_->SetPositions(static_cast<float>(pan), static_cast<float>(tilt), false);
    else
        sent = controller_->SetPosition(panSet ? 'p' : 't', static_cast<float>(panSet ? pan : tilt), false);
    if (!sent) {
        // Built before the speeds are put back, as those writes would replace LastFailure. No move
        // began, so no EndMove would restore them later.
        answer = LibraryError(command, controller_->LastFailure());
        RestoreSpeeds();
        return false;
    }
    const double wanted[2] = {pan, tilt};
    // Set only once the move was sent, so that the polls never measure progress towards a target
    // the unit refused.
    head_.SetTarget(*controller_, set, wanted);
    moveUnderway_ = true;
    // Other clients' waits were for a target that is gone.
    FailWaitersOf(job.who.client, true, Lease::TargetReplaced(command, job.who.label, Holder()));
    // This client's own earlier waits stay, and from now on are for the new target.
    answer = shapes::Move(head_.Target(controller_.get()), std::nullopt);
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
    // Seven waits leave room for an eighth; with eight the next is refused.
    return std::count_if(waiters_.begin(), waiters_.end(),
                         [client](const Waiter& waiter) { return waiter.client == client; }) < MaxWaitsPerClient;
}

// Moves `job.done` into the waiter, so the caller must set `pending`, or Execute would call an
// emptied function. Test WaitRoom first: no limit is checked here.
void Unit::AddWaiter(Job& job, const Json& answer)
{
    const Json& fields = job.request.fields;
    std::optional<Clock::time_point> deadline;
    // Seconds, fractions included: 2.5 gives 2500 ms from now. Without a timeout the wait lasts
    // until the head arrives or stalls, or the wait is failed.
    if (fields.contains("timeout"))
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(fields["timeout"].get<double>()));
    waiters_.push_back(Waiter{answer, job.request.command, job.who.client, deadline, std::move(job.done)});
    nextPoll_ = Clock::now();  // the next poll may already answer it
}

// Runs one job and sees that it is answered: here, or by the waiter or the preset store if
// `pending` is set.
void Unit::Execute(Job& job)
{
    bool pending = false;
    Json answer;
    // Reading a field of the wrong type throws, for one. Caught here, it costs the client an error
    // instead of ending the unit's thread.
    try {
        answer = Perform(job, pending);
    } catch (const std::exception& failure) {
        answer = shapes::Error(job.request.command, "failed", failure.what());
    }
    // A command can find the line closed without handling it. Lost also fails the waiters, one
    // this job has just added included.
    if (connected_ && controller_ && !controller_->IsOpen())
        Lost();
    if (!pending)
        post_([done = std::move(job.done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// The order matters: a command that needs the unit is refused before it claims the lease, and a
// refused claim keeps the command from running at all.
Json Unit::Perform(Job& job, bool& pending)
{
    const Action& action = ActionOf(job.request);
    const std::string& command = job.request.command;
    if (action.needsUnit && !connected_)
        return shapes::Error(command, "disconnected", "the unit is not connected (" + device_ + ")");
    bool begun = false;
    if (action.claim != Claim::None) {
        Json refused = ClaimLease(job, action.claim, begun);
        if (!refused.is_null())
            return refused;
    }
    const std::uint64_t client = job.who.client;  // `job` may be moved into a waiter
    const std::string label = job.who.label;
    if (!action.unit)
        return shapes::Error(command, "unknown_command", "\"" + command + "\" is not served by a unit");
    lines_.clear();
    Json answer = (static_cast<UnitCommands&>(*this).*action.unit)(job, pending);
    // A pending command may return null, on which value() would throw, so the type is tested
    // first.
    const bool failed = answer.is_object() && answer.value("type", "") == "error";
    const bool target = action.effect == Effect::Target;
    // A halt still owed would stop a motion that is no longer the one it was for.
    if (!haltOwed_.empty() && !failed && (target || action.effect == Effect::Velocity)) {
        Log(Level::Notice, "unit " + config_.name + ": no longer halting the head (" + haltOwed_ + "): " + label +
                               " gave it a new motion");
        haltOwed_.clear();
        haltTries_ = 0;
    }
    // A command's own lease lasts as long as its move, or its answer.
    const bool moving = target && moveUnderway_ && !failed;
    // Ended now if the command failed or started no move. For a move, EndMove ends it on arrival,
    // stall or halt.
    if (begun && !moving)
        EndCommandLease(client);
    return answer;
}

Json Unit::Info(Job& job, bool&)
{
    Kirvane::Kirvane& controller = *controller_;
    const char mode = controller.GetMode();
    if (mode == Kirvane::UnknownMode && controller.LastFailure() != Kirvane::Failure::None)
        return LibraryError(job.request.command, controller.LastFailure());
    // mode_ follows what the unit itself says, which the halts and MoveTo then go by.
    if (mode == 'i' || mode == 'v')
        mode_ = mode;
    return shapes::Info(shapes::AxisInfo(controller, 'p'), shapes::AxisInfo(controller, 't'), mode);
}

Json Unit::Get(Job& job, bool&)
{
    const std::string& command = job.request.command;
    const Json& fields = job.request.fields;
    Kirvane::Kirvane& controller = *controller_;
    if (!fields.contains("axis")) {
        const Json position = PositionsNow();
        if (position.is_null())
            return LibraryError(command, controller.LastFailure());
        return shapes::Position(position);
    }
    const char axis = AxisLetter(fields["axis"]);
    // Each reading is followed by its own check, as the next call would replace the failure.
    const float position = controller.GetPosition(axis);
    if (controller.LastFailure() != Kirvane::Failure::None)
        return LibraryError(command, controller.LastFailure());
    const float speed = controller.GetSpeed(axis);
    if (controller.LastFailure() != Kirvane::Failure::None)
        return LibraryError(command, controller.LastFailure());
    return shapes::Axis(axis, AngleOf(&controller, axis, position), AngleOf(&controller, axis, speed));
}

Json Unit::Point(Job& job, bool& pending)
{
    const Json& fields = job.request.fields;
    const double scale = ScaleOf(fields);
    Json answer;
    // The result can be ignored: `answer` holds the error or the move either way.
    MoveTo(job, fields["pan"].get<double>() * scale, fields["tilt"].get<double>() * scale, true, true, answer, pending);
    return answer;
}

Json Unit::Move(Job& job, bool& pending)
{
    const Json& fields = job.request.fields;
    const char axis = AxisLetter(fields["axis"]);
    double angle = fields["angle"].get<double>() * ScaleOf(fields);
    if (fields.value("relative", false)) {
        // Relative to where the head is now, not to the target of a move underway. With the head
        // at 0.5 rad, 10 degrees more gives 0.5 + 0.1745 = 0.6745.
        const float now = controller_->GetPosition(axis);
        if (controller_->LastFailure() != Kirvane::Failure::None)
            return LibraryError(job.request.command, controller_->LastFailure());
        angle += now;
    }
    Json answer;
    MoveTo(job, axis == 'p' ? angle : 0, axis == 't' ? angle : 0, axis == 'p', axis == 't', answer, pending);
    return answer;
}

Json Unit::Speed(Job& job, bool&)
{
    const Json& fields = job.request.fields;
    const char axis = AxisLetter(fields["axis"]);
    const double speed = fields["speed"].get<double>() * ScaleOf(fields);
    // Takes effect at once, during a move at its own speed too; the kept speed is replaced below
    // so that the move's end doesn't undo this one.
    if (!controller_->SetSpeed(axis, static_cast<float>(speed)))
        return LibraryError(job.request.command, controller_->LastFailure());
    // For every later move, so also after one at its own speed.
    if (restoreSpeed_[axis == 't'])
        restoreSpeed_[axis == 't'] = static_cast<float>(speed);
    return shapes::Speed(shapes::OneAxis(axis, AngleOf(controller_.get(), axis, speed)));
}

Json Unit::Speeds(Job& job, bool&)
{
    const Json& fields = job.request.fields;
    const double pan = fields["pan"].get<double>() * ScaleOf(fields);
    const double tilt = fields["tilt"].get<double>() * ScaleOf(fields);
    if (!controller_->SetSpeeds(static_cast<float>(pan), static_cast<float>(tilt)))
        return LibraryError(job.request.command, controller_->LastFailure());
    for (int i = 0; i < 2; ++i)
        if (restoreSpeed_[i])
            restoreSpeed_[i] = static_cast<float>(i == 0 ? pan : tilt);
    return shapes::Speed(PairOf(controller_.get(), pan, tilt));
}

Json Unit::Continuous(Job& job, bool&)
{
    const std::string& command = job.request.command;
    const Json& fields = job.request.fields;
    const double pan = fields["pan"].get<double>() * ScaleOf(fields);
    const double tilt = fields["tilt"].get<double>() * ScaleOf(fields);
    // Only on the way into velocity mode; once there, a new request just changes the speeds.
    if (mode_ != 'v') {
        // Puts kept speeds back before the mode changes. In velocity mode the same write would set
        // the head moving.
        EndMove();
        if (!controller_->SetMode('v'))
            return LibraryError(command, controller_->LastFailure());
        mode_ = 'v';
        // Only after the unit took the mode, so a failed change leaves the target and its waiters
        // as they were.
        head_.ClearTarget();
        FailWaiters("interrupted", "the head was put in velocity mode");
    }
    if (pan == 0 || tilt == 0) {
        Json answer;
        if (!StillOnOneAxis(command, pan, tilt, answer))
            return answer;
    } else if (!controller_->SetSpeeds(static_cast<float>(pan), static_cast<float>(tilt))) {
        return LibraryError(command, controller_->LastFailure());
    }
    return shapes::Continuous(PairOf(controller_.get(), pan, tilt));
}

Json Unit::Mode(Job& job, bool&)
{
    const std::string wanted = job.request.fields["mode"];
    // Whatever isn't "v" or "velocity" selects 'i'.
    const char mode = wanted == "v" || wanted == "velocity" ? 'v' : 'i';
    if (mode == 'v')
        RestoreSpeeds();  // while they still are the travel speeds
    if (!controller_->SetMode(mode))
        return LibraryError(job.request.command, controller_->LastFailure());
    mode_ = mode;
    return shapes::Mode(mode);
}

Json Unit::Wait(Job& job, bool& pending)
{
    const std::string& command = job.request.command;
    // Nothing to wait for, so the answer is immediate, with the position read now.
    if (!head_.HasTarget()) {
        const Json position = PositionsNow();
        if (position.is_null())
            return LibraryError(command, controller_->LastFailure());
        return shapes::Arrived(position);
    }
    if (!WaitRoom(job.who.client))
        return Busy(command);
    // The empty object only holds the place: ResolveWaiters fills in the position when the head
    // arrives.
    AddWaiter(job, shapes::Arrived(Json::object()));
    pending = true;
    return nullptr;
}

Json Unit::PresetSet(Job& job, bool& pending)
{
    const std::string& command = job.request.command;
    const std::string name = job.request.fields["name"];
    float pan = 0;
    float tilt = 0;
    // What is stored is where the head is at this moment, in radians, even in the middle of a
    // move.
    if (!controller_->GetPositions(pan, tilt))
        return LibraryError(command, controller_->LastFailure());
    std::string code;
    std::string message;
    const Json answer = shapes::PresetChange("set", name, PairOf(controller_.get(), pan, tilt));
    // `job.done` is copied into the callback, not moved, so Execute can still answer when the
    // store refuses.
    if (!presets_.Set(name, pan, tilt, AnswerWhenSaved(post_, job.done, command, answer), code, message))
        return shapes::Error(command, code, message);
    pending = true;
    return nullptr;
}

Json Unit::PresetGoto(Job& job, bool& pending)
{
    const std::string name = job.request.fields["name"];
    const auto found = presets_.List().find(name);
    if (found == presets_.List().end())
        return shapes::Error(job.request.command, "not_found", "no preset \"" + name + "\"");
    Json answer;
    // Stored in radians, so the angles are passed on without ScaleOf.
    if (!MoveTo(job, found->second.first, found->second.second, true, true, answer, pending))
        return answer;
    return shapes::PresetMove(std::move(answer), name);
}

Json Unit::PresetList(Job&, bool&)
{
    // An empty store gives an empty object, not null.
    Json presets = Json::object();
    for (const auto& [name, pair] : presets_.List())
        presets[name] = PairOf(controller_.get(), pair.first, pair.second);
    return shapes::Presets(presets);
}

Json Unit::PresetDelete(Job& job, bool& pending)
{
    const std::string& command = job.request.command;
    const std::string name = job.request.fields["name"];
    std::string code;
    std::string message;
    const Json answer = shapes::PresetChange("delete", name);
    // An empty code means there was no such preset; any other code is the store's own reason for
    // refusing.
    if (!presets_.Remove(name, AnswerWhenSaved(post_, job.done, command, answer), code, message))
        return code.empty() ? shapes::Error(command, "not_found", "no preset \"" + name + "\"")
                            : shapes::Error(command, code, message);
    pending = true;
    return nullptr;
}

}  // namespace kirvaned
