#pragma once
// Channels between tasks (and plain threads): bounded mpsc, oneshot, broadcast and watch.
//
// Every channel is safe to use from any thread. Waiting operations are tasks; the `blocking_*`
// variants park a thread that does not drive tasks. All waits are cancellation-safe: a receive that
// is aborted takes no value out of the channel (the value stays for the next receive), and a send that
// is aborted while waiting for room leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/runtime.hpp"

namespace qel::rt {

// ---------------------------------------------------------------------------------------------------
// mpsc: many senders, one receiver, bounded.
namespace mpsc {

template <class T>
struct SendError {
    T value;  // the value that could not be sent
    std::string to_string() const { return "channel closed"; }
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
    bool is_full() const noexcept { return kind == Kind::Full; }
    std::string to_string() const { return kind == Kind::Full ? "channel full" : "channel closed"; }
};

struct TryRecvError {
    enum class Kind { Empty, Disconnected };
    Kind kind;
    std::string to_string() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
};

namespace detail {

template <class T>
class State final : public rt::detail::StateBase {
public:
    explicit State(std::size_t cap) : cap(cap == 0 ? 1 : cap) {}

    enum class Push { Done, Full, Closed };

    // Under the lock.
    Push push_locked(T& v, rt::detail::Wakeups& wake) {
        if (rx_closed) return Push::Closed;
        if (q.size() >= cap) return Push::Full;
        q.push_back(std::move(v));
        if (!recv_waiters.empty()) recv_waiters.grant_front(wake);
        // A sender that was woken for room hands the prompt on while room remains.
        if (q.size() < cap && !send_waiters.empty()) send_waiters.grant_front(wake);
        return Push::Done;
    }
    // Under the lock: true when the receive is decided (a value in `out`, or the channel is over).
    bool pop_locked(std::optional<T>& out, rt::detail::Wakeups& wake) {
        if (!q.empty()) {
            out.emplace(std::move(q.front()));
            q.pop_front();
            if (!send_waiters.empty()) send_waiters.grant_front(wake);
            return true;
        }
        return rx_closed || senders == 0;
    }

    const std::size_t cap;
    std::deque<T> q;
    std::size_t senders = 1;
    bool rx_closed = false;
    rt::detail::WaitList recv_waiters;
    rt::detail::WaitList send_waiters;
};

}  // namespace detail

template <class T>
class Sender {
public:
    using State = detail::State<T>;

    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard lock(st_->mutex);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room; fails (handing the value back) once the receiver is closed or gone.
    Task<Result<void, SendError<T>>> send(T v) const { return send_impl(st_, std::move(v)); }

    Result<void, TrySendError<T>> try_send(T v) const {
        rt::detail::Wakeups wake;
        typename State::Push r;
        {
            std::lock_guard lock(st_->mutex);
            r = st_->push_locked(v, wake);
        }
        rt::detail::fire_all(wake);
        if (r == State::Push::Done) return {};
        return std::unexpected(TrySendError<T>{
            r == State::Push::Full ? TrySendError<T>::Kind::Full : TrySendError<T>::Kind::Closed, std::move(v)});
    }

    // send() for a thread that does not drive tasks.
    Result<void, SendError<T>> blocking_send(T v) const {
        State* s = st_.get();
        for (;;) {
            rt::detail::Wakeups wake;
            typename State::Push r = State::Push::Full;
            rt::detail::wait_on_blocking(st_, s->send_waiters, [&] {
                r = s->push_locked(v, wake);
                return r != State::Push::Full;
            });
            rt::detail::fire_all(wake);
            if (r == State::Push::Done) return {};
            if (r == State::Push::Closed) return std::unexpected(SendError<T>{std::move(v)});
        }
    }

    bool is_closed() const {
        std::lock_guard lock(st_->mutex);
        return st_->rx_closed;
    }
    std::size_t capacity() const { return st_->cap; }

private:
    static Task<Result<void, SendError<T>>> send_impl(std::shared_ptr<State> st, T v) {
        State* s = st.get();
        for (;;) {
            rt::detail::Wakeups wake;
            typename State::Push r = State::Push::Full;
            co_await rt::detail::wait_on(st, s->send_waiters, [&] {
                r = s->push_locked(v, wake);
                return r != State::Push::Full;
            });
            rt::detail::fire_all(wake);
            if (r == State::Push::Done) co_return Result<void, SendError<T>>{};
            if (r == State::Push::Closed) co_return std::unexpected(SendError<T>{std::move(v)});
        }
    }

