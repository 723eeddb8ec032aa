// SPDX-License-Identifier: MIT
// Position, speed and mode commands: conversion, range checks, sends,
// verdicts, and waiting for arrival.
#include "fake_unit.hpp"
#include "round_unit_fixture.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using kirvane_test::CapturedStderr;
using kirvane_test::Reply;

namespace {

using MotionTest = kirvane_test::RoundUnitTest;

// One row of either table: the call to make, the result it must return, the exact bytes the unit
// must then have received and the exact text on stderr. An empty string in the last two means
// nothing at all.
struct CommandCase {
    const char* name;
    std::function<bool(Kirvane::Kirvane&)> command;
    bool accepted;
    const char* sent;
    const char* printed;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter. Without it
// a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CommandCase& commandCase, std::ostream* out)
{
    *out << commandCase.name;
}

constexpr float Nan = std::numeric_limits<float>::quiet_NaN();
constexpr float Infinity = std::numeric_limits<float>::infinity();

const CommandCase RangeCases[] = {
    {"PanMaximumIsAccepted", [](auto& c) { return c.SetPosition('p', 3.0001f, false); }, true, "pp3000 ", ""},
    {"TiltMinimumIsAccepted", [](auto& c) { return c.SetPosition('t', -900.0f, false); }, true, "tp-900 ", ""},
    {"StepsAreTruncatedNotRounded", [](auto& c) { return c.SetPosition('p', 0.5f, false); }, true, "pp499 ", ""},
    {"NegativeTruncatesTowardZero", [](auto& c) { return c.SetPosition('t', -899.9f, false); }, true, "tp-899 ", ""},
    {"OtherLetterUsesPanLimits", [](auto& c) { return c.SetPosition('x', 3.0001f, false); }, true, "xp3000 ", ""},
    {"OneStepAboveMaximum", [](auto& c) { return c.SetPosition('t', 601.0f, false); }, false, "",
     "Pan Tilt Value out of Range: t 601.000000(601) (-900-600)\n"},
    {"NotANumber", [](auto& c) { return c.SetPosition('p', Nan, false); }, false, "",
     "Pan Tilt Value out of Range: p nan(-2147483648) (-3000-3000)\n"},
    {"Infinite", [](auto& c) { return c.SetPosition('t', -Infinity, false); }, false, "",
     "Pan Tilt Value out of Range: t -inf(-2147483648) (-900-600)\n"},
    {"QuotientBeyond32Bits", [](auto& c) { return c.SetPosition('t', 3e9f, false); }, false, "",
     "Pan Tilt Value out of Range: t 3000000000.000000(-2147483648) (-900-600)\n"},
    {"NegativeSpeedKeepsItsSign", [](auto& c) { return c.SetSpeed('t', -100.0f); }, true, "ts-100 ", ""},
    {"SpeedAtMaximum", [](auto& c) { return c.SetSpeed('p', 2.9f); }, true, "ps2900 ", ""},
    {"SpeedZeroBelowMinimum", [](auto& c) { return c.SetSpeed('p', 0.0f); }, false, "",
     "Pan Tilt Speed Value out of Range: p 0.000000(0) (10-2900)\n"},
    {"SpeedMagnitudeAboveMaximum", [](auto& c) { return c.SetSpeed('t', -2901.0f); }, false, "",
     "Pan Tilt Speed Value out of Range: t -2901.000000(-2901) (10-2900)\n"},
    {"SpeedLowestInteger", [](auto& c) { return c.SetSpeed('t', -2147483648.0f); }, false, "",
     "Pan Tilt Speed Value out of Range: t -2147483648.000000(-2147483648) (10-2900)\n"},
    {"SpeedNotANumber", [](auto& c) { return c.SetSpeed('t', Nan); }, false, "",
     "Pan Tilt Speed Value out of Range: t nan(-2147483648) (10-2900)\n"},
    {"ModeLetterSentUnchecked", [](auto& c) { return c.SetMode('x'); }, true, "cx ", ""},
};

class RangeTest : public MotionTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(RangeTest, ConvertsChecksAndSends)
{
    // Capturing starts after the fixture has set up the controller, so the text compared below
    // belongs to this one command.
    CapturedStderr captured;
    EXPECT_EQ(GetParam().command(*controller), GetParam().accepted);
    EXPECT_EQ(captured.Text(), GetParam().printed);
    if (*GetParam().sent == '\0')
        usleep(20000);  // a wrong send would have arrived by now
    EXPECT_EQ(unit.Received(), GetParam().sent);
}

// The row names become test names, so they must be unique within the table and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Commands, RangeTest, ::testing::ValuesIn(RangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The values lie within the limits, so each command is really sent and the unit's reply alone
// decides. The test expects false directly and does not read the accepted field.
const CommandCase RefusedCases[] = {
    {"Position", [](auto& c) { return c.SetPosition('p', 0.1f, false); }, false, "pp100 ",
     "Error setting pan-tilt pos\n"},
    {"Speed", [](auto& c) { return c.SetSpeed('t', 20.0f); }, false, "ts20 ", "Error setting pan-tilt speed\n"},
    {"Mode", [](auto& c) { return c.SetMode('v'); }, false, "cv ", "Error setting pan-tilt move mode\n"},
};

class RefusedTest : public MotionTest, public ::testing::WithParamInterface<CommandCase> {};

// A line that starts with "!" fails the command with that command's own message. It is an answer
// and not a fault of the line, so the controller has to stay open.
TEST_P(RefusedTest, ReportsTheUnitsVerdict)
{
    answer = [](const std::string&) { return Reply("! refused\n"); };
    CapturedStderr captured;
    EXPECT_FALSE(GetParam().command(*controller));
    EXPECT_EQ(captured.Text(), GetParam().printed);
    EXPECT_EQ(unit.Received(), GetParam().sent);
    EXPECT_TRUE(controller->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedTest, ::testing::ValuesIn(RefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MotionTest, BareStarAcceptsACommand)
{
    answer = [](const std::string&) { return Reply("*\n"); };
    EXPECT_TRUE(controller->SetMode('i'));
}

// Positions approach the target and overshoot it before settling: arrival is
// the commanded step exactly, polled back to back.
TEST_F(MotionTest, BlockingPositionWaitsForTheCommandedStep)
{
    // The responder is stored in the fixture and outlives this test's local variables, so it
    // shares ownership of the counter instead of referring to it.
    auto polls = std::make_shared<std::atomic<int>>(0);
    answer = [polls](const std::string& command) -> Reply {
        // The bare letters are the position query. The command itself arrives as "tp100", gets a
        // plain acceptance and does not count as a poll.
        if (command != "tp")
            return Reply("*\n");
        static const char* const reported[] = {"* 0\n", "* 40\n", "* 90\n", "* 101\n", "* 100\n"};
        const int poll = (*polls)++;
        // Polls 0 to 4 report 0, 40, 90, 101 and 100, and later ones would repeat 100. A wait that
        // ended on reaching or passing the target would stop at 101, one poll too early.
        return Reply(reported[poll < 4 ? poll : 4]);
    };
    CapturedStderr captured;
    // The target is the truncated step: 100.7 is sent as 100, and 100 is what the polls must
    // report.
    EXPECT_TRUE(controller->SetPosition('t', 100.7f, true));
    EXPECT_EQ(captured.Text(), "");
    // One command and exactly five polls: the first report of 100 ends the wait, with no further
    // query to confirm it.
    EXPECT_EQ(unit.Received(), "tp100 tp tp tp tp tp ");
}

TEST_F(MotionTest, BlockingPositionGivesUpOnAStalledAxis)
{
    // The axis reports step 12 at each poll and so never gets to its target, which for 1.0 is step
    // 999.
    answer = [](const std::string& command) { return Reply(command == "pp" ? "* 12\n" : "*\n"); };
    CapturedStderr captured;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller->SetPosition('p', 1.0f, true));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt pos\n");
    // The lower bound shows that the whole stall window was waited out. The upper one leaves five
    // seconds of slack for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(Kirvane::StallWindowMs));
    EXPECT_LT(took, std::chrono::milliseconds(Kirvane::StallWindowMs + 5000));
    EXPECT_TRUE(controller->IsOpen());
}

// A refused poll ends the wait at once, without a retry and without waiting for the stall window:
// one command and one poll are all that is sent. The message is the position query's own, where a
// stalled axis prints the one for setting a position.
TEST_F(MotionTest, BlockingPositionStopsAtAFailedPoll)
{
    answer = [](const std::string& command) { return Reply(command == "pp" ? "!\n" : "*\n"); };
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetPosition('p', 1.0f, true));
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
    EXPECT_EQ(unit.Received(), "pp999 pp ");
}

}  // namespace
