// SPDX-License-Identifier: MIT
// The compiled core of the Python package. `Controller`, the base class of
// kirvane.Unit, is a plain C type whose calls are fast C functions
// (METH_FASTCALL): a call parses its arguments, releases the interpreter
// lock, takes the unit's own mutex for its exchange and builds the result,
// with no generic dispatch and no Python frame in between. Failures are
// handed to the Python layer (Unit._failed), which raises the error.
// pybind11 binds the rest: the simulated unit and its settings.
#include "failures.hpp"
#include "names.hpp"
#include "open_failure.hpp"
#include "simulated_unit.hpp"
#include "token_file.hpp"
#include "units.hpp"

#include <kirvane/kirvane.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <string>
#include <structmember.h>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Kirvane::Failure;

constexpr double DegreesToRadians = kirvane_tool::RadiansPerDegree;  // as math.radians
constexpr double RadiansToDegrees = kirvane_tool::DegreesPerRadian;  // as math.degrees

// What every thread's calls on one unit share. The mutex is held for each
// exchange; the failure lines of the exchange are gathered under it, so a
// call never sees another thread's lines.
// Counts the forks of this process in each child: a unit opened before the
// last fork belongs to the parent, and its mutex may have been held there by
// a thread the child does not have.
std::atomic<unsigned> forks{0};

// One unit's native side, allocated once by New and freed by Dealloc, so its address stays good as
// the `context` handed to the controller. Members are destroyed in reverse order: the controller
// goes first, while `lines` still exists for anything it reports on its way out.
struct UnitState {
    std::mutex lock;
    std::vector<std::string> lines;
    std::unique_ptr<Kirvane::Kirvane> controller;
    // Taken when the Python object is made, not when the port is opened. A unit made in the parent
    // holds 0; after a fork the child's counter is 1, so 0 != 1 marks the unit as inherited, while
    // a unit the child makes itself holds 1 and works as usual.
    unsigned forksAtOpen = forks.load(std::memory_order_relaxed);

    // The library's report callback. During an exchange the interpreter lock is not held, so this
    // must not touch Python objects; it copies the text into `lines`, and Locked or Open collects
    // it afterwards.
    static void Keep(void* context, const char* line) { static_cast<UnitState*>(context)->lines.emplace_back(line); }
};

// The memory layout Python sees. The object head must come first, because Python's pointers to the
// object are cast straight to this type. The two flags are read and written under the interpreter
// lock, not under the unit's mutex.
struct ControllerObject {
    PyObject_HEAD UnitState* state;
    char degrees;  // the unit's default for angles
    // Also set when opening fails. While it is set, FailOutcome reports "closed_by_user" whatever
    // the library says, and IsOpen answers without taking the mutex.
    char closed;   // by close()
};

// What a locked call ran into.
struct Outcome {
    // None alone does not mean an uneventful exchange: a call can succeed after reporting lines,
    // and some checks below treat lines without a failure as an error. Look at both members.
    Failure failure = Failure::None;
    std::vector<std::string> lines;
};

UnitState& StateOf(PyObject* self)
{
    return *reinterpret_cast<ControllerObject*>(self)->state;
}
ControllerObject& ObjectOf(PyObject* self)
{
    return *reinterpret_cast<ControllerObject*>(self);
}

// Runs `call` on the controller without the interpreter lock, holding the
// unit's mutex. A controller never opened counts as closed.
template <typename Result, typename Call>
Result Locked(PyObject* self, Outcome& outcome, Result closedResult, Call call)
{
    // `call` runs without the interpreter lock, so it may use only C++ values captured beforehand
    // and must not create, read or release a Python object. `closedResult` is what the caller gets
    // when `call` never runs, so it should be the value the caller takes for failure.
    UnitState& state = StateOf(self);
    Result result = closedResult;
    // Checked before the mutex is touched: in a child, that mutex may be locked by a thread which
    // no longer exists, and waiting for it would hang forever.
    if (state.forksAtOpen != forks.load(std::memory_order_relaxed)) {
        outcome.failure = Failure::Closed;  // as the library's own rule for a child
        return result;
    }
    // The interpreter lock is let go before the mutex is requested. Otherwise a thread waiting
    // here for a slow exchange would stop every other Python thread as well.
    PyThreadState* saved = PyEval_SaveThread();
    {
        // The inner block makes the mutex free again before the interpreter lock is taken back.
        // Holding it while waiting for the interpreter would keep other threads from the unit for
        // no reason.
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.controller) {
            result = call(*state.controller);
            // Read under the same mutex as the call, so another thread's exchange cannot replace
            // the failure in between.
            outcome.failure = state.controller->LastFailure();
        } else {
            outcome.failure = Failure::Closed;
        }
        // The swap also leaves the shared list empty, so the next call starts without this call's
        // lines.
        if (!state.lines.empty())
            outcome.lines.swap(state.lines);
    }
    PyEval_RestoreThread(saved);
    return result;
}

