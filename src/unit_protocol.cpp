// SPDX-License-Identifier: MIT
// Unit protocol: command texts, the command/reply exchange, parsing and
// conversion, start-up with calibration and reset, motion and mode commands.
#include "kirvane/kirvane.hpp"

#include "unit_protocol.hpp"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace Kirvane {
namespace Protocol {
namespace {

constexpr double Pi = 3.141592653589793;

}  // namespace

// Double to float without undefined behaviour: out of range becomes infinite.
float NarrowToFloat(double value)
{
    if (value > static_cast<double>(FLT_MAX))
        return HUGE_VALF;
    if (value < -static_cast<double>(FLT_MAX))
        return -HUGE_VALF;
    return static_cast<float>(value);
}

bool IsAccepted(const char* reply, int length, int minimumLength)
{
    return length >= minimumLength && reply[0] == '*';
}

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const char* SkipBlanks(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

bool OnlyBlanksFrom(const char* text)
{
    while (IsBlank(*text))
        ++text;
    return *text == '\0';
}

}  // namespace

// As strtod reads it in the "C" locale, whatever the host's locale: a host
// that adopts a decimal comma must not read "185.1428" as 185.
bool ParseNumber(const char* value, double& number)
{
    const char* first = SkipBlanks(value);
    if (*first == '+' && first[1] != '-')
        ++first;  // from_chars takes a minus sign only
    const char* last = first;
    while (*last != '\0' && !IsBlank(*last))
        ++last;
    const auto [end, error] = std::from_chars(first, last, number, std::chars_format::general);
    return error == std::errc() && end == last && std::isfinite(number) && OnlyBlanksFrom(last);
}

// The unit counts seconds of arc per step.
bool ParseResolution(const char* value, float& radiansPerStep)
{
    double arcSeconds = 0;
    if (!ParseNumber(value, arcSeconds))
        return false;
    radiansPerStep = NarrowToFloat(((arcSeconds / 3600.0) * Pi) / 180.0);
    return true;
}

// Decimal, "0x" hexadecimal or leading-0 octal, read into 64 bits on every
// host (a 32-bit long would saturate) and cut to 32 bits.
bool ParseLimit(const char* value, std::int32_t& limit)
{
    const char* digits = SkipBlanks(value);
    const bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+')
        ++digits;
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && IsHexDigit(digits[2])) {
        base = 16;
        digits += 2;
    } else if (digits[0] == '0') {
        base = 8;
    }
    const char* last = digits;
    while (*last != '\0' && !IsBlank(*last))
        ++last;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits, last, magnitude, base);
    if (end != last || last == digits || !OnlyBlanksFrom(last))
        return false;
    // Beyond 64 bits saturates, as strtoll does.
    std::int64_t number = 0;
    if (error == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(INT64_MAX))
        number = negative ? INT64_MIN : INT64_MAX;
    else if (error != std::errc())
        return false;
    else
        number = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(number)));
    return true;
}

bool ParseSteps(const char* value, double& steps)
{
    return ParseNumber(value, steps) && steps >= -2147483648.0 && steps <= 2147483647.0;
}

float ScaledSteps(double steps, float resolution)
{
    return NarrowToFloat(steps * resolution);
}

char ModeFromReply(char thirdByte)
{
    switch (thirdByte) {
    case 'p':
        return 'v';
    case 'i':
        return 'i';
    default:
        return UnknownMode;
    }
}

// Truncates toward zero; a quotient that is not a number or does not fit in
// 32 bits is caught before the cast.
Steps ToSteps(float value, float resolution)
{
    const float quotient = value / resolution;
    if (!(quotient >= -2147483648.0f && quotient < 2147483648.0f))
        return {false, INT32_MIN};
    return {true, static_cast<std::int32_t>(quotient)};
}

bool PositionInRange(Steps steps, std::int32_t minimum, std::int32_t maximum)
{
    return steps.fits && minimum <= steps.value && steps.value <= maximum;
}

