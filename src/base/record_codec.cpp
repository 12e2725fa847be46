#include "base/record_codec.hpp"

#include "base/text.hpp"

#include <bit>

namespace qel {

namespace {
std::unexpected<RecordError> fail(RecordError::Kind kind) { return std::unexpected(RecordError{kind}); }
}  // namespace

std::string RecordError::to_string() const {
    switch (kind) {
        case Kind::EndOfInput: return "end of input";
        case Kind::BadVarint: return "bad varint";
        case Kind::BadUtf8: return "bad UTF-8";
        case Kind::BadOptionByte: return "bad option byte";
        case Kind::InvalidValue: return "invalid value";
    }
    return "invalid value";
}

bool utf8_valid(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        // Eight ASCII bytes at a time: only a word with a byte at 0x80 or above needs the reader.
        if (i + 8 <= s.size()) {
            uint64_t w = 0;
            __builtin_memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Utf8Run run = utf8_run_at(s, i);
        if (run.len == 0 || run.valid != run.len) return false;
        i += run.len;
    }
    return true;
}

// ---- writer ----

void RecordWriter::put_varint(uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
}

void RecordWriter::put_f32(float v) {
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void RecordWriter::put_bytes(std::span<const uint8_t> bytes) {
    put_len(bytes.size());
    put_fixed(bytes);
}

void RecordWriter::put_string(std::string_view s) {
    put_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// ---- reader ----

Result<uint64_t, RecordError> RecordReader::get_varint(unsigned max_bytes, uint8_t max_last) {
    uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        if (pos_ == data_.size()) return fail(RecordError::Kind::EndOfInput);
        const uint8_t b = data_[pos_++];
        if (i + 1 == max_bytes) {
            // The last byte the type allows: no continuation, and only the bits that still fit.
            if (b > max_last) return fail(RecordError::Kind::BadVarint);
            return v | uint64_t{b} << (7 * i);
        }
        v |= uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    return fail(RecordError::Kind::BadVarint);  // not reached: the loop returns on its last byte
}

Result<uint8_t, RecordError> RecordReader::get_u8() {
    if (pos_ == data_.size()) return fail(RecordError::Kind::EndOfInput);
    return data_[pos_++];
}

Result<uint16_t, RecordError> RecordReader::get_u16() {
    auto v = get_varint(3, 0x03);
    if (!v) return std::unexpected(v.error());
    return static_cast<uint16_t>(*v);
}

Result<uint32_t, RecordError> RecordReader::get_u32() {
    auto v = get_varint(5, 0x0f);
    if (!v) return std::unexpected(v.error());
    return static_cast<uint32_t>(*v);
}

Result<uint64_t, RecordError> RecordReader::get_u64() { return get_varint(10, 0x01); }

Result<bool, RecordError> RecordReader::get_bool() {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return fail(RecordError::Kind::InvalidValue);
    return *b == 1;
}

Result<float, RecordError> RecordReader::get_f32() {
    auto s = get_fixed(4);
    if (!s) return std::unexpected(s.error());
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{(*s)[i]} << (8 * i);
    return std::bit_cast<float>(bits);
}

Result<std::span<const uint8_t>, RecordError> RecordReader::get_fixed(size_t n) {
    if (n > remaining()) return fail(RecordError::Kind::EndOfInput);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

Result<uint64_t, RecordError> RecordReader::get_len() {
    auto n = get_u64();
    if (!n) return n;
    if (*n > remaining()) return fail(RecordError::Kind::EndOfInput);
    return n;
}

Result<std::span<const uint8_t>, RecordError> RecordReader::get_bytes_view() {
    auto n = get_len();
    if (!n) return std::unexpected(n.error());
    return get_fixed(static_cast<size_t>(*n));
}

Result<std::vector<uint8_t>, RecordError> RecordReader::get_bytes() {
    auto s = get_bytes_view();
    if (!s) return std::unexpected(s.error());
    return std::vector<uint8_t>(s->begin(), s->end());
}

Result<std::string_view, RecordError> RecordReader::get_string_view() {
    auto s = get_bytes_view();
    if (!s) return std::unexpected(s.error());
    std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
    if (!utf8_valid(text)) return fail(RecordError::Kind::BadUtf8);
    return text;
}

Result<std::string, RecordError> RecordReader::get_string() {
    auto s = get_string_view();
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
}

Result<uint32_t, RecordError> RecordReader::get_variant(uint32_t variant_count) {
    auto v = get_u32();
    if (!v) return v;
    if (*v >= variant_count) return fail(RecordError::Kind::InvalidValue);
    return v;
}

Result<bool, RecordError> RecordReader::get_option_tag() {
    auto b = get_u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return fail(RecordError::Kind::BadOptionByte);
    return *b == 1;
}

}  // namespace qel