// Returns a new tuple of str, or null with an error set. Trailing newlines are dropped, so "no
// reply\n\n" becomes "no reply". Needs the interpreter lock, which is why it runs on an Outcome
// after Locked has returned.
PyObject* LinesTuple(const std::vector<std::string>& lines)
{
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(lines.size()));
    if (tuple == nullptr)
        return nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        // "replace" turns bytes that are not valid UTF-8 into replacement characters, so noise
        // quoted from the serial line cannot raise a decoding error that hides the real failure.
        PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
        if (text == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        // The tuple takes over the reference to `text`, so there is nothing to release here. On
        // the error path above, releasing a half-filled tuple also releases the strings already in
        // it.
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), text);
    }
    return tuple;
}

// Hands a failure to Unit._failed(call, failure, lines, degrees, values),
// which raises; returns null with that error set.
PyObject* Fail(PyObject* self, const char* call, const char* failure, const std::vector<std::string>& lines,
               bool degrees, PyObject* values)
{
    PyObject* lineTuple = LinesTuple(lines);
    if (lineTuple == nullptr)
        return nullptr;
    // The call goes through the object, so it finds the method on the Python subclass. The values
    // are borrowed and stay the caller's to release.
    PyObject* result = PyObject_CallMethod(self, "_failed", "ssOOO", call, failure, lineTuple,
                                           degrees ? Py_True : Py_False, values != nullptr ? values : Py_None);
    Py_DECREF(lineTuple);
    // Reached only if `_failed` returned instead of raising. Returning null to Python without an
    // error set is itself a fault to the interpreter, so a general RuntimeError is set in its
    // place.
    if (result != nullptr) {
        Py_DECREF(result);
        PyErr_Format(PyExc_RuntimeError, "kirvane: %s failed", call);
    }
    return nullptr;
}

PyObject* FailOutcome(PyObject* self, const char* call, const Outcome& outcome, bool degrees, PyObject* values)
{
    // The flag outranks the library's failure: the library only knows that the port is closed, not
    // that the user asked for it. After Drop the flag is still 0, so the library's own reason
    // comes through.
    const bool closedByUser = ObjectOf(self).closed != 0;
    return Fail(self, call, closedByUser ? "closed_by_user" : kirvane_tool::FailureName(outcome.failure), outcome.lines,
                degrees, values);
}

// Lines left by a call that succeeded in the end (a retried read): logged.
bool LogLines(PyObject* self, const Outcome& outcome)
{
    // Without lines no Python code is called at all, which keeps the usual call fast. False means
    // a Python error is set, and the caller must return null.
    if (outcome.lines.empty())
        return true;
    PyObject* lineTuple = LinesTuple(outcome.lines);
    if (lineTuple == nullptr)
        return false;
    PyObject* result = PyObject_CallMethod(self, "_log", "O", lineTuple);
    Py_DECREF(lineTuple);
    Py_XDECREF(result);
    return result != nullptr;
}

// Fills `slots` from positional and keyword arguments named `names`; the
// first `required` are needed.
bool ParseArguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const char* const names[], int count, int required, PyObject* slots[])
{
    // Too many positional arguments are refused first, because the loop below copies at most
    // `count` of them and would drop the rest in silence. The slots hold borrowed references, with
    // null for an argument that was not given.
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", function, count, nargs);
        return false;
    }
    for (int i = 0; i < count; ++i)
        slots[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // In a fast call the keyword values follow the positional ones in `args`, in the order of
    // `kwnames`. For position('p', degrees=True), nargs is 1 and kwnames is ("degrees",), so the
    // value is args[1] and goes to slots[1].
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        int index = -1;
        for (int i = 0; i < count && index < 0; ++i)
            if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0)
                index = i;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function, name);
            return false;
        }
        // A slot can be taken already by a positional argument: move('p', 1, axis='t') fills slot
        // 0 first and is refused here.
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[index]);
            return false;
        }
        slots[index] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i)
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, names[i]);
            return false;
        }
    return true;
}

// 'p' or 't', or 0 with ValueError set.
char AxisLetter(PyObject* axis)
{
    if (PyUnicode_Check(axis)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(axis, &length);
        if (text == nullptr)
            return 0;
        // The length is passed along, so a string with a zero character inside is compared whole
        // and not cut short to something that happens to match.
        const char letter = kirvane_tool::AxisLetter(std::string(text, static_cast<size_t>(length)));
        if (letter != 0)
            return letter;
    }
    // Values that are not strings end up here too, so a wrong type and a wrong spelling give the
    // same ValueError, showing the value as Python would print it.
    PyErr_Format(PyExc_ValueError, "unknown axis %R (use %s)", axis, kirvane_tool::AxisChoices);
    return 0;
}

// The call's `degrees=`, or the unit's default when absent or None; -1 on error.
int Degrees(PyObject* self, PyObject* argument)
{
    if (argument == nullptr || argument == Py_None)
        return ObjectOf(self).degrees;
    // Any object's truth value counts, so 1 works like True. An object whose truth test raises
    // gives -1 with that error set, so callers check for a negative result before using it as a
    // bool.
    return PyObject_IsTrue(argument);
}

