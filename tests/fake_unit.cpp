// SPDX-License-Identifier: MIT
#include "fake_unit.hpp"

#include "pseudo_terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/time.h>
#include <unistd.h>

namespace kirvane_test {

// Plays a scripted unit behind a pseudo-terminal, and helps tests capture stderr, raise signals
// and count descriptors. A test makes a Responder, for instance from a reply table through
// FromTable, and passes it to Serve, which starts a thread in Run. Run reads the master side, cuts
// commands at spaces and writes the replies. The bytes received are shared with the test's thread
// under mutex_, while the Responder is called without that lock. Stop wakes the thread through
// stopPipe_ and joins it, which must happen before the descriptors close.
kirvane_sim::Settings QuickSettings()
{
    kirvane_sim::Settings settings;
    settings.resetMs = 200;
    return settings;
}

std::map<std::string, std::string> HealthyCalibration()
{
    return {
        {"tr", "* 185.1428\n"}, {"pr", "* 185.1428\n"}, {"pn", "* -3000\n"}, {"px", "* 3000\n"}, {"tn", "* -900\n"},
        {"tx", "* 600\n"},      {"pl", "* 10\n"},       {"pu", "* 2900\n"},  {"tl", "* 10\n"},   {"tu", "* 2900\n"},
    };
}

std::map<std::string, std::string> WithCalibration(std::map<std::string, std::string> extra)
{
    std::map<std::string, std::string> replies = HealthyCalibration();
    for (auto& entry : extra)
        replies[entry.first] = entry.second;
    return replies;
}

std::map<std::string, std::string> RoundCalibration()
{
    // 206264.806 arc-seconds make one radian, so a pan step is 0.001 rad and a tilt step is 1 rad:
    // 250 pan steps are 0.25 rad.
    return WithCalibration({{"pr", "* 206.26480624709636\n"}, {"tr", "* 206264.80624709636\n"}});
}

Responder FromTable(std::map<std::string, std::string> replies)
{
    return [replies = std::move(replies)](const std::string& command) -> Reply {
        const auto found = replies.find(command);
        return found == replies.end() ? Reply() : Reply(found->second);
    };
}

FakeUnit::FakeUnit()
{
    kirvane_sim::PseudoTerminal terminal = kirvane_sim::OpenPseudoTerminal();
    master_ = terminal.master;
    path_ = std::move(terminal.path);
    // Set through the master, so the slave never has to be opened here (an
    // open slave would hide the controller's hang-up).
    termios settings;
    tcgetattr(master_, &settings);
    cfsetispeed(&settings, B1200);
    cfsetospeed(&settings, B1200);
    tcsetattr(master_, TCSANOW, &settings);
    tcgetattr(master_, &found_);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
}

FakeUnit::~FakeUnit()
{
    Stop();
    if (master_ >= 0)
        close(master_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

void FakeUnit::Serve(Responder responder)
{
    // Stored before the thread starts, so Run needs no lock to read it. A second Serve without
    // Stop would assign to a joinable std::thread, which ends the program.
    responder_ = std::move(responder);
    thread_ = std::thread([this] { Run(); });
}

void FakeUnit::Stop()
{
    if (!thread_.joinable())
        return;
    const char byte = 0;
    (void)!write(stopPipe_[1], &byte, 1);
    thread_.join();
}

std::string FakeUnit::Received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string FakeUnit::ReceivedWhenSettled(size_t expected) const
{
    // Waits about 400 * 5 ms = 2 s at most for the bytes, then 20 ms more, so that bytes beyond
    // the expected count show up too.
    for (int i = 0; i < 400 && Received().size() < expected; ++i)
        usleep(5000);
    usleep(20000);
    return Received();
}

std::vector<std::string> FakeUnit::ReceivedChunks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

void FakeUnit::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    chunks_.clear();
}

termios FakeUnit::SlaveSettings() const
{
    termios settings{};
    tcgetattr(master_, &settings);
    return settings;
}

bool FakeUnit::SlaveClosed() const
{
    // POLLHUP is reported without being asked for. After a hang-up by Run, master_ is -1, which
    // poll skips, so the answer is then false.
    pollfd master{master_, 0, 0};
    return poll(&master, 1, 0) == 1 && (master.revents & POLLHUP) != 0;
}

void FakeUnit::Run()
{
    // A timer's SIGALRM goes to a thread that does not block it. Blocking it here leaves
    // SignalStorm's signals to the other threads and keeps this one's sleeps whole.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);

    using Clock = std::chrono::steady_clock;
    // A byte takes ten bits on the line with its start and stop bits: at 9600 baud, 10000000 /
    // 9600 = 1041 microseconds.
    const auto byteTime = std::chrono::microseconds(pacedBaud_ > 0 ? 10000000 / pacedBaud_ : 0);
    // A real line keeps its time whatever the host does: where the host
    // lets it (as root), a paced fake keeps it too, ahead of other threads.
    if (pacedBaud_ > 0) {
        sched_param priority{};
        priority.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    }
    Clock::time_point inputClock{};   // when the last byte read had crossed the line
    Clock::time_point outputClock{};  // when the last byte written will have
    std::string command;
    for (;;) {
        const kirvane_sim::MasterEvent event = kirvane_sim::WaitOnMaster(master_, stopPipe_[0]);
        if (event == kirvane_sim::MasterEvent::Stopped)
            return;
        if (event == kirvane_sim::MasterEvent::NoPeer)
            continue;
        char bytes[512];
        const ssize_t length = read(master_, bytes, sizeof bytes);
        if (length <= 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(bytes, static_cast<size_t>(length));
            chunks_.emplace_back(bytes, static_cast<size_t>(length));
        }
        const auto readAt = Clock::now();
        for (ssize_t i = 0; i < length; ++i) {
            // The terminal can hand over a burst at once, so each byte gets its own crossing time:
            // "pp " at 9600 baud is complete 3 * 1041 = 3123 microseconds after the read. After an
            // idle spell the count starts again from readAt.
            inputClock = std::max(inputClock, readAt) + byteTime;
            // The space ends a command and is not passed on. The command text outlives a single
            // read, so one split over two reads is joined.
            if (bytes[i] != ' ') {
                command += bytes[i];
                continue;
            }
            if (pacedBaud_ > 0)
                std::this_thread::sleep_until(std::max(inputClock, outputClock));
            const Reply reply = responder_(command);
            command.clear();
            if (reply.delay.count() > 0)
                std::this_thread::sleep_for(reply.delay);
            if (pacedBaud_ > 0) {
                // On a schedule from the reply's start, so that the sleeps'
                // overshoot never adds up.
                outputClock = std::max(outputClock, Clock::now());
                for (char byte : reply.text) {
                    outputClock += byteTime;
                    std::this_thread::sleep_until(outputClock);
                    (void)!write(master_, &byte, 1);
                }
            } else if (reply.byteInterval.count() > 0) {
                for (char byte : reply.text) {
                    (void)!write(master_, &byte, 1);
                    std::this_thread::sleep_for(reply.byteInterval);
                }
            } else if (!reply.text.empty() && write(master_, reply.text.data(), reply.text.size()) < 0) {
                std::perror("fake unit write");
            }
            // The reply's text goes out before the hang-up. With master_ at -1 the destructor does
            // not close the number again, when it might belong to another file.
            if (reply.hangUp) {
                close(master_);
                master_ = -1;
                return;
            }
        }
    }
}

CapturedStderr::CapturedStderr()
{
    std::fflush(stderr);
    saved_ = dup(2);
    char name[] = "/tmp/kirvane-stderr-XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    dup2(file_, 2);
}

CapturedStderr::~CapturedStderr()
{
    Text();
}

std::string CapturedStderr::Text()
{
    // The first call ends the capture and returns the text; later ones, the destructor's included,
    // find -1 and return nothing.
    if (saved_ < 0)
        return {};
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text;
    char chunk[4096];
    ssize_t length;
    off_t offset = 0;
    // Reads from an offset of its own because dup2 shares the file position, which the writes to
    // stderr have moved to the end of the text.
    while ((length = pread(file_, chunk, sizeof chunk, offset)) > 0) {
        text.append(chunk, static_cast<size_t>(length));
        offset += length;
    }
    close(file_);
    return text;
}

namespace {
std::atomic<long> signalsDelivered{0};
void CountSignal(int)
{
    signalsDelivered.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

SignalStorm::SignalStorm(std::chrono::microseconds interval)
{
    struct sigaction action {};
    action.sa_handler = CountSignal;  // no SA_RESTART: interrupted calls fail with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    const suseconds_t micros = static_cast<suseconds_t>(interval.count());
    // The microseconds must stay below a million: 1500000 becomes 1 s and 500000. The second pair
    // is the delay before the first signal, where zero would leave the timer off.
    itimerval timer{{micros / 1000000, micros % 1000000}, {micros / 1000000, micros % 1000000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

SignalStorm::~SignalStorm()
{
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Ignored rather than set back to the default, under which a late alarm would end the process.
    signal(SIGALRM, SIG_IGN);
}

long SignalStorm::Delivered()
{
    return signalsDelivered.load();
}

int OpenDescriptorCount()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    return count - 1;  // the folder's own descriptor
}

}  // namespace kirvane_test
