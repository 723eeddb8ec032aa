// SPDX-License-Identifier: MIT
// Messages on standard error in the journal's style: under the service
// manager a "<N>" priority prefix and no time stamp (the journal adds its
// own), by hand a time stamp and the level's name.
#ifndef KIRVANED_LOG_HPP
#define KIRVANED_LOG_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace kirvaned {

enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void SetVerbose(bool verbose);
bool Verbose();
void Log(Level level, const std::string& message);
// Client text fit for a log line: control bytes and bytes beyond ASCII as
// \xNN, at most `limit` bytes of it.
std::string Printable(std::string_view text, std::size_t limit = 512);

}  // namespace kirvaned

#endif
