// SPDX-License-Identifier: MIT
// The daemon's token as the daemon, the tool and the Python package read
// it: one rule for what a token file may hold and who may read it.
#ifndef KIRVANE_COMMON_TOKEN_FILE_HPP
#define KIRVANE_COMMON_TOKEN_FILE_HPP

#include <cstddef>
#include <string>

namespace kirvane_tool {

// kirvaned's Unix socket as the service opens it.
constexpr const char* SystemSocket = "/run/kirvane/kirvaned.sock";

// Where kirvaned writes the token its TCP and WebSocket clients present:
// "token" in the folder of its Unix socket `socket`.
std::string TokenFileBeside(const std::string& socket);

// The shortest token accepted, in bytes.
constexpr std::size_t MinTokenBytes = 16;

// `text` without the line end and blanks a file's contents end with.
std::string TrimToken(std::string text);

// Reads the token in `path` into `token`. False, with `error` saying what to
// change ("the token file /etc/kirvane/token can be read by every user (mode
// 0644): chmod o-rwx /etc/kirvane/token"), for a file that cannot be read,
// is not a regular file, is readable by others (`private_only`), holds
// bytes that are not UTF-8 or a token shorter than MinTokenBytes.
bool ReadTokenFile(const std::string& path, bool private_only, std::string& token, std::string& error);

}  // namespace kirvane_tool

#endif
