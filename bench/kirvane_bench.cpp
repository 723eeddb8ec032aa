// SPDX-License-Identifier: MIT
// What the library costs next to the line: each exchange against the floor
// the kernel allows, construction against its fixed pauses, arrival latency,
// heap allocations, and throughput with many units.
//
//   kirvane_bench [benchmark flags]            the table
//   kirvane_bench --count-allocations          heap allocations; fails if any
//   kirvane_bench --serve                      a fast unit; prints its path
//   kirvane_bench --exchange-loop N DEVICE     N exchanges, for syscall counts
//   kirvane_bench --pair-loop N DEVICE         N GetPositions, for syscall counts
//   kirvane_bench --time-loop N DEVICE         N GetPosition calls; prints microseconds per call
//   kirvane_bench --route [--quick]            a grid route on a paced unit: both axes at once, axis by axis, the bound
//   kirvane_bench --latency [--quick]          both positions in one round trip against two, behind adapter latency
//   kirvane_bench --speeds [--quick]           both speeds in one write against two SetSpeed calls, behind latency
//   kirvane_bench --poll [--quick]             a blocking move's poll rounds per second and CPU time
#include "counting_heap.hpp"
#include "fast_unit.hpp"
#include "paced_runs.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kirvane_bench::FastUnit;
constexpr int ReplyTimeoutMs = Kirvane::ReplyTimeoutBaseMs;

// The floor: what one exchange must do, with the library's line settings.
class RawPort {
public:
    explicit RawPort(const std::string& path)
    {
        port_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios line{};
        line.c_cflag = CS8 | CLOCAL | CREAD;
        line.c_iflag = IGNPAR;
        line.c_lflag = ICANON;
        cfsetispeed(&line, B38400);
        cfsetospeed(&line, B38400);
        tcsetattr(port_, TCSANOW, &line);
    }
    ~RawPort() { close(port_); }

    // One write of the command (or commands), then a wait and a read for
    // each reply.
    bool Exchange(const char* command, size_t length, int replies)
    {
        if (write(port_, command, length) != static_cast<ssize_t>(length))
            return false;
        for (int i = 0; i < replies; ++i) {
            pollfd waited{port_, POLLIN, 0};
            if (poll(&waited, 1, ReplyTimeoutMs) != 1)
                return false;
            if (read(port_, reply_, sizeof reply_ - 1) <= 0 || reply_[0] != '*')
                return false;
        }
        return true;
    }

private:
    int port_ = -1;
    char reply_[256];
};

