#include "boundary/run_deadlines.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "runtime/time.hpp"

namespace qel::py {

RunDeadlines::RunDeadlines(rt::RuntimeHandle runtime, std::chrono::nanoseconds limit)
    : runtime_(std::move(runtime)), limit_(limit) {}

std::chrono::nanoseconds RunDeadlines::limit_of(uint64_t seconds, uint32_t nanoseconds) {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const unsigned __int128 total = static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanoseconds;
    const unsigned __int128 room = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max() - now);
    if (total > room) return kFarDeadline;
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void RunDeadlines::Entry::finish() {
    if (!item_) return;
    {
        std::lock_guard lock(owner_->mu_);
        if (item_->listed) {
            owner_->items_.erase(item_->pos);
            item_->listed = false;
        }
    }
    // The expiry (and what it holds) goes here, outside the lock.
    item_.reset();
    owner_.reset();
}

RunDeadlines::Entry RunDeadlines::add(Expire expire) {
    auto item = std::make_shared<Item>();
    item->expire = std::move(expire);
    std::lock_guard lock(mu_);
    // Taken under the lock, so the list stays in deadline order whatever thread adds.
    item->at = std::chrono::steady_clock::now() + limit_;
    item->pos = items_.insert(items_.end(), item);
    item->listed = true;
    if (!armed_) arm_locked(item->at);
    return Entry(shared_from_this(), std::move(item));
}

size_t RunDeadlines::waiting() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void RunDeadlines::arm_locked(std::chrono::steady_clock::time_point at) {
    armed_ = true;
    rt::spawn(runtime_, sleeper(weak_from_this(), at)).detach();
}

rt::Task<void> RunDeadlines::sleeper(std::weak_ptr<RunDeadlines> self, std::chrono::steady_clock::time_point at) {
    co_await rt::sleep_until(at);
    if (auto owner = self.lock()) owner->fire();
}

void RunDeadlines::fire() {
    std::vector<Expire> due;
    {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        while (!items_.empty() && items_.front()->at <= now) {
            const std::shared_ptr<Item>& front = items_.front();
            front->listed = false;
            due.push_back(std::move(front->expire));
            items_.pop_front();
        }
        // The runs that ended took themselves off: the sleeper goes on to the oldest one left.
        armed_ = false;
        if (!items_.empty()) arm_locked(items_.front()->at);
    }
    for (auto& expire : due)
        if (expire) expire();
}

}  // namespace qel::py