bool SpeedInRange(Steps steps, std::int32_t minimum, std::int32_t maximum)
{
    const long long magnitude = std::llabs(static_cast<long long>(steps.value));  // -2^31 has no int32 magnitude
    return steps.fits && minimum <= magnitude && magnitude <= maximum;
}

// The text of "%c%c%d " without the printf machinery, whose cold code costs
// more than the rest of an exchange's own work.
int FormatStepCommand(char* command, char axis, char letter, std::int32_t steps)
{
    command[0] = axis;
    command[1] = letter;
    char* end = std::to_chars(command + 2, command + CommandBufferSize - 2, steps).ptr;
    end[0] = ' ';
    end[1] = '\0';
    return static_cast<int>(end + 1 - command);
}

bool IsPlausibleCalibration(float tiltResolution, float panResolution, const AxisLimits& pan, const AxisLimits& tilt)
{
    auto plausible = [](float resolution) { return std::isfinite(resolution) && resolution > 0.0f; };
    auto ordered = [](std::int32_t lowest, std::int32_t highest, bool strictly) {
        if (lowest == -1 || highest == -1)
            return true;  // a failed query, not a shifted reply
        return strictly ? lowest < highest : lowest <= highest;
    };
    auto axisPlausible = [&](const AxisLimits& axis) {
        return axis.minPosition != 0 && axis.maxPosition != 0 && ordered(axis.minPosition, axis.maxPosition, true) &&
               ordered(axis.minSpeed, axis.maxSpeed, false);
    };
    return plausible(tiltResolution) && plausible(panResolution) && axisPlausible(pan) && axisPlausible(tilt);
}

}  // namespace Protocol

namespace {

using namespace Protocol;

constexpr char PositionQueryFailed[] = "Error getting pan-tilt pos\n";
constexpr char PositionCommandFailed[] = "Error setting pan-tilt pos\n";
constexpr char SpeedCommandFailed[] = "Error setting pan-tilt speed\n";
constexpr char ModeCommandFailed[] = "Error setting pan-tilt move mode\n";
constexpr char StoppingAccess[] = "Stopping access to pan-tilt unit\n";

// Sleeps until `wake` on the monotonic clock, resumed after a signal: a pause
// cut short would let the unit's late answers to the start-up sends be read
// as calibration replies.
void SleepUntil(const timespec& wake)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {}
}

timespec MonotonicAfter(const timespec& from, int milliseconds)
{
    timespec wake = from;
    // Seconds and nanoseconds apart: milliseconds times a million overflows a 32-bit long past 2.1 s.
    wake.tv_sec += milliseconds / 1000;
    wake.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (wake.tv_nsec >= 1000000000L) {
        wake.tv_sec += 1;
        wake.tv_nsec -= 1000000000L;
    }
    return wake;
}

void Pause(int milliseconds)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    SleepUntil(MonotonicAfter(now, milliseconds));
}

// Fixed-point text of the range lines' "%f", the C way whatever the host's
// locale, so their text never changes with it.
struct FixedText {
    explicit FixedText(float value)
    {
        *std::to_chars(text, text + sizeof text - 1, static_cast<double>(value), std::chars_format::fixed, 6).ptr =
            '\0';
    }
    char text[64];  // FLT_MAX in fixed notation is 46 characters
};

}  // namespace

// Every public call starts here: it clears the account of the last failure,
// and a closed controller (or one in another process) fails at once.
bool Kirvane::BeginCall()
{
    LastFailureCode = Failure::None;
    if (IsOpen())
        return true;
    LastFailureCode = Failure::Closed;
    return false;
}

// The first cause a call runs into is the one it reports.
void Kirvane::Fail(Failure failure)
{
    if (LastFailureCode == Failure::None)
        LastFailureCode = failure;
}

// A line was read but not accepted: a refusal, or too short to hold a value.
void Kirvane::FailReply(int length)
{
    if (length >= 0)
        Fail(ReplyBuffer[0] == '*' ? Failure::Garbled : Failure::Refused);
}

