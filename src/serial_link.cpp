// SPDX-License-Identifier: MIT
// Serial link: the port descriptor, its line settings, and bounded I/O on it.
// Nothing else in the library touches the descriptor or a termios record.
#include "kirvane/kirvane.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

// Counts the commands in text sent to the unit: each ends with a blank.
int CountCommands(const char* data, int length)
{
    int commands = 0;
    for (int i = 1; i < length; ++i)
        commands += data[i] == ' ' && data[i - 1] != ' ';
    return commands;
}

bool IsEmptyLine(const char* line, ssize_t length)
{
    return (length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r' && line[1] == '\n');
}

// Bytes up to and including the first command's blank.
int FirstCommandBytes(const char* command, int length)
{
    for (int i = 1; i < length; ++i)
        if (command[i] == ' ')
            return i + 1;
    return length;
}

// Whether the unit's replies keep to the line's wire time, learnt from the
// first calibration pass that hears it. Only on a line that keeps to it is a
// line that comes too soon known to be an old one.
enum LinePacing : std::uint8_t { PacingUnknown, PacingUnknownSawEarly, PacingKept, PacingNotKept };

// The process this is, renewed in a child after fork: a controller opened
// by another process behaves as closed, so a child never interleaves its
// commands with its parent's on one line. One relaxed load per call, where
// getpid() would cost a system call.
std::atomic<pid_t> ThisProcess{0};

void NoteForkedChild()
{
    ThisProcess.store(getpid(), std::memory_order_relaxed);
}

pid_t CurrentProcess()
{
    static const bool watching = [] {
        ThisProcess.store(getpid(), std::memory_order_relaxed);
        return pthread_atfork(nullptr, nullptr, NoteForkedChild) == 0;
    }();
    (void)watching;
    return ThisProcess.load(std::memory_order_relaxed);
}

}  // namespace

const int* Kirvane::AcceptedBaudRates(int& count)
{
    static constexpr auto Rates = [] {
        std::array<int, std::size(AcceptedRates)> rates{};
        for (std::size_t i = 0; i < rates.size(); ++i)
            rates[i] = AcceptedRates[i].rate;
        return rates;
    }();
    count = static_cast<int>(Rates.size());
    return Rates.data();
}

bool Kirvane::IsAcceptedBaud(int rate)
{
    speed_t code = 0;
    return FindSpeedCode(rate, code);
}

Kirvane::Kirvane(const char* port, int rate) : Kirvane(port, rate, nullptr, nullptr) {}

Kirvane::Kirvane(const char* port, int rate, FailureSink sink, void* context) : Sink(sink), SinkContext(context)
{
    if (OpenPort(port, rate))
        StartUp();
}

// The one way the library reports a failure. Callers rely on the lines
// verbatim, so no prefix, level or errno text.
void Kirvane::Report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (Sink == nullptr) {
        std::vfprintf(stderr, format, arguments);
    } else {
        char line[PATH_MAX + 64];  // the longest line names a path
        std::vsnprintf(line, sizeof line, format, arguments);
        // Whatever the host's sink does, no exception may leave a call half
        // done, a constructor with its port open above all.
        try {
            Sink(SinkContext, line);
        } catch (...) {
        }
    }
    va_end(arguments);
}

bool Kirvane::IsOpen() const
{
    return PortDescriptor >= 0 && OwnerProcess == CurrentProcess();
}

Failure Kirvane::LastFailure() const
{
    return LastFailureCode;
}

int Kirvane::LastErrno() const
{
    return OpenErrno;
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
    LineRate = other.LineRate;
    OwnerProcess = other.OwnerProcess;
    RepliesOwed = other.RepliesOwed;
    OwedRepliesDeadline = other.OwedRepliesDeadline;
    HeardFromUnit = other.HeardFromUnit;
    PanApproach = other.PanApproach;
    TiltApproach = other.TiltApproach;
    Sink = other.Sink;
    SinkContext = other.SinkContext;
    LastFailureCode = other.LastFailureCode;
    LinePacing = other.LinePacing;
    OpenErrno = other.OpenErrno;
    other.PortDescriptor = -1;
}

// Milliseconds that `bytes` take on the wire at 10 bits a byte, rounded up.
int Kirvane::WireTimeMs(int bytes) const
{
    return LineRate > 0 ? (bytes * 10 * 1000 + LineRate - 1) / LineRate : 0;
}

