// SPDX-License-Identifier: MIT
// HTTP answers, decided from the request alone: the web panel's files, its
// redirects and refusals, and whether a request is the WebSocket handshake.
// The session that read the request only writes what it gets (web.cpp).
#ifndef KIRVANED_HTTP_HPP
#define KIRVANED_HTTP_HPP

#include "site.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <variant>

namespace kirvaned {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::empty_body>;
using TextResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using HeadResponse = http::response<http::empty_body>;
// The WebSocket the request asks for, which its session opens.
struct Upgrade {};
using Reply = std::variant<Upgrade, TextResponse, FileResponse, HeadResponse>;

// What an answer depends on besides the request: the listener's own address
// (none when the socket no longer tells it) and whether the peer is on
// loopback.
struct Connection {
    std::optional<boost::asio::ip::tcp::endpoint> local;
    bool loopbackPeer = false;
};

Reply Respond(const HttpRequest& request, const Site& site, const Connection& connection);

// A short text answer, with the headers every answer carries.
TextResponse Text(http::status status, const std::string& text, bool keepAlive, const std::string& location = {});
// The headers every answer carries: no other site may frame the panel, the
// page runs only its own scripts and talks only to its own daemon, and no
// answer's type is guessed.
void Protect(http::fields& fields);

}  // namespace kirvaned

#endif
