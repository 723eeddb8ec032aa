// SPDX-License-Identifier: MIT
// A line that arrives while an exchange is in flight, on a fake unit paced at
// the line's rate: only that exchange may fail or be wrong. These tests judge
// lines by when they complete, so CTest runs them alone, off a loaded machine's
// scheduler.
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>

using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::FromTable;
using kirvane_test::Reply;
using kirvane_test::WithCalibration;

namespace {

constexpr char PanReply[] = "* 111\n";
constexpr char TiltReply[] = "* -222\n";

enum class Op { PanPosition, TiltPosition, BothPositions, BothTargets };
constexpr Op Cycle[] = {Op::PanPosition, Op::TiltPosition, Op::BothPositions, Op::BothTargets};
constexpr int Rounds = 5;

struct InFlight {
    const char* name;
    const char* command;  // the command whose answer is disturbed
    int occurrence;       // the time it comes that is disturbed
    std::string (*answer)(const std::string& honest);
};

void PrintTo(const InFlight& disturbance, std::ostream* out)
{
    *out << disturbance.name;
}

const InFlight InFlightCases[] = {
    {"StatusLineBeforeAReply", "tp", 1, [](const std::string& honest) { return "! Tilt limit hit\n" + honest; }},
    {"PreviousReplyRepeated", "tp", 1, [](const std::string& honest) { return PanReply + honest; }},
    {"StrayLineBetweenTwoReplies", "tp", 2, [](const std::string& honest) { return "* 5\n" + honest; }},
    {"StrayLineBetweenTwoAcknowledgements", "tp50", 1, [](const std::string& honest) { return "! busy\n" + honest; }},
};

struct Pacing {
    int baud;
    int pauseMs;  // between calls: 0 is back to back
};

// A host that reads a line as it comes, as the fake unit keeps the line's
// time: where the host lets it (as root), the test's thread goes ahead of a
// loaded machine's other threads, and is put back as it was afterwards.
class PromptThread {
public:
    PromptThread()
    {
        pthread_getschedparam(pthread_self(), &policy_, &saved_);
        sched_param priority{};
        priority.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    }
    ~PromptThread() { pthread_setschedparam(pthread_self(), policy_, &saved_); }

private:
    int policy_ = SCHED_OTHER;
    sched_param saved_{};
};

class InFlightTest : public ::testing::TestWithParam<std::tuple<InFlight, Pacing>> {};

// Cycles through one-axis queries, both-axis queries and both-axis targets
// on a unit paced at the line's rate; the unit answers one command with an
// extra line first. Returns the calls after the disturbance that were wrong
// or failed (empty when only the call in flight was).
std::string CallsWrongAfter(const InFlight& disturbance, const Pacing& pacing)
{
    FakeUnit unit;
    unit.Pace(pacing.baud);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto calibration = FromTable(WithCalibration({{"pp", PanReply}, {"tp", TiltReply}}));
    unit.Serve([=](const std::string& command) -> Reply {
        const bool move = command.size() > 2 && (command[0] == 'p' || command[0] == 't');
        const std::string honest = move ? "*\n" : calibration(command).text;
        if (command == disturbance.command && ++*seen == disturbance.occurrence)
            return disturbance.answer(honest);
        return honest;
    });
    Kirvane::Kirvane controller(unit.Path().c_str(), pacing.baud);
    if (!controller.IsOpen())
        return "the controller did not open";
    const float pan = 111 * controller.GetResolution('p');
    const float tilt = -222 * controller.GetResolution('t');
    const float target = 50.5f * controller.GetResolution('t');  // 50 steps on both axes
    CapturedStderr captured;
    std::string wrong;
    int checked = 0;
    for (int round = 0; round < Rounds; ++round) {
        for (Op op : Cycle) {
            // Calls that start after the disturbance was played must be right.
            const bool after = seen->load() >= disturbance.occurrence;
            float a = 0;
            float b = 0;
            bool right = false;
            switch (op) {
            case Op::PanPosition:
                right = controller.GetPosition('p') == pan;
                break;
            case Op::TiltPosition:
                right = controller.GetPosition('t') == tilt;
                break;
            case Op::BothPositions:
                right = controller.GetPositions(a, b) && a == pan && b == tilt;
                break;
            case Op::BothTargets:
                right = controller.SetPositions(target, target, false);
                break;
            }
            if (after) {
                if (!right)
                    wrong += "round " + std::to_string(round) + ", call " + std::to_string(static_cast<int>(op)) + "; ";
                ++checked;
            }
            if (pacing.pauseMs > 0)
                usleep(static_cast<useconds_t>(pacing.pauseMs) * 1000);
        }
    }
    if (checked < 3 * Rounds)
        wrong += "the disturbance came too late";
    if (!controller.IsOpen())
        wrong += "the controller closed";
    return wrong;
}

TEST_P(InFlightTest, OnlyTheCallInFlightIsWrong)
{
    const InFlight disturbance = std::get<0>(GetParam());
    const Pacing pacing = std::get<1>(GetParam());
    const PromptThread prompt;
    std::string wrong = CallsWrongAfter(disturbance, pacing);
    // At 9600 baud the host must read a line within about 2 ms of its end:
    // a host that was held up once is given a second run. A rule that does
    // not hold fails both.
    if (!wrong.empty() && pacing.baud >= 9600) {
        std::printf("first run: %s(a late host?); once more\n", wrong.c_str());
        wrong = CallsWrongAfter(disturbance, pacing);
    }
    EXPECT_EQ(wrong, "");
}

// At 9600 baud a line that is in flight comes 2 ms before it could be a
// reply; a sanitized build's slower host keeps to the slower rates.
#if defined(__SANITIZE_ADDRESS__)
const Pacing Pacings[] = {{2400, 0}, {2400, 2}, {1200, 0}};
#else
const Pacing Pacings[] = {{9600, 0}, {9600, 2}, {2400, 0}, {1200, 0}};
#endif

INSTANTIATE_TEST_SUITE_P(Paced, InFlightTest,
                         ::testing::Combine(::testing::ValuesIn(InFlightCases), ::testing::ValuesIn(Pacings)),
                         [](const auto& info) {
                             const Pacing pacing = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "At" + std::to_string(pacing.baud) +
                                    (pacing.pauseMs > 0 ? "WithPauses" : "BackToBack");
                         });

// A unit on a line that answers sooner than the wire allows (a
// pseudo-terminal, a network bridge) is never judged by the wire time.
TEST(InFlight, ALineFasterThanItsRateLosesNoReply)
{
    FakeUnit unit;
    unit.Serve(FromTable(WithCalibration({{"pp", PanReply}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), 300);
    ASSERT_TRUE(controller.IsOpen());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(controller.GetPosition('p'), 111 * controller.GetResolution('p'));
}

}  // namespace
