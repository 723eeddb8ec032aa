// SPDX-License-Identifier: MIT
#include "camera_server.hpp"
#include "simulated_camera.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kirvane_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MaxRequestBytes = 8192;
// The kernel's share of a viewer's backlog: with ours (one frame at most), a
// viewer that stops reading holds little and is found out soon.
constexpr int SendBufferBytes = 128 * 1024;
const char Boundary[] = "kirvaneframe";

// One accepted connection. It starts in Asking and moves once, to Answering or to Streaming, and
// never back. The struct does not own its descriptor: Serve closes it when it erases the client or
// stops.
struct Client {
    enum class State { Asking, Answering, Streaming } state = State::Asking;
    int fd = -1;
    std::string in;
    // Bytes still owed to the client. Whether this is empty decides if Serve polls for writing,
    // applies the stall limit and hands a viewer the next frame.
    std::string out;
    // How much of `out` the kernel has taken; the two are reset together in Flush.
    size_t sent = 0;
    Clock::time_point since;  // asking: when it connected; else the last progress
    bool readDone = false;    // it has shut down its side: it may still read
    // Only a mark: the client stays in the list until the end of the pass, so pointers to it
    // remain valid.
    bool closed = false;
};

std::string Response(const char* status, const char* type, const std::string& body)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

std::string Refusal(const char* status, const std::string& words)
{
    return Response(status, "text/plain; charset=utf-8", words + "\n");
}

// Sends what it can without blocking; false once the client is gone.
bool Flush(Client& client, Clock::time_point now)
{
    // A send may take only part: if 30000 of 50000 bytes go out, `sent` becomes 30000 and the next
    // call resumes there.
    while (client.sent < client.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which by default would end the whole process.
        const ssize_t written =
            send(client.fd, client.out.data() + client.sent, client.out.size() - client.sent, MSG_NOSIGNAL);
        // A full socket buffer or an interruption keeps the client and its unsent bytes for a
        // later pass.
        if (written < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        client.sent += static_cast<size_t>(written);
        client.since = now;
    }
    client.out.clear();
    client.sent = 0;
    // A finished answer also returns false, so the caller closes the connection as the
    // "Connection: close" header promised. A stream stays open for its next frame.
    return client.state != Client::State::Answering;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& host, int& port, std::string& error)
{
    // The last colon is the separator because an IPv6 address has colons of its own: "[::1]:0"
    // splits into "[::1]" and "0", and the brackets are then dropped for the lookup.
    size_t colon = text.rfind(':');
    std::string name = colon == std::string::npos ? "" : text.substr(0, colon);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    const std::string digits = colon == std::string::npos ? "" : text.substr(colon + 1);
    // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
    // overflow.
    if (name.empty() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > 65535) {
        error = "'" + text + "' is not HOST:PORT (e.g. 127.0.0.1:8554, [::1]:0; port 0 for any free one)";
        return false;
    }
    host = name;
    port = std::stoi(digits);
    return true;
}

// Opens the listener, learns its real address, makes the stop pipe and only then starts the
// thread. Failures in these steps are thrown as std::runtime_error; since the destructor does not
// run after a throwing constructor, whatever is already open has to be closed on the way out.
CameraServer::CameraServer(const CameraGeometry& geometry, AngleSource angles, const CameraServerSettings& settings)
    : camera_(std::make_unique<SimulatedCamera>(geometry)), angles_(std::move(angles)), settings_(settings)
{
    std::string host, error;
    int port = 0;
    if (!ParseListenAddress(settings.listen, host, port, error))
        throw std::runtime_error(error);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0)
        throw std::runtime_error("cannot listen on " + settings.listen + ": " + gai_strerror(lookup));
    int failure = 0;
    // A host name may resolve to several addresses; the first that can be bound and listened on
    // wins, and the error of the last failed one is kept for the message.
    for (addrinfo* entry = found; entry != nullptr && listener_ < 0; entry = entry->ai_next) {
        // The listener must not block, or the accept loop in Serve would hang once no connection
        // is pending.
        const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            listener_ = fd;
        } else {
            // Saved before close, which may overwrite errno.
            failure = errno;
            if (fd >= 0)
                close(fd);
        }
    }
    freeaddrinfo(found);
    if (listener_ < 0)
        throw std::runtime_error("cannot listen on " + settings.listen + ": " + std::strerror(failure));

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    char numeric[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    // With port 0 the kernel picks the port, so the address is read back from the socket rather
    // than taken from the settings.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, numeric, sizeof numeric, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    port_ = std::atoi(service);
    // A URL needs brackets around an IPv6 address to tell its colons from the one before the port.
    const std::string shown = bound.ss_family == AF_INET6 ? "[" + std::string(numeric) + "]" : numeric;
    url_ = "http://" + shown + ":" + service + "/";

    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        close(listener_);
        throw std::runtime_error(std::string("cannot make the camera's stop pipe: ") + std::strerror(errno));
    }
    // Last, because Serve uses the listener, the pipe and the camera from its first pass.
    thread_ = std::thread(&CameraServer::Serve, this);
}