int Kirvane::Exchange(const char* command, int commandLength, int minimumLength, const char* failureLine)
{
    // A failed send has printed its own line and closed the port; the read
    // below then fails and the operation reports as well.
    const Sent sent = SendCommand(command, commandLength);
    const int length = ReadReplyLine(sent);
    if (IsAccepted(ReplyBuffer, length, minimumLength))
        return length;
    FailReply(length);
    Report("%s", failureLine);
    return -1;
}

// Sends axis letter, kind letter and a blank; returns the value text that
// starts at the reply's third byte, or nullptr after the failure line.
const char* Kirvane::Query(char axis, char kind, const char* failureLine)
{
    const char command[] = {axis, kind, ' '};
    return Exchange(command, sizeof command, QueryReplyMinimum, failureLine) < 0 ? nullptr : ReplyBuffer + 2;
}

// A reply that starts with "*" but holds no usable value fails like a
// refusal: taking it as 0 would point the head somewhere nobody asked.
void Kirvane::FailUnusable(const char* failureLine)
{
    Fail(Failure::Garbled);
    Report("%s", failureLine);
}

float Kirvane::GetRes(char axis)
{
    if (!BeginCall())
        return -1.0f;
    constexpr char failed[] = "Error getting pan-tilt res\n";
    const char* value = Query(axis, 'r', failed);
    float resolution = -1.0f;
    if (value != nullptr && !ParseResolution(value, resolution)) {
        FailUnusable(failed);
        return -1.0f;
    }
    return resolution;
}

int Kirvane::GetLimit(char axis, char kind)
{
    if (!BeginCall())
        return -1;
    constexpr char failed[] = "Error getting pan-tilt limit\n";
    const char* value = Query(axis, kind, failed);
    std::int32_t limit = -1;
    if (value != nullptr && !ParseLimit(value, limit)) {
        FailUnusable(failed);
        return -1;
    }
    return limit;
}

// Position and speed: a finite number of steps within 32 bits, scaled by the
// stored resolution.
float Kirvane::QueryScaled(char axis, char kind, const char* failureLine)
{
    if (!BeginCall())
        return -1.0f;
    const char* value = Query(axis, kind, failureLine);
    if (value == nullptr)
        return -1.0f;
    double steps = 0;
    if (!ParseSteps(value, steps)) {
        FailUnusable(failureLine);
        return -1.0f;
    }
    return ScaledSteps(steps, GetResolution(axis));
}

float Kirvane::GetPosition(char axis)
{
    return QueryScaled(axis, 'p', PositionQueryFailed);
}

float Kirvane::GetSpeed(char axis)
{
    return QueryScaled(axis, 's', "Error getting pan-tilt speed\n");
}

char Kirvane::GetMode()
{
    if (!BeginCall())
        return UnknownMode;
    return Exchange("c ", 2, QueryReplyMinimum, PositionQueryFailed) < 0 ? UnknownMode : ModeFromReply(ReplyBuffer[2]);
}

// Converts and checks an angle against the axis's calibrated limits; prints
// the range line when it is out.
bool Kirvane::CheckPosition(char axis, float angle, std::int32_t& steps)
{
    const Steps converted = ToSteps(angle, GetResolution(axis));
    const std::int32_t minimum = GetCalibratedLimit(axis, 'n');
    const std::int32_t maximum = GetCalibratedLimit(axis, 'x');
    steps = converted.value;
    if (PositionInRange(converted, minimum, maximum))
        return true;
    Fail(Failure::OutOfRange);
    Report("Pan Tilt Value out of Range: %c %s(%d) (%d-%d)\n", axis, FixedText(angle).text, converted.value, minimum,
           maximum);
    return false;
}

// Converts and checks a signed speed against the axis's calibrated limits;
// prints the range line when its magnitude is out.
bool Kirvane::CheckSpeed(char axis, float speed, std::int32_t& steps)
{
    const Steps converted = ToSteps(speed, GetResolution(axis));
    const std::int32_t minimum = GetCalibratedLimit(axis, 'l');
    const std::int32_t maximum = GetCalibratedLimit(axis, 'u');
    steps = converted.value;
    if (SpeedInRange(converted, minimum, maximum))
        return true;
    Fail(Failure::OutOfRange);
    Report("Pan Tilt Speed Value out of Range: %c %s(%d) (%d-%d)\n", axis, FixedText(speed).text, converted.value,
           minimum, maximum);
    return false;
}

