// SPDX-License-Identifier: MIT
// One unit served by the daemon: a thread of its own owns the controller (a
// controller is not thread-safe), runs the jobs the clients send it one at a
// time (halts first, then the clients in turns), polls the positions for
// every watcher at once, holds the lease's dead-man stop, and re-opens the
// device when it comes back.
#ifndef KIRVANED_UNIT_HPP
#define KIRVANED_UNIT_HPP

#include "commands.hpp"
#include "lease.hpp"
#include "poller.hpp"
#include "presets.hpp"
#include "protocol.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kirvane_sim {
class SimulatedUnit;
}

namespace kirvaned {

using Clock = std::chrono::steady_clock;

struct UnitConfig {
    std::string name;
    std::string device;  // empty with `simulate`
    int baud = 9600;
    bool simulate = false;
};

// One request queued for a unit's thread.
struct UnitJob {
    Request request;
    ClientIdentity who;
    std::function<void(Json answer)> done;  // called on the network's thread
    std::uint64_t order = 0;                // when it came, among all the unit's jobs
};

class Unit : private UnitCommands {
public:
    // Runs a function on the network's thread.
    using Post = std::function<void(std::function<void()>)>;
    // Each is called on the network's thread.
    struct Events {
        std::function<void(const std::string& unit, Json sample)> sample;
        std::function<void(const std::string& unit, Json event)> state;
        std::function<void(std::uint64_t client, Json event)> leaseEnded;
        // The holder changed (none: the lease is free).
        std::function<void(const std::string& unit, std::optional<LeaseHolder> holder)> leaseChanged;
    };
    using Done = std::function<void(Json answer)>;  // called on the network's thread

    Unit(UnitConfig config, PresetStore presets, Post post, Events events);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    void Start();
    // Blocks until the first attempt to open the unit has ended.
    void AwaitFirstOpen();

    const std::string& Name() const { return config_.name; }
    bool Connected() const { return connected_; }
    Json Description() const;

    // Queues a request for the unit's thread; the client is checked against
    // the lease there for the commands that change the unit. A halt goes
    // ahead of every other request; the others are taken one client at a
    // time, in turns. False (nothing queued) when the client already has too
    // many requests waiting (halts are counted apart, so a full queue never
    // keeps a client from halting).
    bool Submit(Request request, ClientIdentity who, Done done);

    // The highest watch rate among the clients, Hz; 0 when none watches.
    void SetWatchRate(double hz);

    // The lease (lease.hpp), under the unit's mutex, and what the head does
    // about it. Each answers at once, on the network's thread.
    using LeaseOutcome = Lease::Outcome;
    LeaseOutcome Acquire(const ClientIdentity& who, int priority, double ttl, LeaseHolder& other);
    LeaseOutcome Renew(std::uint64_t client, double ttl, LeaseHolder& other);
    LeaseOutcome Release(std::uint64_t client, LeaseHolder& other);
    // The client named itself anew.
    void Rename(const ClientIdentity& who);
    // The holder went away: the head is halted at once.
    void ClientGone(std::uint64_t client);
    std::optional<LeaseHolder> Holder() const;
    bool Holds(std::uint64_t client) const;

private:
    using Job = UnitJob;
    // What the unit's thread is to do next, taken under the mutex.
    struct Work {
        std::optional<Job> job;
        std::vector<Job> halts;
        std::optional<LeaseHolder> expired;
        std::vector<std::pair<std::uint64_t, Json>> failures;  // waits to fail: (client, error)
        std::string halt;                                      // why the daemon halts the head now
    };
    struct Waiter {
        Json answer;  // sent with the positions once the targets are reached
        std::string command;
        std::uint64_t client = 0;
        std::optional<Clock::time_point> deadline;
        Done done;
    };

