// A unit's named positions, in one file under the state directory that is
// replaced atomically (a temporary file, fsync, rename, fsync of the
// directory), so a crash or a power loss leaves the old file or the new one.
#ifndef KIRVANED_PRESETS_HPP
#define KIRVANED_PRESETS_HPP

#include <map>
#include <string>
#include <utility>

namespace kirvaned {

class PresetStore {
public:
    using Positions = std::map<std::string, std::pair<double, double>>;  // radians, pan and tilt

    PresetStore(std::string directory, const std::string& unit);

    // Reads the file; a missing one is an empty store. False, with the
    // reason, for a file that cannot be read or parsed (then it is moved
    // aside and the store starts empty).
    bool Load(std::string& error);
    const Positions& List() const { return positions_; }
    bool Set(const std::string& name, double pan, double tilt, std::string& error);
    // False with an empty `error` when there is no such preset.
    bool Remove(const std::string& name, std::string& error);
    const std::string& Path() const { return path_; }

private:
    bool Save(const Positions& positions, std::string& error);

    std::string directory_;
    std::string path_;
    Positions positions_;
};

}  // namespace kirvaned

#endif