bool Kirvane::OpenPort(const char* port, int rate)
{
    PanResolution = 1.0f;
    TiltResolution = 1.0f;
    PortDescriptor = -1;

    LastFailureCode = Failure::None;
    LinePacing = PacingUnknown;
    // Close-on-exec so that the host's child processes never hold the unit.
    int descriptor = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    OpenErrno = descriptor < 0 ? errno : 0;
    // Never 0, 1 or 2: a host that closed standard error would otherwise get
    // the port there, and every failure line would reach the unit as commands.
    if (descriptor >= 0 && descriptor <= STDERR_FILENO) {
        const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(descriptor);
        descriptor = moved;
    }
    // Only a terminal is a serial line: a mistyped path to a file must not be
    // written over, nor its text read as replies.
    if (descriptor < 0)
        LastFailureCode = Failure::CannotOpen;
    else if (tcgetattr(descriptor, &SavedPortSettings) != 0)
        LastFailureCode = Failure::NotATerminal;
    // An exclusive advisory lock, so that two programs cannot interleave
    // commands and replies on one unit; closing releases it.
    else if (flock(descriptor, LOCK_EX | LOCK_NB) != 0)
        LastFailureCode = Failure::Busy;
    if (LastFailureCode != Failure::None) {
        if (descriptor >= 0)
            close(descriptor);
        Report("Could not open serial device %s\n", port);
        return false;
    }
    PortDescriptor = descriptor;
    OwnerProcess = CurrentProcess();
    // Every other status flag is cleared. Non-blocking stays: every wait is a
    // poll with a deadline, and a write that cannot go out must not block.
    fcntl(PortDescriptor, F_SETFL, O_NONBLOCK);

    termios settings;
    std::memset(&settings, 0, sizeof settings);  // every control character disabled
    settings.c_cflag = CS8 | CLOCAL | CREAD;
    settings.c_iflag = IGNPAR;
    settings.c_oflag = 0;
    // Canonical input: one read yields at most one reply line.
    settings.c_lflag = ICANON;

    speed_t code = B0;
    if (!FindSpeedCode(rate, code) || cfsetispeed(&settings, code) != 0 || cfsetospeed(&settings, code) != 0) {
        Report("Failed to set serial baud rate: %d\n", rate);
        Disconnect();
        LastFailureCode = Failure::BadRate;
        return false;
    }
    tcflush(PortDescriptor, TCIFLUSH);
    tcsetattr(PortDescriptor, TCSANOW, &settings);

    LineRate = rate;
    return true;
}

void Kirvane::Disconnect()
{
    if (PortDescriptor < 0)
        return;
    // A child that inherited the controller (a fork whose exec failed) must
    // not put the old settings back on a line its parent is still using.
    if (getpid() == OwnerProcess)
        tcsetattr(PortDescriptor, TCSANOW, &SavedPortSettings);
    close(PortDescriptor);
    PortDescriptor = -1;
}

int Kirvane::Write(const char* data, int length)
{
    LastFailureCode = IsOpen() ? Failure::None : Failure::Closed;
    if (!IsOpen() || data == nullptr || length < 0)
        return -1;
    if (length == 0)
        length = static_cast<int>(std::strlen(data));
    if (!Send(data, length))
        return -1;
    // The unit answers each command; those replies must not answer the next
    // exchange's command.
    OweReplies(CountCommands(data, length), ReplyTimeoutMs());
    return 0;
}

Kirvane::Sent Kirvane::SendCommand(const char* command, int length)
{
    if (RepliesOwed > 0)
        WaitOutOwedReplies();
    DiscardPendingInput();  // no line that came before the command answers it
    const Sent sent{std::chrono::steady_clock::now(), FirstCommandBytes(command, length)};
    Send(command, length);
    return sent;
}

// All of it goes out, or the port closes: a signal that cuts a write short
// must not cost the unit half a command, and a line that stops taking bytes
// must not hold the caller for longer than a reply would.
bool Kirvane::Send(const char* data, int length)
{
    if (PortDescriptor < 0)
        return false;
    int sent = 0;
    Deadline deadline{};
    while (sent < length) {
        const ssize_t written = write(PortDescriptor, data + sent, static_cast<size_t>(length - sent));
        if (written > 0) {
            sent += static_cast<int>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN) {
            if (deadline == Deadline{})
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs());
            if (WaitForPort(POLLOUT, deadline) > 0)
                continue;
        }
        break;
    }
    if (sent < length) {
        Fail(Failure::Disconnected);
        Report("Error writing to Pan Tilt Unit, disabling\n");
        Disconnect();
        return false;
    }
    return true;
}

// For replies to commands sent in one write: when one does not come, the
// later ones are owed as well, so that a late one cannot pass for the next.
int Kirvane::ReadBatchReply(int& left, const Sent& sent)
{
    --left;
    const int length = ReadReplyLine(sent);
    if (length < 0 && left > 0) {
        OweReplies(left, LateReplyTimeouts * ReplyTimeoutMs());
        left = 0;
    }
    return length;
}

