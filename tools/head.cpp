// SPDX-License-Identifier: MIT
#include "head.hpp"

#include <cmath>
#include <thread>

namespace kirvane_tool {

using Clock = std::chrono::steady_clock;
using shapes::Json;

// Where the head holds after a halt: it goes back to where the unit first
// answered, so the positions are read until two in a row agree (for at most
// a second).
bool HeldPositions(Head& head, float& pan, float& tilt, Problem& problem)
{
    const auto until = Clock::now() + std::chrono::seconds(1);
    float last[2] = {NAN, NAN};
    for (;;) {
        if (!head.Positions(pan, tilt, problem))
            return false;
        if ((pan == last[0] && tilt == last[1]) || Clock::now() >= until)
            return true;
        last[0] = pan;
        last[1] = tilt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Json PairInSteps(const Head& head, double pan, double tilt)
{
    return shapes::Pair(shapes::AngleInSteps(pan, head.Resolution('p')),
                        shapes::AngleInSteps(tilt, head.Resolution('t')));
}

}  // namespace kirvane_tool
