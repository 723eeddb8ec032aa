// SPDX-License-Identifier: MIT
// Both axes at once: pointing, reading and waiting for the head with two
// replies in flight, and failure lines delivered to the host.
#include "fake_unit.hpp"
#include "round_unit_fixture.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

using TwoAxisTest = kirvane_test::RoundUnitTest;

// The fake's pan step is 0.001 and its tilt step 1. Positions are divided by the step and cut
// toward zero, so 100.7 becomes 100, and -1.5 becomes -1499 because the float quotient falls just
// short of 1500. Both commands must arrive as a single chunk.
TEST_F(TwoAxisTest, BothInRangeGoOutInOneWrite)
{
    CapturedStderr captured;
    EXPECT_TRUE(controller->SetPositions(-1.5f, 100.7f, false));
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(unit.ReceivedChunks(), std::vector<std::string>{"pp-1499 tp100 "});
}

struct OutOfRange {
    const char* name;
    float pan, tilt;
    // The whole expected stderr text, compared exactly. When both axes are out of range it holds
    // two lines, pan first.
    const char* printed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const OutOfRange& param, std::ostream* out)
{
    *out << param.name;
}

class OutOfRangeTest : public TwoAxisTest, public ::testing::WithParamInterface<OutOfRange> {};

// Both axes are checked before anything is written, so one bad axis also holds back the good one.
// In the Tilt case pan 0 is fine, yet no pan command goes out.
TEST_P(OutOfRangeTest, PrintsEachAxisRangeAndSendsNothing)
{
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetPositions(GetParam().pan, GetParam().tilt, true));
    EXPECT_EQ(captured.Text(), GetParam().printed);
    // Gives a wrongly sent command time to reach the fake; checking at once could pass simply
    // because the bytes had not arrived yet.
    usleep(20000);
    EXPECT_EQ(unit.Received(), "");
}