void Floor(benchmark::State& state)
{
    FastUnit unit;
    RawPort port(unit.Path());
    for (auto _ : state)
        if (!port.Exchange("pp ", 3, 1))
            state.SkipWithError("floor exchange failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Floor)->UseRealTime();

// One controller per benchmark, on a fast unit.
struct Connected {
    FastUnit unit;
    Kirvane::Kirvane controller{unit.Path().c_str(), 38400};
};

// Each iteration makes one library exchange and one floor exchange with the
// same command on the same unit, in alternating order, so that the ratio
// holds even while the scheduler makes the line's own cost drift.
template <typename Operation>
void Paired(benchmark::State& state, const char* command, Operation operation, int replies = 1)
{
    using Clock = std::chrono::steady_clock;
    Connected connected;
    RawPort floor(connected.unit.Path());
    if (!connected.controller.IsOpen()) {
        state.SkipWithError("controller did not open");
        return;
    }
    const size_t length = std::strlen(command);
    Clock::duration library{};
    Clock::duration floorTime{};
    bool libraryFirst = true;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        bool ok = libraryFirst ? operation(connected.controller) : floor.Exchange(command, length, replies);
        const Clock::time_point middle = Clock::now();
        ok = (libraryFirst ? floor.Exchange(command, length, replies) : operation(connected.controller)) && ok;
        const Clock::time_point end = Clock::now();
        const Clock::duration libraryPart = libraryFirst ? middle - start : end - middle;
        library += libraryPart;
        floorTime += libraryFirst ? end - middle : middle - start;
        state.SetIterationTime(std::chrono::duration<double>(libraryPart).count());
        libraryFirst = !libraryFirst;
        if (!ok)
            state.SkipWithError("exchange failed");
    }
    const double iterations = static_cast<double>(state.iterations());
    // Averaged over threads when several units run at once.
    state.counters["floor_us"] = benchmark::Counter(
        std::chrono::duration<double, std::micro>(floorTime).count() / iterations, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(std::chrono::duration<double>(library).count() /
                                                     std::chrono::duration<double>(floorTime).count(),
                                                 benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void GetPosition(benchmark::State& state)
{
    Paired(state, "pp ", [](Kirvane::Kirvane& c) { return c.GetPosition('p') != -1.0f; });
}
BENCHMARK(GetPosition)->UseManualTime();

void GetLimit(benchmark::State& state)
{
    Paired(state, "px ", [](Kirvane::Kirvane& c) { return c.GetLimit('p', 'x') == 3000; });
}
BENCHMARK(GetLimit)->UseManualTime();

void SetPosition(benchmark::State& state)
{
    // 0.1 rad is 111 steps at the fast unit's resolution.
    Paired(state, "pp111 ", [](Kirvane::Kirvane& c) { return c.SetPosition('p', 0.1f, false); });
}
BENCHMARK(SetPosition)->UseManualTime();

void SetSpeed(benchmark::State& state)
{
    Paired(state, "ts-557 ", [](Kirvane::Kirvane& c) { return c.SetSpeed('t', -0.5f); });
}
BENCHMARK(SetSpeed)->UseManualTime();

void GetPositions(benchmark::State& state)
{
    Paired(
        state, "pp tp ",
        [](Kirvane::Kirvane& c) {
            float pan = 0;
            float tilt = 0;
            return c.GetPositions(pan, tilt);
        },
        2);
}
BENCHMARK(GetPositions)->UseManualTime();

void SetPositions(benchmark::State& state)
{
    // 0.1 rad is 111 steps at the fast unit's resolution, -0.05 rad -55.
    Paired(
        state, "pp111 tp-55 ", [](Kirvane::Kirvane& c) { return c.SetPositions(0.1f, -0.05f, false); }, 2);
}
BENCHMARK(SetPositions)->UseManualTime();

void SetSpeeds(benchmark::State& state)
{
    Paired(
        state, "ps-557 ts-557 ", [](Kirvane::Kirvane& c) { return c.SetSpeeds(-0.5f, -0.5f); }, 2);
}
BENCHMARK(SetSpeeds)->UseManualTime();

void Construction(benchmark::State& state)
{
    FastUnit unit;
    for (auto _ : state) {
        Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
        if (!controller.IsOpen())
            state.SkipWithError("controller did not open");
        state.PauseTiming();
        controller.Disconnect();
        state.ResumeTiming();
    }
}
BENCHMARK(Construction)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the unit sending "arrived" to a blocking SetPosition returning.
void ArrivalLatency(benchmark::State& state)
{
    Connected connected;
    double latencySum = 0;
    for (auto _ : state) {
        connected.unit.ArriveAfter(3);
        if (!connected.controller.SetPosition('p', 0.5f, true))
            state.SkipWithError("move failed");
        const auto returned = std::chrono::steady_clock::now();
        latencySum += std::chrono::duration<double, std::micro>(returned - connected.unit.ArrivalReported()).count();
    }
    state.counters["arrival_us"] = latencySum / static_cast<double>(state.iterations());
}
BENCHMARK(ArrivalLatency)->UseRealTime();

// N units, N controllers, one thread each: the units share nothing. Each
// thread pairs its exchanges with floor ones as above, so the ratio holds
// under the same load; the throughput counts both kinds.
void Scale(benchmark::State& state)
{
    Paired(state, "pp ", [](Kirvane::Kirvane& c) { return c.GetPosition('p') != -1.0f; });
}
BENCHMARK(Scale)->ThreadRange(1, 32)->UseRealTime();

// Prints the side-by-side table after Google Benchmark's own output.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                failed_.push_back(run.benchmark_name() + ": " + run.error_message);
            else if (run.run_type == Run::RT_Iteration)
                runs_.push_back(run);
        }
    }

    // A benchmark that failed fails the run.
    int ExitStatus() const
    {
        for (const std::string& failure : failed_)
            std::fprintf(stderr, "kirvane_bench: failed: %s\n", failure.c_str());
        return failed_.empty() ? 0 : 1;
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto perExchange = [](const Run& run) {
            return run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1000.0 : 1e-3);
        };
        double single = 0;
        std::printf("\n%-28s %14s %14s %10s\n", "operation", "us/exchange", "exchanges/s", "vs floor");
        for (const Run& run : runs_) {
            const std::string name = run.benchmark_name();
            const double us = perExchange(run);
            if (name.rfind("Construction", 0) == 0) {
                std::printf("%-28s %11.1f ms %14s %9.3fx  (of its 300 ms of pauses)\n", "construction", us / 1000.0, "",
                            us / 300000.0);
            } else if (name.rfind("ArrivalLatency", 0) == 0) {
                std::printf("%-28s %11.1f us  (arrival reported -> blocking SetPosition returned)\n", "arrival latency",
                            run.counters.at("arrival_us").value);
            } else if (name.rfind("Scale", 0) == 0) {
                const double total = 2 * run.counters.at("items_per_second").value;
                if (run.threads == 1)
                    single = total;
                std::printf("%-28s %14s %14.0f %9.3fx  (%.2fx of %d x one unit)\n",
                            ("units=" + std::to_string(run.threads)).c_str(), "", total, run.counters.at("ratio").value,
                            single > 0 ? total / (single * static_cast<double>(run.threads)) : 0.0,
                            static_cast<int>(run.threads));
            } else if (name.rfind("Floor", 0) == 0) {
                std::printf("%-28s %14.2f %14.0f\n", "floor (write, poll, read)", us, 1e6 / us);
            } else {
                std::printf("%-28s %14.2f %14.0f %9.3fx  (floor in the same run: %.2f us)\n", name.c_str(), us,
                            1e6 / us, run.counters.at("ratio").value, run.counters.at("floor_us").value);
            }
        }
    }

private:
    std::vector<Run> runs_;
    std::vector<std::string> failed_;
};