// An angle or speed in the call's units, in radians for the library.
bool Radians(PyObject* value, bool degrees, double& given, float& radians)
{
    given = PyFloat_AsDouble(value);
    // -1.0 is both the error mark and an ordinary angle, so only a pending Python error tells them
    // apart.
    if (given == -1.0 && PyErr_Occurred())
        return false;
    // The conversion is done in double and rounded to float once, at the end. With degrees, 90
    // becomes about 1.570796; without, 90 is passed on as 90 radians for the library's own range
    // check.
    radians = static_cast<float>(degrees ? given * DegreesToRadians : given);
    return true;
}

PyObject* Angle(float radians, bool degrees)
{
    // Widened first, so that the conversion back to degrees adds no float rounding of its own.
    const double value = radians;
    return PyFloat_FromDouble(degrees ? value * RadiansToDegrees : value);
}

// Runs after the exchange has released the mutex, so other threads can still use the unit during
// the wait. It calls `wait` on the object, so a subclass's version is used; an error raised there
// becomes the error of the move.
PyObject* CallWait(PyObject* self)
{
    PyObject* result = PyObject_CallMethod(self, "wait", nullptr);
    if (result == nullptr)
        return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

// A query whose failure value (-1) is also a possible answer: the library's
// account tells.
bool QueryFailed(float value, const Outcome& outcome)
{
    // A head at exactly -1 radian (about -57.3 degrees) also gives -1. With Failure::None and no
    // lines that is a true reading; with either present it is a failure.
    return value == -1.0f && (outcome.failure != Failure::None || !outcome.lines.empty());
}

// position(axis, degrees=None) and speed(axis, degrees=None): one query of
// one axis, `name` in the errors it raises.
PyObject* AxisQuery(const char* name, float (Kirvane::Kirvane::*query)(char), PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"axis", "degrees"};
    PyObject* slots[2];
    if (!ParseArguments(name, args, nargs, kwnames, names, 2, 1, slots))
        return nullptr;
    const char axis = AxisLetter(slots[0]);
    const int degrees = Degrees(self, slots[1]);
    // Both values were worked out above, and either may have set an error. Nothing is sent unless
    // both are good.
    if (axis == 0 || degrees < 0)
        return nullptr;
    Outcome outcome;
    // The query is a pointer to a member function, so Position and Speed share the parsing,
    // locking and failure handling and differ only in the function and the name.
    const float value =
        Locked(self, outcome, -1.0f, [axis, query](Kirvane::Kirvane& unit) { return (unit.*query)(axis); });
    // The axis goes along as the caller wrote it, so the message can repeat it.
    if (QueryFailed(value, outcome))
        return FailOutcome(self, name, outcome, degrees, slots[0]);
    return Angle(value, degrees);
}

PyObject* Position(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return AxisQuery("position", &Kirvane::Kirvane::GetPosition, self, args, nargs, kwnames);
}

PyObject* Positions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"degrees"};
    PyObject* slots[1];
    if (!ParseArguments("positions", args, nargs, kwnames, names, 1, 0, slots))
        return nullptr;
    const int degrees = Degrees(self, slots[0]);
    if (degrees < 0)
        return nullptr;
    Outcome outcome;
    float pan = 0;
    float tilt = 0;
    const bool ok =
        Locked(self, outcome, false, [&pan, &tilt](Kirvane::Kirvane& unit) { return unit.GetPositions(pan, tilt); });
    if (!ok)
        return FailOutcome(self, "positions", outcome, degrees, nullptr);
    PyObject* panValue = Angle(pan, degrees);
    PyObject* tiltValue = Angle(tilt, degrees);
    // Either allocation may fail alone, so both are released with the form that accepts null.
    if (panValue == nullptr || tiltValue == nullptr) {
        Py_XDECREF(panValue);
        Py_XDECREF(tiltValue);
        return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
        Py_DECREF(panValue);
        Py_DECREF(tiltValue);
        return nullptr;
    }
    // The tuple takes over both references; releasing them after this would free them twice.
    PyTuple_SET_ITEM(pair, 0, panValue);
    PyTuple_SET_ITEM(pair, 1, tiltValue);
    return pair;
}

PyObject* Speed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return AxisQuery("speed", &Kirvane::Kirvane::GetSpeed, self, args, nargs, kwnames);
}

PyObject* Mode(PyObject* self, PyObject*)
{
    Outcome outcome;
    // UnknownMode stands for no answer: it matches neither letter below, so a closed unit falls
    // through to the failure check.
    const char mode =
        Locked(self, outcome, Kirvane::UnknownMode, [](Kirvane::Kirvane& unit) { return unit.GetMode(); });
    if (mode == 'i')
        return PyUnicode_FromString("position");
    if (mode == 'v')
        return PyUnicode_FromString("velocity");
    if (outcome.failure != Failure::None || !outcome.lines.empty())
        return FailOutcome(self, "mode", outcome, false, nullptr);
    // No known mode, yet no failure and no lines: the mode is simply not known, which Python sees
    // as None.
    Py_RETURN_NONE;
}

// The values of a two-value call, for the message of its failure.
PyObject* Values(PyObject* first, PyObject* second)
{
    // A null `second` marks a call with one value, as in set_mode, and gives a one-element tuple.
    // The tuple holds its own references, so it stays good while the error is built.
    return second != nullptr ? PyTuple_Pack(2, first, second) : PyTuple_Pack(1, first);
}

