// SPDX-License-Identifier: MIT
// The token that TCP and WebSocket clients present, made at start when no
// --token-file gives one, and the file beside the Unix socket through which
// the socket's group (the people who may drive the head anyway) learns it.
#ifndef KIRVANED_TOKEN_HPP
#define KIRVANED_TOKEN_HPP

#include <string>
#include <sys/types.h>

namespace kirvaned {

// 24 random bytes as base64url (32 characters). False, with `error`, when
// the kernel gives no randomness.
bool MakeToken(std::string& token, std::string& error);

// Writes `token` to `path`, mode 0640 and group `group`. A file already there
// is removed first and the new one made with O_EXCL|O_NOFOLLOW, so a link
// planted at `path` is never followed. False, with `error`, leaving no file.
bool WriteTokenFile(const std::string& path, const std::string& token, gid_t group, std::string& error);

// Removes the file or link at `path` if it is this user's: a
// token left from an earlier run must not be taken for this one's.
void RemoveTokenFile(const std::string& path);

}  // namespace kirvaned

#endif
