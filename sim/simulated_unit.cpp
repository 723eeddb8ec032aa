// SPDX-License-Identifier: MIT
#include "simulated_unit.hpp"

#include "pseudo_terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kirvane_sim {
namespace {

// Plays a pan-tilt unit at the master end of a pseudo-terminal. A thread runs Serve, which cuts
// the incoming bytes into commands for Handle; Handle gets the reply from Answer or Reset, applies
// the faults that are due and sends it through Send and Emit, which add wire time and latency.
// Other threads ask for the head's state, and mutex_ guards the axes, the mode and the faults
// between them. Nothing moves the axes in the background: Advance brings them up to the present
// when they are asked for.
double Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Termios calls on the master act on the slave, so this is the speed the controller chose. A speed
// not in the table, such as 57600, gives 0, which callers take as no pacing.
int LineRate(int master)
{
    static const struct {
        speed_t code;
        int rate;
    } rates[] = {{B50, 50},     {B75, 75},     {B110, 110},   {B134, 134},     {B150, 150},
                 {B200, 200},   {B300, 300},   {B600, 600},   {B1200, 1200},   {B1800, 1800},
                 {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}};
    termios line{};
    tcgetattr(master, &line);
    for (const auto& entry : rates)
        if (entry.code == cfgetospeed(&line))
            return entry.rate;
    return 0;
}

// Takes a whole decimal number that fits 32 bits and leaves `steps` alone otherwise: \"-12\"
// passes, \"12x\" does not.
bool ParseSteps(const std::string& text, std::int32_t& steps)
{
    // strtol would read an empty text as 0 and stop at its end, which looks like success.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    steps = static_cast<std::int32_t>(value);
    return true;
}

// Keeps each exchange on one line of the log, with its line ends still visible.
std::string Printable(const std::string& text)
{
    std::string shown;
    for (char c : text) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    return shown;
}

}  // namespace

SimulatedUnit::SimulatedUnit(Settings settings) : settings_(std::move(settings))
{
    pan_.limits = settings_.pan;
    tilt_.limits = settings_.tilt;
    echo_ = settings_.longFormAtStart;
    terse_ = !settings_.longFormAtStart;
    PseudoTerminal terminal = OpenPseudoTerminal();
    master_ = terminal.master;
    path_ = std::move(terminal.path);
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        // There is no thread yet, so Stop, which joins one, would not do.
        Close();
        throw std::runtime_error("cannot make a pipe");
    }
    // Packet mode, with the line marked for external processing: every
    // change of the line's settings (a controller setting it up, or
    // restoring it as it leaves) reaches the unit as a packet, so that each
    // of many quick sessions is seen.
    int packets = 1;
    termios line{};
    if (ioctl(master_, TIOCPKT, &packets) == 0 && tcgetattr(master_, &line) == 0) {
        // The flag also tells Serve who is at work: a controller's own settings lack it, while
        // restoring the settings found on opening brings it back.
        line.c_lflag |= EXTPROC;
        tcsetattr(master_, TCSANOW, &line);
    }
    // Set before the thread starts, because the first Advance measures from it.
    lastAdvance_ = Now();
    thread_ = std::thread([this] { Serve(); });
    // The link appears only once the unit serves: a script may wait for it.
    if (!settings_.linkPath.empty()) {
        try {
            MakeLink();
        } catch (...) {
            // No destructor runs for a constructor that throws, and a std::thread destroyed before
            // it is joined ends the program.
            Stop();
            throw;
        }
    }
}

// Only a link that nothing serves any more is replaced: never a file, and
// never another live unit's link.
void SimulatedUnit::MakeLink()
{
    const std::string& link = settings_.linkPath;
    // The second try follows the removal of a dead link. If the name is taken again by then,
    // someone else is at work on it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (symlink(path_.c_str(), link.c_str()) == 0)
            return;
        // Saved because lstat may change errno.
        const int error = errno;
        struct stat found {};
        if (error != EEXIST || lstat(link.c_str(), &found) != 0) {
            throw std::runtime_error("cannot link " + link + ": " + std::strerror(error));
        }
        if (!S_ISLNK(found.st_mode)) {
            throw std::runtime_error("cannot link " + link +
                                     ": it exists and is not a link; remove it or choose another path");
        }
        // Unlike lstat, stat follows the link. A terminal's path goes away with its master, so a
        // target that still exists counts as in use.
        if (stat(link.c_str(), &found) == 0) {
            throw std::runtime_error("cannot link " + link + ": another simulated unit is serving it");
        }
        unlink(link.c_str());  // left behind by a unit that is gone
    }
    throw std::runtime_error("cannot link " + link + ": it keeps changing");
}

