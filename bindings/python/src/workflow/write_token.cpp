// WriteToken: the address of one write on one origin's chain (the writer's origin hash and the
// write's sequence), handed to an adapter's wait_for_token. Immutable; hashes as the interpreter
// hashes its 16 bytes (SipHash-1-3, zero key, origin then seq little-endian).

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "base/le_bytes.hpp"
#include "base/siphash.hpp"
#include "boundary/value_class.hpp"
#include "mesh/zere_frame.hpp"
#include "workflow/workflow.hpp"

namespace qel::py {

namespace {

struct WriteTokenValue {
    uint64_t origin_hash = 0;
    uint64_t seq = 0;
};

const ArgSpec kNewSpec{"WriteToken()", {"origin_hash", "seq"}, 2};
const ArgSpec kFromStringSpec{"WriteToken.from_string()", {"s"}, 1};

[[noreturn]] void invalid(const char* reason) { throw pyb::value_error(std::string("invalid WriteToken: ") + reason); }

// An unsigned number in `base` with an optional leading '+', filling 64 bits at most.
bool parse_unsigned(std::string_view text, int base, uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

WriteTokenValue parse_token(std::string_view s) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) invalid("expected `<origin_hex>:<seq>`");
    const std::string_view origin = s.substr(0, colon);
    WriteTokenValue t;
    // Sixteen characters, a '+' counting among them; hexadecimal letters of either case.
    if (origin.size() != 16 || !parse_unsigned(origin, 16, t.origin_hash))
        invalid("origin must be 16 lowercase hex chars");
    if (!parse_unsigned(s.substr(colon + 1), 10, t.seq)) invalid("seq must be a decimal u64");
    return t;
}

int64_t token_hash(const WriteTokenValue& t) {
    uint8_t bytes[16];
    le::put64(bytes, t.origin_hash);
    le::put64(bytes + 8, t.seq);
    return python_hash(siphash13(std::span<const uint8_t>(bytes, sizeof bytes)));
}

}  // namespace

void register_write_token(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<WriteTokenValue> cls(
        m, "WriteToken",
        "WriteToken(origin_hash, seq)\n--\n\n"
        "The address of a single write on a specific origin's chain. Hand it to a typed adapter's\n"
        "`wait_for_token(token, deadline_ms=...)` so that the adapter's fold has caught up to the write\n"
        "before state is read.",
        pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNewSpec, a, k);
        WriteTokenValue t;
        t.origin_hash = convert_arg("origin_hash", [&] { return to_u64(args[0]); });
        t.seq = convert_arg("seq", [&] { return to_u64(args[1]); });
        return t;
    }));
    cls.def_property_readonly(
        "origin_hash", [](const WriteTokenValue& t) { return t.origin_hash; }, "The writer's origin hash.");
    cls.def_property_readonly(
        "seq", [](const WriteTokenValue& t) { return t.seq; }, "The RedEX sequence the write returned.");
    cls.def_static(
        "from_string",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromStringSpec, a, k);
        const std::string s = convert_arg("s", [&] { return to_str(args[0]); });
        return parse_token(s);
        },
        "from_string(s)\n--\n\nParse a token from its `<16-hex-origin>:<seq>` string form.");
    cls.def("__str__", [](const WriteTokenValue& t) { return fmt::format("{:016x}:{}", t.origin_hash, t.seq); });
    cls.def("__repr__", [](const WriteTokenValue& t) {
        return fmt::format("WriteToken(origin_hash=0x{:x}, seq={})", t.origin_hash, t.seq);
    });
    // Equality with another token only; any other operand (a tuple of the same numbers included) and
    // every ordering is NotImplemented, so == is False and < raises TypeError.
    auto not_implemented = [] { return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented); };
    // Taken as (*args) so that a call without an operand reaches the module's own checks first.
    auto other_token = [](const pyb::args& a) -> const WriteTokenValue* {
        if (a.size() != 1) throw pyb::type_error(fmt::format("expected 1 argument, got {}", a.size()));
        if (!pyb::isinstance<WriteTokenValue>(a[0])) return nullptr;
        return &a[0].cast<const WriteTokenValue&>();
    };
    cls.def("__eq__", [not_implemented, other_token](const WriteTokenValue& t, pyb::args a) -> pyb::object {
        const WriteTokenValue* o = other_token(a);
        if (!o) return not_implemented();
        return pyb::bool_(t.origin_hash == o->origin_hash && t.seq == o->seq);
    });
    cls.def("__ne__", [not_implemented, other_token](const WriteTokenValue& t, pyb::args a) -> pyb::object {
        const WriteTokenValue* o = other_token(a);
        if (!o) return not_implemented();
        return pyb::bool_(t.origin_hash != o->origin_hash || t.seq != o->seq);
    });
    cls.def("__hash__", [](const WriteTokenValue& t) { return token_hash(t); });
    r.add_class("WriteToken", cls);
}

}  // namespace qel::py
