// SPDX-License-Identifier: MIT
#include "presets.hpp"

#include "log.hpp"
#include "protocol.hpp"
#include "regular_file.hpp"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kirvaned {

using kirvane_tool::FileProblem;
using kirvane_tool::RegularFile;

namespace {

// Damaged entries named in a message; the rest are counted.
constexpr std::size_t NamedEntries = 5;

// Reads errno, so call it before any other call that may change it.
std::string Failed(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Creates each level in turn: "/var/lib/x" tries "/var/", "/var/lib/" and "/var/lib/x/". A level
// that exists is no failure. On false, errno tells why for Failed.
bool MakeDirectories(const std::string& directory)
{
    std::string partial;
    std::stringstream parts(directory);
    std::string part;
    if (!directory.empty() && directory[0] == '/')
        partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += part + "/";
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteAll(int descriptor, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from `done`; a signal's
        // interruption is retried, and a result of 0 counts as failure rather than looping
        // forever.
        const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Written piece by piece: an ordered JSON object finds each new key by a
// linear search, so building one would cost the square of the count.
std::string Text(const PresetStore::Positions& positions)
{
    std::string text = "{\"type\":\"presets\",\"presets\":{";
    bool first = true;
    for (const auto& [name, pair] : positions) {
        if (!first)
            text += ',';
        first = false;
        // The name is dumped as a JSON string, so quotes in it are escaped. One preset gives
        // {"type":"presets","presets":{"door":{"pan":0.5,"tilt":-0.1}}}.
        text += shapes::Dump(Json(name)) + ":{\"pan\":" + shapes::Dump(Json(pair.first)) +
                ",\"tilt\":" + shapes::Dump(Json(pair.second)) + "}";
    }
    return text + "}}\n";
}

// UTC without colons, as in 20261221T184000Z, for use in a file name.
std::string TimeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    return stamp;
}

// Moves `path` to a name of its own beside it, never replacing a file: a
// hard link fails rather than overwrite, then the old name goes.
bool SetAside(const std::string& path, std::string& aside, std::string& error)
{
    const std::string base = path + ".damaged-" + TimeStamp();
    for (int attempt = 1;; ++attempt) {
        // A second file set aside within the same second gets "-2", the next "-3". On failure
        // `aside` holds the last name tried, which Load puts in its message.
        aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (link(path.c_str(), aside.c_str()) == 0)
            break;
        // Only a taken name is worth another try; any other error would come back each time.
        if (errno != EEXIST || attempt == 1000) {
            error = std::strerror(errno);
            return false;
        }
    }
    if (unlink(path.c_str()) != 0) {
        error = Failed("copied, but cannot remove", path);
        return false;
    }
    return true;
}

}  // namespace

// Empty means no objection. A directory that cannot be examined gives empty too: Save has created
// it by then, and its open reports what is wrong.
std::string UnsafeStateDirectory(const std::string& directory)
{
    struct stat status {};
    if (stat(directory.c_str(), &status) != 0)
        return {};
    if (!S_ISDIR(status.st_mode))
        return "the state directory " + directory + " is not a directory (give --state-dir DIR)";
    // The sticky bit makes no difference: mode 1777, as /tmp has, is refused.
    if ((status.st_mode & S_IWOTH) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return "refusing the state directory " + directory + " (mode " + mode +
               "): others may write in it and plant the files kirvaned writes; chmod o-w " + directory +
               " or give --state-dir DIR";
    }
    return {};
}

// Writes presets on a thread of its own, so that callers do not wait for the disk. Queue leaves
// the whole set in `pending` and wakes Run, which takes it, saves it and answers the callbacks.
// The thread holds `this`, so a Writer must stay where it was built; the store keeps it behind a
// pointer and can still be moved.
struct PresetStore::Writer {
    Writer(std::string directory, std::string path) : directory(std::move(directory)), path(std::move(path))
    {
        // Started in the body, when all the fields the thread uses are built.
        thread = std::thread([this] { Run(); });
    }

    // Blocks until a set still pending has been written, since Run leaves only when nothing is
    // pending.
    ~Writer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock, or Run could test its condition just before and then sleep
            // through the wake-up.
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Only the latest set is written: changes that came while a write was
    // under way go out together in the next one.
    void Queue(const Positions& positions, Saved saved)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Replaces a set not yet taken, while callbacks pile up: three changes during one
            // write lead to one more write, and all three callbacks get its result.
            pending = positions;
            if (saved)
                waiting.push_back(std::move(saved));
        }
        wake.notify_all();
    }

