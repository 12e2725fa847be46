#pragma once
// InlineText: a UTF-8 text that keeps up to kInline bytes inside itself and only a longer one on the
// heap. A task's title is stored in one: the fold creates one per new task, and a title of a few words is
// past std::string's own inline limit (15 bytes), which made every create pay an allocation under the
// write side of the state lock. Reads see a std::string_view.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qel::cortex {

class InlineText {
public:
    static constexpr std::size_t kInline = 40;

    InlineText() noexcept = default;
    InlineText(std::string_view s) { assign(s); }  // NOLINT(google-explicit-constructor): a text, by value
    InlineText(const std::string& s) : InlineText(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
    InlineText(const char* s) : InlineText(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
    InlineText(const InlineText& o) : InlineText(o.view()) {}
    InlineText(InlineText&& o) noexcept { take(o); }
    InlineText& operator=(const InlineText& o) {
        if (this != &o) assign(o.view());
        return *this;
    }
    InlineText& operator=(InlineText&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    InlineText& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    InlineText& operator=(const std::string& s) { return *this = std::string_view(s); }
    InlineText& operator=(const char* s) { return *this = std::string_view(s); }
    ~InlineText() { release(); }

    // Replaces the text; a heap buffer already big enough is reused. `s` may point into this text.
    void assign(std::string_view s) {
        if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("InlineText: text too long");
        const auto n = static_cast<uint32_t>(s.size());
        if (n <= capacity()) {
            std::memmove(data_mut(), s.data(), n);
            size_ = n;
            return;
        }
        auto fresh = std::make_unique_for_overwrite<char[]>(n);
        std::memcpy(fresh.get(), s.data(), n);
        release();
        heap_ = fresh.release();
        heap_capacity_ = n;
        size_ = n;
    }

    const char* data() const noexcept { return heap_ ? heap_ : inline_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data(), size_}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
    std::string str() const { return std::string(view()); }

    friend bool operator==(const InlineText& a, const InlineText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const InlineText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const InlineText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const InlineText& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

private:
    uint32_t capacity() const noexcept { return heap_ ? heap_capacity_ : static_cast<uint32_t>(kInline); }
    char* data_mut() noexcept { return heap_ ? heap_ : inline_; }

    void release() noexcept {
        delete[] heap_;
        heap_ = nullptr;
        heap_capacity_ = 0;
        size_ = 0;
    }
    // Moves `o`'s text here (this one holds nothing) and leaves `o` empty.
    void take(InlineText& o) noexcept {
        size_ = o.size_;
        if (o.heap_) {
            heap_ = std::exchange(o.heap_, nullptr);
            heap_capacity_ = std::exchange(o.heap_capacity_, 0);
        } else {
            std::memcpy(inline_, o.inline_, size_);
        }
        o.size_ = 0;
    }

    char* heap_ = nullptr;  // the text when it is longer than kInline
    uint32_t size_ = 0;
    uint32_t heap_capacity_ = 0;
    char inline_[kInline];
};

}  // namespace qel::cortex