bool Kirvane::IsPositionInRange(char axis, float angle) const
{
    return PositionInRange(ToSteps(angle, GetResolution(axis)), GetCalibratedLimit(axis, 'n'),
                           GetCalibratedLimit(axis, 'x'));
}

bool Kirvane::IsSpeedInRange(char axis, float speed) const
{
    return SpeedInRange(ToSteps(speed, GetResolution(axis)), GetCalibratedLimit(axis, 'l'),
                        GetCalibratedLimit(axis, 'u'));
}

bool Kirvane::SetPosition(char axis, float angle, bool block)
{
    if (!BeginCall())
        return false;
    std::int32_t steps = 0;
    if (!CheckPosition(axis, angle, steps))
        return false;
    char command[CommandBufferSize];
    const int length = FormatStepCommand(command, axis, 'p', steps);
    if (Exchange(command, length, CommandReplyMinimum, PositionCommandFailed) < 0)
        return false;
    // Only the two axes the unit has are tracked: any letter but 't' is pan.
    ApproachOf(axis).Command(steps);
    return !block || AwaitTargets(axis != 't', axis == 't', -1, axis);
}

// "<p><letter><steps> <t><letter><steps> " after `prefix`; returns its length.
int Kirvane::FormatPair(char* command, const char* prefix, char letter, std::int32_t pan, std::int32_t tilt)
{
    int length = 0;
    while (prefix[length] != '\0') {
        command[length] = prefix[length];
        ++length;
    }
    length += FormatStepCommand(command + length, 'p', letter, pan);
    return length + FormatStepCommand(command + length, 't', letter, tilt);
}

// Checks both values (positions for letter 'p', speeds for 's') before
// anything is sent, then sends both in one write. A bit per axis accepted:
// none when either was out of range.
unsigned Kirvane::SendPair(char letter, float pan, float tilt, std::int32_t steps[2])
{
    const bool position = letter == 'p';
    const bool panInRange = position ? CheckPosition('p', pan, steps[0]) : CheckSpeed('p', pan, steps[0]);
    const bool tiltInRange = position ? CheckPosition('t', tilt, steps[1]) : CheckSpeed('t', tilt, steps[1]);
    if (!panInRange || !tiltInRange)
        return 0;
    char command[2 * CommandBufferSize];
    const int length = FormatPair(command, "", letter, steps[0], steps[1]);
    const char* const failed = position ? PositionCommandFailed : SpeedCommandFailed;
    const char* const lines[] = {failed, failed};
    return SendAcknowledged(command, length, lines, 2);
}

bool Kirvane::SetPositions(float pan, float tilt, bool block)
{
    if (!BeginCall())
        return false;
    std::int32_t steps[2] = {0, 0};
    const unsigned accepted = SendPair('p', pan, tilt, steps);
    if (accepted & 1u)
        PanApproach.Command(steps[0]);
    if (accepted & 2u)
        TiltApproach.Command(steps[1]);
    if (accepted != 3u)
        return false;
    return !block || AwaitTargets(true, true, -1);
}

// Sends commands in one write and reads their acknowledgements in turn;
// each one refused or missing prints its line. A bit per accepted reply.
unsigned Kirvane::SendAcknowledged(const char* command, int length, const char* const failureLines[], int count)
{
    const Sent sent = SendCommand(command, length);
    int left = count;
    unsigned accepted = 0;
    for (int i = 0; i < count; ++i) {
        const int replyLength = left > 0 ? ReadBatchReply(left, sent) : -1;
        if (IsAccepted(ReplyBuffer, replyLength, CommandReplyMinimum)) {
            accepted |= 1u << i;
        } else {
            FailReply(replyLength);
            Report("%s", failureLines[i]);
        }
    }
    return accepted;
}

