// SPDX-License-Identifier: MIT
// The least a server of the daemon's `get` can do: one thread owns the unit
// through the library and answers {"cmd": "get"} lines on a Unix socket with
// the daemon's answer shape, built by the same shape code. No lease, no rate
// limit, no stream, no second thread: what kirvaned costs beyond this is what
// its own design costs.
//
//   kirvane_minimal_server DEVICE SOCKET NAME
//
// Prints "ready" once it listens; stops on SIGTERM.

#include "json_shapes.hpp"

#include <kirvane/kirvane.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace shapes = kirvane_tool::shapes;
using shapes::Json;

namespace {

volatile std::sig_atomic_t stopping = 0;

void Stop(int)
{
    // Sets a flag and nothing else, as a signal handler may; the main loop tests it before each
    // poll.
    stopping = 1;
}

bool WriteAll(int descriptor, const std::string& text)
{
    // A stream socket may take only part of the text, so the rest is sent from where the last
    // write stopped. A failed write returns false, and the caller then closes the connection.
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = write(descriptor, text.data() + sent, text.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Answer(Kirvane::Kirvane& unit, const std::string& name, const std::string& line)
{
    // With exceptions off, a malformed line parses to a discarded value that is not an object. The
    // command then stays empty and the client gets unknown_command. The type checks matter too:
    // reading a missing key of a const object is undefined, and a non-string "cmd" would throw.
    const Json request = Json::parse(line, nullptr, false);
    std::string command;
    if (request.is_object() && request.contains("cmd") && request["cmd"].is_string())
        command = request["cmd"];
    Json answer;
    float pan = 0;
    float tilt = 0;
    // The command is checked first, so a line that is not a "get" costs no exchange with the unit.
    if (command != "get")
        answer = shapes::Error(command, "unknown_command", "this server answers only \"get\"");
    else if (!unit.GetPositions(pan, tilt))
        answer = shapes::Error(command, shapes::FailureCode(unit.LastFailure()), "the command failed");
    else
        answer = shapes::Position(shapes::Pair(shapes::AngleInSteps(pan, unit.GetResolution('p')),
                                               shapes::AngleInSteps(tilt, unit.GetResolution('t'))));
    answer["unit"] = name;
    // The id is echoed as it came, whatever its JSON type, on errors as well, so a client can
    // match answers to requests.
    if (request.is_object() && request.contains("id"))
        answer["id"] = request["id"];
    return shapes::Dump(answer) + "\n";
}

struct Connection {
    int descriptor;
    // Bytes received after the last newline, kept until a later read completes the line.
    std::string buffer;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kirvane_minimal_server DEVICE SOCKET NAME\n");
        return 2;
    }
    const std::string name = argv[3];
    // Opened before the socket is made, so a device that cannot be opened ends the program without
    // touching the socket path.
    Kirvane::Kirvane unit(argv[1], 9600);
    if (!unit.IsOpen()) {
        std::fprintf(stderr, "kirvane_minimal_server: could not open %s\n", argv[1]);
        return 1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since strcpy also needs room for the
    // terminator.
    if (std::strlen(argv[2]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "kirvane_minimal_server: the socket path is too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[2]);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(argv[2]);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("kirvane_minimal_server: listen");
        return 1;
    }
    std::signal(SIGTERM, Stop);
    // Writing to a client that has gone then returns an error to WriteAll instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string greeting =
        shapes::Dump(Json{{"type", "version"}, {"protocol", 1}, {"units", Json::array({name})}}) + "\n";
    std::printf("ready\n");
    // Into a pipe stdout is fully buffered, so without the flush a parent waiting for "ready"
    // would not see it.
    std::fflush(stdout);

    std::vector<Connection> connections;
    std::vector<pollfd> watched;
    char chunk[4096];
    while (!stopping) {
        // Rebuilt every round so that watched[0] is the listener and watched[i] belongs to
        // connections[i - 1].
        watched.assign(1, pollfd{listener, POLLIN, 0});
        for (const auto& connection : connections)
            watched.push_back(pollfd{connection.descriptor, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0)
            continue;  // a signal: look at `stopping`
        // Goes from the last entry down to 1. Erasing a connection shifts only those after it,
        // which are already handled, so the remaining indices still match. The listener waits
        // until after this loop because a new connection has no entry in watched.
        for (std::size_t i = watched.size(); i-- > 1;) {
            if (watched[i].revents == 0)
                continue;
            Connection& connection = connections[i - 1];
            const ssize_t n = read(connection.descriptor, chunk, sizeof chunk);
            bool open = n > 0;
            if (open)
                connection.buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            // One read may carry several requests; each is answered in order until none is
            // complete or a write fails.
            while (open && (end = connection.buffer.find('\n')) != std::string::npos) {
                const std::string line = connection.buffer.substr(0, end);
                connection.buffer.erase(0, end + 1);
                open = WriteAll(connection.descriptor, Answer(unit, name, line));
            }
            if (!open) {
                close(connection.descriptor);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if (watched[0].revents != 0) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0 && WriteAll(client, greeting))
                connections.push_back(Connection{client, {}});
            else if (client >= 0)
                close(client);
        }
    }
    unlink(argv[2]);
    return 0;
}