PyObject* FailWithValues(PyObject* self, const char* call, const Outcome& outcome, bool degrees, PyObject* first,
                         PyObject* second)
{
    PyObject* values = Values(first, second);
    if (values == nullptr)
        return nullptr;
    // The result is null in any case; what matters is the Python error it sets, which releasing
    // the tuple leaves in place.
    FailOutcome(self, call, outcome, degrees, values);
    Py_DECREF(values);
    return nullptr;
}

PyObject* Move(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"axis", "angle", "wait", "degrees"};
    PyObject* slots[4];
    if (!ParseArguments("move", args, nargs, kwnames, names, 4, 2, slots))
        return nullptr;
    const char axis = AxisLetter(slots[0]);
    const int degrees = Degrees(self, slots[3]);
    // An absent `wait` counts as false. The slot order is also the positional order, so in
    // move('p', 30, True) the True is `wait`, not `degrees`.
    const int wait = slots[2] != nullptr ? PyObject_IsTrue(slots[2]) : 0;
    double given = 0;
    float radians = 0;
    // The order matters: the tests stop at the first failure, so the angle is not converted while
    // an earlier error is pending.
    if (axis == 0 || degrees < 0 || wait < 0 || !Radians(slots[1], degrees, given, radians))
        return nullptr;
    Outcome outcome;
    // The last argument is false because the wait belongs to CallWait, after the mutex is
    // released; waiting in here would lock other threads out until the head arrived.
    const bool ok = Locked(self, outcome, false,
                           [axis, radians](Kirvane::Kirvane& unit) { return unit.SetPosition(axis, radians, false); });
    // The values are reported as given, in the caller's units, with `degrees` saying which units
    // those are.
    if (!ok)
        return FailWithValues(self, "move", outcome, degrees, slots[0], slots[1]);
    if (wait)
        return CallWait(self);
    Py_RETURN_NONE;
}

// point(pan, tilt) and set_speeds(pan, tilt): two values in the call's units.
template <typename Call>
PyObject* BothAxes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function,
                   bool takesWait, Call call)
{
    // The third position differs between the two forms: point(1, 2, True) means wait, while
    // set_speeds(1, 2, True) means degrees. The slot picked for `degrees` below must agree with
    // the list of names used here.
    static const char* const withWait[] = {"pan", "tilt", "wait", "degrees"};
    static const char* const withoutWait[] = {"pan", "tilt", "degrees"};
    // Cleared because the form without `wait` fills only three of the four slots.
    PyObject* slots[4] = {};
    if (!ParseArguments(function, args, nargs, kwnames, takesWait ? withWait : withoutWait, takesWait ? 4 : 3, 2,
                        slots))
        return nullptr;
    PyObject* degreesArgument = takesWait ? slots[3] : slots[2];
    const int degrees = Degrees(self, degreesArgument);
    const int wait = takesWait && slots[2] != nullptr ? PyObject_IsTrue(slots[2]) : 0;
    double given = 0;
    float pan = 0;
    float tilt = 0;
    // Both values are converted before anything is sent, so a bad tilt cannot leave the pan
    // already moving.
    if (degrees < 0 || wait < 0 || !Radians(slots[0], degrees, given, pan) || !Radians(slots[1], degrees, given, tilt))
        return nullptr;
    Outcome outcome;
    const bool ok = Locked(self, outcome, false, [&](Kirvane::Kirvane& unit) { return call(unit, pan, tilt); });
    if (!ok)
        return FailWithValues(self, function, outcome, degrees, slots[0], slots[1]);
    if (wait)
        return CallWait(self);
    Py_RETURN_NONE;
}

PyObject* Point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    // Both targets go to the library in one call under one hold of the mutex, so no other thread's
    // command can come between the two axes.
    return BothAxes(self, args, nargs, kwnames, "point", true,
                    [](Kirvane::Kirvane& unit, float pan, float tilt) { return unit.SetPositions(pan, tilt, false); });
}

PyObject* SetSpeeds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return BothAxes(self, args, nargs, kwnames, "set_speeds", false,
                    [](Kirvane::Kirvane& unit, float pan, float tilt) { return unit.SetSpeeds(pan, tilt); });
}

PyObject* SetSpeed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    static const char* const names[] = {"axis", "speed", "degrees"};
    PyObject* slots[3];
    if (!ParseArguments("set_speed", args, nargs, kwnames, names, 3, 2, slots))
        return nullptr;
    const char axis = AxisLetter(slots[0]);
    const int degrees = Degrees(self, slots[2]);
    double given = 0;
    float radians = 0;
    if (axis == 0 || degrees < 0 || !Radians(slots[1], degrees, given, radians))
        return nullptr;
    Outcome outcome;
    const bool ok =
        Locked(self, outcome, false, [axis, radians](Kirvane::Kirvane& unit) { return unit.SetSpeed(axis, radians); });
    if (!ok)
        return FailWithValues(self, "set_speed", outcome, degrees, slots[0], slots[1]);
    Py_RETURN_NONE;
}