    void Run()
    {
        for (;;) {
            Positions positions;
            std::vector<Saved> answers;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return pending || stopping; });
                // Awake with nothing pending means stopping. Testing `pending` rather than
                // `stopping` is what gets the last changes written at shutdown.
                if (!pending)
                    return;
                // Set and callbacks are taken under one lock, so each callback is answered by a
                // write that holds its change or a later one. The lock is released before Save,
                // and Queue does not wait for the disk.
                positions = std::move(*pending);
                pending.reset();
                answers.swap(waiting);
            }
            const std::string error = Save(positions);
            if (!error.empty())
                Log(Level::Error, "presets not saved: " + error);
            // Callbacks run on this thread without the lock, so one may queue another change.
            for (const auto& saved : answers)
                saved(error);
        }
    }

    // Returns the error, or empty when saved. The text goes to a temporary file that then takes
    // the store's name, so a failure on the way leaves the old file as it was.
    std::string Save(const Positions& positions) const
    {
        if (!MakeDirectories(directory))
            return Failed("cannot create", directory);
        // Asked at each save, since the directory's mode may change while the daemon runs.
        const std::string unsafe = UnsafeStateDirectory(directory);
        if (!unsafe.empty())
            return unsafe;
        const std::string text = Text(positions);
        const std::string temporary = path + ".tmp";
        // Never written through a name that is already there: whatever it
        // is (one left by a crash, a link planted to a file of ours) goes.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int descriptor = open(temporary.c_str(), flags, 0644);
        // One retry only: if the name is taken again after the unlink, the save fails.
        if (descriptor < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0)
            descriptor = open(temporary.c_str(), flags, 0644);
        if (descriptor < 0)
            return Failed("cannot write", temporary);
        // The data must be on disk before the rename, or a crash could leave the store's name on
        // an empty or partial file.
        const bool written = WriteAll(descriptor, text) && fsync(descriptor) == 0;
        // close may change errno, and the message needs the one from the write or fsync.
        const int savedErrno = errno;
        close(descriptor);
        if (!written) {
            errno = savedErrno;
            const std::string error = Failed("cannot write", temporary);
            unlink(temporary.c_str());
            return error;
        }
        // rename replaces the file in one step, so a reader sees the old set or the new one. Both
        // names are in one directory, hence on one file system.
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            const std::string error = Failed("cannot replace", path);
            unlink(temporary.c_str());
            return error;
        }
        // The rename itself is durable only once the directory is.
        const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // If the directory cannot be opened the save still counts, as the new file is already in
        // place.
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
        return {};
    }

    const std::string directory;
    const std::string path;
    // Guards pending, waiting and stopping; directory and path are const and read without it.
    std::mutex mutex;
    std::condition_variable wake;
    // No value means nothing to write. An empty set is a value: it must be written when the last
    // preset is removed.
    std::optional<Positions> pending;
    std::vector<Saved> waiting;
    bool stopping = false;
    std::thread thread;
};

PresetStore::PresetStore(std::string directory, const std::string& unit)
    : writer_(std::make_unique<Writer>(directory, directory + "/presets-" + unit + ".json"))
{
}

// Defaulted here, where Writer is a complete type, as the unique_ptr needs for its deletion. A
// store moved from has no writer, so its methods must not be called.
PresetStore::PresetStore(PresetStore&&) noexcept = default;

PresetStore::~PresetStore() = default;

const std::string& PresetStore::Path() const
{
    return writer_->path;
}

