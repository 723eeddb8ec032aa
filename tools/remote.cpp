#include "remote.hpp"

#include "answer_text.hpp"
#include "json_shapes.hpp"
#include "stop_signals.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kirvane_tool {
namespace {

using Clock = std::chrono::steady_clock;
using shapes::Json;

// The longest the daemon may stay silent: a wait is kept alive by pings
// answered well within it.
constexpr double SilenceSeconds = 10;
constexpr double PingSeconds = 1.5;
constexpr double LeaseSeconds = 5;
constexpr std::size_t MaxLineBytes = 1 << 20;

struct Failure {
    std::string code;
    std::string message;
};

class Connection {
public:
    ~Connection()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    bool Open(const std::string& address, Failure& failure)
    {
        struct stat status {};
        const bool unixSocket = address.find('/') != std::string::npos ||
                                (stat(address.c_str(), &status) == 0 && S_ISSOCK(status.st_mode));
        if (unixSocket)
            return OpenUnix(address, failure);
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
            failure = {"bad_request", "--server " + address + ": give a socket's path or HOST:PORT"};
            return false;
        }
        std::string host = address.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        return OpenTcp(address, host, address.substr(colon + 1), failure);
    }

    bool Send(const Json& request)
    {
        const std::string line = shapes::Dump(request) + "\n";
        size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t wrote = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return false;
            sent += static_cast<size_t>(wrote);
        }
        return true;
    }

    enum class Got { Message, Silent, Closed, Signal, Garbled };

    // The next message, waiting at most `seconds`; a stop signal cuts it short.
    Got Receive(Json& message, double seconds, bool stoppable = true)
    {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                message = Json::parse(line, nullptr, false);
                return message.is_object() ? Got::Message : Got::Garbled;
            }
            if (buffer_.size() > MaxLineBytes)
                return Got::Garbled;
            if (stoppable && stop_signals::Pending() != 0)
                return Got::Signal;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return Got::Silent;
            pollfd watched{fd_, POLLIN, 0};
            const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (ready < 0 && errno != EINTR)
                return Got::Closed;
            if (ready <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return Got::Closed;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    bool Connected(const std::string& address, Failure& failure)
    {
        pollfd watched{fd_, POLLOUT, 0};
        int ready = 0;
        const auto until = Clock::now() + std::chrono::seconds(static_cast<int>(SilenceSeconds));
        do {
            ready = poll(&watched, 1, 100);
        } while ((ready == 0 || (ready < 0 && errno == EINTR)) && Clock::now() < until &&
                 stop_signals::Pending() == 0);
        int error = 0;
        socklen_t size = sizeof error;
        if (ready <= 0)
            error = ETIMEDOUT;
        else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error == 0)
            return true;
        failure = {error == ETIMEDOUT ? "timed_out" : "failed",
                   "cannot connect to kirvaned at " + address + ": " + std::strerror(error)};
        return false;
    }

    bool Start(int family, const sockaddr* where, socklen_t size, const std::string& address, Failure& failure)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            failure = {"failed", std::string("cannot make a socket: ") + std::strerror(errno)};
            return false;
        }
        if (connect(fd_, where, size) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
            failure = {errno == ENOENT ? "not_found" : errno == EACCES ? "permission" : "failed",
                       "cannot connect to kirvaned at " + address + ": " + std::strerror(errno)};
            close(fd_);
            fd_ = -1;
            return false;
        }
        if (!Connected(address, failure)) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    bool OpenUnix(const std::string& path, Failure& failure)
    {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        if (path.size() >= sizeof where.sun_path) {
            failure = {"bad_request", "--server " + path + ": the socket's path is too long"};
            return false;
        }
        std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
        return Start(AF_UNIX, reinterpret_cast<const sockaddr*>(&where), sizeof where, path, failure);
    }

    bool OpenTcp(const std::string& address, const std::string& host, const std::string& port, Failure& failure)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (error != 0) {
            failure = {"not_found", "cannot find kirvaned at " + address + ": " + gai_strerror(error)};
            return false;
        }
        bool connected = false;
        for (addrinfo* each = found; each != nullptr && !connected; each = each->ai_next)
            connected = Start(each->ai_family, each->ai_addr, each->ai_addrlen, address, failure);
        freeaddrinfo(found);
        return connected;
    }

    int fd_ = -1;
    std::string buffer_;
};