PyObject* SetMode(PyObject* self, PyObject* mode)
{
    // Stays 0 for an unknown name and for anything that is not a string; both get the same
    // ValueError below, before the unit is contacted.
    char letter = 0;
    if (PyUnicode_Check(mode)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(mode, &length);
        if (text == nullptr)
            return nullptr;
        const std::string name(text, static_cast<size_t>(length));
        if (name == "position" || name == "i")
            letter = 'i';
        else if (name == "velocity" || name == "v")
            letter = 'v';
    }
    if (letter == 0)
        return PyErr_Format(PyExc_ValueError, "unknown mode %R (use 'position' or 'velocity')", mode);
    Outcome outcome;
    const bool ok = Locked(self, outcome, false, [letter](Kirvane::Kirvane& unit) { return unit.SetMode(letter); });
    // A mode has no unit, so `degrees` is false, and the mode itself is the only value.
    if (!ok)
        return FailWithValues(self, "set_mode", outcome, false, mode, nullptr);
    Py_RETURN_NONE;
}

PyObject* Halt(PyObject* self, PyObject*)
{
    Outcome outcome;
    const bool ok = Locked(self, outcome, false, [](Kirvane::Kirvane& unit) { return unit.Halt(); });
    if (!ok)
        return FailOutcome(self, "halt", outcome, false, nullptr);
    // Halting may succeed after some trouble on the line; that trouble is logged rather than
    // raised.
    if (!LogLines(self, outcome))
        return nullptr;
    Py_RETURN_NONE;
}

// One slice of a wait: a single poll round under the mutex. True when both
// axes are there, False when not yet; raises on a stall or a failed poll.
PyObject* WaitSlice(PyObject* self, PyObject*)
{
    Outcome outcome;
    // The mutex is held for this one round only, so calls from other threads, a halt among them,
    // can get in between two slices.
    const bool arrived = Locked(self, outcome, false, [](Kirvane::Kirvane& unit) { return unit.WaitForArrival(0); });
    if (arrived)
        Py_RETURN_TRUE;
    // A timeout here only says that the head is still moving. Anything else, such as a closed port
    // or lines without a failure, goes on to raise.
    if (outcome.failure == Failure::TimedOut || (outcome.failure == Failure::None && outcome.lines.empty()))
        Py_RETURN_FALSE;
    return FailOutcome(self, "wait", outcome, false, nullptr);
}

// Closes the port; in a child after a fork, only the child's copy of it,
// without the mutex, which a thread of the parent may have held.
void Disconnect(PyObject* self)
{
    UnitState& state = StateOf(self);
    // None of the parent's other threads exist in the child, so none of them can be using this
    // copy of the controller.
    if (state.forksAtOpen != forks.load(std::memory_order_relaxed)) {
        if (state.controller)
            state.controller->Disconnect();
        return;
    }
    Outcome outcome;
    // The lambda returns 0 only because Locked needs a result. The outcome is ignored, so closing
    // a unit that was never opened is no error. The controller object is kept after the port
    // closes, so Calibration still answers then.
    Locked(self, outcome, 0, [](Kirvane::Kirvane& unit) {
        unit.Disconnect();
        return 0;
    });
}

// Closes the port after the unit hung up; later calls say it disconnected.
PyObject* Drop(PyObject* self, PyObject*)
{
    Disconnect(self);
    Py_RETURN_NONE;
}

PyObject* Close(PyObject* self, PyObject*)
{
    // Set before Disconnect, which may wait for another thread's exchange: a call that fails in
    // the meantime is already reported as closed by the user. Drop leaves the flag alone, and that
    // is the whole difference between the two.
    ObjectOf(self).closed = 1;
    Disconnect(self);
    Py_RETURN_NONE;
}

PyObject* IsOpen(PyObject* self, PyObject*)
{
    if (ObjectOf(self).closed)
        Py_RETURN_FALSE;
    Outcome outcome;
    // May wait for an exchange in progress. A unit that was never opened, or that came through a
    // fork, gives false.
    return PyBool_FromLong(Locked(self, outcome, false, [](Kirvane::Kirvane& unit) { return unit.IsOpen(); }));
}

