#pragma once
// The state and the pull step shared by every live iterator of the module: the Cortex task and memory
// watches, the RedEX tails and the tool watch, blocking or awaitable.
//
// The state is shared by the Python object and every pull in flight:
//   - a close signal that wakes every pull waiting at that moment (it stores nothing for later ones);
//   - the stream behind an asynchronous mutex, so pulls take it one at a time, each getting a
//     different item; emptied for good when the stream ends or a pull sees the close;
//   - the closed flag, set by close() and by an awaitable pull dropped before it finished.
// close() never waits: it sets the flag, wakes the pulls, and drops the stream at once when no pull
// holds it (a pull that holds it drops it itself when it wakes), so closing an idle iterator ends
// the watch or tail behind it without waiting for the object to be freed.
//
// A pull waits for the close signal and the stream's next item together; when both are ready the
// close wins, so a closed iterator never hands out one more item.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "boundary/bridge.hpp"
#include "boundary/runtimes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::py {

// One live source of items: next() yields an item, or nullopt once the source has ended.
template <class Item>
class ItemStream {
public:
    virtual ~ItemStream() = default;
    virtual rt::Task<std::optional<Item>> next() = 0;
};

// An ItemStream over any source with a `Task<optional<Item>> (Source::*)()`-like pull.
template <class Item, class Source, class Pull>
class SourceStream final : public ItemStream<Item> {
public:
    SourceStream(Source s, Pull pull) : source_(std::move(s)), pull_(std::move(pull)) {}
    rt::Task<std::optional<Item>> next() override { return pull_(source_); }

private:
    Source source_;
    Pull pull_;
};

template <class Item, class Source, class Pull>
std::unique_ptr<ItemStream<Item>> make_item_stream(Source s, Pull pull) {
    return std::make_unique<SourceStream<Item, Source, Pull>>(std::move(s), std::move(pull));
}

template <class Item>
class WatchIterState {
public:
    explicit WatchIterState(std::unique_ptr<ItemStream<Item>> s) : stream_(std::move(s)) {}

    bool closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }
    // The process the iterator was made in: its source's threads exist only there.
    const OwnerProcess& owner() const noexcept { return owner_; }

    void close() {
        closed_.store(true, std::memory_order_seq_cst);
        notify_.notify_all();
        // No pull holds the stream: drop it now (a pull waiting for the mutex finds the slot empty).
        if (std::optional<rt::MutexGuard> g = mutex_.try_lock()) {
            std::unique_ptr<ItemStream<Item>> gone = std::move(stream_);
            gone.reset();
        }
    }

    // One pull: the next item, or nullopt for the end (closed, or the stream ended).
    static rt::Task<std::optional<Item>> next(std::shared_ptr<WatchIterState> st) {
        if (st->closed()) co_return std::nullopt;
        rt::MutexGuard lock = co_await st->mutex_.lock();
        if (!st->stream_) co_return std::nullopt;
        // Registered before the flag is read again, so a close in between is not missed.
        rt::Notified closing = st->notify_.notified();
        if (st->closed()) {
            st->stream_.reset();
            co_return std::nullopt;
        }
        auto close_wait = closing.wait_unless_cancelled();
        auto item = st->stream_->next();
        using namespace boost::asio::experimental::awaitable_operators;
        auto race = std::move(close_wait) || std::move(item);
        std::variant<bool, std::optional<Item>> first = co_await std::move(race);
        if (first.index() == 1 && std::get<1>(first) && !st->closed()) co_return std::move(std::get<1>(first));
        // The pull itself was cancelled (Ctrl-C in a blocking wait): the iterator stays as it was.
        if (first.index() == 0 && !std::get<0>(first) && !st->closed()) co_return std::nullopt;
        st->stream_.reset();  // closed, or the stream ended
        co_return std::nullopt;
    }

private:
    rt::Notify notify_;
    rt::AsyncMutex mutex_;
    std::unique_ptr<ItemStream<Item>> stream_;  // under mutex_
    std::atomic<bool> closed_{false};
    OwnerProcess owner_;
};

namespace watch_detail {

// Closes the iterator when the pull's frame goes before the pull finished (its future was cancelled).
template <class Item>
class CloseOnDrop {
public:
    explicit CloseOnDrop(std::shared_ptr<WatchIterState<Item>> st) : st_(std::move(st)) {}
    CloseOnDrop(const CloseOnDrop&) = delete;
    CloseOnDrop& operator=(const CloseOnDrop&) = delete;
    ~CloseOnDrop() {
        if (st_) st_->close();
    }
    void disarm() { st_.reset(); }

private:
    std::shared_ptr<WatchIterState<Item>> st_;
};

template <class Item>
rt::Task<std::optional<Item>> guarded_next(std::shared_ptr<WatchIterState<Item>> st) {
    CloseOnDrop<Item> guard(st);
    auto pulling = WatchIterState<Item>::next(st);
    std::optional<Item> out = co_await std::move(pulling);
    guard.disarm();
    co_return out;
}

inline rt::Task<std::monostate> completed_now() { co_return std::monostate{}; }

}  // namespace watch_detail

[[noreturn]] inline void raise_stop_iteration() {
    PyErr_SetNone(PyExc_StopIteration);
    throw pyb::error_already_set();
}

[[noreturn]] inline void raise_stop_async_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw pyb::error_already_set();
}

// The blocking pull of __next__: waits on `runtime` with the interpreter lock released. Ctrl-C ends
// the wait and leaves the iterator as it was (the item, if one was being taken, stays in the stream).
template <class Item>
std::optional<Item> blocking_next(const std::shared_ptr<WatchIterState<Item>>& st, const rt::RuntimeHandle& runtime) {
    // Before the state is touched: in a forked child its lock may be held by a thread that is gone.
    require_this_process(runtime, "this iterator");
    if (st->closed()) return std::nullopt;
    return blocking_wait(runtime, WatchIterState<Item>::next(st));
}

// The awaitable pull of __anext__: a future resolving to conv(item), or raising StopAsyncIteration at
// the end. Cancelling the future closes the iterator.
template <class Item, class Conv>
pyb::object async_next(const std::shared_ptr<WatchIterState<Item>>& st, Conv conv) {
    // In a forked child the source's threads are the parent's: the pull would never end.
    st->owner().check("this iterator");
    pyb::object future = make_awaitable(watch_detail::guarded_next<Item>(st),
                                        [conv = std::move(conv)](std::optional<Item>& item) -> pyb::object {
                                            if (!item) raise_stop_async_iteration();
                                            return conv(*item);
                                        });
    // The pull's task learns of the cancel only a runtime hop later, and may take an item in between:
    // the iterator is closed on the loop, as the future is cancelled, so a next pull never waits for
    // an item the dropped pull took.
    std::weak_ptr<WatchIterState<Item>> weak = st;
    future.attr("add_done_callback")(pyb::cpp_function([weak](pyb::handle f) {
        if (f.attr("cancelled")().cast<bool>())
            if (auto s = weak.lock()) s->close();
    }));
    return future;
}

// aclose(): closes at once, then a future resolving to None (or to the empty tuple).
template <class Item>
pyb::object async_close(const std::shared_ptr<WatchIterState<Item>>& st, bool empty_tuple = false) {
    st->close();
    return make_awaitable(watch_detail::completed_now(), [empty_tuple](std::monostate&) -> pyb::object {
        if (empty_tuple) return pyb::tuple();
        return pyb::none();
    });
}

}  // namespace qel::py
