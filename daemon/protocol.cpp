// SPDX-License-Identifier: MIT
#include "protocol.hpp"

#include "commands.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace kirvaned {
namespace {

// 1 to 64 bytes of UTF-8 (the parser checked it), no control characters
// (C0, DEL, C1): it goes into labels people read and into the log.
bool ValidClientName(const std::string& name)
{
    // The limit counts bytes, not characters: 32 two-byte letters already fill it.
    if (name.empty() || name.size() > 64)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative without this cast,
        // pass for less than 0x20 and be refused as a control character.
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        // UTF-8 writes U+0080 to U+009F, the C1 controls, as 0xc2 followed by 0x80 to 0x9f. U+00A0
        // is 0xc2 0xa0 and passes.
        if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0)
            return false;
    }
    return true;
}

}  // namespace

bool ValidPresetName(const std::string& name)
{
    return kirvane_tool::ValidName(name);
}

namespace {

// Returns an empty string when the value fits the field's rule, else the whole message for the
// client. Cases that read a typed value test the JSON type first, because get throws on a value of
// the wrong type.
std::string CheckField(const std::string& name, const Field& field, const Json& value)
{
    const std::string what = "\"" + name + "\" ";
    switch (field.kind) {
    case Kind::Any:
        if (!(value.is_string() || value.is_number() || value.is_null()))
            return what + "must be a string or a number";
        return {};
    case Kind::Boolean:
        return value.is_boolean() ? std::string() : what + "must be true or false";
    case Kind::Integer:
    case Kind::Number: {
        // The parser's own type decides: 3 is an integer, 3.0 is a float and is refused for an
        // Integer field. A Number field takes both.
        if (!value.is_number() || (field.kind == Kind::Integer && !value.is_number_integer()))
            return what + (field.kind == Kind::Integer ? "must be a whole number" : "must be a number");
        const double number = value.get<double>();
        // With aboveMinimum the lower bound itself is refused: for a minimum of 0, both 0 and -1
        // get this message, while a value over the maximum goes on to the range test below.
        if (field.aboveMinimum && std::isfinite(number) && number <= field.minimum) {
            char minimum[32];
            std::snprintf(minimum, sizeof minimum, "%g", field.minimum);
            return what + "must be greater than " + minimum;
        }
        // Both bounds are allowed here. The isfinite test is needed beside the comparisons, since
        // NaN compares false with either bound and would pass.
        if (!std::isfinite(number) || number < field.minimum || number > field.maximum) {
            char range[96];
            std::snprintf(range, sizeof range, "%g .. %g", field.minimum, field.maximum);
            return what + "must be within " + range;
        }
        return {};
    }
    case Kind::Axis:
        if (!value.is_string() || AxisLetter(value.get<std::string>()) == 0)
            return what + "must be \"pan\" or \"tilt\"";
        return {};
    case Kind::ClientName:
        if (!value.is_string() || !ValidClientName(value.get<std::string>()))
            return what + "must be 1 to 64 bytes with no control characters";
        return {};
    case Kind::Units:
        if (!value.is_string() || (value != "deg" && value != "rad"))
            return what + "must be \"deg\" or \"rad\"";
        return {};
    case Kind::String:
        if (!value.is_string())
            return what + "must be a string";
        // A field with choices takes exactly one of them, case included, and never reaches the
        // length limit below; that limit is for free text.
        if (!field.choices.empty()) {
            for (const auto& choice : field.choices)
                if (value == choice)
                    return {};
            std::string list;
            for (const auto& choice : field.choices)
                list += (list.empty() ? "\"" : ", \"") + choice + "\"";
            return what + "must be one of " + list;
        }
        if (value.get<std::string>().size() > 256)
            return what + "is too long";
        return {};
    }
    return {};
}

}  // namespace

bool ParseRequest(std::string_view text, Request& request, RequestError& error)
{
    // The && stops at the first failure, so CheckRequest is only given a JSON object, which its
    // lookups by key count on.
    Json value;
    return ParseJson(text, value, error) && CheckRequest(std::move(value), request, error);
}