void SimulatedUnit::Close()
{
    if (master_ >= 0)
        close(master_);
    // -1 marks a descriptor as closed. A hang-up fault may have closed the master already, and its
    // number may since belong to something else.
    master_ = -1;
    for (int& end : stopPipe_) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}

void SimulatedUnit::Stop()
{
    // The byte wakes Serve from its wait and stays unread, so a later wait sees it too. The join
    // comes before Close because the thread uses these descriptors until it ends; a reset or a
    // delayed reply under way is waited for.
    const char byte = 0;
    (void)!write(stopPipe_[1], &byte, 1);
    thread_.join();
    Close();
}

SimulatedUnit::~SimulatedUnit()
{
    Stop();
    // Only while it is still this unit's own link.
    char target[256] = {};
    // readlink writes no terminator; the byte held back keeps the zero that `target` starts with.
    if (!settings_.linkPath.empty() && readlink(settings_.linkPath.c_str(), target, sizeof target - 1) > 0 &&
        path_ == target)
        unlink(settings_.linkPath.c_str());
}

// True once the unit has stopped serving or, if asked, a controller that sent something has left;
// false when the time is up. A negative timeout sets no limit, and 0 looks once without sleeping.
bool SimulatedUnit::Wait(bool untilPeerGone, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (serving_ && !(untilPeerGone && peerGone_)) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Handle copies the faults as it takes a command, so most changes count from the next one. Pacing
// and a stalled axis are read afresh and can change within a reply.
void SimulatedUnit::SetFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.faults = faults;
}

bool SimulatedUnit::VelocityMode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return velocityMode_;
}

std::int32_t SimulatedUnit::Position(char axis)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Advance();
    // 't' means tilt and anything else pan. The fraction of a step is dropped towards zero.
    return static_cast<std::int32_t>((axis == 't' ? tilt_ : pan_).position);
}

HeadAngles SimulatedUnit::Angles()
{
    // One lock for both axes, so that the pair belongs to one moment. Steps become degrees through
    // arc-seconds: 1000 steps of 180 arc-seconds are 50 degrees.
    std::lock_guard<std::mutex> lock(mutex_);
    Advance();
    return HeadAngles{pan_.position * pan_.limits.resolutionArcSeconds / 3600.0,
                      tilt_.position * tilt_.limits.resolutionArcSeconds / 3600.0};
}

