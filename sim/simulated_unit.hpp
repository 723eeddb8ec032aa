// SPDX-License-Identifier: MIT
// A simulated pan-tilt unit on the master side of a pseudo-terminal. It speaks
// the unit's command set on the same line discipline as a real unit, models
// travel over time, and can misbehave on purpose. Tests, the command-line
// tool, benchmarks and demos all use it.
#ifndef KIRVANE_SIM_SIMULATED_UNIT_HPP
#define KIRVANE_SIM_SIMULATED_UNIT_HPP

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace kirvane_sim {

struct AxisSettings {
    double resolutionArcSeconds = 185.1428;  // seconds of arc per step
    std::int32_t minPosition = -3000;
    std::int32_t maxPosition = 3000;
    std::int32_t minSpeed = 50;  // steps per second
    std::int32_t maxSpeed = 2900;
    std::int32_t speed = 1000;  // travel speed in position mode
};

// Misbehaviour, each off by default.
struct Faults {
    bool silent = false;     // never answer
    int delayMs = 0;         // answer this late
    bool refuseAll = false;  // refuse every command
    bool garbage = false;    // answer with lines of noise
    bool overlong = false;   // answer with lines far longer than 255 bytes
    bool wrongResetAcknowledgement = false;
    bool resetAcknowledgementStopsHalfWay = false;  // "!T!T", then nothing
    char stalledAxis = 0;                           // 'p' or 't': accepts targets, never moves
    int hangUpAfter = -1;                           // hang up once this many commands are answered
    bool hangUpMidExchange = false;  // with hangUpAfter: hang up on the next command instead of answering it
    bool pace = false;               // both directions at the line's rate: commands arrive, replies leave, byte by byte
    int faultEvery = 1;              // apply the reply faults to every Nth command only
};

struct Settings {
    AxisSettings pan;
    AxisSettings tilt{185.1428, -900, 600, 50, 2900, 1000};
    bool implausibleUntilReset = false;  // report zero limits until reset
    int resetMs = 1000;                  // how long a reset runs the axes
    bool longFormAtStart = true;         // echo commands, answer in sentences
    int latencyMs = 0;                   // hold output this long, as a USB-serial adapter's latency timer
    Faults faults;
    std::string linkPath;  // if set, a symlink to the slave
    std::FILE* log = nullptr;
};

// Where the head points, in degrees.
struct HeadAngles {
    double pan = 0;
    double tilt = 0;
};

// Serves one unit on a new pseudo-terminal in a thread of its own from
// construction until destruction.
class SimulatedUnit {
public:
    explicit SimulatedUnit(Settings settings = {});
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // The slave's path, for the controller to open.
    const std::string& Path() const { return path_; }

    // Blocks until the unit stops serving (it hung up by a fault) or, with
    // `untilPeerGone`, until the controller has closed the port after using
    // it. False when `timeoutMs` (if not negative) ran out first.
    bool Wait(bool untilPeerGone, int timeoutMs = -1);
    bool Serving() const { return serving_; }

    // Changes the misbehaviour from the next command on.
    void SetFaults(const Faults& faults);

    // Where an axis is now, in steps.
    std::int32_t Position(char axis);
    // Both axes at one instant, between steps while moving (for the camera).
    HeadAngles Angles();
    // Whether the unit is in velocity mode (else position mode).
    bool VelocityMode();
    // Longer commands (no blank for this many bytes) are cut short to it.
    static constexpr size_t MaxCommandLength = 256;
    std::int64_t CommandsServed() const { return commandsServed_.load(); }
    std::int64_t FaultsInjected() const { return faultsInjected_.load(); }
    // Bytes on the line so far, from the controller and to it.
    std::int64_t BytesReceived() const { return bytesReceived_.load(); }
    std::int64_t BytesSent() const { return bytesSent_.load(); }

private:
    struct Axis {
        AxisSettings limits;
        double position = 0;
        std::int32_t target = 0;
        std::int32_t velocity = 0;  // velocity mode, signed steps per second
    };

    void MakeLink();
    void Stop();
    void Close();
    void Serve();
    void Handle(const std::string& command);
    std::string Answer(const std::string& command);
    std::string AnswerAxis(Axis& axis, const char* name, const std::string& rest);
    void Advance();
    bool Reset(const Faults& faults);
    void Send(const std::string& text);
    void Emit(const char* bytes, size_t length);
    void ReleaseHeldOutput(bool now);
    int HeldOutputDueInMs();
    void SleepUntil(double when);
    bool Paced();
    void LogExchange(const std::string& command, const std::string& reply);
    void LogEvent(const std::string& text);
    void FlushLog();
    int LogDueInMs();
    bool ReplyFaultDue(const Faults& faults);

    Settings settings_;
    int master_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    std::mutex mutex_;
    Axis pan_;
    Axis tilt_;
    bool velocityMode_ = false;
    bool echo_ = true;
    bool terse_ = false;
    bool wasReset_ = false;
    double lastAdvance_ = 0;
    // 64 bits on every host: a long run passes 2^31 bytes where long has 32.
    std::atomic<std::int64_t> commandsServed_{0};
    std::atomic<std::int64_t> faultsInjected_{0};
    std::atomic<std::int64_t> bytesReceived_{0};
    std::atomic<std::int64_t> bytesSent_{0};
    double inputClock_ = 0;
    std::string heldOutput_;  // only the serving thread touches these
    double heldOutputDue_ = 0;
    struct LoggedRun {
        std::string text;
        std::string stamp;
        double since = 0;
        long count = 0;
    } loggedRun_;
    std::atomic<bool> serving_{true};
    std::atomic<bool> peerGone_{false};
    unsigned noise_ = 12345;
    std::thread thread_;
};

}  // namespace kirvane_sim

#endif
