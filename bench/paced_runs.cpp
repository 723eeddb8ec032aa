// SPDX-License-Identifier: MIT
#include "paced_runs.hpp"

#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

namespace kirvane_bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// An angle that truncates to exactly `steps`.
float AngleOf(int steps, float resolution)
{
    // The extra half step, away from zero, absorbs float rounding: 800 becomes 800.5 steps and
    // -300 becomes -300.5, which truncate to 800 and -300. Without it a product just under 800
    // would send 799. Zero becomes 0.5 and still truncates to 0.
    return (static_cast<float>(steps) + std::copysign(0.5f, static_cast<float>(steps))) * resolution;
}

struct Target {
    int pan, tilt;  // steps
};

// A 3x3 grid visited so that both axes change on every move.
constexpr int GridOrder[9][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 2}, {2, 0}, {0, 2}, {1, 0}, {2, 1}};

struct RouteResult {
    double seconds;
    // boundSeconds is a computed minimum for the whole route, not a measurement. ok needs every
    // move to succeed and the unit to end on the last target.
    double boundSeconds;
    bool ok;
};

RouteResult RunRoute(bool bothAtOnce, int speed, int rate)
{
    // Each run gets a unit and a controller of its own, so both ways of driving start from the
    // same state.
    kirvane_sim::Settings settings;
    settings.longFormAtStart = false;
    settings.faults.pace = true;
    settings.pan.speed = speed;
    settings.tilt.speed = speed;
    kirvane_sim::SimulatedUnit unit(settings);
    Kirvane::Kirvane controller(unit.Path().c_str(), rate);
    if (!controller.IsOpen())
        return {0, 0, false};
    const float panResolution = controller.GetResolution('p');
    const float tiltResolution = controller.GetResolution('t');
    const int panSteps[] = {-800, 0, 800};
    const int tiltSteps[] = {-300, 0, 300};

    // What no controller can do without: each move's longer travel, and the
    // wire time of its two commands, their acknowledgements and one round of
    // position queries that finds both axes there.
    double bound = 0;
    // The first move's travel is counted from 0, 0, taken as the unit's starting position.
    Target at{0, 0};
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (const auto& cell : GridOrder) {
        const Target target{panSteps[cell[0]], tiltSteps[cell[1]]};
        const float pan = AngleOf(target.pan, panResolution);
        const float tilt = AngleOf(target.tilt, tiltResolution);
        // The calls stand before "&& ok", so the route goes on after a failed move while ok stays
        // false. Axis by axis, the tilt move starts only once the blocking pan move has returned
        // true.
        if (bothAtOnce)
            ok = controller.SetPositions(pan, tilt, true) && ok;
        else
            ok = controller.SetPosition('p', pan, true) && controller.SetPosition('t', tilt, true) && ok;
        const std::string panText = std::to_string(target.pan);
        const std::string tiltText = std::to_string(target.tilt);
        // The bytes of one move in both directions. For the first target, -800 and -300, that is
        // 18 for the commands and acknowledgements, 6 for the queries and 14 for the replies: 38
        // in all.
        const std::string wire =
            "pp" + panText + " tp" + tiltText + " *\n*\n" + "pp tp " + "* " + panText + "\n* " + tiltText + "\n";
        // Both axes travel at once, so only the longer distance counts, and a byte takes 10 bits
        // on the line with its start and stop bits. The first move at 1000 steps/s and 9600 baud
        // gives 800 / 1000 + 38 * 10 / 9600, about 0.84 s.
        bound += std::max(std::abs(target.pan - at.pan), std::abs(target.tilt - at.tilt)) / static_cast<double>(speed) +
                 static_cast<double>(wire.size()) * 10.0 / rate;
        at = target;
    }
    const double seconds = Seconds(Clock::now() - start);
    // Asks the simulated unit itself, after the clock has stopped, so a controller that reports
    // success away from the target still fails the run.
    ok = ok && unit.Position('p') == at.pan && unit.Position('t') == at.tilt;
    return {seconds, bound, ok};
}

