// SPDX-License-Identifier: MIT
// The exchange and the queries: sends, acceptance, parsing, conversion and
// the faults that a reply can bring (time-out, overlong line, hang-up, signals).
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

using kirvane_test::CapturedStderr;
using kirvane_test::FakeUnit;
using kirvane_test::Reply;
using kirvane_test::WithCalibration;

namespace {

// A healthy unit whose answers to the later queries a test sets at will.
class QueryTest : public ::testing::Test {
protected:
    // Start-up is answered from the calibration table, and a test's own responder takes over only
    // afterwards. The unit has to be serving before the controller is built, because the
    // constructor already talks to it. The record is cleared last, so that tests compare only what
    // they caused to be sent.
    void SetUp() override
    {
        unit.Serve([this](const std::string& command) -> Reply {
            std::lock_guard<std::mutex> lock(mutex);
            // Both conditions count: until a test sets a responder, the table goes on answering
            // even after start-up.
            if (answer && calibrated)
                return answer(command);
            const auto found = calibration.find(command);
            // The tilt maximum query marks the end of calibration. The flag is set after the
            // lookup, so this query itself is still answered from the table.
            if (command == "tu")
                calibrated = true;
            return found == calibration.end() ? Reply() : Reply(found->second);
        });
        controller = std::make_unique<Kirvane::Kirvane>(unit.Path().c_str(), 38400);
        ASSERT_TRUE(controller->IsOpen());
        unit.ClearReceived();
    }

    // The serving callback reads the responder under the same mutex. It also calls it with the
    // mutex held, so a responder must not call this method itself, or it would deadlock.
    void Answer(std::function<Reply(const std::string&)> responder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answer = std::move(responder);
    }

    void AnswerAlways(const std::string& line)
    {
        // The line is captured by value, since the responder is called long after this method has
        // returned. It must bring its own newline.
        Answer([line](const std::string&) { return Reply(line); });
    }

