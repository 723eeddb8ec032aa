// SPDX-License-Identifier: MIT
#include "json_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace kirvane_test {

// The lines reach the validator script through a temporary file, and its output and error streams
// together become the report. Callers take an empty report as success, so each failing path here
// must leave some text in it.
std::string SchemaProblems(const std::string& lines)
{
    char input[] = "/tmp/kirvane-json-XXXXXX";
    const int descriptor = mkstemp(input);
    if (descriptor < 0)
        return "cannot write a temporary file";
    // A short write counts as a failure too, so the validator is not run on a truncated set of
    // lines.
    const bool written = write(descriptor, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    close(descriptor);
    const std::string command = std::string("/usr/bin/python3 " KIRVANE_SOURCE_DIR "/tools/schema/validate.py ") +
                                KIRVANE_SOURCE_DIR "/tools/schema/kirvane.schema.json " + input + " 2>&1";
    std::string report;
    if (FILE* pipe = written ? popen(command.c_str(), "r") : nullptr) {
        char chunk[4096];
        size_t length;
        while ((length = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            report.append(chunk, length);
        const int status = pclose(pipe);
        // Without this, a validator that fails without printing would pass for one that found
        // nothing wrong.
        if (status != 0 && report.empty())
            report = "the validator failed (status " + std::to_string(status) + ")";
    } else {
        report = "cannot run the validator";
    }
    unlink(input);
    return report;
}

}  // namespace kirvane_test
