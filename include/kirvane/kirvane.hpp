// SPDX-License-Identifier: MIT
// libkirvane: drives a two-axis pan-tilt unit over a serial line.
#ifndef KIRVANE_KIRVANE_HPP
#define KIRVANE_KIRVANE_HPP

#include <chrono>
#include <cstdint>
#include <termios.h>

// The library is built with hidden visibility: only these are exported.
#define KIRVANE_API __attribute__((visibility("default")))

namespace Kirvane {

/// Time-outs, in milliseconds. Every wait on the unit is bounded by one of
/// these; none of them is shortened by a signal.
///
/// - Reply: `ReplyTimeoutBaseMs` plus the wire time of `ReplyWireAllowanceBytes`
///   bytes at the port's rate (10 bits a byte): 508 ms at 38400 baud, 533 ms at
///   9600, 6.9 s at 50; rate 0 gets the base alone. A send that cannot finish
///   within one reply time-out (the unit stopped reading, or flow is stopped)
///   fails as a failed write does.
/// - Reset acknowledgement: `ResetTimeoutBaseMs` plus the same wire allowance,
///   or a single reply time-out when the unit has not answered since the port
///   was opened (or since it last fell silent).
/// - Blocking `SetPosition` and `SetPositions`, and `WaitForArrival`: give up
///   once an axis has come no closer to its target for `StallWindowMs` and at
///   least `StallPolls` polls in a row. They start a poll round at most every
///   `PollPeriodMs`, so arrival is reported within one poll period plus one
///   round trip of the head getting there.
/// - Start-up pauses: 100 ms and 200 ms, or, when longer at a slow rate, the
///   wire time of what was sent and of the unit's short answers plus 50 ms.
///
/// Staying in step with the unit: every command first drops the input that is
/// already waiting, so no earlier line can answer it. A reply owed to an
/// earlier command is waited for, and dropped, before the next send:
/// - after a reply time-out, until `LateReplyTimeouts` more reply time-outs
///   have passed (a reply up to three time-outs late is recognised);
/// - after an overlong reply line (over 255 bytes), until its end, for at most
///   one reply time-out;
/// - after `Write` of text with commands in it (each ended by a blank), until
///   their replies have come, for at most one reply time-out.
/// A unit that has not answered since the port was opened, or whose owed reply
/// never came, is owed nothing.
///
/// A reply cannot come back sooner than its command and its own bytes take on
/// the wire (10 bits a byte). When the replies of the first calibration pass
/// all kept to that, a line that comes sooner than nine tenths of it was
/// already on its way when the command went out (a status line, a reply
/// repeated, the rest of an earlier answer): it is dropped and the reply
/// waited for. So a line that arrives while an exchange is in flight costs at
/// most that exchange. A line that answers sooner than its rate allows (a
/// pseudo-terminal, a network bridge) is never judged by the wire time; an
/// adapter that holds bytes back (a latency timer, see docs/library.md) can
/// make an old line look new: keep its latency at 1 ms. A healthy exchange costs one
/// flush, one write, one wait and one read.
///
/// A query's value must be a finite number (read the C way, whatever the
/// host's locale), with only blanks, a carriage return or the line end after
/// it; positions and speeds must fit 32-bit steps. Otherwise the query fails
/// with its own line, as a refusal does (`Failure::Garbled`).
///
/// So each query or command blocks for at most one reply time-out (two for
/// the two replies of `SetPositions` and `GetPositions`), plus two more right
/// after a time-out; a blocking move until arrival or a stall.
///
/// Worst case for a unit that never answers: construction ends closed after
/// its pauses (300 ms at 2400 baud and above) plus 11 reply time-outs (ten
/// calibration queries and the reset acknowledgement): 5.9 s at 38400 baud,
/// 6.2 s at 9600, 81 s at 50.
/// A unit that answers and then falls silent costs one reply time-out per
/// later query, three for the first query after the first time-out, and the
/// reset acknowledgement its full time-out.
constexpr int ReplyTimeoutBaseMs = 500;
constexpr int ReplyWireAllowanceBytes = 32;
constexpr int ResetTimeoutBaseMs = 60000;
constexpr int StallWindowMs = 3000;
constexpr int StallPolls = 3;
constexpr int LateReplyTimeouts = 2;
/// Blocking moves and `WaitForArrival` start a poll round (both axes in one
/// write) at most every `PollPeriodMs`: at most 200 rounds a second.
/// @since 2.1
constexpr int PollPeriodMs = 5;

/// What `GetMode()` returns when the mode is not known. Compare the result
/// with this constant, never with -1: where `char` is unsigned (ARM Linux)
/// the value is 255.
constexpr char UnknownMode = static_cast<char>(-1);

/// What the last call on a controller ran into (`Kirvane::LastFailure()`).
/// Each member that can fail sets it: `None` when it succeeded.
/// @since 2.1
enum class Failure : std::uint8_t {
    None = 0,      ///< the last call succeeded
    Closed,        ///< the controller was closed, or belongs to another process: nothing was sent
    OutOfRange,    ///< a position or speed outside the calibrated range: nothing was sent
    Refused,       ///< the unit answered with a refusal (a line not starting with "*")
    NoReply,       ///< the unit did not answer within the reply time-out
    Garbled,       ///< a reply starting with "*" that held no usable value (no finite number, or beyond 32 bits)
    Disconnected,  ///< the line hung up, or a send failed and closed the controller
    Stalled,       ///< a blocking move or a wait: an axis came no closer to its target (see the time-outs)
    TimedOut,      ///< `WaitForArrival`'s own time-out ran out before the axes were there
    // Construction only: why the controller ended closed.
    CannotOpen,    ///< `open` failed: `LastErrno()` holds its errno (ENOENT, EACCES, EBUSY, ...)
    NotATerminal,  ///< the path is not a terminal device: nothing was written to it
    Busy,          ///< another controller, in any process, holds the port's lock
    BadRate,       ///< the rate is not one of the accepted rates
    ResetFailed,   ///< the unit answered, but its reset acknowledgement was wrong or missing
    Implausible,   ///< the calibration was still implausible after the reset
};

/// One controller for one pan-tilt unit on one serial port.
///
/// Angles are radians, speeds radians per time unit, resolutions radians
/// per step. Axis letters are 't' for tilt and 'p' (or any other letter) for
/// pan; they are sent to the unit unchanged.
///
/// Every failure prints one fixed line on standard error (listed on each
/// member), or hands it to the sink given at construction, and returns the
/// member's failure value. After construction only a
/// failed send closes the port; a closed controller stays closed, and every
/// member then returns its failure value at once, silently, with no I/O.
///
/// Threads: all I/O is synchronous in the caller's thread. A controller must
/// not be used from two threads at once (guard it with a mutex of your own);
/// controllers on different ports are independent. Not copyable; moving
/// transfers the port. In a process other than the one that opened it (a
/// child after `fork`) a controller behaves as closed: every member fails at
/// once with no I/O, and `Disconnect` closes the child's copy without
/// touching the line.
class Kirvane {
public:
    /// Opens `port` (a terminal device) at `rate` baud (0, 50, 75, 110, 134, 150, 200, 300, 600,
    /// 1200, 2400, 4800, 9600, 19200 or 38400), sets the line to 8N1 raw
    /// canonical input, brings the unit into short reply form, reads its
    /// calibration and resets it once if that calibration is implausible
    /// (a resolution not positive, a position limit of 0, or a lowest limit
    /// not below its highest). Blocks for at least 300 ms (see the time-outs
    /// above). Never throws;
    /// check `IsOpen()` afterwards. Prints on failure:
    /// "Could not open serial device %s\n" (the path; also when it is not a
    /// terminal, before anything is written, and when another controller, in
    /// any process, holds the port: it is locked exclusively),
    /// "Failed to set serial baud rate: %d\n" (the rate),
    /// "Error Resetting Pan Tilt unit\n" then "Stopping access to pan-tilt unit\n",
    /// "Error getting pan-tilt resolution...is the serial port correct?\n" then
    /// "Stopping access to pan-tilt unit\n", plus the lines of the queries.
    KIRVANE_API Kirvane(const char* port, int rate);

