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

// The unit counts seconds of arc per step.
float ResolutionFromArcSeconds(const char* value)
{
    return NarrowToFloat(((std::strtod(value, nullptr) / 3600.0) * Pi) / 180.0);
}

std::int32_t LimitFromText(const char* value)
{
    // 64 bits on every host: a 32-bit long would saturate instead of keeping the low bits.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoll(value, nullptr, 0)));
}

float ScaledFromText(const char* value, float resolution)
{
    return NarrowToFloat(std::strtod(value, nullptr) * resolution);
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

double StepsFromText(const char* value)
{
    return std::strtod(value, nullptr);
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
constexpr char StoppingAccess[] = "Stopping access to pan-tilt unit\n";

// Resumed after a signal: a pause cut short would let the unit's late answers
// to the start-up sends be read as calibration replies.
void Pause(int milliseconds)
{
    timespec wake;
    clock_gettime(CLOCK_MONOTONIC, &wake);
    // Seconds and nanoseconds apart: milliseconds times a million overflows a 32-bit long past 2.1 s.
    wake.tv_sec += milliseconds / 1000;
    wake.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (wake.tv_nsec >= 1000000000L) {
        wake.tv_sec += 1;
        wake.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

}  // namespace

int Kirvane::Exchange(const char* command, int commandLength, int minimumLength, const char* failureLine)
{
    if (!IsOpen())
        return -1;
    // A failed send has printed its own line and closed the port; the read
    // below then fails and the operation reports as well.
    SendCommand(command, commandLength);
    const int length = ReadReplyLine();
    if (IsAccepted(ReplyBuffer, length, minimumLength))
        return length;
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

float Kirvane::GetRes(char axis)
{
    const char* value = Query(axis, 'r', "Error getting pan-tilt res\n");
    return value == nullptr ? -1.0f : ResolutionFromArcSeconds(value);
}

int Kirvane::GetLimit(char axis, char kind)
{
    const char* value = Query(axis, kind, "Error getting pan-tilt limit\n");
    return value == nullptr ? -1 : LimitFromText(value);
}

float Kirvane::GetPosition(char axis)
{
    const char* value = Query(axis, 'p', PositionQueryFailed);
    return value == nullptr ? -1.0f : ScaledFromText(value, GetResolution(axis));
}

float Kirvane::GetSpeed(char axis)
{
    const char* value = Query(axis, 's', "Error getting pan-tilt speed\n");
    return value == nullptr ? -1.0f : ScaledFromText(value, GetResolution(axis));
}

char Kirvane::GetMode()
{
    return Exchange("c ", 2, QueryReplyMinimum, PositionQueryFailed) < 0 ? UnknownMode : ModeFromReply(ReplyBuffer[2]);
}

// Converts and checks an angle against the axis's calibrated limits; prints
// the range line when it is out.
bool Kirvane::CheckPosition(char axis, float angle, std::int32_t& steps)
{
    const Steps converted = ToSteps(angle, GetResolution(axis));
    const std::int32_t minimum = axis == 't' ? TiltMinPosition : PanMinPosition;
    const std::int32_t maximum = axis == 't' ? TiltMaxPosition : PanMaxPosition;
    steps = converted.value;
    if (PositionInRange(converted, minimum, maximum))
        return true;
    Report("Pan Tilt Value out of Range: %c %f(%d) (%d-%d)\n", axis, static_cast<double>(angle), converted.value,
           minimum, maximum);
    return false;
}

bool Kirvane::SetPosition(char axis, float angle, bool block)
{
    if (!IsOpen())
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

bool Kirvane::SetPositions(float pan, float tilt, bool block)
{
    if (!IsOpen())
        return false;
    std::int32_t panSteps = 0;
    std::int32_t tiltSteps = 0;
    const bool panInRange = CheckPosition('p', pan, panSteps);
    const bool tiltInRange = CheckPosition('t', tilt, tiltSteps);
    if (!panInRange || !tiltInRange)
        return false;
    char command[2 * CommandBufferSize];
    const int panLength = FormatStepCommand(command, 'p', 'p', panSteps);
    const int length = panLength + FormatStepCommand(command + panLength, 't', 'p', tiltSteps);
    const char* const lines[] = {PositionCommandFailed, PositionCommandFailed};
    const unsigned accepted = SendAcknowledged(command, length, lines, 2);
    if (accepted & 1u)
        PanApproach.Command(panSteps);
    if (accepted & 2u)
        TiltApproach.Command(tiltSteps);
    if (accepted != 3u)
        return false;
    return !block || AwaitTargets(true, true, -1);
}

// Sends commands in one write and reads their acknowledgements in turn;
// each one refused or missing prints its line. A bit per accepted reply.
unsigned Kirvane::SendAcknowledged(const char* command, int length, const char* const failureLines[], int count)
{
    SendCommand(command, length);
    int left = count;
    unsigned accepted = 0;
    for (int i = 0; i < count; ++i) {
        if (left > 0 && IsAccepted(ReplyBuffer, ReadBatchReply(left), CommandReplyMinimum))
            accepted |= 1u << i;
        else
            Report("%s", failureLines[i]);
    }
    return accepted;
}

// Both positions in steps from one write; each query that fails prints its line.
bool Kirvane::ReadPositionSteps(double steps[2])
{
    SendCommand("pp tp ", 6);
    int left = 2;
    bool answered = true;
    for (int i = 0; i < 2; ++i) {
        const int length = left > 0 ? ReadBatchReply(left) : -1;
        if (IsAccepted(ReplyBuffer, length, QueryReplyMinimum)) {
            steps[i] = StepsFromText(ReplyBuffer + 2);
        } else {
            Report("%s", PositionQueryFailed);
            answered = false;
        }
    }
    return answered;
}

bool Kirvane::GetPositions(float& pan, float& tilt)
{
    pan = -1.0f;
    tilt = -1.0f;
    if (!IsOpen())
        return false;
    double steps[2] = {NAN, NAN};  // an axis whose query fails keeps its failure value
    const bool answered = ReadPositionSteps(steps);
    if (!std::isnan(steps[0]))
        pan = NarrowToFloat(steps[0] * PanResolution);
    if (!std::isnan(steps[1]))
        tilt = NarrowToFloat(steps[1] * TiltResolution);
    return answered;
}

bool Kirvane::WaitForArrival(int timeoutMs)
{
    if (!IsOpen())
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

// Polls the pending axes back to back, both in one write when both are on
// their way, until each reports its target. The pan axis is polled with the
// letter it was commanded with.
bool Kirvane::AwaitTargets(bool pan, bool tilt, int timeoutMs, char panLetter)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Approach* const axes[] = {&PanApproach, &TiltApproach};
    bool pending[] = {pan, tilt};
    const char letters[] = {panLetter, 't'};
    for (;;) {
        char command[6];
        int length = 0;
        int left = 0;
        for (int i = 0; i < 2; ++i) {
            if (!pending[i])
                continue;
            command[length++] = letters[i];
            command[length++] = 'p';
            command[length++] = ' ';
            ++left;
        }
        if (left == 0)
            return true;
        SendCommand(command, length);
        bool polled = true;
        bool stalled = false;
        for (int i = 0; i < 2; ++i) {
            if (!pending[i])
                continue;
            const int replyLength = left > 0 ? ReadBatchReply(left) : -1;
            if (!IsAccepted(ReplyBuffer, replyLength, QueryReplyMinimum)) {
                polled = false;
                continue;
            }
            switch (axes[i]->Judge(StepsFromText(ReplyBuffer + 2))) {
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
        if (!polled) {
            Report("%s", PositionQueryFailed);
            return false;
        }
        if (stalled) {
            Report("%s", PositionCommandFailed);
            return false;
        }
        // After a round, so that even a wait of 0 ms asks whether the axes are there.
        if (timeoutMs >= 0 && (pending[0] || pending[1]) && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// Converts and checks a signed speed against the axis's calibrated limits;
// prints the range line when its magnitude is out.
bool Kirvane::CheckSpeed(char axis, float speed, std::int32_t& steps)
{
    const Steps converted = ToSteps(speed, GetResolution(axis));
    const std::int32_t minimum = axis == 't' ? TiltMinSpeed : PanMinSpeed;
    const std::int32_t maximum = axis == 't' ? TiltMaxSpeed : PanMaxSpeed;
    steps = converted.value;
    if (SpeedInRange(converted, minimum, maximum))
        return true;
    Report("Pan Tilt Speed Value out of Range: %c %f(%d) (%d-%d)\n", axis, static_cast<double>(speed),
           converted.value, minimum, maximum);
    return false;
}

bool Kirvane::SetSpeed(char axis, float speed)
{
    if (!IsOpen())
        return false;
    std::int32_t steps = 0;
    if (!CheckSpeed(axis, speed, steps))
        return false;
    char command[CommandBufferSize];
    const int length = FormatStepCommand(command, axis, 's', steps);
    return Exchange(command, length, CommandReplyMinimum, "Error setting pan-tilt speed\n") >= 0;
}

bool Kirvane::IsPositionInRange(char axis, float angle) const
{
    const bool tilt = axis == 't';
    return PositionInRange(ToSteps(angle, GetResolution(axis)), tilt ? TiltMinPosition : PanMinPosition,
                           tilt ? TiltMaxPosition : PanMaxPosition);
}

bool Kirvane::IsSpeedInRange(char axis, float speed) const
{
    const bool tilt = axis == 't';
    return SpeedInRange(ToSteps(speed, GetResolution(axis)), tilt ? TiltMinSpeed : PanMinSpeed,
                        tilt ? TiltMaxSpeed : PanMaxSpeed);
}

bool Kirvane::SetSpeeds(float pan, float tilt)
{
    if (!IsOpen())
        return false;
    std::int32_t panSteps = 0;
    std::int32_t tiltSteps = 0;
    const bool panInRange = CheckSpeed('p', pan, panSteps);
    const bool tiltInRange = CheckSpeed('t', tilt, tiltSteps);
    if (!panInRange || !tiltInRange)
        return false;
    char command[2 * CommandBufferSize];
    const int panLength = FormatStepCommand(command, 'p', 's', panSteps);
    const int length = panLength + FormatStepCommand(command + panLength, 't', 's', tiltSteps);
    const char* const lines[] = {"Error setting pan-tilt speed\n", "Error setting pan-tilt speed\n"};
    return SendAcknowledged(command, length, lines, 2) == 3u;
}

bool Kirvane::Halt()
{
    if (!IsOpen())
        return false;
    PanApproach.commanded = false;
    TiltApproach.commanded = false;
    double steps[2];
    // After a disturbance the next exchange is right, so one more try.
    if (!ReadPositionSteps(steps) && !ReadPositionSteps(steps))
        return false;
    std::int32_t hold[2];
    const std::int32_t lowest[] = {PanMinPosition, TiltMinPosition};
    const std::int32_t highest[] = {PanMaxPosition, TiltMaxPosition};
    for (int i = 0; i < 2; ++i)
        hold[i] = static_cast<std::int32_t>(std::fmin(std::fmax(steps[i], lowest[i]), highest[i]));
    char command[3 + 2 * CommandBufferSize] = {'c', 'i', ' '};
    const int panLength = FormatStepCommand(command + 3, 'p', 'p', hold[0]);
    const int length = 3 + panLength + FormatStepCommand(command + 3 + panLength, 't', 'p', hold[1]);
    const char* const lines[] = {"Error setting pan-tilt move mode\n", PositionCommandFailed, PositionCommandFailed};
    return SendAcknowledged(command, length, lines, 3) == 7u;
}

bool Kirvane::SetMode(char mode)
{
    if (!IsOpen())
        return false;
    // Sent whole even when the letter is a NUL, which would otherwise end the
    // text and glue "c" to the next command.
    const char command[] = {'c', mode, ' '};
    return Exchange(command, sizeof command, CommandReplyMinimum, "Error setting pan-tilt move mode\n") >= 0;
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

    Calibrate();
    if (CalibrationIsPlausible())
        return;
    if (!ResetUnit()) {
        Report("Error Resetting Pan Tilt unit\n");
        Report("%s", StoppingAccess);
        Disconnect();
        return;
    }
    Pause(100);
    Calibrate();  // its flush drops the rest of the acknowledgement line
    if (!CalibrationIsPlausible()) {
        Report("Error getting pan-tilt resolution...is the serial port correct?\n");
        Report("%s", StoppingAccess);
        Disconnect();
    }
}

void Kirvane::Calibrate()
{
    DiscardPendingInput();
    TiltResolution = GetRes('t');
    PanResolution = GetRes('p');
    PanMinPosition = GetLimit('p', 'n');
    PanMaxPosition = GetLimit('p', 'x');
    TiltMinPosition = GetLimit('t', 'n');
    TiltMaxPosition = GetLimit('t', 'x');
    PanMinSpeed = GetLimit('p', 'l');
    PanMaxSpeed = GetLimit('p', 'u');
    TiltMinSpeed = GetLimit('t', 'l');
    TiltMaxSpeed = GetLimit('t', 'u');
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
    // As a command: nothing already waiting may pass for the acknowledgement.
    SendCommand(" r ", 3);
    // A unit that has never answered gets one reply time-out; one that has
    // may take tens of seconds to run its axes to their stops.
    const int timeoutMs = HeardFromUnit ? ResetTimeoutBaseMs + WireTimeMs(ReplyWireAllowanceBytes) : ReplyTimeoutMs();
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const char* expected = ResetAcknowledgement; *expected != '\0'; ++expected) {
        char byte;
        if (!ReadAcknowledgementByte(byte, deadline) || byte != *expected)
            return false;
    }
    return true;
}

}  // namespace Kirvane
