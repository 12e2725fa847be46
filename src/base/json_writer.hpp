#pragma once
// A streaming compact JSON writer, for records written field by field straight into their text (no
// generic document in between). The caller emits keys and values in order; commas and colons are
// placed here.
//
// - Strings: as json_append_quoted writes them (the short escapes, \u00XX with lower-case digits for
//   the other bytes below 0x20, everything else unchanged); a byte that is not part of a well-formed
//   UTF-8 sequence is written as U+FFFD, so the output is always valid UTF-8.
// - Floats: the shortest digits that read back as the same value (of the float's own width), with
//   ".0" after a value written without a point or exponent ("16.0", "0.5", "1e+20"); NaN and the
//   infinities, which JSON cannot hold, as null.
// - Unsigned and signed integers in decimal; an integer key ("17") for maps keyed by number.

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::json {

class Writer {
public:
    std::string take() { return std::move(out_); }
    const std::string& text() const noexcept { return out_; }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void key_u64(uint64_t k);

    void null();
    void boolean(bool b);
    void u64(uint64_t v);
    void i64(int64_t v);
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);

    // `write(*v)`, or null when `v` is empty.
    template <class Optional, class Write>
    void optional(const Optional& v, Write&& write) {
        if (v)
            write(*v);
        else
            null();
    }

private:
    void open(char c);
    void close(char c);
    void comma();
    void value_prefix();
    void float_text(std::string_view t);
    void quoted(std::string_view s);

    std::string out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace qel::json
