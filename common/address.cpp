// SPDX-License-Identifier: MIT
#include "address.hpp"

namespace kirvane_tool {

// Splits the text at its last colon and checks both halves before it writes address, so a false
// return leaves the caller's value as it was.
bool ParseHostPort(const std::string& text, HostPort& address)
{
    const auto colon = text.rfind(':');
    // The difference counts the colon too, so at most five digits follow it and port cannot
    // overflow while it is built.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon > 6)
        return false;
    unsigned long port = 0;
    for (const char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return false;
    address = {host, static_cast<unsigned short>(port)};
    return true;
}

}  // namespace kirvane_tool
