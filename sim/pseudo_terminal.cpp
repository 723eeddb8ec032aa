// SPDX-License-Identifier: MIT
#include "pseudo_terminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace kirvane_sim {

// Makes a pseudo-terminal pair and waits on its master end. OpenPseudoTerminal hands over the
// master, which the caller then passes to WaitOnMaster together with a descriptor that means stop.
// WaitOnMaster folds what poll reports into one event, with stop ahead of data.
PseudoTerminal OpenPseudoTerminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (master >= 0)
            close(master);
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(error));
    }
    termios line{};
    tcgetattr(master, &line);
    cfmakeraw(&line);
    tcsetattr(master, TCSANOW, &line);
    // ptsname() shares one buffer between threads: units made at once would
    // get each other's paths.
    char path[128];
    if (ptsname_r(master, path, sizeof path) != 0) {
        const int error = errno;
        close(master);
        throw std::runtime_error(std::string("cannot name the pseudo-terminal: ") + std::strerror(error));
    }
    return {master, path};
}

MasterEvent WaitOnMaster(int master, int stop, int timeoutMs)
{
    // poll skips a negative descriptor, so a `master` of -1 waits on `stop` alone.
    pollfd watched[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = poll(watched, 2, timeoutMs);
    if (ready < 0)
        return MasterEvent::NoPeer;  // a signal: look again
    if (ready == 0)
        return MasterEvent::TimedOut;
    if (watched[1].revents != 0)
        return MasterEvent::Stopped;
    if ((watched[0].revents & POLLIN) != 0)
        return MasterEvent::Readable;
    // poll reports a hang-up without waiting, so a caller's loop would spin without this
    // millisecond.
    return poll(&watched[1], 1, 1) > 0 ? MasterEvent::Stopped : MasterEvent::NoPeer;
}

}  // namespace kirvane_sim
