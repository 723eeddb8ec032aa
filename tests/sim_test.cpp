// SPDX-License-Identifier: MIT
// The controller against the simulated unit over a real pseudo-terminal:
// start-up, motion, faults, pacing, the log and the unit's bounds.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <thread>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::QuickSettings;

namespace {

using Clock = std::chrono::steady_clock;

float Arc(double arcSeconds)
{
    return static_cast<float>(((arcSeconds / 3600.0) * 3.141592653589793) / 180.0);
}

TEST(Simulated, StartUpBringsTheUnitOutOfItsLongForm)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    EXPECT_TRUE(controller.IsOpen());
    EXPECT_EQ(controller.GetResolution('p'), Arc(185.1428));
    EXPECT_EQ(controller.GetLimit('t', 'x'), 600);
    EXPECT_EQ(controller.GetMode(), 'i');
    EXPECT_EQ(captured.Text(), "");
}

TEST(Simulated, ImplausibleCalibrationIsMendedByTheReset)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.implausibleUntilReset = true;
    kirvane_sim::SimulatedUnit unit(settings);
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    EXPECT_TRUE(controller.IsOpen());
    EXPECT_EQ(controller.GetLimit('p', 'n'), -3000);
    EXPECT_EQ(captured.Text(), "");
}

TEST(Simulated, WrongResetAcknowledgementCloses)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.implausibleUntilReset = true;
    settings.faults.wrongResetAcknowledgement = true;
    kirvane_sim::SimulatedUnit unit(settings);
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    EXPECT_FALSE(controller.IsOpen());
    EXPECT_EQ(captured.Text(), "Error Resetting Pan Tilt unit\nStopping access to pan-tilt unit\n");
}

TEST(Simulated, BlockingMoveTakesRealTimeAndArrives)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float resolution = controller.GetResolution('p');
    const auto start = Clock::now();
    ASSERT_TRUE(controller.SetPosition('p', 500.5f * resolution, true));
    // 500 steps at the default 1000 steps/s.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(unit.Position('p'), 500);
    EXPECT_NEAR(controller.GetPosition('p'), 500 * resolution, 1e-6);
}

TEST(Simulated, VelocityModeMovesUntilALimitStopsIt)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    ASSERT_TRUE(controller.SetMode('v'));
    EXPECT_EQ(controller.GetMode(), 'v');
    const float resolution = controller.GetResolution('t');
    ASSERT_TRUE(controller.SetSpeed('t', 2900.5f * resolution));
    usleep(100000);
    EXPECT_GT(unit.Position('t'), 100);
    usleep(300000);  // 600 steps at 2900 steps/s: at the stop by now
    EXPECT_EQ(unit.Position('t'), 600);
    EXPECT_EQ(controller.GetSpeed('t'), 0.0f);
}

TEST(Simulated, StalledAxisFailsABlockingMove)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.faults.stalledAxis = 't';
    kirvane_sim::SimulatedUnit unit(settings);
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    CapturedStderr captured;
    EXPECT_FALSE(controller.SetPosition('t', 0.2f, true));
    EXPECT_EQ(captured.Text(), "Error setting pan-tilt pos\n");
}

TEST(Simulated, IntermittentLateRepliesNeverCross)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    kirvane_sim::Faults late;
    late.delayMs = Kirvane::ReplyTimeoutBaseMs + 200;
    late.faultEvery = 3;
    unit.SetFaults(late);
    CapturedStderr captured;
    int answered = 0;
    int failed = 0;
    for (int i = 0; i < 12; ++i) {
        // Each answer is this query's own, or a failure; never another's.
        const int limit = controller.GetLimit(i % 2 ? 'p' : 't', i % 2 ? 'x' : 'n');
        if (limit == -1)
            ++failed;
        else
            EXPECT_EQ(limit, i % 2 ? 3000 : -900) << "query " << i;
        answered += limit != -1;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(answered, failed);
    EXPECT_GT(unit.FaultsInjected(), 0);
    (void)captured.Text();
}

