// SPDX-License-Identifier: MIT
#include "remote.hpp"

#include "address.hpp"
#include "answer_text.hpp"
#include "head.hpp"
#include "jog.hpp"
#include "json_shapes.hpp"
#include "scan.hpp"
#include "shell.hpp"
#include "stop_signals.hpp"
#include "token_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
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
// The pace at which a waiting call pings or renews. Three such intervals are 4.5 s, which still
// fits in the 5 s lease, so one late renewal does not lose it.
constexpr double PingSeconds = 1.5;
constexpr double LeaseSeconds = 5;
constexpr std::size_t MaxLineBytes = 1 << 20;

struct Failure {
    std::string code;
    std::string message;
};

// A line-based JSON socket to kirvaned, over Unix or TCP. Open comes first; then Send writes one
// object per line and Receive hands them back one at a time. Bytes read past a newline stay in
// buffer_ for the next Receive, so no message is lost when several arrive together. It owns fd_,
// which is -1 while nothing is open.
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
        // An address with a slash is taken as a path at once. One without, such as kirvaned.sock
        // in the working directory, counts as a path when a socket of that name exists, and is
        // read as HOST:PORT otherwise.
        const bool unixSocket =
            address.find('/') != std::string::npos || (stat(address.c_str(), &status) == 0 && S_ISSOCK(status.st_mode));
        if (unixSocket)
            return OpenUnix(address, failure);
        HostPort tcp;
        if (!ParseHostPort(address, tcp)) {
            failure = {"bad_request", "--server " + address + ": give a socket's path or HOST:PORT"};
            return false;
        }
        return OpenTcp(address, tcp.host, std::to_string(tcp.port), failure);
    }

    bool Send(const Json& commandLine)
    {
        const std::string line = shapes::Dump(commandLine) + "\n";
        size_t sent = 0;
        // send may take only part of the line, so the rest goes out in the next round.
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the tool.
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

    // What Receive came to. Closed covers a failed poll or recv as well as the peer's end of
    // stream; Garbled covers a line that is no JSON object and one that grows past the limit
    // without a newline.
    enum class Got { Message, Silent, Closed, Signal, Garbled };

    // The next message, waiting at most `seconds` (0: only what has come);
    // a stop signal cuts it short.
    Got Receive(Json& message, double seconds, bool stoppable = true)
    {
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        // polled makes sure that a call with 0 seconds still polls once: the first round reads
        // what has come, the second finds a whole line or returns Silent. A partial line stays in
        // buffer_.
        for (bool polled = false;; polled = true) {
            // The buffer is looked at before the signal check, so a message already here is
            // delivered even with a stop signal pending.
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
            if (left <= 0 && polled)
                return Got::Silent;
            pollfd watched{fd_, POLLIN, 0};
            // Waits are cut into slices of at most 100 ms, so a signal that does not interrupt
            // poll, as when it arrives just before the call, is still noticed soon.
            const int ready = poll(&watched, 1, static_cast<int>(std::clamp<long long>(left, 0, 100)));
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
    // Waits for the nonblocking connect to settle. The socket turns writable on success and on
    // failure alike, so SO_ERROR tells which it was.
    bool Connected(const std::string& address, Failure& failure)
    {
        pollfd watched{fd_, POLLOUT, 0};
        int ready = 0;
        const auto until = Clock::now() + std::chrono::seconds(static_cast<int>(SilenceSeconds));
        do {
            ready = poll(&watched, 1, 100);
        } while ((ready == 0 || (ready < 0 && errno == EINTR)) && Clock::now() < until && stop_signals::Pending() == 0);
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

    // Makes fd_ and connects it to one address. On failure fd_ is closed and set back to -1, so
    // OpenTcp can try the next address and the destructor closes nothing twice.
    bool Start(int family, const sockaddr* where, socklen_t size, const std::string& address, Failure& failure)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            failure = {"failed", std::string("cannot make a socket: ") + std::strerror(errno)};
            return false;
        }
        if (connect(fd_, where, size) != 0 && errno != EINPROGRESS && errno != EAGAIN) {
            // Filled in before close, which may change errno.
            failure = {errno == ENOENT   ? "not_found"
                       : errno == EACCES ? "permission"
                                         : "failed",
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

// Without the daemon's own members, as the local tool answers.
Json AsTheToolAnswers(Json answer)
{
    answer.erase("id");
    answer.erase("unit");
    answer.erase("holder");
    return answer;
}

// What a wait for an answer came to: the answer (an error object too), a
// failure of the connection or of the lease, or a stop signal.
enum class Exchange { Answered, Failed, Stopped };

// The daemon's error object as the tool tells it: its message for people.
Problem ProblemOf(const Json& error)
{
    return {error.value("code", "failed"), ForPeople(error.value("message", "kirvaned refused"))};
}

std::vector<std::string> LinesOf(const Json& error)
{
    std::vector<std::string> lines;
    if (error.contains("lines") && error["lines"].is_array())
        for (const Json& line : error["lines"])
            if (line.is_string())
                lines.push_back(line.get<std::string>());
    return lines;
}

bool IsError(const Json& answer)
{
    return answer.value("type", "") == "error";
}

// The login name the tool gives kirvaned, or "" when there is none.
std::string LoginName()
{
    const passwd* user = getpwuid(getuid());
    return user != nullptr && user->pw_name != nullptr ? user->pw_name : "";
}

// One connection to kirvaned for a call or a shell session: its commands,
// and the head a scan or a jog drives through it under one lease.
class Client : public Head, public CommandRunner {
public:
    // server is kept by reference and commandLine by pointer, so both must outlive their use here;
    // Execute points commandLine_ at the line it runs.
    Client(const ServerOptions& server, const CommandLine& commandLine, const Output& output)
        : server_(server), commandLine_(&commandLine), output_(output)
    {
    }

    // Connects, answers the greeting (with the token when asked) and names
    // the tool; false when that failed, told.
    bool Begin()
    {
        Failure failure;
        if (!connection_.Open(server_.address, failure))
            return Fail(failure.code, failure.message), false;
        Json greeting;
        Problem problem;
        // The greeting comes unasked, so there is no id to match: -1 takes the next message.
        const Exchange greeted = Await(-1, greeting, problem, true);
        if (greeted == Exchange::Stopped)
            return Fail("interrupted", "interrupted before kirvaned at " + server_.address + " greeted"), false;
        if (greeted == Exchange::Failed)
            return Fail(problem), false;
        // Checked before the type, as this refusal comes in place of the version greeting and
        // would otherwise be told as a bad one.
        if (greeting.value("code", "") == "too_many_clients")
            return Fail("busy", "kirvaned at " + server_.address +
                                    " refused the connection: " + greeting.value("message", "too many clients")),
                   false;
        if (greeting.value("type", "") != "version")
            return Fail("garbled", "the server at " + server_.address + " did not greet as kirvaned does"), false;
        if (greeting.value("auth", "none") == "required" && !Authenticate())
            return false;
        Json answer;
        Json hello = {{"cmd", "hello"}, {"name", "kirvane tool"}};
        if (const std::string user = LoginName(); !user.empty())
            hello["user"] = user;
        // An older kirvaned knows no names: it refuses hello, and serves all the same.
        if (Ask(hello, answer, problem) != Exchange::Answered)
            return Fail(problem), false;
        return true;
    }

    int Watch()
    {
        Json answer;
        Problem problem;
        const Exchange exchange = Ask({{"cmd", "watch"}, {"rate", server_.watchRate}}, answer, problem);
        if (exchange == Exchange::Stopped)
            return stop_signals::ExitStatus();
        if (exchange == Exchange::Failed)
            return Fail(problem);
        if (IsError(answer))
            return Fail(answer);
        // The hour is just a bound: Silent goes round again, and Receive looks for a stop signal
        // between its short polls, so Ctrl-C ends the stream promptly. No lease is held, so
        // nothing needs renewing here.
        for (;;) {
            Json message;
            switch (connection_.Receive(message, 3600)) {
            case Connection::Got::Message:
                if (message.contains("id"))
                    break;  // an answer to nothing this call asked
                Print(output_.json ? shapes::Dump(message) : StreamText(message));
                break;
            case Connection::Got::Signal:
                return stop_signals::ExitStatus();
            case Connection::Got::Closed:
                return Fail("disconnected", ClosedMessage());
            case Connection::Got::Garbled:
                return Fail("garbled", GarbledMessage());
            case Connection::Got::Silent:
                break;
            }
        }
    }

    // One command, as a single call or a shell session's line runs it.
    int Execute(const CommandLine& commandLine, const Output& output) override
    {
        // Fail and Interrupted read commandLine_ and output_, so they are set before anything can
        // fail. A lease lost in an earlier command of a shell session is forgotten, or this
        // command would fail for it.
        commandLine_ = &commandLine;
        output_ = output;
        lost_.reset();
        const std::string refusal = NotServedRemotely(commandLine);
        if (!refusal.empty())
            return Fail("bad_request", refusal);
        if (commandLine.command == "scan" || commandLine.command == "jog")
            return Drive();
        // These can set the head moving or change its mode, so they take the lease first; info,
        // get, halt and wait are sent without one.
        const bool moves = commandLine.command == "point" || commandLine.command == "move" ||
                           commandLine.command == "speed" || commandLine.command == "mode";
        if (moves && !Acquire())
            return 1;
        Json answer;
        Problem problem;
        const Exchange exchange = Ask(CommandRequest(), answer, problem);
        int status = 0;
        if (exchange == Exchange::Stopped)
            status = Interrupted();
        else if (exchange == Exchange::Failed)
            status = Fail(problem);
        else
            status = Show(answer);
        // Released whatever came of the command; this does nothing when no lease is held.
        Release();
        return status;
    }

    // Tells of the connection alone: a lost lease ends one command, and the next acquires its own.
    std::string Lost() const override { return closed_ ? ClosedMessage() : ""; }

    // --- the head, for a scan and a jog ---

    double Resolution(char axis) const override { return Figures(axis).resolution; }

    void PositionRange(char axis, double& minimum, double& maximum) const override
    {
        // Turns whole steps into radians: at 0.5 rad a step, positions -4 to 6 span -2 to 3 rad.
        const AxisFigures& f = Figures(axis);
        minimum = f.minPosition * f.resolution;
        maximum = f.maxPosition * f.resolution;
    }

    void SpeedRange(char axis, double& lowest, double& highest) const override
    {
        const AxisFigures& f = Figures(axis);
        lowest = f.minSpeed * f.resolution;
        highest = f.maxSpeed * f.resolution;
    }

    // As the library checks a value against its stored calibration: the
    // value in whole steps, as a float divided by the float resolution.
    bool PositionInRange(char axis, double radians) const override
    {
        long long steps = 0;
        return InSteps(axis, radians, steps) && Figures(axis).minPosition <= steps &&
               steps <= Figures(axis).maxPosition;
    }

    bool SpeedInRange(char axis, double radians) const override
    {
        // The sign of a speed is its direction, so its size is compared. With a minSpeed of 10 and
        // a maxSpeed of 20, 5 steps are refused and -12 pass.
        long long steps = 0;
        return InSteps(axis, radians, steps) && Figures(axis).minSpeed <= std::llabs(steps) &&
               std::llabs(steps) <= Figures(axis).maxSpeed;
    }

    std::vector<std::string> Lines() const override { return lines_; }

    Reached PointAt(double pan, double tilt, const std::string& where, Problem& problem) override
    {
        (void)where;  // kirvaned's answer names what went wrong
        Json answer;
        const Exchange exchange =
            Ask({{"cmd", "point"}, {"pan", pan}, {"tilt", tilt}, {"units", "rad"}, {"wait", true}}, answer, problem);
        if (exchange == Exchange::Stopped)
            return Reached::Stopped;
        if (exchange == Exchange::Failed)
            return Reached::Failed;
        if (IsError(answer)) {
            problem = Failed(answer);
            return Reached::Failed;
        }
        return Reached::There;
    }

    bool Positions(float& pan, float& tilt, Problem& problem) override
    {
        Json answer;
        // Not stoppable, so a position can still be read after a stop signal, when a stoppable Ask
        // would give up at once.
        if (Ask({{"cmd", "get"}}, answer, problem, false) != Exchange::Answered)
            return false;
        if (IsError(answer)) {
            problem = Failed(answer);
            return false;
        }
        pan = static_cast<float>(RadiansOf(answer["position"]["pan"]));
        tilt = static_cast<float>(RadiansOf(answer["position"]["tilt"]));
        return true;
    }

    bool Turn(char axis, double radians, Problem& problem) override
    {
        Json answer;
        // Both axes go into the command and the one not named gets 0, so turning one axis asks the
        // other to stand still.
        const Json continuous = {{"cmd", "continuous"},
                                 {"pan", axis == 'p' ? radians : 0.0},
                                 {"tilt", axis == 't' ? radians : 0.0},
                                 {"units", "rad"}};
        if (Ask(continuous, answer, problem, false) != Exchange::Answered)
            return false;
        if (IsError(answer)) {
            problem = Failed(answer);
            return false;
        }
        return true;
    }

    bool Halt(const std::string&, Problem& problem) override
    {
        Json answer;
        return HaltAutomatically(answer, problem);
    }

    bool Pause(std::chrono::duration<double> duration) override
    {
        // Sleeps by listening: each round takes one message or up to 1.5 s of silence and then
        // renews the lease if that is due. A pause of 4 s on a silent line is rounds of about 1.5,
        // 1.5 and 1 s. A plain sleep of more than 5 s would let the lease run out, and would leave
        // its events unread.
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
        while (!lost_) {
            const double left = std::chrono::duration<double>(until - Clock::now()).count();
            if (left <= 0)
                return stop_signals::Pending() == 0;
            Json message;
            Problem problem;
            const Exchange exchange = Take(std::min(left, PingSeconds), true, message, problem);
            if (exchange == Exchange::Stopped)
                return false;
            if (exchange == Exchange::Failed)
                break;
            Renew();
        }
        return true;  // the lease or the connection is gone: what comes next says so
    }

    bool KeepUp(Problem& problem) override
    {
        // Zero seconds keeps this from waiting, so the caller's loop is not held up; a null
        // message means that nothing more has come.
        for (Json message; !lost_ && !closed_;) {  // renewals' answers and events, as they came
            if (Take(0, false, message, problem) != Exchange::Answered || message.is_null())
                break;
        }
        Renew();
        if (closed_) {
            problem = {"disconnected", ClosedMessage()};
            return false;
        }
        if (!lost_)
            return true;
        problem = *lost_;
        return false;
    }

private:
    bool Authenticate()
    {
        if (server_.tokenFile.empty())
            return Fail("unauthorized", "kirvaned at " + server_.address + " needs its token: --token-file FILE"),
                   false;
        std::string token;
        std::string unreadable;
        if (!ReadTokenFile(server_.tokenFile, true, token, unreadable))
            return Fail("bad_request", unreadable), false;
        Json answer;
        Problem problem;
        if (Ask({{"cmd", "auth"}, {"token", token}}, answer, problem) != Exchange::Answered)
            return Fail(problem), false;
        if (IsError(answer))
            return Fail(answer), false;
        return true;
    }

    // The lease for this command (a scan's or a jog's for all of it).
    bool Acquire()
    {
        Json answer;
        Problem problem;
        const Exchange exchange =
            Ask({{"cmd", "lease"}, {"op", "acquire"}, {"priority", server_.priority}, {"ttl", LeaseSeconds}}, answer,
                problem);
        if (exchange == Exchange::Stopped)
            return Fail("interrupted", commandLine_->command + " interrupted"), false;
        if (exchange == Exchange::Failed)
            return Fail(problem), false;
        if (IsError(answer))
            return Fail(answer), false;
        // The lease lasts 5 s unless renewed, so from here on whatever waits must keep it up;
        // Await, Pause and KeepUp do so while holding_ is set.
        holding_ = true;
        return true;
    }

    void Release()
    {
        if (!holding_ || closed_)
            return;
        Json answer;
        Problem problem;
        // Not stoppable: the stop signal that ended the command may still be pending, and a
        // stoppable Ask would then return before the answer.
        Ask({{"cmd", "lease"}, {"op", "release"}}, answer, problem, false);
        holding_ = false;
    }

    // A scan or a jog: the calibration first, then the loop the tool's own
    // unit runs too, under one lease.
    int Drive()
    {
        if (!Acquire())
            return 1;
        Json info;
        Problem problem;
        const Exchange exchange = Ask({{"cmd", "info"}}, info, problem);
        int status = 1;
        if (exchange == Exchange::Stopped)
            status = Fail("interrupted", commandLine_->command + " interrupted");
        else if (exchange == Exchange::Failed)
            status = Fail(problem);
        else if (IsError(info))
            status = Fail(info);
        else {
            // The head's range and resolution methods read figures_, which starts out as zeros, so
            // it is filled before Scan or Jog gets this client. Index 0 is pan and 1 is tilt.
            figures_[0] = FiguresOf(info["pan"]);
            figures_[1] = FiguresOf(info["tilt"]);
            status = commandLine_->command == "scan" ? Scan(*this, *commandLine_, output_)
                                                     : Jog(*this, *commandLine_, output_);
        }
        Release();
        return status;
    }

    // Any axis but 't' is taken as pan.
    const AxisFigures& Figures(char axis) const { return figures_[axis == 't' ? 1 : 0]; }

    bool InSteps(char axis, double radians, long long& steps) const
    {
        // The cast below drops the fraction towards zero: 2.75 rad at 0.5 rad a step is 5.5 and
        // gives 5 steps, and -2.75 rad gives -5. The range checks compare these whole steps, not
        // the radians.
        const float quotient = static_cast<float>(radians) / static_cast<float>(Figures(axis).resolution);
        // Casting a float outside the int32 range is undefined behaviour, so such a value is
        // refused first. The upper bound is strict because 2147483648 is one too many, and the
        // test is written negated so that NaN fails it too.
        if (!(quotient >= -2147483648.0f && quotient < 2147483648.0f))
            return false;
        steps = static_cast<std::int32_t>(quotient);
        return true;
    }

    // An error answer: its lines kept for the failure, a lost lease noted,
    // and a unit that is not connected told why.
    Problem Failed(const Json& error)
    {
        lines_ = LinesOf(error);
        Problem problem = ProblemOf(error);
        if (problem.code == "lease_lost") {
            holding_ = false;
            lost_ = problem;
        }
        // This sends a request of its own. It can replace the message but not the code, so a
        // program still sees "disconnected".
        if (problem.code == "disconnected")
            SayWhyUnavailable(error.value("unit", server_.unit), problem);
        return problem;
    }

    // kirvaned's reason for a unit it cannot reach, in place of its bare
    // "not connected"; left as it is when there is none.
    void SayWhyUnavailable(const std::string& unit, Problem& problem)
    {
        Json devices;
        Problem failed;
        // In an answer without units, operator[] adds a null member, which is no array, so the
        // message stays as it was.
        if (Ask({{"cmd", "devices"}}, devices, failed, false) != Exchange::Answered || !devices["units"].is_array())
            return;
        for (const Json& each : devices["units"])
            if (each.value("name", "") == unit && !each.value("connected", true) && !each.value("reason", "").empty())
                problem.message = UnavailableText(unit, each.value("reason", ""));
    }

    Json CommandRequest() const
    {
        // Builds the request from the parsed line and leaves out what was not given: an axis of 0
        // for get, and a negative timeout for wait. info and halt are the bare command name.
        const CommandLine& r = *commandLine_;
        Json fields = {{"cmd", r.command}};
        const char* units = r.degrees ? "deg" : "rad";
        if (r.command == "get" && r.axis != 0)
            fields["axis"] = AxisName(r.axis);
        if (r.command == "point")
            fields.update({{"pan", r.pan}, {"tilt", r.tilt}, {"units", units}, {"wait", r.wait}});
        if (r.command == "move")
            fields.update({{"axis", AxisName(r.axis)},
                           {"angle", r.angle},
                           {"units", units},
                           {"relative", r.relative},
                           {"wait", r.wait}});
        if (r.command == "speed")
            fields.update({{"axis", AxisName(r.axis)}, {"speed", r.speed}, {"units", units}});
        if (r.command == "mode")
            fields["mode"] = std::string(1, r.mode);
        if (r.command == "wait" && r.timeout >= 0)
            fields["timeout"] = r.timeout;
        return fields;
    }

    Json Tagged(Json fields)
    {
        // Ids count up from 1 and are not used again on this connection, so an answer that comes
        // late is not taken for a later request's. Without a named unit the member is left out and
        // the choice is the daemon's.
        fields["id"] = nextId_++;
        if (!server_.unit.empty())
            fields["unit"] = server_.unit;
        return fields;
    }

    bool Send(const Json& fields)
    {
        // closed_ stays set, as the client does not reconnect. After a failed send part of a line
        // may have gone out, so another request behind it could not be read.
        if (!closed_ && connection_.Send(fields))
            return true;
        closed_ = true;
        return false;
    }

    // Sends `fields` and waits for its answer; a stop signal cuts the wait
    // short when `stoppable`.
    Exchange Ask(Json fields, Json& answer, Problem& problem, bool stoppable = true)
    {
        fields = Tagged(std::move(fields));
        if (!Send(fields)) {
            problem = {"disconnected", ClosedMessage()};
            return Exchange::Failed;
        }
        return Await(fields["id"].get<long long>(), answer, problem, stoppable);
    }

    // Waits for the answer to the request `id` (-1: the next message). While it
    // waits, pings keep the daemon's silence bounded, renewing the lease
    // while this call holds it.
    Exchange Await(long long id, Json& answer, Problem& problem, bool stoppable)
    {
        // Silence is measured from the last message of whatever kind, not from the request, so a
        // long wait goes on for as long as pings are answered. With nothing coming, Take returns
        // about every 1.5 s, and its seventh return, at about 10.5 s, is the first past the 10 s
        // limit.
        auto heard = Clock::now();
        for (;;) {
            Json message;
            const Exchange exchange = Take(PingSeconds, stoppable, message, problem);
            if (exchange != Exchange::Answered)
                return exchange;
            const auto now = Clock::now();
            if (!message.is_null()) {
                heard = now;
                // Another message, such as the answer to a ping, counts as a sign of life and is
                // then dropped.
                if (id < 0 || (message.contains("id") && message["id"] == id)) {
                    answer = std::move(message);
                    return Exchange::Answered;
                }
            } else if (std::chrono::duration<double>(now - heard).count() > SilenceSeconds) {
                problem = {"timed_out", "kirvaned at " + server_.address + " did not answer for " +
                                            PlainNumber(SilenceSeconds) + " s"};
                return Exchange::Failed;
            }
            // No ping while the greeting is awaited: nothing is to be sent before it.
            if (id >= 0)
                Ping();
        }
    }

    // The next message within `seconds` (null when none came), with the
    // lease's events and the answers to renewals taken in: Failed when the
    // lease was lost and `problem` says how.
    Exchange Take(double seconds, bool stoppable, Json& message, Problem& problem)
    {
        message = nullptr;
        switch (connection_.Receive(message, seconds, stoppable)) {
        case Connection::Got::Message:
            break;
        case Connection::Got::Silent:
            message = nullptr;
            return Exchange::Answered;
        case Connection::Got::Signal:
            return Exchange::Stopped;
        case Connection::Got::Closed:
            closed_ = true;
            problem = {"disconnected", ClosedMessage()};
            return Exchange::Failed;
        case Connection::Got::Garbled:
            problem = {"garbled", GarbledMessage()};
            return Exchange::Failed;
        }
        // holding_ guards both events below, so one about a lease this call no longer holds is
        // passed on as an ordinary message.
        const bool event = message.value("type", "") == "lease" && message.contains("event");
        if (event && message["event"] == "expired" && holding_) {
            holding_ = false;
            lost_ = Problem{"interrupted", "the lease expired: kirvaned halted the head"};
        } else if (event && message["event"] == "taken_over" && holding_) {
            // kirvaned says who took it in its answer to a renewal.
            holding_ = false;
            // Renew would return at once now that holding_ is false, so the request is built here.
            // The loss is not recorded yet: a refusal that comes back under this id fills in lost_
            // in the next branch.
            const Json renewal = Tagged({{"cmd", "lease"}, {"op", "renew"}});
            renewals_.insert(renewal["id"].get<long long>());
            Send(renewal);
            return Exchange::Answered;
        } else if (message.contains("id") && message["id"].is_number_integer() &&
                   renewals_.erase(message["id"].get<long long>()) > 0 && IsError(message)) {
            // In the condition above, erase runs before IsError, so the answer to a renewal leaves
            // renewals_ whether it is a grant or a refusal. A grant then falls to the last branch,
            // and Await drops it because its id is not the awaited one.
            holding_ = false;
            // An older kirvaned does not say who took it.
            lost_ = message.value("code", "") == "lease_lost"
                        ? ProblemOf(message)
                        : Problem{"lease_lost", "another client took the lease over at a higher priority"};
        } else {
            return Exchange::Answered;
        }
        if (!lost_)
            return Exchange::Answered;
        problem = *lost_;
        return Exchange::Failed;
    }

    // A ping while this call waits: a renewal while it holds the lease.
    void Ping()
    {
        const auto now = Clock::now();
        // Await comes here after each message that is not its answer, the answer to the last ping
        // included; without this limit each of those would set off the next ping at once.
        if (std::chrono::duration<double>(now - pinged_).count() < PingSeconds)
            return;
        pinged_ = now;
        if (holding_) {
            Renew(true);
            return;
        }
        // devices serves as the ping: its answer is dropped for its id, but shows that the daemon
        // is alive.
        Send(Tagged({{"cmd", "devices"}}));
    }

    // Renews the lease when a renewal is due (or at once when `now`).
    void Renew(bool now = false)
    {
        const auto at = Clock::now();
        if (!holding_ || (!now && std::chrono::duration<double>(at - renewed_).count() < PingSeconds))
            return;
        // A renewal counts as a ping too, so Await does not send another right after it.
        renewed_ = pinged_ = at;
        const Json renewal = Tagged({{"cmd", "lease"}, {"op", "renew"}});
        renewals_.insert(renewal["id"].get<long long>());
        Send(renewal);
    }

    // The tool's own halt: only while this call holds the lease or it is
    // free. False, with kirvaned's account, when another client has it.
    bool HaltAutomatically(Json& answer, Problem& problem)
    {
        // After a loss the head is no longer this call's to stop: kirvaned halted it when the
        // lease expired, or another client has taken it over.
        if (lost_) {
            problem = *lost_;
            return false;
        }
        // Not stoppable, since a stop signal is what leads here from Interrupted, and it is still
        // pending.
        if (Ask({{"cmd", "halt"}, {"automatic", true}}, answer, problem, false) != Exchange::Answered)
            return false;
        // An older kirvaned knows no automatic halt; this call's own lease
        // (or a wait's head) is halted plainly there.
        if (IsError(answer) && answer.value("code", "") == "bad_request" &&
            (holding_ || commandLine_->command == "wait") &&
            Ask({{"cmd", "halt"}}, answer, problem, false) != Exchange::Answered)
            return false;
        if (!IsError(answer))
            return true;
        problem = Failed(answer);
        return false;
    }

    // A stop signal while a command waits: the head halted first, unless
    // another client drives it.
    int Interrupted()
    {
        // Halts for a command that holds the lease, for wait, and after a loss. When the lease was
        // lost or the halt fails, that is what is told and the status is 1. Otherwise the status
        // is the signal's, 130 for SIGINT, and the message ends with where the head holds. An
        // interrupted get just says so, as it moved nothing.
        const int status = stop_signals::ExitStatus();
        std::string message = commandLine_->command + " interrupted";
        if (holding_ || commandLine_->command == "wait" || lost_) {
            Json reply;
            Problem problem;
            if (!HaltAutomatically(reply, problem))
                return Fail(problem);
            const Units units{commandLine_->degrees};
            message +=
                "; " + HoldsAtText(RadiansOf(reply["position"]["pan"]), RadiansOf(reply["position"]["tilt"]), units);
        }
        Fail("interrupted", message);
        return status;
    }

    int Show(const Json& answer)
    {
        if (IsError(answer))
            return Fail(answer);
        if (output_.json)
            Print(shapes::Dump(AsTheToolAnswers(answer)));
        else
            Print(DaemonAnswerText(answer, Units{commandLine_->degrees}, output_.shell));
        return 0;
    }

    int Fail(const Json& error)
    {
        const Problem problem = Failed(error);
        return Report(output_, commandLine_->command, problem, lines_);
    }

    int Fail(const Problem& problem) { return Report(output_, commandLine_->command, problem); }

    int Fail(const std::string& code, const std::string& message) { return Fail(Problem{code, message}); }

    std::string ClosedMessage() const { return "kirvaned at " + server_.address + " closed the connection"; }
    std::string GarbledMessage() const
    {
        return "kirvaned at " + server_.address + " sent a line that is not a JSON object";
    }

    const ServerOptions& server_;
    const CommandLine* commandLine_;
    Output output_;
    Connection connection_;
    long long nextId_ = 1;
    // Set by Acquire alone, and cleared by Release and by each way of losing the lease. While it
    // is set, pings are renewals.
    bool holding_ = false;
    bool closed_ = false;
    std::optional<Problem> lost_;   // how this call lost the lease
    std::set<long long> renewals_;  // renewals not answered yet
    Clock::time_point pinged_{};
    Clock::time_point renewed_{};
    AxisFigures figures_[2] = {};
    std::vector<std::string> lines_;  // of the last error answer
};

}  // namespace

// Returns the refusal for the user, or an empty string when the command may go ahead. main asks
// before connecting, and Execute asks again for the line it is given, which in a shell session
// main has not seen.
std::string NotServedRemotely(const CommandLine& commandLine)
{
    static const std::set<std::string> served = {"info", "get",  "point", "move", "speed", "mode",
                                                 "halt", "wait", "jog",   "scan", "shell", "watch"};
    if (served.count(commandLine.command) == 0)
        return "kirvaned does not serve " + commandLine.command +
               ": use --device or --simulate for it (through --server: info, get, point, move, speed, mode i, "
               "halt, wait, jog, scan, shell, watch)";
    // The daemon halts a head left in velocity mode when the lease that put
    // it there ends, and this call's lease ends with the call.
    if (commandLine.command == "mode" && commandLine.mode == 'v')
        return "through kirvaned, velocity mode lasts only while one client holds the lease, and this call's "
               "ends with it: drive speeds from kirvane.connect() or with the protocol's continuous command";
    return {};
}

int ExecuteRemotely(const CommandLine& commandLine, const ServerOptions& server, const Output& output)
{
    // The copy gets the terminal check here, as main fills in just json on this path.
    Output shown = output;
    shown.interactive = isatty(STDOUT_FILENO) == 1;
    // client refers to server and commandLine, which the caller keeps for the length of this call.
    // Begin must succeed before a command is run, and it has told its own failure, so the status
    // alone is left to return.
    Client client(server, commandLine, shown);
    if (!client.Begin())
        return 1;
    if (commandLine.command == "watch")
        return client.Watch();
    // The lines of a shell session share this one connection; a command that needs the lease takes
    // it and gives it back by itself.
    if (commandLine.command == "shell")
        return RunShell(client, shown);
    return client.Execute(commandLine, shown);
}

}  // namespace kirvane_tool
