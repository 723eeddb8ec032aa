// Runs on a simulated unit that takes real wire time: a grid route, and
// reading both axes behind a USB-serial adapter's latency timer.
#ifndef KIRVANE_BENCH_PACED_RUNS_HPP
#define KIRVANE_BENCH_PACED_RUNS_HPP

namespace kirvane_bench {

// Each prints its table and returns 0, or 1 when a run failed. `quick`
// shortens them for CI's smoke run.
int Route(bool quick);
int Latency(bool quick);

}  // namespace kirvane_bench

#endif
