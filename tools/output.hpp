// SPDX-License-Identifier: MIT
// Where the tool's answers go, and a failure told there: a line of text or a
// JSON object on standard output, the tool's own line on standard error.
#ifndef KIRVANE_TOOLS_OUTPUT_HPP
#define KIRVANE_TOOLS_OUTPUT_HPP

#include "json_shapes.hpp"
#include "problem.hpp"

#include <string>
#include <vector>

namespace kirvane_tool {

struct Output {
    bool json = false;
    bool shell = false;        // every answer, a failure too, is one line on standard output
    bool interactive = false;  // progress may be drawn on the terminal
};

// One line on standard output, flushed.
void Print(const std::string& line);

// One answer: a line of text, or a JSON object that says what it is.
void Answer(const Output& output, const shapes::Json& object, const std::string& text);

// A failure as a JSON error object: its message with ASCII minus signs.
shapes::Json ErrorObject(const std::string& command, const Problem& problem,
                         const std::vector<std::string>& lines = {});

// A failure as a shell session's one answer line (text, or a JSON object).
void AnswerFailure(const Output& output, const std::string& command, const Problem& problem,
                   const std::vector<std::string>& lines = {});

// A failure told where the output says: the tool's line on standard error
// and, with --json, the error object on standard output; in a shell session
// the object (or "error: ...") is the command's one answer. Returns 1.
int Report(const Output& output, const std::string& command, const Problem& problem,
           const std::vector<std::string>& lines = {});

}  // namespace kirvane_tool

#endif
