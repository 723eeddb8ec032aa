// SPDX-License-Identifier: MIT
#include "stop_signals.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

namespace kirvane_tool {
namespace stop_signals {
namespace {

volatile std::sig_atomic_t pending = 0;
volatile std::sig_atomic_t interrupts = 0;

void Note(int signal)
{
    if (signal == SIGINT)
        interrupts = interrupts + 1;
    // The first SIGTERM or SIGHUP sticks, while a SIGINT gives way to either: SIGINT then SIGTERM
    // leaves SIGTERM, and so does the reverse order.
    if (pending == 0 || pending == SIGINT)
        pending = signal;
}

}  // namespace

void Install()
{
    // Zeroed flags leave out SA_RESTART, so a blocked read fails with EINTR, which the shell's
    // input relies on.
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

int Pending()
{
    return pending;
}

int ExitStatus()
{
    return 128 + pending;
}

int Interrupts()
{
    return interrupts;
}

void Clear()
{
    pending = 0;
    interrupts = 0;
}

bool Sleep(std::chrono::duration<double> duration)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
    while (Clock::now() < until) {
        if (Pending() != 0)
            return false;
        // sleep_for goes on sleeping after a signal, so slices of at most 10 ms bound the delay
        // before it is noticed.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
    }
    return Pending() == 0;
}

}  // namespace stop_signals
}  // namespace kirvane_tool
