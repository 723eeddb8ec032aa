// SPDX-License-Identifier: MIT
// The one accept loop every door uses: it takes each connection and hands
// it to the door, which admits or refuses it; a failure to accept (out of
// descriptors, most likely) pauses the loop rather than spinning it.
#ifndef KIRVANED_LISTENER_HPP
#define KIRVANED_LISTENER_HPP

#include "log.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <string>

namespace kirvaned {

using Tcp = boost::asio::ip::tcp;
using Local = boost::asio::local::stream_protocol;

// What a door does with a connection just accepted.
template <typename Protocol>
using Admit = std::function<void(typename Protocol::socket)>;

// Accepts until the acceptor closes. A failure is logged to `failures` as
// "accepting `what` failed: ...".
void Listen(Tcp::acceptor acceptor, Admit<Tcp> admit, OccasionalLog& failures, std::string what);
void Listen(Local::acceptor acceptor, Admit<Local> admit, OccasionalLog& failures, std::string what);

// ADDRESS:PORT, an IPv6 address in brackets, as the log and the messages
// name a listener.
std::string Describe(const Tcp::endpoint& endpoint);
// Opens, binds and listens on `endpoint`; false with `problem` ("cannot
// serve WHAT on ADDRESS:PORT: ...") when the system refuses.
bool Bind(boost::asio::io_context& io, const Tcp::endpoint& endpoint, const std::string& what, Tcp::acceptor& acceptor,
          std::string& problem);

// A peer's IP address as the limits per address count it (an IPv4 address
// reached over IPv6 as IPv4).
std::string AddressOf(const Tcp::endpoint& endpoint);
// The peer's, or empty when the socket no longer knows it.
std::string AddressOf(const Tcp::socket& socket);

}  // namespace kirvaned

#endif
