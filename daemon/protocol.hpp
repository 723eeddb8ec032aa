// SPDX-License-Identifier: MIT
// The daemon's requests: one JSON object per line, checked here before
// anything acts on it, so a bad request changes nothing.
#ifndef KIRVANED_PROTOCOL_HPP
#define KIRVANED_PROTOCOL_HPP

#include "json_shapes.hpp"
#include "names.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kirvaned {

using Json = kirvane_tool::shapes::Json;
namespace shapes = kirvane_tool::shapes;

constexpr int ProtocolVersion = 1;
// A request line longer than this (without its "\n") is refused unread.
constexpr std::size_t MaxRequestBytes = 4096;

struct Request {
    std::string command;
    Json id;           // echoed in the answer; null when not given
    std::string unit;  // empty: the only unit
    Json fields;       // the whole request object, its fields' types checked
};

struct RequestError {
    std::string command;  // as far as it could be read
    Json id;
    std::string code;
    std::string message;
};

// Parses one line and checks its command and the type and range of every
// field. False with `error` filled for anything the daemon would not act on.
bool ParseRequest(std::string_view text, Request& request, RequestError& error);
// The same in two steps: the JSON (a field given twice refused), with the
// request's id in `error` as soon as it is read; then the request in it.
// `value` is left discarded when the text is not JSON.
bool ParseJson(std::string_view text, Json& value, RequestError& error);
bool CheckRequest(Json value, Request& request, RequestError& error);

// The shared error object, with the request's id.
Json ErrorObject(const RequestError& error);

// A preset's name follows the rule for names (names.hpp), as a unit's does.
bool ValidPresetName(const std::string& name);

// 'p' or 't' from any accepted spelling ("pan", "p", ...), and back.
using kirvane_tool::AxisLetter;
using kirvane_tool::AxisName;

}  // namespace kirvaned

#endif
