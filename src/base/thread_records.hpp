#pragma once
// One record per thread for as long as the thread lives, taken from a pool that lives as long as the
// process. A thread's record goes back to the pool when the thread exits, for the next thread that asks,
// and is never freed: a reader that walks every record, or still holds the record of a thread that has
// just exited, never reads freed memory, and the records made stay as many as the most threads that ever
// held one at once.
//
// The caller keeps its own fast pointer to the record (a `constinit thread_local Record*`, so that the
// hot path is one load); `acquire` fills it and the thread's exit clears it.

#include <mutex>
#include <vector>

namespace qel {

template <class Record>
class ThreadRecords {
public:
    // Called with a record as its thread exits, before the record is pooled (clears what names the
    // thread); the default does nothing.
    using Release = void (*)(Record&) noexcept;

    // The calling thread's record, made or taken from the pool, stored in `slot` (the thread's own
    // pointer) until the thread exits.
    static Record& acquire(Record*& slot, Release release = nullptr) {
        if (slot != nullptr) return *slot;
        Record* r = nullptr;
        {
            Pool& pool = pool_of();
            std::lock_guard lock(pool.mu);
            if (!pool.spare.empty()) {
                r = pool.spare.back();
                pool.spare.pop_back();
            } else {
                r = new Record();
                pool.all.push_back(r);
            }
        }
        Holder& holder = holder_of();
        holder.record = r;
        holder.slot = &slot;
        holder.release = release;
        slot = r;
        return *r;
    }

    // Calls `f` with every record ever made, in use or pooled, under the pool's lock.
    template <class F>
    static void for_each(F&& f) {
        Pool& pool = pool_of();
        std::lock_guard lock(pool.mu);
        for (const Record* r : pool.all) f(*r);
    }

private:
    struct Pool {
        std::mutex mu;
        std::vector<Record*> all;
        std::vector<Record*> spare;
    };
    static Pool& pool_of() {
        static auto* pool = new Pool();  // process lifetime: threads may exit during static destruction
        return *pool;
    }
    struct Holder {
        Record* record = nullptr;
        Record** slot = nullptr;
        Release release = nullptr;
        ~Holder() {
            if (record == nullptr) return;
            *slot = nullptr;
            if (release != nullptr) release(*record);
            Pool& pool = pool_of();
            std::lock_guard lock(pool.mu);
            pool.spare.push_back(record);
        }
    };
    static Holder& holder_of() {
        static thread_local Holder holder;
        return holder;
    }
};

}  // namespace qel
