// SPDX-License-Identifier: MIT
// Hostile lines and careless hosts: stray and late lines, slow start-up
// lines, stuck writes, closed standard descriptors' neighbours, paths that are
// no terminal, forked children and careless arguments. Each case plays its
// fault on a real pseudo-terminal.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::FromTable;
using kirvane_test::HealthyCalibration;
using kirvane_test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rate = 38400;

// --- back in step after one stray line ---

enum class Host { QueriesOnly, WritesBeforeTheThird };

struct Disturbance {
    const char* name;
    Reply (*third)(const std::string& honest);  // the unit's answer to the third query
    Host host;
};

void PrintTo(const Disturbance& disturbance, std::ostream* out)
{
    *out << disturbance.name;
}

const Disturbance Disturbances[] = {
    {"DuplicatedReply", [](const std::string& honest) { return Reply(honest + honest); }, Host::QueriesOnly},
    {"LoneNewlineBefore", [](const std::string& honest) { return Reply("\n" + honest); }, Host::QueriesOnly},
    {"LoneNewlineAfter", [](const std::string& honest) { return Reply(honest + "\n"); }, Host::QueriesOnly},
    {"StatusLineBefore", [](const std::string& honest) { return Reply("! Pan limit hit\n" + honest); },
     Host::QueriesOnly},
    {"StatusLineAfter", [](const std::string& honest) { return Reply(honest + "! Pan limit hit\n"); },
     Host::QueriesOnly},
    {"ReplyLateBy1300Ms",
     [](const std::string& honest) { return Reply::After(std::chrono::milliseconds(1300), honest); },
     Host::QueriesOnly},
    {"ReplyTricklingIn",
     [](const std::string& honest) { return Reply::Trickle(std::chrono::milliseconds(250), honest); },
     Host::QueriesOnly},
    {"HostWritesACommand", [](const std::string& honest) { return Reply(honest); }, Host::WritesBeforeTheThird},
};

class StrayLineTest : public ::testing::TestWithParam<Disturbance> {};

// The unit answers the n-th position query with n, refuses every position
// command, and is disturbed once, at the third query.
TEST_P(StrayLineTest, AtMostTheExchangeInFlightIsWrong)
{
    FakeUnit unit;
    auto queries = std::make_shared<std::atomic<int>>(0);
    const Disturbance disturbance = GetParam();
    unit.Serve([queries, disturbance](const std::string& command) -> Reply {
        if (command == "pp") {
            const int n = ++*queries;
            const std::string honest = "* " + std::to_string(n) + "\n";
            return n == 3 ? disturbance.third(honest) : Reply(honest);
        }
        if (command.rfind("pp", 0) == 0)
            return Reply("! Maximum allowable Pan position is 10\n");
        if (command == "ci")
            return Reply("*\n");
        return FromTable(HealthyCalibration())(command);
    });
    Kirvane::Kirvane controller(unit.Path().c_str(), Rate);
    ASSERT_TRUE(controller.IsOpen());
    const float resolution = controller.GetResolution('p');
    CapturedStderr captured;
    for (int n = 1; n <= 20; ++n) {
        if (n == 3 && disturbance.host == Host::WritesBeforeTheThird) {
            ASSERT_EQ(controller.Write("ci ", 0), 0);
        }
        const float position = controller.GetPosition('p');
        if (n != 3 || disturbance.host == Host::WritesBeforeTheThird) {
            EXPECT_FLOAT_EQ(position, static_cast<float>(n) * resolution) << "query " << n;
        }
    }
    EXPECT_FALSE(controller.SetPosition('p', 500 * resolution, false));
    EXPECT_TRUE(controller.IsOpen());
    const std::string printed = captured.Text();
    EXPECT_EQ(printed.substr(printed.size() - 27), "Error setting pan-tilt pos\n");
}

INSTANTIATE_TEST_SUITE_P(Disturbed, StrayLineTest, ::testing::ValuesIn(Disturbances),
                         [](const auto& info) { return std::string(info.param.name); });