void Kirvane::OweReplies(int count, int timeoutMs)
{
    if (count <= 0 || !HeardFromUnit)
        return;  // a unit that is not answering is owed nothing
    RepliesOwed += count;
    OwedRepliesDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Reads and drops the lines owed to earlier commands, until they have all
// come or the deadline has passed. An owed reply that never comes marks the
// unit as not answering, so a silent unit is not waited on for every query.
void Kirvane::WaitOutOwedReplies()
{
    bool heard = false;
    char scrap[256];
    while (RepliesOwed > 0 && WaitForPort(POLLIN, OwedRepliesDeadline) > 0) {
        ssize_t length;
        do
            length = read(PortDescriptor, scrap, sizeof scrap);
        while (length < 0 && errno == EINTR);
        if (length <= 0)
            break;
        heard = true;
        if (scrap[length - 1] == '\n' && !IsEmptyLine(scrap, length))
            --RepliesOwed;
    }
    if (RepliesOwed > 0 && !heard)
        HeardFromUnit = false;
    RepliesOwed = 0;
}

void Kirvane::DiscardPendingInput()
{
    if (PortDescriptor >= 0)
        tcflush(PortDescriptor, TCIFLUSH);
}

// 1 once `event` is ready: POLLIN when a whole line (canonical mode) is
// waiting, POLLOUT when the line takes bytes again. 0 on time-out, once the
// deadline has passed however much input keeps coming; -1 on a hang-up. A
// signal resumes the wait with the time that is left.
int Kirvane::WaitForPort(short event, Deadline deadline)
{
    pollfd port{PortDescriptor, event, 0};
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // Rounded up, so a wait never ends a fraction of a millisecond early.
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (leftMs <= 0)
            return 0;
        const int ready = poll(&port, 1, static_cast<int>(leftMs));
        if (ready > 0)
            return (port.revents & event) != 0 ? 1 : -1;
        if (ready == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

int Kirvane::ReadReplyLine(const Sent& sent)
{
    if (PortDescriptor < 0) {
        Fail(Failure::Disconnected);  // a send failed and closed the port
        return -1;
    }
    const int timeoutMs = ReplyTimeoutMs();
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int ready = WaitForPort(POLLIN, deadline);
        if (ready == 0) {
            // The reply may still come: it must not answer the next command.
            OweReplies(1, LateReplyTimeouts * timeoutMs);
            Fail(Failure::NoReply);
            return -1;
        }
        ssize_t length = -1;
        if (ready > 0) {
            do
                length = read(PortDescriptor, ReplyBuffer, ReplyLimit);
            while (length < 0 && errno == EINTR);
        }
        if (length <= 0) {  // a hang-up, 0 bytes or EIO: the unit is gone
            Fail(Failure::Disconnected);
            return -1;
        }
        ReplyBuffer[length] = '\0';
        HeardFromUnit = true;
        if (IsEmptyLine(ReplyBuffer, length))
            continue;  // no reply is empty: a stray line end, and the reply is still to come
        if (ArrivedTooSoon(sent, static_cast<int>(length)))
            continue;  // already on its way when the command went out: the reply is still to come
        if (length == ReplyLimit && ReplyBuffer[ReplyLimit - 1] != '\n')
            OweReplies(1, timeoutMs);  // the rest of an overlong line is no reply
        return static_cast<int>(length);
    }
}

// A reply cannot be back sooner than its command and its own bytes take on
// the wire (10 bits a byte), and an adapter only adds delay. A line that
// comes sooner was sent before the command arrived (a status line, a reply
// repeated, or the late half of an earlier answer); taking it would answer
// every later command with its predecessor's reply. Nine tenths of the wire
// time leave room for a line that runs a little fast.
bool Kirvane::ArrivedTooSoon(const Sent& sent, int replyBytes)
{
    if (LinePacing == PacingNotKept || LinePacing == PacingUnknownSawEarly || LineRate <= 0)
        return false;
    const long long bits = 10LL * (sent.firstCommandBytes + replyBytes);
    const auto earliest = sent.at + std::chrono::microseconds(bits * 900000LL / LineRate);
    if (std::chrono::steady_clock::now() >= earliest)
        return false;
    if (LinePacing == PacingUnknown) {
        LinePacing = PacingUnknownSawEarly;
        return false;
    }
    return true;
}

// After a calibration pass that heard the unit: replies that all kept to the
// wire time come over a real line (or one paced like it), and from now on a
// line that comes too soon is dropped. A line that answers sooner (a
// pseudo-terminal, a network bridge) never drops one.
void Kirvane::ConcludeLinePacing()
{
    if (LinePacing == PacingUnknown)
        LinePacing = PacingKept;
    else if (LinePacing == PacingUnknownSawEarly)
        LinePacing = PacingNotKept;
}

bool Kirvane::ReadAcknowledgementByte(char& byte, Deadline deadline)
{
    if (PortDescriptor < 0 || WaitForPort(POLLIN, deadline) <= 0)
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
