// SPDX-License-Identifier: MIT
#include "fast_unit.hpp"

#include "pseudo_terminal.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kirvane_bench {
namespace {

// Short-form replies, by the command's second letter.
const char* QueryReply(char kind)
{
    // The second letter of a two-letter query picks the reply and the first is ignored, so both
    // axes report the same numbers.
    switch (kind) {
    case 'r':
        return "* 185.1428\n";
    case 'n':
        return "* -3000\n";
    case 'x':
        return "* 3000\n";
    case 'l':
        return "* 10\n";
    case 'u':
        return "* 2900\n";
    case 'p':
        return "* 100\n";
    case 's':
        return "* 1000\n";
    default:
        return "* i\n";
    }
}

}  // namespace

FastUnit::FastUnit(bool threaded)
{
    kirvane_sim::PseudoTerminal terminal = kirvane_sim::OpenPseudoTerminal();
    master_ = terminal.master;
    path_ = std::move(terminal.path);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    // The thread starts last because Serve() uses master_ and stopPipe_ as soon as it runs.
    if (threaded)
        thread_ = std::thread([this] { Serve(); });
}

FastUnit::~FastUnit()
{
    // The byte wakes WaitOnMaster(), which reports Stopped, and Serve() returns. The join comes
    // before the closes because Serve() uses these descriptors until then.
    if (thread_.joinable()) {
        const char byte = 0;
        (void)!write(stopPipe_[1], &byte, 1);
        thread_.join();
    }
    close(master_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

void FastUnit::Serve()
{
    // One command collects here up to its closing space. This state lives outside the read loop,
    // so a command split over two reads is still joined, and several in one read are answered in
    // turn.
    char command[32];
    size_t length = 0;
    int pollsBeforeArrival = -1;
    char arrival[40] = "* 100\n";
    for (;;) {
        const kirvane_sim::MasterEvent event = kirvane_sim::WaitOnMaster(master_, stopPipe_[0]);
        if (event == kirvane_sim::MasterEvent::Stopped)
            return;
        if (event == kirvane_sim::MasterEvent::NoPeer)
            continue;
        char bytes[256];
        const ssize_t received = read(master_, bytes, sizeof bytes);
        for (ssize_t i = 0; i < received; ++i) {
            if (bytes[i] != ' ') {
                // One byte stays free for the terminator; a command's bytes past the 31st are
                // dropped.
                if (length < sizeof command - 1)
                    command[length++] = bytes[i];
                continue;
            }
            command[length] = '\0';
            const char* reply = nullptr;
            if (length == 0 || (length == 2 && (command[1] == 't' || command[1] == 'd' || command[1] == 'i')))
                reply = nullptr;  // start-up sends: never read
            else if (length == 1 && command[0] == 'r')
                reply = "!T!T!P!P*\n";
            else if (length > 2)
                reply = "*\n";
            else
                reply = QueryReply(command[1]);
            if (length > 2 && command[1] == 'p' && arriveAfter_ > 0) {
                pollsBeforeArrival = arriveAfter_;
                std::snprintf(arrival, sizeof arrival, "* %s\n", command + 2);
            } else if (length == 2 && command[1] == 'p' && pollsBeforeArrival >= 0) {
                // After ArriveAfter(3), three polls read "* 0" and the fourth gets the target. The
                // counter is then -1, so later polls get the fixed reply again until another
                // position command re-arms it.
                if (pollsBeforeArrival-- == 0) {
                    // Stored before the reply is written, so a caller that has read the arrival
                    // finds its time already set.
                    arrival_.store(std::chrono::steady_clock::now());
                    reply = arrival;
                } else {
                    reply = "* 0\n";
                }
            }
            length = 0;
            if (reply != nullptr)
                (void)!write(master_, reply, std::strlen(reply));
        }
    }
}

}  // namespace kirvane_bench
