#include "zereos/sdk/router.hpp"

#include "base/invariant.hpp"

namespace qel::zereos {

void ControlRouterEntry::deliver(const ControlEvent& e) {
    std::lock_guard lock(mutex_);
    if (!tx_ || !tx_->try_send(e)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void ControlRouterEntry::close() {
    std::optional<rt::mpsc::Sender<ControlEvent>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(tx_);
}

bool ControlRouterEntry::open() const {
    std::lock_guard lock(mutex_);
    return tx_.has_value();
}

std::pair<std::shared_ptr<ControlRouterEntry>, rt::mpsc::Receiver<ControlEvent>> ControlRouter::add(uint64_t daemon_id,
                                                                                                    size_t capacity) {
    QEL_INVARIANT(capacity > 0, "mpsc bounded channel requires buffer > 0");
    auto [tx, rx] = rt::mpsc::channel<ControlEvent>(capacity);
    auto entry = std::make_shared<ControlRouterEntry>(std::move(tx));
    std::shared_ptr<ControlRouterEntry> replaced;
    {
        std::unique_lock lock(map_mutex_);
        auto [it, fresh] = map_.try_emplace(daemon_id, entry);
        if (!fresh) {
            replaced = std::move(it->second);
            it->second = entry;
        }
    }
    if (replaced) {
        replaced->close();
        std::unique_lock lock(list_mutex_);
        retired_.push_back(std::move(replaced));
        fold_retired_locked();
    }
    return {std::move(entry), std::move(rx)};
}

void ControlRouter::fold_retired_locked() {
    // An entry only this list still holds can count no more drops: its figure moves into the sum.
    std::erase_if(retired_, [this](const std::shared_ptr<ControlRouterEntry>& e) {
        if (e.use_count() != 1) return false;
        retired_dropped_ += e->dropped();
        return true;
    });
}

void ControlRouter::route(uint64_t daemon_id, const ControlEvent& e) const {
    std::shared_ptr<ControlRouterEntry> entry;
    {
        std::shared_lock lock(map_mutex_);
        auto it = map_.find(daemon_id);
        if (it == map_.end()) return;
        entry = it->second;
    }
    entry->deliver(e);
}

void ControlRouter::broadcast(const MaintenanceNotice& notice) {
    ControlEvent e;
    e.kind = notice.kind;
    if (notice.kind == 0 || notice.kind == 1) e.grace_period_ms = ms_since(notice.at, clock_->monotonic_ns());
    if (notice.kind == 3) e.level = notice.level;
    std::vector<std::shared_ptr<ControlRouterEntry>> entries;
    {
        std::shared_lock lock(map_mutex_);
        entries.reserve(map_.size());
        for (const auto& [id, entry] : map_) entries.push_back(entry);
    }
    for (const auto& entry : entries) entry->deliver(e);
}

void ControlRouter::close_all() {
    std::shared_lock lock(map_mutex_);
    for (const auto& [id, entry] : map_) entry->close();
}

bool ControlRouter::holds(uint64_t daemon_id, const ControlRouterEntry* entry) const {
    std::shared_lock lock(map_mutex_);
    auto it = map_.find(daemon_id);
    return it != map_.end() && it->second.get() == entry && entry->open();
}

uint64_t ControlRouter::dropped_control_events() const {
    uint64_t sum = 0;
    {
        std::shared_lock lock(map_mutex_);
        for (const auto& [id, entry] : map_) sum += entry->dropped();
    }
    std::shared_lock lock(list_mutex_);
    sum += retired_dropped_;
    for (const auto& e : retired_) sum += e->dropped();
    return sum;
}

size_t ControlRouter::entries() const {
    std::shared_lock lock(map_mutex_);
    return map_.size();
}

}  // namespace qel::zereos
