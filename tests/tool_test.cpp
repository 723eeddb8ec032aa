// SPDX-License-Identifier: MIT
// The command-line tool and the simulator program end to end, through their
// real processes, against simulated units with and without faults. Every
// JSON answer they give is checked against the tool's schema.
#include "fake_unit.hpp"
#include "json_check.hpp"
#include "messages.hpp"
#include "open_failure.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::QuickSettings;
using kirvane_test::SchemaProblems;
using Json = nlohmann::json;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- running the programs ---

struct ToolRun {
    // The exit status, or -1 when the program could not be started or was ended by a signal. A
    // test that expects 128 plus a signal number therefore also shows that the program caught the
    // signal and exited by itself.
    int status;
    std::string out;
    std::string err;
};

// Reads a whole file from its start with pread, which leaves the file offset alone. That matters
// while a child still writes: its standard output is a duplicate of this descriptor and shares the
// offset, so a plain read or lseek here would move the place where the child writes next. Reading
// stops at the end of the file or on an error.
std::string Contents(int descriptor)
{
    std::string text;
    char chunk[4096];
    ssize_t length;
    for (off_t at = 0; (length = pread(descriptor, chunk, sizeof chunk, at)) > 0; at += length)
        text.append(chunk, static_cast<size_t>(length));
    return text;
}

// Takes over the descriptor: it is closed afterwards. As the files come from TemporaryFile, which
// has already removed their names, closing the last descriptor also frees their contents.
std::string ReadAll(int descriptor)
{
    std::string text = Contents(descriptor);
    close(descriptor);
    return text;
}

// The name is removed at once, so the file lives just as long as some descriptor to it is open,
// here or in a child, and a test that fails or crashes leaves nothing behind in /tmp.
int TemporaryFile()
{
    char name[] = "/tmp/kirvane-tool-XXXXXX";
    const int descriptor = mkstemp(name);
    unlink(name);
    return descriptor;
}

// Unlike TemporaryFile this keeps the name, for programs that must open the file themselves. The
// file exists and is empty on return, and the caller unlinks it.
std::string TemporaryPath()
{
    char name[] = "/tmp/kirvane-tool-XXXXXX";
    close(mkstemp(name));
    return name;
}

// A signal sent `after` the moment `once` first holds, given the program's
// standard output so far; without `once`, after the previous signal's moment
// (the start for the first). Waiting for an event rather than a fixed time
// keeps a slow host (an emulated one in CI) from signalling too early.
struct Signal {
    milliseconds after;
    int number;
    // Empty by default, which makes the signal depend on time alone. RunProgram passes it
    // everything written so far, not just what is new since the last poll.
    std::function<bool(const std::string& output)> once = {};
};

