// SPDX-License-Identifier: MIT
// The library allocates no memory: what the calling thread allocates through
// construction, exchanges, commands and failures is counted. Built without
// sanitizers only, since they bring heaps of their own.
#include "counting_heap.hpp"
#include "fake_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <gtest/gtest.h>

TEST(Allocation, LibraryMakesNoHeapAllocation)
{
    kirvane_test::FakeUnit unit;
    unit.Serve(kirvane_test::FromTable(kirvane_test::WithCalibration({{"pp", "* 100\n"},
                                                                      {"tp", "* 100\n"},
                                                                      {"c", "* i\n"},
                                                                      {"ts", "* -5\n"},
                                                                      {"pp1", "! no\n"},
                                                                      {"pp100", "*\n"},
                                                                      {"tp100", "*\n"}})));
    int failures = 0;
    long allocations = -1;
    {
        kirvane_test::CapturedStderr quiet;
        kirvane_test::CountedAllocations counted;
        {
            Kirvane::Kirvane controller(unit.Path().c_str(), 38400);
            Kirvane::Kirvane missing("/dev/kirvane-missing", 38400);
            Kirvane::Kirvane badRate(unit.Path().c_str(), 57600);
            failures += !controller.IsOpen();
            for (int i = 0; i < 500; ++i) {
                failures += controller.GetPosition('p') == -1.0f;
                failures += controller.GetMode() != 'i';
                failures += controller.GetSpeed('t') == -1.0f;
                float pan = 0;
                float tilt = 0;
                failures += !controller.GetPositions(pan, tilt);
            }
            // Both axes to where the unit reports them (100 steps), then a wait.
            const float pan = 100.5f * controller.GetResolution('p');
            const float tilt = 100.5f * controller.GetResolution('t');
            failures += !controller.SetPositions(pan, tilt, true);
            failures += !controller.WaitForArrival(-1);
            controller.SetPosition('p', 1e9f, false);  // out of range: a line, nothing sent
            controller.SetSpeed('t', 0.0f);
            controller.GetRes('x');  // no answer: a time-out
            Kirvane::Kirvane moved(std::move(controller));
        }
        allocations = counted.Count();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations, 0);
}
