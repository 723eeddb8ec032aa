// SPDX-License-Identifier: MIT
// The web panel's site: the folder its files are served from and the names
// it answers to, beside loopback and the listener's own address.
#ifndef KIRVANED_SITE_HPP
#define KIRVANED_SITE_HPP

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace kirvaned {

class Site {
public:
    // `hostNames` in lower case, without a port.
    Site(std::string root, std::vector<std::string> hostNames);

    const std::string& Root() const { return root_; }
    // Whether a request's Host (NAME, NAME:PORT, [V6] or [V6]:PORT) names
    // this daemon, reached at `local`. A page whose own name was made to
    // resolve here (DNS rebinding) sends its own name, and must not reach
    // the head through the browser.
    bool KnownHost(const std::string& host, const boost::asio::ip::tcp::endpoint& local) const;
    // Whether a WebSocket handshake comes from the daemon's own page: served
    // here over HTTP, or through a TLS proxy, which the page shows as https:
    // a --http-host name, or the request's own host when a proxy on this
    // host says so (its X-Forwarded-Proto is believed from a loopback peer
    // only).
    bool OwnOrigin(const std::string& origin, const std::string& host, const std::string& forwardedProto,
                   bool loopbackPeer) const;

private:
    bool Named(const std::string& name) const;

    const std::string root_;
    const std::vector<std::string> hostNames_;
};

}  // namespace kirvaned

#endif