// Polls the axes asked for, both in one write when both are, for their
// positions in steps. An axis whose query fails, or whose reply holds no
// usable number, gets NaN and the result is false; the caller reports. A
// reply that is not a success may be a stray line ahead of the real ones, so
// the rest of the pair is voided: its replies are owed and drained before
// the next command, and none of them is taken for a position.
bool Kirvane::PollSteps(const bool axes[2], char panLetter, double steps[2])
{
    char command[6];
    int length = 0;
    int left = 0;
    const char letters[] = {panLetter, 't'};
    for (int i = 0; i < 2; ++i) {
        steps[i] = NAN;
        if (!axes[i])
            continue;
        command[length++] = letters[i];
        command[length++] = 'p';
        command[length++] = ' ';
        ++left;
    }
    const Sent sent = SendCommand(command, length);
    bool answered = true;
    for (int i = 0; i < 2; ++i) {
        if (!axes[i])
            continue;
        if (!answered) {
            Fail(Failure::Garbled);
            continue;  // voided
        }
        const int replyLength = left > 0 ? ReadBatchReply(left, sent) : -1;
        if (!IsAccepted(ReplyBuffer, replyLength, QueryReplyMinimum)) {
            FailReply(replyLength);
            answered = false;
        } else if (!ParseSteps(ReplyBuffer + 2, steps[i])) {
            steps[i] = NAN;
            Fail(Failure::Garbled);
            answered = false;
        }
        if (!answered && replyLength >= 0 && left > 0) {
            OweReplies(left, LateReplyTimeouts * ReplyTimeoutMs());
            left = 0;
        }
    }
    return answered;
}

bool Kirvane::GetPositions(float& pan, float& tilt)
{
    pan = -1.0f;
    tilt = -1.0f;
    if (!BeginCall())
        return false;
    const bool both[] = {true, true};
    double steps[2];
    const bool answered = PollSteps(both, 'p', steps);
    // Each axis that failed prints the line, as a query of its own would.
    for (int i = 0; i < 2; ++i)
        if (std::isnan(steps[i]))
            Report("%s", PositionQueryFailed);
    if (!std::isnan(steps[0]))
        pan = ScaledSteps(steps[0], PanResolution);
    if (!std::isnan(steps[1]))
        tilt = ScaledSteps(steps[1], TiltResolution);
    return answered;
}

bool Kirvane::WaitForArrival(int timeoutMs)
{
    if (!BeginCall())
        return false;
    return AwaitTargets(PanApproach.commanded, TiltApproach.commanded, timeoutMs);
}

// A new target: its approach starts now.
void Kirvane::Approach::Command(std::int32_t steps)
{
    target = steps;
    commanded = true;
    closest = HUGE_VAL;
    lastProgress = std::chrono::steady_clock::now();
    pollsWithoutProgress = 0;
}

// Arrival is the commanded step exactly: the polled angle is rounded to
// single precision and generally never equals the requested one. Stalled: no
// closer for the whole window and at least StallPolls polls, which also
// catches oscillation and moving away.
Kirvane::Approach::Verdict Kirvane::Approach::Judge(double reported)
{
    if (reported == static_cast<double>(target))
        return Arrived;
    const double distance = std::fabs(reported - static_cast<double>(target));
    const auto now = std::chrono::steady_clock::now();
    if (distance < closest) {
        closest = distance;
        lastProgress = now;
        pollsWithoutProgress = 0;
    } else if (++pollsWithoutProgress >= StallPolls && now - lastProgress >= std::chrono::milliseconds(StallWindowMs)) {
        return Stalled;
    }
    return OnTheWay;
}

