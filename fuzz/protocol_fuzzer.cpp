// SPDX-License-Identifier: MIT
// Plays the unit with fuzzer-chosen replies through the protocol's own reply
// handling and conversions: the calibration pass, the plausibility test, the
// reset acknowledgement, then a chosen sequence of queries and commands. Every
// value handed out is checked against the reply's text read independently, so
// the fuzzer searches for wrong answers as well as for crashes.
//
// Input, as text lines: ten calibration replies; if that calibration is
// implausible, the reset acknowledgement and ten more replies; then pairs of
// an operation line "<op><axis> [number]" and the unit's reply line, where op
// is r (GetRes), l<kind> (GetLimit), p (GetPosition), s (GetSpeed), m (GetMode),
// P (SetPosition), S (SetSpeed), M<letter> (SetMode) or a (an arrival poll).
#include "unit_protocol.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Kirvane::Protocol;

namespace {

// Hands out the input a line at a time, as the unit would send it: the
// controller reads at most 255 bytes of a line and NUL-terminates them.
class Replies {
public:
    Replies(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return offset_ >= size_; }

    int Next(char (&buffer)[256])
    {
        int length = 0;
        while (offset_ < size_ && length < 255) {
            const char byte = static_cast<char>(data_[offset_++]);
            buffer[length++] = byte;
            if (byte == '\n')
                break;
        }
        buffer[length] = '\0';
        return length;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

struct Calibration {
    float tiltResolution = 1.0f;
    float panResolution = 1.0f;
    std::int32_t limits[8] = {};  // pan n, x, tilt n, x, pan l, u, tilt l, u
};

bool OnlyBlanks(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
        ++text;
    return *text == '\0';
}

// The same text read independently by the C library (this process keeps the
// "C" locale): a value is handed out only when the reply held one.
void CheckNumber(const char* text, double parsed)
{
    char* end = nullptr;
    const double expected = std::strtod(text, &end);
    if (end == text || !OnlyBlanks(end) || !std::isfinite(expected) || expected != parsed)
        std::abort();
}

void CheckSteps(const char* text, double steps)
{
    CheckNumber(text, steps);
    if (!(steps >= -2147483648.0 && steps <= 2147483647.0))
        std::abort();
}

void CheckLimit(const char* text, std::int32_t limit)
{
    char* end = nullptr;
    const long long expected = std::strtoll(text, &end, 0);
    if (end == text || !OnlyBlanks(end) ||
        limit != static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(expected))))
        std::abort();
}

float Resolution(const char* value)
{
    float resolution = -1.0f;
    double arcSeconds = 0;
    if (ParseResolution(value, resolution)) {
        if (!ParseNumber(value, arcSeconds))
            std::abort();
        CheckNumber(value, arcSeconds);
    }
    return resolution;
}

std::int32_t Limit(const char* value)
{
    std::int32_t limit = -1;
    if (ParseLimit(value, limit))
        CheckLimit(value, limit);
    return limit;
}

float Resolution(Replies& replies)
{
    char reply[256];
    const int length = replies.Next(reply);
    return IsAccepted(reply, length, QueryReplyMinimum) ? Resolution(reply + 2) : -1.0f;
}

std::int32_t Limit(Replies& replies)
{
    char reply[256];
    const int length = replies.Next(reply);
    return IsAccepted(reply, length, QueryReplyMinimum) ? Limit(reply + 2) : -1;
}

void Calibrate(Replies& replies, Calibration& calibration)
{
    calibration.tiltResolution = Resolution(replies);
    calibration.panResolution = Resolution(replies);
    for (std::int32_t& limit : calibration.limits)
        limit = Limit(replies);
}

bool Plausible(const Calibration& c)
{
    const std::int32_t* l = c.limits;
    const bool plausible =
        IsPlausibleCalibration(c.tiltResolution, c.panResolution, {l[0], l[1], l[4], l[5]}, {l[2], l[3], l[6], l[7]});
    if (plausible && !(std::isfinite(c.tiltResolution) && c.tiltResolution > 0 && std::isfinite(c.panResolution) &&
                       c.panResolution > 0))
        std::abort();
    for (int axis = 0; plausible && axis < 2; ++axis) {
        const std::int32_t minimum = l[2 * axis], maximum = l[2 * axis + 1];
        if (minimum == 0 || maximum == 0 || (minimum != -1 && maximum != -1 && minimum >= maximum))
            std::abort();
    }
    return plausible;
}

// The command must be what the unit is told, and fit its buffer.
void CheckCommand(char axis, char letter, std::int32_t steps)
{
    char command[CommandBufferSize + 8];
    std::memset(command, 'X', sizeof command);
    const int length = FormatStepCommand(command, axis, letter, steps);
    // The axis letter goes out unchanged, a NUL one included: the length
    // covers the whole command, which ends in its one blank.
    if (command[CommandBufferSize] != 'X' || length >= CommandBufferSize || command[0] != axis ||
        command[length - 1] != ' ' || command[length] != '\0' || command[1] != letter ||
        std::strtol(command + 2, nullptr, 10) != steps ||
        std::strlen(command + 1) != static_cast<std::size_t>(length - 1))
        std::abort();
}

void RunOperation(const char* operation, Replies& replies, const Calibration& calibration)
{
    const char op = operation[0];
    const char axis = operation[0] != '\0' ? operation[1] : 'p';
    const float resolution = axis == 't' ? calibration.tiltResolution : calibration.panResolution;
    const std::int32_t* limits = calibration.limits + (axis == 't' ? 2 : 0);
    const float number = std::strtof(operation[0] != '\0' && operation[1] != '\0' ? operation + 2 : "", nullptr);
    char reply[256];

    if (op == 'P' || op == 'S') {
        const Steps steps = ToSteps(number, resolution);
        if (steps.fits != (static_cast<double>(number / resolution) >= -2147483648.0 &&
                           static_cast<double>(number / resolution) < 2147483648.0))
            std::abort();
        const bool inRange =
            op == 'P' ? PositionInRange(steps, limits[0], limits[1]) : SpeedInRange(steps, limits[4], limits[5]);
        if (!inRange)
            return;  // nothing is sent, nothing read
        if (op == 'P' && (steps.value < limits[0] || steps.value > limits[1]))
            std::abort();
        CheckCommand(axis, op == 'P' ? 'p' : 's', steps.value);
        const int length = replies.Next(reply);
        (void)IsAccepted(reply, length, CommandReplyMinimum);
        return;
    }
    const int length = replies.Next(reply);
    const bool accepted = IsAccepted(reply, length, op == 'M' ? CommandReplyMinimum : QueryReplyMinimum);
    if (!accepted)
        return;
    switch (op) {
    case 'r':
        (void)Resolution(reply + 2);
        break;
    case 'l':
        (void)Limit(reply + 2);
        break;
    case 'p':
    case 's':
    case 'a': {
        double steps = 0;
        if (ParseSteps(reply + 2, steps)) {
            CheckSteps(reply + 2, steps);
            (void)ScaledSteps(steps, resolution);
        }
        break;
    }
    case 'm': {
        const char mode = ModeFromReply(reply[2]);
        if (mode != 'i' && mode != 'v' && mode != Kirvane::UnknownMode)
            std::abort();
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Replies replies(data, size);
    Calibration calibration;
    Calibrate(replies, calibration);
    if (!Plausible(calibration)) {
        char acknowledgement[256];
        const int length = replies.Next(acknowledgement);
        const int expected = static_cast<int>(sizeof ResetAcknowledgement - 1);
        if (length < expected || std::memcmp(acknowledgement, ResetAcknowledgement, expected) != 0)
            return 0;  // the controller closes here
        Calibrate(replies, calibration);
        if (!Plausible(calibration))
            return 0;
    }
    while (!replies.Empty()) {
        char operation[256];
        replies.Next(operation);
        RunOperation(operation, replies, calibration);
    }
    return 0;
}
