#pragma once
// What the immutable value classes share: the hash Python sees (SipHash-1-3 with a zero key over a
// fixed feed of the value's fields, -1 lifted to -2 because Python reserves -1), equality that
// answers NotImplemented for an operand of another class (so == falls back to identity and ordering
// raises TypeError), and the quoted form of texts in representations (quoted_escaped, common.hpp).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/le_bytes.hpp"
#include "base/siphash.hpp"
#include "boundary/common.hpp"

namespace qel::py {

// The bytes a value's hash is computed over, fed field by field.
class HashFeed {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u32(uint32_t v) { le::put<uint32_t>(out_, v); }
    void u64(uint64_t v) { le::put<uint64_t>(out_, v); }
    // A text: its UTF-8 bytes, then one 0xFF byte.
    void text(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        out_.push_back(0xFF);
    }
    // A fixed array: its length as a 64-bit integer, then its bytes.
    template <size_t N>
    void array(const std::array<uint8_t, N>& a) {
        u64(N);
        out_.insert(out_.end(), a.begin(), a.end());
    }
    std::span<const uint8_t> bytes() const noexcept { return out_; }

private:
    std::vector<uint8_t> out_;
};

// The Python hash of a 64-bit digest: the digest as a signed value, -1 becoming -2.
constexpr int64_t python_hash(uint64_t digest) noexcept {
    const auto h = static_cast<int64_t>(digest);
    return h == -1 ? -2 : h;
}

inline int64_t python_hash(const HashFeed& feed) noexcept { return python_hash(siphash13(feed.bytes())); }

// Adds __eq__ and __ne__ comparing two objects of the class with `equal`; an operand of any other
// class gives NotImplemented. Without a __hash__ of its own the class is unhashable (pybind11 sets
// __hash__ to None beside __eq__); `hash` adds one.
// The other operand of a comparison; taken as (*args) so that a call without one reaches the
// module's own checks first (an uninitialised self, say).
template <class Obj>
const Obj* value_operand(const pyb::args& a) {
    if (a.size() != 1) throw pyb::type_error("expected 1 argument, got " + std::to_string(a.size()));
    if (!pyb::isinstance<Obj>(a[0])) return nullptr;
    return &a[0].cast<const Obj&>();
}

template <class Obj, class Cls, class Equal>
void add_value_equality(Cls& cls, Equal equal) {
    cls.def("__eq__", [equal](const Obj& self, pyb::args a) -> pyb::object {
        const Obj* other = value_operand<Obj>(a);
        if (!other) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
        return pyb::bool_(equal(self, *other));
    });
    cls.def("__ne__", [equal](const Obj& self, pyb::args a) -> pyb::object {
        const Obj* other = value_operand<Obj>(a);
        if (!other) return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
        return pyb::bool_(!equal(self, *other));
    });
}

template <class Obj, class Cls, class Equal, class Hash>
void add_value_equality(Cls& cls, Equal equal, Hash hash) {
    add_value_equality<Obj>(cls, equal);
    cls.def("__hash__", [hash](const Obj& self) { return hash(self); });
}

}  // namespace qel::py
