#include "runtime/sync.hpp"

#include "base/invariant.hpp"

namespace qel::rt {
namespace detail {

class SemaphoreState final : public StateBase {
public:
    explicit SemaphoreState(std::uint64_t permits) : permits(permits) {}

    // Under the lock: serves waiters from the head while the permits reach.
    void serve_locked(Wakeups& wake) {
        while (!waiters.empty() && waiters.front()->want <= permits) {
            permits -= waiters.front()->want;
            waiters.front()->granted = 1;
            waiters.grant_front(wake);
        }
    }
    void after_cancel(Wakeups& wake) override { serve_locked(wake); }

    enum class Take { Got, Wait, Closed };
    Take take_locked(std::uint64_t n) {
        if (closed) return Take::Closed;
        if (waiters.empty() && permits >= n) {
            permits -= n;
            return Take::Got;
        }
        return Take::Wait;
    }

    void give_back(std::uint64_t n) {
        Wakeups wake;
        {
            std::lock_guard lock(mutex);
            permits += n;
            serve_locked(wake);
        }
        fire_all(wake);
    }

    std::uint64_t permits;
    bool closed = false;
    WaitList waiters;
};

class NotifyState final : public StateBase {
public:
    bool permit = false;
    std::uint64_t generation = 0;
    WaitList waiters;
};

namespace {

Task<Result<SemaphorePermit, AcquireError>> acquire_impl(std::shared_ptr<SemaphoreState> st, std::uint64_t n) {
    SemaphoreState* s = st.get();
    auto take = SemaphoreState::Take::Wait;
    {
        std::lock_guard lock(s->mutex);
        take = s->take_locked(n);
    }
    if (take == SemaphoreState::Take::Wait) {
        std::uint64_t granted = co_await wait_on(
            st, s->waiters,
            [&] {
            take = s->take_locked(n);
            return take != SemaphoreState::Take::Wait;
            },
            n);
        if (take == SemaphoreState::Take::Wait)  // served by the owner: granted, or woken by close
            take = granted ? SemaphoreState::Take::Got : SemaphoreState::Take::Closed;
    }
    if (take == SemaphoreState::Take::Got) co_return SemaphorePermit(std::move(st), n);
    co_return std::unexpected(AcquireError{});
}

// Under the state's lock: takes a stored permit or sees a notify_all after registration.
bool notified_locked(NotifyState& s, std::uint64_t generation) {
    if (s.permit) {
        s.permit = false;
        return true;
    }
    return s.generation != generation;
}

// A Notify's two waits, each one coroutine around the wait's initiation: a coroutine of its own
// awaiting `wait_on` or `wait_on_status` took two frames a wait.
template <class Ready>
Task<void> wait_once(std::shared_ptr<StateBase> st, WaitList& list, Ready ready) {
    co_await initiate_wait(st, list, ready, 0, boost::asio::use_awaitable);
}

template <class Ready>
Task<bool> wait_once_unless_cancelled(std::shared_ptr<StateBase> st, WaitList& list, Ready ready) {
    auto [ec, granted] = co_await initiate_wait(st, list, ready, 0, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)granted;
    co_return ec != boost::asio::error::operation_aborted;
}

Task<void> notified_impl(std::shared_ptr<NotifyState> st, std::uint64_t generation) {
    NotifyState* s = st.get();
    return wait_once(std::move(st), s->waiters, [s, generation] { return notified_locked(*s, generation); });
}

Task<bool> notified_or_cancelled_impl(std::shared_ptr<NotifyState> st, std::uint64_t generation) {
    NotifyState* s = st.get();
    return wait_once_unless_cancelled(std::move(st), s->waiters,
                                      [s, generation] { return notified_locked(*s, generation); });
}

}  // namespace
}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        if (st_ && n_) st_->give_back(n_);
        st_ = std::move(o.st_);
        n_ = std::exchange(o.n_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    if (st_ && n_) st_->give_back(n_);
}

Semaphore::Semaphore(std::uint64_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

Task<Result<SemaphorePermit, AcquireError>> Semaphore::acquire(std::uint64_t n) const {
    return detail::acquire_impl(st_, n);
}

Result<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::uint64_t n) const {
    std::lock_guard lock(st_->mutex);
    switch (st_->take_locked(n)) {
        case detail::SemaphoreState::Take::Got: return SemaphorePermit(st_, n);
        case detail::SemaphoreState::Take::Closed:
            return std::unexpected(TryAcquireError{TryAcquireError::Kind::Closed});
        case detail::SemaphoreState::Take::Wait: break;
    }
    return std::unexpected(TryAcquireError{TryAcquireError::Kind::NoPermits});
}

Result<SemaphorePermit, AcquireError> Semaphore::acquire_blocking(std::uint64_t n) const {
    auto* s = st_.get();
    auto take = detail::SemaphoreState::Take::Wait;
    std::uint64_t granted = detail::wait_on_blocking(
        st_, s->waiters,
        [&] {
        take = s->take_locked(n);
        return take != detail::SemaphoreState::Take::Wait;
        },
        n);
    if (take == detail::SemaphoreState::Take::Wait)
        take = granted ? detail::SemaphoreState::Take::Got : detail::SemaphoreState::Take::Closed;
    if (take == detail::SemaphoreState::Take::Got) return SemaphorePermit(st_, n);
    return std::unexpected(AcquireError{});
}

void Semaphore::add_permits(std::uint64_t n) const { st_->give_back(n); }

std::uint64_t Semaphore::available_permits() const {
    std::lock_guard lock(st_->mutex);
    return st_->permits;
}

void Semaphore::close() const {
    detail::Wakeups wake;
    {
        std::lock_guard lock(st_->mutex);
        st_->closed = true;
        st_->waiters.grant_all(wake);  // granted stays 0: they see the close
    }
    detail::fire_all(wake);
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
}

Task<void> Notified::wait() const { return detail::notified_impl(st_, generation_); }

Task<bool> Notified::wait_unless_cancelled() const { return detail::notified_or_cancelled_impl(st_, generation_); }

void Notified::wait_blocking() const {
    auto* s = st_.get();
    detail::wait_on_blocking(st_, s->waiters, [&] {
        if (s->permit) {
            s->permit = false;
            return true;
        }
        return s->generation != generation_;
    });
}

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
    detail::Wakeups wake;
    {
        std::lock_guard lock(st_->mutex);
        if (st_->waiters.empty())
            st_->permit = true;
        else
            st_->waiters.grant_front(wake);
    }
    detail::fire_all(wake);
}

void Notify::notify_all() const {
    detail::Wakeups wake;
    {
        std::lock_guard lock(st_->mutex);
        ++st_->generation;
        st_->waiters.grant_all(wake);
    }
    detail::fire_all(wake);
}

Notified Notify::notified() const {
    std::lock_guard lock(st_->mutex);
    return Notified(st_, st_->generation);
}

namespace {
Task<MutexGuard> lock_impl(Semaphore sem) {
    auto p = co_await sem.acquire(1);
    if (!p) throw boost::system::system_error(boost::asio::error::operation_aborted, "mutex closed");
    co_return MutexGuard(std::move(*p));
}
}  // namespace

Task<MutexGuard> AsyncMutex::lock() const { return lock_impl(sem_); }

std::optional<MutexGuard> AsyncMutex::try_lock() const {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return MutexGuard(std::move(*p));
}

MutexGuard AsyncMutex::lock_blocking() const {
    auto p = sem_.acquire_blocking(1);
    if (!p) QEL_BUG("mutex semaphore closed");
    return MutexGuard(std::move(*p));
}

}  // namespace qel::rt
