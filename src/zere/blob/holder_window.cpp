#include "zere/blob/holder_window.hpp"

#include <algorithm>
#include <optional>

#include "zere/streams/send.hpp"

namespace qel::zere::blob {

uint64_t HolderWindows::Entry::growth_ns() const noexcept {
    const auto idle = static_cast<uint64_t>(std::chrono::nanoseconds(kIdleGrowth).count());
    if (answer_ns == 0 || !loss_since_growth) return idle;
    const auto least = static_cast<uint64_t>(std::chrono::nanoseconds(kMinGrowth).count());
    return std::clamp(answer_ns, least, idle);
}

bool HolderWindows::Entry::queue_building() const noexcept {
    const auto ns = [](auto d) { return static_cast<uint64_t>(std::chrono::nanoseconds(d).count()); };
    if (loss_since_growth || answer_ns < ns(kQueuedPath)) return false;
    const uint64_t margin = std::clamp(answer_ns / kQueueShare, ns(kMinQueue), ns(kMaxQueue));
    return latest_answer_ns > answer_ns + margin;
}

HolderWindows::Slot::~Slot() {
    if (windows_) windows_->release(holder_, served_);
}

rt::Task<HolderWindows::Slot> HolderWindows::acquire(uint64_t holder) {
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = entries_.try_emplace(holder);
        Entry& e = it->second;
        if (fresh) e.last_growth_ns = clock_->monotonic_ns();
        if (e.waiting.empty() && e.running < e.window) {
            ++e.running;
            co_return Slot(shared_from_this(), holder);
        }
        ticket = next_ticket_++;
        e.waiting.push_back(ticket);
    }
    // Leaves the line when the wait ends without a slot (the fetch was abandoned).
    struct Leave {
        HolderWindows& w;
        uint64_t holder;
        uint64_t ticket;
        bool admitted = false;
        ~Leave() {
            if (admitted) return;
            std::lock_guard lock(w.mu_);
            auto it = w.entries_.find(holder);
            if (it == w.entries_.end()) return;
            auto& line = it->second.waiting;
            line.erase(std::remove(line.begin(), line.end(), ticket), line.end());
            if (it->second.running == 0 && line.empty())
                w.entries_.erase(it);
            else
                it->second.changed->notify_all();
        }
    } leave{*this, holder, ticket};
    for (;;) {
        std::optional<rt::Notified> changed;
        uint64_t grow_at = 0;
        {
            std::lock_guard lock(mu_);
            Entry& e = entries_.at(holder);
            const uint64_t now = clock_->monotonic_ns();
            const uint64_t idle_ns = e.growth_ns();
            if (e.window < kMax && now >= e.last_growth_ns + idle_ns) {
                // A full path postpones the growth by one interval.
                if (e.queue_building())
                    e.last_growth_ns = now;
                else
                    e.grew(now);
            }
            if (e.waiting.front() == ticket && e.running < e.window) {
                e.waiting.pop_front();
                ++e.running;
                leave.admitted = true;
                // The next in line may fit too (the window grew by more than one meanwhile).
                if (!e.waiting.empty()) e.changed->notify_all();
                break;
            }
            changed.emplace(e.changed->notified());
            if (e.window < kMax) grow_at = e.last_growth_ns + idle_ns;
        }
        if (grow_at == 0) {
            co_await changed->wait();
        } else {
            const uint64_t now = clock_->monotonic_ns();
            const auto delay = std::chrono::ceil<std::chrono::milliseconds>(
                std::chrono::nanoseconds(grow_at > now ? grow_at - now : 0));
            co_await streams::sleep_or_room(clock_, std::max(delay, std::chrono::milliseconds(1)), std::move(*changed));
        }
    }
    co_return Slot(shared_from_this(), holder);
}

void HolderWindows::note_answer_delay(uint64_t holder, uint64_t delay_ns) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(holder);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    const uint64_t d = std::max<uint64_t>(delay_ns, 1);
    const bool was_building = e.queue_building();
    e.latest_answer_ns = d;
    // Waiting fetches of a path whose queue drained may take the growth they were denied.
    if (was_building && !e.queue_building() && !e.waiting.empty()) e.changed->notify_all();
    if (e.answer_ns != 0 && e.answer_ns <= d) return;
    const uint64_t before = e.growth_ns();
    e.answer_ns = d;
    // Waiting fetches sleep until the next growth at the old interval: wake them to count anew.
    if (e.growth_ns() < before && !e.waiting.empty()) e.changed->notify_all();
}

void HolderWindows::note_loss(uint64_t holder, uint64_t bytes, uint64_t elapsed_ns) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(holder);
    if (it == entries_.end() || it->second.loss_since_growth || it->second.answer_ns == 0 || elapsed_ns == 0) return;
    Entry& e = it->second;
    // Bytes per round trip on average since the request: a stream that moves its initial window per
    // round trip or more is not held back by loss (its loss is slow start's overshoot, or the path is
    // full), and more streams would not help it. Nor is one that has not yet delivered its initial
    // window: a loss in the first flights is streams starting at once, not the path's loss rate.
    const long double per_round =
        static_cast<long double>(bytes) * static_cast<long double>(e.answer_ns) / static_cast<long double>(elapsed_ns);
    if (bytes < kLossLimitedBytes || per_round >= static_cast<long double>(kLossLimitedBytes)) return;
    const uint64_t before = e.growth_ns();
    e.loss_since_growth = true;
    if (e.growth_ns() < before && !e.waiting.empty()) e.changed->notify_all();
}

void HolderWindows::release(uint64_t holder, bool served) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(holder);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.running > 0) --e.running;
    if (served && e.window < kMax && !e.queue_building()) e.grew(clock_->monotonic_ns());
    if (e.running == 0 && e.waiting.empty()) {
        entries_.erase(it);
        return;
    }
    e.changed->notify_all();
}

std::chrono::nanoseconds HolderWindows::resend_wait(uint64_t holder, std::chrono::nanoseconds longest) const {
    uint64_t latest_ns = 0, least_ns = 0;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(holder);
        if (it != entries_.end()) {
            latest_ns = it->second.latest_answer_ns;
            least_ns = it->second.answer_ns;
        }
    }
    if (least_ns == 0 || longest <= std::chrono::nanoseconds(kMinResend)) return longest;
    // Far from an overflow: each delay is capped well above the fetch's 30 s deadline first.
    constexpr uint64_t kCap = uint64_t{1} << 40;
    const uint64_t wait_ns = std::min(latest_ns, kCap) + std::min(least_ns, kCap) * kResendDelays;
    return std::clamp<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<int64_t>(wait_ns)), kMinResend,
                                                longest);
}

uint32_t HolderWindows::window(uint64_t holder) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(holder);
    return it == entries_.end() ? 0 : it->second.window;
}

uint32_t HolderWindows::running(uint64_t holder) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(holder);
    return it == entries_.end() ? 0 : it->second.running;
}

size_t HolderWindows::holders() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace qel::zere::blob
