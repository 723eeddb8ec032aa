// SPDX-License-Identifier: MIT
#include "token.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvaned {

// Makes a random token and keeps it in a file that one group may read. MakeToken draws 24 bytes
// from the kernel and spells them as 32 characters; WriteTokenFile puts them, with a newline, in a
// newly created file; RemoveTokenFile deletes it. The first two return false with a message when a
// step fails.
bool MakeToken(std::string& token, std::string& error)
{
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t count = getrandom(bytes + got, sizeof bytes - got, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = std::string("cannot make a token: getrandom: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(count);
    }
    // Base64url without padding: safe in a URL's fragment and a shell.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    token.clear();
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        // Three bytes make four 6-bit indexes: 1, 2, 3 become 0x010203, then 0, 16, 8, 3, which is
        // "AQID". As 24 divides by three, nothing is left to pad.
        const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            token += alphabet[(value >> shift) & 0x3F];
    }
    return true;
}

bool WriteTokenFile(const std::string& path, const std::string& token, gid_t group, std::string& error)
{
    // An earlier file has to go first, or O_EXCL below would fail; having none is fine.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot replace the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        error = "cannot write the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = token + "\n";
    // A uid of -1 leaves the owner as it is.
    bool ok = fchown(descriptor, static_cast<uid_t>(-1), group) == 0;
    if (!ok)
        error = "cannot give the token file " + path + " the socket's group (gid " + std::to_string(group) +
                "): " + std::strerror(errno);
    // The group may read it once the group is right, not before.
    if (ok && fchmod(descriptor, 0640) != 0) {
        error = "cannot set the mode of the token file " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = "cannot write the token file " + path + ": " + std::strerror(errno);
        ok = false;
    }
    // Closed even after a failure, but its own error is reported only when no earlier one was.
    if (close(descriptor) != 0 && ok) {
        error = "cannot write the token file " + path + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(path.c_str());
    return ok;
}

void RemoveTokenFile(const std::string& path)
{
    struct stat status {};
    // lstat looks at a link itself, not its target, and unlink likewise removes only the link.
    if (lstat(path.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) &&
        status.st_uid == geteuid())
        unlink(path.c_str());
}

}  // namespace kirvaned
