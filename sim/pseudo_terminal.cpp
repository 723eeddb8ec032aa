#include "pseudo_terminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace kirvane_sim {

PseudoTerminal OpenPseudoTerminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        const int error = errno;
        if (master >= 0)
            close(master);
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(error));
    }
    termios line{};
    tcgetattr(master, &line);
    cfmakeraw(&line);
    tcsetattr(master, TCSANOW, &line);
    return {master, ptsname(master)};
}

}  // namespace kirvane_sim
