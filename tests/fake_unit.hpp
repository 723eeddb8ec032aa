// SPDX-License-Identifier: MIT
// A scripted fake unit on the master side of a real pseudo-terminal, and a
// capture of standard error, for driving the controller in tests.
#ifndef KIRVANE_TESTS_FAKE_UNIT_HPP
#define KIRVANE_TESTS_FAKE_UNIT_HPP

#include "simulated_unit.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace kirvane_test {

// What the fake does once a command (the text before a blank) has arrived.
struct Reply {
    Reply() = default;
    Reply(const char* text) : text(text) {}
    Reply(std::string text) : text(std::move(text)) {}
    // Writes `text`, then closes the master: the controller sees a hang-up.
    static Reply HangUp(std::string text = "")
    {
        Reply reply(std::move(text));
        reply.hangUp = true;
        return reply;
    }
    static Reply After(std::chrono::milliseconds delay, std::string text)
    {
        Reply reply(std::move(text));
        reply.delay = delay;
        return reply;
    }

    // Written a byte at a time, `interval` apart, as a unit that trickles.
    static Reply Trickle(std::chrono::milliseconds interval, std::string text)
    {
        Reply reply(std::move(text));
        reply.byteInterval = interval;
        return reply;
    }

    std::string text;  // written as it stands: include the newline
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds byteInterval{0};
    bool hangUp = false;
};

using Responder = std::function<Reply(const std::string& command)>;

// A simulated unit whose reset takes 200 ms instead of a second.
kirvane_sim::Settings QuickSettings();

// The calibration replies of a healthy unit, keyed by command.
std::map<std::string, std::string> HealthyCalibration();

// The healthy calibration with round resolutions: pan exactly 0.001 rad per
// step (in single precision), tilt exactly 1 rad per step.
std::map<std::string, std::string> RoundCalibration();

// The healthy calibration with `extra` added or overriding it.
std::map<std::string, std::string> WithCalibration(std::map<std::string, std::string> extra);

// Answers from `replies` (a missing command gets no answer).
Responder FromTable(std::map<std::string, std::string> replies);

class FakeUnit {
public:
    // The slave starts with distinctive settings (raw, 1200 baud) so tests
    // can see that the controller restores what it found.
    FakeUnit();
    ~FakeUnit();
    FakeUnit(const FakeUnit&) = delete;
    FakeUnit& operator=(const FakeUnit&) = delete;

    // Starts answering; never speaks first.
    void Serve(Responder responder);
    // Before Serve: keeps to the wire time of `baud` (10 bits a byte) both
    // ways, as a unit on a real line does: a command is whole only once its
    // bytes could have crossed, and replies leave a byte at a time.
    void Pace(int baud) { pacedBaud_ = baud; }
    void Stop();

    const std::string& Path() const { return path_; }
    std::string Received() const;
    // What has arrived once `expected` bytes have (or two seconds passed),
    // after a short settle so that nothing more is on its way.
    std::string ReceivedWhenSettled(size_t expected) const;
    // What each read on the master returned: bytes of one write arrive together.
    std::vector<std::string> ReceivedChunks() const;
    void ClearReceived();
    termios SlaveSettings() const;
    termios FoundSettings() const { return found_; }
    // True once no slave descriptor is open any more (after one was).
    bool SlaveClosed() const;

private:
    void Run();

    int master_ = -1;
    int pacedBaud_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    termios found_{};
    Responder responder_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string received_;
    std::vector<std::string> chunks_;
};

// Redirects file descriptor 2 into a temporary file until Text() is called.
class CapturedStderr {
public:
    CapturedStderr();
    ~CapturedStderr();
    std::string Text();

private:
    int saved_ = -1;
    int file_ = -1;
};

// Delivers SIGALRM to the process every `interval` while alive, with a
// handler that does nothing and no SA_RESTART, so blocking calls see EINTR.
class SignalStorm {
public:
    explicit SignalStorm(std::chrono::microseconds interval);
    ~SignalStorm();
    static long Delivered();
};

// The expected sends of a start-up that needs no reset.
constexpr char StartUpSends[] = " ft ed ci tr pr pn px tn tx pl pu tl tu ";

// Descriptors open in this process now.
int OpenDescriptorCount();

}  // namespace kirvane_test

#endif