// Opens the unit: None, or (code, message, errno, lines) saying why not.
PyObject* Open(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    const char* port = nullptr;
    int baud = 0;
    int degrees = 0;
    // The count is tested first, so args[0] is not read unless it exists. If PyUnicode_AsUTF8
    // failed, its error is already set and is kept; a wrong count gets the TypeError.
    if (nargs != 3 || (port = PyUnicode_AsUTF8(args[0])) == nullptr)
        return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_TypeError, "_open(port, baud, degrees)");
    baud = PyLong_AsLong(args[1]) /* checked below */;
    if (PyErr_Occurred() || (degrees = PyObject_IsTrue(args[2])) < 0)
        return nullptr;
    UnitState& state = StateOf(self);
    // A failed open leaves its controller in place, so a second attempt on the same object is
    // refused too; trying again takes a new object.
    if (state.controller)
        return PyErr_Format(PyExc_RuntimeError, "the unit is already open");
    ObjectOf(self).degrees = static_cast<char>(degrees);
    // Copied while the interpreter lock is held, since `port` points into memory owned by the
    // Python string.
    const std::string device = port;
    kirvane_tool::OpenFailure why;
    // Declared out here because the macros below open and close a block of their own, and these
    // results are needed after it.
    bool opened = false;
    std::vector<std::string> lines;
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.controller = std::make_unique<Kirvane::Kirvane>(device.c_str(), baud, UnitState::Keep, &state);
        opened = state.controller->IsOpen();
        if (!opened)
            why = kirvane_tool::ExplainOpenFailure(*state.controller, device, baud);
        lines.swap(state.lines);
    }
    Py_END_ALLOW_THREADS if (opened)
    {
        Outcome outcome;
        outcome.lines = std::move(lines);
        if (!LogLines(self, outcome))
            return nullptr;
        Py_RETURN_NONE;
    }
    // An open that failed is returned as a tuple, not raised, so the Python layer can choose the
    // error. Exceptions are left for bad arguments, a second open, or a failure to build the
    // result.
    ObjectOf(self).closed = 1;
    PyObject* lineTuple = LinesTuple(lines);
    if (lineTuple == nullptr)
        return nullptr;
    // "N" hands the tuple's reference over to the result, so it is not released here.
    return Py_BuildValue("ssiN", why.code.c_str(), why.message.c_str(), why.error, lineTuple);
}

// The stored calibration, with no I/O: per axis (resolution, lowest and
// highest position, lowest and highest speed), in radians.
PyObject* Calibration(PyObject* self, PyObject*)
{
    UnitState& state = StateOf(self);
    if (!state.controller)
        return PyErr_Format(PyExc_ValueError, "the unit was never opened");
    const Kirvane::Kirvane& unit = *state.controller;
    PyObject* axes[2] = {};
    const char letters[] = {'p', 't'};
    for (int i = 0; i < 2; ++i) {
        const char axis = letters[i];
        // The limits are counted in steps of the resolution, so the product is in radians: with a
        // resolution of 0.0009, a limit of 1000 becomes 0.9.
        const double resolution = unit.GetResolution(axis);
        axes[i] = Py_BuildValue("ddddd", resolution, unit.GetCalibratedLimit(axis, 'n') * resolution,
                                unit.GetCalibratedLimit(axis, 'x') * resolution,
                                unit.GetCalibratedLimit(axis, 'l') * resolution,
                                unit.GetCalibratedLimit(axis, 'u') * resolution);
    }
    // If only one axis could be built, the other is released before the error is passed on.
    if (axes[0] == nullptr || axes[1] == nullptr) {
        Py_XDECREF(axes[0]);
        Py_XDECREF(axes[1]);
        return nullptr;
    }
    return Py_BuildValue("NN", axes[0], axes[1]);
}

// Whether the library would take a position or speed, in radians, for an
// axis: its own range check, with no I/O.
template <bool Speed>
PyObject* InRange(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 2)
        return PyErr_Format(PyExc_TypeError, "takes (axis, radians)");
    const char axis = AxisLetter(args[0]);
    // Always radians, whatever the unit's default for angles is.
    const double radians = PyFloat_AsDouble(args[1]);
    if (axis == 0 || (radians == -1.0 && PyErr_Occurred()))
        return nullptr;
    UnitState& state = StateOf(self);
    // With no controller there is no calibration to check against, so nothing is in range; this is
    // an answer, not an error.
    if (!state.controller)
        Py_RETURN_FALSE;
    // Rounded to float just as Radians does for a real move, so a value right at a limit gets the
    // same verdict here as it would there.
    const float value = static_cast<float>(radians);
    return PyBool_FromLong(Speed ? state.controller->IsSpeedInRange(axis, value)
                                 : state.controller->IsPositionInRange(axis, value));
}