    /// Receives each failure line instead of standard error: called in the
    /// caller's thread, during the call that failed, with the same lines in
    /// the same order (each ending in "\n"). `line` lasts only for the call.
    /// An exception thrown by the sink is caught and dropped with that line:
    /// the call goes on and ends as it would have, and the port never leaks.
    using FailureSink = void (*)(void* context, const char* line);

    /// As above, but every failure line goes to `sink(context, line)`; a null
    /// `sink` prints on standard error.
    KIRVANE_API Kirvane(const char* port, int rate, FailureSink sink, void* context);

    /// Calls `Disconnect()`.
    KIRVANE_API ~Kirvane();

    Kirvane(const Kirvane&) = delete;
    Kirvane& operator=(const Kirvane&) = delete;

    /// Takes over `other`'s port; `other` ends closed.
    KIRVANE_API Kirvane(Kirvane&& other) noexcept;

    /// Closes this controller's own port, then takes over `other`'s.
    KIRVANE_API Kirvane& operator=(Kirvane&& other) noexcept;

    /// True exactly when the port is open and this controller may use it: in
    /// a process other than the one that opened it (a child after `fork`) a
    /// controller behaves as closed. Out of line since 2.1 (inline in 2.0,
    /// which programs built against 2.0 keep).
    KIRVANE_API bool IsOpen() const;