void SimulatedUnit::Serve()
{
    // Signals belong to the host program's own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    // Set by the first data, so that a controller which opened the line but sent nothing does not
    // count as gone.
    bool heardPeer = false;
    bool inSession = false;
    bool leaving = false;  // a controller restored the line: it is on its way out
    std::string command;
    size_t cutShort = 0;  // bytes of an overlong command dropped so far
    while (serving_) {
        const int outputDue = HeldOutputDueInMs();
        const int logDue = LogDueInMs();
        // -1 means nothing is due, so it must not win the minimum: 12 and -1 give 12, and two
        // times -1 waits without limit.
        const int wait = outputDue < 0 ? logDue : logDue < 0 ? outputDue : std::min(outputDue, logDue);
        const MasterEvent event = WaitOnMaster(master_, stopPipe_[0], wait);
        if (event == MasterEvent::Stopped)
            break;
        if (event == MasterEvent::TimedOut) {
            ReleaseHeldOutput(false);
            if (LogDueInMs() == 0)
                FlushLog();
            continue;
        }
        // One status byte and up to 512 bytes of data.
        char packet[513];
        // An absent controller and a failed read share the branch below. After a failed read it
        // pauses a millisecond on the stop pipe, as the loop would otherwise spin.
        ssize_t length = event == MasterEvent::Readable ? read(master_, packet, sizeof packet) : -1;
        if (length <= 0) {
            // No slave open (not yet, or no longer): in packet mode the
            // master is readable then, and reading fails.
            if (event == MasterEvent::Readable)
                WaitOnMaster(-1, stopPipe_[0], 1);
            if (heardPeer && !peerGone_)
                peerGone_ = true;
            if (inSession)
                LogEvent("controller left");
            inSession = false;
            leaving = false;
            continue;
        }
        if (packet[0] != TIOCPKT_DATA) {
            // The line's settings changed: a controller set it up, or
            // restored what it found as it left.
            termios line{};
            if ((packet[0] & TIOCPKT_IOCTL) != 0 && tcgetattr(master_, &line) == 0) {
                const bool setUp = (line.c_lflag & EXTPROC) == 0;
                // A new setup can arrive while a session is still open, so the log closes that one
                // first.
                if (inSession)
                    LogEvent("controller left");
                inSession = setUp;
                // Data may still follow the settings restored on leaving
                // (the status comes first): it is the leaving session's.
                leaving = !setUp;
                if (setUp)
                    LogEvent("controller connected");
            }
            continue;
        }
        const char* bytes = packet + 1;
        --length;
        // A controller that leaves the line's settings as they are makes itself known only by its
        // data.
        if (!inSession && !leaving) {
            LogEvent("controller connected");
            inSession = true;
        }
        heardPeer = true;
        peerGone_ = false;
        bytesReceived_ += length;
        const int rate = Paced() ? LineRate(master_) : 0;
        // With pacing, each byte arrives a byte's wire time after the one
        // before it (or after it was read, when the line was idle).
        inputClock_ = std::max(inputClock_, Now());
        for (ssize_t i = 0; i < length && serving_; ++i) {
            // A byte takes ten bits on the wire, with its start and stop bit: about 1.04 ms at
            // 9600 baud.
            if (rate > 0)
                inputClock_ += 10.0 / rate;
            const char byte = bytes[i];
            // Each of these three ends a command. \"r\\r\\n\" therefore gives 'r' and then an
            // empty command, which Handle ignores.
            if (byte != ' ' && byte != '\r' && byte != '\n') {
                // Bytes over the limit are only counted, so an endless command cannot use up
                // memory; what was kept is still handled.
                if (command.size() < MaxCommandLength)
                    command += byte;
                else
                    ++cutShort;
                continue;
            }
            // One sleep at the end of the command is enough, since nothing happens until it is
            // complete.
            if (rate > 0)
                SleepUntil(inputClock_);
            if (cutShort > 0)
                LogEvent("a command of " + std::to_string(command.size() + cutShort) +
                         " bytes, cut short to its first " + std::to_string(MaxCommandLength) + ": '" +
                         command.substr(0, 40) + "...'");
            Handle(command);
            command.clear();
            cutShort = 0;
            // Handling may outlast the bytes' wire time; the next command is then timed from now,
            // not from the past.
            inputClock_ = std::max(inputClock_, Now());
        }
    }
    // Lets Wait return, whichever way the loop ended. The last run of equal exchanges may still be
    // unwritten, hence the flush.
    serving_ = false;
    FlushLog();
}

bool SimulatedUnit::Paced()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.faults.pace;
}

// Waits until `when`, releasing held output that falls due meanwhile.
void SimulatedUnit::SleepUntil(double when)
{
    for (double now = Now(); now < when; now = Now()) {
        // Sleeps only as far as the next release, then comes round for the rest, so held bytes do
        // not wait for a slower pacing clock.
        double until = when;
        if (!heldOutput_.empty())
            until = std::min(until, heldOutputDue_);
        if (until > now)
            std::this_thread::sleep_for(std::chrono::duration<double>(until - now));
        ReleaseHeldOutput(false);
    }
}

// What a USB-serial adapter's latency timer does: bytes from the unit wait
// until the timer, started by the first of them, runs out, then go together.
void SimulatedUnit::Emit(const char* bytes, size_t length)
{
    bytesSent_ += static_cast<std::int64_t>(length);
    if (settings_.latencyMs <= 0) {
        (void)!write(master_, bytes, length);
        return;
    }
    // Later bytes do not restart the timer: with a latency of 16 ms, bytes at 0 and 10 ms both go
    // at 16.
    if (heldOutput_.empty())
        heldOutputDue_ = Now() + settings_.latencyMs / 1000.0;
    heldOutput_.append(bytes, length);
    ReleaseHeldOutput(false);
}

