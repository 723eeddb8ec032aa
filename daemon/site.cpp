// SPDX-License-Identifier: MIT
#include "site.hpp"

#include <algorithm>
#include <cctype>

namespace kirvaned {
namespace {

// Decides whether a request's Host names this daemon and whether a WebSocket's Origin is its own
// page. KnownHost and OwnOrigin use HostName to cut a host down to a bare lower-case name, which
// Named looks up among the configured ones. No name is resolved, and a Site does not change once
// built.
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
        // Only a colon may follow the bracket: "[V6]:80" gives the name "V6" and the port "80",
        // "[V6]80" is refused.
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':'))
            return false;
        name = host.substr(1, close - 1);
        port = close + 1 < host.size() ? host.substr(close + 2) : "";
    } else {
        // An IPv6 address without brackets is split at its first colon; the colons left in the
        // port then fail the digit test.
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

}  // namespace

Site::Site(std::string root, std::vector<std::string> hostNames)
    : root_(std::move(root)), hostNames_(std::move(hostNames))
{
}

bool Site::Named(const std::string& name) const
{
    return !name.empty() && std::find(hostNames_.begin(), hostNames_.end(), name) != hostNames_.end();
}

bool Site::KnownHost(const std::string& host, const boost::asio::ip::tcp::endpoint& local) const
{
    std::string name;
    if (!HostName(host, name))
        return false;
    if (name == "localhost")
        return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(name, error);
    if (!error) {
        // A listener that takes both families can report an IPv4 address mapped into IPv6. It is
        // unwrapped so that it equals the plain IPv4 address in a Host.
        auto own = local.address();
        if (own.is_v6() && own.to_v6().is_v4_mapped())
            own = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, own.to_v6());
        return address.is_loopback() || address == own;
    }
    return Named(name);
}

bool Site::OwnOrigin(const std::string& origin, const std::string& host, const std::string& forwardedProto,
                     bool loopbackPeer) const
{
    const std::string given = Lower(origin);
    if (given == "http://" + Lower(host))
        return true;
    const std::string https = "https://";
    if (given.compare(0, https.size(), https) != 0)
        return false;
    if (loopbackPeer && Lower(forwardedProto) == "https" && given == https + Lower(host))
        return true;
    std::string name;
    // The port is dropped here, so a configured name matches on any port, while the comparisons
    // above include it.
    return HostName(given.substr(https.size()), name) && Named(name);
}

}  // namespace kirvaned