    void release() {
        if (!st_) return;
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            if (--st_->senders == 0) st_->recv_waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
        st_.reset();
    }

    std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
public:
    using State = detail::State<T>;

    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!st_) return;
        std::deque<T> dropped;
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            st_->rx_closed = true;
            dropped.swap(st_->q);
            st_->send_waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
    }

    // The next value; nullopt once the channel is closed (or every sender gone) and drained.
    Task<std::optional<T>> recv() const { return recv_impl(st_); }

    Result<T, TryRecvError> try_recv() const {
        std::optional<T> out;
        rt::detail::Wakeups wake;
        bool decided;
        {
            std::lock_guard lock(st_->mutex);
            decided = st_->pop_locked(out, wake);
        }
        rt::detail::fire_all(wake);
        if (out) return std::move(*out);
        return std::unexpected(TryRecvError{decided ? TryRecvError::Kind::Disconnected : TryRecvError::Kind::Empty});
    }

    std::optional<T> blocking_recv() const {
        State* s = st_.get();
        for (;;) {
            std::optional<T> out;
            rt::detail::Wakeups wake;
            bool decided = false;
            rt::detail::wait_on_blocking(st_, s->recv_waiters, [&] { return decided = s->pop_locked(out, wake); });
            rt::detail::fire_all(wake);
            if (decided) return out;
        }
    }

    // Refuses further sends; values already queued can still be received.
    void close() const {
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            st_->rx_closed = true;
            st_->send_waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
    }

private:
    static Task<std::optional<T>> recv_impl(std::shared_ptr<State> st) {
        State* s = st.get();
        for (;;) {
            std::optional<T> out;
            rt::detail::Wakeups wake;
            bool decided = false;
            {
                std::lock_guard lock(s->mutex);
                decided = s->pop_locked(out, wake);
            }
            if (!decided)
                co_await rt::detail::wait_on(st, s->recv_waiters, [&] { return decided = s->pop_locked(out, wake); });
            rt::detail::fire_all(wake);
            if (decided) co_return out;
        }
    }

    std::shared_ptr<State> st_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace mpsc

// ---------------------------------------------------------------------------------------------------
// oneshot: one value, once.
namespace oneshot {

struct RecvError {
    std::string to_string() const { return "channel closed"; }
};

struct TryRecvError {
    enum class Kind { Empty, Closed };
    Kind kind;
    std::string to_string() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
};

namespace detail {
template <class T>
class State final : public rt::detail::StateBase {
public:
    // Under the lock: true when the receive is decided.
    bool take_locked(std::optional<T>& out) {
        if (value) {
            out.emplace(std::move(*value));
            value.reset();
            taken = true;
            return true;
        }
        return tx_gone || taken;
    }
    std::optional<T> value;
    bool tx_gone = false;
    bool rx_gone = false;
    bool taken = false;
    rt::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Sender {
public:
    using State = detail::State<T>;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { finish(); }

    // Hands the value over; when the receiver is gone (or the value was already sent) it comes back.
    Result<void, T> send(T v) {
        if (!st_) return std::unexpected(std::move(v));
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            if (st_->rx_gone) return std::unexpected(std::move(v));
            st_->value.emplace(std::move(v));
            st_->tx_gone = true;
            st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
        st_.reset();
        return {};
    }
    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lock(st_->mutex);
        return st_->rx_gone;
    }

private:
    void finish() {
        if (!st_) return;
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            st_->tx_gone = true;
            st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
        st_.reset();
    }
    std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
public:
    using State = detail::State<T>;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Receiver() {
        if (st_) close();
    }

    // The value, or RecvError when the sender went away without sending (or it was taken already).
    Task<Result<T, RecvError>> recv() const { return recv_impl(st_); }

