// SPDX-License-Identifier: MIT
// ONVIF over HTTP on the daemon's event loop: SOAP requests POSTed to the
// service addresses, each answered by the door.
#ifndef KIRVANED_ONVIF_HTTP_HPP
#define KIRVANED_ONVIF_HTTP_HPP

#include "service.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace kirvaned::onvif {

// Sessions at once, and from one address.
constexpr std::size_t MaxSessions = 64;
constexpr std::size_t MaxSessionsPerAddress = 32;

// Without users, requests whose Host names another host are refused, so a
// page in a browser on this host cannot reach the head by a name of its
// own (DNS rebinding).
void ServeOnvif(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<Door> door, bool checkHost);

}  // namespace kirvaned::onvif

#endif
