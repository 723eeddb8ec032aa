// SPDX-License-Identifier: MIT
// A unit's named positions, in one file under the state directory that is
// replaced atomically (a temporary file, fsync, rename, fsync of the
// directory), so a crash or a power loss leaves the old file or the new one.
// The file is written by a thread of the store's own, so a save never holds
// up the unit's thread (its dead-man stop, its polls).
#ifndef KIRVANED_PRESETS_HPP
#define KIRVANED_PRESETS_HPP

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kirvaned {

// Why the daemon must not keep its state in `directory`, or empty. Others
// who may write there could plant the files it writes or reads; a directory
// that does not exist yet is fine (it is made with the daemon's umask).
std::string UnsafeStateDirectory(const std::string& directory);

class PresetStore {
public:
    using Positions = std::map<std::string, std::pair<double, double>>;  // radians, pan and tilt
    // Called on the store's writer thread once a file holding the change is
    // on disk (`error` empty) or its write failed (the change stays in
    // memory, and every later change writes the whole set again).
    using Saved = std::function<void(const std::string& error)>;
    static constexpr std::size_t MaxPresets = 1000;

    PresetStore(std::string directory, const std::string& unit);
    PresetStore(PresetStore&&) noexcept;
    PresetStore& operator=(PresetStore&&) = delete;
    // Writes what is still pending, then ends the writer.
    ~PresetStore();

    // Reads the file, keeping every valid entry (the first MaxPresets by
    // name); a missing one is an empty store. False, with what was kept and
    // what was set aside, when the file or some of its entries are damaged:
    // the file as it was is then kept under a name of its own (never
    // replacing an earlier one) and the kept entries written afresh.
    bool Load(std::string& message);
    const Positions& List() const { return positions_; }
    // The change is made at once and its write queued; false with a code
    // and a message when it is refused (then nothing changed, and `saved`
    // is never called).
    bool Set(const std::string& name, double pan, double tilt, Saved saved, std::string& code, std::string& message);
    // False with an empty `code` when there is no such preset.
    bool Remove(const std::string& name, Saved saved, std::string& code, std::string& message);
    const std::string& Path() const;

private:
    struct Writer;
    bool Writable(std::string& code, std::string& message) const;

    std::unique_ptr<Writer> writer_;
    Positions positions_;
    // Set when a damaged file could not be set aside: saving over it would
    // lose the only copy, so changes are refused.
    std::string blocked_;
};

}  // namespace kirvaned

#endif