// What a text the unit never answers costs: one reply time-out, once.
TEST(StrayLines, WriteOfUnansweredTextCostsTheNextExchangeOneTimeOutOnce)
{
    FakeUnit unit;
    unit.Serve(FromTable(kirvane_test::WithCalibration({{"pp", "* 7\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), Rate);
    ASSERT_TRUE(controller.IsOpen());
    ASSERT_EQ(controller.Write("zz ", 0), 0);
    const auto start = Clock::now();
    EXPECT_FLOAT_EQ(controller.GetPosition('p'), 7 * controller.GetResolution('p'));
    const auto first = Clock::now() - start;
    EXPECT_GE(first, std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs));
    EXPECT_LT(first, std::chrono::milliseconds(2 * Kirvane::ReplyTimeoutBaseMs));
    const auto second = Clock::now();
    EXPECT_FLOAT_EQ(controller.GetPosition('p'), 7 * controller.GetResolution('p'));
    EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs / 2));
}

// A pan minimum answered twice, the copy late enough to answer the pan
// maximum: the pass is out of step, so it must not stand.
TEST(StrayLines, CalibrationReadOutOfStepEndsImplausibleNotWrong)
{
    FakeUnit unit;
    auto reset = std::make_shared<std::atomic<bool>>(false);
    auto duplicated = std::make_shared<std::atomic<bool>>(false);
    unit.Serve([reset, duplicated](const std::string& command) -> Reply {
        if (command == "r") {
            *reset = true;
            return Reply("!T!T!P!P* done\n");
        }
        // Trickled, so that the copy is still coming when the next query goes out.
        if (command == "pn" && !*reset && !duplicated->exchange(true))
            return Reply::Trickle(std::chrono::milliseconds(15), "* -3000\n* -3000\n");
        return FromTable(HealthyCalibration())(command);
    });
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), Rate);
    ASSERT_TRUE(*duplicated);
    if (controller.IsOpen()) {
        EXPECT_TRUE(*reset) << "a pass read out of step was taken";
        (void)captured.Text();
        CapturedStderr range;
        EXPECT_FALSE(controller.SetPosition('p', 1e6f, false));
        EXPECT_NE(range.Text().find("(-3000-3000)"), std::string::npos);
    }
}

// --- start-up on slow lines ---

class PacedStartUpTest : public ::testing::TestWithParam<int> {};

// The unit echoes and answers the start-up sends at the line's own pace:
// none of that may be read as calibration, at any accepted rate.
TEST_P(PacedStartUpTest, ComesUpAtTheLinesOwnPace)
{
    kirvane_sim::Settings settings;
    settings.faults.pace = true;
    kirvane_sim::SimulatedUnit unit(settings);
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), GetParam());
    EXPECT_TRUE(controller.IsOpen());
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(controller.GetLimit('t', 'n'), -900);
}

INSTANTIATE_TEST_SUITE_P(Rates, PacedStartUpTest,
                         ::testing::Values(0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200,
                                           38400),
                         [](const auto& info) { return "Baud" + std::to_string(info.param); });

// --- writes that cannot go out ---

struct StuckLine {
    const char* name;
    void (*stick)(int slave);  // on a second descriptor of the controller's line
};

void PrintTo(const StuckLine& stuck, std::ostream* out)
{
    *out << stuck.name;
}

const StuckLine StuckLines[] = {
    {"FlowStopped", [](int slave) { tcflow(slave, TCOOFF); }},
    {"UnitStoppedReading",
     [](int slave) {
         // Fill what the unit would read until the line takes no more, not
         // even a byte, while the kernel moves what it can along.
         fcntl(slave, F_SETFL, O_NONBLOCK);
         const std::string block(4096, 'x');
         for (int round = 0; round < 20; ++round) {
             while (write(slave, block.data(), block.size()) > 0) {}
             while (write(slave, "x", 1) > 0) {}
             usleep(5000);
         }
     }},
};

class StuckLineTest : public ::testing::TestWithParam<StuckLine> {};

