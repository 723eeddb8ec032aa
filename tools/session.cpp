// SPDX-License-Identifier: MIT
#include "session.hpp"

#include "failures.hpp"
#include "open_failure.hpp"
#include "token_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvane_tool {
namespace {

// kirvaned's socket, as the tool looks for it: $KIRVANE_SOCKET, else
// /run/kirvane/kirvaned.sock.
std::string DaemonSocket()
{
    // An empty KIRVANE_SOCKET falls back to SystemSocket just as an unset one does.
    const char* socket = std::getenv("KIRVANE_SOCKET");
    return socket != nullptr && *socket != '\0' ? socket : SystemSocket;
}

}  // namespace

// The controller gets this function together with the Session's own address as `context`, so a
// Session must stay where it is in memory while its controller can still report lines.
void Session::KeepLine(void* context, const char* line)
{
    Session& session = *static_cast<Session*>(context);
    if (session.echo_) {
        // In their place among the tool's own lines.
        std::fputs(line, stderr);
        std::fflush(stderr);
    }
    std::string kept = line;
    // A line of nothing but newlines is kept as an empty string, not dropped.
    while (!kept.empty() && kept.back() == '\n')
        kept.pop_back();
    session.lines_.push_back(std::move(kept));
}

bool Session::Connect(const std::string& device, bool simulate, const std::string& simulatorOptions, int baud,
                      Problem& problem)
{
    baud_ = baud;
    device_ = device;
    if (simulate) {
        try {
            simulatorOptions_ = std::make_unique<kirvane_sim::SimulatorOptions>();
            simulatorOptions_->settings.resetMs = 300;
            std::string error;
            if (!kirvane_sim::ParseSimulatorOptions(simulatorOptions, *simulatorOptions_, error)) {
                problem = {"bad_request", "--simulate: " + error};
                return false;
            }
            simulatorOptions_->OpenLog();
            simulated_ = std::make_unique<kirvane_sim::SimulatedUnit>(simulatorOptions_->settings);
        } catch (const std::exception& failure) {
            problem = {"failed", std::string("cannot start the simulated unit: ") + failure.what()};
            return false;
        }
        // From here on the simulated unit's path stands in for the `device` argument, so opening,
        // Lost and the failure messages treat both kinds of unit alike.
        device_ = simulated_->Path();
    }
    // Cleared before the controller is constructed, since lines reported while opening belong to
    // this call and must still be there afterwards.
    BeginCall();
    controller_ = std::make_unique<Kirvane::Kirvane>(device_.c_str(), baud, KeepLine, this);
    if (controller_->IsOpen())
        return true;
    const OpenFailure failure = ExplainOpenFailure(*controller_, device_, baud);
    problem.message = failure.message;
    struct stat socket {};
    // A socket file proves only that the path exists, not that anything listens on it, hence "may"
    // in the hint.
    if (failure.code == "busy" && stat(DaemonSocket().c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode))
        problem.message += "; kirvaned may hold it: use kirvane --server " + DaemonSocket() + " ...";
    problem.code = failure.answerCode;
    return false;
}

void Session::BeginCall()
{
    lines_.clear();
}

bool Session::Lost() const
{
    // The path is looked up afresh on each call, so a device whose node has vanished counts as
    // lost even while the controller still reports itself open. Needs a controller, so Connect
    // must have got that far.
    return !controller_->IsOpen() || access(device_.c_str(), F_OK) != 0;
}

Problem Session::Cause(const std::string& otherwise) const
{
    Kirvane::Failure failure = controller_->LastFailure();
    // A controller that closed itself lost its line.
    if (Lost() || failure == Kirvane::Failure::Closed)
        failure = Kirvane::Failure::Disconnected;
    // Line failures are worded here from the device and baud rate; others keep the caller's
    // wording but still carry the library's code.
    if (IsLineFailure(failure))
        return {FailureCode(failure), FailureMessage(failure, device_, baud_)};
    return {FailureCode(failure), otherwise};
}

}  // namespace kirvane_tool
