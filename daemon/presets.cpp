#include "presets.hpp"

#include "protocol.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kirvaned {
namespace {

std::string Failed(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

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
        const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

PresetStore::PresetStore(std::string directory, const std::string& unit)
    : directory_(std::move(directory)), path_(directory_ + "/presets-" + unit + ".json")
{
}

bool PresetStore::Load(std::string& error)
{
    positions_.clear();
    // A temporary file left by a crash mid-write never became the store.
    unlink((path_ + ".tmp").c_str());
    std::ifstream file(path_);
    if (!file) {
        if (errno == ENOENT)
            return true;
        error = Failed("cannot read", path_);
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    const Json document = Json::parse(text.str(), nullptr, false);
    bool good = document.is_object() && document.contains("presets") && document["presets"].is_object();
    Positions positions;
    if (good) {
        for (const auto& [name, pair] : document["presets"].items()) {
            if (!pair.is_object() || !pair.contains("pan") || !pair.contains("tilt") || !pair["pan"].is_number() ||
                !pair["tilt"].is_number()) {
                good = false;
                break;
            }
            positions[name] = {pair["pan"].get<double>(), pair["tilt"].get<double>()};
        }
    }
    if (!good) {
        const std::string aside = path_ + ".damaged";
        std::rename(path_.c_str(), aside.c_str());
        error = path_ + " is damaged (moved to " + aside + "); starting with no presets";
        return false;
    }
    positions_ = std::move(positions);
    return true;
}

bool PresetStore::Set(const std::string& name, double pan, double tilt, std::string& error)
{
    Positions next = positions_;
    next[name] = {pan, tilt};
    if (!Save(next, error))
        return false;
    positions_ = std::move(next);
    return true;
}

bool PresetStore::Remove(const std::string& name, std::string& error)
{
    error.clear();
    if (positions_.count(name) == 0)
        return false;
    Positions next = positions_;
    next.erase(name);
    if (!Save(next, error))
        return false;
    positions_ = std::move(next);
    return true;
}

bool PresetStore::Save(const Positions& positions, std::string& error)
{
    if (!MakeDirectories(directory_)) {
        error = Failed("cannot create", directory_);
        return false;
    }
    Json document = {{"type", "presets"}, {"presets", Json::object()}};
    for (const auto& [name, pair] : positions)
        document["presets"][name] = {{"pan", pair.first}, {"tilt", pair.second}};
    const std::string text = shapes::Dump(document) + "\n";
    const std::string temporary = path_ + ".tmp";
    const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        error = Failed("cannot write", temporary);
        return false;
    }
    const bool written = WriteAll(descriptor, text) && fsync(descriptor) == 0;
    const int savedErrno = errno;
    close(descriptor);
    if (!written) {
        errno = savedErrno;
        error = Failed("cannot write", temporary);
        unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
        error = Failed("cannot replace", path_);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    const int folder = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

}  // namespace kirvaned
