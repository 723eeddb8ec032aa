// SPDX-License-Identifier: MIT
// Serves simulated units for the daemon's tests where the Python package is
// not built (the sanitized build), driven by lines on standard input:
//   open LINK       a new unit, also reachable at LINK; answers "path PATH"
//   position p|t    where that axis is, in steps
//   served          the commands it has answered
//   faults S P      silent (no reply) and paced (the line's rate) on or off
//   close           the unit goes away, as when unplugged
#include "simulated_unit.hpp"

#include <iostream>
#include <memory>
#include <string>

int main()
{
    std::unique_ptr<kirvane_sim::SimulatedUnit> unit;
    std::string command;
    while (std::cin >> command) {
        if (command == "open") {
            kirvane_sim::Settings settings;
            settings.resetMs = 200;
            std::cin >> settings.linkPath;
            unit.reset();
            unit = std::make_unique<kirvane_sim::SimulatedUnit>(settings);
            std::cout << "path " << unit->Path() << std::endl;
        } else if (command == "position" && unit) {
            char axis = 'p';
            std::cin >> axis;
            std::cout << unit->Position(axis) << std::endl;
        } else if (command == "served" && unit) {
            std::cout << unit->CommandsServed() << std::endl;
        } else if (command == "faults" && unit) {
            kirvane_sim::Faults faults;
            std::cin >> faults.silent >> faults.pace;
            unit->SetFaults(faults);
            std::cout << "faults" << std::endl;
        } else if (command == "close") {
            unit.reset();
            std::cout << "closed" << std::endl;
        } else {
            std::cout << "error" << std::endl;
        }
    }
}
