// SPDX-License-Identifier: MIT
// HOST:PORT as kirvaned's --listen and --http and the tool's --server take
// it.
#ifndef KIRVANE_COMMON_ADDRESS_HPP
#define KIRVANE_COMMON_ADDRESS_HPP

#include <string>

namespace kirvane_tool {

struct HostPort {
    std::string host;  // an IPv6 address without its brackets
    unsigned short port = 0;
};

// "127.0.0.1:7420", "localhost:7420" or "[::1]:7420", split at the last
// colon. False for text without a host, or without a port of 0 to 65535 in
// decimal.
bool ParseHostPort(const std::string& text, HostPort& address);

}  // namespace kirvane_tool

#endif
