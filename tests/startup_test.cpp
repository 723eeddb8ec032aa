// SPDX-License-Identifier: MIT
// Start-up: the sends, the flushes, calibration, plausibility and the reset.
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <gtest/gtest.h>
#include <string>

using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::FromTable;
using kirvane_test::Reply;
using kirvane_test::StartUpSends;
using kirvane_test::WithCalibration;

namespace {

// The ten queries of one calibration pass, in the order the unit must receive them: two
// resolutions, then eight limits. Tests append it after " r " to show that a whole second pass
// followed the reset.
const std::string CalibrationSends = "tr pr pn px tn tx pl pu tl tu ";
const std::string ResetLines = "Error Resetting Pan Tilt unit\nStopping access to pan-tilt unit\n";

// What one construction left behind: `printed`, `open` and `took` are taken before the disconnect,
// `received` once the unit has stopped.
struct StartUp {
    std::string received;
    std::string printed;
    bool open;
    std::chrono::steady_clock::duration took;
};

// The unit must be serving before the controller is built, because the constructor itself does the
// whole start-up exchange and `took` times nothing else. Text and open state are read before
// Disconnect(), so closing the port cannot alter them.
StartUp RunStartUp(kirvane_test::Responder responder, int rate = 38400)
{
    FakeUnit unit;
    unit.Serve(std::move(responder));
    CapturedStderr captured;
    const auto start = std::chrono::steady_clock::now();
    Kirvane::Kirvane controller(unit.Path().c_str(), rate);
    const auto took = std::chrono::steady_clock::now() - start;
    StartUp result{"", captured.Text(), controller.IsOpen(), took};
    controller.Disconnect();
    unit.Stop();
    // Read after Stop(), so the string covers the whole session and tests can compare it exactly;
    // a stray or repeated command fails them.
    result.received = unit.Received();
    return result;
}

// Answers the first calibration pass from `first`, and every query after the
// reset acknowledgement from `second`.
kirvane_test::Responder ResettingUnit(std::map<std::string, std::string> first,
                                      std::map<std::string, std::string> second,
                                      std::string acknowledgement = "!T!T!P!P*done\n")
{
    // Shared rather than held by value, so that every copy of the returned responder sees the same
    // reset.
    auto reset = std::make_shared<std::atomic<bool>>(false);
    return [=](const std::string& command) -> Reply {
        if (command == "r") {
            *reset = true;
            return Reply::After(std::chrono::milliseconds(50), acknowledgement);
        }
        // The table switches as soon as "r" arrives, not when its delayed acknowledgement goes
        // out. A command in neither table gets an empty Reply, which is silence.
        const auto& table = *reset ? second : first;
        const auto found = table.find(command);
        return found == table.end() ? Reply() : Reply(found->second);
    };
}

TEST(StartUp, HealthyUnitIsNeverReset)
{
    const StartUp run = RunStartUp(FromTable(WithCalibration({})));
    EXPECT_TRUE(run.open);
    EXPECT_EQ(run.received, StartUpSends);
    EXPECT_EQ(run.printed, "");
}

// A unit still in its long form answers the start-up sends, some of them
// late; all of that is flushed and never taken for calibration. Signals
// through the pauses must not shorten them.
TEST(StartUp, AnswersToTheStartUpSendsAreFlushedEvenUnderSignals)
{
    auto replies = WithCalibration({});
    kirvane_test::Responder chatty = [replies](const std::string& command) -> Reply {
        if (command.empty())
            return Reply("* 0 nothing to do\n");
        if (command == "ft" || command == "ed")
            return Reply::After(std::chrono::milliseconds(40), "* 0 terse mode\n");
        if (command == "ci")
            return Reply::After(std::chrono::milliseconds(60), "* 0 immediate mode\n");
        // at() throws on a command outside the table, so the start-up sends have to be answered
        // above.
        return Reply(replies.at(command));
    };
    kirvane_test::SignalStorm storm(std::chrono::microseconds(400));
    const StartUp run = RunStartUp(chatty);
    EXPECT_TRUE(run.open);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.received, StartUpSends);
    EXPECT_GE(run.took, std::chrono::milliseconds(300));
}

// "* -1" is a valid minimum although GetLimit also returns -1 on failure, so only the refused "pu"
// prints a line. Neither reply makes the calibration implausible.
TEST(StartUp, RefusedLimitAloneDoesNotReset)
{
    const StartUp run = RunStartUp(FromTable(WithCalibration({{"pu", "! no\n"}, {"tn", "* -1\n"}})));
    EXPECT_TRUE(run.open);
    EXPECT_EQ(run.received, StartUpSends);
    EXPECT_EQ(run.printed, "Error getting pan-tilt limit\n");
}

