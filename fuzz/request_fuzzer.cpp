// SPDX-License-Identifier: MIT
// Feeds kirvaned's request parser fuzzer-chosen lines, as clients send them
// on a socket (one request per line) and on the WebSocket (the whole input
// as one message). Every outcome must be a request whose fields the handlers
// can read without a further check, or an error object with a known code
// that serialises; a crash, an exception or a broken invariant is a finding.
#include "protocol.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "request fuzzer: %s\n", what);
        std::abort();
    }
}

const std::set<std::string>& Codes()
{
    static const std::set<std::string> codes = {"bad_request", "unknown_command", "too_long"};
    return codes;
}

void CheckRequest(const kirvaned::Request& request)
{
    const auto& fields = request.fields;
    Check(fields.is_object() && fields["cmd"] == request.command, "a request without its command");
    for (const char* angle : {"pan", "tilt", "angle", "speed", "rate", "ttl", "timeout"})
        if (fields.contains(angle))
            Check(fields[angle].is_number(), "a number field that is not a number");
    for (const char* text : {"axis", "units", "op", "name", "mode", "unit", "token"})
        if (fields.contains(text))
            Check(fields[text].is_string(), "a string field that is not a string");
    if (fields.contains("axis"))
        Check(kirvaned::AxisLetter(fields["axis"]) != 0, "an axis that names no axis");
    if (fields.contains("priority"))
        Check(fields["priority"].is_number_integer(), "a priority that is not whole");
    if (request.command == "preset" && fields["op"] != "list")
        Check(fields.contains("name"), "a preset without a name");
    kirvaned::shapes::Dump(fields);
}

void ParseOne(std::string_view text)
{
    kirvaned::Request request;
    kirvaned::RequestError error;
    if (kirvaned::ParseRequest(text, request, error)) {
        CheckRequest(request);
        return;
    }
    Check(Codes().count(error.code) == 1, "an error with an unknown code");
    const auto object = kirvaned::ErrorObject(error);
    Check(object["type"] == "error" && !kirvaned::shapes::Dump(object).empty(), "an error that does not serialise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ParseOne(input);
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        ParseOne(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