// --- text, as the local tool prints it ---

double Rad(const Json& angle)
{
    return angle.value("rad", 0.0);
}

std::string PositionTextOf(char axis, const Json& position, const Units& units)
{
    return PositionText(axis, position.value("steps", 0LL), Rad(position), units);
}

std::string BothTextOf(const Json& position)
{
    return BothText(Rad(position["pan"]), Rad(position["tilt"]));
}

AxisFigures FiguresOf(const Json& info)
{
    const auto limit = [&](const char* kind) { return info[kind].value("steps", 0); };
    return {Rad(info["resolution"]), limit("position_min"), limit("position_max"), limit("speed_min"),
            limit("speed_max")};
}

// The local tool's text for an answer of the daemon.
std::string AnswerText(const Request& request, const Json& answer)
{
    const Units units{request.degrees};
    const std::string type = answer.value("type", "");
    if (type == "info") {
        const std::string mode = answer["mode"].is_string() ? answer["mode"].get<std::string>() : "";
        return InfoText(FiguresOf(answer["pan"]), FiguresOf(answer["tilt"]), mode.size() == 1 ? mode[0] : 0);
    }
    if (type == "position")
        return PositionTextOf('p', answer["position"]["pan"], units) + "; " +
               PositionTextOf('t', answer["position"]["tilt"], units);
    if (type == "axis") {
        const char axis = answer.value("axis", "pan") == "tilt" ? 't' : 'p';
        return PositionTextOf(axis, answer["position"], units) + SpeedText(Rad(answer["speed"]), units);
    }
    if (type == "move") {
        const bool arrived = answer.value("arrived", false);
        const Json& axes = arrived ? answer["position"] : answer["target"];
        std::vector<AxisAngle> angles;
        for (const char axis : {'p', 't'})
            if (axes.contains(shapes::AxisKey(axis)))
                angles.push_back({axis, Rad(axes[shapes::AxisKey(axis)])});
        return arrived ? AtText(angles) : MovingToText(angles);
    }
    if (type == "speed") {
        const char axis = answer["speed"].contains("tilt") ? 't' : 'p';
        return SpeedSetText(axis, Rad(answer["speed"][shapes::AxisKey(axis)]), units);
    }
    if (type == "mode")
        return ModeText(answer.value("mode", "i") == "v" ? 'v' : 'i');
    if (type == "halt")
        return "halted: " + BothTextOf(answer["position"]);
    if (type == "arrived")
        return BothTextOf(answer["position"]);
    return shapes::Dump(answer);
}

// A stream object as one readable line.
std::string StreamText(const Json& message)
{
    const std::string type = message.value("type", "");
    if (type == "position") {
        const std::string mode = message.value("mode", "?");
        std::string text = BothTextOf(message["position"]) + ", " + ModeName(mode.size() == 1 ? mode[0] : 0) +
                           " mode, " +
                           (message.value("moving", false) ? "moving" : "still");
        if (message.value("dropped", 0) > 0)
            text += " (" + std::to_string(message.value("dropped", 0)) + " dropped)";
        return text;
    }
    if (type == "unit")
        return "unit " + message.value("unit", "?") + " " + message.value("state", "?") +
               (message.contains("message") ? ": " + message.value("message", "") : "");
    return shapes::Dump(message);
}

void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Without the daemon's own members, as the local tool answers.
Json AsTheToolAnswers(Json answer)
{
    answer.erase("id");
    answer.erase("unit");
    answer.erase("holder");
    return answer;
}

class Client {
public:
    Client(const Request& request, const ServerOptions& server, const Output& output)
        : request_(request), server_(server), output_(output)
    {
    }