// Polls `holds` until it is true or a generous bound has passed.
bool Eventually(const std::function<bool()>& holds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!holds()) {
        if (Clock::now() > deadline)
            return false;
        // The pause bounds how late an event is noticed to about 5 ms plus the time `holds` takes,
        // without keeping a processor busy that the programs under test need.
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Builds the null-terminated array that the exec and spawn calls expect. Its entries point into
// `arguments`, which is taken by reference for that reason: the vector and its strings must stay
// alive and unchanged until the program has been started.
std::vector<char*> Arguments(const char* program, std::vector<std::string>& arguments)
{
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a program with `input` on its standard input (a file, as a pipe
// would give it: not a terminal), sends it `signals` on the way, and waits
// for it. `environment` entries are added to the test's own.
ToolRun RunProgram(const char* program, std::vector<std::string> arguments, const std::string& input = "",
                   const std::vector<Signal>& signals = {}, const std::vector<std::string>& environment = {})
{
    // Files rather than pipes take the output. A pipe holds a limited amount, and as nobody reads
    // while waitpid waits, a program with much to say would block on a full one and neither side
    // would go on.
    const int out = TemporaryFile();
    const int err = TemporaryFile();
    const int in = TemporaryFile();
    (void)!write(in, input.data(), input.size());
    // The child inherits this descriptor's offset along with the file. Without going back to the
    // start it would begin reading behind the input and see an end of file at once.
    lseek(in, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> argv = Arguments(program, arguments);
    // A copy, because envp needs pointers to writable characters and `environment` is const. No
    // string may be added once the pointers have been taken, as the vector could then move its
    // strings.
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // This value stays when the spawn fails. With all its bits set it does not read as a normal
    // exit, so WIFEXITED is false below and the caller gets -1.
    int status = -1;
    if (spawned == 0) {
        // The moment the delays count from. It moves only when an event is awaited, so with {100
        // ms, event} followed by {500 ms} both delays run from the same event: the second signal
        // goes out 500 ms after it, about 400 ms after the first.
        auto from = Clock::now();
        for (const Signal& signal : signals) {
            if (signal.once) {
                // A missing event fails the test but does not stop here: the signal is still sent,
                // so that a program which would otherwise run on can end and waitpid can return.
                EXPECT_TRUE(Eventually([&] { return signal.once(Contents(out)); }))
                    << "the event to signal on never came";
                from = Clock::now();
            }
            std::this_thread::sleep_until(from + signal.after);
            kill(child, signal.number);
        }
        waitpid(child, &status, 0);
    }
    close(in);
    // ReadAll closes both output files. They are read only now, after waitpid, so what the program
    // itself wrote is complete.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

ToolRun RunTool(std::vector<std::string> arguments, const std::string& input = "",
                const std::vector<Signal>& signals = {}, const std::vector<std::string>& environment = {})
{
    return RunProgram(KIRVANE_TOOL_PATH, std::move(arguments), input, signals, environment);
}

// Blank lines are kept as empty strings, a last line without a newline counts too, and empty text
// gives no lines at all. The tests rely on this when they compare counts.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Every line of `out` as JSON, each held to the schema.
std::vector<Json> Answers(const std::string& out)
{
    // The schema check sees the output as a whole, while the loop below parses it line by line for
    // the tests to look into.
    EXPECT_EQ(SchemaProblems(out), "") << out;
    std::vector<Json> answers;
    for (const std::string& line : Lines(out)) {
        try {
            answers.push_back(Json::parse(line));
        } catch (const Json::exception& error) {
            ADD_FAILURE() << "not JSON: " << line << " (" << error.what() << ")";
            // An empty object takes the place of a line that does not parse, so the answers after
            // it keep their index and the count still matches the number of lines.
            answers.push_back(Json::object());
        }
    }
    return answers;
}

// Puts the options that select the unit in front of the command and its own arguments. Tests that
// want JSON pass "--json" as the first of `arguments`, which places it before the command as well.
std::vector<std::string> On(const kirvane_sim::SimulatedUnit& unit, std::vector<std::string> arguments)
{
    std::vector<std::string> all = {"--device", unit.Path(), "--baud", "38400"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// The head has come to rest: no step in a while.
void ExpectStill(kirvane_sim::SimulatedUnit& unit)
{
    const int pan = unit.Position('p');
    const int tilt = unit.Position('t');
    // Long enough to tell rest from motion: at 20°/s, which is 389 steps/s, the head would cover
    // about 117 steps in this time. Both axes are compared exactly, so a single step is a failure.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(unit.Position('p'), pan);
    EXPECT_EQ(unit.Position('t'), tilt);
    EXPECT_FALSE(unit.VelocityMode());
}

// An event to signal on: the pan axis has left 0.
std::function<bool(const std::string&)> PanMoving(kirvane_sim::SimulatedUnit& unit)
{
    // Holds the unit by reference, so the unit must outlive the returned function. The program's
    // output is ignored: the event is read from the simulated head itself, which moves whether or
    // not the tool has printed anything.
    return [&unit](const std::string&) { return unit.Position('p') != 0; };
}

// Commands the tool's start-up sends and the unit counts: "ft", "ed", "ci"
// and the ten calibration queries.
constexpr int StartUpCommands = 13;

// --- answers ---

TEST(Tool, InfoShowsBothAxesAndTheMode)
{
    const ToolRun run = RunTool({"--simulate", "--json", "info"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 1u);
    const Json& info = answers[0];
    // The step size behind the other numbers in these tests: 0.000897597 rad is about 0.0514286°.
    // An angle in degrees divided by that, cut to a whole number, gives the steps.
    EXPECT_NEAR(info["pan"]["resolution"]["rad"].get<double>(), 0.000897597, 1e-9);
    EXPECT_EQ(info["tilt"]["position_min"]["steps"], -900);
    EXPECT_EQ(info["tilt"]["position_max"]["steps"], 600);
    EXPECT_EQ(info["mode"], "i");
    EXPECT_EQ(run.err, "");
}

TEST(Tool, MoveWaitArrives)
{
    const ToolRun run = RunTool({"--simulate", "move", "tilt", "-10", "--deg", "--wait"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The position reached, not the angle asked for: 10° / 0.0514286° is 194.4, so the head goes
    // 194 whole steps, and 194 × 0.0514286° = 9.977°.
    EXPECT_EQ(run.out, "tilt at   -9.977°\n");
}

TEST(Tool, PointMovesBothAxesAtOnce)
{
    const ToolRun run = RunTool({"--simulate", "point", "30", "-10", "--deg", "--wait"});
    EXPECT_EQ(run.status, 0) << run.err;
    // 30° is 583.3 steps, and 583 whole steps make 29.983°. The tilt part is the same as in
    // MoveWaitArrives.
    EXPECT_EQ(run.out, "pan  at  +29.983°, tilt at   -9.977°\n");
}

// One shape for an axis pair, whichever command answers.
TEST(Tool, CommandsAnswerWithOnePairShape)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // Four commands of different kinds in one session, sent after the head has arrived, so that
    // all of them must report the same position and differ only in what surrounds it.
    const ToolRun run = RunTool(On(unit, {"--json", "shell"}), "point 10 -5 --deg --wait\nget\nwait\nhalt\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 4u) << run.out;
    EXPECT_EQ(answers[0]["type"], "move");
    // The target repeats the 10° that was asked for, while the position below it is in the whole
    // steps that were reached.
    EXPECT_DOUBLE_EQ(answers[0]["target"]["pan"]["deg"].get<double>(), 10.0);
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        EXPECT_EQ(answer["position"]["pan"]["steps"], 194);  // 10° in whole steps of 0.0514°
        EXPECT_EQ(answer["position"]["tilt"]["steps"], -97);
    }
}

// Replaces each U+2212 minus sign, three bytes in UTF-8, with the one-byte ASCII minus. The search
// starts over each time, and ends because every replacement removes one of the signs it looks for.
std::string AsciiMinus(std::string text)
{
    for (size_t at = text.find("\u2212"); at != std::string::npos; at = text.find("\u2212"))
        text.replace(at, 3, "-");
    return text;
}

// The library's fixed line, then the tool's, which says what went wrong in
// the user's own terms; with --json also the error object and its code.
struct FailureCase {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing. It changes
    // the quick settings before the unit is built from them.
    void (*faults)(kirvane_sim::Settings&);
    std::vector<std::string> arguments;
    const char* libraryLine;
    const char* toolLine;  // after "kirvane: "; DEVICE stands for the device path
    const char* code;
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter. Without it
// a failure would show the raw bytes of the struct.
void PrintTo(const FailureCase& param, std::ostream* out)
{
    *out << param.name;
}

// The first command after start-up (the 14th) is hit.
void SilentAfterStartUp(kirvane_sim::Settings& s)
{
    s.faults.silent = true;
    // 13 + 1 = 14: the unit answers the whole start-up and goes quiet on the first command after
    // it, so the failure belongs to `get` and not to connecting.
    s.faults.faultEvery = StartUpCommands + 1;
}

// Shared by the cases in which no answer comes, whether from the start or after start-up: the user
// gets the same advice, and only the library's line differs.
const char* const NoReply =
    "no reply from the unit on DEVICE at 38400 baud (check the baud rate, the power and the cable)";

// The library's range lines carry radians and, in brackets, the steps cut to a whole number: 200°
// is 3.490659 rad, and divided by 0.000897597 that is 3888.9, shown as 3888. The limit of 3000
// steps reads as 154.29° or 2.6928 rad in the tool's line, which follows the unit of angle used in
// the command.
const FailureCase FailureCases[] = {
    {"NeverAnswers",
     [](kirvane_sim::Settings& s) { s.faults.silent = true; },
     {"info"},
     "Stopping access to pan-tilt unit\n",
     NoReply,
     "no_reply"},
    {"FallsSilent", SilentAfterStartUp, {"get", "tilt"}, "Error getting pan-tilt pos\n", NoReply, "no_reply"},
    {"HangsUp",
     [](kirvane_sim::Settings& s) {
         // The limit is the number of start-up commands, so connecting succeeds and the unit is
         // lost on the move itself.
         s.faults.hangUpAfter = StartUpCommands;
         s.faults.hangUpMidExchange = true;
     },
     {"point", "10", "10", "--deg"},
     "Error setting pan-tilt pos\n",
     "the unit disconnected (DEVICE)",
     "disconnected"},
    {"OutOfRange",
     [](kirvane_sim::Settings&) {},
     {"move", "pan", "200", "--deg"},
     "Pan Tilt Value out of Range: p 3.490659(3888) (-3000-3000)\n",
     "pan 200° is outside −154.29° .. +154.29°",
     "out_of_range"},
    {"OutOfRangeInRadians",
     [](kirvane_sim::Settings&) {},
     {"move", "p", "4"},
     "Pan Tilt Value out of Range: p 4.000000(4456) (-3000-3000)\n",
     "pan 4 rad is outside −2.6928 rad .. +2.6928 rad",
     "out_of_range"},
    {"Refused",
     [](kirvane_sim::Settings& s) {
         s.faults.refuseAll = true;
         // As in SilentAfterStartUp, the 14th command is the one hit. A refusal during start-up
         // would make connecting fail instead of the move.
         s.faults.faultEvery = StartUpCommands + 1;
     },
     {"move", "tilt", "-12.5", "--deg"},
     "Error setting pan-tilt pos\n",
     "the unit refused to move tilt to −12.5°",
     "refused"},
    {"Stalls",
     [](kirvane_sim::Settings& s) { s.faults.stalledAxis = 't'; },
     {"point", "5", "20", "--deg", "--wait"},
     "Error setting pan-tilt pos\n",
     "the tilt axis stalled at 0° on its way to 20°",
     "stalled"},
};

class ToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Runs one row of the table: the faults go into the settings first, as the unit is built from
// them, then the tool runs against that unit. Its standard error and its JSON error object are
// both checked against the same tool line.
TEST_P(ToolFailureTest, NamesTheCauseAfterTheLibrarysLine)
{
    kirvane_sim::Settings settings = QuickSettings();
    GetParam().faults(settings);
    kirvane_sim::SimulatedUnit unit(settings);
    std::vector<std::string> arguments = On(unit, {"--json"});
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 1);
    std::string toolLine = GetParam().toolLine;
    // The path of the simulated unit is known only once it runs, so the table carries a
    // placeholder, which is filled in here. Lines without it stay as they are.
    const size_t device = toolLine.find("DEVICE");
    if (device != std::string::npos)
        toolLine.replace(device, 6, unit.Path());
    const std::string expected = std::string(GetParam().libraryLine) + "kirvane: " + toolLine + "\n";
    // This check has to come first. With a shorter text the subtraction below would wrap round to
    // a huge position, and substr would throw instead of showing what was printed.
    ASSERT_GE(run.err.size(), expected.size()) << run.err;
    // Only the end is compared. The library may have printed other lines before, as it does when
    // start-up fails, but its fixed line and the tool's must come last, in this order and with
    // nothing between them.
    EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 1u) << run.out;
    EXPECT_EQ(answers[0]["code"], GetParam().code);
    // The same words, for machines: an ASCII minus.
    EXPECT_EQ(answers[0]["message"], AsciiMinus(toolLine));
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, and each must be unique. That holds for the `name` of a new row too.
INSTANTIATE_TEST_SUITE_P(Causes, ToolFailureTest, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tool, DeviceThatIsNoTerminalIsNamedAsSuch)
{
    // An ordinary file: it exists and can be opened, so the message has to come from the check for
    // a terminal and not from a failed open.
    const std::string name = TemporaryPath();
    const ToolRun run = RunTool({"--device", name, "info"});
    unlink(name.c_str());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Could not open serial device " + name + "\nkirvane: could not connect to the unit on " + name +
                           ": not a terminal (give the unit's serial device, such as /dev/ttyUSB0)\n");
}

TEST(Tool, DeviceComesFromTheEnvironmentWhenNotGiven)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // No --device here; the variable is the only source of the path. The baud rate is still given,
    // since On is not used.
    const ToolRun run = RunTool({"--baud", "38400", "get", "pan", "--deg"}, "", {}, {"KIRVANE_DEVICE=" + unit.Path()});
    EXPECT_EQ(run.status, 0) << run.err;
    // rfind with position 0 looks at the very start only, so this asks whether the output begins
    // with the text. The speed after it is left open.
    EXPECT_EQ(run.out.rfind("pan position 0 steps, 0° (0 rad); speed ", 0), 0u) << run.out;
}

// --- the shell ---

// A script drives one session through a pipe: each command answers with one
// line, a failure in the middle answers with its error (the library's lines
// in it, none on standard error) and the session goes on, and state (the
// move mode) carries from one command to the next.
TEST(Tool, ShellKeepsOneSessionThroughAFailure)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // Eleven lines, seven answers: the blank line and the comment give none, `quit` gives none,
    // and the `get` after it must not be read as a command any more.
    const ToolRun run = RunTool(On(unit, {"--json", "shell"}), "point 10 -5 --deg --wait\n"
                                                               "move pan 400 --deg\n"
                                                               "\n"
                                                               "# a comment\n"
                                                               "move tilt 5 --deg --relative --wait\n"
                                                               "fly away\n"
                                                               "mode v\n"
                                                               "speed pan 20 --deg\n"
                                                               "get\n"
                                                               "quit\n"
                                                               "get\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 7u) << run.out;
    EXPECT_EQ(answers[0]["arrived"], true);
    // The whole object is compared, so an extra or missing field fails too. 400° is 6.981317 rad
    // or 7777.8 steps, shown as 7777. The library's line sits in "lines", which is why standard
    // error is expected to be empty at the end.
    const Json outOfRange = {{"type", "error"},
                             {"command", "move"},
                             {"code", "out_of_range"},
                             {"message", "pan 400° is outside -154.29° .. +154.29°"},
                             {"lines", {"Pan Tilt Value out of Range: p 6.981317(7777) (-3000-3000)"}}};
    EXPECT_EQ(answers[1], outOfRange);
    // The move is relative to the position reached, not to the earlier target: −97 steps are
    // −4.989°, plus 5° leaves 0.011°, less than one step, so the target is step 0.
    EXPECT_EQ(answers[2]["position"]["tilt"]["steps"], 0);  // -4.99° + 5°, in whole steps
    EXPECT_EQ(answers[3]["code"], "bad_request");
    EXPECT_EQ(answers[3]["message"], "unknown command 'fly' (see help)");
    EXPECT_EQ(answers[4], (Json{{"type", "mode"}, {"mode", "v"}}));
    EXPECT_EQ(answers[5]["type"], "speed");
    EXPECT_EQ(answers[6]["type"], "position");
    std::this_thread::sleep_for(milliseconds(100));
    // The session is over, yet the head must still be turning at the speed it was given. It had
    // reached step 194 before, and at 389 steps/s the 100 ms above bring about 39 more, of which
    // 20 are required.
    EXPECT_GT(unit.Position('p'), 194 + 20) << "velocity mode did not last";
    EXPECT_EQ(run.err, "");
}

// Whatever a program sends, each command gets exactly one line of valid
// JSON, valid against the schema: help, a command's --help, bad values and
// bytes that are not UTF-8 included.
TEST(Tool, EveryShellAnswerIsOneValidJsonLine)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // The order matters to the checks below: the first thirteen commands are valid, the last seven
    // are not. A command added to either group shifts the index 13 + 2 from which errors are
    // expected.
    const std::vector<std::string> commands = {
        "help",
        "jog --help",
        "info",
        "get",
        "get tilt --deg",
        "move pan 5 --deg",
        "point 1 1 --deg --wait",
        "wait --timeout 2",
        "speed tilt 10 --deg",
        "mode i",
        "halt",
        "jog tilt 20 --deg --for 0.2",
        "scan --pan 0:1:2 --tilt 0:0:1 --deg",
        "fl\xff\xfey",
        "move pan \xc3",
        "wait --timeout nan",
        "jog pan 1 --for inf",
        "point 1e400 0",
        "speed pan 200 --deg",
        "move tilt 90 --deg",
    };
    // Each command is followed by a blank line and a comment. If either produced an answer, the
    // count below would be off.
    std::string input;
    for (const std::string& command : commands)
        input += command + "\n\n# no answer\n";
    const ToolRun run = RunTool(On(unit, {"--json", "shell"}), input);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    // Twenty commands and 22 answers: the scan, with two pan angles and one tilt angle, gives
    // three lines where the other commands give one.
    ASSERT_EQ(answers.size(), commands.size() + 2) << run.out;  // the scan: two points, then its summary
    EXPECT_EQ(answers[0]["type"], "help");
    EXPECT_NE(std::find(answers[0]["commands"].begin(), answers[0]["commands"].end(), "halt"),
              answers[0]["commands"].end());
    EXPECT_NE(answers[0]["text"].get<std::string>().find("scan"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1]["commands"], Json::array({"jog"}));
    EXPECT_NE(answers[1]["text"].get<std::string>().find("--for"), std::string::npos);
    // Index 15 is the first bad command: thirteen valid ones come before it, and the scan has two
    // lines more than one. Each of its two invalid bytes comes back as U+FFFD, three bytes in
    // UTF-8, which keeps the line valid JSON.
    EXPECT_EQ(answers[13 + 2]["message"], "unknown command 'fl\xef\xbf\xbd\xef\xbf\xbdy' (see help)");
    for (size_t i = 13 + 2; i < answers.size(); ++i)
        EXPECT_EQ(answers[i]["type"], "error") << answers[i];
    EXPECT_EQ(run.err, "");
}

TEST(Tool, ShellEndsWhenTheUnitIsUnplugged)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.faults.hangUpAfter = StartUpCommands + 2;  // after "get tilt", on "get pan"
    settings.faults.hangUpMidExchange = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const ToolRun run = RunTool(On(unit, {"shell"}), "get tilt\nget pan\ninfo\ninfo\n");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> answers = Lines(run.out);
    // Four commands, two answers: `get pan` reports the loss and the session ends there, so
    // neither `info` is answered. The reason is given twice, as the answer to the command and on
    // standard error as the cause of the session's end.
    ASSERT_EQ(answers.size(), 2u) << run.out;
    EXPECT_EQ(answers[0].rfind("tilt position 0 steps", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1], "error: the unit disconnected (" + unit.Path() + ")");
    EXPECT_EQ(run.err, "kirvane: session ended: the unit disconnected (" + unit.Path() + ")\n");
}

// A person at a terminal: Ctrl-C during a move halts the head and returns to
// the prompt, Ctrl-C at the prompt drops the line, Ctrl-D ends the session.
class TerminalSession {
public:
    explicit TerminalSession(std::vector<std::string> arguments)
    {
        // Built before the fork, so that the child has nothing to do but exec. The array points
        // into the `arguments` parameter, which lives until the constructor returns.
        std::vector<char*> argv = Arguments(KIRVANE_TOOL_PATH, arguments);
        // forkpty gives the child a new terminal as its standard input, output and error and as
        // its controlling terminal, and gives the parent the other end. What Type writes there
        // arrives as keys, so "\x03" acts as Ctrl-C and "\x04" as Ctrl-D.
        child_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (child_ == 0) {
            execv(KIRVANE_TOOL_PATH, argv.data());
            // Reached only when the exec failed. _exit leaves without running the test program's
            // exit handlers or flushing its buffers a second time from the copy.
            _exit(127);
        }
    }
    // Ends a session that a failed assertion left running. When Ended has already collected the
    // child this must be skipped, as the process number may belong to another process by then.
    ~TerminalSession()
    {
        if (child_ > 0 && !ended_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(master_);
    }

    void Type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // What the terminal showed until `text` appeared (empty if it did not
    // within a generous bound).
    std::string ShowsUntil(const std::string& text)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline) {
            const size_t at = screen_.find(text);
            if (at != std::string::npos) {
                std::string shown = screen_.substr(0, at + text.size());
                screen_.erase(0, at + text.size());
                return shown;
            }
            // A short wait, repeated, rather than one blocking read: the deadline is looked at
            // again at least about every 100 ms, even when the terminal stays silent.
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                char chunk[1024];
                const ssize_t length = read(master_, chunk, sizeof chunk);
                // The other end has closed, so the text can no longer come. This goes straight to
                // the failure instead of waiting for the deadline.
                if (length <= 0)
                    break;
                screen_.append(chunk, static_cast<size_t>(length));
            }
        }
        ADD_FAILURE() << "the terminal never showed '" << text << "'; it showed: " << screen_;
        return {};
    }

    // The exit status, within a generous bound; -1 if it did not end.
    int Ended()
    {
        for (int i = 0; i < 150; ++i) {
            int status = 0;
            char chunk[1024];
            // Takes and drops what the program still prints. Left unread, it could fill the
            // terminal's buffer and block the program before it exits. The poll with no wait keeps
            // read from blocking when there is nothing.
            for (pollfd ready{master_, POLLIN, 0}; poll(&ready, 1, 0) > 0 && read(master_, chunk, sizeof chunk) > 0;) {}
            if (waitpid(child_, &status, WNOHANG) == child_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        return -1;
    }

private:
    int master_ = -1;
    pid_t child_ = -1;
    // Set once Ended has collected the child; it tells the destructor to leave the process number
    // alone.
    bool ended_ = false;
    // What has been read from the terminal but not yet matched by ShowsUntil.
    std::string screen_;
};

TEST(Tool, CtrlCInTheShellCancelsTheCommandAndKeepsTheSession)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    TerminalSession terminal(On(unit, {"shell"}));
    terminal.ShowsUntil("kirvane> ");
    terminal.Type("point 150 30 --deg --wait\n");
    // Ctrl-C has to hit a move in progress. Waiting for the first step, and then a little longer,
    // makes sure that there is something to interrupt.
    ASSERT_TRUE(Eventually([&] { return unit.Position('p') != 0; })) << "the head never moved";
    std::this_thread::sleep_for(milliseconds(300));
    terminal.Type("\x03");
    const std::string answer = terminal.ShowsUntil("kirvane> ");
    EXPECT_NE(answer.find("error: the move to pan to 150°, tilt to 30° interrupted; the head holds at pan "),
              std::string::npos)
        << answer;
    ExpectStill(unit);
    // 150° is 2916 steps, so a position below 2900 shows that the move was cut short and did not
    // simply finish.
    EXPECT_LT(unit.Position('p'), 2900);

    terminal.Type("get til");
    // Waits for the echo, so that the half-typed command has reached the prompt before Ctrl-C
    // follows it.
    terminal.ShowsUntil("get til");
    terminal.Type("\x03");
    terminal.ShowsUntil("kirvane> ");
    // If Ctrl-C had kept the half line, this would be read as "get tilget pan" and would not
    // answer with a pan position.
    terminal.Type("get pan\n");
    EXPECT_NE(terminal.ShowsUntil("kirvane> ").find("pan position "), std::string::npos);
    terminal.Type("\x04");
    EXPECT_EQ(terminal.Ended(), 0);
}

// --- stopping ---

// SIGTERM (a service manager) and SIGHUP (a dropped ssh session) while the
// head moves: the tool halts it, the unit ends still and in position mode,
// and the tool exits with 128 plus the signal.
struct StopCase {
    const char* name;
    int signal;
    // The first word also decides which answer is expected: a stopped `jog` still reports as a
    // jog, while the other commands answer with an error.
    std::vector<std::string> command;
};

void PrintTo(const StopCase& param, std::ostream* out)
{
    *out << param.name;
}

class ToolStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ToolStopTest, HaltsTheHeadThenExits)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    std::vector<std::string> arguments = On(unit, {"--json"});
    arguments.insert(arguments.end(), GetParam().command.begin(), GetParam().command.end());
    // Taken around the whole run, start-up included, so it is an upper bound for the time the jog
    // can report.
    const auto start = Clock::now();
    // The delay starts with the first step of the pan axis, so the jog has been running for at
    // least about 0.4 s when the signal arrives. This is what makes the lower bound of 0.2 s below
    // hold.
    const ToolRun run = RunTool(arguments, "", {{milliseconds(400), GetParam().signal, PanMoving(unit)}});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // 143 for SIGTERM, 129 for SIGHUP and 130 for SIGINT. Had the signal simply killed the tool,
    // RunProgram would have returned -1.
    EXPECT_EQ(run.status, 128 + GetParam().signal) << run.err;
    ExpectStill(unit);
    // Between the start and the 2916 steps of 150°: the head did move, and it was stopped on the
    // way.
    EXPECT_NE(unit.Position('p'), 0);
    EXPECT_LT(unit.Position('p'), 2900);
    const std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 1u);
    if (GetParam().command[0] == "jog") {
        EXPECT_EQ(answers[0]["type"], "jog");
        EXPECT_LT(answers[0]["seconds"].get<double>(), took);  // the time it ran, not the 10 s asked for
        EXPECT_GT(answers[0]["seconds"].get<double>(), 0.2);
        // The reported position is where the head stays for good, so the tool must read it after
        // the halt has taken effect, not at the moment of the signal.
        EXPECT_EQ(answers[0]["position"]["pan"]["steps"], unit.Position('p'));
    } else {
        EXPECT_EQ(answers[0]["code"], "interrupted");
    }
}

// To add a row, choose a command that moves the pan axis in the positive direction and is still
// moving 400 ms later, and keep it short of 2900 steps by then: the test waits for that axis and
// checks those bounds.
const StopCase StopCases[] = {
    {"JogTerm", SIGTERM, {"jog", "pan", "20", "--deg", "--for", "10"}},
    {"JogHangUp", SIGHUP, {"jog", "pan", "20", "--deg", "--for", "10"}},
    {"JogInterrupt", SIGINT, {"jog", "pan", "20", "--deg", "--for", "10"}},
    {"PointTerm", SIGTERM, {"point", "150", "30", "--deg", "--wait"}},
    {"PointHangUp", SIGHUP, {"point", "150", "30", "--deg", "--wait"}},
    {"DemoTerm", SIGTERM, {"demo"}},
};

INSTANTIATE_TEST_SUITE_P(Signals, ToolStopTest, ::testing::ValuesIn(StopCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tool, JogMovesForAWhileThenHolds)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run = RunTool(On(unit, {"jog", "pan", "-20", "--deg", "--for", "0.5"}));
    EXPECT_EQ(run.status, 0) << run.err;
    // Read before ExpectStill. The range below is wide on purpose, as the jog's length depends on
    // how promptly the host runs the processes.
    const int stopped = unit.Position('p');
    EXPECT_LT(stopped, -100);  // 20°/s is 389 steps/s: about 195 steps in half a second
    EXPECT_GT(stopped, -300);
    ExpectStill(unit);
    // The output is for people here, with no --json, so both minus signs are U+2212. The text ends
    // at the second one because the position that follows varies from run to run.
    EXPECT_EQ(run.out.rfind("pan jogged at −20°/s for 0.5 s, holding at −", 0), 0u) << run.out;
}

// A single call knows no targets of an earlier one: its wait lasts until the
// head has stopped. `halt` stops it where it is.
TEST(Tool, WaitOfItsOwnLastsUntilTheHeadStopsAndHaltStopsIt)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // Without --wait the tool exits while the head is still on its way. The `wait` that follows is
    // a new process, which has to work out from the unit alone when the motion is over.
    ASSERT_EQ(RunTool(On(unit, {"point", "40", "10", "--deg"})).status, 0);
    ToolRun run = RunTool(On(unit, {"--json", "wait", "--timeout", "20"}));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Json> answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["position"]["pan"]["steps"], 777);  // 40° in whole steps
    EXPECT_EQ(answers[0]["position"]["tilt"]["steps"], 194);

    // A long way, from step 777 towards −2916, so that there is plenty left to stop when the next
    // process has started and sends its halt.
    ASSERT_EQ(RunTool(On(unit, {"point", "-150", "-40", "--deg"})).status, 0);
    run = RunTool(On(unit, {"--json", "halt"}));
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectStill(unit);
    answers = Answers(run.out);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["type"], "halt");
    // Short of the target, so the halt ended the move. The position in the answer may differ from
    // the final one by a single step.
    EXPECT_GT(unit.Position('p'), -2900);
    EXPECT_NEAR(answers[0]["position"]["pan"]["steps"].get<int>(), unit.Position('p'), 1);
}

