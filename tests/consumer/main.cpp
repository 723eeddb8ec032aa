// SPDX-License-Identifier: MIT
// A first program: point the pan axis and read it back.
#include <kirvane/kirvane.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    Kirvane::Kirvane unit(argv[1], 9600);
    if (!unit.IsOpen())
        return 1;
    if (!unit.SetPosition('p', 0.25f, true))
        return 1;
    std::printf("pan at %.4f rad\n", unit.GetPosition('p'));
    return 0;
}