    std::map<std::string, std::string> calibration = WithCalibration({});
    std::mutex mutex;
    std::function<Reply(const std::string&)> answer;
    bool calibrated = false;
    // Declared after the state its callback uses and before the controller. Members are destroyed
    // in reverse order, so the controller goes first, then the unit, and only then the mutex, the
    // table and the responder.
    FakeUnit unit;
    std::unique_ptr<Kirvane::Kirvane> controller;
};

// Radians per step for the calibration's 185.1428 arc-seconds.
const float HealthyResolution = static_cast<float>(((185.1428 / 3600.0) * 3.141592653589793) / 180.0);

struct QueryCase {
    const char* name;
    // A double holds a float, a 32-bit integer and a character exactly, so one signature serves
    // all the queries and the results can be compared for equality.
    std::function<double(Kirvane::Kirvane&)> query;
    const char* sent;
    const char* reply;
    double expected;
    const char* printed;
};

void PrintTo(const QueryCase& queryCase, std::ostream* out)
{
    *out << queryCase.name;
}

float Res(char axis, Kirvane::Kirvane& c)
{
    return c.GetRes(axis);
}

// Resolutions come in arc-seconds: 3600 is one degree, or pi/180 radians. Limits follow C number
// prefixes, so 0x10 is 16 and 010 is 8, and 0x100000005 keeps its low 32 bits, 5. A position
// beyond 32 bits fails instead of being cut. Positions and speeds are steps times the stored
// resolution. Failed numeric queries return -1, which a limit or position could also be, so the
// printed line is what tells them apart. Mode "p" is returned as 'v', while a literal "v" is
// unknown.
const QueryCase QueryCases[] = {
    {"ResOneDegree", [](auto& c) { return Res('p', c); }, "pr ", "* 3600\n",
     static_cast<float>(3.141592653589793 / 180.0), ""},
    {"ResFraction", [](auto& c) { return Res('t', c); }, "tr ", "* 185.1428\n", HealthyResolution, ""},
    {"ResRefused", [](auto& c) { return Res('p', c); }, "pr ", "! bad\n", -1.0, "Error getting pan-tilt res\n"},
    {"ResBareStar", [](auto& c) { return Res('t', c); }, "tr ", "*\n", -1.0, "Error getting pan-tilt res\n"},
    {"LimitHex", [](auto& c) { return c.GetLimit('p', 'x'); }, "px ", "* 0x10\n", 16, ""},
    {"LimitOctal", [](auto& c) { return c.GetLimit('t', 'n'); }, "tn ", "* 010\n", 8, ""},
    {"LimitNegative", [](auto& c) { return c.GetLimit('p', 'l'); }, "pl ", "* -42\n", -42, ""},
    {"LimitCutTo32Bits", [](auto& c) { return c.GetLimit('t', 'u'); }, "tu ", "* 0x100000005\n", 5, ""},
    {"LimitNoNumber", [](auto& c) { return c.GetLimit('p', 'u'); }, "pu ", "* none\n", -1,
     "Error getting pan-tilt limit\n"},
    {"LimitBareStar", [](auto& c) { return c.GetLimit('p', 'n'); }, "pn ", "*\n", -1, "Error getting pan-tilt limit\n"},
    {"PositionNegative", [](auto& c) { return c.GetPosition('p'); }, "pp ", "* -100\n",
     static_cast<float>(-100.0 * HealthyResolution), ""},
    {"PositionOtherAxisLetter", [](auto& c) { return c.GetPosition('q'); }, "qp ", "* 2\n",
     static_cast<float>(2.0 * HealthyResolution), ""},
    {"PositionRefused", [](auto& c) { return c.GetPosition('t'); }, "tp ", "!\n", -1.0, "Error getting pan-tilt pos\n"},
    {"PositionBeyond32BitsFails", [](auto& c) { return c.GetPosition('t'); }, "tp ", "* 1e300\n", -1.0,
     "Error getting pan-tilt pos\n"},
    {"Speed", [](auto& c) { return c.GetSpeed('t'); }, "ts ", "* 250\n", static_cast<float>(250.0 * HealthyResolution),
     ""},
    {"SpeedRefused", [](auto& c) { return c.GetSpeed('p'); }, "ps ", "x 250\n", -1.0, "Error getting pan-tilt speed\n"},
    {"ModePosition", [](auto& c) { return c.GetMode(); }, "c ", "* i\n", 'i', ""},
    {"ModeVelocity", [](auto& c) { return c.GetMode(); }, "c ", "* p\n", 'v', ""},
    {"ModeUnknownIsSilent", [](auto& c) { return c.GetMode(); }, "c ", "* v\n", Kirvane::UnknownMode, ""},
    {"ModeRefusedPrintsThePositionLine", [](auto& c) { return c.GetMode(); }, "c ", "*\n", Kirvane::UnknownMode,
     "Error getting pan-tilt pos\n"},
};

class QueryCaseTest : public QueryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryCaseTest, SendsParsesAndReports)
{
    const QueryCase& queryCase = GetParam();
    AnswerAlways(queryCase.reply);
    CapturedStderr captured;
    const double value = queryCase.query(*controller);
    EXPECT_EQ(captured.Text(), queryCase.printed);
    // Exact equality works because the expected angles are rounded to float before they are
    // widened, just as the controller's results are.
    EXPECT_EQ(value, queryCase.expected);
    EXPECT_EQ(unit.Received(), queryCase.sent);
    // A refusal or an unreadable number fails only its own query; the line stays usable.
    EXPECT_TRUE(controller->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Replies, QueryCaseTest, ::testing::ValuesIn(QueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueryTest, GetResolutionIsTheStoredCalibrationWithoutIo)
{
    EXPECT_EQ(controller->GetResolution('t'), HealthyResolution);
    EXPECT_EQ(controller->GetResolution('p'), HealthyResolution);
    // A letter that names neither axis falls back to pan instead of failing.
    EXPECT_EQ(controller->GetResolution('z'), controller->GetResolution('p'));
    EXPECT_EQ(unit.Received(), "");
}

// A unit that answers only after the time-out: the query fails with its own
// line, and the late answer is not taken as the reply to the next query.
TEST_F(QueryTest, LateReplyAfterTimeOutIsNotTakenByTheNextExchange)
{
    Answer([](const std::string& command) -> Reply {
        // Only the pan query is delayed, by 300 ms more than the base time-out, so its answer
        // comes after the controller has given up on it.
        if (command == "pp")
            return Reply::After(std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs + 300), "* 111\n");
        return Reply("* 222\n");
    });
    CapturedStderr captured;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller->GetPosition('p'), -1.0f);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    usleep(500000);  // the late answer arrives in between
    // The stale 111 is already waiting when this query starts. It has to be discarded, or this
    // call would return it and each later reply would be off by one.
    EXPECT_EQ(controller->GetPosition('t'), static_cast<float>(222.0 * HealthyResolution));
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
}

