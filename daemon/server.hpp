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
void ServeHttp(Hub& hub, Tcp::acceptor acceptor, const std::string& webRoot, const std::vector<std::string>& hostNames);

// HTTP sessions at once (the page's files; a WebSocket is one of the hub's
// clients once upgraded).
constexpr std::size_t MaxHttpSessions = 64;
// Descriptors the daemon may hold at once: a client's or a session's each,
// and room for the listeners, the units' lines and the presets files.
constexpr std::size_t DescriptorsNeeded = MaxClients + MaxHttpSessions + 192;

// A peer's IP address as the limits per address count it (an IPv4 address
// reached over IPv6 as IPv4).
std::string AddressOf(const Tcp::endpoint& endpoint);

// Small send buffers: a client that reads slowly sees recent positions, not
// seconds of old ones queued in the kernel.
constexpr int ClientSendBufferBytes = 16 * 1024;

}  // namespace kirvaned

#endif
