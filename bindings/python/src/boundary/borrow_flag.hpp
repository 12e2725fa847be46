#pragma once
// The borrow flag of a small handle object: readers take it shared, the calls that end the object
// take it exclusively and may keep it across a wait with the interpreter lock released. Nobody
// waits for it: a call that meets a conflicting holder is refused at once with RuntimeError,
// "Already mutably borrowed" for a shared request, "Already borrowed" for an exclusive one.

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace qel::py {

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag& f) : f_(f) {
            int64_t cur = f_.n_.load(std::memory_order_acquire);
            do {
                if (cur < 0) throw std::runtime_error("Already mutably borrowed");
            } while (!f_.n_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() { f_.n_.fetch_sub(1, std::memory_order_acq_rel); }

    private:
        BorrowFlag& f_;
    };

    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& f) : f_(f) {
            int64_t idle = 0;
            if (!f_.n_.compare_exchange_strong(idle, -1, std::memory_order_acq_rel))
                throw std::runtime_error("Already borrowed");
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive() { f_.n_.store(0, std::memory_order_release); }

    private:
        BorrowFlag& f_;
    };

private:
    std::atomic<int64_t> n_{0};  // > 0 shared holders, -1 held exclusively
};

}  // namespace qel::py
