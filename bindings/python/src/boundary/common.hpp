#pragma once
// What every binding file shares: argument matching with the interpreter's own wording, argument
// conversions with their exact failure texts, the exception types, the panic exception, and the
// handling of Python references that may be released on a thread without the interpreter lock.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_failure.hpp"

namespace qel::py {

namespace pyb = pybind11;

// ---- argument matching ---------------------------------------------------------------------------

// One callable's parameters: `display` is "Class.method()" or "function()"; positional parameters
// are positional-or-keyword, the first `required` of them without a default.
struct ArgSpec {
    const char* display;
    std::vector<const char*> names;
    size_t required = 0;
};

// The matched arguments, one slot per parameter; an absent argument is None.
struct Args {
    std::vector<pyb::object> values;
    const pyb::object& operator[](size_t i) const { return values[i]; }
};

// Matches the call's positional and keyword arguments against `spec`; raises TypeError with the
// interpreter's wording ("X() missing 1 required positional argument: 'a'", ...).
Args match_args(const ArgSpec& spec, const pyb::args& args, const pyb::kwargs& kwargs);

// ---- conversions ---------------------------------------------------------------------------------

// "'T' object is not an instance of 'target'" / "'None' is not an instance of 'target'".
std::string downcast_message(pyb::handle obj, std::string_view target);
[[noreturn]] void raise_downcast(pyb::handle obj, std::string_view target);

// `s` between double quotes, with \" \\ \n \r \t \0 escaped and other control bytes as \u{hex}.
std::string quoted_escaped(std::string_view s);

bool is_none(pyb::handle h);
std::string to_str(pyb::handle h);  // str (or subclass), else TypeError
std::optional<std::string> to_opt_str(pyb::handle h);
uint64_t to_u64(pyb::handle h);  // interpreter's TypeError / OverflowError
std::optional<uint64_t> to_opt_u64(pyb::handle h);
int64_t to_i64(pyb::handle h);
std::optional<int64_t> to_opt_i64(pyb::handle h);
uint16_t to_u16(pyb::handle h);  // OverflowError "out of range integral type conversion attempted"
std::optional<uint16_t> to_opt_u16(pyb::handle h);
bool to_bool(pyb::handle h);  // exactly bool (or numpy bool scalar), else TypeError
std::optional<bool> to_opt_bool(pyb::handle h);
pyb::dict to_dict(pyb::handle h);
pyb::bytes to_bytes(pyb::handle h);
// A sequence of str; a str itself is refused rather than split into characters.
std::vector<std::string> to_str_list(pyb::handle h);

// ---- instances whose __init__ never ran ----------------------------------------------------------

// The extension types known to the binding layer now; what a registration adds is the difference.
std::vector<PyTypeObject*> known_types();
// Makes every method, property and special method of `types` refuse, with TypeError, an argument
// (self or another) that is an instance of one of these types whose __init__ never ran, as
// `T.__new__(T)` makes. Run once over every class the module defines.
void guard_uninitialised_instances(const std::vector<PyTypeObject*>& types);

// ---- exceptions ----------------------------------------------------------------------------------

// The module's exception type with this bare name (one of the 40), created on first use.
pyb::handle exception_type(std::string_view name);
// The names in registration order.
const std::vector<std::string>& exception_names();
// Raises `name` with one argument, the message.
[[noreturn]] void raise_exception(std::string_view name, const std::string& message);
// Raises RpcPeerFailedError with `message`, its `peer` (int) and `cause` (str) as attributes: a caller
// matches the failure without reading the text.
[[noreturn]] void raise_peer_failed(const std::string& message, const PeerFailure& failure);
// Raises `name` with `message`; with a `failure` the send or fetch ended at the node's failure of a
// peer, and the instance's `peer` and `cause` say so (the class holds None for both).
[[noreturn]] void raise_with_peer(std::string_view name, const std::string& message,
                                  const std::optional<PeerFailure>& failure);

// The pending Python exception as "<type qualname>: <str()>" (": <exception str() failed>" when
// str() raises); the error indicator is cleared.
std::string py_error_text(pyb::error_already_set& e);

// The panic exception: a BaseException subclass for failures inside native code.
pyb::handle panic_type();
[[noreturn]] void raise_panic(const std::string& message);

// ---- references across threads -------------------------------------------------------------------

// True while the interpreter can still take a reference release (not finalising).
bool interpreter_alive();

// An owned Python reference that can be dropped on any thread: without the interpreter lock the
// release waits in a queue that the next call into the module empties.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(pyb::object o) : p_(o.release().ptr()) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~PyRef() { reset(); }
    // With the interpreter lock held.
    pyb::object get() const { return pyb::reinterpret_borrow<pyb::object>(p_); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset();

private:
    PyObject* p_ = nullptr;
};

// Carries out the queued releases; called with the interpreter lock held at every entry.
void drain_deferred_releases();

}  // namespace qel::py