// Polls the pending axes, both in one write when both are on their way, until
// each reports its target. Rounds start at most every PollPeriodMs, so a wait
// on a fast line leaves it free for the rest of the time. The pan axis is
// polled with the letter it was commanded with.
bool Kirvane::AwaitTargets(bool pan, bool tilt, int timeoutMs, char panLetter)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Approach* const axes[] = {&PanApproach, &TiltApproach};
    bool pending[] = {pan, tilt};
    timespec roundStart;
    clock_gettime(CLOCK_MONOTONIC, &roundStart);
    for (bool first = true;; first = false) {
        if (!pending[0] && !pending[1])
            return true;
        if (!first) {
            const timespec next = MonotonicAfter(roundStart, PollPeriodMs);
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec < next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec < next.tv_nsec)) {
                SleepUntil(next);
                roundStart = next;
            } else {
                roundStart = now;
            }
        }
        double steps[2];
        if (!PollSteps(pending, panLetter, steps)) {
            Report("%s", PositionQueryFailed);
            return false;
        }
        bool stalled = false;
        for (int i = 0; i < 2; ++i) {
            if (!pending[i])
                continue;
            switch (axes[i]->Judge(steps[i])) {
            case Approach::Arrived:
                pending[i] = false;
                break;
            case Approach::Stalled:
                stalled = true;
                break;
            case Approach::OnTheWay:
                break;
            }
        }
        if (stalled) {
            Fail(Failure::Stalled);
            Report("%s", PositionCommandFailed);
            return false;
        }
        // After a round, so that even a wait of 0 ms asks whether the axes are there.
        if (timeoutMs >= 0 && (pending[0] || pending[1]) && std::chrono::steady_clock::now() >= deadline) {
            Fail(Failure::TimedOut);
            return false;
        }
    }
}

bool Kirvane::SetSpeed(char axis, float speed)
{
    if (!BeginCall())
        return false;
    std::int32_t steps = 0;
    if (!CheckSpeed(axis, speed, steps))
        return false;
    char command[CommandBufferSize];
    const int length = FormatStepCommand(command, axis, 's', steps);
    return Exchange(command, length, CommandReplyMinimum, SpeedCommandFailed) >= 0;
}

bool Kirvane::SetSpeeds(float pan, float tilt)
{
    if (!BeginCall())
        return false;
    std::int32_t steps[2] = {0, 0};
    return SendPair('s', pan, tilt, steps) == 3u;
}

bool Kirvane::Halt()
{
    if (!BeginCall())
        return false;
    // Whatever happens next, nothing is to be waited for any more.
    PanApproach.commanded = false;
    TiltApproach.commanded = false;
    const bool both[] = {true, true};
    double steps[2];
    // After a disturbance the next exchange is right, so one more try; the
    // cause reported is the first one.
    if (!PollSteps(both, 'p', steps) && !PollSteps(both, 'p', steps)) {
        Report("%s", PositionQueryFailed);
        return false;
    }
    // Where the unit says it is, inside the calibrated range, so that a value
    // out of range never reaches it.
    const std::int32_t hold[] = {
        static_cast<std::int32_t>(std::fmin(std::fmax(steps[0], PanMinPosition), PanMaxPosition)),
        static_cast<std::int32_t>(std::fmin(std::fmax(steps[1], TiltMinPosition), TiltMaxPosition))};
    // Position mode first, in the same write: in velocity mode the unit
    // refuses targets, and position mode alone would send it back to an old one.
    char command[3 + 2 * CommandBufferSize];
    const int length = FormatPair(command, "ci ", 'p', hold[0], hold[1]);
    const char* const lines[] = {ModeCommandFailed, PositionCommandFailed, PositionCommandFailed};
    return SendAcknowledged(command, length, lines, 3) == 7u;
}

bool Kirvane::SetMode(char mode)
{
    if (!BeginCall())
        return false;
    // Sent whole even when the letter is a NUL, which would otherwise end the
    // text and glue "c" to the next command.
    const char command[] = {'c', mode, ' '};
    return Exchange(command, sizeof command, CommandReplyMinimum, ModeCommandFailed) >= 0;
}