    int Run()
    {
        if (!Begin())
            return 1;
        if (request_.command == "watch")
            return Watch();
        const bool moves = request_.command == "point" || request_.command == "move" ||
                           request_.command == "speed" || request_.command == "mode";
        if (moves) {
            Json answer;
            const int status = Ask({{"cmd", "lease"}, {"op", "acquire"}, {"priority", server_.priority},
                                    {"ttl", LeaseSeconds}},
                                   answer, false);
            if (status != 0)
                return status;
            if (answer.value("type", "") == "error")
                return Fail(answer);
            holding_ = true;
        }
        Json answer;
        int status = Ask(CommandRequest(), answer, moves);
        if (status == 0)
            status = Show(answer);
        if (holding_ && status < 128) {
            Json released;
            Ask({{"cmd", "lease"}, {"op", "release"}}, released, false);
        }
        return status;
    }

private:
    bool Begin()
    {
        Failure failure;
        if (!connection_.Open(server_.address, failure))
            return Fail(failure.code, failure.message), false;
        Json greeting;
        if (Wait(greeting, -1) != 0)
            return false;
        if (greeting.value("type", "") != "version")
            return Fail("garbled", "the server at " + server_.address + " did not greet as kirvaned does"), false;
        if (greeting.value("auth", "none") != "required")
            return true;
        if (server_.tokenFile.empty())
            return Fail("unauthorized", "kirvaned at " + server_.address + " needs its token: --token-file FILE"),
                   false;
        std::ifstream file(server_.tokenFile);
        std::string token;
        if (!file || !std::getline(file, token))
            return Fail("bad_request", "cannot read the token from " + server_.tokenFile), false;
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.pop_back();
        Json answer;
        if (Ask({{"cmd", "auth"}, {"token", token}}, answer, false) != 0)
            return false;
        if (answer.value("type", "") == "error")
            return Fail(answer), false;
        return true;
    }

    Json CommandRequest() const
    {
        const Request& r = request_;
        Json fields = {{"cmd", r.command}};
        const char* units = r.degrees ? "deg" : "rad";
        if (r.command == "get" && r.axis != 0)
            fields["axis"] = AxisName(r.axis);
        if (r.command == "point")
            fields.update({{"pan", r.value}, {"tilt", r.tilt}, {"units", units}, {"wait", r.wait}});
        if (r.command == "move")
            fields.update({{"axis", AxisName(r.axis)}, {"angle", r.value}, {"units", units},
                           {"relative", r.relative}, {"wait", r.wait}});
        if (r.command == "speed")
            fields.update({{"axis", AxisName(r.axis)}, {"speed", r.value}, {"units", units}});
        if (r.command == "mode")
            fields["mode"] = std::string(1, r.mode);
        if (r.command == "wait" && r.seconds >= 0)
            fields["timeout"] = r.seconds;
        return fields;
    }

    Json Tagged(Json fields)
    {
        fields["id"] = nextId_++;
        if (!server_.unit.empty())
            fields["unit"] = server_.unit;
        return fields;
    }

    // Sends `fields` and waits for its answer; while it waits, pings keep the
    // daemon's silence bounded (renewing the lease when `renew`). 0, or the
    // exit status of a failure already told.
    int Ask(Json fields, Json& answer, bool renew)
    {
        fields = Tagged(std::move(fields));
        const Json id = fields["id"];
        if (!connection_.Send(fields))
            return Fail("disconnected", "kirvaned at " + server_.address + " closed the connection");
        return Wait(answer, id.get<long long>(), renew);
    }

    int Wait(Json& answer, long long id, bool renew = false)
    {
        auto heard = Clock::now();
        auto pinged = heard;
        for (;;) {
            Json message;
            const auto got = connection_.Receive(message, PingSeconds);
            const auto now = Clock::now();
            if (got == Connection::Got::Message) {
                heard = now;
                if (id < 0 || (message.contains("id") && message["id"] == id)) {
                    answer = std::move(message);
                    return 0;
                }
                if (message.value("type", "") == "lease" && message.value("event", "") != "" && holding_) {
                    holding_ = false;
                    return Fail("interrupted", message.value("event", "") == "taken_over"
                                                   ? "another client took the lease over at a higher priority"
                                                   : "the lease expired: kirvaned halted the head");
                }
            } else if (got == Connection::Got::Signal) {
                return Interrupted();
            } else if (got == Connection::Got::Closed) {
                return Fail("disconnected", "kirvaned at " + server_.address + " closed the connection");
            } else if (got == Connection::Got::Garbled) {
                return Fail("garbled", "kirvaned at " + server_.address + " sent a line that is not a JSON object");
            }
            if (std::chrono::duration<double>(now - heard).count() > SilenceSeconds)
                return Fail("timed_out", "kirvaned at " + server_.address + " did not answer for " +
                                             PlainNumber(SilenceSeconds) + " s");
            if (id >= 0 && std::chrono::duration<double>(now - pinged).count() >= PingSeconds) {
                pinged = now;
                const Json ping = renew ? Json{{"cmd", "lease"}, {"op", "renew"}} : Json{{"cmd", "devices"}};
                if (!connection_.Send(Tagged(ping)))
                    return Fail("disconnected", "kirvaned at " + server_.address + " closed the connection");
            }
        }
    }

