#pragma once
// Live query results. A watch subscribes to the adapter's change stream before its first evaluation,
// then one task per watch re-evaluates the query once per burst of folded entries and publishes a
// result only when it differs from the last one sent. Results travel through a latest-value
// channel: a slow reader sees the newest list, never a queue of stale ones.
//
// The models' watches re-evaluate incrementally (ModelWatchEval): a burst's changed keys come from the
// adapter's change journal and only those records are looked at again (WatchResult).

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cortex/adapter.hpp"
#include "cortex/query.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::cortex {

// The reading side of a watch. The first read yields the current value (the initial result unless a
// newer one replaced it); each later read waits for a newer value and yields the newest. nullopt once
// the watch has ended and its last value was read. Dropping the stream ends the watch task.
template <class Item>
class WatchStream {
public:
    using List = std::vector<Item>;

    WatchStream(rt::watch::Receiver<List> rx, rt::JoinHandle<void> task, std::optional<List> drop_first_if_equal)
        : rx_(std::move(rx)), task_(std::move(task)), drop_(std::move(drop_first_if_equal)) {}
    WatchStream(WatchStream&&) noexcept = default;
    WatchStream& operator=(WatchStream&&) noexcept = delete;
    WatchStream(const WatchStream&) = delete;
    ~WatchStream() { task_.abort(); }

    rt::Task<std::optional<List>> next() {
        if (first_) {
            std::optional<List> v = take_first();
            if (v) co_return v;
        }
        auto waiting = rx_.changed();
        auto changed = co_await std::move(waiting);
        if (!changed) co_return std::nullopt;
        co_return std::optional<List>(rx_.borrow_and_update());
    }

    // next() for a thread that does not drive tasks.
    std::optional<List> next_blocking() {
        if (first_) {
            std::optional<List> v = take_first();
            if (v) return v;
        }
        if (!rx_.changed_blocking()) return std::nullopt;
        return rx_.borrow_and_update();
    }

    // Whether a value newer than the last one read is waiting (the first read always has one).
    bool has_changed() const { return first_ || rx_.has_changed(); }

private:
    // The first read: the current value, unless it is the watch's own first evaluation and equals the
    // list it must be dropped against (a value that replaced the first one is always passed on).
    std::optional<List> take_first() {
        first_ = false;
        const bool replaced = rx_.has_changed();
        List v = rx_.borrow_and_update();
        const bool drop = drop_ && !replaced && same_results(v, *drop_);
        drop_.reset();
        if (drop) return std::nullopt;
        return v;
    }

    rt::watch::Receiver<List> rx_;
    rt::JoinHandle<void> task_;
    std::optional<List> drop_;
    bool first_ = true;
};

namespace detail {

// Evaluators either give the whole result on every call (eval() -> list, compared here with the
// last one sent) or keep it themselves (initial() -> list, then refresh() -> the new list only when
// it changed).
template <class Eval>
concept IncrementalEval = requires(Eval& e) {
    e.initial();
    e.refresh();
};

template <class Item, class Eval>
rt::Task<void> run_watch(ChangesStream changes, rt::watch::Sender<std::vector<Item>> tx, Eval eval,
                         std::vector<Item> last) {
    for (;;) {
        auto receiving = changes.recv();
        auto woken = co_await std::move(receiving);
        if (!woken) co_return;
        // Everything already buffered belongs to the same burst: one evaluation for all of it.
        bool ended = false;
        while (changes.try_recv(ended)) {
        }
        if constexpr (IncrementalEval<Eval>) {
            std::optional<std::vector<Item>> now = eval.refresh();
            if (now) {
                if (tx.receiver_count() == 0) co_return;
                tx.send(std::move(*now));
            }
        } else {
            std::vector<Item> now = eval();
            if (!same_results(now, last)) {
                if (tx.receiver_count() == 0) co_return;
                last = now;
                tx.send(std::move(now));
            }
        }
        if (ended) co_return;
    }
}

template <class Eval>
auto first_evaluation(Eval& eval) {
    if constexpr (IncrementalEval<Eval>)
        return eval.initial();
    else
        return eval();
}

}  // namespace detail

// Starts a watch: `changes` must have been subscribed before this call; `eval` evaluates the query
// under the read lock. With `drop_first_if_equal`, the stream passes over its first value when it
// equals that list (snapshot-and-watch).
template <class Item, class Eval>
WatchStream<Item> start_watch(const rt::RuntimeHandle& runtime, ChangesStream changes, Eval eval,
                              std::optional<std::vector<Item>> drop_first_if_equal = std::nullopt) {
    std::vector<Item> initial = detail::first_evaluation(eval);
    auto [tx, rx] = rt::watch::channel<std::vector<Item>>(initial);
    auto task = detail::run_watch<Item, Eval>(std::move(changes), std::move(tx), std::move(eval), std::move(initial));
    auto handle = rt::spawn(runtime, std::move(task));
    return WatchStream<Item>(std::move(rx), std::move(handle), std::move(drop_first_if_equal));
}

// The evaluator of a model watch: a full evaluation at the start, then, per burst, the records whose
// keys the folds since the last evaluation changed (a full evaluation when the journal no longer
// holds them all). Every evaluation runs under the read side of the state lock.
template <class State, class Item>
class ModelWatchEval {
public:
    ModelWatchEval(std::shared_ptr<CortexAdapter<State>> adapter, typename WatchResult<Item>::Query query)
        : adapter_(std::move(adapter)), result_(std::move(query)) {}

    std::vector<Item> initial() {
        return adapter_->with_read([&](const State& s, std::optional<uint64_t>) {
            seen_ = adapter_->folded_through_raw();
            seen_rebuilds_ = adapter_->rebuilds();
            result_.reset(s);
            return result_.list();
        });
    }

    std::optional<std::vector<Item>> refresh() {
        return adapter_->with_read([&](const State& s, std::optional<uint64_t>) -> std::optional<std::vector<Item>> {
            const uint64_t now = adapter_->folded_through_raw();
            const uint64_t rebuilds = adapter_->rebuilds();
            if (now == seen_ && rebuilds == seen_rebuilds_) return std::nullopt;
            keys_.clear();
            // A state folded anew since the last look may differ anywhere: evaluated afresh.
            const bool changed = rebuilds == seen_rebuilds_ && adapter_->changed_keys_after(seen_, keys_)
                                     ? result_.update(s, keys_)
                                     : result_.reset(s);
            seen_ = now;
            seen_rebuilds_ = rebuilds;
            if (!changed) return std::nullopt;
            return result_.list();
        });
    }

private:
    std::shared_ptr<CortexAdapter<State>> adapter_;
    WatchResult<Item> result_;
    uint64_t seen_ = kNone;
    uint64_t seen_rebuilds_ = 0;
    std::vector<uint64_t> keys_;
};

}  // namespace qel::cortex
