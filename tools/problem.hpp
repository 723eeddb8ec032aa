// SPDX-License-Identifier: MIT
// What went wrong, as the tool tells it.
#ifndef KIRVANE_TOOLS_PROBLEM_HPP
#define KIRVANE_TOOLS_PROBLEM_HPP

#include <string>

namespace kirvane_tool {

// What went wrong, for the user ("message") and for programs ("code", one of
// the schema's error codes).
struct Problem {
    std::string code;
    std::string message;
};

}  // namespace kirvane_tool

#endif
