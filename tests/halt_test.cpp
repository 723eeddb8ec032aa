// SPDX-License-Identifier: MIT
// Stopping the head, both speeds in one write, and the pace of waiting.
#include "fake_unit.hpp"
#include "round_unit_fixture.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// --- halting a moving head ---

constexpr int StepsPerSecond = 1000;

kirvane_sim::Settings Travelling()
{
    kirvane_sim::Settings settings = kirvane_test::QuickSettings();
    settings.pan.speed = StepsPerSecond;
    settings.tilt.speed = StepsPerSecond;
    return settings;
}

// Where the head is, in steps, once it has had time to settle.
std::pair<int, int> SettledAt(kirvane_sim::SimulatedUnit& unit)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {unit.Position('p'), unit.Position('t')};
}

enum class Mode { Position, Velocity };

class HaltTest : public ::testing::TestWithParam<Mode> {};

// The head stops near where the call found it and stays there; the targets
// are forgotten, so a wait returns at once.
TEST_P(HaltTest, StopsBothAxesWhereTheyAreAndHolds)
{
    kirvane_sim::SimulatedUnit unit(Travelling());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float pan = controller.GetResolution('p');
    const float tilt = controller.GetResolution('t');
    if (GetParam() == Mode::Position) {
        ASSERT_TRUE(controller.SetPositions(2500 * pan, -800 * tilt, false));
    } else {
        ASSERT_TRUE(controller.SetMode('v'));
        ASSERT_TRUE(controller.SetSpeeds(800 * pan, -800 * tilt));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int panBefore = unit.Position('p');
    const int tiltBefore = unit.Position('t');
    ASSERT_NE(panBefore, 0) << "the head should be on its way";
    const auto start = Clock::now();
    ASSERT_TRUE(controller.Halt());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(controller.LastFailure(), Kirvane::Failure::None);
    const auto [panAfter, tiltAfter] = SettledAt(unit);
    // As the header says: at most the speed times the call's duration away.
    const int allowed = static_cast<int>(StepsPerSecond * took) + 2;
    EXPECT_LE(std::abs(panAfter - panBefore), allowed);
    EXPECT_LE(std::abs(tiltAfter - tiltBefore), allowed);
    EXPECT_EQ(SettledAt(unit), std::make_pair(panAfter, tiltAfter)) << "the head must hold";
    EXPECT_EQ(controller.GetMode(), 'i');
    EXPECT_TRUE(controller.WaitForArrival(0));
}

INSTANTIATE_TEST_SUITE_P(Modes, HaltTest, ::testing::Values(Mode::Position, Mode::Velocity),
                         [](const auto& info) { return info.param == Mode::Position ? "Position" : "Velocity"; });

using HaltOnFake = kirvane_test::RoundUnitTest;

// Two round trips: both positions, then position mode and those positions.
TEST_F(HaltOnFake, QueriesThenHoldsInOneWriteEach)
{
    answer = [](const std::string& command) -> Reply {
        if (command == "pp")
            return Reply("* 1234\n");
        if (command == "tp")
            return Reply("* -56\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    EXPECT_TRUE(controller->Halt());
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(unit.ReceivedChunks(), (std::vector<std::string>{"pp tp ", "ci pp1234 tp-56 "}));
}

// A head reported beyond the calibrated range is held at its edge: a value
// out of range never reaches the unit.
TEST_F(HaltOnFake, HoldsInsideTheCalibratedRange)
{
    answer = [](const std::string& command) -> Reply {
        if (command == "pp")
            return Reply("* 3500\n");
        if (command == "tp")
            return Reply("* -2000\n");
        return Reply("*\n");
    };
    EXPECT_TRUE(controller->Halt());
    EXPECT_EQ(unit.ReceivedChunks().back(), "ci pp3000 tp-900 ");
}

TEST_F(HaltOnFake, AFailedQueryIsTriedOnceMore)
{
    auto queries = std::make_shared<std::atomic<int>>(0);
    answer = [queries](const std::string& command) -> Reply {
        if (command == "pp")
            return ++*queries == 1 ? Reply("! busy\n") : Reply("* 10\n");
        if (command == "tp")
            return Reply("* 20\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    EXPECT_TRUE(controller->Halt());
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(unit.ReceivedChunks().back(), "ci pp10 tp20 ");
}

TEST_F(HaltOnFake, PositionsNeverReadSendNoTarget)
{
    answer = [](const std::string& command) -> Reply { return command == "tp" ? Reply("* 20\n") : Reply("! busy\n"); };
    CapturedStderr captured;
    EXPECT_FALSE(controller->Halt());
    EXPECT_EQ(controller->LastFailure(), Kirvane::Failure::Refused);
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
    EXPECT_EQ(unit.ReceivedChunks(), (std::vector<std::string>{"pp tp ", "pp tp "}));
}

// --- both speeds at once ---

using SpeedsTest = kirvane_test::RoundUnitTest;

TEST_F(SpeedsTest, BothInOneWrite)
{
    CapturedStderr captured;
    EXPECT_TRUE(controller->SetSpeeds(-0.5005f, 20.5f));
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(unit.ReceivedChunks(), std::vector<std::string>{"ps-500 ts20 "});
}

TEST_F(SpeedsTest, OneAxisOutOfRangeSendsNothing)
{
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetSpeeds(0.5f, 5000.0f));
    EXPECT_EQ(controller->LastFailure(), Kirvane::Failure::OutOfRange);
    EXPECT_EQ(captured.Text(), "Pan Tilt Speed Value out of Range: t 5000.000000(5000) (10-2900)\n");
    usleep(20000);
    EXPECT_EQ(unit.Received(), "");
}

// The unit loses the pan acknowledgement: that call fails, and the next
// exchange reads its own reply, not the late tilt one.
TEST_F(SpeedsTest, AReplyLostInThePairCostsThatCallAlone)
{
    auto pairs = std::make_shared<std::atomic<int>>(0);
    answer = [pairs](const std::string& command) -> Reply {
        if (command.rfind("ps", 0) == 0)
            return ++*pairs == 1 ? Reply() : Reply("*\n");
        if (command == "tp")
            return Reply("* 77\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetSpeeds(0.1f, 100.0f));
    EXPECT_EQ(controller->LastFailure(), Kirvane::Failure::NoReply);
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt speed\n");
    EXPECT_FLOAT_EQ(controller->GetPosition('t'), 77.0f);
    EXPECT_TRUE(controller->SetSpeeds(0.2f, 200.0f));
}

// --- the pace of waiting ---

// On a line that answers at once, a blocking move polls no faster than one
// round every PollPeriodMs.
TEST(PollRate, BlockingMoveLeavesTheLineMostlyFree)
{
    kirvane_sim::SimulatedUnit unit(Travelling());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const long before = unit.CommandsServed();
    const auto start = Clock::now();
    ASSERT_TRUE(
        controller.SetPositions(600.5f * controller.GetResolution('p'), -600.5f * controller.GetResolution('t'), true));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double roundsPerSecond = (unit.CommandsServed() - before - 2) / 2.0 / seconds;
    EXPECT_GE(seconds, 0.5);
    EXPECT_LE(roundsPerSecond, 1000.0 / Kirvane::PollPeriodMs + 5);
    EXPECT_EQ(unit.Position('p'), 600);
    EXPECT_EQ(unit.Position('t'), -600);
}

}  // namespace
