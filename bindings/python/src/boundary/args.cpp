// Argument matching and conversion. pybind11's own overload messages differ from what callers of
// this module read, so every method with arguments takes (*args, **kwargs) and comes through here.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "boundary/common.hpp"

namespace qel::py {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

std::string type_name(pyb::handle obj) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__");
    if (!name || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    const char* s = PyUnicode_AsUTF8(name);
    std::string out = s ? s : "<failed to extract type name>";
    if (!s) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

}  // namespace

Args match_args(const ArgSpec& spec, const pyb::args& args, const pyb::kwargs& kwargs) {
    const size_t max = spec.names.size();
    const size_t given = args.size();
    if (given > max) {
        std::string msg;
        if (spec.required == max)
            msg = fmt::format("{} takes {} positional arguments but {} {} given", spec.display, max, given,
                              given == 1 ? "was" : "were");
        else
            msg = fmt::format("{} takes from {} to {} positional arguments but {} {} given", spec.display,
                              spec.required, max, given, given == 1 ? "was" : "were");
        throw pyb::type_error(msg);
    }
    Args out;
    out.values.resize(max);
    std::vector<bool> set(max, false);
    for (size_t i = 0; i < given; ++i) {
        out.values[i] = pyb::reinterpret_borrow<pyb::object>(args[i]);
        set[i] = true;
    }
    for (auto item : kwargs) {
        std::string key = pyb::str(item.first);
        size_t idx = max;
        for (size_t i = 0; i < max; ++i)
            if (key == spec.names[i]) {
                idx = i;
                break;
            }
        if (idx == max)
            throw pyb::type_error(fmt::format("{} got an unexpected keyword argument '{}'", spec.display, key));
        if (set[idx]) throw pyb::type_error(fmt::format("{} got multiple values for argument '{}'", spec.display, key));
        out.values[idx] = pyb::reinterpret_borrow<pyb::object>(item.second);
        set[idx] = true;
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < spec.required; ++i)
        if (!set[i]) missing.emplace_back(spec.names[i]);
    if (!missing.empty())
        throw pyb::type_error(fmt::format("{} missing {} required positional argument{}: {}", spec.display,
                                          missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
    for (size_t i = 0; i < max; ++i)
        if (!set[i]) out.values[i] = pyb::none();
    return out;
}

std::string downcast_message(pyb::handle obj, std::string_view target) {
    if (obj.is_none()) return fmt::format("'None' is not an instance of '{}'", target);
    return fmt::format("'{}' object is not an instance of '{}'", type_name(obj), target);
}

void raise_downcast(pyb::handle obj, std::string_view target) { throw pyb::type_error(downcast_message(obj, target)); }

bool is_none(pyb::handle h) { return !h || h.is_none(); }

std::string to_str(pyb::handle h) {
    if (!PyUnicode_Check(h.ptr())) raise_downcast(h, "str");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
    if (!s) throw pyb::error_already_set();
    return std::string(s, static_cast<size_t>(len));
}

std::optional<std::string> to_opt_str(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_str(h);
}

uint64_t to_u64(pyb::handle h) {
    pyb::object idx = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(h.ptr()));
    if (!idx) throw pyb::error_already_set();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw pyb::error_already_set();
    return v;
}

std::optional<uint64_t> to_opt_u64(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_u64(h);
}

int64_t to_i64(pyb::handle h) {
    long long v = PyLong_AsLongLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    return v;
}

std::optional<int64_t> to_opt_i64(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_i64(h);
}

uint16_t to_u16(pyb::handle h) {
    long v = PyLong_AsLong(h.ptr());
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    if (v < 0 || v > 65535) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw pyb::error_already_set();
    }
    return static_cast<uint16_t>(v);
}

std::optional<uint16_t> to_opt_u16(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_u16(h);
}

bool to_bool(pyb::handle h) {
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    // numpy's boolean scalar is accepted through its truth slot.
    PyTypeObject* t = Py_TYPE(h.ptr());
    pyb::object mod = pyb::reinterpret_borrow<pyb::object>(reinterpret_cast<PyObject*>(t)).attr("__module__");
    std::string name = type_name(h);
    if (PyUnicode_Check(mod.ptr()) && mod.cast<std::string>() == "numpy" && (name == "bool_" || name == "bool")) {
        if (!t->tp_as_number || !t->tp_as_number->nb_bool)
            throw pyb::type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion", name));
        int r = t->tp_as_number->nb_bool(h.ptr());
        if (r < 0) throw pyb::error_already_set();
        return r == 1;
    }
    raise_downcast(h, "bool");
}

std::optional<bool> to_opt_bool(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_bool(h);
}

pyb::dict to_dict(pyb::handle h) {
    if (!PyDict_Check(h.ptr())) raise_downcast(h, "dict");
    return pyb::reinterpret_borrow<pyb::dict>(h);
}

pyb::bytes to_bytes(pyb::handle h) {
    if (!PyBytes_Check(h.ptr())) raise_downcast(h, "bytes");
    return pyb::reinterpret_borrow<pyb::bytes>(h);
}

std::vector<std::string> to_str_list(pyb::handle h) {
    if (PyUnicode_Check(h.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(h.ptr())) raise_downcast(h, "Sequence");
    std::vector<std::string> out;
    Py_ssize_t n = PySequence_Size(h.ptr());
    if (n < 0)
        PyErr_Clear();
    else
        out.reserve(static_cast<size_t>(n));
    pyb::object it = pyb::reinterpret_steal<pyb::object>(PyObject_GetIter(h.ptr()));
    if (!it) throw pyb::error_already_set();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        pyb::object o = pyb::reinterpret_steal<pyb::object>(item);
        out.push_back(to_str(o));
    }
    if (PyErr_Occurred()) throw pyb::error_already_set();
    return out;
}

// ---- instances whose __init__ never ran ----------------------------------------------------------
//
// `T.__new__(T)` makes an instance without its native value; the binding layer would then hand a
// method freshly allocated, unconstructed memory. Every callable of a guarded type goes through
// one check of its arguments first.

namespace {

namespace pd = pyb::detail;
using Impl = pyb::handle (*)(pd::function_call&);

struct InitGuard {
    std::unordered_map<const pd::function_record*, Impl> originals;
    std::unordered_set<PyTypeObject*> types;
    PyTypeObject* metaclass = nullptr;  // every extension type's type
};
InitGuard& init_guard() {
    static auto* g = new InitGuard();  // process lifetime, like the types
    return *g;
}

bool initialised(PyObject* o) {
    auto* inst = reinterpret_cast<pd::instance*>(o);
    for (auto vh : pd::values_and_holders(inst))
        if (!vh.holder_constructed()) return false;
    return true;
}

pyb::handle guarded_call(pd::function_call& call) {
    InitGuard& g = init_guard();
    for (pyb::handle a : call.args) {
        PyTypeObject* t = Py_TYPE(a.ptr());
        if (Py_TYPE(t) == g.metaclass && g.types.count(t) != 0 && !initialised(a.ptr())) {
            std::string name = type_name(a);
            throw pyb::type_error(
                fmt::format("'{}' object is not initialised: {}.__init__() was never called", name, name));
        }
    }
    return g.originals.at(&call.func)(call);
}

void guard_function(pyb::handle fn) {
    if (!fn || !PyCFunction_Check(fn.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    if (!self || !PyCapsule_CheckExact(self)) return;
    auto cap = pyb::reinterpret_borrow<pyb::capsule>(self);
    if (!pd::is_function_record_capsule(cap)) return;
    InitGuard& g = init_guard();
    for (auto* rec = cap.get_pointer<pd::function_record>(); rec != nullptr; rec = rec->next) {
        if (!rec->is_method || rec->is_constructor || rec->impl == &guarded_call) continue;
        g.originals.emplace(rec, rec->impl);
        rec->impl = &guarded_call;
    }
}

}  // namespace

std::vector<PyTypeObject*> known_types() {
    std::vector<PyTypeObject*> out;
    for (const auto& entry : pd::get_internals().registered_types_py) out.push_back(entry.first);
    return out;
}

void guard_uninitialised_instances(const std::vector<PyTypeObject*>& types) {
    InitGuard& g = init_guard();
    g.metaclass = pd::get_internals().default_metaclass;
    for (PyTypeObject* t : types) {
        g.types.insert(t);
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(t->tp_dict, &pos, &key, &value)) {
            pyb::handle v(value);
            if (PyInstanceMethod_Check(value)) {
                guard_function(PyInstanceMethod_GET_FUNCTION(value));
            } else if (PyCFunction_Check(value)) {
                guard_function(v);
            } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
                for (const char* part : {"fget", "fset", "fdel"}) guard_function(v.attr(part));
            }
        }
    }
}

std::string quoted_escaped(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace qel::py