// --- scans ---

TEST(Tool, ScanVisitsTheGridAndRunsTheCommandAtEachPoint)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // The points' command appends to this file through its own shell. RunTool starts the tool
    // without a shell, so the variables in the text reach the tool unexpanded and get their values
    // anew at each point.
    const std::string log = TemporaryPath();
    const ToolRun run =
        RunTool(On(unit, {"scan", "--pan", "-10:10:3", "--tilt", "0:5:2", "--deg", "--serpentine", "--exec",
                          "echo \"$KIRVANE_INDEX $KIRVANE_PAN $KIRVANE_TILT $KIRVANE_UNITS\" >> " + log}));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = Answers(run.out);
    // Three pan angles times two tilt angles give six points, and the summary is the seventh line.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    // The serpentine order: the pan angles run −10, 0, 10 at the first tilt and back 10, 0, −10 at
    // the second, so that the head does not have to return between rows.
    const double targets[][2] = {{-10, 0}, {0, 0}, {10, 0}, {10, 5}, {0, 5}, {-10, 5}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i]["index"], i);
        EXPECT_DOUBLE_EQ(lines[i]["target"]["pan"]["deg"].get<double>(), targets[i][0]);
        EXPECT_DOUBLE_EQ(lines[i]["target"]["tilt"]["deg"].get<double>(), targets[i][1]);
        EXPECT_EQ(lines[i]["exit_status"], 0);
        // Seconds since 1970. The minute of tolerance allows for the scan's own length and slow
        // hosts, and still catches a wrong unit or a clock with another starting point.
        EXPECT_NEAR(lines[i]["timestamp"].get<double>(), static_cast<double>(time(nullptr)), 60);
    }
    EXPECT_EQ(lines[6]["points"], 6);
    EXPECT_EQ(lines[6]["visited"], 6);
    EXPECT_EQ(lines[6]["failed"], 0);
    std::ifstream points(log);
    // One line for each run of the command, in the order of the points. This shows that it ran
    // once at each point and with the right values, which the tool's own answers alone would not.
    const std::vector<std::string> seen = Lines(std::string(std::istreambuf_iterator<char>(points), {}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "0 -9.977139919714535 0 deg");  // measured: whole steps of 0.0514°, ASCII minus
    EXPECT_EQ(seen[3], "3 9.977139919714535 4.9885699598572675 deg");
    unlink(log.c_str());
}

