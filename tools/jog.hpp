// SPDX-License-Identifier: MIT
// `kirvane jog`: an axis at a speed for a while, on any head.
#ifndef KIRVANE_TOOLS_JOG_HPP
#define KIRVANE_TOOLS_JOG_HPP

#include "command_line.hpp"
#include "head.hpp"
#include "output.hpp"

namespace kirvane_tool {

// Velocity mode for a while, then a halt: the head holds where it is, in
// position mode. A stop signal ends it early; the answer tells how long it
// ran. The exit status as Execute's.
int Jog(Head& head, const CommandLine& commandLine, const Output& output);

}  // namespace kirvane_tool

#endif
