// SPDX-License-Identifier: MIT
// The doors: JSON lines on a Unix or TCP socket (server.cpp), HTTP and
// WebSocket for the web panel (web.cpp). Each takes its connections from
// the one accept loop (listener.hpp); its streaming clients share one
// session (session.hpp).
#ifndef KIRVANED_SERVER_HPP
#define KIRVANED_SERVER_HPP

#include "hub.hpp"
#include "listener.hpp"
#include "session.hpp"
#include "site.hpp"

namespace kirvaned {

// Clients on a Unix socket are trusted by the socket's mode and group; on
// TCP they present the hub's token when it has one.
void ServeLines(Hub& hub, Local::acceptor acceptor);
void ServeLines(Hub& hub, Tcp::acceptor acceptor);
// The site's files, and the same protocol as a WebSocket at "/ws". The hub
// and the site outlive the io_context's run.
void ServeHttp(Hub& hub, Tcp::acceptor acceptor, const Site& site);

// HTTP sessions at once (the page's files; a WebSocket is one of the hub's
// clients once upgraded).
constexpr std::size_t MaxHttpSessions = 64;
// Descriptors the daemon may hold at once: a client's or a session's each,
// and room for the listeners, the units' lines and the presets files.
constexpr std::size_t DescriptorsNeeded = MaxClients + MaxHttpSessions + 192;

}  // namespace kirvaned

#endif
