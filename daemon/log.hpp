// SPDX-License-Identifier: MIT
// Messages on standard error in the journal's style: under the service
// manager a "<N>" priority prefix and no time stamp (the journal adds its
// own), by hand a time stamp and the level's name.
#ifndef KIRVANED_LOG_HPP
#define KIRVANED_LOG_HPP

#include <chrono>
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

// For what a client may cause again and again (refusals, drops): at most
// one line per interval, telling how many like it went unlogged since.
// Event-loop thread only.
class OccasionalLog {
public:
    explicit OccasionalLog(std::chrono::seconds interval = std::chrono::seconds(10)) : interval_(interval) {}
    void operator()(Level level, const std::string& message);

private:
    const std::chrono::seconds interval_;
    std::chrono::steady_clock::time_point logged_{};
    bool any_ = false;
    unsigned long unlogged_ = 0;
};

}  // namespace kirvaned

#endif
