// SPDX-License-Identifier: MIT
// kirvaned's ONVIF options, and the one call that starts the service.
#ifndef KIRVANED_ONVIF_START_HPP
#define KIRVANED_ONVIF_START_HPP

#include "hub.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kirvaned::onvif {

class Door;

struct Options {
    std::vector<std::string> listen;  // HOST:PORT
    std::string usersFile;
    int priority = 0;
    double timeout = 5;
    std::vector<std::string> streams;    // UNIT=URI
    std::vector<std::string> snapshots;  // UNIT=URI
    std::vector<std::string> sizes;      // UNIT=WxH
    std::vector<std::string> fovs;       // UNIT=H:V
};

void AddOptions(CLI::App& app, Options& options);

// Checks the options against the hub's units, binds the listeners (and
// serves `activated`, the service manager's sockets named "onvif"), and
// starts the door. Empty when there is nothing to serve; on a refusal,
// `problem` says why and nothing is served.
std::shared_ptr<Door> Start(boost::asio::io_context& io, Hub& hub, const Options& options,
                            std::vector<boost::asio::ip::tcp::acceptor> activated, const std::string& version,
                            std::string& problem);

}  // namespace kirvaned::onvif

#endif