// For the benchmark: `count` calls of one kind straight from C++ ("position",
// "positions", "point" or "set_speeds", with the values the benchmark's
// Python loop uses), in seconds.
PyObject* CppLoop(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    const char* call = nargs == 2 ? PyUnicode_AsUTF8(args[0]) : nullptr;
    const long count = call != nullptr ? PyLong_AsLong(args[1]) : -1;
    // A count below zero without a pending error, or a wrong number of arguments, gives the
    // TypeError; an error from a conversion is kept as it is.
    if (call == nullptr || count < 0)
        return PyErr_Occurred() ? nullptr : PyErr_Format(PyExc_TypeError, "_cpp_loop(call, count)");
    const std::string name = call;
    Outcome outcome;
    // The whole loop runs under one hold of the mutex, so calls from other threads wait until it
    // ends. Results of the single calls are ignored; only the time counts.
    const double seconds = Locked(self, outcome, 0.0, [&name, count](Kirvane::Kirvane& unit) {
        float pan = 0;
        float tilt = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i) {
            if (name == "position")
                unit.GetPosition('p');
            else if (name == "positions")
                unit.GetPositions(pan, tilt);
            else if (name == "point")
                unit.SetPositions(0.05f, 0.05f, false);
            else
                unit.SetSpeeds(0.05f, 0.05f);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    return PyFloat_FromDouble(seconds);
}

// For the benchmark: `count` bare exchanges (one write of `command`, then a
// wait and a read for each of `replies`) on a descriptor of its own to
// `device`, while the unit's controller leaves it alone: the floor the
// kernel allows, in seconds.
double FloorLoop(const std::string& device, const std::string& command, int replies, int count)
{
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int port = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0)
        throw std::system_error(errno, std::generic_category(), device);
    char reply[256];
    const auto length = static_cast<ssize_t>(command.size());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // A short write counts as a failure. With `replies` at 2, one round is one write followed
        // by two waits, each with one read.
        bool ok = write(port, command.data(), command.size()) == length;
        for (int r = 0; ok && r < replies; ++r) {
            pollfd ready{port, POLLIN, 0};
            // A poll result of 0 is a timeout and -1 an error; both end the run. Any read of at
            // least one byte counts as a reply, and its content is not examined.
            ok = poll(&ready, 1, Kirvane::ReplyTimeoutBaseMs) == 1 && read(port, reply, sizeof reply) > 0;
        }
        if (!ok) {
            // The descriptor is a plain number with no owner, so it must be closed by hand before
            // the exception leaves. The binding turns both exceptions into a Python RuntimeError.
            close(port);
            throw std::runtime_error("the floor's exchange failed on " + device);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(port);
    return seconds;
}

PyObject* New(PyTypeObject* type, PyObject*, PyObject*)
{
    // The memory comes back zeroed, so both flags start at 0 and `state` at null. Constructor
    // arguments are ignored, which leaves a subclass free to choose its own; the port is opened
    // later, by Open.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    // The form that returns null is used because a C++ exception must not pass through the
    // interpreter's C code.
    ObjectOf(self).state = new (std::nothrow) UnitState;
    if (ObjectOf(self).state == nullptr) {
        // This runs Dealloc with a null state, which `delete` accepts.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

void Dealloc(PyObject* self)
{
    // The type is made at run time, so each instance holds a reference to it. It is fetched before
    // the memory is freed and released last. No mutex is needed: a running call keeps the object
    // alive, so none can be under way here.
    PyTypeObject* type = Py_TYPE(self);
    delete ObjectOf(self).state;  // closes the port
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename Function>
PyCFunction Cast(Function function)
{
    // Goes through a neutral function type to avoid a compiler warning about mismatched
    // signatures. Python casts back according to the METH_ flags, so the flags in each table row
    // must match the function's real parameters, or it is called with the wrong ones.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The type keeps pointing at this table, so it must live as long as the module, and the empty last
// row marks its end. Rows with METH_FASTCALL alone take no keywords, and their functions have no
// `kwnames` parameter.
PyMethodDef controllerMethods[] = {
    {"position", Cast(Position), METH_FASTCALL | METH_KEYWORDS, "position(axis, degrees=None): where the axis is now."},
    {"positions", Cast(Positions), METH_FASTCALL | METH_KEYWORDS,
     "positions(degrees=None): both positions, (pan, tilt), from one round trip."},
    {"speed", Cast(Speed), METH_FASTCALL | METH_KEYWORDS, "speed(axis, degrees=None): the axis's speed per time unit."},
    {"move", Cast(Move), METH_FASTCALL | METH_KEYWORDS,
     "move(axis, angle, wait=False, degrees=None): points one axis; with wait, until it is there.\n\n"
     "Raises OutOfRangeError before anything is sent when the angle is outside the calibrated range."},
    {"point", Cast(Point), METH_FASTCALL | METH_KEYWORDS,
     "point(pan, tilt, wait=False, degrees=None): points both axes at once; with wait, until both are there."},
    {"set_speed", Cast(SetSpeed), METH_FASTCALL | METH_KEYWORDS,
     "set_speed(axis, speed, degrees=None): the axis's signed speed (its magnitude is range-checked)."},
    {"set_speeds", Cast(SetSpeeds), METH_FASTCALL | METH_KEYWORDS,
     "set_speeds(pan, tilt, degrees=None): both signed speeds in one write, both range-checked first."},
    {"set_mode", Cast(SetMode), METH_O, "set_mode(mode): 'position' ('i') or 'velocity' ('v')."},
    {"halt", Cast(Halt), METH_NOARGS,
     "halt(): stops both axes where they are and holds them, in either mode (it ends in position mode)."},
    {"close", Cast(Close), METH_NOARGS,
     "close(): restores the line as it was found and closes the port; the head is left as it is."},
    {"_mode", Cast(Mode), METH_NOARGS, nullptr},
    {"_wait_slice", Cast(WaitSlice), METH_NOARGS, nullptr},
    {"_is_open", Cast(IsOpen), METH_NOARGS, nullptr},
    {"_drop", Cast(Drop), METH_NOARGS, nullptr},
    {"_open", Cast(Open), METH_FASTCALL, nullptr},
    {"_calibration", Cast(Calibration), METH_NOARGS, nullptr},
    {"_position_in_range", Cast(InRange<false>), METH_FASTCALL, nullptr},
    {"_speed_in_range", Cast(InRange<true>), METH_FASTCALL, nullptr},
    {"_cpp_loop", Cast(CppLoop), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only from Python: Open sets the value, and Degrees reads it whenever a call does not say.
PyMemberDef controllerMembers[] = {
    {"degrees", T_BOOL, offsetof(ControllerObject, degrees), READONLY,
     "Whether angles are degrees when a call does not say."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot controllerSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(New)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_methods, controllerMethods},
    {Py_tp_members, controllerMembers},
    {Py_tp_doc, const_cast<char*>("The compiled core of kirvane.Unit; use kirvane.Unit.")},
    {0, nullptr},
};

// The part of the name before the last dot becomes the type's `__module__`. Py_TPFLAGS_BASETYPE is
// what allows kirvane.Unit to derive from it.
PyType_Spec controllerSpec = {"kirvane._kirvane.Controller", sizeof(ControllerObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, controllerSlots};

}  // namespace

PYBIND11_MODULE(_kirvane, module)
{
    module.doc() = "Compiled core of kirvane; use the kirvane package instead.";
    // The same constant FloorLoop waits with, given to Python so the number is not written twice.
    module.attr("REPLY_TIMEOUT_BASE_MS") = Kirvane::ReplyTimeoutBaseMs;

    // Only the child's handler is given, so the parent's count stays as it was. Registered at
    // import, before any unit can exist, so no fork goes uncounted for a unit.
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    PyObject* controllerType = PyType_FromSpec(&controllerSpec);
    if (controllerType == nullptr)
        throw py::error_already_set();
    // The new type's single reference passes to `py::object`, which releases it once the module
    // holds its own.
    module.add_object("Controller", py::reinterpret_steal<py::object>(controllerType));
    module.def("_floor_loop", &FloorLoop, py::call_guard<py::gil_scoped_release>());
    // A token as the daemon and the tool read it from a file, so that a
    // script's token=open(path).read() is the same token.
    module.def("trim_token", &kirvane_tool::TrimToken, py::arg("text"));
    // A failed call in words, as the tool and the daemon tell it.
    module.def(
        "failure_message",
        [](const std::string& failure, const std::string& device, int baud, const std::string& what) {
            // Starts as None, the value that remains for a name which FailureNamed does not set.
            Failure named = Failure::None;
            kirvane_tool::FailureNamed(failure, named);
            return kirvane_tool::FailureMessage(named, device, baud, what);
        },
        py::arg("failure"), py::arg("device"), py::arg("baud"), py::arg("what"));
    // Maps every accepted spelling of an axis to its name, built from the tool's table so that the
    // Python side needs no list of its own.
    py::dict axisNames;
    for (const kirvane_tool::AxisSpelling& spelling : kirvane_tool::AxisSpellings)
        axisNames[spelling.text] = kirvane_tool::AxisName(spelling.axis);
    module.attr("AXIS_NAMES") = axisNames;

    // Bound before Settings, whose `pan` and `tilt` are of this type, so that signatures and docs
    // show the Python name.
    py::class_<kirvane_sim::AxisSettings>(module, "AxisSettings")
        .def(py::init<>())
        .def_readwrite("resolution_arc_seconds", &kirvane_sim::AxisSettings::resolutionArcSeconds)
        .def_readwrite("min_position", &kirvane_sim::AxisSettings::minPosition)
        .def_readwrite("max_position", &kirvane_sim::AxisSettings::maxPosition)
        .def_readwrite("min_speed", &kirvane_sim::AxisSettings::minSpeed)
        .def_readwrite("max_speed", &kirvane_sim::AxisSettings::maxSpeed)
        .def_readwrite("speed", &kirvane_sim::AxisSettings::speed);

    // The Python names are fixed here and some differ from the C++ fields, such as `refuse` for
    // refuseAll and `stall` for stalledAxis. Scripts depend on the strings, so renaming a field
    // should leave them alone.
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

    // Reading `pan`, `tilt` or `faults` gives a reference into this object, not a copy, so
    // `settings.faults.silent = ...` changes these settings directly.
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

    // set_faults, position and wait run without the interpreter lock, so another Python thread,
    // for instance one driving this unit through a Controller, can go on meanwhile. The
    // constructor and the properties keep the lock.
    py::class_<kirvane_sim::SimulatedUnit>(module, "SimulatedUnit")
        .def(py::init<kirvane_sim::Settings>())
        .def_property_readonly("path", &kirvane_sim::SimulatedUnit::Path)
        .def("set_faults", &kirvane_sim::SimulatedUnit::SetFaults, py::call_guard<py::gil_scoped_release>())
        .def("position", &kirvane_sim::SimulatedUnit::Position, py::call_guard<py::gil_scoped_release>())
        .def("wait", &kirvane_sim::SimulatedUnit::Wait, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("serving", &kirvane_sim::SimulatedUnit::Serving)
        .def_property_readonly("commands_served", &kirvane_sim::SimulatedUnit::CommandsServed)
        .def_property_readonly("faults_injected", &kirvane_sim::SimulatedUnit::FaultsInjected);
}
