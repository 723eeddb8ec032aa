// SPDX-License-Identifier: MIT
// `kirvane scan`: a grid visited point by point, one JSON line each, on any
// head.
#ifndef KIRVANE_TOOLS_SCAN_HPP
#define KIRVANE_TOOLS_SCAN_HPP

#include "command_line.hpp"
#include "head.hpp"
#include "output.hpp"

namespace kirvane_tool {

// Visits the grid with both axes at once: at each point waits for arrival,
// dwells, runs the command and writes a JSON line. Every point is checked
// against the stored calibration before the head moves at all. The stream
// always ends with the summary: after an error object when the scan failed.
// The exit status as Execute's.
int Scan(Head& head, const CommandLine& commandLine, const Output& output);

}  // namespace kirvane_tool

#endif