TEST(Tool, ScanOutOfRangeIsRefusedBeforeTheHeadMoves)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // The pan angles 0, 50 and 100 are all within range; only the tilt of 60° is not, as the upper
    // limit of 600 steps is 30.86°. Points count from 0, and the first three have tilt 0, so the
    // first bad one is point 3.
    const ToolRun run = RunTool(On(unit, {"scan", "--pan", "0:100:3", "--tilt", "0:60:2", "--deg"}));
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = Answers(run.out);
    // The error and then a summary: a scan that is refused still closes with one, showing no
    // points visited.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["code"], "out_of_range");
    EXPECT_EQ(lines[1]["visited"], 0);
    EXPECT_EQ(run.err, "kirvane: tilt 60° is outside −46.29° .. +30.86° (point 3); nothing moved\n");
    EXPECT_EQ(unit.Position('p'), 0);
}

// Each point's command: its exit status recorded, failures counted, a
// non-zero exit when any failed, and --stop-on-error ending the scan there;
// its output kept apart from the JSON stream.
struct ExecCase {
    const char* name;
    // The word FILE stands for a temporary file that the test makes for each run. It has to come
    // last, since the test looks at the last option to decide whether to check the file.
    std::vector<std::string> options;
    int status;
    int visited;
    int failed;
    const char* errorOutput;  // what reached standard error
};