struct ImplausibleCase {
    const char* name;
    const char* command;
    const char* reply;
    // Empty where the reply reads as a number and only its value is implausible.
    const char* printed;  // by the first pass
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImplausibleCase.
void PrintTo(const ImplausibleCase& param, std::ostream* out)
{
    *out << param.name;
}

class Implausible : public ::testing::TestWithParam<ImplausibleCase> {};

// Only the first pass has the bad reply. The exact match on `received` allows a single "r", and
// the "done" after the acknowledgement's star must not be taken for the answer to "tr".
TEST_P(Implausible, ResetsOnceThenCalibratesAgain)
{
    const ImplausibleCase& param = GetParam();
    const StartUp run = RunStartUp(ResettingUnit(WithCalibration({{param.command, param.reply}}), WithCalibration({})));
    EXPECT_TRUE(run.open);
    EXPECT_EQ(run.received, std::string(StartUpSends) + " r " + CalibrationSends);
    EXPECT_EQ(run.printed, param.printed);
}

// Zero and negative values parse, so they reset silently, "* 0x0" included; nan, inf and a refusal
// count as failed queries and print a line first.
INSTANTIATE_TEST_SUITE_P(
    Calibrations, Implausible,
    ::testing::Values(ImplausibleCase{"PanMinimumZero", "pn", "* 0\n", ""},
                      ImplausibleCase{"TiltMaximumZero", "tx", "* 0x0\n", ""},
                      ImplausibleCase{"ResolutionZero", "pr", "* 0\n", ""},
                      ImplausibleCase{"ResolutionNegative", "tr", "* -5\n", ""},
                      ImplausibleCase{"ResolutionNotANumber", "pr", "* nan\n", "Error getting pan-tilt res\n"},
                      ImplausibleCase{"ResolutionInfinite", "tr", "* inf\n", "Error getting pan-tilt res\n"},
                      ImplausibleCase{"ResolutionRefused", "pr", "!\n", "Error getting pan-tilt res\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the index of the acknowledgement byte to spoil: 8 turns "!T!T!P!P*" into
// "!T!T!P!P?".
class WrongAcknowledgement : public ::testing::TestWithParam<int> {};

TEST_P(WrongAcknowledgement, PrintsTheResetLinesOnceAndCloses)
{
    std::string acknowledgement = "!T!T!P!P*\n";
    acknowledgement[static_cast<size_t>(GetParam())] = '?';
    const auto implausible = WithCalibration({{"px", "* 0\n"}});
    const StartUp run = RunStartUp(ResettingUnit(implausible, WithCalibration({}), acknowledgement));
    EXPECT_FALSE(run.open);
    EXPECT_EQ(run.printed, ResetLines);
    // Ends at the reset: no second pass is tried, though the unit would now answer it plausibly.
    EXPECT_EQ(run.received, std::string(StartUpSends) + " r ");
}

// Range excludes its end, so indexes 0 to 8 are spoiled and the newline at 9 stays.
INSTANTIATE_TEST_SUITE_P(EachByte, WrongAcknowledgement, ::testing::Range(0, 9));

// A second implausible pass closes the port instead of resetting again, hence one "r" in
// `received`.
TEST(StartUp, StillImplausibleAfterTheResetCloses)
{
    const auto implausible = WithCalibration({{"tn", "* 0\n"}});
    const StartUp run = RunStartUp(ResettingUnit(implausible, implausible));
    EXPECT_FALSE(run.open);
    EXPECT_EQ(run.received, std::string(StartUpSends) + " r " + CalibrationSends);
    EXPECT_EQ(run.printed,
              "Error getting pan-tilt resolution...is the serial port correct?\nStopping access to pan-tilt unit\n");
}

TEST(StartUp, AcknowledgementCutShortByAHangUpEndsAtOnce)
{
    kirvane_test::Responder responder = [](const std::string& command) -> Reply {
        if (command == "r")
            return Reply::HangUp("!T!T");  // unplugged half-way
        // A zero resolution is what makes the controller send "r" at all.
        if (command == "tr")
            return Reply("* 0\n");
        return FromTable(WithCalibration({}))(command);
    };
    const StartUp run = RunStartUp(responder);
    EXPECT_FALSE(run.open);
    EXPECT_EQ(run.printed, ResetLines);
    EXPECT_LT(run.took, std::chrono::seconds(5));
}

TEST(StartUp, PortLostInTheFirstPassReachesTheResetClosed)
{
    const StartUp run = RunStartUp([](const std::string& command) -> Reply {
        if (command == "tr")
            return Reply::HangUp();
        return FromTable(WithCalibration({}))(command);
    });
    EXPECT_FALSE(run.open);
    // The first line is "tr" losing its answer; the next two are "pr" failing to write, which
    // closes the port. The eight limit queries then print nothing, and the reset fails on the
    // closed port.
    EXPECT_EQ(run.printed, "Error getting pan-tilt res\nError writing to Pan Tilt Unit, disabling\n"
                           "Error getting pan-tilt res\n" +
                               ResetLines);
}

// Nothing ever answers: every query times out, the reset gets one reply
// time-out, and construction ends closed within the documented worst case.
TEST(StartUp, SilentUnitEndsClosedInBoundedTime)
{
    const StartUp run = RunStartUp([](const std::string&) { return Reply(); }, 9600);
    EXPECT_FALSE(run.open);
    EXPECT_EQ(run.received, std::string(StartUpSends) + " r ");
    std::string expected = "Error getting pan-tilt res\nError getting pan-tilt res\n";
    // One line for each limit query, pn to tu; the two resolution queries gave the lines above.
    for (int i = 0; i < 8; ++i)
        expected += "Error getting pan-tilt limit\n";
    EXPECT_EQ(run.printed, expected + ResetLines);
    // 300 ms of start-up pauses, eleven waits of 533 ms (ten queries and the acknowledgement) and
    // 2000 ms of slack: 8163 ms.
    EXPECT_LT(run.took, std::chrono::milliseconds(300 + 11 * 533 + 2000));
}

}  // namespace