// Pairs of positions per second: one GetPositions, or two GetPosition calls.
double PairsPerSecond(Kirvane::Kirvane& controller, bool oneRoundTrip, int pairs, bool& ok)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        float pan = 0;
        float tilt = 0;
        if (oneRoundTrip) {
            ok = controller.GetPositions(pan, tilt) && ok;
        } else {
            pan = controller.GetPosition('p');
            tilt = controller.GetPosition('t');
            // GetPosition() returns -1 on failure, so either axis failing marks the whole run as
            // failed.
            ok = pan != -1.0f && tilt != -1.0f && ok;
        }
    }
    return pairs / Seconds(Clock::now() - start);
}

// Speed pairs per second in velocity mode: one SetSpeeds, or two SetSpeed calls.
double SpeedPairsPerSecond(Kirvane::Kirvane& controller, bool oneWrite, int pairs, bool& ok)
{
    const float resolution = controller.GetResolution('p');
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
        // The requested speeds climb from 200 to 249 steps/s and start over, so each pair asks for
        // something other than the one before. The axes turn in opposite directions.
        const float pan = static_cast<float>(200 + i % 50) * resolution;
        const float tilt = -static_cast<float>(200 + i % 50) * resolution;
        if (oneWrite)
            ok = controller.SetSpeeds(pan, tilt) && ok;
        else
            ok = controller.SetSpeed('p', pan) && controller.SetSpeed('t', tilt) && ok;
    }
    return pairs / Seconds(Clock::now() - start);
}

