#pragma once
// ReleaseTrace: a record, for tests, of the order in which a node (or a construction that failed)
// lets go of what it holds. Without a trace nothing is recorded and the helpers below cost nothing.
//
// Entries are the names of the released parts, in release order. For parts that hold a secret, a
// second entry says whether the secret's bytes were still in the part's memory once its destructor had
// run ("<name>: secret wiped" or "<name>: secret left in memory").

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/secure.hpp"

namespace qel::zere::node {

class ReleaseTrace {
public:
    void record(std::string what) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(what));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

namespace detail {
inline bool contains_bytes(const void* mem, size_t size, const std::vector<uint8_t>& needle) {
    if (needle.empty() || needle.size() > size) return false;
    const auto* p = static_cast<const unsigned char*>(mem);
    return std::search(p, p + size, needle.begin(), needle.end()) != p + size;
}
}  // namespace detail

// A shared handle to `value`. With a trace, the release of its last holder is recorded under `name`,
// and when `secret_of` is given, whether the secret it names was wiped by the destructor.
template <class T>
std::shared_ptr<T> share_traced(T&& value, const std::shared_ptr<ReleaseTrace>& trace, std::string name,
                                std::function<std::vector<uint8_t>(const T&)> secret_of = {}) {
    if (!trace) return std::make_shared<T>(std::move(value));
    void* mem = ::operator new(sizeof(T), std::align_val_t(alignof(T)));
    T* obj = nullptr;
    try {
        obj = new (mem) T(std::move(value));
    } catch (...) {
        ::operator delete(mem, std::align_val_t(alignof(T)));
        throw;
    }
    std::vector<uint8_t> secret = secret_of ? secret_of(*obj) : std::vector<uint8_t>{};
    return std::shared_ptr<T>(obj, [trace, name = std::move(name), secret = std::move(secret)](T* p) mutable {
        p->~T();
        // The object's storage is still ours until it is freed below: read it as raw bytes.
        const bool left = detail::contains_bytes(static_cast<const void*>(p), sizeof(T), secret);
        trace->record(name);
        if (!secret.empty()) trace->record(name + (left ? ": secret left in memory" : ": secret wiped"));
        secure_zero(secret.data(), secret.size());
        ::operator delete(static_cast<void*>(p), std::align_val_t(alignof(T)));
    });
}

// `handle` again, as a handle whose last release drops `handle` and then records `name`. Without a
// trace, `handle` itself.
template <class T>
std::shared_ptr<T> trace_release(std::shared_ptr<T> handle, const std::shared_ptr<ReleaseTrace>& trace,
                                 std::string name) {
    if (!trace || !handle) return handle;
    T* raw = handle.get();
    return std::shared_ptr<T>(raw, [inner = std::move(handle), trace, name = std::move(name)](T*) mutable {
        inner.reset();
        trace->record(name);
    });
}

}  // namespace qel::zere::node