void PrintTo(const ExecCase& param, std::ostream* out)
{
    *out << param.name;
}

class ToolScanExecTest : public ::testing::TestWithParam<ExecCase> {};

// A row of four points, pan 0 to 3 at one tilt, is enough to tell the cases apart. What is checked
// is the tool's exit status, the status recorded for each point, the summary, and where the
// command's output went.
TEST_P(ToolScanExecTest, RecordsEachPointsCommand)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const std::string file = TemporaryPath();
    std::vector<std::string> arguments = On(unit, {"scan", "--pan", "0:3:4", "--tilt", "0:0:1", "--deg"});
    // Copied, not referenced, because the placeholder is replaced in the copy and the table is
    // const.
    for (std::string option : GetParam().options) {
        if (option == "FILE")
            option = file;
        arguments.push_back(option);
    }
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    const std::vector<Json> lines = Answers(run.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(GetParam().visited + 1)) << run.out;
    // In the failing cases the command exits with its index modulo 2, so the points give 0, 1, 0,
    // 1 and two failures. With --stop-on-error the scan ends after 0, 1: two visited, one failed.
    // Cases without failures expect 0 throughout.
    for (int i = 0; i < GetParam().visited; ++i)
        EXPECT_EQ(lines[i]["exit_status"], GetParam().failed == 0 ? 0 : i % 2) << lines[i];
    EXPECT_EQ(lines.back()["visited"], GetParam().visited);
    EXPECT_EQ(lines.back()["failed"], GetParam().failed);
    EXPECT_EQ(run.err, GetParam().errorOutput);
    std::ifstream kept(file);
    const std::string inFile(std::istreambuf_iterator<char>(kept), {});
    // The echoes of all four points are there, in order, so each new command adds to the file and
    // does not start it afresh.
    if (GetParam().options.back() == "FILE") {
        EXPECT_EQ(inFile, "at 0\nat 1\nat 2\nat 3\n");
    }
    unlink(file.c_str());
}

