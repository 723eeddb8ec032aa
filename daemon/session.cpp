// SPDX-License-Identifier: MIT
#include "session.hpp"

#include <boost/asio/post.hpp>

namespace kirvaned {

// Runs one client's read loop against the hub. Read hands over the whole requests already held,
// then starts a single ReadSome; its completion returns through ReadDone to Read. The loop pauses
// while output is backlogged, until ResumeReading, and ends at Close.
Session::Session(Hub& hub, boost::asio::any_io_executor executor, Transport transport, std::string address,
                 std::string peer, bool needsToken)
    : Client(transport, std::move(address), std::move(peer), needsToken), hub_(hub), executor_(std::move(executor))
{
}

void Session::Start()
{
    if (hub_.Attach(Self()))
        Read();
}

void Session::Close()
{
    if (closed_)
        return;
    // Set before Shut and Detach, so a Close reached again from either returns at once.
    closed_ = true;
    Shut();
    // A client the hub refused is not among its clients: nothing to detach.
    hub_.Detach(*this);
}

void Session::Read()
{
    if (closed_ || reading_)
        return;
    // Handling a request can queue answers or close the client, so both are asked again each time
    // round.
    while (!Backlogged() && TakeRequest())
        if (closed_)
            return;
    if (Backlogged()) {
        // Whatever of a request waits unread is not the client's delay.
        RequestEnded();
        paused_ = true;
        return;
    }
    if (Partial())
        RequestBegun();
    else
        RequestEnded();
    reading_ = true;
    ReadSome();
}

void Session::ReadDone(const boost::system::error_code& error, std::size_t length)
{
    reading_ = false;
    if (closed_)
        return;
    if (error) {
        ReadFailed(error);
        Close();
        return;
    }
    Received(length);
    Read();
}

void Session::ResumeReading()
{
    if (!paused_)
        return;
    paused_ = false;
    auto self = Self();
    // Posted, so Read never runs inside the caller; self keeps the session alive until then.
    boost::asio::post(executor_, [self] { self->Read(); });
}

void Session::CloseSoon()
{
    auto self = Self();
    boost::asio::post(executor_, [self] { self->Close(); });
}

}  // namespace kirvaned
