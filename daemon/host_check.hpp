// SPDX-License-Identifier: MIT
// Whether an HTTP request's Host names this daemon, for the web panel and
// the ONVIF service: a page whose own name was made to resolve here (DNS
// rebinding) sends its own name, and must not reach the head through the
// browser.
#ifndef KIRVANED_HOST_CHECK_HPP
#define KIRVANED_HOST_CHECK_HPP

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace kirvaned {

std::string Lower(std::string text);
// The name of NAME, NAME:PORT, [V6] or [V6]:PORT, lower case and without a
// final dot; false when it is none of these.
bool HostName(const std::string& host, std::string& name);
// A loopback name or address, the listener's own address, or one of `names`.
bool KnownHost(const std::string& host, const boost::asio::ip::tcp::endpoint& local,
               const std::vector<std::string>& names);

}  // namespace kirvaned

#endif