void Kirvane::StartUp()
{
    // The unit may be mid-command or in its long form: a blank ends whatever
    // it holds, then "ft " and "ed " select short replies without echo, and
    // "ci " position mode. Their answers are never read.
    Write(" ", 0);
    PauseAfterSending(100, 1, 0);
    DiscardPendingInput();
    Write("ft ", 0);
    Write("ed ", 0);
    Write("ci ", 0);
    PauseAfterSending(200, 9, 3);

    const bool answered = Calibrate();
    if (CalibrationIsPlausible()) {
        LastFailureCode = Failure::None;
        return;
    }
    if (!ResetUnit()) {
        // A unit that never said a word is told apart from one that garbled its reset.
        const bool silent = !answered && LastFailureCode == Failure::NoReply;
        const bool lost = PortDescriptor < 0;  // a send failed and closed the port
        Report("Error Resetting Pan Tilt unit\n");
        Report("%s", StoppingAccess);
        Disconnect();
        LastFailureCode = lost ? Failure::Disconnected : silent ? Failure::NoReply : Failure::ResetFailed;
        return;
    }
    Pause(100);
    Calibrate();  // its flush drops the rest of the acknowledgement line
    if (!CalibrationIsPlausible()) {
        Report("Error getting pan-tilt resolution...is the serial port correct?\n");
        Report("%s", StoppingAccess);
        Disconnect();
        LastFailureCode = Failure::Implausible;
        return;
    }
    LastFailureCode = Failure::None;
}

// One calibration pass; true when the unit answered at least one query. The
// first pass that hears the unit also tells whether its replies keep to the
// line's wire time.
bool Kirvane::Calibrate()
{
    DiscardPendingInput();
    bool answered = false;
    auto heard = [this, &answered] { answered = answered || LastFailureCode != Failure::NoReply; };
    TiltResolution = GetRes('t');
    heard();
    PanResolution = GetRes('p');
    heard();
    std::int32_t* const limits[] = {&PanMinPosition, &PanMaxPosition, &TiltMinPosition, &TiltMaxPosition,
                                    &PanMinSpeed,    &PanMaxSpeed,    &TiltMinSpeed,    &TiltMaxSpeed};
    const char queries[][2] = {{'p', 'n'}, {'p', 'x'}, {'t', 'n'}, {'t', 'x'},
                               {'p', 'l'}, {'p', 'u'}, {'t', 'l'}, {'t', 'u'}};
    for (int i = 0; i < 8; ++i) {
        *limits[i] = GetLimit(queries[i][0], queries[i][1]);
        heard();
    }
    if (answered)
        ConcludeLinePacing();
    return answered;
}

bool Kirvane::CalibrationIsPlausible() const
{
    return IsPlausibleCalibration(TiltResolution, PanResolution,
                                  {PanMinPosition, PanMaxPosition, PanMinSpeed, PanMaxSpeed},
                                  {TiltMinPosition, TiltMaxPosition, TiltMinSpeed, TiltMaxSpeed});
}

// The pause starts when `write` returns, long before the bytes have crossed a
// slow line: it lasts at least as long as they take, with the unit's echo and
// its short answers ("*" and a line end), and 50 ms for the unit to act.
void Kirvane::PauseAfterSending(int milliseconds, int bytesSent, int commandsSent)
{
    constexpr int ShortAnswerBytes = 2;
    constexpr int UnitActsMs = 50;
    const int onTheWireMs = WireTimeMs(2 * bytesSent + ShortAnswerBytes * commandsSent) + UnitActsMs;
    Pause(milliseconds > onTheWireMs ? milliseconds : onTheWireMs);
}

bool Kirvane::ResetUnit()
{
    LastFailureCode = Failure::None;
    // As a command: nothing already waiting may pass for the acknowledgement.
    SendCommand(" r ", 3);
    // A unit that has never answered gets one reply time-out; one that has
    // may take tens of seconds to run its axes to their stops.
    const int timeoutMs = HeardFromUnit ? ResetTimeoutBaseMs + WireTimeMs(ReplyWireAllowanceBytes) : ReplyTimeoutMs();
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const char* expected = ResetAcknowledgement; *expected != '\0'; ++expected) {
        char byte;
        if (!ReadAcknowledgementByte(byte, deadline)) {
            Fail(expected == ResetAcknowledgement ? Failure::NoReply : Failure::ResetFailed);
            return false;
        }
        if (byte != *expected) {
            Fail(Failure::ResetFailed);
            return false;
        }
    }
    return true;
}

}  // namespace Kirvane
