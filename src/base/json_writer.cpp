#include "base/json_writer.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qel::json {

void Writer::open(char c) {
    value_prefix();
    out_.push_back(c);
    first_ = true;
}

void Writer::close(char c) {
    out_.push_back(c);
    first_ = false;
}

void Writer::comma() {
    if (!first_) out_.push_back(',');
    first_ = false;
}

void Writer::value_prefix() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    comma();
}

void Writer::key(std::string_view k) {
    comma();
    quoted(k);
    out_.push_back(':');
    after_key_ = true;
}

void Writer::key_u64(uint64_t k) {
    comma();
    out_.push_back('"');
    fmt::format_to(std::back_inserter(out_), "{}", k);
    out_ += "\":";
    after_key_ = true;
}

void Writer::null() {
    value_prefix();
    out_ += "null";
}

void Writer::boolean(bool b) {
    value_prefix();
    out_ += b ? "true" : "false";
}

void Writer::u64(uint64_t v) {
    value_prefix();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::i64(int64_t v) {
    value_prefix();
    fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::float_text(std::string_view t) {
    out_ += t;
    if (t.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void Writer::f32(float v) {
    value_prefix();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    float_text(fmt::format("{}", v));
}

void Writer::f64(double v) {
    value_prefix();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    float_text(fmt::format("{}", v));
}

void Writer::string(std::string_view s) {
    value_prefix();
    quoted(s);
}

void Writer::quoted(std::string_view s) { json_append_string(out_, s); }

}  // namespace qel::json