void SimulatedUnit::ReleaseHeldOutput(bool now)
{
    // `now` overrides the timer. After a hang-up fault there is no master left to write to.
    if (heldOutput_.empty() || (!now && Now() < heldOutputDue_) || master_ < 0)
        return;
    (void)!write(master_, heldOutput_.data(), heldOutput_.size());
    heldOutput_.clear();
}

int SimulatedUnit::HeldOutputDueInMs()
{
    if (heldOutput_.empty())
        return -1;
    const double left = heldOutputDue_ - Now();
    // Rounded up, so that 0.3 ms left waits 1; rounding down would give 0 and wake the loop again
    // and again before the time.
    return left > 0 ? static_cast<int>(std::ceil(left * 1000.0)) : 0;
}

bool SimulatedUnit::ReplyFaultDue(const Faults& faults)
{
    const bool any = faults.silent || faults.delayMs > 0 || faults.refuseAll || faults.garbage || faults.overlong;
    // With faultEvery at 3, commands 3, 6 and 9 are hit; 0 or less means every command. Handle
    // must have counted the command before it asks.
    return any && commandsServed_ % (faults.faultEvery > 0 ? faults.faultEvery : 1) == 0;
}

void SimulatedUnit::Handle(const std::string& command)
{
    if (command.empty())
        return;
    Faults faults;
    {
        // Working from a copy leaves the mutex free during the delays below, so other threads can
        // still read the head's angles.
        std::lock_guard<std::mutex> lock(mutex_);
        faults = settings_.faults;
    }
    const std::int64_t served = ++commandsServed_;
    // With hangUpAfter at 2, this way answers two commands and hangs up on the third; the other
    // way, at the end, hangs up right after the second reply.
    if (faults.hangUpAfter >= 0 && faults.hangUpMidExchange && served > faults.hangUpAfter) {
        LogEvent("fault: hang-up before the reply to '" + command + "'");
        close(master_);
        master_ = -1;
        serving_ = false;
        return;
    }

    const bool faulty = ReplyFaultDue(faults);
    std::string reply;
    // A refused command is not carried out. The other reply faults change only what is sent: the
    // command has already taken effect.
    if (faulty && faults.refuseAll) {
        reply = "! refused\n";
    } else if (command == "r") {
        // Called without the lock, which Reset takes itself after its long sleeps. On false the
        // reply stays empty, and the acknowledgement ends where Reset left it.
        if (Reset(faults))
            reply = "!P!P* Reset complete\n";
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = Answer(command);
    }
    if (faulty) {
        ++faultsInjected_;
        std::string applied;
        for (const auto& [on, name] : {std::pair<bool, std::string>{faults.refuseAll, "refused"},
                                       {faults.garbage, "noise for a reply"},
                                       {faults.overlong, "an overlong reply"},
                                       {faults.delayMs > 0, "the reply " + std::to_string(faults.delayMs) + " ms late"},
                                       {faults.silent, "no reply"}})
            if (on)
                applied += (applied.empty() ? "" : ", ") + name;
        LogEvent("fault: " + applied + " to '" + command + "'");
        if (faults.garbage) {
            reply.clear();
            // 5 to 44 characters, drawn from a generator that repeats the same noise from the same
            // start.
            const int length = 5 + static_cast<int>(noise_ % 40);
            for (int i = 0; i < length; ++i) {
                noise_ = noise_ * 1103515245u + 12345u;
                // Gives '!' to '~', so the noise holds no space or line end; a leading '*' is
                // replaced because it would look like an acknowledgement.
                const char c = static_cast<char>(0x21 + (noise_ >> 16) % 94);
                reply += (i == 0 && c == '*') ? '#' : c;
            }
            reply += '\n';
        }
        // Goes in before the line end, so the reply stays one line: \"*\" becomes \"*\" and 1000
        // '='.
        if (faults.overlong && !reply.empty())
            reply.insert(reply.size() - 1, std::string(1000, '='));
        if (faults.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMs));
        if (faults.silent)
            reply.clear();
    }
    // Looked at after the command has run, so \"ed\" is no longer echoed and \"ee\" already is.
    if (echo_)
        reply = command + " " + reply;
    Send(reply);
    LogExchange(command, reply);
    if (faults.hangUpAfter >= 0 && !faults.hangUpMidExchange && served >= faults.hangUpAfter) {
        // A hang-up discards what the slave has not read yet: let the reply land.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ReleaseHeldOutput(true);
        LogEvent("fault: hang-up after the reply to '" + command + "'");
        close(master_);
        master_ = -1;
        serving_ = false;
    }
}