    void Run();
    // Waits for work; false when the daemon is stopping.
    bool NextWork(Work& work);
    void Do(Work& work);
    void TryOpen();
    void Lost();
    // Holds mutex_. The next client's next job, and that client's turn
    // goes to the back.
    Job TakeTurn();
    void Execute(Job& job);
    // Every halt queued, with one halt of the head for all that may halt.
    void ExecuteHalts(std::vector<Job>& halts);
    // Holds mutex_. The moves and waits queued before `order`, which the
    // halt that came after them makes void: answered, never run, so that
    // none moves the head after it.
    void DropMovesBefore(std::uint64_t order);
    Json Perform(Job& job, bool& pending);
    bool Poll();
    // A poll, or first the halt still owed.
    void PollRound();
    void Publish();
    Json Act(Job& job, bool& pending);
    // Queues `job` to be answered with `answer` and the positions once the
    // targets are reached, or an error at its "timeout". Only with
    // WaitRoom() for its client, asked before anything is sent.
    void AddWaiter(Job& job, const Json& answer);
    bool WaitRoom(std::uint64_t client) const;
    static Json Busy(const std::string& command);
    // After a poll: answers the waiters, and ends a move that arrived or
    // stalled.
    void Settle(Clock::time_point now);
    void ResolveWaiters(Clock::time_point now, bool reached, bool stalled);
    void FailWaiters(const std::string& code, const std::string& message);
    // Fails the waiters of `client` (all but its, with `others`) with `error`.
    void FailWaitersOf(std::uint64_t client, bool others, const Json& error);
    // The target's move is over: its own speeds are undone, a command's
    // lease ends.
    void EndMove();
    // Halts for the daemon's own reason: the targets and waits end too.
    void HaltHead(const std::string& why, bool again = true);
    // One Halt(). One that fails is owed (unless not `again`), and tried
    // again every poll round until it is done, or the unit is lost, or a new
    // motion replaces it; the log tells each of these once.
    bool Stop(const std::string& why, bool announce, bool again = true);
    Clock::duration PollInterval() const;

    // Null when the job may go on (`begun`: it took the lease for itself),
    // else the error to answer.
    Json ClaimLease(const Job& job, Claim claim, bool& begun);
    void EndCommandLease(std::uint64_t client);
    // Holds mutex_. A head left moving at a speed never stops by itself.
    void HaltIfAtSpeed(const char* why);
    void SetOpenState(const std::string& state, const std::string& reason);

    // The handlers (commands.hpp), on the unit's thread.
    Json Info(Job& job, bool& pending) override;
    Json Get(Job& job, bool& pending) override;
    Json Point(Job& job, bool& pending) override;
    Json Move(Job& job, bool& pending) override;
    Json Speed(Job& job, bool& pending) override;
    Json Speeds(Job& job, bool& pending) override;
    Json Continuous(Job& job, bool& pending) override;
    Json Mode(Job& job, bool& pending) override;
    Json Wait(Job& job, bool& pending) override;
    Json PresetSet(Job& job, bool& pending) override;
    Json PresetGoto(Job& job, bool& pending) override;
    Json PresetList(Job& job, bool& pending) override;
    Json PresetDelete(Job& job, bool& pending) override;
    // The move's answer; false (with the error) when refused.
    bool MoveTo(Job& job, double pan, double tilt, bool panSet, bool tiltSet, Json& answer, bool& pending);

    bool SetMoveSpeed(const std::string& command, double speed, const bool set[2], Json& answer);
    void RestoreSpeeds();

    Json LibraryError(const std::string& command, Kirvane::Failure failure);
    Json SpeedRangeError(const std::string& command, char axis, double radians);
    Json OutOfRange(const std::string& command, char axis, double radians);
    Json PositionsNow();
    bool StillOnOneAxis(const std::string& command, double pan, double tilt, Json& answer);
    static void KeepLine(void* context, const char* line);

    const UnitConfig config_;
    PresetStore presets_;
    const Post post_;
    const Events events_;
    std::string device_;  // the simulated unit's path with `simulate`

    // Shared with the network's thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Job> halts_;
    std::map<std::uint64_t, std::deque<Job>> queued_;  // client: its other jobs
    std::deque<std::uint64_t> turns_;                  // the clients with jobs queued, next first
    std::uint64_t nextOrder_ = 0;
    Lease lease_;
    // Waiters to fail on the unit's thread: (client, error).
    std::vector<std::pair<std::uint64_t, Json>> waiterFailures_;
    std::string openState_ = "unknown";
    std::string openReason_;
    std::string haltRequested_;  // why the head is to be halted; empty: it is not
    bool stopping_ = false;
    bool firstOpenDone_ = false;
    std::condition_variable firstOpen_;
    double watchRate_ = 0;
    bool pollSoon_ = false;
    std::atomic<bool> connected_{false};

    // The unit's thread only.
    std::unique_ptr<kirvane_sim::SimulatedUnit> simulated_;
    std::unique_ptr<Kirvane::Kirvane> controller_;
    std::vector<std::string> lines_;  // the library's failure lines during a call
    std::string lastOpenFailure_;
    Clock::time_point nextOpen_{};
    Clock::time_point nextPoll_{};
    Poller head_;
    bool moveUnderway_ = false;  // a target not yet reached, stalled on or halted
    std::string haltOwed_;       // why a halt that failed is still to be done
    int haltTries_ = 0;
    std::optional<float> restoreSpeed_[2];  // the speeds before a move's own
    std::atomic<char> mode_{'i'};           // read by Release on the network's thread
    std::vector<Waiter> waiters_;
    std::thread thread_;
};

}  // namespace kirvaned

#endif
