// SPDX-License-Identifier: MIT
#include "panel.hpp"

#include "json_shapes.hpp"
#include "token_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kirvane_tool {
namespace {

constexpr int GreetingMilliseconds = 10000;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "kirvane: %s\n", message.c_str());
    return 1;
}

// The advice for a file whose group the user is not in.
std::string JoinGroupOf(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return "";
    // A group id without an entry is shown as its number. getgrgid returns a pointer to storage it
    // reuses, so the name is copied.
    const group* entry = getgrgid(status.st_gid);
    const std::string name = entry != nullptr ? entry->gr_name : std::to_string(status.st_gid);
    return ": join its group " + name + " (sudo usermod -aG " + name + " $USER, then log in again)";
}

// kirvaned's first line on `socket`, or false with the reason told.
bool ReadGreeting(const std::string& socket, std::string& line)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test is >= because the copy below takes the closing NUL too: on Linux sun_path has 108
    // bytes, so 107 characters fit.
    if (socket.size() >= sizeof address.sun_path) {
        Fail("--server " + socket + ": the path is too long for a Unix socket");
        return false;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0 || connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept before close, which may change errno. When socket() itself failed, the descriptor
        // is -1 and there is nothing to close.
        const int failure = errno;
        if (descriptor >= 0)
            close(descriptor);
        if (failure == ENOENT || failure == ECONNREFUSED)
            Fail("no kirvaned serves on " + socket +
                 ": start it (sudo systemctl enable --now kirvaned.socket), "
                 "or name its socket with --server SOCKET");
        else if (failure == EACCES)
            Fail("cannot connect to " + socket + ": " + std::strerror(failure) + JoinGroupOf(socket));
        else
            Fail("cannot connect to " + socket + ": " + std::strerror(failure));
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GreetingMilliseconds);
    std::string buffer;
    // Reads until the first newline, but gives up at 64 KiB without one, at the end of the stream
    // or when the ten seconds are over. The deadline is fixed before the loop, so a server that
    // sends a byte at a time does not stretch it.
    while (buffer.find('\n') == std::string::npos && buffer.size() < (1 << 16)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watched{descriptor, POLLIN, 0};
        // left is checked first because a negative timeout makes poll wait without end.
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) == 0)
            break;
        char chunk[4096];
        const ssize_t got = recv(descriptor, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    close(descriptor);
    const auto end = buffer.find('\n');
    if (end == std::string::npos) {
        Fail("kirvaned at " + socket + " sent no greeting");
        return false;
    }
    line = buffer.substr(0, end);
    return true;
}

}  // namespace

int ShowPanel(const std::string& socket)
{
    std::string line;
    if (!ReadGreeting(socket, line))
        return 1;
    // Parsing with exceptions off gives a discarded value for bad JSON, which is no object and so
    // fails the next test.
    const shapes::Json greeting = shapes::Json::parse(line, nullptr, false);
    if (!greeting.is_object() || greeting.value("type", "") != "version")
        return Fail(socket + " did not greet as kirvaned does");
    // A missing list and an empty one get different advice: the first daemon says nothing about a
    // panel, the second says that it serves none.
    if (!greeting.contains("http") || !greeting["http"].is_array())
        return Fail("kirvaned at " + socket + " does not tell where its panel is: it is older than this tool");
    if (greeting["http"].empty())
        return Fail("kirvaned at " + socket +
                    " serves no web panel: enable kirvaned-http.socket (sudo systemctl "
                    "enable --now kirvaned-http.socket), or give it --http 127.0.0.1:7421");
    const std::string path = TokenFileBeside(socket);
    std::string token;
    struct stat status {};
    // Three cases: no file, which leaves the token empty and goes on; a file this user may not
    // read, which gets the group advice; and anything else, left to ReadTokenFile to read or
    // explain.
    if (stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        // The daemon writes it whenever its panel needs one.
        std::fprintf(stderr, "kirvane: no %s: the panel needs no token (kirvaned --no-token)\n", path.c_str());
    } else if (access(path.c_str(), R_OK) != 0 && errno == EACCES) {
        return Fail("cannot read the panel's token in " + path + ": " + std::strerror(EACCES) + JoinGroupOf(path));
    } else {
        std::string error;
        if (!ReadTokenFile(path, true, token, error))
            return Fail(error);
    }
    // With the token abc an address A is printed as A#token=abc, without one as A. A browser keeps
    // what follows '#' to itself and does not send it in the request.
    for (const auto& address : greeting["http"])
        if (address.is_string())
            std::printf("%s%s\n", address.get<std::string>().c_str(), token.empty() ? "" : ("#token=" + token).c_str());
    return 0;
}

}  // namespace kirvane_tool