    Result<T, TryRecvError> try_recv() const {
        std::optional<T> out;
        bool decided;
        {
            std::lock_guard lock(st_->mutex);
            decided = st_->take_locked(out);
        }
        if (out) return std::move(*out);
        return std::unexpected(TryRecvError{decided ? TryRecvError::Kind::Closed : TryRecvError::Kind::Empty});
    }

    Result<T, RecvError> blocking_recv() const {
        State* s = st_.get();
        std::optional<T> out;
        rt::detail::wait_on_blocking(st_, s->waiters, [&] { return s->take_locked(out); });
        if (!out) {
            std::lock_guard lock(s->mutex);
            s->take_locked(out);  // granted by the send: the value is there now
        }
        if (out) return std::move(*out);
        return std::unexpected(RecvError{});
    }

    // The sender's send fails from now on (a value already sent stays receivable).
    void close() const {
        std::lock_guard lock(st_->mutex);
        st_->rx_gone = true;
    }

private:
    static Task<Result<T, RecvError>> recv_impl(std::shared_ptr<State> st) {
        State* s = st.get();
        std::optional<T> out;
        bool decided;
        {
            std::lock_guard lock(s->mutex);
            decided = s->take_locked(out);
        }
        if (!decided) {
            co_await rt::detail::wait_on(st, s->waiters, [&] { return s->take_locked(out); });
            if (!out) {
                std::lock_guard lock(s->mutex);
                s->take_locked(out);
            }
        }
        if (out) co_return std::move(*out);
        co_return std::unexpected(RecvError{});
    }

    std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

// ---------------------------------------------------------------------------------------------------
// broadcast: every receiver sees every value sent after it subscribed, from a bounded ring; a receiver
// that falls more than the capacity behind is told how many values it missed, then goes on.
namespace broadcast {

template <class T>
struct SendError {
    T value;
    std::string to_string() const { return "channel closed"; }
};

struct RecvError {
    enum class Kind { Closed, Lagged };
    Kind kind;
    std::uint64_t skipped = 0;
    bool is_lagged() const noexcept { return kind == Kind::Lagged; }
    std::string to_string() const {
        return kind == Kind::Closed ? std::string("channel closed") : "channel lagged by " + std::to_string(skipped);
    }
};

struct TryRecvError {
    enum class Kind { Empty, Closed, Lagged };
    Kind kind;
    std::uint64_t skipped = 0;
    std::string to_string() const {
        switch (kind) {
            case Kind::Empty: return "channel empty";
            case Kind::Closed: return "channel closed";
            case Kind::Lagged: return "channel lagged by " + std::to_string(skipped);
        }
        return {};
    }
};

namespace detail {
template <class T>
class State final : public rt::detail::StateBase {
public:
    explicit State(std::size_t cap) : cap(cap == 0 ? 1 : cap) {}

    enum class Got { Value, Lagged, Closed, Empty };
    // Under the lock; `next` is the receiver's position.
    Got next_locked(std::uint64_t& next, std::optional<T>& out, std::uint64_t& skipped) {
        if (next < head) {
            skipped = head - next;
            next = head;
            return Got::Lagged;
        }
        if (next < head + ring.size()) {
            out.emplace(ring[next - head]);
            ++next;
            return Got::Value;
        }
        return senders == 0 ? Got::Closed : Got::Empty;
    }

