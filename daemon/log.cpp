// SPDX-License-Identifier: MIT
#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kirvaned {
namespace {

// Formats messages and writes them to standard error, one whole line at a time. Log drops debug
// messages unless the verbose flag is set, then picks the journal or the terminal format under a
// shared mutex. OccasionalLog sits in front of Log and counts what it holds back, without a lock
// of its own.
std::atomic<bool> verbose{false};
std::mutex lineMutex;  // unit threads log too: whole lines only

bool UnderJournal()
{
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

const char* LevelName(Level level)
{
    switch (level) {
    case Level::Error:
        return "error";
    case Level::Warning:
        return "warning";
    case Level::Notice:
        return "notice";
    case Level::Info:
        return "info";
    default:
        return "debug";
    }
}

}  // namespace

std::string Printable(std::string_view text, std::size_t limit)
{
    std::string printable;
    for (const char c : text.substr(0, limit)) {
        // Where char is signed, a byte such as 0xe9 would be negative and print as \xffffffe9;
        // unsigned, it gives \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            printable += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            printable += escaped;
        }
    }
    if (text.size() > limit)
        printable += "...";
    return printable;
}

void SetVerbose(bool on)
{
    verbose = on;
}
bool Verbose()
{
    return verbose;
}

void Log(Level level, const std::string& message)
{
    if (level == Level::Debug && !verbose)
        return;
    std::lock_guard<std::mutex> lock(lineMutex);
    if (UnderJournal()) {
        // The enum's values are the priorities themselves: a warning starts with "<4>".
        std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), message.c_str());
    } else {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const long milliseconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::fprintf(stderr, "%s.%03ld kirvaned %s: %s\n", stamp, milliseconds, LevelName(level), message.c_str());
    }
    std::fflush(stderr);
}

void OccasionalLog::operator()(Level level, const std::string& message)
{
    const auto now = std::chrono::steady_clock::now();
    // `any_` lets the first message through, as the initial `logged_` could look recent. With 10
    // seconds, messages at 0, 3, 7 and 12 give lines at 0 and 12, the second telling of 2 more.
    if (any_ && now - logged_ < interval_) {
        ++unlogged_;
        return;
    }
    Log(level,
        message +
            (unlogged_ == 0 ? "" : " (and " + std::to_string(unlogged_) + " more like it since the last such line)"));
    any_ = true;
    logged_ = now;
    unlogged_ = 0;
}

}  // namespace kirvaned
