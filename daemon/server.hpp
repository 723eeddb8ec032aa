// SPDX-License-Identifier: MIT
// The listeners: JSON lines on a Unix or TCP socket (server.cpp), HTTP and
// WebSocket for the web panel (web.cpp, the one file that uses Beast).
#ifndef KIRVANED_SERVER_HPP
#define KIRVANED_SERVER_HPP

#include "hub.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <vector>

namespace kirvaned {

using Tcp = boost::asio::ip::tcp;
using Local = boost::asio::local::stream_protocol;

// Clients on a Unix socket are trusted by the socket's mode and group; on
// TCP they present the hub's token when it has one.
void ServeLines(Hub& hub, Local::acceptor acceptor);
void ServeLines(Hub& hub, Tcp::acceptor acceptor);
// Files under `webRoot`, and the same protocol as a WebSocket at "/ws", to
// requests whose Host is a loopback name or address, the listener's own
// address or one of `hostNames`.
void ServeHttp(Hub& hub, Tcp::acceptor acceptor, const std::string& webRoot,
               const std::vector<std::string>& hostNames);

// Small send buffers: a client that reads slowly sees recent positions, not
// seconds of old ones queued in the kernel.
constexpr int ClientSendBufferBytes = 16 * 1024;

}  // namespace kirvaned

#endif