// True when the file was missing or was read without loss. False comes with a message, yet the
// store can still be used with whatever was kept, and only blocked_ tells that saving is off.
bool PresetStore::Load(std::string& message)
{
    const std::string& path = writer_->path;
    positions_.clear();
    blocked_.clear();
    // A temporary file left by a crash mid-write never became the store.
    unlink((path + ".tmp").c_str());
    RegularFile file;
    std::string problem;
    if (!kirvane_tool::ReadRegularFile(path, false, SIZE_MAX, file)) {
        if (file.problem == FileProblem::Missing)
            return true;
        problem = file.problem == FileProblem::Link         ? "is a symbolic link"
                  : file.problem == FileProblem::NotRegular ? "is not a regular file"
                                                            : std::strerror(file.error);
        // Only an unreadable file ends here, and it is left in place. A link or something that is
        // not a regular file goes on to be set aside.
        if (file.problem == FileProblem::Unreadable) {
            // Saving would replace what could not be read.
            message = "cannot read " + path + ": " + problem + "; presets are not saved until it can be read";
            blocked_ = "presets are not saved: " + path + " could not be read at start (" + problem + ")";
            return false;
        }
    }
    std::vector<std::string> damaged;
    if (problem.empty()) {
        // The false makes a parse error give a discarded value instead of an exception; it is no
        // object, so the test below catches it.
        const auto document = nlohmann::json::parse(file.text, nullptr, false);
        if (!document.is_object() || !document.contains("presets") || !document["presets"].is_object())
            problem = "is not a presets file";
        else
            for (const auto& [name, pair] : document["presets"].items()) {
                // The order matters: [] on a const object needs the key to be there, so contains
                // comes first. A bad entry is skipped by itself and the rest are kept.
                if (!ValidPresetName(name) || !pair.is_object() || !pair.contains("pan") || !pair.contains("tilt") ||
                    !pair["pan"].is_number() || !pair["tilt"].is_number()) {
                    damaged.push_back(name);
                    continue;
                }
                positions_[name] = {pair["pan"].get<double>(), pair["tilt"].get<double>()};
            }
    }
    // More than a unit keeps (a file from before the limit, or edited by
    // hand): the first by name stay, the file as it was is kept aside.
    const std::size_t valid = positions_.size();
    while (positions_.size() > MaxPresets)
        positions_.erase(std::prev(positions_.end()));
    // Any loss, of damaged entries or of those over the limit, leads on to setting the file aside
    // before a save could replace it.
    if (problem.empty() && damaged.empty() && valid == positions_.size())
        return true;
    if (problem.empty()) {
        message = path + " has ";
        if (!damaged.empty()) {
            message +=
                std::to_string(damaged.size()) + " damaged " + (damaged.size() == 1 ? "entry" : "entries") + " (";
            for (std::size_t i = 0; i < damaged.size() && i < NamedEntries; ++i)
                message += (i == 0 ? "\"" : ", \"") + Printable(damaged[i], 64) + "\"";
            message += damaged.size() > NamedEntries ? ", ...)" : ")";
        }
        if (valid > positions_.size())
            message += std::string(damaged.empty() ? "" : " and ") + std::to_string(valid) + " presets, over the " +
                       std::to_string(MaxPresets) + " a unit keeps";
        message += "; kept " + std::string(valid > positions_.size() ? "the first " : "the other ") +
                   std::to_string(positions_.size()) + ", and the file as it was";
    } else {
        message = path + " " + problem + "; starting with no presets, and the file as it was";
    }
    std::string aside;
    std::string error;
    if (!SetAside(path, aside, error)) {
        message +=
            " could not be set aside as " + aside + " (" + error + "): presets are not saved until it is moved away";
        // Saving would now overwrite the only copy of the damaged file, so Set and Remove refuse
        // until a restart.
        blocked_ = "presets are not saved: " + path +
                   " is damaged and could not be set aside; move it away "
                   "and restart kirvaned";
        return false;
    }
    message += " is kept as " + aside;
    // The store's name is free now, so what was kept is written at once; otherwise a restart
    // before the next change would find no file and start empty. With nothing kept, a missing file
    // says the same.
    if (!positions_.empty())
        writer_->Queue(positions_, nullptr);
    return false;
}

bool PresetStore::Writable(std::string& code, std::string& message) const
{
    if (blocked_.empty())
        return true;
    code = "failed";
    message = blocked_;
    return false;
}

// True means changed in memory and queued; whether it reached the disk is told later through
// `saved`, on the writer's thread. The name is not checked here, and Load drops one that
// ValidPresetName refuses, so callers must pass a valid name.
bool PresetStore::Set(const std::string& name, double pan, double tilt, Saved saved, std::string& code,
                      std::string& message)
{
    if (!Writable(code, message))
        return false;
    // At the limit an existing name can still be saved over, as the count does not grow.
    if (positions_.count(name) == 0 && positions_.size() >= MaxPresets) {
        code = "too_many";
        message = "a unit keeps at most " + std::to_string(MaxPresets) +
                  " presets: delete one, or save over an existing name";
        return false;
    }
    positions_[name] = {pan, tilt};
    writer_->Queue(positions_, std::move(saved));
    return true;
}

// False with an empty code means there is no such preset; false with "failed" means saving is
// blocked. The name is looked up first, so a missing one is reported as missing even while
// blocked.
bool PresetStore::Remove(const std::string& name, Saved saved, std::string& code, std::string& message)
{
    code.clear();
    if (positions_.count(name) == 0)
        return false;
    if (!Writable(code, message))
        return false;
    positions_.erase(name);
    writer_->Queue(positions_, std::move(saved));
    return true;
}

}  // namespace kirvaned