const ExecCase ExecCases[] = {
    {"OutputToStandardError", {"--exec", "echo at $KIRVANE_INDEX"}, 0, 4, 0, "at 0\nat 1\nat 2\nat 3\n"},
    {"OutputToAFile", {"--exec", "echo at $KIRVANE_INDEX", "--exec-output", "FILE"}, 0, 4, 0, ""},
    {"FailuresCounted", {"--exec", "exit $((KIRVANE_INDEX % 2))"}, 1, 4, 2, ""},
    {"StopOnError", {"--exec", "exit $((KIRVANE_INDEX % 2))", "--stop-on-error"}, 1, 2, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Exec, ToolScanExecTest, ::testing::ValuesIn(ExecCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inside the shell the command's standard input is /dev/null: it swallows
// none of the commands that follow the scan.
TEST(Tool, ScanCommandReadsNothingOfTheShellsInput)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // `cat` reads until the end of its input. If it shared the shell's, it would take the `get`
    // lines below, and their answers would be missing.
    std::string input = "scan --pan 0:1:3 --tilt 0:0:1 --deg --exec 'cat > /dev/null'\n";
    for (int i = 0; i < 300; ++i)
        input += "get\n";
    const ToolRun run = RunTool(On(unit, {"--json", "shell"}), input);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> answers = Answers(run.out);
    // Three points, the summary, and one answer for each of the 300 `get` commands.
    ASSERT_EQ(answers.size(), 3u + 1 + 300);
    EXPECT_EQ(answers[3]["type"], "summary");
    EXPECT_EQ(answers.back()["type"], "position");
}

TEST(Tool, CtrlCStopsAScanAfterTheCurrentPoint)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun run =
        RunTool(On(unit, {"scan", "--pan", "-20:20:5", "--tilt", "-10:10:5", "--deg", "--dwell", "0.3"}), "",
                {{milliseconds(100), SIGINT, [](const std::string& out) { return !out.empty(); }}});
    EXPECT_EQ(run.status, 130) << run.err;
    const std::vector<Json> lines = Answers(run.out);
    // At least one point and the summary, and fewer than the 26 lines of a full scan. How many
    // points were done depends on timing, so the summary is compared with the lines that came.
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_LT(lines.size(), 26u);
    EXPECT_EQ(lines.back()["points"], 25);
    EXPECT_EQ(lines.back()["visited"], lines.size() - 1);
    EXPECT_EQ(lines.back()["interrupted"], true);
    ExpectStill(unit);
}

// The first Ctrl-C lets the point's command finish; a second one ends a
// command that ignores it (SIGTERM to its group), and the scan.
TEST(Tool, SecondCtrlCEndsAHungCommandAndTheScan)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const std::string started = TemporaryPath();  // the command writes to it once it ignores Ctrl-C
    // TemporaryPath has already created the file, so its existence proves nothing; its size does.
    // The `echo` in the command writes one newline, and only after the trap has been set.
    const auto trapped = [&started](const std::string&) {
        struct stat file {};
        return stat(started.c_str(), &file) == 0 && file.st_size > 0;
    };
    const auto start = Clock::now();
    // A signal ignored in the shell stays ignored in the programs it starts, so `sleep` does not
    // react to Ctrl-C either. Both delays count from the moment the file was written: the second
    // Ctrl-C comes 500 ms after it.
    const ToolRun run = RunTool(On(unit, {"scan", "--pan", "0:1:3", "--tilt", "0:0:1", "--deg", "--exec",
                                          "trap '' INT; echo > " + started + "; sleep 20"}),
                                "", {{milliseconds(100), SIGINT, trapped}, {milliseconds(500), SIGINT}});
    unlink(started.c_str());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));  // well before the command's 20 s
    EXPECT_EQ(run.status, 130) << run.err;
    const std::vector<Json> lines = Answers(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // 128 or more is the status of a command ended by a signal; SIGTERM is 15, which would give
    // 143.
    EXPECT_GE(lines[0]["exit_status"].get<int>(), 128) << lines[0];
    EXPECT_EQ(lines[1]["visited"], 1);
    EXPECT_EQ(lines[1]["failed"], 1);
    EXPECT_EQ(lines[1]["interrupted"], true);
    // The first Ctrl-C is answered at once, while the command still runs.
    EXPECT_NE(run.err.find("kirvane: stopping after this point"), std::string::npos) << run.err;
}

TEST(Tool, ScanThatLosesTheUnitEndsWithAnErrorAndTheSummary)
{
    kirvane_sim::Settings settings = QuickSettings();
    // Twelve commands after start-up, so the loss falls within the scan. Where exactly is left
    // open: the checks ask for an error just before the summary and for fewer than the nine points
    // of the grid.
    settings.faults.hangUpAfter = StartUpCommands + 12;
    settings.faults.hangUpMidExchange = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const ToolRun run = RunTool(On(unit, {"scan", "--pan", "0:5:3", "--tilt", "0:5:3", "--deg"}));
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> lines = Answers(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[lines.size() - 2]["code"], "disconnected");
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_LT(lines.back()["visited"].get<int>(), 9);
    EXPECT_NE(run.err.find("kirvane: the unit disconnected"), std::string::npos) << run.err;
}