// Heap allocations made by the calling thread per exchange and per construction.
int CountAllocations()
{
    FastUnit unit;
    long atConstruction = 0;
    int constructions = 0;
    {
        kirvane_test::CountedAllocations counted;
        for (int i = 0; i < 3; ++i) {
            Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
            constructions += controller.IsOpen();
        }
        atConstruction = counted.Count();
    }
    Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
    constexpr int Exchanges = 1200;
    int failures = 0;
    long inExchanges = 0;
    {
        kirvane_test::CountedAllocations counted;
        float pan = 0;
        float tilt = 0;
        for (int i = 0; i < Exchanges / 7; ++i) {
            failures += controller.GetPosition('p') == -1.0f;
            failures += controller.GetLimit('t', 'n') != -3000;
            failures += !controller.SetPosition('p', 0.1f, false);
            failures += !controller.SetSpeed('t', 0.5f);
            failures += !controller.GetPositions(pan, tilt);
            failures += !controller.SetPositions(0.1f, -0.05f, false);
            failures += !controller.SetSpeeds(0.1f, -0.5f);
        }
        inExchanges = counted.Count();
    }
    std::printf("heap allocations: %ld in 3 constructions, %ld in %d exchanges (%d failed)\n", atConstruction,
                inExchanges, Exchanges / 7 * 7, failures);
    return atConstruction == 0 && inExchanges == 0 && constructions == 3 && failures == 0 ? 0 : 1;
}

int Serve()
{
    FastUnit unit(false);
    std::printf("%s\n", unit.Path().c_str());
    std::fflush(stdout);
    unit.Serve();
    return 0;
}

int TimeLoop(int count, const char* device)
{
    Kirvane::Kirvane controller(device, 38400);
    if (!controller.IsOpen())
        return 1;
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        failures += controller.GetPosition('p') == -1.0f;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", seconds * 1e6 / count);
    return failures == 0 ? 0 : 1;
}

int ExchangeLoop(int count, const char* device, bool pairs)
{
    Kirvane::Kirvane controller(device, 38400);
    if (!controller.IsOpen())
        return 1;
    int failures = 0;
    float pan = 0;
    float tilt = 0;
    for (int i = 0; i < count; ++i)
        failures += pairs ? !controller.GetPositions(pan, tilt) : controller.GetPosition('p') == -1.0f;
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--count-allocations") == 0)
        return CountAllocations();
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0)
        return Serve();
    if (argc == 4 && std::strcmp(argv[1], "--exchange-loop") == 0)
        return ExchangeLoop(std::atoi(argv[2]), argv[3], false);
    if (argc == 4 && std::strcmp(argv[1], "--time-loop") == 0)
        return TimeLoop(std::atoi(argv[2]), argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--pair-loop") == 0)
        return ExchangeLoop(std::atoi(argv[2]), argv[3], true);
    const bool quick = argc == 3 && std::strcmp(argv[2], "--quick") == 0;
    if ((argc == 2 || quick) && std::strcmp(argv[1], "--route") == 0)
        return kirvane_bench::Route(quick);
    if ((argc == 2 || quick) && std::strcmp(argv[1], "--latency") == 0)
        return kirvane_bench::Latency(quick);
    if ((argc == 2 || quick) && std::strcmp(argv[1], "--speeds") == 0)
        return kirvane_bench::Speeds(quick);
    if ((argc == 2 || quick) && std::strcmp(argv[1], "--poll") == 0)
        return kirvane_bench::PollRate(quick);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.ExitStatus();
}
