// SPDX-License-Identifier: MIT
#include "listener.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace kirvaned {
namespace {

// How long a failing accept waits before the next try.
constexpr auto AcceptPause = std::chrono::milliseconds(200);

// Each pending accept or pause holds a shared pointer to this object, so the loop keeps itself
// alive and needs no owner. One of the two is pending at a time.
template <typename Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
public:
    Listener(typename Protocol::acceptor acceptor, Admit<Protocol> admit, OccasionalLog& failures, std::string what)
        : acceptor_(std::move(acceptor)), admit_(std::move(admit)), failures_(failures), what_(std::move(what))
    {
    }

    void Accept()
    {
        auto self = this->shared_from_this();
        acceptor_.async_accept([self](const boost::system::error_code& error, typename Protocol::socket socket) {
            // Closing or cancelling the acceptor ends the loop here: with nothing armed again, the
            // last reference goes and the listener is destroyed.
            if (error == boost::asio::error::operation_aborted)
                return;
            if (error) {
                self->Pause(error);
                return;
            }
            // The door runs to its end before the next accept is armed, so connections reach it
            // one at a time.
            self->admit_(std::move(socket));
            self->Accept();
        });
    }

private:
    void Pause(const boost::system::error_code& error)
    {
        failures_(Level::Warning, "accepting " + what_ + " failed: " + error.message());
        auto self = this->shared_from_this();
        auto pause = std::make_shared<boost::asio::steady_timer>(acceptor_.get_executor(), AcceptPause);
        // The handler holds the timer too, since destroying a timer cancels its wait.
        pause->async_wait([self, pause](const boost::system::error_code&) { self->Accept(); });
    }

    typename Protocol::acceptor acceptor_;
    const Admit<Protocol> admit_;
    OccasionalLog& failures_;
    const std::string what_;
};

}  // namespace

void Listen(Tcp::acceptor acceptor, Admit<Tcp> admit, OccasionalLog& failures, std::string what)
{
    // shared_from_this needs an owning shared pointer to exist, so Accept is called after
    // construction, not from the constructor.
    std::make_shared<Listener<Tcp>>(std::move(acceptor), std::move(admit), failures, std::move(what))->Accept();
}

void Listen(Local::acceptor acceptor, Admit<Local> admit, OccasionalLog& failures, std::string what)
{
    std::make_shared<Listener<Local>>(std::move(acceptor), std::move(admit), failures, std::move(what))->Accept();
}

std::string AddressOf(const Tcp::endpoint& endpoint)
{
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

std::string AddressOf(const Tcp::socket& socket)
{
    // With an error code a peer that has already gone yields an empty string instead of an
    // exception.
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    return error ? std::string() : AddressOf(endpoint);
}

std::string Describe(const Tcp::endpoint& endpoint)
{
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

bool Bind(boost::asio::io_context& io, const Tcp::endpoint& endpoint, const std::string& what, Tcp::acceptor& acceptor,
          std::string& problem)
{
    acceptor = Tcp::acceptor(io);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    // Lets a restarted daemon bind while connections of the previous one linger in TIME_WAIT. Each
    // step runs only if the last succeeded, so `error` keeps the first failure.
    if (!error)
        acceptor.set_option(Tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(64, error);
    if (error) {
        problem = "cannot serve " + what + " on " + Describe(endpoint) + ": " + error.message();
        return false;
    }
    return true;
}

}  // namespace kirvaned
