// SPDX-License-Identifier: MIT
// The README's first program: both axes at once, read back in one round
// trip, then a move that is waited for later. Usage: point_and_read [DEVICE]
#include <kirvane/kirvane.hpp>
#include <cstdio>

int main(int argc, char** argv)
{
    const char* device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    Kirvane::Kirvane unit(device, 9600);  // opens, calibrates, resets once if needed
    if (!unit.IsOpen())
        return 1;  // the reason is on standard error
    const float degree = 3.14159265f / 180;
    unit.SetPositions(30 * degree, -10 * degree, true);  // both axes at once, until both are there
    float pan, tilt;
    if (unit.GetPositions(pan, tilt))  // both in one round trip
        std::printf("pan %.2f°, tilt %.2f°\n", pan / degree, tilt / degree);
    unit.SetPositions(0, 0, false);  // or: command, do other work, then wait
    return unit.WaitForArrival(5000) ? 0 : 1;
}
