// SPDX-License-Identifier: MIT
// Faults, load and hostile replies against simulated units on real
// pseudo-terminals: nothing hangs, leaks or crosses. KIRVANE_SOAK (a whole
// number, default 1) multiplies the counts for the long runs in CI.
#include "fake_unit.hpp"
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using kirvane_test::CapturedStderr;
using kirvane_test::OpenDescriptorCount;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the factor for the long loops below. An unset variable, text that atoi reads as 0, zero
// and negative numbers all give 1, so a loop scaled by it runs at least its base count.
int Soak()
{
    const char* scale = std::getenv("KIRVANE_SOAK");
    return scale != nullptr && std::atoi(scale) > 0 ? std::atoi(scale) : 1;
}

// Commands that a start-up without reset sends and the unit counts.
constexpr int StartUpCommands = 13;

// Shortens the unit's reset to 20 ms so that tests which go through one stay quick. Callers vary
// `longForm` to cover both values of the unit's starting setting.
kirvane_sim::Settings Quick(bool longForm = true)
{
    kirvane_sim::Settings settings;
    settings.resetMs = 20;
    settings.longFormAtStart = longForm;
    return settings;
}

// One moment for the unit to vanish, with the exact standard error text that the two calls after
// it must produce.
struct Unplugged {
    const char* name;
    // true: the unit goes during GetPosition's own exchange; false: it answers that one and goes
    // before SetMode.
    bool midExchange;
    const char* firstLine;   // GetPosition's
    const char* secondLine;  // SetMode's
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing parameter by
// name instead of as raw bytes.
void PrintTo(const Unplugged& param, std::ostream* out)
{
    *out << param.name;
}

class UnpluggedTest : public ::testing::TestWithParam<Unplugged> {};

TEST_P(UnpluggedTest, FailsWithItsLineThenTheNextSendCloses)
{
    kirvane_sim::Settings settings = Quick();
    // Start-up uses up 13 commands. A count of 13 therefore makes GetPosition's query, the 14th,
    // the one that is cut off, while 14 lets it be answered first. If start-up sends more or fewer
    // commands, StartUpCommands must follow or the hang-up lands in the wrong exchange.
    settings.faults.hangUpAfter = StartUpCommands + (GetParam().midExchange ? 0 : 1);
    settings.faults.hangUpMidExchange = GetParam().midExchange;
    kirvane_sim::SimulatedUnit unit(settings);
    // Held by pointer so that the test can destroy it inside the timed span and include the
    // destructor in the time limit.
    auto controller = std::make_unique<Kirvane::Kirvane>(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller->IsOpen());
    CapturedStderr captured;
    const auto start = Clock::now();
    const float position = controller->GetPosition('p');
    // One check for both cases: the query must fail exactly when the hang-up fell inside it.
    EXPECT_EQ(position == -1.0f, GetParam().midExchange);
    if (!GetParam().midExchange)
        usleep(200000);  // the unit goes between the exchanges
    EXPECT_FALSE(controller->SetMode('i'));
    EXPECT_FALSE(controller->IsOpen());
    // A closed controller answers -1 without printing: the text compared below has no line for
    // this call.
    EXPECT_EQ(controller->GetLimit('p', 'x'), -1);
    controller.reset();
    // The whole sequence, destructor included, must take less than one base reply time-out, so a
    // hang-up has to be noticed at once and not waited out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs));
    EXPECT_EQ(captured.Text(), std::string(GetParam().firstLine) + GetParam().secondLine);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnpluggedTest,
    ::testing::Values(Unplugged{"BetweenCommandAndReply", true, "Error getting pan-tilt pos\n",
                                "Error writing to Pan Tilt Unit, disabling\nError setting pan-tilt move mode\n"},
                      Unplugged{"BetweenExchanges", false, "",
                                "Error writing to Pan Tilt Unit, disabling\nError setting pan-tilt move mode\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault that spoils at most one reply and leaves the port open. `firstValue` is what the
// disturbed GetLimit returns, and `printed` is all that the three calls of the test may write to
// standard error.
struct Recoverable {
    const char* name;
    kirvane_sim::Faults faults;
    int firstValue;
    const char* printed;
};

void PrintTo(const Recoverable& param, std::ostream* out)
{
    *out << param.name;
}

// Builds a Faults with one change, so that table entries can be written in place. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer.
kirvane_sim::Faults With(void (*set)(kirvane_sim::Faults&))
{
    kirvane_sim::Faults faults;
    set(faults);
    return faults;
}

// The late answer is sent 150 ms after the base time-out, when the following query may already be
// waiting, so it tests that a stale line is not taken for the next reply. The paced case is the
// one that must succeed: slow, but with the right value and no message.
const Recoverable RecoverableFaults[] = {
    {"NeverAnswers", With([](auto& f) { f.silent = true; }), -1, "Error getting pan-tilt limit\n"},
    {"AnswersAfterTheTimeOut", With([](auto& f) { f.delayMs = Kirvane::ReplyTimeoutBaseMs + 150; }), -1,
     "Error getting pan-tilt limit\n"},
    {"Garbage", With([](auto& f) { f.garbage = true; }), -1, "Error getting pan-tilt limit\n"},
    {"Refused", With([](auto& f) { f.refuseAll = true; }), -1, "Error getting pan-tilt limit\n"},
    {"FarLongerThan255Bytes", With([](auto& f) { f.overlong = true; }), -1, "Error getting pan-tilt limit\n"},
    {"PacedAtTheLineRate", With([](auto& f) { f.pace = true; }), 3000, ""},
};

class RecoverableTest : public ::testing::TestWithParam<Recoverable> {};

// One faulty reply; the exchange after it reads its own.
TEST_P(RecoverableTest, EndsInBoundedTimeAndTheNextExchangeReadsItsOwnReply)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    kirvane_sim::Faults faults = GetParam().faults;
    // With 13 commands served this gives 14: the next command is disturbed and the one after that
    // would be the 28th, which this test does not reach. It has to be computed after the
    // controller has opened, since start-up adds to the count.
    faults.faultEvery = static_cast<int>(unit.CommandsServed()) + 1;  // the next command only
    unit.SetFaults(faults);
    CapturedStderr captured;
    const auto start = Clock::now();
    EXPECT_EQ(controller.GetLimit('p', 'x'), GetParam().firstValue);
    // The tilt minimum differs from the pan maximum of 3000 asked for before, so a leftover pan
    // reply would show here as a wrong value.
    EXPECT_EQ(controller.GetLimit('t', 'n'), -900);
    EXPECT_EQ(controller.GetMode(), 'i');
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(captured.Text(), GetParam().printed);
    EXPECT_TRUE(controller.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Faults, RecoverableTest, ::testing::ValuesIn(RecoverableFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Implausible answers push the constructor into a reset, and the acknowledgement then breaks off
// part-way. The constructor itself is timed, because the wait happens inside it.
TEST(Faults, ResetAcknowledgementThatStopsHalfWayEndsAtItsTimeOut)
{
    kirvane_sim::Settings settings = Quick();
    settings.implausibleUntilReset = true;
    settings.faults.resetAcknowledgementStopsHalfWay = true;
    kirvane_sim::SimulatedUnit unit(settings);
    CapturedStderr captured;
    const auto start = Clock::now();
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(controller.IsOpen());
    EXPECT_EQ(captured.Text(), "Error Resetting Pan Tilt unit\nStopping access to pan-tilt unit\n");
    // The lower bound shows that the controller waited out the reset time-out instead of giving up
    // on the partial line. The 5 s above it leave room for the rest of start-up and a busy
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(Kirvane::ResetTimeoutBaseMs));
    EXPECT_LT(took, std::chrono::milliseconds(Kirvane::ResetTimeoutBaseMs + 5000));
}

TEST(Faults, SignalStormNeverFailsExchangesOrABlockingMove)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    // The signal count is static and not tied to one storm, so only the difference from this value
    // belongs to this test.
    const long before = kirvane_test::SignalStorm::Delivered();
    // Started before the controller is built, so that start-up is interrupted as well.
    kirvane_test::SignalStorm storm(std::chrono::microseconds(250));
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    ASSERT_TRUE(controller.IsOpen());
    const float resolution = controller.GetResolution('t');
    int failures = 0;
    const int exchanges = 2000 * Soak();
    for (int i = 0; i < exchanges; ++i) {
        failures += controller.GetLimit('t', 'x') != 600;
        // Blocking moves are mixed in at every 500th exchange: with 2000 exchanges, at 0, 500,
        // 1000 and 1500, alternating between 200 and -200 steps so that the head has to travel.
        // The extra half step keeps float rounding from landing on the neighbouring step.
        if (i % 500 == 0)
            failures += !controller.SetPosition('t', ((i / 500) % 2 ? -200.5f : 200.5f) * resolution, true);
    }
    EXPECT_EQ(failures, 0);
    const long delivered = kirvane_test::SignalStorm::Delivered() - before;
    // Guards against an empty pass: without enough signals, zero failures would prove nothing.
    EXPECT_GT(delivered, exchanges / 10);
    std::printf("signal storm: %d exchanges, %ld signals, %d failures\n", exchanges, delivered, failures);
}

TEST(Faults, ASecondControllerOnTheSamePortIsRefused)
{
    kirvane_sim::SimulatedUnit unit(Quick());
    Kirvane::Kirvane first(unit.Path().c_str(), 38400);
    ASSERT_TRUE(first.IsOpen());
    {
        CapturedStderr captured;
        Kirvane::Kirvane second(unit.Path().c_str(), 38400);
        EXPECT_FALSE(second.IsOpen());
        EXPECT_EQ(captured.Text(), "Could not open serial device " + unit.Path() + "\n");
    }
    // The refused attempt must not have disturbed the first controller's line or settings.
    EXPECT_EQ(first.GetLimit('p', 'u'), 2900);
    first.Disconnect();
    Kirvane::Kirvane third(unit.Path().c_str(), 38400);  // the lock went with the port
    EXPECT_TRUE(third.IsOpen());
}

// Constructions and destructions of every kind, and chains of moves, leave
// the process with the descriptors it began with.
TEST(Faults, ThousandsOfConstructionsLeakNoDescriptor)
{
    // Both units exist before the first descriptor count, so their own descriptors appear in both
    // counts and cancel out.
    kirvane_sim::SimulatedUnit healthy(Quick(false));
    kirvane_sim::Settings failing = Quick(false);
    failing.implausibleUntilReset = true;
    failing.faults.wrongResetAcknowledgement = true;
    kirvane_sim::SimulatedUnit badReset(failing);
    const int descriptorsBefore = OpenDescriptorCount();
    const int rounds = 1000 * Soak();
    // Counts objects built from a path, not moves. With a scale of 1 this is 2000 + 96 + 4 = 2100.
    // It only feeds the printed summary, so keep it in step with the loops.
    const int constructions = 2 * rounds + 32 * 3 * Soak() + 2 * 2 * Soak();
    {
        // Swallows the error lines of the refused constructions. The capture and the 32 extra
        // units hold descriptors themselves, so this block must end before the second count.
        CapturedStderr quiet;
        for (int i = 0; i < rounds; ++i) {
            Kirvane::Kirvane missing("/dev/kirvane-missing", 9600);
            Kirvane::Kirvane badRate(healthy.Path().c_str(), 1800);
            Kirvane::Kirvane moved(std::move(badRate));
            moved = std::move(missing);
        }
        // Successful constructions, in parallel since each has 300 ms of pauses.
        std::vector<std::unique_ptr<kirvane_sim::SimulatedUnit>> units;
        for (int i = 0; i < 32; ++i)
            units.push_back(std::make_unique<kirvane_sim::SimulatedUnit>(Quick(false)));
        std::atomic<int> opened{0};
        std::vector<std::thread> threads;
        for (auto& unit : units) {
            // Capturing `unit` by reference is sound because the vector is filled before the first
            // thread starts and is left alone until all have been joined.
            threads.emplace_back([&opened, &unit] {
                for (int i = 0; i < 3 * Soak(); ++i) {
                    Kirvane::Kirvane controller(unit->Path().c_str(), 38400);
                    opened += controller.IsOpen();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(opened, 32 * 3 * Soak());
        for (int i = 0; i < 2 * Soak(); ++i) {
            Kirvane::Kirvane a(healthy.Path().c_str(), 38400);
            Kirvane::Kirvane refused(badReset.Path().c_str(), 38400);
            EXPECT_TRUE(a.IsOpen());
            EXPECT_FALSE(refused.IsOpen());
            // The open port travels from `a` to `b`, then to `c`, which held the refused
            // controller's state, and back into the moved-from `a`. It must still be open at the
            // end, and each object left behind must be destroyed without closing it or leaking.
            Kirvane::Kirvane b(std::move(a));
            Kirvane::Kirvane c(std::move(refused));
            c = std::move(b);
            a = std::move(c);
            EXPECT_TRUE(a.IsOpen());
        }
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    std::printf("descriptors: %d constructions and their moves, none leaked\n", constructions);
}

// 32 units, one thread and controller each, each unit with limits of its
// own and some with faults: every reply reaches the controller that asked.
TEST(Faults, ManyUnitsNeverCross)
{
    constexpr int Units = 32;
    const int exchanges = 300 * Soak();
    std::vector<std::unique_ptr<kirvane_sim::SimulatedUnit>> units;
    for (int i = 0; i < Units; ++i) {
        kirvane_sim::Settings settings = Quick(i % 2 == 0);
        // The pan maximum identifies the unit: number 5 answers 1005, so a reply that reached the
        // wrong controller can be recognised by its value.
        settings.pan.maxPosition = 1000 + i;
        units.push_back(std::make_unique<kirvane_sim::SimulatedUnit>(settings));
    }
    std::atomic<int> crossed{0};
    std::atomic<long> healthyFailures{0};
    std::atomic<long> done{0};
    std::atomic<long> faultyFailures{0};
    std::vector<std::thread> threads;
    // Descriptor 2 belongs to the whole process, so one capture, made before the threads start,
    // covers the messages of them all.
    CapturedStderr captured;
    for (int i = 0; i < Units; ++i) {
        threads.emplace_back([&, i] {
            Kirvane::Kirvane controller(units[i]->Path().c_str(), 38400);
            // Faults are set only after opening, so a controller that fails to open counts as a
            // healthy failure whatever its number.
            if (!controller.IsOpen()) {
                ++healthyFailures;
                return;
            }
            // Picks units 3, 7, 11 and so on up to 31, eight of the 32. Of these, 3, 11, 19 and 27
            // send garbage and the others overlong lines; unit 11 has refusal switched on as well.
            const bool faulty = i % 4 == 3;
            if (faulty) {
                kirvane_sim::Faults faults;
                faults.garbage = i % 8 == 3;
                faults.overlong = i % 8 == 7;
                faults.refuseAll = i == 11;
                faults.faultEvery = 7;
                units[i]->SetFaults(faults);
            }
            for (int n = 0; n < exchanges; ++n) {
                const int limit = controller.GetLimit('p', 'x');
                // -1 is a failed exchange, tolerated on faulty units only. Any other value than
                // the unit's own limit counts as crossed, even on a faulty unit.
                if (limit == -1)
                    ++(faulty ? faultyFailures : healthyFailures);
                else if (limit != 1000 + i)
                    ++crossed;
                ++done;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    (void)captured.Text();
    // Summed after the joins, and required to be above zero so that the test cannot pass without a
    // fault having been played. Failures on faulty units are printed but not checked.
    long injected = 0;
    for (auto& unit : units)
        injected += unit->FaultsInjected();
    EXPECT_EQ(crossed, 0);
    EXPECT_EQ(healthyFailures, 0);
    EXPECT_GT(injected, 0);
    std::printf("many units: %d units, %ld exchanges, %ld faults injected, %ld failures seen, %d crossed\n", Units,
                done.load(), injected, faultyFailures.load(), crossed.load());
}

}  // namespace
