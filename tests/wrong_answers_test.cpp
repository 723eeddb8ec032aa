// SPDX-License-Identifier: MIT
// Ways a unit or a host could make the controller hand out a wrong answer
// without an error: a host locale with a decimal comma, replies that hold no
// number, a forked child, a sink that throws; and the account of why a call
// failed. Lines that arrive while an exchange is in flight: in_flight_test.cpp.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using Kirvane::Failure;
using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::FromTable;
using kirvane_test::Reply;
using kirvane_test::WithCalibration;

namespace {

// --- the host's locale ---

// A locale with a decimal comma, made if the machine has none installed.
bool UseCommaLocale()
{
    // Names already on the machine are tried in turn. setlocale returns null for one it cannot
    // load and leaves the current locale as it was, so a failed try costs nothing.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr)
            return true;
    }
    // mkdtemp writes the folder's final name over the six X's, so this must be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/kirvane-locale-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return false;
    // localedef compiles the locale into a subfolder bearing the very name that setlocale is given
    // below. A non-zero exit, as when the tool is not installed, makes the function return false
    // and the test is skipped.
    const std::string make = std::string("localedef -i de_DE -f UTF-8 ") + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        return false;
    // glibc looks for locales under LOCPATH, so it has to be set before the setlocale call that
    // needs the new folder.
    setenv("LOCPATH", folder, 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

// Runs a test under a decimal comma. The locale belongs to the whole process, so the fixture both
// sets it and puts it back.
class CommaLocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip inside SetUp also keeps the test body from running, so no check there can pass by
        // accident under a decimal point.
        if (!UseCommaLocale())
            GTEST_SKIP() << "no locale with a decimal comma here, and localedef could not make one";
        // That a locale of this name loaded does not prove that it uses a comma, and with a point
        // the test below would show nothing.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    // Without this, later tests in the same process would inherit the comma.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Covers the three places where a locale could change a number: reading replies, writing commands
// and printing refusals. The calibration replies carry fractions, so a parser that stops at the
// point gives a visibly different resolution.
TEST_F(CommaLocaleTest, NumbersAreReadAndPrintedTheCWay)
{
    FakeUnit unit;
    // Below one arc-second, a comma locale would read the resolution as 0.
    unit.Serve(
        FromTable(WithCalibration({{"pr", "* 0.5\n"}, {"tr", "* 185.1428\n"}, {"tp", "* 12.5\n"}, {"tp300", "*\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    // A reply gives the resolution in arc-seconds and GetResolution answers in radians: 0.5
    // arc-seconds is about 2.42e-6 rad, and 185.1428 is about 8.976e-4 rad.
    const double radiansPerArcSecond = 3.141592653589793 / 180 / 3600;
    EXPECT_FLOAT_EQ(controller.GetResolution('p'), static_cast<float>(0.5 * radiansPerArcSecond));
    EXPECT_FLOAT_EQ(controller.GetResolution('t'), static_cast<float>(185.1428 * radiansPerArcSecond));
    // The fraction in the position must survive too: a comma locale would stop at the point and
    // give 12 steps instead of 12.5.
    EXPECT_FLOAT_EQ(controller.GetPosition('t'), static_cast<float>(12.5 * controller.GetResolution('t')));
    // The calibration exchange is dropped here, so that the comparison below sees the move alone.
    unit.ClearReceived();
    // 300 steps are about 0.2693 rad. The controller has to turn that back into the whole step
    // 300, which the served table acknowledges under "tp300".
    EXPECT_TRUE(controller.SetPosition('t', 300 * controller.GetResolution('t'), false));
    EXPECT_EQ(unit.ReceivedWhenSettled(7), "tp300 ");
    // No sink was passed to this controller, and its messages are looked for on standard error.
    // The capture starts just before the two refusals it is to hold.
    CapturedStderr captured;
    EXPECT_FALSE(controller.SetPosition('t', 2.5f, false));
    EXPECT_FALSE(controller.SetSpeed('t', -5.25f));
    const std::string printed = captured.Text();
    // The expected text stops at the parenthesis, so the test fixes how the refused value is
    // printed but not what follows it.
    EXPECT_NE(printed.find("Pan Tilt Value out of Range: t 2.500000("), std::string::npos) << printed;
    EXPECT_NE(printed.find("Pan Tilt Speed Value out of Range: t -5.250000("), std::string::npos) << printed;
}

// --- replies that begin with "*" but hold no number ---

struct Garbled {
    // Becomes part of a GoogleTest test name, so it must be unique in the table and made of
    // letters and digits alone.
    const char* name;
    // The whole line as the unit sends it, newline included.
    const char* reply;
};

// Each entry defeats a different shortcut. "1O00" holds the letter O, so a parser that stops at
// the first non-digit would answer 1; strtod accepts "nan" and "inf" as numbers; and 2147483648 is
// one more than the largest signed 32-bit value, 2147483647.
const Garbled GarbledReplies[] = {
    {"Punctuation", "* ?#!\n"},   {"LoneMinus", "* -\n"},
    {"OnlyBlanks", "*  \n"},      {"LetterInside", "* 1O00\n"},
    {"NotANumber", "* nan\n"},    {"Infinite", "* inf\n"},
    {"Beyond32Bits", "* 1e30\n"}, {"JustBeyond32Bits", "* 2147483648\n"},
};

class GarbledTest : public ::testing::TestWithParam<Garbled> {};

// Pan's position and speed get the garbled reply while tilt's position stays good, which lets the
// last check show that the session still works after the failures.
TEST_P(GarbledTest, QueriesFailLikeARefusal)
{
    FakeUnit unit;
    unit.Serve(FromTable(WithCalibration({{"pp", GetParam().reply}, {"ps", GetParam().reply}, {"tp", "* 7\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    CapturedStderr captured;
    EXPECT_EQ(controller.GetPosition('p'), -1.0f);
    EXPECT_EQ(controller.LastFailure(), Failure::Garbled);
    EXPECT_EQ(controller.GetSpeed('p'), -1.0f);
    // Both start at 0, so finding -1 afterwards proves that the failed call wrote to them.
    float pan = 0;
    float tilt = 0;
    // Pan's reply is no success, so tilt's is not taken either.
    EXPECT_FALSE(controller.GetPositions(pan, tilt));
    EXPECT_EQ(pan, -1.0f);
    EXPECT_EQ(tilt, -1.0f);
    // Four lines for three calls: one each from GetPosition and GetSpeed, then two from
    // GetPositions, which reports both axes.
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\nError getting pan-tilt speed\nError getting pan-tilt pos\n"
                               "Error getting pan-tilt pos\n");
    // If a garbled reply had left the exchanges out of step, this query would get some other
    // command's answer instead of 7 steps.
    EXPECT_EQ(controller.GetPosition('t'), 7 * controller.GetResolution('t'));
}

INSTANTIATE_TEST_SUITE_P(Replies, GarbledTest, ::testing::ValuesIn(GarbledReplies),
                         [](const auto& info) { return std::string(info.param.name); });

// During a blocking move, a garbled poll must not look like arrival at 0.
TEST(Garbled, PollDuringABlockingMoveFailsInsteadOfArriving)
{
    FakeUnit unit;
    // "pp0" is acknowledged, so the move itself starts and only the polling with "pp" can fail.
    unit.Serve(FromTable(WithCalibration({{"pp", "* ?\n"}, {"pp0", "*\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    CapturedStderr captured;
    // The target is 0 on purpose: a parser that turned "?" into 0 would find the axis already
    // there and return true.
    EXPECT_FALSE(controller.SetPosition('p', 0.0f, true));
    EXPECT_EQ(controller.LastFailure(), Failure::Garbled);
    // A single line shows that the first garbled poll ends the wait, with no further polls
    // reported.
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
}

// --- a controller in a forked child ---

TEST(ForkedChild, BehavesAsClosedWithoutIo)
{
    FakeUnit unit;
    unit.Serve(FromTable(WithCalibration({{"pp", "* 12\n"}, {"tp", "* 3\n"}})));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    // From here on, whatever the unit receives before the check below could only come from the
    // child.
    unit.ClearReceived();
    // A GoogleTest check that fails in the child would not be counted in the parent, so the child
    // sends its verdict through this pipe as one byte.
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    // The child gets a copy of the controller object and shares the open port with the parent, so
    // any I/O there would disturb the parent's session.
    const pid_t child = fork();
    if (child == 0) {
        float pan = 0;
        float tilt = 0;
        // The chain stops at the first call that misbehaves. LastFailure stands last because it
        // tells about the call before it, here Write.
        const bool closed = !controller.IsOpen() && controller.GetPosition('p') == -1.0f &&
                            !controller.GetPositions(pan, tilt) && !controller.SetPositions(0, 0, false) &&
                            !controller.Halt() && controller.Write("pp ", 0) == -1 &&
                            controller.LastFailure() == Failure::Closed;
        const char verdict = closed ? 'y' : 'n';
        (void)!write(results[1], &verdict, 1);
        // _exit skips destructors and exit handlers, so the child neither tears down its copies of
        // the unit and controller nor runs the rest of the test program.
        _exit(0);
    }
    // The child has exited by now, so this line is reached in the parent alone; a negative value
    // means that fork failed.
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    // Starts as neither 'y' nor 'n', so the comparison below depends on the byte that was read.
    char verdict = 0;
    ASSERT_EQ(read(results[0], &verdict, 1), 1);
    close(results[0]);
    close(results[1]);
    EXPECT_EQ(verdict, 'y');
    EXPECT_EQ(unit.Received(), "");
    EXPECT_TRUE(controller.IsOpen());
    // Repeated, since a reply taken by the child or left over from it could show only in a later
    // exchange.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(controller.GetPosition('p'), 12 * controller.GetResolution('p'));
}

// --- a sink that throws ---

void Throwing(void*, const char*)
{
    // Thrown for each line the library hands to the sink, so any call that reports something meets
    // the exception.
    throw std::runtime_error("sink");
}

// Constructors and calls that report lines are run with the throwing sink. An exception that got
// out would fail the test by itself; the descriptor count and the later reopening show that the
// port was released as well.
TEST(ThrowingSink, NeverEscapesNorLeaksThePort)
{
    FakeUnit unit;
    // The refusal gives GetPosition something to report, and so makes it call the sink.
    unit.Serve(FromTable(WithCalibration({{"pp", "!\n"}})));
    // Taken once the outer unit exists, so that only what the inner scope opens can change the
    // count.
    const int before = kirvane_test::OpenDescriptorCount();
    {
        // An implausible unit closes during construction, after lines.
        FakeUnit silent;
        silent.Serve(FromTable({}));
        Kirvane::Kirvane failed(silent.Path().c_str(), 38400, Throwing, nullptr);
        EXPECT_FALSE(failed.IsOpen());
        Kirvane::Kirvane badRate(unit.Path().c_str(), 1800, Throwing, nullptr);
        EXPECT_FALSE(badRate.IsOpen());
    }
    // The inner unit and both controllers are gone here; a port left open by a constructor would
    // make the count higher than before.
    EXPECT_EQ(kirvane_test::OpenDescriptorCount(), before);
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400, Throwing, nullptr);
    ASSERT_TRUE(controller.IsOpen());  // the lock was never left behind
    EXPECT_EQ(controller.GetPosition('p'), -1.0f);
    // Refused for its range, where the query above is refused by the unit: both ways of reporting
    // pass through the sink.
    EXPECT_FALSE(controller.SetPosition('p', 1e9f, false));
}

// --- why a call failed ---

struct Account {
    // Joined with the rate into the test's name, as in "RefusedAt300".
    const char* name;
    // Applied after the controller has opened, so construction itself meets a healthy unit.
    kirvane_sim::Faults faults;
    Failure failure;
};

// Lets a table entry spell out its faults in one expression: it starts from the defaults and lets
// the lambda change a few fields. The lambdas capture nothing, which is what allows them to become
// a plain function pointer.
kirvane_sim::Faults With(void (*set)(kirvane_sim::Faults&))
{
    kirvane_sim::Faults faults;
    set(faults);
    return faults;
}

const Account Accounts[] = {
    {"Refused", With([](auto& f) { f.refuseAll = true; }), Failure::Refused},
    {"NoReply", With([](auto& f) { f.silent = true; }), Failure::NoReply},
    {"Garbled", With([](auto& f) { f.overlong = true; }), Failure::Garbled},
    {"HungUp", With([](auto& f) {
         f.hangUpAfter = 0;
         f.hangUpMidExchange = true;
     }),
     Failure::Disconnected},
};

// The parameter pairs an entry of Accounts with a baud rate.
class AccountTest : public ::testing::TestWithParam<std::tuple<Account, int>> {};

// At slow rates a refusal takes longer than a fast time-out would: only the
// library's own account tells them apart.
TEST_P(AccountTest, LastFailureNamesTheCause)
{
    const Account account = std::get<0>(GetParam());
    kirvane_sim::Settings settings = kirvane_test::QuickSettings();
    settings.faults.pace = true;
    kirvane_sim::SimulatedUnit sim(settings);
    Kirvane::Kirvane controller(sim.Path().c_str(), std::get<1>(GetParam()));
    ASSERT_TRUE(controller.IsOpen());
    // Shows that nothing had failed before the faults are set, so the cause read at the end
    // belongs to the query.
    EXPECT_EQ(controller.LastFailure(), Failure::None);
    kirvane_sim::Faults faults = account.faults;
    // The table's entries leave pacing alone, so it is turned on again here; otherwise the new
    // faults would lose the slow timing that the 300 baud cases depend on.
    faults.pace = true;
    sim.SetFaults(faults);
    CapturedStderr captured;
    EXPECT_EQ(controller.GetPosition('p'), -1.0f);
    EXPECT_EQ(controller.LastFailure(), account.failure);
}

// Refusal and silence are the two causes that timing could confuse, so they run at 300 and at
// 38400 baud; the other two run at the fast rate alone.
INSTANTIATE_TEST_SUITE_P(Causes, AccountTest,
                         ::testing::Values(std::make_tuple(Accounts[0], 300), std::make_tuple(Accounts[1], 300),
                                           std::make_tuple(Accounts[0], 38400), std::make_tuple(Accounts[1], 38400),
                                           std::make_tuple(Accounts[2], 38400), std::make_tuple(Accounts[3], 38400)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "At" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(Account, LocalFailuresAndSuccess)
{
    kirvane_sim::SimulatedUnit sim(kirvane_test::QuickSettings());
    Kirvane::Kirvane controller(sim.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    CapturedStderr captured;
    // 100 rad is far more than a full turn and lies outside the unit's range.
    EXPECT_FALSE(controller.SetPosition('p', 100.0f, false));
    EXPECT_EQ(controller.LastFailure(), Failure::OutOfRange);
    EXPECT_FALSE(controller.SetSpeeds(0.0f, 0.1f));
    EXPECT_EQ(controller.LastFailure(), Failure::OutOfRange);
    // A success has to clear the earlier OutOfRange, which the next line checks.
    EXPECT_TRUE(controller.SetPositions(0.5f, 0.1f, false));
    EXPECT_EQ(controller.LastFailure(), Failure::None);
    // Relies on the non-blocking move just above: the head is still on its way and a wait of 0
    // leaves it no time to arrive.
    EXPECT_FALSE(controller.WaitForArrival(0));
    EXPECT_EQ(controller.LastFailure(), Failure::TimedOut);
    controller.Disconnect();
    EXPECT_EQ(controller.GetPosition('p'), -1.0f);
    EXPECT_EQ(controller.LastFailure(), Failure::Closed);
    // The capture spans the whole test, so no range refusal, time-out or call on a closed
    // controller may print a line with "Error" in it.
    EXPECT_EQ(captured.Text().find("Error"), std::string::npos);
}

TEST(Account, ConstructionSaysWhyItEndedClosed)
{
    CapturedStderr captured;
    {
        Kirvane::Kirvane missing("/dev/kirvane-no-such-device", 9600);
        EXPECT_EQ(missing.LastFailure(), Failure::CannotOpen);
        // CannotOpen alone does not tell why; the errno kept beside it does.
        EXPECT_EQ(missing.LastErrno(), ENOENT);
        // /dev/null can be opened but is no terminal, which gets the constructor past the open and
        // on to the next check.
        Kirvane::Kirvane file("/dev/null", 9600);
        EXPECT_EQ(file.LastFailure(), Failure::NotATerminal);
    }
    kirvane_sim::SimulatedUnit sim(kirvane_test::QuickSettings());
    {
        Kirvane::Kirvane badRate(sim.Path().c_str(), 1800);
        EXPECT_EQ(badRate.LastFailure(), Failure::BadRate);
        // Opens on the same path while badRate still exists, so a refused rate must leave the port
        // free. It also has to stay alive until `second` is built, or there would be nothing to
        // make the port busy.
        Kirvane::Kirvane first(sim.Path().c_str(), 38400);
        ASSERT_TRUE(first.IsOpen());
        Kirvane::Kirvane second(sim.Path().c_str(), 38400);
        EXPECT_EQ(second.LastFailure(), Failure::Busy);
    }
    kirvane_sim::Settings settings = kirvane_test::QuickSettings();
    settings.faults.silent = true;
    kirvane_sim::SimulatedUnit silent(settings);
    Kirvane::Kirvane quiet(silent.Path().c_str(), 38400);
    EXPECT_FALSE(quiet.IsOpen());
    EXPECT_EQ(quiet.LastFailure(), Failure::NoReply);
    // Starts again from fresh settings; with the silent fault still set, the unit would not answer
    // at all and the reset would not be reached.
    settings = kirvane_test::QuickSettings();
    // Implausible answers make the constructor try a reset, and the wrong acknowledgement makes
    // that reset fail.
    settings.implausibleUntilReset = true;
    settings.faults.wrongResetAcknowledgement = true;
    kirvane_sim::SimulatedUnit wrongReset(settings);
    Kirvane::Kirvane unreset(wrongReset.Path().c_str(), 38400);
    EXPECT_EQ(unreset.LastFailure(), Failure::ResetFailed);
}

}  // namespace