INSTANTIATE_TEST_SUITE_P(Axes, OutOfRangeTest,
                         ::testing::Values(OutOfRange{"Pan", 3.5f, 0.0f,
                                                      "Pan Tilt Value out of Range: p 3.500000(3499) (-3000-3000)\n"},
                                           OutOfRange{"Tilt", 0.0f, -901.0f,
                                                      "Pan Tilt Value out of Range: t -901.000000(-901) (-900-600)\n"},
                                           OutOfRange{"Both", -4.0f, 601.0f,
                                                      "Pan Tilt Value out of Range: p -4.000000(-3999) (-3000-3000)\n"
                                                      "Pan Tilt Value out of Range: t 601.000000(601) (-900-600)\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoAxisTest, ARefusedAxisFailsAloneAndTheOtherIsTracked)
{
    // A bare "pp" is a position query, while "pp250" is a move and falls through to the plain "*"
    // success. The reply 250 equals the pan target, 0.2505 / 0.001 cut to 250, so the first poll
    // already finds pan arrived.
    answer = [](const std::string& command) -> Reply {
        if (command == "tp5")
            return Reply("! Maximum allowable Tilt position is 4\n");
        if (command == "pp")
            return Reply("* 250\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetPositions(0.2505f, 5.0f, true));
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt pos\n");
    // Only pan has a target the unit took: waiting polls pan alone.
    unit.ClearReceived();
    // -1 sets no time limit. Had the refused tilt target been kept, this would also poll "tp" and
    // the exact match below would fail.
    EXPECT_TRUE(controller->WaitForArrival(-1));
    EXPECT_EQ(unit.Received(), "pp ");
}

TEST_F(TwoAxisTest, GetPositionsReadsBothInOneRoundTrip)
{
    answer = [](const std::string& command) -> Reply {
        if (command == "pp")
            return Reply("* -1234\n");
        if (command == "tp")
            return Reply("* 56\n");
        return Reply("*\n");
    };
    float pan = 0;
    float tilt = 0;
    EXPECT_TRUE(controller->GetPositions(pan, tilt));
    EXPECT_FLOAT_EQ(pan, -1.234f);
    EXPECT_FLOAT_EQ(tilt, 56.0f);
    // One chunk shows that the tilt query left before pan's reply was read. The replies carry no
    // axis, so they are matched to the queries by order alone.
    EXPECT_EQ(unit.ReceivedChunks(), std::vector<std::string>{"pp tp "});
}

TEST_F(TwoAxisTest, GetPositionsGivesAFailedAxisItsFailureValue)
{
    answer = [](const std::string& command) { return Reply(command == "pp" ? "* 10\n" : "! busy\n"); };
    CapturedStderr captured;
    float pan = 0;
    float tilt = 0;
    EXPECT_FALSE(controller->GetPositions(pan, tilt));
    EXPECT_FLOAT_EQ(pan, 0.01f);
    // -1 is also a valid tilt reading at a step of 1, so a caller must go by the returned bool and
    // not by the value.
    EXPECT_EQ(tilt, -1.0f);
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
}

// A stray refusal ahead of the pair's replies: taken in order, tilt would
// get pan's position. The pair is voided instead, and the next call reads
// its own reply.
TEST_F(TwoAxisTest, ARefusalInThePairVoidsTheRestOfIt)
{
    // An atomic cannot be copied but the stored callable must be, so the lambda holds a shared
    // pointer and its copies share one flag.
    auto stray = std::make_shared<std::atomic<bool>>(true);
    answer = [stray](const std::string& command) -> Reply {
        if (command == "pp")
            return Reply(stray->exchange(false) ? "! stray\n* 10\n" : "* 10\n");
        if (command == "tp")
            return Reply("* 56\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    float pan = 0;
    float tilt = 0;
    EXPECT_FALSE(controller->GetPositions(pan, tilt));
    EXPECT_EQ(pan, -1.0f);
    EXPECT_EQ(tilt, -1.0f);
    EXPECT_EQ(controller->LastFailure(), Kirvane::Failure::Refused);
    // One line for each axis, since the voided tilt counts as failed along with the refused pan.
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\nError getting pan-tilt pos\n");
    // The first call left "* 10" and "* 56" unused. They must not be taken as this call's answers,
    // or the axes would shift by one reply.
    EXPECT_TRUE(controller->GetPositions(pan, tilt));
    EXPECT_FLOAT_EQ(pan, 0.01f);
    EXPECT_FLOAT_EQ(tilt, 56.0f);
}

// The unit answers only one of the pair: that exchange fails, and the next
// reads its own reply, not a late one of the pair.
TEST_F(TwoAxisTest, AReplyLostInThePairCostsThatCallAlone)
{
    auto pairs = std::make_shared<std::atomic<int>>(0);
    answer = [pairs](const std::string& command) -> Reply {
        // Matches pan moves such as "pp100" but not the bare query "pp", so the counter counts
        // moves only.
        if (command.rfind("pp", 0) == 0 && command != "pp")
            return ++*pairs == 1 ? Reply() : Reply("*\n");  // the first pan reply is lost
        if (command == "tp")
            return Reply("* 77\n");
        return Reply("*\n");
    };
    CapturedStderr captured;
    const auto start = Clock::now();
    EXPECT_FALSE(controller->SetPositions(0.1f, 1.0f, false));
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt pos\n");
    // Tilt's late "*" from the failed pair carries no number; reading 77 shows that this query got
    // its own reply.
    EXPECT_FLOAT_EQ(controller->GetPosition('t'), 77.0f);
    EXPECT_TRUE(controller->SetPositions(0.2f, 2.0f, false));
    // Bounds all three calls together, so the one lost reply cannot make the later calls wait out
    // long timeouts as well.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5 * Kirvane::ReplyTimeoutBaseMs));
    EXPECT_TRUE(controller->IsOpen());
}

// After Disconnect each call fails without a line. The outputs start at 0, so finding -1 shows
// that GetPositions writes its failure value even with the port closed.
TEST_F(TwoAxisTest, ClosedControllerIsSilent)
{
    controller->Disconnect();
    CapturedStderr captured;
    float pan = 0;
    float tilt = 0;
    EXPECT_FALSE(controller->SetPositions(0.0f, 0.0f, true));
    EXPECT_FALSE(controller->GetPositions(pan, tilt));
    EXPECT_EQ(pan, -1.0f);
    EXPECT_EQ(tilt, -1.0f);
    EXPECT_FALSE(controller->WaitForArrival(-1));
    EXPECT_EQ(captured.Text(), "");
}

// --- against the simulated unit, whose axes take time to travel ---

kirvane_sim::Settings Quick()
{
    kirvane_sim::Settings settings;
    settings.resetMs = 20;
    settings.pan.speed = 2000;
    settings.tilt.speed = 2000;
    return settings;
}

TEST(TwoAxisSimulated, BlockingMoveWaitsForBothAxes)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float pan = controller.GetResolution('p');
    const float tilt = controller.GetResolution('t');
    // The extra half step keeps the target clear of a step boundary: 800.5 is cut to 800 even if
    // the float quotient is slightly off, where an exact 800 could land on 799.
    EXPECT_TRUE(controller.SetPositions(800.5f * pan, -400.5f * tilt, true));
    // Asks the simulator itself, right after the call returns, so a move that returned early would
    // show here as a position short of 800.
    EXPECT_EQ(unit.Position('p'), 800);
    EXPECT_EQ(unit.Position('t'), -400);
}

TEST(TwoAxisSimulated, OneAxisStallsWhileTheOtherArrives)
{
    kirvane_sim::Settings settings = Quick();
    settings.faults.stalledAxis = 't';
    kirvane_sim::SimulatedUnit unit(settings);
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    CapturedStderr captured;
    const auto start = Clock::now();
    EXPECT_FALSE(
        controller.SetPositions(300 * controller.GetResolution('p'), 300 * controller.GetResolution('t'), true));
    // The stalled axis must end the blocking move soon after the stall window; the 5 seconds on
    // top leave room for pan's travel and a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Kirvane::StallWindowMs + 5000));
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt pos\n");
    EXPECT_EQ(unit.Position('p'), 300);
    EXPECT_EQ(unit.Position('t'), 0);
}

TEST(TwoAxisSimulated, WaitForArrivalAfterNonBlockingMoves)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float pan = controller.GetResolution('p');
    const float tilt = controller.GetResolution('t');
    EXPECT_TRUE(controller.WaitForArrival(0)) << "nothing commanded yet";

    CapturedStderr captured;
    ASSERT_TRUE(controller.SetPositions(2000 * pan, 500 * tilt, false));  // a second's travel
    const auto start = Clock::now();
    // 50 ms is far less than the second of travel, so the wait runs out. That returns false but is
    // no failure, hence the empty stderr below.
    EXPECT_FALSE(controller.WaitForArrival(50));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(captured.Text(), "");
    EXPECT_TRUE(controller.WaitForArrival(-1));
    EXPECT_EQ(unit.Position('p'), 2000);
    EXPECT_EQ(unit.Position('t'), 500);
    EXPECT_TRUE(controller.WaitForArrival(0)) << "a wait of 0 ms asks once";

    // A single-axis move replaces tilt's target alone. Going from 500 to -100 is 600 steps, about
    // 0.3 seconds, and pan must stay at 2000.
    ASSERT_TRUE(controller.SetPosition('t', -100 * tilt, false));
    EXPECT_TRUE(controller.WaitForArrival(5000));
    EXPECT_EQ(unit.Position('t'), -100);
    EXPECT_EQ(unit.Position('p'), 2000);
}

// A host that waits in short slices, doing other work between them, still
// learns of a stall: the approach carries over from one wait to the next.
TEST(TwoAxisSimulated, WaitingInSlicesStillSeesAStall)
{
    kirvane_sim::Settings settings = Quick();
    settings.faults.stalledAxis = 'p';
    kirvane_sim::SimulatedUnit unit(settings);
    std::vector<std::string> lines;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the context argument. It is declared before the controller and therefore outlives
    // it.
    auto collect = [](void* context, const char* line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400, collect, &lines);
    ASSERT_TRUE(controller.IsOpen());
    ASSERT_TRUE(
        controller.SetPositions(500 * controller.GetResolution('p'), 100 * controller.GetResolution('t'), false));
    const auto start = Clock::now();
    int slices = 0;
    // Ends at the first failure line. The 10 second cap keeps the test from hanging if the stall
    // is never reported.
    while (lines.empty() && Clock::now() - start < std::chrono::seconds(10)) {
        // False both when a slice runs out and when the stall is found, so only the line in the
        // sink tells the two apart.
        EXPECT_FALSE(controller.WaitForArrival(100));
        ++slices;
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(lines, std::vector<std::string>{"Error setting pan-tilt pos\n"});
    // With slices of 100 ms, more than ten of them shows that the stall was built up over many
    // waits and not seen within one.
    EXPECT_GT(slices, 10);
    EXPECT_GE(took, std::chrono::milliseconds(Kirvane::StallWindowMs));
    EXPECT_LT(took, std::chrono::milliseconds(Kirvane::StallWindowMs + 2000));
    EXPECT_EQ(unit.Position('t'), 100);
}

TEST(TwoAxisSimulated, SignalStormNeverFailsABlockingMove)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    kirvane_test::SignalStorm storm(std::chrono::microseconds(250));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float pan = controller.GetResolution('p');
    const float tilt = controller.GetResolution('t');
    int failures = 0;
    for (int i = 0; i < 6; ++i) {
        // Alternates between +300/+200 and -300/-200, so each round after the first has a real
        // 600-step pan move to wait for.
        const float sign = i % 2 ? -1.0f : 1.0f;
        // Failures are added up, a false result counting as 1, and checked once after the loop.
        failures += !controller.SetPositions(sign * 300.5f * pan, sign * 200.5f * tilt, true);
        float panNow = 0;
        float tiltNow = 0;
        failures += !controller.GetPositions(panNow, tiltNow);
        failures += unit.Position('p') != static_cast<int>(sign * 300);
    }
    EXPECT_EQ(failures, 0);
}

// --- failure lines to the host ---

TEST(FailureSink, ReceivesTheLinesInsteadOfStandardError)
{
    std::vector<std::string> lines;
    auto collect = [](void* context, const char* line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    CapturedStderr captured;
    {
        Kirvane::Kirvane missing("/dev/kirvane-no-such-port", 9600, collect, &lines);
        EXPECT_FALSE(missing.IsOpen());
        kirvane_sim::Settings settings = Quick();
        settings.faults.refuseAll = false;
        kirvane_sim::SimulatedUnit unit(settings);
        Kirvane::Kirvane controller(unit.Path().c_str(), 38400, collect, &lines);
        ASSERT_TRUE(controller.IsOpen());
        EXPECT_FALSE(controller.SetPosition('p', 100.0f, false));
        Kirvane::Kirvane moved(std::move(controller));  // the sink goes with the port
        // 'q' names no limit, so the call gives -1 and one line. That line reaching the vector
        // shows the sink and its context moved with the controller.
        EXPECT_EQ(moved.GetLimit('p', 'q'), -1);
    }
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(lines, (std::vector<std::string>{"Could not open serial device /dev/kirvane-no-such-port\n",
                                               "Pan Tilt Value out of Range: p 100.000000(111408) (-3000-3000)\n",
                                               "Error getting pan-tilt limit\n"}));
}

}  // namespace
