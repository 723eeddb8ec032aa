// SPDX-License-Identifier: MIT
#include "output.hpp"

#include "messages.hpp"

#include <cstdio>

namespace kirvane_tool {

using shapes::Json;

void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe or a file is fully buffered, so without the flush a reading program would
    // wait for a line already answered.
    std::fflush(stdout);
}

// One answer: a line of text, or a JSON object that says what it is.
void Answer(const Output& output, const Json& object, const std::string& text)
{
    Print(output.json ? shapes::Dump(object) : text);
}

int Report(const Output& output, const std::string& command, const Problem& problem,
           const std::vector<std::string>& lines)
{
    // A shell session answers each command with one line on standard output, so nothing goes to
    // standard error here.
    if (output.shell) {
        AnswerFailure(output, command, problem, lines);
        return 1;
    }
    std::fprintf(stderr, "kirvane: %s\n", problem.message.c_str());
    // Flushed before the object is printed, so the two keep their order when both streams go to
    // the same place.
    std::fflush(stderr);
    if (output.json)
        Print(shapes::Dump(ErrorObject(command, problem, lines)));
    return 1;
}

shapes::Json ErrorObject(const std::string& command, const Problem& problem, const std::vector<std::string>& lines)
{
    return shapes::Error(command, problem.code, ForMachines(problem.message), lines);
}

void AnswerFailure(const Output& output, const std::string& command, const Problem& problem,
                   const std::vector<std::string>& lines)
{
    Answer(output, ErrorObject(command, problem, lines), "error: " + problem.message);
}

}  // namespace kirvane_tool
