// SPDX-License-Identifier: MIT
// A client of the hub inside the daemon: a door that speaks another
// protocol (ONVIF) sends the daemon's ordinary JSON requests through it, so
// leases, priorities, the dead-man halt and presets treat it as any client.
#ifndef KIRVANED_INTERNAL_CLIENT_HPP
#define KIRVANED_INTERNAL_CLIENT_HPP

#include "hub.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kirvaned {

class InternalClient final : public Client {
public:
    using Answered = std::function<void(const Json& answer)>;
    // Every answer or event that is no request's answer (samples, lease
    // and unit events).
    using Unasked = std::function<void(const Json& message)>;

    // `address`: the remote program's, counted by the limits per address.
    InternalClient(boost::asio::io_context& io, Hub& hub, Transport transport, std::string address, std::string peer);

    // Joins the hub; false when it has no place (the refusal in `problem`).
    bool Begin(std::string& problem);
    // Sends a request (without "id": it gets one of its own) and calls
    // `answered` with its answer, on the network's thread.
    void Send(Json request, Answered answered);
    void OnUnasked(Unasked unasked) { unasked_ = std::move(unasked); }
    // Leaves the hub: a lease it holds ends, and the head halts.
    void Close() override;
    bool Waiting() const { return !waiting_.empty(); }

protected:
    void Transmit(std::vector<std::string> messages) override;
    void ResumeReading() override {}
    void CloseSoon() override;

private:
    boost::asio::io_context& io_;
    Hub& hub_;
    std::uint64_t nextRequest_ = 1;
    std::map<std::uint64_t, Answered> waiting_;
    Unasked unasked_;
    std::string refusal_;
};

}  // namespace kirvaned

#endif
