// SPDX-License-Identifier: MIT
#include "token_file.hpp"

#include "regular_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace kirvane_tool {
namespace {

// Finds, reads and checks the file holding the daemon's token. ReadTokenFile loads it through
// ReadRegularFile under a small size limit, then turns away files that are unreadable, not
// regular, open to other users when that matters, or over the limit. What remains is trimmed and
// must be UTF-8 of a least length. The caller's token is written only once every check has passed;
// a failure writes the error text alone.
constexpr std::size_t MaxTokenFileBytes = 4096;

bool IsUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned lowest = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            lowest = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            lowest = 0x800;
        } else if ((byte & 0xF8) == 0xF0 && byte <= 0xF4) {
            extra = 3;
            lowest = 0x10000;
        } else {
            return false;
        }
        // The last byte of the sequence, at i + extra, must lie within the text.
        if (i + extra >= text.size())
            return false;
        // The mask leaves the lead byte's own bits of the code: five, four or three of them for
        // one, two or three following bytes. C3 A9 gives 3 here, then 3 * 64 + 0x29 = 0xE9.
        unsigned code = byte & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses a code spelled in more bytes than it needs (C0 80 would be 0, below 0x80), one
        // past the end of Unicode, and the UTF-16 surrogates.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string TokenFileBeside(const std::string& socket)
{
    const auto slash = socket.find_last_of('/');
    // "/run/a.sock" gives "/run/token", "/a.sock" gives "/token", and a bare "a.sock" gives
    // "./token".
    return (slash == std::string::npos ? std::string(".") : socket.substr(0, slash)) + "/token";
}

std::string TrimToken(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

bool ReadTokenFile(const std::string& path, bool private_only, std::string& token, std::string& error)
{
    RegularFile file;
    ReadRegularFile(path, true, MaxTokenFileBytes, file);
    if (file.problem == FileProblem::Missing || file.problem == FileProblem::Unreadable) {
        error = "cannot read the token file " + path + ": " + std::strerror(file.error);
        return false;
    }
    if (file.problem == FileProblem::NotRegular) {
        error = "the token file " + path + " is not a regular file";
        return false;
    }
    // The mode was noted before the contents were read, so it is known for a file over the limit
    // too, and this complaint comes first.
    if (private_only && (file.mode & S_IRWXO) != 0) {
        error = "the token file " + path + " can be read by every user (mode " + Octal(file.mode) + "): chmod o-rwx " +
                path;
        return false;
    }
    if (file.problem == FileProblem::TooLarge) {
        error = "the token file " + path + " holds more than " + std::to_string(MaxTokenFileBytes) +
                " bytes: it should hold one token";
        return false;
    }
    std::string text = std::move(file.text);
    text = TrimToken(std::move(text));
    if (!IsUtf8(text)) {
        error = "the token in " + path +
                " is not UTF-8 text, so no client could present it: use a long random "
                "one (head -c 24 /dev/urandom | base64 > " +
                path + ")";
        return false;
    }
    // Counted after trimming, so line ends and blanks at the end do not help a token reach the
    // minimum.
    if (text.size() < MinTokenBytes) {
        error = "the token in " + path + " is shorter than " + std::to_string(MinTokenBytes) +
                " characters: use a long random one (head -c 24 /dev/urandom | base64 > " + path + ")";
        return false;
    }
    token = std::move(text);
    return true;
}

}  // namespace kirvane_tool