TEST_P(StuckLineTest, SendFailsWithinAReplyTimeOutAndCloses)
{
    FakeUnit unit;
    unit.Serve(FromTable(HealthyCalibration()));
    Kirvane::Kirvane controller(unit.Path().c_str(), Rate);
    ASSERT_TRUE(controller.IsOpen());
    unit.Stop();  // nothing reads the line any more
    const int slave = open(unit.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    GetParam().stick(slave);
    CapturedStderr captured;
    const auto start = Clock::now();
    EXPECT_EQ(controller.GetPosition('p'), -1.0f);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(controller.IsOpen());
    EXPECT_EQ(captured.Text(), "Error writing to Pan Tilt Unit, disabling\nError getting pan-tilt pos\n");
    EXPECT_GE(took, std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs));
    EXPECT_LT(took, std::chrono::milliseconds(2 * Kirvane::ReplyTimeoutBaseMs));
    tcflow(slave, TCOON);
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Lines, StuckLineTest, ::testing::ValuesIn(StuckLines),
                         [](const auto& info) { return std::string(info.param.name); });

// --- only terminals ---

TEST(NotATerminal, IsRefusedBeforeAnythingIsWritten)
{
    char folder[] = "/tmp/kirvane-not-a-tty-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/ttyUSB0";
    const std::string fifo = std::string(folder) + "/fifo";
    const std::string text = "first line of a file\nsecond line\n";
    std::ofstream(file) << text;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {file, fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        CapturedStderr captured;
        const auto start = Clock::now();
        Kirvane::Kirvane controller(path.c_str(), 9600);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_FALSE(controller.IsOpen());
        EXPECT_EQ(captured.Text(), "Could not open serial device " + path + "\n");
    }
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(folder);
}

// --- a child that inherits the controller ---

TEST(ForkedChild, LeavesTheLineToItsParent)
{
    FakeUnit unit;
    unit.Serve(FromTable(kirvane_test::WithCalibration({{"pp", "* 12\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), Rate);
    ASSERT_TRUE(controller.IsOpen());
    const termios before = unit.SlaveSettings();
    const pid_t child = fork();
    if (child == 0) {
        controller.Disconnect();  // as the destructor of a static object would at exit
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    const termios after = unit.SlaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    for (int i = 0; i < 10; ++i)
        EXPECT_FLOAT_EQ(controller.GetPosition('p'), 12 * controller.GetResolution('p'));
    controller.Disconnect();  // the parent puts back what it found
    const termios found = unit.FoundSettings();
    const termios restored = unit.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&restored), cfgetospeed(&found));
}

// --- careless arguments ---

class CarelessCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit.Serve(FromTable(kirvane_test::WithCalibration({{"c", "* x\n"},
                                                            {std::string("c\0", 2), "! Illegal command\n"},
                                                            {std::string("\0p", 2), "! Illegal command\n"},
                                                            {std::string("\0p0", 3), "! Illegal command\n"}})));
        controller = std::make_unique<Kirvane::Kirvane>(unit.Path().c_str(), Rate);
        ASSERT_TRUE(controller->IsOpen());
        unit.ClearReceived();
    }

    FakeUnit unit;
    std::unique_ptr<Kirvane::Kirvane> controller;
};

TEST_F(CarelessCalls, NullWriteFailsSilentlyWithoutIo)
{
    CapturedStderr captured;
    EXPECT_EQ(controller->Write(nullptr, 0), -1);
    EXPECT_EQ(controller->Write(nullptr, 4), -1);
    EXPECT_TRUE(controller->IsOpen());
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(unit.ReceivedWhenSettled(1), "");
}

// A NUL letter is sent as part of its command, never as its end.
TEST_F(CarelessCalls, NulLettersNeverJoinTwoCommands)
{
    CapturedStderr captured;
    EXPECT_FALSE(controller->SetMode('\0'));
    EXPECT_EQ(controller->GetPosition('\0'), -1.0f);
    EXPECT_FALSE(controller->SetPosition('\0', 0.0f, false));
    EXPECT_EQ(unit.ReceivedWhenSettled(10), std::string("c\0 \0p \0p0 ", 10));
    (void)captured.Text();
}

TEST_F(CarelessCalls, UnknownModeComparesEqualWhateverTheSignOfChar)
{
    CapturedStderr captured;
    const char mode = controller->GetMode();
    EXPECT_EQ(mode, Kirvane::UnknownMode);
    EXPECT_EQ(static_cast<unsigned char>(mode), 255u);
    EXPECT_EQ(captured.Text(), "");
}

}  // namespace
