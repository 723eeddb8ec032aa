// The compiled core of the Python package: the controller and the simulated
// unit, with the interpreter lock released during every call that does I/O.
// The Pythonic layer (errors, units, records) is kirvane/__init__.py.
#include "simulated_unit.hpp"

#include <kirvane/kirvane.hpp>

#include <chrono>
#include <memory>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// A controller whose failure lines are kept for the Python layer instead of
// reaching standard error.
class Controller {
public:
    Controller(const std::string& port, int baud)
    {
        py::gil_scoped_release unlocked;
        controller_ = std::make_unique<Kirvane::Kirvane>(port.c_str(), baud, Keep, this);
    }

    std::vector<std::string> TakeLines() { return std::exchange(lines_, {}); }
    Kirvane::Kirvane& Get() { return *controller_; }

private:
    static void Keep(void* context, const char* line) { static_cast<Controller*>(context)->lines_.emplace_back(line); }

    std::vector<std::string> lines_;
    std::unique_ptr<Kirvane::Kirvane> controller_;
};

using Released = py::call_guard<py::gil_scoped_release>;

}  // namespace

PYBIND11_MODULE(_kirvane, module)
{
    module.doc() = "Compiled core of kirvane; use the kirvane package instead.";
    module.attr("REPLY_TIMEOUT_BASE_MS") = Kirvane::ReplyTimeoutBaseMs;
    module.attr("UNKNOWN_MODE") = "";

    py::class_<Controller>(module, "Controller")
        .def(py::init<const std::string&, int>())
        .def("take_lines", &Controller::TakeLines)
        .def("is_open", [](Controller& c) { return c.Get().IsOpen(); })
        .def("close", [](Controller& c) { c.Get().Disconnect(); }, Released())
        .def("resolution", [](Controller& c, char axis) { return c.Get().GetResolution(axis); })
        .def("limit", [](Controller& c, char axis, char kind) { return c.Get().GetLimit(axis, kind); }, Released())
        .def("position", [](Controller& c, char axis) { return c.Get().GetPosition(axis); }, Released())
        .def(
            "positions",
            [](Controller& c) {
                float pan = 0;
                float tilt = 0;
                const bool ok = c.Get().GetPositions(pan, tilt);
                return std::make_tuple(ok, pan, tilt);
            },
            Released())
        .def("speed", [](Controller& c, char axis) { return c.Get().GetSpeed(axis); }, Released())
        .def(
            "mode",
            [](Controller& c) {
                const char mode = c.Get().GetMode();
                return mode == Kirvane::UnknownMode ? std::string() : std::string(1, mode);
            },
            Released())
        .def("set_position", [](Controller& c, char axis, float angle) { return c.Get().SetPosition(axis, angle, false); },
             Released())
        .def("set_positions", [](Controller& c, float pan, float tilt) { return c.Get().SetPositions(pan, tilt, false); },
             Released())
        .def("wait_for_arrival", [](Controller& c, int timeoutMs) { return c.Get().WaitForArrival(timeoutMs); },
             Released())
        .def("set_speed", [](Controller& c, char axis, float speed) { return c.Get().SetSpeed(axis, speed); }, Released())
        .def("set_mode", [](Controller& c, char mode) { return c.Get().SetMode(mode); }, Released())
        // For the benchmark: `count` position queries straight from C++, in seconds.
        .def(
            "_position_loop",
            [](Controller& c, int count) {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < count; ++i)
                    c.Get().GetPosition('p');
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            },
            Released());

    py::class_<kirvane_sim::AxisSettings>(module, "AxisSettings")
        .def(py::init<>())
        .def_readwrite("resolution_arc_seconds", &kirvane_sim::AxisSettings::resolutionArcSeconds)
        .def_readwrite("min_position", &kirvane_sim::AxisSettings::minPosition)
        .def_readwrite("max_position", &kirvane_sim::AxisSettings::maxPosition)
        .def_readwrite("min_speed", &kirvane_sim::AxisSettings::minSpeed)
        .def_readwrite("max_speed", &kirvane_sim::AxisSettings::maxSpeed)
        .def_readwrite("speed", &kirvane_sim::AxisSettings::speed);

    py::class_<kirvane_sim::Faults>(module, "Faults")
        .def(py::init<>())
        .def_readwrite("silent", &kirvane_sim::Faults::silent)
        .def_readwrite("delay_ms", &kirvane_sim::Faults::delayMs)
        .def_readwrite("refuse", &kirvane_sim::Faults::refuseAll)
        .def_readwrite("garbage", &kirvane_sim::Faults::garbage)
        .def_readwrite("overlong", &kirvane_sim::Faults::overlong)
        .def_readwrite("wrong_reset_ack", &kirvane_sim::Faults::wrongResetAcknowledgement)
        .def_readwrite("reset_ack_stops_half_way", &kirvane_sim::Faults::resetAcknowledgementStopsHalfWay)
        .def_readwrite("stall", &kirvane_sim::Faults::stalledAxis)
        .def_readwrite("hang_up_after", &kirvane_sim::Faults::hangUpAfter)
        .def_readwrite("hang_up_mid_exchange", &kirvane_sim::Faults::hangUpMidExchange)
        .def_readwrite("pace", &kirvane_sim::Faults::pace)
        .def_readwrite("fault_every", &kirvane_sim::Faults::faultEvery);

    py::class_<kirvane_sim::Settings>(module, "Settings")
        .def(py::init<>())
        .def_readwrite("pan", &kirvane_sim::Settings::pan)
        .def_readwrite("tilt", &kirvane_sim::Settings::tilt)
        .def_readwrite("implausible_until_reset", &kirvane_sim::Settings::implausibleUntilReset)
        .def_readwrite("reset_ms", &kirvane_sim::Settings::resetMs)
        .def_readwrite("long_form_at_start", &kirvane_sim::Settings::longFormAtStart)
        .def_readwrite("latency_ms", &kirvane_sim::Settings::latencyMs)
        .def_readwrite("faults", &kirvane_sim::Settings::faults)
        .def_readwrite("link_path", &kirvane_sim::Settings::linkPath);

    py::class_<kirvane_sim::SimulatedUnit>(module, "SimulatedUnit")
        .def(py::init<kirvane_sim::Settings>())
        .def_property_readonly("path", &kirvane_sim::SimulatedUnit::Path)
        .def("set_faults", &kirvane_sim::SimulatedUnit::SetFaults, Released())
        .def("position", &kirvane_sim::SimulatedUnit::Position, Released())
        .def("wait", &kirvane_sim::SimulatedUnit::Wait, Released())
        .def_property_readonly("serving", &kirvane_sim::SimulatedUnit::Serving)
        .def_property_readonly("commands_served", &kirvane_sim::SimulatedUnit::CommandsServed)
        .def_property_readonly("faults_injected", &kirvane_sim::SimulatedUnit::FaultsInjected);
}
