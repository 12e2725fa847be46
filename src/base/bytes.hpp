#pragma once
// Bytes: an immutable, shared byte buffer with cheap slices. The storage is made once (from a vector
// that is moved in, or by one copy of foreign memory) and is never copied again: copies and slices
// share it through a reference count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class Bytes {
public:
    Bytes() = default;
    // Takes ownership of the vector's storage without copying it.
    explicit Bytes(std::vector<uint8_t>&& v);
    static Bytes copy_from(std::span<const uint8_t> s);
    static Bytes copy_from(std::string_view s);
    static Bytes from_string(std::string&& s);
    // A view of `size` bytes at `data` kept alive by `owner` (storage that another structure owns
    // and never rewrites in that range).
    static Bytes share(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const uint8_t* begin() const noexcept { return data_; }
    const uint8_t* end() const noexcept { return data_ + size_; }
    uint8_t operator[](size_t i) const noexcept { return data_[i]; }

    std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const uint8_t>() const noexcept { return span(); }
    std::string_view as_string_view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

    // A view of [offset, offset + len) sharing this storage. Bounds beyond the end are clamped.
    Bytes slice(size_t offset, size_t len) const noexcept;
    Bytes slice(size_t offset) const noexcept { return slice(offset, size_); }

    // True when both share one storage block (used by tests to show that nothing was copied).
    bool shares_storage_with(const Bytes& o) const noexcept { return owner_ && owner_ == o.owner_; }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept;
    friend bool operator==(const Bytes& a, std::span<const uint8_t> b) noexcept;

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qel
