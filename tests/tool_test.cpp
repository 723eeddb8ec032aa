// The command-line tool and the simulator program end to end, through their
// real processes, against simulated units with and without faults.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::QuickSettings;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

// Runs a program with `input` on its standard input (a file, as a pipe
// would give it: not a terminal), and waits for it; with `interruptAfter`,
// sends it SIGINT that long after it started.
ToolRun RunProgram(const char* program, std::vector<std::string> arguments, const std::string& input = "",
                   std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(0))
{
    const int out = TemporaryFile();
    const int err = TemporaryFile();
    const int in = TemporaryFile();
    (void)!write(in, input.data(), input.size());
    lseek(in, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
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
    if (spawned == 0) {
        if (interruptAfter.count() > 0) {
            std::this_thread::sleep_for(interruptAfter);
            kill(child, SIGINT);
        }
        waitpid(child, &status, 0);
    }
    close(in);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

ToolRun RunTool(std::vector<std::string> arguments, const std::string& input = "",
                std::chrono::milliseconds interruptAfter = std::chrono::milliseconds(0))
{
    return RunProgram(KIRVANE_TOOL_PATH, std::move(arguments), input, interruptAfter);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Commands the tool's start-up sends and the unit counts: "ft", "ed", "ci"
// and the ten calibration queries.
constexpr int StartUpCommands = 13;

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

TEST(Tool, GetWithoutAnAxisReadsBothPositions)
{
    const ToolRun run = RunTool({"--simulate", "--json", "get"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{\"type\": \"positions\", \"pan\": {\"position_steps\": 0, \"position_rad\": 0, "
                       "\"position_deg\": 0}, \"tilt\": {\"position_steps\": 0, \"position_rad\": 0, "
                       "\"position_deg\": 0}}\n");
}

TEST(Tool, PointMovesBothAxesAtOnce)
{
    const ToolRun run = RunTool({"--simulate", "point", "30", "-10", "--deg", "--wait"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "pan  at  +29.983°, tilt at   -9.977°\n");
}

// The library's fixed line, then the tool's, which says what went wrong in
// the user's own terms.
struct FailureCase {
    const char* name;
    void (*faults)(kirvane_sim::Settings&);
    std::vector<std::string> arguments;
    const char* libraryLine;
    const char* toolLine;  // after "kirvane: "; DEVICE stands for the device path
};

void PrintTo(const FailureCase& param, std::ostream* out)
{
    *out << param.name;
}

// The first command after start-up (the 14th) is hit.
void SilentAfterStartUp(kirvane_sim::Settings& s)
{
    s.faults.silent = true;
    s.faults.faultEvery = StartUpCommands + 1;
}

const FailureCase FailureCases[] = {
    {"NeverAnswers", [](kirvane_sim::Settings& s) { s.faults.silent = true; }, {"info"},
     "Stopping access to pan-tilt unit\n",
     "no reply from the unit on DEVICE at 38400 baud: check its power and cable, and --baud"},
    {"FallsSilent", SilentAfterStartUp, {"get", "tilt"}, "Error getting pan-tilt pos\n",
     "no reply from the unit on DEVICE at 38400 baud: check its power and cable, and --baud"},
    {"HangsUp",
     [](kirvane_sim::Settings& s) {
         s.faults.hangUpAfter = StartUpCommands;
         s.faults.hangUpMidExchange = true;
     },
     {"point", "10", "10", "--deg"}, "Error setting pan-tilt pos\n", "the unit disconnected (DEVICE)"},
    {"OutOfRange", [](kirvane_sim::Settings&) {}, {"move", "pan", "200", "--deg"},
     "Pan Tilt Value out of Range: p 3.490659(3888) (-3000-3000)\n", "pan 200° is outside −154.29° .. +154.29°"},
    {"OutOfRangeInRadians", [](kirvane_sim::Settings&) {}, {"move", "p", "4"},
     "Pan Tilt Value out of Range: p 4.000000(4456) (-3000-3000)\n",
     "pan 4 rad is outside −2.6928 rad .. +2.6928 rad"},
    {"Refused",
     [](kirvane_sim::Settings& s) {
         s.faults.refuseAll = true;
         s.faults.faultEvery = StartUpCommands + 1;
     },
     {"move", "tilt", "-12.5", "--deg"}, "Error setting pan-tilt pos\n", "the unit refused to move tilt to −12.5°"},
    {"Stalls", [](kirvane_sim::Settings& s) { s.faults.stalledAxis = 't'; }, {"point", "5", "20", "--deg", "--wait"},
     "Error setting pan-tilt pos\n", "the tilt axis stalled at 0° on its way to 20°"},
};

class ToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolFailureTest, NamesTheCauseAfterTheLibrarysLine)
{
    kirvane_sim::Settings settings = QuickSettings();
    GetParam().faults(settings);
    kirvane_sim::SimulatedUnit unit(settings);
    std::vector<std::string> arguments = {"--device", unit.Path(), "--baud", "38400"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 1);
    std::string toolLine = GetParam().toolLine;
    const size_t device = toolLine.find("DEVICE");
    if (device != std::string::npos)
        toolLine.replace(device, 6, unit.Path());
    const std::string expected = std::string(GetParam().libraryLine) + "kirvane: " + toolLine + "\n";
    ASSERT_GE(run.err.size(), expected.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Causes, ToolFailureTest, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tool, DeviceThatIsNoTerminalIsNamedAsSuch)
{
    char name[] = "/tmp/kirvane-tool-file-XXXXXX";
    close(mkstemp(name));
    const ToolRun run = RunTool({"--device", name, "info"});
    unlink(name);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Could not open serial device " + std::string(name) + "\nkirvane: could not connect to the unit on " +
                           name + ": not a terminal (give the unit's serial device, such as /dev/ttyUSB0)\n");
}

// A script drives one session through a pipe: each command answers with one
// line, a failure in the middle answers with its error and the session goes
// on, and state (the move mode) carries from one command to the next.
TEST(Tool, ShellKeepsOneSessionThroughAFailure)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run = RunTool({"--device", unit.Path(), "--baud", "38400", "--json", "shell"},
                                "point 10 -5 --deg --wait\n"
                                "move pan 400 --deg\n"
                                "\n"
                                "move tilt 5 --deg --relative --wait\n"
                                "fly away\n"
                                "mode v\n"
                                "speed pan 20 --deg\n"
                                "get\n"
                                "quit\n"
                                "get\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> answers = Lines(run.out);
    ASSERT_EQ(answers.size(), 7u) << run.out;
    EXPECT_EQ(answers[0].rfind("{\"type\": \"move\", \"pan\": {", 0), 0u) << answers[0];
    EXPECT_NE(answers[0].find("\"arrived\": true"), std::string::npos);
    EXPECT_EQ(answers[1], "{\"type\": \"error\", \"command\": \"move\", \"message\": \"pan 400° is outside "
                          "−154.29° .. +154.29°\"}");
    EXPECT_NE(answers[2].find("\"position_deg\": 0}"), std::string::npos) << answers[2];  // -4.99° + 5°, in whole steps
    EXPECT_EQ(answers[3], "{\"type\": \"error\", \"command\": \"fly\", \"message\": \"unknown command 'fly' "
                          "(see help)\"}");
    EXPECT_EQ(answers[4], "{\"type\": \"mode\", \"mode\": \"v\"}");
    EXPECT_EQ(answers[5].rfind("{\"type\": \"speed\"", 0), 0u);
    EXPECT_EQ(answers[6].rfind("{\"type\": \"positions\"", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(unit.Position('p'), 194 + 20) << "velocity mode did not last";
    EXPECT_EQ(run.err, "Pan Tilt Value out of Range: p 6.981317(7777) (-3000-3000)\n");
}

TEST(Tool, ShellEndsWhenTheUnitIsUnplugged)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.faults.hangUpAfter = StartUpCommands + 2;  // after "get tilt", on "get pan"
    settings.faults.hangUpMidExchange = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const ToolRun run =
        RunTool({"--device", unit.Path(), "--baud", "38400", "shell"}, "get tilt\nget pan\ninfo\ninfo\n");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> answers = Lines(run.out);
    ASSERT_EQ(answers.size(), 2u) << run.out;
    EXPECT_EQ(answers[0].rfind("tilt position 0 steps", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1], "error: the unit disconnected (" + unit.Path() + ")");
    EXPECT_EQ(run.err, "Error getting pan-tilt pos\nkirvane: session ended: the unit disconnected (" + unit.Path() +
                           ")\n");
}

TEST(Tool, ScanVisitsTheGridAndRunsTheCommandAtEachPoint)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    char folder[] = "/tmp/kirvane-scan-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/points";
    const ToolRun run = RunTool({"--device", unit.Path(), "--baud", "38400", "scan", "--pan", "-10:10:3", "--tilt",
                                 "0:5:2", "--deg", "--serpentine", "--exec",
                                 "echo \"$KIRVANE_INDEX $KIRVANE_PAN $KIRVANE_TILT $KIRVANE_UNITS\" >> " + log +
                                     "; exit $KIRVANE_INDEX"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 7u) << run.out;
    const char* targets[] = {"\"pan\": -10, \"tilt\": 0", "\"pan\": 0, \"tilt\": 0", "\"pan\": 10, \"tilt\": 0",
                             "\"pan\": 10, \"tilt\": 5",  "\"pan\": 0, \"tilt\": 5", "\"pan\": -10, \"tilt\": 5"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind("{\"type\": \"point\", \"index\": " + std::to_string(i) +
                                     ", \"units\": \"deg\", \"target\": {" + targets[i] + "}, \"measured\": {",
                                 0),
                  0u);
        EXPECT_NE(lines[i].find("\"exit_status\": " + std::to_string(i) + "}"), std::string::npos);
    }
    EXPECT_EQ(lines[6].rfind("{\"type\": \"summary\", \"points\": 6, \"visited\": 6, \"interrupted\": false", 0), 0u);
    std::ifstream points(log);
    const std::vector<std::string> seen = Lines(std::string(std::istreambuf_iterator<char>(points), {}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "0 -9.97713992 0 deg");  // measured: whole steps of 0.0514°
    EXPECT_EQ(seen[3], "3 9.97713992 4.98856996 deg");
    unlink(log.c_str());
    rmdir(folder);
}

TEST(Tool, ScanOutOfRangeIsRefusedBeforeTheHeadMoves)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run =
        RunTool({"--device", unit.Path(), "--baud", "38400", "scan", "--pan", "0:100:3", "--tilt", "0:60:2", "--deg"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kirvane: tilt 60° is outside −46.29° .. +30.86° (point 3); nothing moved\n");
    EXPECT_EQ(unit.Position('p'), 0);
}

TEST(Tool, CtrlCStopsAScanAfterTheCurrentPoint)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run = RunTool({"--device", unit.Path(), "--baud", "38400", "scan", "--pan", "-20:20:5", "--tilt",
                                 "-10:10:5", "--deg", "--dwell", "0.3"},
                                "", std::chrono::milliseconds(1200));
    EXPECT_EQ(run.status, 130) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_LT(lines.size(), 26u);
    EXPECT_EQ(lines.back().rfind("{\"type\": \"summary\", \"points\": 25, \"visited\": " +
                                     std::to_string(lines.size() - 1) + ", \"interrupted\": true",
                                 0),
              0u)
        << lines.back();
}

TEST(Tool, JogMovesForAWhileThenHolds)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run = RunTool({"--device", unit.Path(), "--baud", "38400", "jog", "pan", "-20", "--deg", "--for", "0.5"});
    EXPECT_EQ(run.status, 0) << run.err;
    const int stopped = unit.Position('p');
    EXPECT_LT(stopped, -100);  // 20°/s is 389 steps/s: about 195 steps in half a second
    EXPECT_GT(stopped, -300);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(unit.Position('p'), stopped);
    EXPECT_EQ(run.out.rfind("pan jogged at −20°/s for 0.5 s, holding at −", 0), 0u) << run.out;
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
                           "kirvane: no reply from the unit on " + unit.Path() + " at 38400 baud"),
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
