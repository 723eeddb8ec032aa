// One unit served by the daemon: a thread of its own owns the controller (a
// controller is not thread-safe), runs the jobs the clients send it one at a
// time, polls the positions for every watcher at once, holds the lease's
// dead-man stop, and re-opens the device when it comes back.
#ifndef KIRVANED_UNIT_HPP
#define KIRVANED_UNIT_HPP

#include "presets.hpp"
#include "protocol.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

struct LeaseHolder {
    std::uint64_t client = 0;
    std::string peer;
    int priority = 0;
    double ttl = 0;  // seconds
    Clock::time_point expires{};
};

class Unit {
public:
    // Runs a function on the network's thread.
    using Post = std::function<void(std::function<void()>)>;
    // Each is called on the network's thread.
    struct Events {
        std::function<void(const std::string& unit, Json sample)> sample;
        std::function<void(const std::string& unit, Json event)> state;
        std::function<void(std::uint64_t client, Json event)> leaseEnded;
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

    // Queues a request for the unit's thread; `client` is checked against
    // the lease there for the commands that move the head. False (nothing
    // queued) when the client already has too many requests waiting.
    bool Submit(const Request& request, std::uint64_t client, Done done);

    // The highest watch rate among the clients, Hz; 0 when none watches.
    void SetWatchRate(double hz);

    // The lease. Each answers at once, on the network's thread.
    enum class LeaseOutcome { Granted, TookOver, Held, NotHolder };
    LeaseOutcome Acquire(std::uint64_t client, const std::string& peer, int priority, double ttl,
                         LeaseHolder& previous);
    LeaseOutcome Renew(std::uint64_t client, double ttl);
    LeaseOutcome Release(std::uint64_t client);
    // The holder went away: the head is halted at once.
    void ClientGone(std::uint64_t client);
    std::optional<LeaseHolder> Holder() const;
    bool Holds(std::uint64_t client) const;

private:
    struct Job {
        Request request;
        std::uint64_t client = 0;
        Done done;
    };
    struct Waiter {
        Json answer;  // sent with the positions once the targets are reached
        std::string command;
        std::optional<Clock::time_point> deadline;
        Done done;
    };

    void Run();
    void TryOpen();
    void Lost(const std::string& why);
    void Execute(Job& job);
    Json Perform(Job& job, bool& pending);
    bool Poll();
    void Publish();
    // Queues `job` to be answered with `answer` and the positions once the
    // targets are reached, or an error at its "timeout". False when too many
    // clients already wait.
    bool AddWaiter(Job& job, const Json& answer);
    static Json Busy(const std::string& command);
    void ResolveWaiters(Clock::time_point now);
    void FailWaiters(const std::string& code, const std::string& message);
    void HaltHead(const char* why);
    Clock::duration PollInterval() const;

    Json LibraryError(const std::string& command, Kirvane::Failure failure);
    Json OutOfRange(const std::string& command, char axis, double radians);
    Json Pair(double pan, double tilt, bool steps) const;
    Json AngleOf(char axis, double radians, bool steps) const;
    Json PositionsNow();
    bool StillOnOneAxis(const std::string& command, double pan, double tilt, Json& answer);
    bool MoveTo(Job& job, double pan, double tilt, bool panSet, bool tiltSet, Json& answer, bool& pending);
    static void KeepLine(void* context, const char* line);

    const UnitConfig config_;
    PresetStore presets_;
    const Post post_;
    const Events events_;
    std::string device_;  // the simulated unit's path with `simulate`

    // Shared with the network's thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::map<std::uint64_t, int> queuedPerClient_;
    std::optional<LeaseHolder> lease_;
    bool haltRequested_ = false;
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
    bool havePositions_ = false;
    double position_[2] = {0, 0};  // radians, as read
    std::int32_t steps_[2] = {0, 0};
    Clock::time_point lastChange_{};
    bool moving_ = false;
    bool targetSet_[2] = {false, false};
    std::int32_t target_[2] = {0, 0};
    double targetRadians_[2] = {0, 0};
    std::atomic<char> mode_{'i'};  // read by Release on the network's thread
    std::vector<Waiter> waiters_;
    std::thread thread_;
};

}  // namespace kirvaned

#endif