    const std::size_t cap;
    std::deque<T> ring;
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;
    rt::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Receiver {
public:
    using State = detail::State<T>;
    Receiver(std::shared_ptr<State> st, std::uint64_t next) : st_(std::move(st)), cursor_(std::make_shared<Cursor>()) {
        cursor_->next = next;
    }
    // A copy starts where this receiver stands.
    Receiver(const Receiver& o) : st_(o.st_), cursor_(std::make_shared<Cursor>()) {
        std::lock_guard lock(st_->mutex);
        ++st_->receivers;
        cursor_->next = o.cursor_->next;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(cursor_, o.cursor_);
        return *this;
    }
    ~Receiver() {
        if (st_) {
            std::lock_guard lock(st_->mutex);
            --st_->receivers;
        }
    }

    // The next value; Lagged(n) when n values were overwritten before this receiver got to them;
    // Closed once every sender is gone and everything was received.
    Task<Result<T, RecvError>> recv() const { return recv_impl(st_, cursor_); }

    Result<T, TryRecvError> try_recv() const {
        std::optional<T> out;
        std::uint64_t skipped = 0;
        typename State::Got g;
        {
            std::lock_guard lock(st_->mutex);
            g = st_->next_locked(cursor_->next, out, skipped);
        }
        switch (g) {
            case State::Got::Value: return std::move(*out);
            case State::Got::Lagged: return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
            case State::Got::Closed: return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
            case State::Got::Empty: break;
        }
        return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
    }

    Result<T, RecvError> blocking_recv() const {
        State* s = st_.get();
        for (;;) {
            std::optional<T> out;
            std::uint64_t skipped = 0;
            auto g = State::Got::Empty;
            rt::detail::wait_on_blocking(st_, s->waiters, [&] {
                g = s->next_locked(cursor_->next, out, skipped);
                return g != State::Got::Empty;
            });
            if (auto r = decide(g, out, skipped)) return std::move(*r);
        }
    }

private:
    struct Cursor {
        std::uint64_t next = 0;  // guarded by the state's mutex
    };

    static std::optional<Result<T, RecvError>> decide(typename State::Got g, std::optional<T>& out,
                                                      std::uint64_t skipped) {
        switch (g) {
            case State::Got::Value: return Result<T, RecvError>(std::move(*out));
            case State::Got::Lagged:
                return Result<T, RecvError>(std::unexpected(RecvError{RecvError::Kind::Lagged, skipped}));
            case State::Got::Closed: return Result<T, RecvError>(std::unexpected(RecvError{RecvError::Kind::Closed}));
            case State::Got::Empty: break;
        }
        return std::nullopt;
    }

    static Task<Result<T, RecvError>> recv_impl(std::shared_ptr<State> st, std::shared_ptr<Cursor> cur) {
        State* s = st.get();
        for (;;) {
            std::optional<T> out;
            std::uint64_t skipped = 0;
            typename State::Got g;
            {
                std::lock_guard lock(s->mutex);
                g = s->next_locked(cur->next, out, skipped);
            }
            if (g == State::Got::Empty)
                co_await rt::detail::wait_on(st, s->waiters, [&] {
                    g = s->next_locked(cur->next, out, skipped);
                    return g != State::Got::Empty;
                });
            if (auto r = decide(g, out, skipped)) co_return std::move(*r);
        }
    }

    std::shared_ptr<State> st_;
    std::shared_ptr<Cursor> cursor_;
};

template <class T>
class Sender {
public:
    using State = detail::State<T>;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(const Sender& o) : st_(o.st_) {
        std::lock_guard lock(st_->mutex);
        ++st_->senders;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() {
        if (!st_) return;
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            if (--st_->senders == 0) st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
    }

    // Stores the value for every current receiver; returns how many there are, or hands the value
    // back when there are none.
    Result<std::size_t, SendError<T>> send(T v) const {
        rt::detail::Wakeups wake;
        std::size_t n;
        std::optional<T> evicted;
        {
            std::lock_guard lock(st_->mutex);
            n = st_->receivers;
            if (n == 0) return std::unexpected(SendError<T>{std::move(v)});
            if (st_->ring.size() == st_->cap) {
                evicted.emplace(std::move(st_->ring.front()));
                st_->ring.pop_front();
                ++st_->head;
            }
            st_->ring.push_back(std::move(v));
            st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
        return n;
    }

    // A receiver that sees the values sent from now on.
    Receiver<T> subscribe() const {
        std::lock_guard lock(st_->mutex);
        ++st_->receivers;
        return Receiver<T>(st_, st_->head + st_->ring.size());
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

private:
    std::shared_ptr<State> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity);
    st->receivers = 1;
    return {Sender<T>(st), Receiver<T>(st, 0)};
}

}  // namespace broadcast

// ---------------------------------------------------------------------------------------------------
// watch: the latest value; receivers wait for it to change.
namespace watch {

struct RecvError {
    std::string to_string() const { return "channel closed"; }
};

namespace detail {
template <class T>
class State final : public rt::detail::StateBase {
public:
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 1;
    bool tx_gone = false;
    std::size_t receivers = 0;
    rt::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Receiver {
public:
    using State = detail::State<T>;
    Receiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), cursor_(std::make_shared<Cursor>()) {
        cursor_->seen = seen;
    }
    Receiver(const Receiver& o) : st_(o.st_), cursor_(std::make_shared<Cursor>()) {
        std::lock_guard lock(st_->mutex);
        ++st_->receivers;
        cursor_->seen = o.cursor_->seen;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(st_, o.st_);
        std::swap(cursor_, o.cursor_);
        return *this;
    }
    ~Receiver() {
        if (st_) {
            std::lock_guard lock(st_->mutex);
            --st_->receivers;
        }
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }
    // The current value, which also counts as seen.
    T borrow_and_update() const {
        std::lock_guard lock(st_->mutex);
        cursor_->seen = st_->version;
        return st_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(st_->mutex);
        return cursor_->seen != st_->version;
    }
    // True once the sender is gone: no change can come any more.
    bool sender_gone() const {
        std::lock_guard lock(st_->mutex);
        return st_->tx_gone;
    }
    // Waits until a value this receiver has not seen is there (and marks it seen); RecvError once the
    // sender is gone and nothing new is left.
    Task<Result<void, RecvError>> changed() const { return changed_impl(st_, cursor_); }

