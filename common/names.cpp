// SPDX-License-Identifier: MIT
#include "names.hpp"

namespace kirvane_tool {

// Maps an axis's spellings to its letter and a letter to a word for messages, and checks names of
// units and presets against a fixed character set.
char AxisLetter(const std::string& name)
{
    for (const AxisSpelling& spelling : AxisSpellings)
        if (name == spelling.text)
            return spelling.axis;
    return 0;
}

const char* AxisName(char axis)
{
    return axis == 't' ? "tilt" : "pan";
}

bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    // A '/' fails here and ".." fails above, so a name cannot point out of its folder.
    for (const char c : name) {
        // ASCII alone, whatever the locale.
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(letterOrDigit || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

}  // namespace kirvane_tool
