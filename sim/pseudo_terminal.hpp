// SPDX-License-Identifier: MIT
// The master end of a new pseudo-terminal, for units played in software.
#ifndef KIRVANE_SIM_PSEUDO_TERMINAL_HPP
#define KIRVANE_SIM_PSEUDO_TERMINAL_HPP

#include <string>

namespace kirvane_sim {

struct PseudoTerminal {
    int master;        // close-on-exec; the caller closes it
    std::string path;  // the slave, for the controller to open
};

// The slave starts raw, so that nothing the unit says before the controller
// sets the line is echoed back to it as if it were a command. Termios
// requests on the master act on the slave. Throws std::runtime_error.
PseudoTerminal OpenPseudoTerminal();

enum class MasterEvent { Readable, NoPeer, Stopped, TimedOut };

// Waits until the controller has written something to `master`, `stop` is
// readable, or `timeoutMs` (if not negative) has passed. With no slave open
// (not yet, or no longer) the master reports a hang-up at once, so that case
// waits a millisecond and says NoPeer.
MasterEvent WaitOnMaster(int master, int stop, int timeoutMs = -1);

}  // namespace kirvane_sim

#endif
