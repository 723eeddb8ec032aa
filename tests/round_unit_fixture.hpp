// SPDX-License-Identifier: MIT
// A controller on a fake unit with round resolutions, for tests of commands:
// pan exactly 0.001 rad/step (in single precision), positions -3000..3000,
// speeds 10..2900; tilt exactly 1 rad/step, positions -900..600, speeds
// 10..2900. Everything but calibration is answered by `answer`, or with "*".
#ifndef KIRVANE_TESTS_ROUND_UNIT_FIXTURE_HPP
#define KIRVANE_TESTS_ROUND_UNIT_FIXTURE_HPP

#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kirvane_test {

class RoundUnitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto calibration = RoundCalibration();
        unit.Serve([this, calibration](const std::string& command) -> Reply {
            const auto found = calibration.find(command);
            if (found != calibration.end())
                return Reply(found->second);
            return answer ? answer(command) : Reply("*\n");
        });
        controller = std::make_unique<Kirvane::Kirvane>(unit.Path().c_str(), 38400);
        ASSERT_TRUE(controller->IsOpen());
        ASSERT_EQ(controller->GetResolution('p'), 0.001f);
        ASSERT_EQ(controller->GetResolution('t'), 1.0f);
        unit.ClearReceived();
    }

    // Set before the first command only: the fake's thread reads it.
    std::function<Reply(const std::string&)> answer;
    FakeUnit unit;
    std::unique_ptr<Kirvane::Kirvane> controller;
};

}  // namespace kirvane_test

#endif