TEST(Simulated, UnitsMadeAtOnceGetPathsOfTheirOwn)
{
    constexpr int Units = 32;
    std::vector<std::unique_ptr<kirvane_sim::SimulatedUnit>> units(Units);
    std::vector<std::thread> threads;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < Units; ++i)
            threads.emplace_back([&units, i] { units[i] = std::make_unique<kirvane_sim::SimulatedUnit>(); });
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
        std::set<std::string> paths;
        for (const auto& unit : units)
            paths.insert(unit->Path());
        EXPECT_EQ(paths.size(), static_cast<size_t>(Units));
        for (auto& unit : units)
            unit.reset();
    }
}

// The slave opened by hand, canonical at `rate`, as the controller sets it.
int OpenLine(const std::string& path, speed_t rate)
{
    const int line = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    settings.c_cflag = CS8 | CLOCAL | CREAD;
    settings.c_lflag = ICANON;
    cfsetispeed(&settings, rate);
    cfsetospeed(&settings, rate);
    tcsetattr(line, TCSANOW, &settings);
    return line;
}

bool LineWaiting(int line, int timeoutMs)
{
    pollfd waited{line, POLLIN, 0};
    return poll(&waited, 1, timeoutMs) == 1;
}

// Replies wait in the adapter until its latency timer runs out, then come
// together, both lines of a pair in one go.
TEST(Simulated, AdapterLatencyHoldsRepliesThenReleasesThemTogether)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.longFormAtStart = false;
    settings.latencyMs = 300;
    kirvane_sim::SimulatedUnit unit(settings);
    const int line = OpenLine(unit.Path(), B38400);
    const auto start = Clock::now();
    ASSERT_EQ(write(line, "pp tp ", 6), 6);
    EXPECT_FALSE(LineWaiting(line, 200)) << "released before the timer ran out";
    ASSERT_TRUE(LineWaiting(line, 2000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    char reply[64];
    EXPECT_EQ(read(line, reply, sizeof reply), 4);  // "* 0\n"
    EXPECT_TRUE(LineWaiting(line, 0)) << "the second line came later";
    EXPECT_EQ(read(line, reply, sizeof reply), 4);
    close(line);
}

// Paced, a command takes its wire time to arrive before the unit can act.
TEST(Simulated, PacedUnitTakesWireTimeBothWays)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.longFormAtStart = false;
    settings.faults.pace = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const int line = OpenLine(unit.Path(), B300);
    const auto start = Clock::now();
    ASSERT_EQ(write(line, "px ", 3), 3);  // 100 ms at 300 baud; "* 3000\n" another 233 ms
    ASSERT_TRUE(LineWaiting(line, 5000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(330));
    char reply[64];
    EXPECT_EQ(read(line, reply, sizeof reply), 7);
    EXPECT_EQ(unit.BytesReceived(), 3);
    EXPECT_EQ(unit.BytesSent(), 7);
    close(line);
}

// The log folds a head at rest being polled into one line with a count, and
// tells each connection and each fault applied, with the command it hit.
TEST(Simulated, LogFoldsRepeatsAndTellsConnectionsAndFaults)
{
    kirvane_sim::Settings settings = QuickSettings();
    std::FILE* log = std::tmpfile();
    settings.log = log;
    {
        kirvane_sim::SimulatedUnit unit(settings);
        {
            Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
            ASSERT_TRUE(controller.IsOpen());
            for (int i = 0; i < 200; ++i)
                controller.GetPosition('p');
            kirvane_sim::Faults refuse;
            refuse.refuseAll = true;
            unit.SetFaults(refuse);
            CapturedStderr quiet;
            EXPECT_EQ(controller.GetLimit('t', 'x'), -1);
        }
        ASSERT_TRUE(unit.Wait(true, 5000));
    }
    std::rewind(log);
    std::string text;
    for (int c; (c = std::fgetc(log)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(log);
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line.substr(line.find(' ') + 1));  // without the time stamp
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines.front(), "-- controller connected");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pp -> * 0\\n (200 times)"), lines.end()) << text;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "-- fault: refused to 'tx'"), lines.end()) << text;
    EXPECT_EQ(lines.back(), "-- controller left");
    EXPECT_LT(lines.size(), 30u) << text;
}

// The log of a unit, without time stamps.
std::vector<std::string> LoggedLines(std::FILE* log)
{
    std::fflush(log);
    std::rewind(log);
    std::vector<std::string> lines;
    char text[1024];
    while (std::fgets(text, sizeof text, log) != nullptr) {
        std::string line = text;
        lines.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
    }
    return lines;
}

// Many short sessions in a row, each started and ended well before the unit
// would see the line hang up between them, are each logged.
TEST(Simulated, LogTellsEachOfManyBackToBackSessions)
{
    kirvane_sim::Settings settings = QuickSettings();
    std::FILE* log = std::tmpfile();
    settings.log = log;
    constexpr int Sessions = 8;
    {
        kirvane_sim::SimulatedUnit unit(settings);
        for (int i = 0; i < Sessions; ++i) {
            Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
            ASSERT_TRUE(controller.IsOpen());
        }
        ASSERT_TRUE(unit.Wait(true, 5000));
    }
    const std::vector<std::string> lines = LoggedLines(log);
    std::fclose(log);
    std::string shown;
    for (const std::string& line : lines)
        shown += line + "\n";
    // Each session is logged once, with its commands, and every one that came,
    // left. Under load a process of another test that still holds the path of
    // an earlier pseudo-terminal has been seen to open this one and close it
    // again without a word; such a visit is logged too but is not a session.
    int connected = 0;
    int left = 0;
    int withCommands = 0;
    int commandsInThisSession = 0;
    for (const std::string& line : lines) {
        if (line == "-- controller connected") {
            ++connected;
            commandsInThisSession = 0;
        } else if (line == "-- controller left") {
            ++left;
            withCommands += commandsInThisSession > 0 ? 1 : 0;
        } else if (line.find(" -> ") != std::string::npos) {
            ++commandsInThisSession;
        }
    }
    EXPECT_EQ(withCommands, Sessions) << shown;
    EXPECT_EQ(left, connected) << shown;
}

// Input without a blank is kept only up to a bound: the unit stays small,
// logs the command cut short, and answers the next one.
TEST(Simulated, UnterminatedCommandIsCutShort)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.longFormAtStart = false;
    std::FILE* log = std::tmpfile();
    settings.log = log;
    auto unit = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
    const int line = open(unit->Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios raw{};
    tcgetattr(line, &raw);
    cfmakeraw(&raw);
    tcsetattr(line, TCSANOW, &raw);
    const std::string endless(2 * 1024 * 1024, 'x');
    for (size_t sent = 0; sent < endless.size();) {
        const ssize_t written = write(line, endless.data() + sent, endless.size() - sent);
        ASSERT_GT(written, 0);
        sent += static_cast<size_t>(written);
    }
    ASSERT_EQ(write(line, " pp ", 4), 4);
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (reply.find("* 0\n") == std::string::npos && Clock::now() < deadline) {
        pollfd ready{line, POLLIN, 0};
        char chunk[256];
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t length = read(line, chunk, sizeof chunk);
            if (length > 0)
                reply.append(chunk, static_cast<size_t>(length));
        }
    }
    close(line);
    EXPECT_NE(reply.find("* 0\n"), std::string::npos) << reply;
    unit.reset();  // done with its log
    const std::vector<std::string> lines = LoggedLines(log);
    std::fclose(log);
    const std::string expected =
        "-- a command of " + std::to_string(endless.size()) + " bytes, cut short to its first " +
        std::to_string(kirvane_sim::SimulatedUnit::MaxCommandLength) + ": '" + endless.substr(0, 40) + "...'";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
}

}  // namespace