    /// What the last call ran into (see `Failure`); `None` after a call that
    /// succeeded. No I/O, never fails.
    /// @since 2.1
    KIRVANE_API Failure LastFailure() const;

    /// The errno of a failed `open` at construction (with `Failure::CannotOpen`),
    /// else 0. No I/O, never fails.
    /// @since 2.1
    KIRVANE_API int LastErrno() const;

    /// Sends `length` bytes of `data`, or up to its NUL when `length` is 0.
    /// The replies to the commands in it are dropped before the next exchange
    /// (see the time-outs above). Returns 0, or -1 when closed, when `data` is
    /// null or `length` negative (no I/O, no message), or when the write fails
    /// or cannot finish within one reply time-out: then prints
    /// "Error writing to Pan Tilt Unit, disabling\n" and closes the port.
    KIRVANE_API int Write(const char* data, int length);

    /// Restores the line settings found at opening and closes the port; in a
    /// child process (after `fork`) it closes its copy without touching the
    /// line. Does nothing when already closed.
    KIRVANE_API void Disconnect();

    /// Asks the unit for an axis's resolution, in radians per step.
    /// Failure: -1.0 and "Error getting pan-tilt res\n".
    KIRVANE_API float GetRes(char axis);

    /// Asks the unit for a limit in steps: kind 'n' lowest position, 'x'
    /// highest position, 'l' lowest speed, 'u' highest speed.
    /// Failure: -1 and "Error getting pan-tilt limit\n".
    KIRVANE_API int GetLimit(char axis, char kind);

    /// Asks the unit for an axis's position, in radians (steps times the
    /// stored resolution). Failure: -1.0 and "Error getting pan-tilt pos\n".
    KIRVANE_API float GetPosition(char axis);

    /// Asks the unit for an axis's speed, in radians per time unit.
    /// Failure: -1.0 and "Error getting pan-tilt speed\n".
    KIRVANE_API float GetSpeed(char axis);

    /// Asks the unit for its move mode: 'i' (position) or 'v' (velocity).
    /// Returns `UnknownMode` silently for any other answer; `UnknownMode` and
    /// "Error getting pan-tilt pos\n" when the query fails.
    KIRVANE_API char GetMode();

    /// The stored calibration, in radians per step. No I/O, never fails.
    float GetResolution(char axis) const { return axis == 't' ? TiltResolution : PanResolution; }

    /// A limit of the stored calibration, in steps, with the kinds of
    /// `GetLimit` ('n', 'x', 'l', 'u'); -1 for any other kind. No I/O, never
    /// fails: these are the limits every command is checked against.
    /// @since 2.1
    int GetCalibratedLimit(char axis, char kind) const
    {
        const bool tilt = axis == 't';
        switch (kind) {
        case 'n':
            return tilt ? TiltMinPosition : PanMinPosition;
        case 'x':
            return tilt ? TiltMaxPosition : PanMaxPosition;
        case 'l':
            return tilt ? TiltMinSpeed : PanMinSpeed;
        case 'u':
            return tilt ? TiltMaxSpeed : PanMaxSpeed;
        default:
            return -1;
        }
    }

    /// Whether `SetPosition` would accept `angle` radians for the axis: the
    /// same conversion to whole steps and the same range check, with no I/O
    /// and no message.
    /// @since 2.1
    KIRVANE_API bool IsPositionInRange(char axis, float angle) const;

    /// Whether `SetSpeed` would accept the signed `speed` for the axis, with
    /// no I/O and no message.
    /// @since 2.1
    KIRVANE_API bool IsSpeedInRange(char axis, float speed) const;

    /// The rates the constructor accepts, lowest first (0, 50, ..., 19200,
    /// 38400): returns the first and sets `count`. The table lasts as long as
    /// the program. No I/O, never fails.
    /// @since 2.2
    KIRVANE_API static const int* AcceptedBaudRates(int& count);

