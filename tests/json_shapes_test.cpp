// SPDX-License-Identifier: MIT
// The answer shapes, each built once and held to the published schema, and
// the text they make: one line, valid UTF-8, finite numbers.
#include "json_check.hpp"
#include "json_shapes.hpp"

#include <gtest/gtest.h>

namespace {

namespace shapes = kirvane_tool::shapes;
using shapes::Json;

// The answers are joined into one text, so the validator is started once for the whole set rather
// than once per shape.
TEST(JsonShapes, EveryShapeIsValidAgainstTheSchema)
{
    const Json pan = shapes::AngleInSteps(-0.5, 0.0008975979);
    const Json tilt = shapes::Angle(0.25, 278);
    const Json both = shapes::Pair(pan, tilt);
    const Json one = shapes::OneAxis('t', tilt);
    const Json info = shapes::Json{{"resolution", shapes::Angle(0.001)},
                                   {"position_min", shapes::Angle(-1, -1000)},
                                   {"position_max", shapes::Angle(1, 1000)},
                                   {"speed_min", shapes::Angle(0.1, 100)},
                                   {"speed_max", shapes::Angle(2, 2000)}};
    // Shapes with an optional part appear in both forms, because the schema has to accept each:
    // Info with 'i' and with 0, Move with and without its second value, Point ending in 0 and in
    // nullopt.
    const Json answers[] = {
        shapes::Info(info, info, 'i'),
        shapes::Info(info, info, 0),
        shapes::Position(both),
        shapes::Axis('p', pan, shapes::Angle(0)),
        shapes::Move(both, std::nullopt),
        shapes::Move(one, one),
        shapes::Arrived(both),
        shapes::Speed(one),
        shapes::Mode('v'),
        shapes::Halt(both),
        shapes::Jog('p', shapes::Angle(0.3), 1.25, both),
        shapes::Point(7, both, both, 3.5, 1.8e9, 0),
        shapes::Point(8, both, both, 3.5, 1.8e9, std::nullopt),
        shapes::Summary(400, 12, 1, true, 12.5),
        shapes::Help("commands:\n  info\n", {"info", "get"}),
        shapes::Error("move", "out_of_range", "pan 200\u00b0 is outside \u2212154\u00b0 .. +154\u00b0",
                      {"Pan Tilt Value out of Range: p 3.490659(3888) (-3000-3000)\n"}),
    };
    std::string lines;
    for (const Json& answer : answers) {
        const std::string line = shapes::Dump(answer);
        // The validator takes one answer per line, so the newlines inside the Help and Error texts
        // must not come out raw.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test: "type" has to be the first key.
        EXPECT_EQ(line.rfind("{\"type\":", 0), 0u) << line;
        lines += line + "\n";
    }
    EXPECT_EQ(kirvane_test::SchemaProblems(lines), "");
}

TEST(JsonShapes, EveryErrorCodeIsInTheSchema)
{
    std::string lines;
    for (const std::string& code : shapes::ErrorCodes())
        lines += shapes::Dump(shapes::Error("get", code, "m")) + "\n";
    // Walks the enumerators by value from 0, so Implausible has to stay the highest: a failure
    // numbered above it would not be tried here.
    for (int failure = 0; failure <= static_cast<int>(Kirvane::Failure::Implausible); ++failure)
        lines +=
            shapes::Dump(shapes::Error("get", shapes::FailureCode(static_cast<Kirvane::Failure>(failure)), "m")) + "\n";
    EXPECT_EQ(kirvane_test::SchemaProblems(lines), "");
    // The counter-check: a code that is not in the schema must be reported, or the empty result
    // above would prove nothing.
    EXPECT_NE(kirvane_test::SchemaProblems(shapes::Dump(shapes::Error("get", "no_such_code", "m"))), "");
}

TEST(JsonShapes, TextStaysValidJsonWhateverTheInput)
{
    // The bytes ff and fe occur nowhere in valid UTF-8, and c3 opens a two-byte sequence that the
    // quote after it cuts short.
    const std::string line =
        shapes::Dump(shapes::Error("fly\xff\xfe", "bad_request", "unknown command 'fly\xc3'", {"a line\n"}));
    EXPECT_EQ(line.find('\xff'), std::string::npos);
    EXPECT_NE(line.find("fly\xef\xbf\xbd"), std::string::npos) << line;  // U+FFFD
    // The newline that ends the printed line is dropped, not escaped into the array.
    EXPECT_NE(line.find("\"lines\":[\"a line\"]"), std::string::npos) << line;
    EXPECT_EQ(kirvane_test::SchemaProblems(line + "\n"), "");
    // Nothing that is not finite reaches the text.
    const std::string angle = shapes::Dump(shapes::Angle(std::nan(""), 1));
    // JSON has no NaN, and serializers commonly write null in its place, so that word is what the
    // test looks for.
    EXPECT_EQ(angle.find("null"), std::string::npos) << angle;
}

}  // namespace
