// SPDX-License-Identifier: MIT
// The shared layer's rules, as the tool, the daemon and Python read them:
// the failures' names and codes programs compare, their words, HOST:PORT,
// the names of axes, units and presets, and the camera's geometry.
#include "address.hpp"
#include "camera_geometry.hpp"
#include "failures.hpp"
#include "names.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using Kirvane::Failure;

// Compares functions of kirvane_tool with literal expectations. Several tests walk a table whose
// rows hold inputs beside the expected results, so a new case there is a new row and needs no new
// code. Named is such a row, and its table ties each failure to its name and its code. The tests
// share no changing state and need no order among themselves.
struct Named {
    Failure failure;
    const char* name;  // Python's UnitError.failure
    const char* code;  // the JSON answers' "code"
};

// The values programs read today: neither vocabulary may drift.
const Named Vocabulary[] = {
    {Failure::None, "none", "failed"},
    {Failure::Closed, "closed", "closed"},
    {Failure::OutOfRange, "out_of_range", "out_of_range"},
    {Failure::Refused, "refused", "refused"},
    {Failure::NoReply, "no_reply", "no_reply"},
    {Failure::Garbled, "garbled", "garbled"},
    {Failure::Disconnected, "disconnected", "disconnected"},
    {Failure::Stalled, "stalled", "stalled"},
    {Failure::TimedOut, "timed_out", "timed_out"},
    {Failure::CannotOpen, "cannot_open", "failed"},
    {Failure::NotATerminal, "not_a_terminal", "not_a_terminal"},
    {Failure::Busy, "busy", "busy"},
    {Failure::BadRate, "bad_rate", "bad_request"},
    {Failure::ResetFailed, "reset_failed", "failed"},
    {Failure::Implausible, "implausible", "failed"},
};

TEST(Failures, OneTableGivesPythonsNamesAndTheJsonCodes)
{
    for (const Named& each : Vocabulary) {
        EXPECT_STREQ(kirvane_tool::FailureName(each.failure), each.name);
        EXPECT_STREQ(kirvane_tool::FailureCode(each.failure), each.code) << each.name;
        // Starts at None so that, for the other rows, equality shows that FailureNamed wrote its
        // result. The None row rests on the returned true alone.
        Failure back = Failure::None;
        EXPECT_TRUE(kirvane_tool::FailureNamed(each.name, back));
        EXPECT_EQ(back, each.failure) << each.name;
    }
    // Without an errno, CannotOpen gives "failed" in the table above; these numbers make the code
    // finer. EACCES and EPERM share one code, and EIO falls back to "failed".
    EXPECT_STREQ(kirvane_tool::FailureCode(Failure::CannotOpen, ENOENT), "not_found");
    EXPECT_STREQ(kirvane_tool::FailureCode(Failure::CannotOpen, EACCES), "permission");
    EXPECT_STREQ(kirvane_tool::FailureCode(Failure::CannotOpen, EPERM), "permission");
    EXPECT_STREQ(kirvane_tool::FailureCode(Failure::CannotOpen, EBUSY), "busy");
    EXPECT_STREQ(kirvane_tool::FailureCode(Failure::CannotOpen, EIO), "failed");
    // The text looked up begins with the known name "closed", so a lookup that compared prefixes
    // would fail here.
    Failure unknown = Failure::Stalled;
    EXPECT_FALSE(kirvane_tool::FailureNamed("closed_by_user", unknown));
}

TEST(Failures, EachIsToldInTheCallersWordsOrOnItsOwn)
{
    // The phrase in what is a bare verb phrase, because it is set after "to" or "could not":
    // "halt" gives "could not halt". An empty one selects the general wording. Closed reads like
    // Disconnected and drops the phrase.
    const struct {
        Failure failure;
        const char* what;
        const char* message;
    } cases[] = {
        {Failure::Disconnected, "", "the unit disconnected (/dev/ttyS9)"},
        {Failure::Closed, "halt", "the unit disconnected (/dev/ttyS9)"},
        {Failure::NoReply, "",
         "no reply from the unit on /dev/ttyS9 at 9600 baud (check the baud rate, the power and the cable)"},
        {Failure::NoReply, "halt",
         "no reply from the unit on /dev/ttyS9 at 9600 baud to halt (check the baud rate, the power and the cable)"},
        {Failure::Garbled, "", "the unit's answer made no sense (/dev/ttyS9): check the baud rate and the cable"},
        {Failure::Refused, "", "the unit refused the command"},
        {Failure::Refused, "move pan to 5°", "the unit refused to move pan to 5°"},
        {Failure::Stalled, "", "an axis stalled: it came no closer to its target for 3 s"},
        {Failure::TimedOut, "", "the command failed"},
        {Failure::TimedOut, "halt", "could not halt"},
    };
    for (const auto& each : cases)
        EXPECT_EQ(kirvane_tool::FailureMessage(each.failure, "/dev/ttyS9", 9600, each.what), each.message);
    EXPECT_TRUE(kirvane_tool::IsLineFailure(Failure::Garbled));
    EXPECT_FALSE(kirvane_tool::IsLineFailure(Failure::Refused));
}