double ThreadCpuSeconds()
{
    timespec now;
    // Counts the calling thread only, so a difference of two readings leaves out what other
    // threads did in between.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int Speeds(bool quick)
{
    const int pairs = quick ? 8 : 60;
    bool ok = true;
    std::printf(
        "both speeds: SetSpeeds against two SetSpeed calls, velocity mode, paced unit behind adapter latency\n");
    std::printf("%-8s %-12s %16s %16s %8s\n", "baud", "latency", "pairs/s (two)", "pairs/s (one)", "ratio");
    // Stays 0 if the 16 ms row is skipped. The goal is only printed: the exit status depends on
    // the commands succeeding, not on the ratio.
    double atGoal = 0;
    for (int latencyMs : {0, 16}) {
        kirvane_sim::Settings settings;
        settings.longFormAtStart = false;
        settings.faults.pace = true;
        settings.latencyMs = latencyMs;
        kirvane_sim::SimulatedUnit unit(settings);
        Kirvane::Kirvane controller(unit.Path().c_str(), 9600);
        // Speed pairs are measured in velocity mode, so a unit that refuses the mode loses its row
        // and fails the run, but the other latency is still tried.
        if (!controller.IsOpen() || !controller.SetMode('v')) {
            ok = false;
            continue;
        }
        const double two = SpeedPairsPerSecond(controller, false, pairs, ok);
        const double one = SpeedPairsPerSecond(controller, true, pairs, ok);
        // Ends the motion left by the last speed pair. Halt() comes first in the expression so
        // that it runs even after an earlier failure.
        ok = controller.Halt() && ok;
        if (latencyMs == 16)
            atGoal = one / two;
        std::printf("%-8d %-12s %16.1f %16.1f %7.2fx\n", 9600, (std::to_string(latencyMs) + " ms").c_str(), two, one,
                    one / two);
    }
    std::printf("goal at 16 ms: >= 1.8x (measured %.2fx)\n", atGoal);
    if (!ok)
        std::fprintf(stderr, "kirvane_bench: a speed command failed\n");
    return ok ? 0 : 1;
}

int PollRate(bool quick)
{
    kirvane_sim::Settings settings;
    // Pacing and latency are left unset here, unlike in the other runs, so that the line does not
    // hold back the polling.
    settings.longFormAtStart = false;
    // At 1000 steps/s this is 1 or 3 seconds of pan travel. Tilt goes a quarter as far, so pan
    // decides how long the move lasts.
    const int steps = quick ? 1000 : 3000;
    settings.pan.speed = 1000;
    settings.tilt.speed = 1000;
    kirvane_sim::SimulatedUnit unit(settings);
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    if (!controller.IsOpen())
        return 1;
    const float pan = AngleOf(steps, controller.GetResolution('p'));
    const float tilt = AngleOf(-steps / 4, controller.GetResolution('t'));
    // Read after the controller has opened and the resolutions are known, so start-up commands do
    // not count as polls.
    const long before = unit.CommandsServed();
    const double cpuBefore = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    const bool ok = controller.SetPositions(pan, tilt, true);
    const double seconds = Seconds(Clock::now() - start);
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    // Takes off the two move commands and counts two queries, one per axis, as a round: 62
    // commands served would be 30 rounds.
    const double rounds = static_cast<double>(unit.CommandsServed() - before - 2) / 2;
    std::printf("blocking move on a unit that answers at once: %.2f s of travel\n", seconds);
    std::printf("  poll rounds per second   %8.1f  (goal <= %d)\n", rounds / seconds, 1000 / Kirvane::PollPeriodMs);
    std::printf("  CPU of the calling thread %7.1f ms  (%.2f%% of the move)\n", cpu * 1000, 100 * cpu / seconds);
    if (!ok)
        std::fprintf(stderr, "kirvane_bench: the blocking move failed\n");
    return ok ? 0 : 1;
}

int Route(bool quick)
{
    constexpr int Rate = 9600;
    // Four times the speed cuts travel to a quarter but leaves the wire time as it is, so the
    // ratios of a quick run are not comparable with those of a full one.
    const int speed = quick ? 4000 : 1000;
    std::printf("route: 9 grid targets, both axes change on every move; paced unit at %d baud, %d steps/s\n", Rate,
                speed);
    // The bound depends only on the grid, the speed and the rate, so this run's value serves both
    // rows. Over the nine moves pan travels 8800 steps and tilt 3600, and pan is the longer on
    // each. At 1000 steps/s that is 8.8 s together against 12.4 s axis by axis, a ratio of 0.71
    // before any wire time.
    const RouteResult together = RunRoute(true, speed, Rate);
    const RouteResult byAxis = RunRoute(false, speed, Rate);
    std::printf("%-34s %9s %12s\n", "", "seconds", "x bound");
    std::printf("%-34s %9.2f %12s\n", "physical bound", together.boundSeconds, "1.000");
    std::printf("%-34s %9.2f %12.3f\n", "SetPositions(..., true)", together.seconds,
                together.seconds / together.boundSeconds);
    std::printf("%-34s %9.2f %12.3f\n", "SetPosition per axis, blocking", byAxis.seconds,
                byAxis.seconds / together.boundSeconds);
    std::printf("both at once / axis by axis: %.3f (goal <= 0.82); vs bound %.3f (goal <= 1.02)\n",
                together.seconds / byAxis.seconds, together.seconds / together.boundSeconds);
    if (!together.ok || !byAxis.ok)
        std::fprintf(stderr, "kirvane_bench: a route failed\n");
    return together.ok && byAxis.ok ? 0 : 1;
}

int Latency(bool quick)
{
    const int pairs = quick ? 8 : 60;
    bool ok = true;
    std::printf("both positions: GetPositions against two GetPosition calls, paced unit behind adapter latency\n");
    std::printf("%-8s %-12s %16s %16s %8s\n", "baud", "latency", "pairs/s (two)", "pairs/s (one)", "ratio");
    for (int rate : {9600, 38400}) {
        for (int latencyMs : {0, 1, 16}) {
            kirvane_sim::Settings settings;
            settings.longFormAtStart = false;
            settings.faults.pace = true;
            settings.latencyMs = latencyMs;
            kirvane_sim::SimulatedUnit unit(settings);
            Kirvane::Kirvane controller(unit.Path().c_str(), rate);
            // A unit that does not open loses its row and fails the run, while the other
            // combinations are still measured.
            if (!controller.IsOpen()) {
                ok = false;
                continue;
            }
            // Both ways run on the same unit and controller with the same number of pairs, so the
            // quotient of the two rates is the gain from sharing a round trip.
            const double two = PairsPerSecond(controller, false, pairs, ok);
            const double one = PairsPerSecond(controller, true, pairs, ok);
            std::printf("%-8d %-12s %16.1f %16.1f %7.2fx\n", rate, (std::to_string(latencyMs) + " ms").c_str(), two,
                        one, one / two);
        }
    }
    std::printf("goals at 16 ms: >= 1.5x at 9600, >= 1.7x at 38400\n");
    if (!ok)
        std::fprintf(stderr, "kirvane_bench: a position query failed\n");
    return ok ? 0 : 1;
}

}  // namespace kirvane_bench
