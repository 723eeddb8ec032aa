// The controller against the simulated unit, and the command-line tool
// end to end through its real process.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

kirvane_sim::Settings QuickSettings()
{
    kirvane_sim::Settings settings;
    settings.resetMs = 200;
    return settings;
}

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

// --- the command-line tool ---

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

std::string ReadAll(int descriptor)
{
    std::string text;
    char chunk[4096];
    ssize_t length;
    lseek(descriptor, 0, SEEK_SET);
    while ((length = read(descriptor, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(length));
    close(descriptor);
    return text;
}

int TemporaryFile()
{
    char name[] = "/tmp/kirvane-tool-XXXXXX";
    const int descriptor = mkstemp(name);
    unlink(name);
    return descriptor;
}

ToolRun RunProgram(const char* program, std::vector<std::string> arguments)
{
    const int out = TemporaryFile();
    const int err = TemporaryFile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (spawned == 0)
        waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

ToolRun RunTool(std::vector<std::string> arguments)
{
    return RunProgram(KIRVANE_TOOL_PATH, std::move(arguments));
}

TEST(Tool, InfoShowsBothAxesAndTheMode)
{
    const ToolRun run = RunTool({"--simulate", "--json", "info"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"pan\": {\"resolution_rad\": 0.000897597"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"position_min_steps\": -900, \"position_max_steps\": 600"), std::string::npos);
    EXPECT_NE(run.out.find("\"mode\": \"i\""), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST(Tool, MoveWaitArrives)
{
    const ToolRun run = RunTool({"--simulate", "move", "tilt", "-10", "--deg", "--wait"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "tilt at   -9.977°\n");
}

TEST(Tool, OutOfRangeMoveShowsTheLibraryLineAndTheToolLine)
{
    const ToolRun run = RunTool({"--simulate", "move", "p", "4"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Pan Tilt Value out of Range: p 4.000000(4456) (-3000-3000)\n"
                       "kirvane: moving the pan axis failed\n");
}

TEST(Tool, BadArgumentsAreRefusedBeforeAnyIo)
{
    kirvane_sim::Settings settings = QuickSettings();
    std::FILE* log = std::tmpfile();
    settings.log = log;
    kirvane_sim::SimulatedUnit unit(settings);
    const std::vector<std::vector<std::string>> cases = {
        {"--device", unit.Path(), "move", "sideways", "1"},
        {"--device", unit.Path(), "move", "pan", "abc"},
        {"--device", unit.Path(), "--baud", "1800", "info"},
        {"info"},
    };
    for (const auto& arguments : cases) {
        std::string line;
        for (const std::string& argument : arguments)
            line += argument + " ";
        SCOPED_TRACE(line);
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Run with --help"), std::string::npos) << run.err;
    }
    EXPECT_EQ(std::ftell(log), 0) << "the unit heard something";
    std::fclose(log);
}

TEST(Tool, UnitThatNeverAnswersFailsInBoundedTime)
{
    kirvane_sim::Settings settings;
    settings.faults.silent = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const auto start = Clock::now();
    const ToolRun run = RunTool({"--device", unit.Path(), "--baud", "38400", "get", "pan"});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error getting pan-tilt res\n"), std::string::npos);
    EXPECT_NE(run.err.find("Error Resetting Pan Tilt unit\nStopping access to pan-tilt unit\n"
                           "kirvane: could not connect to the unit on " + unit.Path() + ": the unit did not come up\n"),
              std::string::npos)
        << run.err;
}

TEST(Tool, SimulatorProgramServesUntilTheControllerLeaves)
{
    // kirvane-sim prints its device path first, then serves; --once ends it
    // when the controller closes the port.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    char* argv[] = {const_cast<char*>(KIRVANE_SIM_PATH), const_cast<char*>("--once"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, KIRVANE_SIM_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string path;
    char byte;
    while (read(pipeEnds[0], &byte, 1) == 1 && byte != '\n')
        path += byte;
    close(pipeEnds[0]);
    {
        Kirvane::Kirvane controller(path.c_str(), 19200);
        EXPECT_TRUE(controller.IsOpen());
        EXPECT_EQ(controller.GetLimit('p', 'u'), 2900);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Tool, SimulatorNeverReplacesAFileOrALiveUnitsLink)
{
    char folder[] = "/tmp/kirvane-link-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/notes";
    const std::string link = std::string(folder) + "/pan-tilt";
    std::ofstream(file) << "keep me\n";
    {
        kirvane_sim::Settings settings;
        settings.linkPath = link;
        kirvane_sim::SimulatedUnit live(settings);
        const ToolRun onFile = RunProgram(KIRVANE_SIM_PATH, {"--link", file});
        EXPECT_EQ(onFile.status, 1);
        EXPECT_EQ(onFile.err, "kirvane-sim: cannot link " + file +
                                  ": it exists and is not a link; remove it or choose another path\n");
        std::ifstream kept(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me\n");

        const ToolRun onLive = RunProgram(KIRVANE_SIM_PATH, {"--link", link});
        EXPECT_EQ(onLive.status, 1);
        EXPECT_EQ(onLive.err, "kirvane-sim: cannot link " + link + ": another simulated unit is serving it\n");
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(live.Path(), target);
    }
    // A link left by a unit that is gone is taken over.
    ASSERT_EQ(symlink("/dev/pts/kirvane-gone", link.c_str()), 0);
    {
        kirvane_sim::Settings settings;
        settings.linkPath = link;
        kirvane_sim::SimulatedUnit next(settings);
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(next.Path(), target);
    }
    struct stat gone {};
    EXPECT_NE(lstat(link.c_str(), &gone), 0);
    unlink(file.c_str());
    rmdir(folder);
}

}  // namespace