TEST(Addresses, HostAndPortSplitAtTheLastColon)
{
    // Brackets keep the colons of ::1 apart from the port and do not stay in the host. Port 0 is
    // accepted and 65535 is the top. "0000080" is rejected although its value is 80, so the number
    // alone does not decide.
    const struct {
        const char* text;
        bool valid;
        const char* host;
        unsigned short port;
    } cases[] = {
        {"127.0.0.1:7420", true, "127.0.0.1", 7420},
        {"[::1]:7420", true, "::1", 7420},
        {"localhost:0", true, "localhost", 0},
        {"host:65535", true, "host", 65535},
        {"host:65536", false, "", 0},
        {"host:", false, "", 0},
        {":7420", false, "", 0},
        {"[]:7420", false, "", 0},
        {"7420", false, "", 0},
        {"host:74x0", false, "", 0},
        {"host:+80", false, "", 0},
        {"host:0000080", false, "", 0},
    };
    for (const auto& each : cases) {
        kirvane_tool::HostPort address;
        ASSERT_EQ(kirvane_tool::ParseHostPort(each.text, address), each.valid) << each.text;
        if (each.valid) {
            EXPECT_EQ(address.host, each.host);
            EXPECT_EQ(address.port, each.port);
        }
    }
}

TEST(Names, AxesUnitsAndPresets)
{
    // The element type is deduced from the first entry, which is why it alone spells out
    // std::pair. Case matters: "Pan" gives NUL, as unknown and empty texts do.
    for (const auto& [text, axis] :
         {std::pair{"pan", 'p'}, {"p", 'p'}, {"tilt", 't'}, {"t", 't'}, {"Pan", '\0'}, {"x", '\0'}, {"", '\0'}})
        EXPECT_EQ(kirvane_tool::AxisLetter(text), axis) << text;
    EXPECT_STREQ(kirvane_tool::AxisName('t'), "tilt");
    EXPECT_STREQ(kirvane_tool::AxisName('p'), "pan");

    for (const char* name : {"a", "front-door_2.v1", "Z9"})
        EXPECT_TRUE(kirvane_tool::ValidName(name)) << name;
    // The length limit lies between these 65 characters and the 64 accepted below. A dot is
    // refused in front but accepted inside, as in "front-door_2.v1".
    for (const std::string& name : {std::string(), std::string(".hidden"), std::string("a/b"), std::string("a b"),
                                    std::string("caf\xc3\xa9"), std::string(65, 'a')})
        EXPECT_FALSE(kirvane_tool::ValidName(name)) << name;
    EXPECT_TRUE(kirvane_tool::ValidName(std::string(64, 'a')));
}

// Values computed apart from the code (Python's math): the centre, the
// edges and corners, a point between and the pixels that name them.
TEST(CameraGeometry, TurnToCentreAndPixelOffsets)
{
    // Offsets run from -1 to 1, fields of view are full angles in degrees, and turns are in
    // radians. Each axis follows atan(offset * tan(fov / 2)): 0.5 across 90 degrees gives
    // atan(0.5) = 0.4636, more than half of the edge's 0.7854, so scaling the edge angle would
    // fail here.
    const struct {
        kirvane_tool::ImageOffset offset;
        kirvane_tool::FieldOfView fov;
        double pan;
        double tilt;
    } turns[] = {
        {{0, 0}, {90, 60}, 0, 0},
        {{1, 1}, {90, 60}, 0.7853981633974483, 0.5235987755982988},
        {{-1, -1}, {90, 60}, -0.7853981633974483, -0.5235987755982988},
        {{0.5, -0.5}, {90, 60}, 0.4636476090008061, -0.28103490150281357},
        {{0.25, -1}, {62, 35}, 0.1491003612652332, -0.30543261909900765},
    };
    for (const auto& each : turns) {
        const auto turn = kirvane_tool::TurnToCentre(each.offset, each.fov);
        EXPECT_NEAR(turn.pan, each.pan, 1e-12) << each.offset.x << "," << each.offset.y;
        EXPECT_NEAR(turn.tilt, each.tilt, 1e-12) << each.offset.x << "," << each.offset.y;
    }
    // Pixel rows count downwards while y points up, hence the opposite signs: 480 of 640 gives 2 *
    // 480 / 640 - 1 = 0.5, and 120 of 480 gives 1 - 2 * 120 / 480 = 0.5.
    const struct {
        double u, v;
        double x, y;
    } pixels[] = {
        {0, 0, -1, 1}, {640, 0, 1, 1}, {0, 480, -1, -1}, {640, 480, 1, -1}, {320, 240, 0, 0}, {480, 120, 0.5, 0.5},
    };
    for (const auto& each : pixels) {
        const auto offset = kirvane_tool::OffsetOfPixel(each.u, each.v, 640, 480);
        EXPECT_DOUBLE_EQ(offset.x, each.x) << each.u << "," << each.v;
        EXPECT_DOUBLE_EQ(offset.y, each.y) << each.u << "," << each.v;
    }
}

}  // namespace