    // A stop signal: a head this call has moving (or waits for, as the
    // local tool's `wait`) is halted first.
    int Interrupted()
    {
        const int status = 128 + stop_signals::Pending();
        std::string message = request_.command + " interrupted";
        if (holding_ || request_.command == "wait") {
            connection_.Send(Tagged({{"cmd", "halt"}}));
            const auto until = Clock::now() + std::chrono::seconds(2);
            Json reply;
            while (Clock::now() < until &&
                   connection_.Receive(reply, 0.2, false) != Connection::Got::Closed) {
                if (reply.value("type", "") == "halt") {
                    message += "; the head holds at pan " + Units{request_.degrees}.Angle(Rad(reply["position"]["pan"])) +
                               ", tilt " + Units{request_.degrees}.Angle(Rad(reply["position"]["tilt"]));
                    break;
                }
                reply = nullptr;
            }
        }
        Fail("interrupted", message);
        return status;
    }

    int Show(const Json& answer)
    {
        if (answer.value("type", "") == "error")
            return Fail(answer);
        Print(output_.json ? shapes::Dump(AsTheToolAnswers(answer)) : AnswerText(request_, answer));
        return 0;
    }

    int Fail(const Json& error)
    {
        std::fprintf(stderr, "kirvane: %s\n", error.value("message", "kirvaned refused").c_str());
        std::fflush(stderr);
        if (output_.json)
            Print(shapes::Dump(AsTheToolAnswers(error)));
        return 1;
    }

    int Fail(const std::string& code, const std::string& message)
    {
        return Fail(shapes::Error(request_.command, code, message));
    }

    int Watch()
    {
        Json answer;
        Json fields = {{"cmd", "watch"}, {"rate", server_.watchRate}};
        if (const int status = Ask(fields, answer, false); status != 0)
            return status;
        if (answer.value("type", "") == "error")
            return Fail(answer);
        for (;;) {
            Json message;
            switch (connection_.Receive(message, 3600)) {
            case Connection::Got::Message:
                if (message.contains("id"))
                    break;  // an answer to nothing this call asked
                Print(output_.json ? shapes::Dump(message) : StreamText(message));
                break;
            case Connection::Got::Signal:
                return 128 + stop_signals::Pending();
            case Connection::Got::Closed:
                return Fail("disconnected", "kirvaned at " + server_.address + " closed the connection");
            case Connection::Got::Garbled:
                return Fail("garbled", "kirvaned at " + server_.address + " sent a line that is not a JSON object");
            case Connection::Got::Silent:
                break;
            }
        }
    }

    const Request& request_;
    const ServerOptions& server_;
    const Output& output_;
    Connection connection_;
    long long nextId_ = 1;
    bool holding_ = false;
};

}  // namespace

std::string NotServedRemotely(const Request& request)
{
    static const std::set<std::string> served = {"info", "get",  "point", "move", "speed",
                                                  "mode", "halt", "wait",  "watch"};
    if (served.count(request.command) == 0)
        return "kirvaned does not serve " + request.command +
               ": use --device or --simulate for it (through --server: info, get, point, move, speed, mode i, "
               "halt, wait, watch)";
    // The daemon halts a head left in velocity mode when the lease that put
    // it there ends, and this call's lease ends with the call.
    if (request.command == "mode" && request.mode == 'v')
        return "through kirvaned, velocity mode lasts only while one client holds the lease, and this call's "
               "ends with it: drive speeds from kirvane.connect() or with the protocol's continuous command";
    return {};
}

int ExecuteRemotely(const Request& request, const ServerOptions& server, const Output& output)
{
    return Client(request, server, output).Run();
}

}  // namespace kirvane_tool