// Runs both axes to their stops and back to the middle, reporting each stop
// as the unit does; the caller sends the end of the acknowledgement. False
// when the unit is made to stop half-way.
bool SimulatedUnit::Reset(const Faults& faults)
{
    // The second sleep takes the rest, so an odd time is not cut: 5 ms become 2 and 3.
    const int halfMs = settings_.resetMs / 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(halfMs));
    if (faults.wrongResetAcknowledgement)
        LogEvent("fault: a wrong reset acknowledgement to 'r'");
    Send(faults.wrongResetAcknowledgement ? "!T!X" : "!T!T");
    if (faults.resetAcknowledgementStopsHalfWay) {
        LogEvent("fault: the reset acknowledgement stops half-way");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.resetMs - halfMs));
    if (faults.wrongResetAcknowledgement)
        return true;  // a failed reset leaves the unit as it was
    // Locked only now, so the axes can be read during the sleeps; they show the old motion until
    // they jump to 0 here.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Axis* axis : {&pan_, &tilt_}) {
        axis->position = 0;
        axis->target = 0;
        axis->velocity = 0;
    }
    // From now on AnswerAxis reports the real limits, even with implausibleUntilReset.
    wasReset_ = true;
    lastAdvance_ = Now();
    return true;
}

std::string SimulatedUnit::Answer(const std::string& command)
{
    // The caller holds mutex_. Moving first means that a question gets the present position, and
    // that a new speed or target does not count for time already past.
    Advance();
    // Reads terse_ when called, so \"ft\" is itself answered briefly and \"fv\" in full.
    auto ok = [this](const char* sentence) {
        return terse_ ? std::string("*\n") : "* " + std::string(sentence) + "\n";
    };
    if (command == "ft") {
        terse_ = true;
        return ok("Terse feedback");
    }
    if (command == "fv") {
        terse_ = false;
        return ok("Verbose feedback");
    }
    if (command == "ed") {
        echo_ = false;
        return ok("Echo disabled");
    }
    if (command == "ee") {
        echo_ = true;
        return ok("Echo enabled");
    }
    if (command == "c")
        return terse_ ? (velocityMode_ ? "* p\n" : "* i\n")
                      : (velocityMode_ ? "* pure velocity control mode\n" : "* immediate position control mode\n");
    if (command == "ci" || command == "cv") {
        const bool velocity = command == "cv";
        // Only a real change stops the axes. Position mode would otherwise set off for a target
        // from before the velocity commands; naming the current mode again leaves a move under
        // way.
        if (velocity != velocityMode_) {
            for (Axis* axis : {&pan_, &tilt_}) {
                axis->velocity = 0;
                axis->target = static_cast<std::int32_t>(axis->position);
            }
        }
        velocityMode_ = velocity;
        return ok(velocity ? "Velocity control mode" : "Immediate position control mode");
    }
    // The rest goes on without the axis letter: \"pp-500\" arrives as \"p-500\" and \"pp\" as
    // \"p\". The command is not empty here, as Handle has returned for those.
    if (command[0] == 'p')
        return AnswerAxis(pan_, "Pan", command.substr(1));
    if (command[0] == 't')
        return AnswerAxis(tilt_, "Tilt", command.substr(1));
    return "! Illegal command\n";
}