CameraServer::~CameraServer()
{
    const char byte = 0;
    // The byte makes the pipe readable, which ends the poll in Serve. It is retried when
    // interrupted, as the join below would otherwise wait forever.
    while (write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {}
    // Joined before the descriptors are closed, since the thread polls them until it returns.
    thread_.join();
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    close(listener_);
}

// The server thread's loop. Each pass works out when it must next wake, polls, accepts new
// connections, reads requests and sends pending bytes, queues a frame if one is due, applies the
// time limits, and finally closes and erases marked clients. The clients are touched by this
// thread alone, so they need no lock.
void CameraServer::Serve()
{
    // Signals belong to the host program's own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    // The time between frames: 25 Hz gives 40 ms.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.rateHz));
    const auto stallLimit = std::chrono::milliseconds(settings_.stallLimitMs);
    const auto requestLimit = std::chrono::milliseconds(settings_.requestLimitMs);
    // A list, because its elements do not move: clients accepted during a pass leave the pointers
    // in `polledClients` valid.
    std::list<Client> clients;
    Clock::time_point nextFrame = Clock::now();
    std::vector<pollfd> polled;
    std::vector<Client*> polledClients;
    for (;;) {
        const Clock::time_point now = Clock::now();
        int viewers = 0;
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (const Client& client : clients) {
            if (client.state == Client::State::Streaming) {
                ++viewers;
                // Only viewers make the loop wake for frames; without them it sleeps up to a
                // second at a time.
                wake = std::min(wake, nextFrame);
            }
            if (client.state == Client::State::Asking)
                wake = std::min(wake, client.since + requestLimit);
            else if (!client.out.empty())
                wake = std::min(wake, client.since + stallLimit);
        }
        polled.assign({{stopPipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
        // Two null entries stand for the pipe and the listener, so that one index serves both
        // vectors.
        polledClients.assign(2, nullptr);
        for (Client& client : clients) {
            // After the client's end of input, POLLIN would be reported at once every time and the
            // loop would spin. POLLOUT is asked for only with bytes pending, for the same reason.
            const short events =
                static_cast<short>((client.readDone ? 0 : POLLIN) | (client.out.empty() ? 0 : POLLOUT));
            polled.push_back({client.fd, events, 0});
            polledClients.push_back(&client);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        // The cast drops fractions, so 1 ms is added to avoid waking just before the deadline:
        // 12.7 ms becomes 12, then 13. An overdue deadline waits 1 ms.
        if (poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 &&
            errno != EINTR)
            break;
        if (polled[0].revents != 0)
            break;
        const Clock::time_point later = Clock::now();

        if (polled[1].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                // A refused connection gets one attempt at the message and never enters the list.
                if (static_cast<int>(clients.size()) >= settings_.maxConnections) {
                    const std::string busy = Refusal("503 Service Unavailable", "too many connections");
                    (void)!send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
                    close(fd);
                    continue;
                }
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SendBufferBytes, sizeof SendBufferBytes);
                Client client;
                client.fd = fd;
                client.since = later;
                clients.push_back(std::move(client));
            }
        }

        // Clients accepted in this pass were not polled and have no entry here; their requests are
        // read from the next pass on.
        for (size_t index = 2; index < polled.size(); ++index) {
            Client& client = *polledClients[index];
            const short events = polled[index].revents;
            // A hang-up alone is not enough to close: bytes sent before it may still be waiting,
            // so the read below gets them first.
            if ((events & (POLLERR | POLLNVAL)) || ((events & POLLHUP) && client.readDone)) {
                client.closed = true;
                continue;
            }
            if (events & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
                // A client that has said all it will still gets its answer.
                if (got == 0 && client.state != Client::State::Asking) {
                    client.readDone = true;
                } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    client.closed = true;
                    continue;
                }
                if (got > 0 && client.state == Client::State::Asking) {
                    client.in.append(buffer, static_cast<size_t>(got));
                    // Searches all that has arrived so far, as the blank line ending the headers
                    // may be split between two reads.
                    const size_t end = client.in.find("\r\n\r\n");
                    if (end == std::string::npos && client.in.size() <= MaxRequestBytes)
                        continue;
                    // The default for every outcome below; only an accepted stream replaces it.
                    client.state = Client::State::Answering;
                    // "GET /stream?x=1 HTTP/1.1" gives the method "GET" and the target "/stream",
                    // as the version and the query are cut off.
                    const std::string line = client.in.substr(0, client.in.find("\r\n"));
                    const size_t space = line.find(' ');
                    const std::string method = line.substr(0, space);
                    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
                    target = target.substr(0, target.find(' '));
                    target = target.substr(0, target.find('?'));
                    // The second test is needed because one read can bring both the excess and the
                    // blank line: 8000 bytes plus a read of 4096 may put the end at 9000.
                    if (end == std::string::npos || end > MaxRequestBytes) {
                        client.out = Refusal("431 Request Header Fields Too Large", "the request is too long");
                    } else if (method != "GET") {
                        client.out = Refusal("405 Method Not Allowed", "only GET is served");
                    } else if (target == "/snapshot") {
                        // The angle source is called on this thread, not the one that built the
                        // server, so it must allow that.
                        const Direction head = angles_();
                        client.out = Response("200 OK", "image/jpeg", camera_->Frame(head));
                    } else if (target == "/stream" && viewers >= settings_.maxViewers) {
                        client.out = Refusal("503 Service Unavailable",
                                             "too many viewers (" + std::to_string(settings_.maxViewers) + ")");
                    } else if (target == "/stream") {
                        client.state = Client::State::Streaming;
                        // Counted at once, so that a second request in the same pass meets the
                        // limit too.
                        ++viewers;
                        client.out = std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                                                 "boundary=") +
                                     Boundary + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
                        // Its first frame at once, not at the next tick.
                        nextFrame = std::min(nextFrame, later);
                    } else {
                        client.out = Refusal("404 Not Found", "not found: the camera serves /snapshot and /stream");
                    }
                    client.in.clear();
                    client.since = later;
                }
            }
            // Tried right after an answer is queued as well, without waiting for POLLOUT. For a
            // new stream this sends the headers, which must be gone before the frame step below
            // will give it a picture.
            if (!client.out.empty() && !Flush(client, later))
                client.closed = true;
        }

        if (later >= nextFrame) {
            // Stepping from the due time keeps the rate from drifting, and the maximum drops
            // missed ticks. With a 40 ms period and a frame due at 100, running at 103 sets 140;
            // running at 190 sets 190, not a burst of late frames.
            nextFrame = std::max(nextFrame + period, later);
            bool wanted = false;
            for (const Client& client : clients)
                wanted = wanted || (client.state == Client::State::Streaming && !client.closed);
            // Without viewers no picture is rendered.
            if (wanted) {
                // Rendered once per tick and copied to each viewer.
                const std::string& frame = camera_->Frame(angles_());
                const std::string header =
                    std::string("--") + Boundary +
                    "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n";
                for (Client& client : clients) {
                    // A viewer still taking the last frame skips this one.
                    if (client.state != Client::State::Streaming || client.closed || !client.out.empty())
                        continue;
                    client.out.reserve(header.size() + frame.size() + 2);
                    client.out.assign(header).append(frame).append("\r\n");
                    // Restarts the stall clock, which would otherwise include the idle time since
                    // the last frame was sent.
                    client.since = later;
                    if (!Flush(client, later))
                        client.closed = true;
                }
            }
        }

        for (Client& client : clients) {
            // A viewer with nothing pending is merely between frames and cannot time out. Flush
            // renews `since` on progress, so a slow reader stays; partial requests do not, so the
            // request limit runs from the connection.
            const bool waiting = client.state == Client::State::Asking || !client.out.empty();
            const auto limit = client.state == Client::State::Asking ? requestLimit : stallLimit;
            if (!client.closed && waiting && later - client.since > limit) {
                client.closed = true;
                // Counts viewers dropped for stalling, not late requests or unread answers.
                if (client.state == Client::State::Streaming)
                    ++stalled_;
            }
        }
        // The only place in the loop that closes and erases clients, after all pointers and
        // references to them are done with.
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->closed) {
                close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // On stopping, the remaining connections are closed at once, whatever they still had pending.
    for (Client& client : clients)
        close(client.fd);
}

}  // namespace kirvane_sim