    /// Whether the constructor accepts `rate`. No I/O, never fails.
    /// @since 2.2
    KIRVANE_API static bool IsAcceptedBaud(int rate);

    /// Points an axis at `angle` radians, truncated to whole steps and checked
    /// against the calibrated limits before anything is sent. With `block`,
    /// polls the position until the unit reports the commanded step.
    /// Failure: false, with "Pan Tilt Value out of Range: %c %f(%d) (%d-%d)\n"
    /// (nothing sent), "Error setting pan-tilt pos\n" (refused, or the axis
    /// stalled while blocking), or the position query's line (a failed poll).
    KIRVANE_API bool SetPosition(char axis, float angle, bool block);

    /// Points both axes at once, in radians: both are converted and checked
    /// as `SetPosition` does before anything is sent, then "pp<steps> " and
    /// "tp<steps> " go out in one write and both replies are read. With
    /// `block`, polls the axes not yet there, both in one write, until each
    /// reports its commanded step (the arrival and stall rules of
    /// `SetPosition`). Blocks for at most two reply time-outs without `block`.
    /// Failure: false, with the range line of each axis out of range (then
    /// nothing is sent), "Error setting pan-tilt pos\n" for each axis refused
    /// or stalled, or the position query's line (a failed poll).
    KIRVANE_API bool SetPositions(float pan, float tilt, bool block);

    /// Reads both positions in one round trip, in radians, each converted as
    /// `GetPosition` does. An axis whose query fails gets -1.0 and prints
    /// "Error getting pan-tilt pos\n"; the result is then false. When pan's
    /// reply is not a success, tilt's is not taken either (it gets -1.0 and
    /// its line): a stray line ahead of the pair would otherwise hand pan's
    /// reply to tilt.
    KIRVANE_API bool GetPositions(float& pan, float& tilt);

    /// Waits until each axis reports the last target that `SetPosition` or
    /// `SetPositions` commanded on it and the unit accepted (blocking or not);
    /// an axis with no such target counts as there. `timeoutMs` bounds the
    /// wait when not negative (checked after each poll round, so it may run
    /// over by one round, and 0 asks once whether the axes are there). Stall detection carries over from one wait to
    /// the next until a new target is commanded, so a host may wait in slices. Failure: false when the time runs out
    /// (no line), when an axis stalls ("Error setting pan-tilt pos\n"), or with the position query's line.
    KIRVANE_API bool WaitForArrival(int timeoutMs);

    /// Sets an axis's signed speed in radians per time unit; its magnitude is
    /// checked against the calibrated speed limits before anything is sent.
    /// Failure: false, with "Pan Tilt Speed Value out of Range: %c %f(%d) (%d-%d)\n"
    /// (nothing sent) or "Error setting pan-tilt speed\n".
    KIRVANE_API bool SetSpeed(char axis, float speed);

    /// Sets both axes' signed speeds at once, in radians per time unit: both
    /// are converted and checked as `SetSpeed` does before anything is sent,
    /// then "ps<steps> " and "ts<steps> " go out in one write and both replies
    /// are read. Blocks for at most two reply time-outs. Failure: false, with
    /// the speed range line of each axis out of range (then nothing is sent),
    /// or "Error setting pan-tilt speed\n" for each axis refused.
    /// @since 2.1
    KIRVANE_API bool SetSpeeds(float pan, float tilt);

    /// Sets the move mode, sending the letter unchanged ('i' position,
    /// 'v' velocity). Failure: false and "Error setting pan-tilt move mode\n".
    KIRVANE_API bool SetMode(char mode);

    /// Stops both axes where they are and holds them there, in either move
    /// mode: reads both positions ("pp tp "), then sends position mode and
    /// those positions in one write ("ci pp<steps> tp<steps> "). Cancels the
    /// targets `WaitForArrival` waits for. Two round trips, so it blocks for
    /// at most five reply time-outs (plus two after a time-out). Until the
    /// second write reaches the unit the head goes on as it was, then it
    /// returns to where it was when the unit answered the first query: at a
    /// speed of v radians per second it is at most v times the call's
    /// duration (about two round trips: 20 ms at 9600 baud) from there, and
    /// ends there. Failure: false, with the lines of the commands it uses
    /// ("Error getting pan-tilt pos\n", "Error setting pan-tilt move mode\n",
    /// "Error setting pan-tilt pos\n").
    /// @since 2.1
    KIRVANE_API bool Halt();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // An axis's last accepted target and how its approach goes, kept across
    // waits so that waiting in slices still sees a stall.
    struct Approach {
        enum Verdict { Arrived, OnTheWay, Stalled };
        void Command(std::int32_t steps);
        Verdict Judge(double reported);

