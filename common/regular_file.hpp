// SPDX-License-Identifier: MIT
// The whole of a regular file, read without blocking: a FIFO or a device in
// its place would block or never end. One reader for the token file and the
// presets file.
#ifndef KIRVANE_COMMON_REGULAR_FILE_HPP
#define KIRVANE_COMMON_REGULAR_FILE_HPP

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace kirvane_tool {

enum class FileProblem { None, Missing, Link, NotRegular, TooLarge, Unreadable };

struct RegularFile {
    std::string text;
    mode_t mode = 0;  // known once the file was opened
    FileProblem problem = FileProblem::None;
    int error = 0;  // errno, for Missing and Unreadable
};

// Reads `path` into `file`. False with `file.problem` set for a file that is
// missing, a link (when `follow_links` is false), not a regular file, longer
// than `max_bytes`, or that cannot be read.
bool ReadRegularFile(const std::string& path, bool follow_links, std::size_t max_bytes, RegularFile& file);

}  // namespace kirvane_tool

#endif