std::string SimulatedUnit::AnswerAxis(Axis& axis, const char* name, const std::string& rest)
{
    auto value = [this, name](const char* what, const std::string& number) {
        return terse_ ? "* " + number + "\n" : "* " + std::string(what) + " " + name + " is " + number + "\n";
    };
    const AxisSettings& limits = axis.limits;
    // Only the two position queries hide the limits; commands are still checked against the real
    // ones.
    const bool hideLimits = settings_.implausibleUntilReset && !wasReset_;
    // A letter alone asks for a value; a letter with a number, handled below, sets one.
    if (rest.size() == 1) {
        char number[64];
        switch (rest[0]) {
        case 'r':
            // The C way whatever the host's locale: a unit never writes a decimal comma.
            *std::to_chars(number, number + sizeof number - 1, limits.resolutionArcSeconds, std::chars_format::general,
                           10)
                 .ptr = '\0';
            return value("Resolution (arc-seconds per step) of", number);
        case 'n':
            return value("Minimum position of", std::to_string(hideLimits ? 0 : limits.minPosition));
        case 'x':
            return value("Maximum position of", std::to_string(hideLimits ? 0 : limits.maxPosition));
        case 'l':
            return value("Lowest speed of", std::to_string(limits.minSpeed));
        case 'u':
            return value("Highest speed of", std::to_string(limits.maxSpeed));
        case 'p':
            return value("Current position of", std::to_string(static_cast<std::int32_t>(axis.position)));
        case 's':
            // In velocity mode this is the signed speed now commanded, otherwise the speed used
            // for moves.
            return value("Current speed of", std::to_string(velocityMode_ ? axis.velocity : limits.speed));
        default:
            return "! Illegal command\n";
        }
    }
    std::int32_t steps = 0;
    if (rest.size() < 2 || !ParseSteps(rest.substr(1), steps))
        return "! Illegal command\n";
    if (rest[0] == 'p') {
        if (velocityMode_)
            return std::string("! ") + name + " position command refused in velocity mode\n";
        if (steps < limits.minPosition)
            return "! Minimum allowable " + std::string(name) + " position is " + std::to_string(limits.minPosition) +
                   "\n";
        if (steps > limits.maxPosition)
            return "! Maximum allowable " + std::string(name) + " position is " + std::to_string(limits.maxPosition) +
                   "\n";
        // Only the goal is set; later calls of Advance do the moving.
        axis.target = steps;
        // The stall shows in the log alone: the controller gets the usual acknowledgement. The
        // 0x20 turns the name's capital into the command's small letter.
        if ((&axis == &pan_ ? 'p' : 't') == settings_.faults.stalledAxis)
            LogEvent("fault: " + std::string(name) + " stalled: takes '" + std::string(1, name[0] | 0x20) + rest +
                     "' but will not move");
        return terse_ ? "*\n" : "* " + std::string(name) + " target position set\n";
    }
    if (rest[0] == 's') {
        // Widened first, because the lowest 32-bit value has no positive counterpart in 32 bits.
        const long long magnitude = std::llabs(static_cast<long long>(steps));
        // Zero lies below a positive minimum speed, but in velocity mode it is how an axis is
        // stopped.
        const bool stop = velocityMode_ && steps == 0;
        if (!stop && (magnitude < limits.minSpeed || magnitude > limits.maxSpeed))
            return "! " + std::string(name) + " speed must be between " + std::to_string(limits.minSpeed) + " and " +
                   std::to_string(limits.maxSpeed) + "\n";
        // The sign is a direction only in velocity mode. In position mode the target gives the
        // direction, so just the magnitude is kept.
        if (velocityMode_)
            axis.velocity = steps;
        else
            axis.limits.speed = static_cast<std::int32_t>(magnitude);
        return terse_ ? "*\n" : "* " + std::string(name) + " speed set\n";
    }
    return "! Illegal command\n";
}