        std::int32_t target = 0;
        bool commanded = false;
        double closest = 0;  // steps from the target at best so far
        Deadline lastProgress{};
        int pollsWithoutProgress = 0;
    };

    // When a command went out, and how many bytes its first command (up to
    // its blank) took: no reply can come sooner than those and its own
    // bytes take on the wire.
    struct Sent {
        Deadline at;
        int firstCommandBytes;
    };

    // Serial link.
    bool OpenPort(const char* port, int rate);
    bool Send(const char* data, int length);
    Sent SendCommand(const char* command, int length);
    int ReadReplyLine(const Sent& sent);
    bool ArrivedTooSoon(const Sent& sent, int replyBytes);
    void ConcludeLinePacing();
    int WaitForPort(short event, Deadline deadline);
    bool ReadAcknowledgementByte(char& byte, Deadline deadline);
    void DiscardPendingInput();
    void OweReplies(int count, int timeoutMs);
    void WaitOutOwedReplies();
    void TakePortFrom(Kirvane& other);
    int ReadBatchReply(int& left, const Sent& sent);
    int WireTimeMs(int bytes) const;
    __attribute__((format(printf, 2, 3))) void Report(const char* format, ...);
    int ReplyTimeoutMs() const { return ReplyTimeoutBaseMs + WireTimeMs(ReplyWireAllowanceBytes); }

    // Unit protocol.
    bool BeginCall();
    void Fail(Failure failure);
    void FailReply(int length);
    void FailUnusable(const char* failureLine);
    void StartUp();
    bool Calibrate();
    bool CalibrationIsPlausible() const;
    bool ResetUnit();
    void PauseAfterSending(int milliseconds, int bytesSent, int commandsSent);
    int Exchange(const char* command, int commandLength, int minimumLength, const char* failureLine);
    const char* Query(char axis, char kind, const char* failureLine);
    float QueryScaled(char axis, char kind, const char* failureLine);
    bool CheckPosition(char axis, float angle, std::int32_t& steps);
    bool CheckSpeed(char axis, float speed, std::int32_t& steps);
    static int FormatPair(char* command, const char* prefix, char letter, std::int32_t pan, std::int32_t tilt);
    unsigned SendAcknowledged(const char* command, int length, const char* const failureLines[], int count);
    unsigned SendPair(char letter, float pan, float tilt, std::int32_t steps[2]);
    bool PollSteps(const bool axes[2], char panLetter, double steps[2]);
    Approach& ApproachOf(char axis) { return axis == 't' ? TiltApproach : PanApproach; }
    bool AwaitTargets(bool pan, bool tilt, int timeoutMs, char panLetter = 'p');

    std::int32_t TiltMinPosition = 0;
    std::int32_t TiltMaxPosition = 0;
    std::int32_t PanMinPosition = 0;
    std::int32_t PanMaxPosition = 0;
    std::int32_t TiltMinSpeed = 0;
    std::int32_t TiltMaxSpeed = 0;
    std::int32_t PanMinSpeed = 0;
    std::int32_t PanMaxSpeed = 0;
    float TiltResolution = 1.0f;
    float PanResolution = 1.0f;
    int PortDescriptor = -1;
    termios SavedPortSettings{};
    char ReplyBuffer[256]{};

    int LineRate = 0;       // baud
    int OwnerProcess = -1;  // the process that opened the port and may restore its line
    // Reply lines the unit still owes to earlier commands, to be dropped
    // before the next send; they are waited for until the deadline.
    int RepliesOwed = 0;
    Deadline OwedRepliesDeadline{};
    // The unit has answered since the port was opened, or since an owed
    // reply last failed to come: only then is a late reply waited for.
    bool HeardFromUnit = false;
    // These three fill the padding before PanApproach, so the class keeps the
    // size and member offsets of 2.0 that programs built against it rely on.
    Failure LastFailureCode = Failure::None;
    std::uint8_t LinePacing = 0;  // whether replies keep to the line's wire time (see the exchange)
    std::int32_t OpenErrno = 0;
    Approach PanApproach;
    Approach TiltApproach;
    FailureSink Sink = nullptr;
    void* SinkContext = nullptr;
};

}  // namespace Kirvane

#endif  // KIRVANE_KIRVANE_HPP
