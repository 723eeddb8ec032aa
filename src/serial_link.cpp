// Serial link: the port descriptor, its line settings, and bounded I/O on it.
// Nothing else in the library touches the descriptor or a termios record.
#include "kirvane/kirvane.hpp"

#include "failure_report.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

namespace Kirvane {
namespace {

struct BaudRate {
    int rate;
    speed_t code;
};

// 1800 has a code but is deliberately not accepted, nor anything above 38400.
constexpr BaudRate AcceptedRates[] = {
    {0, B0},       {50, B50},     {75, B75},     {110, B110},     {134, B134},
    {150, B150},   {200, B200},   {300, B300},   {600, B600},     {1200, B1200},
    {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
};

constexpr int ReplyLimit = 255;  // ReplyBuffer keeps one byte for the NUL

bool FindSpeedCode(int rate, speed_t& code)
{
    for (const BaudRate& entry : AcceptedRates) {
        if (entry.rate == rate) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

// Milliseconds that `bytes` take on the wire at 10 bits a byte, rounded up.
int WireTimeMs(int bytes, int rate)
{
    return rate > 0 ? (bytes * 10 * 1000 + rate - 1) / rate : 0;
}

}  // namespace

Kirvane::Kirvane(const char* port, int rate)
{
    if (OpenPort(port, rate))
        StartUp();
}

Kirvane::~Kirvane()
{
    Disconnect();
}

Kirvane::Kirvane(Kirvane&& other) noexcept
{
    TakePortFrom(other);
}

Kirvane& Kirvane::operator=(Kirvane&& other) noexcept
{
    if (this != &other) {
        Disconnect();
        TakePortFrom(other);
    }
    return *this;
}

void Kirvane::TakePortFrom(Kirvane& other)
{
    TiltMinPosition = other.TiltMinPosition;
    TiltMaxPosition = other.TiltMaxPosition;
    PanMinPosition = other.PanMinPosition;
    PanMaxPosition = other.PanMaxPosition;
    TiltMinSpeed = other.TiltMinSpeed;
    TiltMaxSpeed = other.TiltMaxSpeed;
    PanMinSpeed = other.PanMinSpeed;
    PanMaxSpeed = other.PanMaxSpeed;
    TiltResolution = other.TiltResolution;
    PanResolution = other.PanResolution;
    PortDescriptor = other.PortDescriptor;
    SavedPortSettings = other.SavedPortSettings;
    std::memcpy(ReplyBuffer, other.ReplyBuffer, sizeof ReplyBuffer);
    WireAllowanceMs = other.WireAllowanceMs;
    InputIsStale = other.InputIsStale;
    StaleInputDeadline = other.StaleInputDeadline;
    HeardFromUnit = other.HeardFromUnit;
    other.PortDescriptor = -1;
}

bool Kirvane::OpenPort(const char* port, int rate)
{
    PanResolution = 1.0f;
    TiltResolution = 1.0f;
    PortDescriptor = -1;

    // Close-on-exec so that the host's child processes never hold the unit.
    PortDescriptor = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // An exclusive advisory lock, so that two programs cannot interleave
    // commands and replies on one unit; closing releases it.
    if (PortDescriptor >= 0 && flock(PortDescriptor, LOCK_EX | LOCK_NB) != 0) {
        close(PortDescriptor);
        PortDescriptor = -1;
    }
    if (PortDescriptor < 0) {
        ReportFailure("Could not open serial device %s\n", port);
        return false;
    }
    // Non-blocking was only for the open itself (a modem line may be down);
    // from here on every wait is a poll with a deadline.
    fcntl(PortDescriptor, F_SETFL, 0);
    tcgetattr(PortDescriptor, &SavedPortSettings);

    termios settings;
    std::memset(&settings, 0, sizeof settings);  // every control character disabled
    settings.c_cflag = CS8 | CLOCAL | CREAD;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    // Canonical input: one read yields at most one reply line.
    settings.c_lflag = ICANON;

    speed_t code = B0;
    if (!FindSpeedCode(rate, code) || cfsetispeed(&settings, code) != 0 ||
        cfsetospeed(&settings, code) != 0) {
        ReportFailure("Failed to set serial baud rate: %d\n", rate);
        Disconnect();
        return false;
    }
    tcflush(PortDescriptor, TCIFLUSH);
    tcsetattr(PortDescriptor, TCSANOW, &settings);

    WireAllowanceMs = WireTimeMs(ReplyWireAllowanceBytes, rate);
    return true;
}

void Kirvane::Disconnect()
{
    if (PortDescriptor < 0)
        return;
    tcsetattr(PortDescriptor, TCSANOW, &SavedPortSettings);
    close(PortDescriptor);
    PortDescriptor = -1;
}

int Kirvane::Write(const char* data, int length)
{
    if (PortDescriptor < 0 || length < 0)
        return -1;
    if (length == 0)
        length = static_cast<int>(std::strlen(data));
    if (InputIsStale)
        DropStaleInput();
    // A signal may cut a write short; the rest is sent so that a signal never
    // costs the unit half a command. A real failure ends in -1 either way.
    int sent = 0;
    while (sent < length) {
        const ssize_t written = write(PortDescriptor, data + sent, static_cast<size_t>(length - sent));
        if (written > 0)
            sent += static_cast<int>(written);
        else if (written < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (sent < length) {
        ReportFailure("Error writing to Pan Tilt Unit, disabling\n");
        Disconnect();
        return -1;
    }
    return 0;
}

// After a time-out, the unit may still be answering the command that timed
// out; after an overlong line, its rest may still be arriving. Either ends
// with a line end: wait for it (until one reply time-out after the fault), so
// that it cannot answer the next command, then drop whatever else is pending.
// A unit that has never answered is owed nothing and gets the flush alone.
void Kirvane::DropStaleInput()
{
    InputIsStale = false;
    if (HeardFromUnit) {
        char scrap[256];
        while (WaitForInput(StaleInputDeadline)) {
            ssize_t length;
            do
                length = read(PortDescriptor, scrap, sizeof scrap);
            while (length < 0 && errno == EINTR);
            if (length <= 0 || scrap[length - 1] == '\n')
                break;
        }
    }
    DiscardPendingInput();
}

void Kirvane::DiscardPendingInput()
{
    if (PortDescriptor >= 0)
        tcflush(PortDescriptor, TCIFLUSH);
}

// True once a whole line (canonical mode) is waiting. False on time-out or
// hang-up. A signal resumes the wait with the time that is left.
bool Kirvane::WaitForInput(Deadline deadline)
{
    pollfd port{PortDescriptor, POLLIN, 0};
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Rounded up, so a wait never ends a fraction of a millisecond early.
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int ready = poll(&port, 1, leftMs > 0 ? static_cast<int>(leftMs) : 0);
        if (ready > 0)
            return (port.revents & POLLIN) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int Kirvane::ReadReplyLine()
{
    if (PortDescriptor < 0)
        return -1;
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs());
    if (!WaitForInput(deadline)) {
        MarkInputStale();  // a late reply must not answer the next command
        return -1;
    }
    ssize_t length;
    do
        length = read(PortDescriptor, ReplyBuffer, ReplyLimit);
    while (length < 0 && errno == EINTR);
    if (length <= 0)  // 0 bytes or EIO: the unit has hung up
        return -1;
    ReplyBuffer[length] = '\0';
    HeardFromUnit = true;
    if (length == ReplyLimit && ReplyBuffer[ReplyLimit - 1] != '\n')
        MarkInputStale();  // the rest of an overlong line is no reply
    return static_cast<int>(length);
}

void Kirvane::MarkInputStale()
{
    InputIsStale = true;
    StaleInputDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs());
}

bool Kirvane::ReadAcknowledgementByte(char& byte, Deadline deadline)
{
    if (PortDescriptor < 0 || !WaitForInput(deadline))
        return false;
    ssize_t length;
    do
        length = read(PortDescriptor, &byte, 1);
    while (length < 0 && errno == EINTR);
    if (length == 1)
        HeardFromUnit = true;
    return length == 1;  // 0 bytes means a hang-up, never "try again"
}

}  // namespace Kirvane