// Finds the VmRSS line in Linux's /proc and drops its six-character label; stol skips the blanks
// and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 when the process is gone or
// has no such line.
long ResidentKilobytes(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Points are made as they are visited and checked against the stored
// calibration once: a grid of 10^8 points starts at once, in flat memory.
TEST(Tool, HugeScanStartsAtOnceInFlatMemory)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // A pipe instead of RunTool, because the memory must be measured while the scan runs, and
    // RunTool returns only after the program has ended.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> arguments = On(unit, {"scan", "--pan", "0:0.5:10000", "--tilt", "0:0.5:10000", "--deg"});
    std::vector<char*> argv = Arguments(KIRVANE_TOOL_PATH, arguments);
    pid_t child = -1;
    const auto start = Clock::now();
    ASSERT_EQ(posix_spawn(&child, KIRVANE_TOOL_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the writing end. While this one stayed open, the reading loop
    // below would never see the end of the output and would wait forever.
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[4096];
    // Blocks until the first point has been visited and reported, so the time checked next
    // includes start-up, the range check and that first point.
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // a bound against hangs; bench/ measures it
    const long first = ResidentKilobytes(child);
    // Lets some 300 more points pass between the two measurements, so that memory which grows with
    // each point has a chance to show.
    for (int i = 0; i < 300 && std::fgets(line, sizeof line, stream) != nullptr; ++i) {}
    const long later = ResidentKilobytes(child);
    // The loop after it reads on to the end of the output. That keeps the tool from blocking on a
    // full pipe while it stops, and leaves its last line, the summary, in `last`.
    kill(child, SIGINT);
    std::string last;
    while (std::fgets(line, sizeof line, stream) != nullptr)
        last = line;
    std::fclose(stream);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
    // Coarse, so that a sanitizer's own keeping of freed memory passes: a
    // grid made whole would take 1.6 GB before the first point.
    EXPECT_GT(first, 0);
    // The numbers are in kB, so this is 256 MB, and the growth allowed below is 32 MB. Two doubles
    // for each of 10^8 points would be the 1.6 GB mentioned above.
    EXPECT_LT(first, 256 * 1024) << "kB resident at the first point";
    EXPECT_LT(later - first, 32 * 1024) << "resident memory grew from " << first << " kB to " << later << " kB";
    const Json summary = Json::parse(last);
    EXPECT_EQ(summary["points"], 100000000);
    EXPECT_EQ(summary["interrupted"], true);
}

// On a line paced at 9600 baud the scan asks for no limits after start-up:
// the unit's log holds the ten calibration queries and no more.
TEST(Tool, PacedScanAsksForNoLimitsAfterStartUp)
{
    kirvane_sim::Settings settings = QuickSettings();
    settings.faults.pace = true;
    std::FILE* log = std::tmpfile();
    // The unit writes to this stream as it runs, so it is opened before the unit is built.
    settings.log = log;
    kirvane_sim::SimulatedUnit unit(settings);
    const ToolRun run = RunTool(
        {"--device", unit.Path(), "--baud", "9600", "scan", "--pan", "0:0.5:20", "--tilt", "0:0.5:20", "--deg"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<Json> lines = Answers(run.out);
    // 20 × 20 = 400 points and the summary.
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines.back()["visited"], 400);
    // The stream was last written to. It has to be flushed and set back to its start before it can
    // be read.
    std::fflush(log);
    std::rewind(log);
    int limitQueries = 0;
    char text[512];
    while (std::fgets(text, sizeof text, log) != nullptr) {
        std::istringstream fields(text);
        std::string stamp;
        std::string command;
        fields >> stamp >> command;
        // Counts the bare two-letter queries: an axis and one of five letters, so 2 × 5 = 10 for
        // one calibration. A command with a value attached is longer and is passed over.
        if (command.size() == 2 && (command[0] == 'p' || command[0] == 't') &&
            std::string("rnxlu").find(command[1]) != std::string::npos)
            ++limitQueries;
    }
    std::fclose(log);
    EXPECT_EQ(limitQueries, 10);
}

// --- careless values ---

// A mistyped command is named, with the closest one; a shell line too.
TEST(Tool, MistypedCommandNamesTheClosestOne)
{
    // The last row is close to no command at all, so the tool must not guess there but point to
    // its help.
    const struct {
        const char* typed;
        const char* told;
    } cases[] = {
        {"pont", "kirvane: unknown command \"pont\"; did you mean \"point\"?\n"},
        {"sacn", "kirvane: unknown command \"sacn\"; did you mean \"scan\"?\n"},
        {"infoo", "kirvane: unknown command \"infoo\"; did you mean \"info\"?\n"},
        {"wach", "kirvane: unknown command \"wach\"; did you mean \"watch\"?\n"},
        {"xyzzy", "kirvane: unknown command \"xyzzy\"; see kirvane --help\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.typed);
        // The device does not exist, and yet the status is 2 with no word about it: the command's
        // name is checked before the device is opened. The two extra arguments must not change the
        // message.
        const ToolRun run = RunTool({"--device", "/nonexistent", each.typed, "1", "2"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, each.told);
        EXPECT_EQ(run.out, "");
    }
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    const ToolRun shell = RunTool(On(unit, {"shell"}), "hlat\n");
    EXPECT_EQ(shell.out, "error: unknown command 'hlat' (did you mean 'halt'? see help)\n");
}

// A device another program holds: when kirvaned's socket is there, the tool
// suggests going through it.
TEST(Tool, BusyDeviceSuggestsTheDaemonWhenItsSocketIsThere)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // Keeps the unit's device open through both runs below, which is what makes it busy for the
    // tool.
    Kirvane::Kirvane holder(unit.Path().c_str(), 38400);
    ASSERT_TRUE(holder.IsOpen());
    char folder[] = "/tmp/kirvane-socket-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string socketPath = std::string(folder) + "/kirvaned.sock";
    // The socket is bound but nobody listens on it or answers. The suggestion must come from its
    // presence alone, without a conversation.
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // The path field has a small fixed size; snprintf cuts what does not fit and always ends the
    // text with a null.
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);

    const std::string busy =
        "kirvane: could not connect to the unit on " + unit.Path() + ": device busy (another program has it open)";
    ToolRun run = RunTool(On(unit, {"get"}), "", {}, {"KIRVANE_SOCKET=" + socketPath});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(busy + "; kirvaned may hold it: use kirvane --server " + socketPath + " ...\n"),
              std::string::npos)
        << run.err;
    // The same busy device, but no file at the socket's path: the message ends right after the
    // reason, with no suggestion.
    run = RunTool(On(unit, {"get"}), "", {}, {"KIRVANE_SOCKET=" + std::string(folder) + "/none.sock"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(busy + "\n"), std::string::npos) << run.err;
    close(listening);
    // Closing a bound socket leaves its file behind. It has to be unlinked first, as rmdir removes
    // only empty folders.
    unlink(socketPath.c_str());
    rmdir(folder);
}

// Joining the device's group helps only when that group may read and write
// it; otherwise the advice is the shipped udev rule. (As root every open
// succeeds, so the advice itself is checked.)
TEST(Tool, PermissionAdviceNamesTheGroupOnlyWhenItMayUseTheDevice)
{
    const std::string device = TemporaryPath();
    struct stat status {};
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    // The group depends on the user and system running the test, so it is looked up and not
    // written down.
    const std::string group = getgrgid(status.st_gid)->gr_name;
    chmod(device.c_str(), 0600);
    std::string advice = kirvane_tool::PermissionAdvice(device);
    EXPECT_EQ(advice.find("join the group"), std::string::npos) << advice;
    EXPECT_NE(advice.find("/doc/kirvane-tools/examples/99-kirvane.rules to /etc/udev/rules.d/"), std::string::npos)
        << advice;
    // The group may read but not write, so joining it would not be enough to use the device. Only
    // 0660 below gives it both.
    chmod(device.c_str(), 0640);
    EXPECT_EQ(kirvane_tool::PermissionAdvice(device).find("join the group"), std::string::npos);
    chmod(device.c_str(), 0660);
    advice = kirvane_tool::PermissionAdvice(device);
    EXPECT_NE(advice.find("join the group '" + group + "': sudo usermod -aG " + group), std::string::npos) << advice;
    unlink(device.c_str());
}

// A range message reads with a true minus sign for people and an ASCII one
// for machines; a value that is no finite number says so.
TEST(Tool, RangeMessagesSuitTheirReader)
{
    kirvane_sim::SimulatedUnit unit(QuickSettings());
    // The messages take their limits from a connected controller, which is why a unit is needed
    // although nothing is moved.
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const kirvane_tool::Units people{true};
    const kirvane_tool::Units machines{true, kirvane_tool::Reader::Machines};
    // The function takes radians; 57.29577951308232 is the number of degrees in one. The value is
    // −3.49 rad and has to come back as −200° in the text.
    EXPECT_EQ(kirvane_tool::OutOfRange(controller, 'p', -200 / 57.29577951308232, people),
              "pan \u2212200° is outside \u2212154.29° .. +154.29°");
    EXPECT_EQ(kirvane_tool::OutOfRange(controller, 'p', -200 / 57.29577951308232, machines),
              "pan -200° is outside -154.29° .. +154.29°");
    EXPECT_EQ(kirvane_tool::OutOfRange(controller, 't', INFINITY, machines),
              "tilt not a number is outside -46.29° .. +30.86°");
    // NaN compares false with every limit, so it needs handling of its own. The limits in the text
    // are speeds: 2900 steps/s times 0.0514286° is 149.14°/s.
    EXPECT_EQ(kirvane_tool::SpeedOutOfRange(controller, 'p', -NAN, machines),
              "pan speed not a number is outside 2.57°/s .. 149.14°/s (either way)");
    EXPECT_EQ(kirvane_tool::ForMachines("pan \u2212200° .. \u22121"), "pan -200° .. -1");
    // Only a hyphen in front of a number becomes a minus sign. Those in the program's name and in
    // the option must survive, or a command copied from the message would not work.
    EXPECT_EQ(kirvane_tool::ForPeople("pan -200° is outside -154.29° (-1); kirvane-sim --pace"),
              "pan \u2212200° is outside \u2212154.29° (\u22121); kirvane-sim --pace");
}

TEST(Tool, BadArgumentsAreRefusedBeforeAnyIo)
{
    kirvane_sim::Settings settings = QuickSettings();
    std::FILE* log = std::tmpfile();
    settings.log = log;
    kirvane_sim::SimulatedUnit unit(settings);
    // Values that are not numbers, not finite or beyond a bound, in each place where one is
    // accepted. The scan with 10001 angles is just past the most an axis may have:
    // HugeScanStartsAtOnceInFlatMemory uses 10000 and runs.
    const std::vector<std::vector<std::string>> cases = {
        {"move", "sideways", "1"},
        {"move", "pan", "abc"},
        {"move", "pan", "inf"},
        {"point", "nan", "0"},
        {"point", "0", "1e300", "--deg"},
        {"speed", "tilt", "-nan"},
        {"wait", "--timeout", "nan"},
        {"wait", "--timeout", "3e6"},
        {"wait", "--timeout", "-1"},
        {"jog", "pan", "1", "--for", "nan"},
        {"jog", "pan", "1", "--for", "inf"},
        {"jog", "pan", "nan", "--for", "1"},
        {"scan", "--pan", "0:1:2", "--tilt", "0:1:2", "--dwell", "nan"},
        {"scan", "--pan", "0:nan:2", "--tilt", "0:1:2"},
        {"scan", "--pan", "0:1:10001", "--tilt", "0:1:2"},
        {"--baud", "1800", "info"},
    };
    for (const auto& command : cases) {
        // Built by hand without a baud rate, since one of the cases brings its own.
        std::vector<std::string> arguments = {"--device", unit.Path()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        std::string line;
        for (const std::string& argument : command)
            line += argument + " ";
        SCOPED_TRACE(line);
        const ToolRun run = RunTool(arguments);
        // Status 2 is for a command line that cannot be used, as opposed to 1 for a failure while
        // dealing with the unit.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Run with --help"), std::string::npos) << run.err;
    }
    // Holds only if KIRVANE_DEVICE is not set where the tests run, as RunProgram passes the test's
    // own environment on.
    const ToolRun noDevice = RunTool({"info"});
    EXPECT_EQ(noDevice.status, 2);
    EXPECT_NE(noDevice.err.find("KIRVANE_DEVICE"), std::string::npos) << noDevice.err;
    // The unit's log is still at its start after all the runs, so not one command reached it. This
    // has to come before the stream is closed.
    EXPECT_EQ(std::ftell(log), 0) << "the unit heard something";
    std::fclose(log);
}

TEST(Tool, UnitThatNeverAnswersFailsInBoundedTime)
{
    // The default settings here, not the quick ones the other tests use.
    kirvane_sim::Settings settings;
    settings.faults.silent = true;
    kirvane_sim::SimulatedUnit unit(settings);
    const auto start = Clock::now();
    const ToolRun run = RunTool(On(unit, {"get", "pan"}));
    // Each query may wait for its own timeout, and this bounds the sum of them, from start to
    // exit.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error getting pan-tilt res\n"), std::string::npos);
    // The order counts: first the library gives up, then the tool names the likely cause.
    EXPECT_NE(run.err.find("Error Resetting Pan Tilt unit\nStopping access to pan-tilt unit\n"
                           "kirvane: no reply from the unit on " +
                           unit.Path() + " at 38400 baud"),
              std::string::npos)
        << run.err;
}

// --- the simulator, from the tool and from scripts ---

TEST(Tool, SimulateTakesTheSimulatorsOptions)
{
    const std::string log = TemporaryPath();
    // All the simulator's options travel in one argument after the equals sign, and the tool
    // splits them at the blanks. The log file shows that they arrived.
    ToolRun run = RunTool({"--simulate=--pace --latency-ms 16 --log " + log, "get", "tilt"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream kept(log);
    const std::string logged(std::istreambuf_iterator<char>(kept), {});
    // The tilt position query and the unit's reply to it, which proves that the simulator served
    // this very command.
    EXPECT_NE(logged.find("tp -> * 0"), std::string::npos) << logged;
    unlink(log.c_str());

    // A mistake in the simulator's options counts as a bad command line, with status 2, and the
    // message points to the simulator's help and not the tool's.
    run = RunTool({"--simulate=--no-such-option", "info"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("kirvane-sim --help"), std::string::npos) << run.err;
}

// Readiness: the path reaches --ready-fd, and the --link appears, only once
// the unit serves, so a client may open it at once.
TEST(Tool, SimulatorProgramTellsWhenItIsReady)
{
    char folder[] = "/tmp/kirvane-ready-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/pan-tilt";
    int ready[2];
    // Close-on-exec keeps the child from inheriting these descriptors by accident. The copy made
    // as descriptor 3 below does not carry the flag, so it alone survives into the program.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    for (int& end : ready) {  // clear of descriptor 3, which the program is to get
        // Takes the lowest free number from 10 up. If one end of the pipe were 3 itself, putting
        // the writing end there could overwrite the reading end, or be a copy onto itself.
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, 10);
        close(end);
        end = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments = {"--once", "--ready-fd", "3", "--link", link};
    std::vector<char*> argv = Arguments(KIRVANE_SIM_PATH, arguments);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, KIRVANE_SIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With this end closed, the program holds the only writing end, and the end of file expected
    // below tells that it has closed it.
    close(ready[1]);
    std::string path;
    char byte;
    // Byte by byte, so that nothing after the newline is swallowed and the next read can show
    // whether the program says more. A program that ends early stops the loop with an end of file.
    while (read(ready[0], &byte, 1) == 1 && byte != '\n')
        path += byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 0) << "the descriptor stays open";
    close(ready[0]);
    // readlink does not add a null. The zeroed buffer, of which the last byte is held back, makes
    // the result a proper string.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);
    {
        // In a scope of its own: with --once the simulator ends after its client has left, so the
        // controller must be gone before waitpid, or both would wait for each other.
        Kirvane::Kirvane controller(link.c_str(), 19200);
        EXPECT_TRUE(controller.IsOpen());
        EXPECT_EQ(controller.GetLimit('p', 'u'), 2900);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    rmdir(folder);

    const ToolRun version = RunProgram(KIRVANE_SIM_PATH, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, KIRVANE_PROJECT_VERSION "\n");
}

TEST(Tool, SimulatorNeverReplacesAFileOrALiveUnitsLink)
{
    char folder[] = "/tmp/kirvane-link-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/notes";
    const std::string link = std::string(folder) + "/pan-tilt";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the simulator looks at it.
    std::ofstream(file) << "keep me\n";
    {
        kirvane_sim::Settings settings;
        settings.linkPath = link;
        // Serves the link for the whole block, so the simulator started below meets a link that is
        // in use.
        kirvane_sim::SimulatedUnit live(settings);
        const ToolRun onFile = RunProgram(KIRVANE_SIM_PATH, {"--link", file});
        EXPECT_EQ(onFile.status, 1);
        EXPECT_EQ(onFile.err, "kirvane-sim: cannot link " + file +
                                  ": it exists and is not a link; remove it or choose another path\n");
        // A refusal is not enough; the file's contents must be untouched too.
        std::ifstream kept(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me\n");

        const ToolRun onLive = RunProgram(KIRVANE_SIM_PATH, {"--link", link});
        EXPECT_EQ(onLive.status, 1);
        EXPECT_EQ(onLive.err, "kirvane-sim: cannot link " + link + ": another simulated unit is serving it\n");
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        // The link still leads to the unit that was there first.
        EXPECT_EQ(live.Path(), target);
    }
    // A link left by a unit that is gone is taken over.
    ASSERT_EQ(symlink("/dev/pts/kirvane-gone", link.c_str()), 0);
    {
        // The name is free at this point, or symlink above would have failed: the first unit
        // removed its link when it went. The link made in its place leads nowhere, as one left by
        // a crashed unit would.
        kirvane_sim::Settings settings;
        settings.linkPath = link;
        kirvane_sim::SimulatedUnit next(settings);
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(next.Path(), target);
    }
    // lstat looks at the link itself. stat would follow it and fail just as well on a dangling
    // link, and so could not tell whether the unit had removed it.
    struct stat gone {};
    EXPECT_NE(lstat(link.c_str(), &gone), 0);
    unlink(file.c_str());
    rmdir(folder);
}

}  // namespace
