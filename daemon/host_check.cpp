// SPDX-License-Identifier: MIT
#include "host_check.hpp"

#include <algorithm>
#include <cctype>

namespace kirvaned {

// Decides whether the host an HTTP request names belongs to this listener. KnownHost has HostName
// cut the value down to a bare lower-case name, then accepts localhost, a loopback address, the
// listener's own address or an entry of the given list. Lower takes unsigned char because
// std::tolower is undefined for negative values.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name of NAME, NAME:PORT, [V6] or [V6]:PORT, lower case and without a
// final dot; false when it is none of these.
bool HostName(const std::string& host, std::string& name)
{
    std::string port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':'))
            return false;
        name = host.substr(1, close - 1);
        port = close + 1 < host.size() ? host.substr(close + 2) : "";
    } else {
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        port = colon == std::string::npos ? "" : host.substr(colon + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    name = Lower(name);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return true;
}

bool KnownHost(const std::string& host, const boost::asio::ip::tcp::endpoint& local,
               const std::vector<std::string>& names)
{
    std::string name;
    if (!HostName(host, name))
        return false;
    if (name == "localhost")
        return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(name, error);
    if (!error) {
        auto own = local.address();
        // A dual-stack listener reports an IPv4 address as ::ffff:a.b.c.d, which would not compare
        // equal to the plain a.b.c.d in the request.
        if (own.is_v6() && own.to_v6().is_v4_mapped())
            own = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, own.to_v6());
        return address.is_loopback() || address == own;
    }
    // The comparison is exact, so entries must be lower case and without a final dot.
    return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace kirvaned
