// SPDX-License-Identifier: MIT
// The names requests and commands take: an axis's spellings, and the rule
// for the names of units and presets.
#ifndef KIRVANE_COMMON_NAMES_HPP
#define KIRVANE_COMMON_NAMES_HPP

#include <string>

namespace kirvane_tool {

struct AxisSpelling {
    const char* text;
    char axis;  // the library's letter
};

// Every spelling of an axis the tool, the daemon and the Python package
// accept.
constexpr AxisSpelling AxisSpellings[] = {{"pan", 'p'}, {"p", 'p'}, {"tilt", 't'}, {"t", 't'}};
// The same, for a message: "pan, p, tilt or t".
constexpr const char* AxisChoices = "pan, p, tilt or t";

// 'p' or 't' for an accepted spelling, else 0.
char AxisLetter(const std::string& name);
// "tilt" for 't', else "pan" (the library takes any other letter as pan).
const char* AxisName(char axis);

// A unit's or a preset's name: 1 to 64 letters, digits, '-', '_' or '.',
// not starting with '.' (it may become a file name).
bool ValidName(const std::string& name);
// The rule in words, for the message that refuses a name.
constexpr const char* NameRule = "1 to 64 letters, digits, '-', '_' or '.'";

}  // namespace kirvane_tool

#endif