bool ParseJson(std::string_view text, Json& value, RequestError& error)
{
    // Clears what an earlier request left. From here on the error also carries the id to
    // CheckRequest, which adds to it and does not reset it.
    error = {};
    if (text.size() > MaxRequestBytes) {
        error.code = "too_long";
        error.message = "a request may hold at most " + std::to_string(MaxRequestBytes) + " bytes";
        return false;
    }
    // The parser would keep one of two equal keys; a request that says a
    // thing twice is refused rather than guessed at.
    std::vector<std::set<std::string>> keys;
    // The stack above holds one set of keys for each object still open, so only keys of the same
    // object clash: {"a":{"a":1}} passes, {"a":1,"a":2} leaves "a" here. The first clash is the
    // one kept.
    std::string duplicate;
    const Json::parser_callback_t noteKeys = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second &&
                 duplicate.empty())
            duplicate = parsed.get<std::string>();
        // True keeps the parsed item; false would drop it from the result.
        return true;
    };
    // The final false turns exceptions off: bad text gives a discarded value, tested next.
    value = Json::parse(text.begin(), text.end(), noteKeys, false);
    if (value.is_discarded()) {
        error.code = "bad_request";
        error.message = "not a JSON object (or not UTF-8)";
        return false;
    }
    if (!value.is_object()) {
        error.code = "bad_request";
        error.message = "a request is a JSON object with a \"cmd\" field";
        return false;
    }
    // Read before the duplicate is reported, so that refusal can still echo the id. An id that is
    // a boolean, an array or an object is not copied, and the error's id stays null.
    const auto id = value.find("id");
    if (id != value.end() && (id->is_string() || id->is_number() || id->is_null()))
        error.id = *id;
    if (!duplicate.empty()) {
        error.code = "bad_request";
        error.message = "duplicate field \"" + (duplicate.size() <= 64 ? duplicate : duplicate.substr(0, 64)) + "\"";
        return false;
    }
    return true;
}

// Expects an object, and the id that ParseJson left in the error. The request is filled only after
// the last check, so a refusal leaves it as it was.
bool CheckRequest(Json value, Request& request, RequestError& error)
{
    const auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) {
        error.code = "bad_request";
        error.message = "a request needs a \"cmd\" string";
        return false;
    }
    const std::string command = cmd->get<std::string>();
    const auto known = Commands().find(command);
    if (known == Commands().end()) {
        error.command = command.size() <= 64 ? command : command.substr(0, 64);
        error.code = "unknown_command";
        error.message = "unknown command \"" + error.command + "\"";
        return false;
    }
    error.command = command;
    const Fields& fields = known->second.fields;
    for (const auto& [name, field] : value.items()) {
        // The command's own rule is looked up first and so wins over a common field of the same
        // name.
        auto rule = fields.find(name);
        if (rule == fields.end()) {
            rule = CommonFields().find(name);
            if (rule == CommonFields().end()) {
                error.code = "bad_request";
                error.message =
                    "\"" + command + "\" takes no field \"" + (name.size() <= 64 ? name : name.substr(0, 64)) + "\"";
                return false;
            }
        }
        const std::string problem = CheckField(name, rule->second, field);
        if (!problem.empty()) {
            error.code = "bad_request";
            error.message = problem;
            return false;
        }
    }
    // The loop above sees only the fields that were sent, so missing ones need a pass over the
    // rules. Only presence counts here; the value was checked above.
    for (const auto& [name, field] : fields) {
        if (field.required && !value.contains(name)) {
            error.code = "bad_request";
            error.message = "\"" + command + "\" needs \"" + name + "\"";
            return false;
        }
    }
    // The action is worked out from the command and its fields together, so this waits until the
    // fields have passed their checks. A missing name and an invalid one get the same answer.
    if (ActionOf(command, value).namesPreset) {
        const auto name = value.find("name");
        if (name == value.end() || !ValidPresetName(name->get<std::string>())) {
            error.code = "bad_request";
            error.message = std::string("a preset needs a \"name\" of ") + kirvane_tool::NameRule;
            return false;
        }
    }
    request.command = command;
    request.id = error.id;
    // The unit is copied out before the object is moved into the request on the next line;
    // afterwards it could no longer be read from here.
    request.unit = value.contains("unit") ? value["unit"].get<std::string>() : std::string();
    request.fields = std::move(value);
    return true;
}

Json ErrorObject(const RequestError& error)
{
    Json object = shapes::Error(error.command, error.code, error.message);
    // A null id is left out of the answer, so a request with "id": null is answered like one
    // without an id.
    if (!error.id.is_null())
        object["id"] = error.id;
    return object;
}

}  // namespace kirvaned
