#pragma once
// A cursor over a fuzz input for targets that draw several values from it (a mode, lengths, then the
// bytes a parser sees). Reads past the end yield zeros and empty spans, never fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace qel::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}

    size_t remaining() const noexcept { return size_ - pos_; }
    bool empty() const noexcept { return pos_ >= size_; }

    uint8_t u8() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() noexcept { return static_cast<uint16_t>(u8() | (uint16_t{u8()} << 8)); }
    uint32_t u32() noexcept { return u16() | (uint32_t{u16()} << 16); }
    uint64_t u64() noexcept { return u32() | (uint64_t{u32()} << 32); }

    std::span<const uint8_t> bytes(size_t n) noexcept {
        n = n < remaining() ? n : remaining();
        std::span<const uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }
    // A piece whose length is the next byte (0..255).
    std::span<const uint8_t> piece() noexcept { return bytes(u8()); }
    // A piece whose length is the next two bytes.
    std::span<const uint8_t> piece16() noexcept { return bytes(u16()); }
    std::span<const uint8_t> rest() noexcept { return bytes(remaining()); }

    static std::string_view text(std::span<const uint8_t> s) noexcept {
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Writes inputs in the layout FuzzInput reads, for the seeds.
class SeedWriter {
public:
    explicit SeedWriter(uint8_t mode) { out_.push_back(mode); }
    SeedWriter& u8(uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    SeedWriter& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    SeedWriter& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    SeedWriter& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    SeedWriter& bytes(std::span<const uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    SeedWriter& text(std::string_view t) { return bytes({reinterpret_cast<const uint8_t*>(t.data()), t.size()}); }
    SeedWriter& piece(std::span<const uint8_t> b) {
        return u8(static_cast<uint8_t>(b.size())).bytes(b.first(b.size() & 0xFF));
    }
    SeedWriter& piece16(std::span<const uint8_t> b) {
        return u16(static_cast<uint16_t>(b.size())).bytes(b.first(b.size() & 0xFFFF));
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

// A round trip that does not hold is a fault of the codec: stop where the engine sees it.
inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace qel::fuzz