    Result<void, RecvError> changed_blocking() const {
        State* s = st_.get();
        bool fresh = false;
        rt::detail::wait_on_blocking(st_, s->waiters, [&] { return check_locked(*s, *cursor_, fresh); });
        {
            std::lock_guard lock(s->mutex);
            check_locked(*s, *cursor_, fresh);
        }
        if (fresh) return {};
        return std::unexpected(RecvError{});
    }

private:
    struct Cursor {
        std::uint64_t seen = 0;
    };
    static bool check_locked(State& s, Cursor& c, bool& fresh) {
        if (fresh) return true;
        if (c.seen != s.version) {
            c.seen = s.version;
            fresh = true;
            return true;
        }
        return s.tx_gone;
    }
    static Task<Result<void, RecvError>> changed_impl(std::shared_ptr<State> st, std::shared_ptr<Cursor> cur) {
        State* s = st.get();
        bool fresh = false;
        bool decided;
        {
            std::lock_guard lock(s->mutex);
            decided = check_locked(*s, *cur, fresh);
        }
        if (!decided) {
            co_await rt::detail::wait_on(st, s->waiters, [&] { return check_locked(*s, *cur, fresh); });
            std::lock_guard lock(s->mutex);
            check_locked(*s, *cur, fresh);
        }
        if (fresh) co_return Result<void, RecvError>{};
        co_return std::unexpected(RecvError{});
    }

    std::shared_ptr<State> st_;
    std::shared_ptr<Cursor> cursor_;
};

template <class T>
class Sender {
public:
    using State = detail::State<T>;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() {
        if (!st_) return;
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            st_->tx_gone = true;
            st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
    }

    // Replaces the value and wakes every receiver waiting for a change (kept even with no receivers).
    void send(T v) const {
        send_modify([&](T& cur) { cur = std::move(v); });
    }
    template <class F>
    void send_modify(F&& modify) const {
        rt::detail::Wakeups wake;
        {
            std::lock_guard lock(st_->mutex);
            modify(st_->value);
            ++st_->version;
            st_->waiters.grant_all(wake);
        }
        rt::detail::fire_all(wake);
    }
    T borrow() const {
        std::lock_guard lock(st_->mutex);
        return st_->value;
    }
    // A receiver for which the current value counts as seen.
    Receiver<T> subscribe() const {
        std::lock_guard lock(st_->mutex);
        ++st_->receivers;
        return Receiver<T>(st_, st_->version);
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(st_->mutex);
        return st_->receivers;
    }

private:
    std::shared_ptr<State> st_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto st = std::make_shared<detail::State<T>>(std::move(initial));
    st->receivers = 1;
    return {Sender<T>(st), Receiver<T>(st, st->version)};
}

}  // namespace watch

}  // namespace qel::rt
