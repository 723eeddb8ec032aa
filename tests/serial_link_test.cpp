// SPDX-License-Identifier: MIT
// Opening, line settings, writing, closing and moving a controller.
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::FromTable;
using kirvane_test::HealthyCalibration;
using kirvane_test::OpenDescriptorCount;
using kirvane_test::StartUpSends;

namespace {

// The tests open a controller on a FakeUnit's path and look at both ends: what the controller
// returns and prints, and what the unit received or how its line was left. Where a controller has
// to open, Serve is called before it is constructed, because calibration is already asked for
// during opening. ExpectClosedAndSilent is the shared end state for a missing port, a refused
// rate, a hang-up and a moved-from object. Two tests also count descriptors before and after a
// block, so that a port left open shows.
bool SameLineSettings(const termios& a, const termios& b)
{
    // Compares the four flag words and both speeds; the control characters in c_cc are not part of
    // the comparison.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Every public operation on a closed controller fails silently.
void ExpectClosedAndSilent(Kirvane::Kirvane& controller)
{
    // Opened before the first call and read after the last, so a line printed by any call in
    // between fails the check.
    CapturedStderr captured;
    EXPECT_FALSE(controller.IsOpen());
    // A length of 0 is valid on an open controller, so the -1 here comes from the closed port and
    // not from the argument.
    EXPECT_EQ(controller.Write("pp ", 0), -1);
    // Failure has a fixed value per kind of call: -1 from the numeric getters, UnknownMode from
    // GetMode and false from the setters.
    EXPECT_EQ(controller.GetRes('p'), -1.0f);
    EXPECT_EQ(controller.GetLimit('p', 'n'), -1);
    EXPECT_EQ(controller.GetPosition('t'), -1.0f);
    EXPECT_EQ(controller.GetSpeed('p'), -1.0f);
    EXPECT_EQ(controller.GetMode(), Kirvane::UnknownMode);
    EXPECT_FALSE(controller.SetPosition('p', 0.0f, false));
    EXPECT_FALSE(controller.SetSpeed('p', 0.1f));
    EXPECT_FALSE(controller.SetMode('i'));
    // Disconnecting a closed controller has to be silent too, so it comes before the capture is
    // read.
    controller.Disconnect();
    EXPECT_EQ(captured.Text(), "");
}

}  // namespace

TEST(SerialLink, MissingPortPrintsItsPathAndStaysClosed)
{
    // The second count is taken outside the inner block, after the controller and the capture have
    // both been destroyed.
    const int descriptorsBefore = OpenDescriptorCount();
    {
        CapturedStderr captured;
        Kirvane::Kirvane controller("/dev/kirvane-no-such-port", 9600);
        // Matching the whole text shows that opening stops at this one line, with no calibration
        // errors after it.
        EXPECT_EQ(captured.Text(), "Could not open serial device /dev/kirvane-no-such-port\n");
        ExpectClosedAndSilent(controller);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

class RefusedRate : public ::testing::TestWithParam<int> {};

TEST_P(RefusedRate, PrintsTheRateAndLeavesTheLineAsFound)
{
    // Serve is not called: a refused rate has to end the opening before an answer is needed.
    FakeUnit unit;
    CapturedStderr captured;
    Kirvane::Kirvane controller(unit.Path().c_str(), GetParam());
    EXPECT_EQ(captured.Text(), "Failed to set serial baud rate: " + std::to_string(GetParam()) + "\n");
    EXPECT_TRUE(SameLineSettings(unit.SlaveSettings(), unit.FoundSettings()));
    // The controller object is still alive here, so it is the failed constructor, not the
    // destructor, that must have closed the port.
    EXPECT_TRUE(unit.SlaveClosed());
    ExpectClosedAndSilent(controller);
}

// 1800, 57600 and 115200 have termios codes of their own yet are refused, so knowing a rate to the
// system is not enough; 1 and -9600 are no rates at all.
INSTANTIATE_TEST_SUITE_P(Rates, RefusedRate, ::testing::Values(1800, 57600, 115200, 1, -9600));

// Pairs the integer given to the constructor with the termios code read back from the line, since
// the two need not be equal numbers.
struct AcceptedRate {
    int rate;
    speed_t code;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages in place of
// the raw bytes of the struct.
void PrintTo(const AcceptedRate& accepted, std::ostream* out)
{
    *out << accepted.rate << " baud";
}

class AcceptedRateTest : public ::testing::TestWithParam<AcceptedRate> {};

TEST_P(AcceptedRateTest, SetsTheLineAndRestoresItOnDisconnect)
{
    FakeUnit unit;
    unit.Serve(FromTable(HealthyCalibration()));
    Kirvane::Kirvane controller(unit.Path().c_str(), GetParam().rate);
    ASSERT_TRUE(controller.IsOpen());

    const termios line = unit.SlaveSettings();
    // On Linux the speed bits sit inside c_cflag, so they are masked out here and checked through
    // the speed functions below. What is left must match exactly: a leftover parity, stop-bit or
    // flow-control flag fails.
    EXPECT_EQ(line.c_cflag & ~CBAUD, static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(line.c_oflag, 0u);
    // ICANON alone means that input is handed over in whole lines, with echo and signal characters
    // off.
    EXPECT_EQ(line.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(cfgetispeed(&line), GetParam().code);
    EXPECT_EQ(cfgetospeed(&line), GetParam().code);
    // On Linux a zero turns a special character off, so no byte of a reply is taken as erase, kill
    // or end of file.
    for (cc_t character : line.c_cc)
        EXPECT_EQ(character, 0);

    controller.Disconnect();
    EXPECT_TRUE(SameLineSettings(unit.SlaveSettings(), unit.FoundSettings()));
    controller.Disconnect();  // a second one does nothing
    EXPECT_FALSE(controller.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Rates, AcceptedRateTest,
                         ::testing::Values(AcceptedRate{0, B0}, AcceptedRate{50, B50}, AcceptedRate{75, B75},
                                           AcceptedRate{110, B110}, AcceptedRate{134, B134}, AcceptedRate{150, B150},
                                           AcceptedRate{200, B200}, AcceptedRate{300, B300}, AcceptedRate{600, B600},
                                           AcceptedRate{1200, B1200}, AcceptedRate{2400, B2400},
                                           AcceptedRate{4800, B4800}, AcceptedRate{9600, B9600},
                                           AcceptedRate{19200, B19200}, AcceptedRate{38400, B38400}),
                         [](const auto& info) { return "Baud" + std::to_string(info.param.rate); });

// The programs check --baud against the library's own table.
TEST(AcceptedRates, AreTheRatesTheConstructorTakes)
{
    int count = 0;
    const int* rates = Kirvane::Kirvane::AcceptedBaudRates(count);
    // The order counts as well as the values. A rate added to the library has to be added here,
    // and to the instantiation above to have its line settings tested.
    EXPECT_EQ(std::vector<int>(rates, rates + count),
              (std::vector<int>{0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400}));
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(Kirvane::Kirvane::IsAcceptedBaud(rates[i])) << rates[i];
    // 9601 is one off an accepted rate, so rounding to the nearest entry would fail here.
    for (const int rate : {-1, 1, 1800, 9601, 57600, 115200})
        EXPECT_FALSE(Kirvane::Kirvane::IsAcceptedBaud(rate)) << rate;
}

class ConnectedController : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit.Serve(FromTable(HealthyCalibration()));
        controller = std::make_unique<Kirvane::Kirvane>(unit.Path().c_str(), 9600);
        ASSERT_TRUE(controller->IsOpen());
        // Drops the traffic of opening, so a test can compare the received text exactly.
        unit.ClearReceived();
    }

    // Declared before the controller, so it is destroyed after it and the port closes while the
    // fake still exists.
    FakeUnit unit;
    std::unique_ptr<Kirvane::Kirvane> controller;
};

TEST_F(ConnectedController, WriteSendsExactlyWhatItIsGiven)
{
    CapturedStderr captured;
    EXPECT_EQ(controller->Write("", 0), 0);
    // A length of 0 sends the string up to its terminator, so all of "ft " goes out, while the
    // empty string above sends nothing.
    EXPECT_EQ(controller->Write("ft ", 0), 0);
    EXPECT_EQ(controller->Write("ed ci", 3), 0);
    // A negative length is refused without sending a byte, and the controller stays open.
    EXPECT_EQ(controller->Write("never", -1), -1);
    EXPECT_TRUE(controller->IsOpen());
    EXPECT_EQ(unit.ReceivedWhenSettled(6), "ft ed ");
    EXPECT_EQ(captured.Text(), "");
}

TEST_F(ConnectedController, OpensWithCloseOnExecAndNonBlocking)
{
    const std::string target = unit.Path();
    bool found = false;
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        // readlink adds no terminator; the zero fill and the one byte held back keep the name a
        // valid string.
        char name[256] = {};
        if (readlink(link, name, sizeof name - 1) <= 0 || target != name)
            continue;
        found = true;
        EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_GT(descriptor, 2);
        // Every wait is a poll with a deadline; a write must not block either.
        EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    }
    // Without this the test would pass when no descriptor matched and nothing was checked.
    EXPECT_TRUE(found);
}

// A daemon-style host with its standard descriptors closed: the port must
// not take one, or the failure lines would go to the unit as commands.
TEST(SerialLinkStandardDescriptors, AreNeverThePort)
{
    FakeUnit unit;
    unit.Serve(FromTable(kirvane_test::WithCalibration({{"pp", "* 5\n"}, {"pq", "! refused\n"}})));
    // Buffered test output has to leave now, while the descriptors it belongs to are still open.
    std::fflush(stdout);
    std::fflush(stderr);
    // The minimum of 3 keeps the saved copies out of the numbers about to be closed.
    const int saved[3] = {fcntl(0, F_DUPFD_CLOEXEC, 3), fcntl(1, F_DUPFD_CLOEXEC, 3), fcntl(2, F_DUPFD_CLOEXEC, 3)};
    for (int descriptor = 0; descriptor < 3; ++descriptor)
        close(descriptor);
    // Results are kept in locals and checked after the descriptors are back, because a failure
    // reported in between would have nowhere to go.
    bool standardStayedClosed = true;
    float position = 0;
    {
        Kirvane::Kirvane controller(unit.Path().c_str(), 9600);
        for (int descriptor = 0; descriptor < 3; ++descriptor)
            standardStayedClosed = standardStayedClosed && fcntl(descriptor, F_GETFD) < 0;
        controller.GetLimit('p', 'q');  // refused: its line goes to the closed standard error
        // Dividing by the resolution turns the position back into the unit's own count, 5,
        // whatever the resolution is.
        position = controller.GetPosition('p') / controller.GetResolution('p');
    }
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        // dup2 does not copy the close-on-exec flag, so the restored descriptors can be inherited
        // again.
        dup2(saved[descriptor], descriptor);
        close(saved[descriptor]);
    }
    EXPECT_TRUE(standardStayedClosed);
    EXPECT_FLOAT_EQ(position, 5.0f);
    EXPECT_EQ(unit.Received().find("Error"), std::string::npos) << unit.Received();
}

TEST(SerialLinkHangUp, WriteAfterTheUnitHangsUpPrintsAndCloses)
{
    FakeUnit unit;
    unit.Serve([](const std::string& command) -> kirvane_test::Reply {
        // Only this command hangs up, so the calibration during opening succeeds and the line is
        // lost in SetMode('v') below.
        if (command == "cv")
            return kirvane_test::Reply::HangUp();
        return FromTable(HealthyCalibration())(command);
    });
    Kirvane::Kirvane controller(unit.Path().c_str(), 9600);
    ASSERT_TRUE(controller.IsOpen());
    {
        CapturedStderr captured;
        EXPECT_FALSE(controller.SetMode('v'));
        EXPECT_EQ(controller.Write("pp ", 0), -1);
        EXPECT_EQ(captured.Text(), "Error setting pan-tilt move mode\nError writing to Pan Tilt Unit, disabling\n");
    }
    ExpectClosedAndSilent(controller);
}

TEST(SerialLinkMove, MovingTransfersThePortAndClosesItOnce)
{
    FakeUnit first;
    FakeUnit second;
    // The units answer 7 and 9, so a position tells which port the controller is using.
    first.Serve(FromTable(kirvane_test::WithCalibration({{"pp", "* 7\n"}})));
    second.Serve(FromTable(kirvane_test::WithCalibration({{"pp", "* 9\n"}})));
    const int descriptorsBefore = OpenDescriptorCount();
    {
        Kirvane::Kirvane a(first.Path().c_str(), 9600);
        Kirvane::Kirvane b(second.Path().c_str(), 9600);
        ASSERT_TRUE(a.IsOpen() && b.IsOpen());

        Kirvane::Kirvane moved(std::move(a));
        EXPECT_FALSE(a.IsOpen());
        EXPECT_FLOAT_EQ(moved.GetPosition('p'), 7 * moved.GetResolution('p'));

        moved = std::move(b);  // closes the first unit's port before taking the second
        EXPECT_FALSE(b.IsOpen());
        EXPECT_TRUE(first.SlaveClosed());
        EXPECT_FLOAT_EQ(moved.GetPosition('p'), 9 * moved.GetResolution('p'));

        Kirvane::Kirvane& alias = moved;
        // A move onto itself must not close the port it is about to keep.
        moved = std::move(alias);
        EXPECT_TRUE(moved.IsOpen());
        ExpectClosedAndSilent(a);
    }
    EXPECT_TRUE(second.SlaveClosed());
    // An equal count after all the moves shows that no port was left open by an assignment or a
    // destructor.
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}
