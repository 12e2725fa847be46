#pragma once
// The compact binary record encoding used by signed records and wire messages.
//
//   u8                  one raw byte
//   u16, u32, u64       unsigned LEB128 varint: seven bits per byte, low group first, the high bit set
//                       on every byte but the last. Written in the shortest form. Read back with at
//                       most 3 / 5 / 10 bytes, the last allowed byte being at most 3 / 15 / 1 (so the
//                       value always fits); longer-than-needed forms within that limit are accepted
//                       (a signature over the canonical re-encoding then tells them apart).
//   bool                one byte 0 or 1
//   f32                 4 raw bytes, IEEE-754 single precision, little-endian
//   option              one byte 0 (absent) or 1 (present, followed by the value)
//   byte string, string varint length (u64 rules), then the bytes; strings must be UTF-8
//   list, map           varint count (u64 rules), then the elements / (key, value) pairs
//   fixed-size array    its raw bytes
//   enumeration         varint variant index (u32 rules), then the variant's fields
//
// A reader never allocates on the strength of a declared length or count alone: every element of
// every length-prefixed item takes at least one byte, so a length or count greater than the bytes
// left is reported as end of input before anything is reserved.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qel {

struct RecordError {
    enum class Kind : uint8_t {
        EndOfInput,     // "end of input": the record ends inside an item, or a length exceeds the rest
        BadVarint,      // "bad varint": too many bytes, or a last byte too large for the type
        BadUtf8,        // "bad UTF-8": a string that is not well-formed UTF-8
        BadOptionByte,  // "bad option byte": an option tag other than 0 or 1
        InvalidValue,   // "invalid value": a bool byte other than 0 or 1, an unknown enumeration variant
    };
    Kind kind;

    std::string to_string() const;
    friend bool operator==(const RecordError&, const RecordError&) = default;
};

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view s) noexcept;

class RecordWriter {
public:
    RecordWriter() = default;
    // Writes into `buffer`, emptied first: a caller that encodes record after record hands the
    // buffer of the last one back and keeps its capacity.
    explicit RecordWriter(std::vector<uint8_t> buffer) noexcept : out_(std::move(buffer)) { out_.clear(); }

    void put_u8(uint8_t v) { out_.push_back(v); }
    void put_u16(uint16_t v) { put_varint(v); }
    void put_u32(uint32_t v) { put_varint(v); }
    void put_u64(uint64_t v) { put_varint(v); }
    void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
    void put_f32(float v);
    // Raw bytes, no length: fixed-size arrays.
    void put_fixed(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    // Length-prefixed.
    void put_bytes(std::span<const uint8_t> bytes);
    void put_string(std::string_view s);
    // The count of a list or map, or a length written by hand.
    void put_len(uint64_t n) { put_varint(n); }
    void put_variant(uint32_t index) { put_varint(index); }
    void put_option_none() { out_.push_back(0); }
    void put_option_some() { out_.push_back(1); }

    // put_option(opt, [&](RecordWriter& w, const T& v) { ... })
    template <class T, class F>
    void put_option(const std::optional<T>& v, F&& put) {
        if (!v) {
            put_option_none();
            return;
        }
        put_option_some();
        put(*this, *v);
    }
    // put_list(items, [&](RecordWriter& w, const T& v) { ... })
    template <class T, class F>
    void put_list(std::span<const T> items, F&& put) {
        put_len(items.size());
        for (const T& v : items) put(*this, v);
    }
    template <class T, class F>
    void put_list(const std::vector<T>& items, F&& put) {
        put_list(std::span<const T>(items), std::forward<F>(put));
    }

    // Capacity for `n` bytes in all, so a record of a known usual size is encoded without regrowth.
    void reserve(size_t n) { out_.reserve(n); }
    const std::vector<uint8_t>& data() const noexcept { return out_; }
    size_t size() const noexcept { return out_.size(); }
    std::vector<uint8_t> take() noexcept { return std::move(out_); }

private:
    void put_varint(uint64_t v);
    std::vector<uint8_t> out_;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const uint8_t> data) noexcept : data_(data) {}

    size_t position() const noexcept { return pos_; }
    size_t remaining() const noexcept { return data_.size() - pos_; }
    bool at_end() const noexcept { return pos_ == data_.size(); }
    std::span<const uint8_t> rest() const noexcept { return data_.subspan(pos_); }

    Result<uint8_t, RecordError> get_u8();
    Result<uint16_t, RecordError> get_u16();
    Result<uint32_t, RecordError> get_u32();
    Result<uint64_t, RecordError> get_u64();
    Result<bool, RecordError> get_bool();
    Result<float, RecordError> get_f32();

    // `n` raw bytes (a fixed-size array); the view points into the reader's input.
    Result<std::span<const uint8_t>, RecordError> get_fixed(size_t n);
    template <size_t N>
    Result<std::array<uint8_t, N>, RecordError> get_fixed_array() {
        auto s = get_fixed(N);
        if (!s) return std::unexpected(s.error());
        std::array<uint8_t, N> a{};
        if constexpr (N > 0) std::memcpy(a.data(), s->data(), N);
        return a;
    }

    // Length-prefixed byte strings and strings; the views point into the reader's input.
    Result<std::span<const uint8_t>, RecordError> get_bytes_view();
    Result<std::vector<uint8_t>, RecordError> get_bytes();
    Result<std::string_view, RecordError> get_string_view();
    Result<std::string, RecordError> get_string();

    // A list or map count (or any length prefix): a varint that must not exceed remaining(), since
    // every element takes at least one byte; a larger count is end of input.
    Result<uint64_t, RecordError> get_len();
    // An enumeration's variant index; an index >= variant_count is an invalid value.
    Result<uint32_t, RecordError> get_variant(uint32_t variant_count);
    // The option tag: true when a value follows.
    Result<bool, RecordError> get_option_tag();

    // get_option([](RecordReader& r) { return r.get_u32(); }) -> Result<std::optional<uint32_t>>
    template <class F>
    auto get_option(F&& get)
        -> Result<std::optional<typename std::invoke_result_t<F, RecordReader&>::value_type>, RecordError> {
        using T = typename std::invoke_result_t<F, RecordReader&>::value_type;
        // Built in place and filled afterwards: returning a fresh empty optional trips g++ 12's
        // maybe-uninitialized warning at every caller.
        Result<std::optional<T>, RecordError> out(std::in_place);
        auto tag = get_option_tag();
        if (!tag) {
            out = std::unexpected(tag.error());
            return out;
        }
        if (*tag) {
            auto v = get(*this);
            if (!v) {
                out = std::unexpected(v.error());
                return out;
            }
            out->emplace(std::move(*v));
        }
        return out;
    }

    // get_list([](RecordReader& r) { return r.get_string(); }) -> Result<std::vector<std::string>>
    template <class F>
    auto get_list(F&& get)
        -> Result<std::vector<typename std::invoke_result_t<F, RecordReader&>::value_type>, RecordError> {
        using T = typename std::invoke_result_t<F, RecordReader&>::value_type;
        auto n = get_len();
        if (!n) return std::unexpected(n.error());
        std::vector<T> items;
        items.reserve(static_cast<size_t>(*n));  // bounded by remaining() through get_len
        for (uint64_t i = 0; i < *n; ++i) {
            auto v = get(*this);
            if (!v) return std::unexpected(v.error());
            items.push_back(std::move(*v));
        }
        return items;
    }

private:
    Result<uint64_t, RecordError> get_varint(unsigned max_bytes, uint8_t max_last);

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace qel
