// SPDX-License-Identifier: MIT
// Runs on a simulated unit that takes real wire time: a grid route, reading
// both axes and setting both speeds behind a USB-serial adapter's latency
// timer; and how hard a blocking move polls a unit that answers at once.
#ifndef KIRVANE_BENCH_PACED_RUNS_HPP
#define KIRVANE_BENCH_PACED_RUNS_HPP

namespace kirvane_bench {

// Each prints its table and returns 0, or 1 when a run failed. `quick`
// shortens them for CI's smoke run.
int Route(bool quick);
int Latency(bool quick);
int Speeds(bool quick);
int PollRate(bool quick);

}  // namespace kirvane_bench

#endif