// Moves both axes by the time since the last call; the caller must hold mutex_.
void SimulatedUnit::Advance()
{
    const double now = Now();
    const double elapsed = now - lastAdvance_;
    // Moved on even for a stalled axis, so that it does not leap ahead by the lost time when the
    // fault is lifted.
    lastAdvance_ = now;
    for (Axis* axis : {&pan_, &tilt_}) {
        if ((axis == &pan_ ? 'p' : 't') == settings_.faults.stalledAxis)
            continue;
        if (velocityMode_) {
            axis->position += axis->velocity * elapsed;
            // An axis that reaches a limit is put exactly on it and stays there until it gets a
            // new velocity.
            if (axis->position <= axis->limits.minPosition || axis->position >= axis->limits.maxPosition) {
                axis->position =
                    axis->position <= axis->limits.minPosition ? axis->limits.minPosition : axis->limits.maxPosition;
                axis->velocity = 0;
            }
            continue;
        }
        const double travel = axis->limits.speed * elapsed;
        const double left = axis->target - axis->position;
        // Lands on the target when the rest is within reach: at 1000 steps a second, 0.25 s allow
        // 250 steps, so 100 are finished and 400 leave 150.
        axis->position = std::fabs(left) <= travel ? axis->target : axis->position + std::copysign(travel, left);
    }
}

void SimulatedUnit::Send(const std::string& text)
{
    if (text.empty() || master_ < 0)
        return;
    bool pace;
    {
        // Held just for this read, because sending can sleep for long. Callers must not hold it
        // themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        pace = settings_.faults.pace;
    }
    const int rate = pace ? LineRate(master_) : 0;
    if (rate <= 0) {
        Emit(text.data(), text.size());
        return;
    }
    // Each byte leaves the unit once its wire time has passed.
    double clock = Now();
    for (char byte : text) {
        // Adding to a running time rather than sleeping a fixed span keeps late wake-ups from
        // piling up: 20 bytes at 9600 baud take 20.8 ms in all.
        clock += 10.0 / rate;
        SleepUntil(clock);
        Emit(&byte, 1);
    }
}

namespace {

std::string Stamp()
{
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    tm local;
    localtime_r(&wall.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    char micros[24];
    // Microseconds with their leading zeros: 4567000 ns become \".004567\".
    std::snprintf(micros, sizeof micros, ".%06ld", wall.tv_nsec / 1000);
    return std::string(stamp) + micros;
}

}  // namespace

// A run of the same command and reply (a head at rest being polled) is one
// line with its count, written when the run ends or each second while it lasts.
void SimulatedUnit::LogExchange(const std::string& command, const std::string& reply)
{
    if (settings_.log == nullptr)
        return;
    const std::string text = command + " -> " + (reply.empty() ? "(no reply)" : Printable(reply));
    // FlushLog keeps the text but sets the count to 0, so the same exchange after a flush starts a
    // new run with a stamp of its own.
    if (text == loggedRun_.text && loggedRun_.count > 0) {
        ++loggedRun_.count;
        if (Now() - loggedRun_.since >= 1.0)
            FlushLog();
        return;
    }
    // A different exchange ends the old run, which must be written before its record is
    // overwritten.
    FlushLog();
    loggedRun_ = {text, Stamp(), Now(), 1};
}

void SimulatedUnit::LogEvent(const std::string& text)
{
    if (settings_.log == nullptr)
        return;
    // Writes the pending run first, so that the log stays in order of time.
    FlushLog();
    std::fprintf(settings_.log, "%s -- %s\n", Stamp().c_str(), text.c_str());
    std::fflush(settings_.log);
}

void SimulatedUnit::FlushLog()
{
    if (settings_.log == nullptr || loggedRun_.count == 0)
        return;
    if (loggedRun_.count == 1)
        std::fprintf(settings_.log, "%s %s\n", loggedRun_.stamp.c_str(), loggedRun_.text.c_str());
    else
        std::fprintf(settings_.log, "%s %s (%ld times)\n", loggedRun_.stamp.c_str(), loggedRun_.text.c_str(),
                     loggedRun_.count);
    // Lets someone who follows the log see the line at once.
    std::fflush(settings_.log);
    loggedRun_.count = 0;
}

int SimulatedUnit::LogDueInMs()
{
    if (loggedRun_.count == 0)
        return -1;
    // A run that began 0.4 s ago is due in about 600 ms. Serve limits its wait by this, so a run
    // is written even if the controller falls silent.
    const double left = loggedRun_.since + 1.0 - Now();
    return left > 0 ? static_cast<int>(std::ceil(left * 1000.0)) : 0;
}

}  // namespace kirvane_sim
