#include "base/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace qel {

Bytes::Bytes(std::vector<uint8_t>&& v) {
    if (v.empty()) return;
    auto holder = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    data_ = holder->data();
    size_ = holder->size();
    owner_ = std::move(holder);
}

Bytes Bytes::copy_from(std::span<const uint8_t> s) {
    if (s.empty()) return {};
    // One block for the bytes and their reference count (a vector inside a shared holder would be
    // two), not cleared: the copy writes every byte.
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(s.size());
    std::memcpy(block.get(), s.data(), s.size());
    Bytes b;
    b.data_ = block.get();
    b.size_ = s.size();
    b.owner_ = std::move(block);
    return b;
}

Bytes Bytes::copy_from(std::string_view s) {
    return copy_from(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Bytes Bytes::from_string(std::string&& s) {
    if (s.empty()) return {};
    auto holder = std::make_shared<const std::string>(std::move(s));
    Bytes b;
    b.data_ = reinterpret_cast<const uint8_t*>(holder->data());
    b.size_ = holder->size();
    b.owner_ = std::move(holder);
    return b;
}

Bytes Bytes::share(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
    Bytes b;
    if (size == 0) return b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
}

Bytes Bytes::slice(size_t offset, size_t len) const noexcept {
    Bytes b;
    if (offset >= size_) return b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = std::min(len, size_ - offset);
    return b;
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || a.data_ == b.data_ || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

bool operator==(const Bytes& a, std::span<const uint8_t> b) noexcept {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
}

}  // namespace qel
