// SPDX-License-Identifier: MIT
#include "regular_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvane_tool {

// Opens a path, makes sure it is a regular file and collects its bytes up to a limit. The caller's
// record is cleared first and filled as far as the work gets, so its mode and part of its text can
// be set even when the result is false.
bool ReadRegularFile(const std::string& path, bool follow_links, std::size_t max_bytes, RegularFile& file)
{
    file = RegularFile{};
    // O_NONBLOCK keeps open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int descriptor = open(path.c_str(), flags);
    if (descriptor < 0) {
        file.error = errno;
        file.problem = errno == ENOENT                   ? FileProblem::Missing
                       : errno == ELOOP && !follow_links ? FileProblem::Link
                                                         : FileProblem::Unreadable;
        return false;
    }
    struct stat status {};
    // Checking the open descriptor, not the path, means the file tested is the one read.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        file.problem = FileProblem::NotRegular;
        return false;
    }
    file.mode = status.st_mode;
    char block[65536];
    for (;;) {
        const ssize_t got = read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            file.error = errno;
            file.problem = FileProblem::Unreadable;
            break;
        }
        if (got == 0)
            break;
        file.text.append(block, static_cast<std::size_t>(got));
        // Exactly max_bytes passes; one byte more ends the read.
        if (file.text.size() > max_bytes) {
            file.problem = FileProblem::TooLarge;
            break;
        }
    }
    close(descriptor);
    return file.problem == FileProblem::None;
}

}  // namespace kirvane_tool
