// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP as requests to stop: noted, never fatal, so the
// command that has the head moving can halt it before the tool ends.
#ifndef KIRVANE_TOOLS_STOP_SIGNALS_HPP
#define KIRVANE_TOOLS_STOP_SIGNALS_HPP

#include <chrono>

namespace kirvane_tool {
namespace stop_signals {

// Catches the three signals (without restarting interrupted system calls).
void Install();
// The stop signal that came, SIGTERM or SIGHUP before SIGINT; 0 for none.
int Pending();
// 128 plus the pending stop signal's number: the exit status it ends the
// tool with.
int ExitStatus();
// How many SIGINTs came since the last Clear.
int Interrupts();
// Forgets the signals that came (a shell command was cancelled).
void Clear();
// Sleeps `duration`, cut short by a stop signal. False when cut short.
bool Sleep(std::chrono::duration<double> duration);

}  // namespace stop_signals
}  // namespace kirvane_tool

#endif