// The reply is 404 characters long, of which 255 are judged. The other 149 fives and the newline
// must be thrown away, or the limit query that follows would read them as its answer.
TEST_F(QueryTest, OverlongLineIsJudgedByItsFirstBytesAndItsRestDropped)
{
    Answer([](const std::string& command) -> Reply {
        if (command == "pp")
            return Reply("* 12" + std::string(400, '5') + "\n");
        return Reply("* 3\n");
    });
    CapturedStderr captured;
    // The first 255 bytes hold "12" and 251 fives: far beyond any step count.
    EXPECT_EQ(controller->GetPosition('p'), -1.0f);
    EXPECT_EQ(controller->GetLimit('p', 'x'), 3);
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt pos\n");
}

// The reply does not begin with a star, so it is a refusal. At 1000 characters it is more than
// three times the 255 bytes that are judged, so dropping a single further piece is not enough: the
// rest has to go up to the newline.
TEST_F(QueryTest, OverlongRefusalFailsAndTheNextQueryReadsItsOwnReply)
{
    Answer([](const std::string& command) -> Reply {
        if (command == "ts")
            return Reply(std::string(1000, '#') + "\n");
        return Reply("* 4\n");
    });
    CapturedStderr captured;
    EXPECT_EQ(controller->GetSpeed('t'), -1.0f);
    EXPECT_EQ(controller->GetLimit('t', 'u'), 4);
    EXPECT_EQ(captured.Text(), "Error getting pan-tilt speed\n");
}

// Three stages, each with its own trace on stderr. The first query was sent and loses its reply,
// which prints one line. The second cannot be sent, which prints the write error and its own line
// and closes the controller. The third finds it closed and returns -1 without printing.
TEST_F(QueryTest, HangUpBeforeTheReplyFailsAtOnceAndTheNextSendCloses)
{
    Answer([](const std::string&) { return Reply::HangUp(); });
    CapturedStderr captured;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(controller->GetRes('p'), -1.0f);
    // A hang-up must be noticed as such and not waited out like a silent unit, hence a limit below
    // the base time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(Kirvane::ReplyTimeoutBaseMs));
    EXPECT_EQ(controller->GetLimit('p', 'n'), -1);
    EXPECT_FALSE(controller->IsOpen());
    EXPECT_EQ(controller->GetSpeed('p'), -1.0f);
    EXPECT_EQ(captured.Text(),
              "Error getting pan-tilt res\nError writing to Pan Tilt Unit, disabling\nError getting pan-tilt limit\n");
}

TEST_F(QueryTest, SignalsNeverFailAnExchange)
{
    Answer([](const std::string& command) -> Reply {
        if (command == "c")
            return Reply("* i\n");
        return Reply("* 17\n");
    });
    CapturedStderr captured;
    // The count runs on across storms, so only the difference from here belongs to this test.
    const long before = kirvane_test::SignalStorm::Delivered();
    int failures = 0;
    {
        // The inner block ends the storm before the checks below run.
        kirvane_test::SignalStorm storm(std::chrono::microseconds(300));
        for (int i = 0; i < 2000; ++i) {
            // Each wrong answer adds one, so a single check after the 4000 exchanges covers them
            // all.
            failures += controller->GetLimit('p', 'x') != 17;
            failures += controller->GetMode() != 'i';
        }
    }
    EXPECT_EQ(failures, 0);
    // Shows that signals really arrived during the loop; without them the test would pass and
    // prove nothing.
    EXPECT_GT(kirvane_test::SignalStorm::Delivered() - before, 100);
    EXPECT_EQ(captured.Text(), "");
}

}  // namespace
