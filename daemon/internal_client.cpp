// SPDX-License-Identifier: MIT
#include "internal_client.hpp"

#include <boost/asio/post.hpp>

namespace kirvaned {

InternalClient::InternalClient(boost::asio::io_context& io, Hub& hub, Transport transport, std::string address,
                               std::string peer)
    : Client(transport, std::move(address), std::move(peer), false), io_(io), hub_(hub)
{
}

bool InternalClient::Begin(std::string& problem)
{
    if (!hub_.Attach(std::static_pointer_cast<InternalClient>(shared_from_this()))) {
        problem = refusal_.empty() ? "the daemon has no place for another client" : refusal_;
        return false;
    }
    return true;
}

void InternalClient::Send(Json request, Answered answered)
{
    const std::uint64_t id = nextRequest_++;
    request["id"] = id;
    waiting_.emplace(id, std::move(answered));
    hub_.HandleRequest(std::static_pointer_cast<InternalClient>(shared_from_this()), shapes::Dump(request));
}

void InternalClient::Transmit(std::vector<std::string> messages)
{
    // The batch is taken as sent before any answer is handed on, so that a
    // request sent from a handler queues behind it in order.
    Sent(true);
    for (const std::string& text : messages) {
        const Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded())
            continue;
        const auto id = message.find("id");
        if (id != message.end() && id->is_number_unsigned()) {
            const auto found = waiting_.find(id->get<std::uint64_t>());
            if (found == waiting_.end())
                continue;
            Answered answered = std::move(found->second);
            waiting_.erase(found);
            answered(message);
        } else if (message.value("type", "") == "error" && message.value("code", "") == "too_many_clients") {
            refusal_ = message.value("message", "");
        } else if (unasked_) {
            unasked_(message);
        }
    }
}

void InternalClient::Close()
{
    if (closed_)
        return;
    closed_ = true;
    hub_.Detach(*this);
    // The door's calls still waiting are told by their own handlers' owner;
    // none is answered after this.
    waiting_.clear();
}

void InternalClient::CloseSoon()
{
    std::weak_ptr<Client> weak = shared_from_this();
    boost::asio::post(io_, [weak] {
        if (auto client = weak.lock())
            client->Close();
    });
}

}  // namespace kirvaned
