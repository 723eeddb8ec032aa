// SPDX-License-Identifier: MIT
// `kirvane --server ADDRESS ...`: the tool's commands run through kirvaned,
// with the answers printed as the tool prints its own.
#ifndef KIRVANE_TOOLS_REMOTE_HPP
#define KIRVANE_TOOLS_REMOTE_HPP

#include "command_line.hpp"
#include "output.hpp"

#include <string>

namespace kirvane_tool {

struct ServerOptions {
    std::string address;    // a Unix socket's path, or HOST:PORT
    std::string tokenFile;  // the daemon's token, for a daemon that asks for it
    std::string unit;       // empty: the daemon's only unit
    int priority = 0;       // of the lease a moving command takes
    double watchRate = 10;  // Hz, for `watch`
};

// Why the command cannot be run through the daemon, as the tool says it;
// empty when it can ("watch" included).
std::string NotServedRemotely(const CommandLine& commandLine);

// Runs the command through the daemon; the exit status as Execute's.
int ExecuteRemotely(const CommandLine& commandLine, const ServerOptions& server, const Output& output);

}  // namespace kirvane_tool

#endif
