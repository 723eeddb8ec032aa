// SPDX-License-Identifier: MIT
// `kirvane panel`: the web panel's address, with the token kirvaned wrote
// beside its Unix socket, for a member of the socket's group.
#ifndef KIRVANE_TOOLS_PANEL_HPP
#define KIRVANE_TOOLS_PANEL_HPP

#include <string>

namespace kirvane_tool {

// Prints each of the panel's addresses; the exit status (1 with the reason
// on standard error when there is no daemon, no panel or no readable token).
int ShowPanel(const std::string& socket);

}  // namespace kirvane_tool

#endif
