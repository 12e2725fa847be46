#include "boundary/coroutine_run.hpp"

namespace qel::py {

std::string exception_text(pyb::handle exc) {
    std::string name;
    try {
        name = pyb::str(pyb::type::handle_of(exc).attr("__qualname__"));
    } catch (pyb::error_already_set&) {
        name = Py_TYPE(exc.ptr())->tp_name;
    }
    PyObject* s = PyObject_Str(exc.ptr());
    if (!s) {
        PyErr_Clear();
        return name + ": <exception str() failed>";
    }
    pyb::str text = pyb::reinterpret_steal<pyb::str>(s);
    return name + ": " + std::string(text);
}

pyb::object current_exception_object() {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        return e.value();
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set err;
        return err.value();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        pyb::error_already_set err;
        return err.value();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown exception");
        pyb::error_already_set err;
        return err.value();
    }
}

pyb::object finished_task_value(const pyb::object& task) {
    if (task.attr("cancelled")().cast<bool>()) throw std::runtime_error("async handler coroutine was cancelled");
    pyb::object exc = task.attr("exception")();
    if (!exc.is_none()) {
        if (!PyExceptionInstance_Check(exc.ptr())) exc = exc();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw pyb::error_already_set();
    }
    return task.attr("result")();
}

pyb::object task_on_dispatcher_loop(pyb::object coro) {
    static PyObject* iscoroutine = pyb::object(pyb::module_::import("asyncio").attr("iscoroutine")).release().ptr();
    int yes = PyCoro_CheckExact(coro.ptr());
    if (!yes) {
        PyObject* is = PyObject_CallOneArg(iscoroutine, coro.ptr());
        if (!is) throw pyb::error_already_set();
        yes = PyObject_IsTrue(is);
        Py_DECREF(is);
        if (yes < 0) throw pyb::error_already_set();
    }
    if (!yes) {
        PyErr_SetString(PyExc_TypeError, "A coroutine object is required");
        throw pyb::error_already_set();
    }
    return dispatcher_loop().attr("create_task")(coro);
}

namespace {

struct DoneFn {
    std::function<void(pyb::handle)> fn;
};
constexpr const char* kDoneCapsule = "qel.coroutine.done";

PyObject* run_done(PyObject* self, PyObject* fut) {
    auto* d = static_cast<DoneFn*>(PyCapsule_GetPointer(self, kDoneCapsule));
    if (!d) return nullptr;
    d->fn(fut);
    Py_RETURN_NONE;
}

PyMethodDef g_done_def{"done", &run_done, METH_O, nullptr};

}  // namespace

pyb::object done_callback(std::function<void(pyb::handle)> fn) {
    auto* d = new DoneFn{std::move(fn)};
    PyObject* cap = PyCapsule_New(
        d, kDoneCapsule, [](PyObject* c) { delete static_cast<DoneFn*>(PyCapsule_GetPointer(c, kDoneCapsule)); });
    if (!cap) {
        delete d;
        throw pyb::error_already_set();
    }
    PyObject* f = PyCFunction_New(&g_done_def, cap);
    Py_DECREF(cap);
    if (!f) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::object>(f);
}

}  // namespace qel::py
