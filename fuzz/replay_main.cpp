// SPDX-License-Identifier: MIT
// Runs the fuzz target over corpus files or folders, for compilers without
// libFuzzer and as an ordinary test.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int ReplayFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    int byte;
    while ((byte = std::fgetc(file)) != EOF)
        bytes.push_back(static_cast<std::uint8_t>(byte));
    std::fclose(file);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int failures = 0;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat status {};
        if (stat(argv[i], &status) == 0 && S_ISDIR(status.st_mode)) {
            DIR* folder = opendir(argv[i]);
            if (folder == nullptr) {
                std::fprintf(stderr, "replay: cannot open %s: %s\n", argv[i], std::strerror(errno));
                ++failures;
                continue;
            }
            // readdir ends on an error as on the last entry; only errno
            // tells them apart (EOVERFLOW where inodes do not fit 32 bits).
            int found = 0;
            errno = 0;
            while (dirent* entry = readdir(folder)) {
                if (entry->d_name[0] != '.') {
                    failures += ReplayFile(std::string(argv[i]) + "/" + entry->d_name);
                    ++found;
                }
                errno = 0;
            }
            if (errno != 0) {
                std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[i], std::strerror(errno));
                ++failures;
            } else if (found == 0) {
                std::fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
                ++failures;
            }
            closedir(folder);
            replayed += found;
        } else {
            failures += ReplayFile(argv[i]);
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    return failures == 0 && replayed > 0 ? 0 : 1;
}
