// SPDX-License-Identifier: MIT
// The unit protocol's reply handling and conversions, apart from any I/O, so
// that tests and the fuzzer drive the very code the controller runs.
#ifndef KIRVANE_UNIT_PROTOCOL_HPP
#define KIRVANE_UNIT_PROTOCOL_HPP

#include "kirvane/kirvane.hpp"

#include <cstdint>

namespace Kirvane {
namespace Protocol {

constexpr int QueryReplyMinimum = 3;    // "*", one skipped byte, a value
constexpr int CommandReplyMinimum = 1;  // "*"
constexpr char ResetAcknowledgement[] = "!T!T!P!P*";
constexpr int CommandBufferSize = 16;  // "%cp%d " with any 32-bit value fits

// A reply line passes when it is long enough and starts with "*".
bool IsAccepted(const char* reply, int length, int minimumLength);

// Values, read from a query reply's third byte on (NUL-terminated): a number
// with only blanks (a carriage return, a line end) after it, read the C way
// whatever the host's locale. False when the text holds no such number.
bool ParseNumber(const char* value, double& number);             // finite
bool ParseResolution(const char* value, float& radiansPerStep);  // from arc-seconds per step
bool ParseLimit(const char* value, std::int32_t& limit);         // any base, cut to 32 bits
bool ParseSteps(const char* value, double& steps);               // finite, within 32 bits
float ScaledSteps(double steps, float resolution);               // radians
char ModeFromReply(char thirdByte);                              // 'i', 'v' or UnknownMode

struct Steps {
    bool fits;           // false: not a number, or beyond 32 bits
    std::int32_t value;  // INT32_MIN when it does not fit
};
Steps ToSteps(float value, float resolution);
bool PositionInRange(Steps steps, std::int32_t minimum, std::int32_t maximum);
bool SpeedInRange(Steps steps, std::int32_t minimum, std::int32_t maximum);

// Formats "<axis><letter><steps> " into a CommandBufferSize buffer and
// returns its length: a NUL axis letter is part of the command, not its end.
int FormatStepCommand(char* command, char axis, char letter, std::int32_t steps);

// Double to float without undefined behaviour: out of range becomes infinite.
float NarrowToFloat(double value);

struct AxisLimits {
    std::int32_t minPosition, maxPosition, minSpeed, maxSpeed;
};

// Implausible: a resolution that failed (-1.0), is not positive or is not
// finite, a position limit of 0, or a lowest limit not below the highest
// position (not above the highest speed), which is what replies read one
// query out of step give. A failed limit query (-1) is tolerated.
bool IsPlausibleCalibration(float tiltResolution, float panResolution, const AxisLimits& pan, const AxisLimits& tilt);

}  // namespace Protocol
}  // namespace Kirvane

#endif
