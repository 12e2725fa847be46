#include "zere/channel/roster.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace qel::zere::channel {

namespace {
// Below this many ids the delivery list is searched linearly; from it on through a hash set.
constexpr size_t kLinearDedupLimit = 32;
}  // namespace

ChannelEntry::ChannelEntry()
    : subscribers_(kRosterSetShards), queue_groups_(kRosterSetShards), snapshot_(std::make_shared<const Snapshot>()) {}

void ChannelEntry::republish() {
    auto next = std::make_shared<Snapshot>();
    next->plain = plain_order_;
    next->plain_sorted = plain_order_;
    std::sort(next->plain_sorted.begin(), next->plain_sorted.end());
    queue_groups_.for_each(
        [&](const std::string&, const std::shared_ptr<QueueGroup>& g) { next->groups.push_back(g); });
    snapshot_.store(std::move(next), std::memory_order_release);
}

bool ChannelEntry::remove_member(uint64_t node) {
    std::lock_guard lock(write_mu_);
    const bool held = remove_member_locked(node);
    if (held) republish();
    return held;
}

bool ChannelEntry::remove_member_locked(uint64_t node) {
    if (subscribers_.erase(node)) {
        std::erase(plain_order_, node);
        return true;
    }
    std::vector<std::pair<std::string, std::shared_ptr<QueueGroup>>> groups;
    queue_groups_.for_each(
        [&](const std::string& name, const std::shared_ptr<QueueGroup>& g) { groups.emplace_back(name, g); });
    for (auto& [name, group] : groups) {
        bool emptied = false;
        {
            std::lock_guard lock(group->write_lock);
            auto current = group->load();
            auto it = std::find(current->begin(), current->end(), node);
            if (it == current->end()) continue;
            // The last member takes the freed place; the others keep theirs.
            auto next = std::make_shared<QueueGroup::MemberList>(*current);
            const auto pos = static_cast<size_t>(it - current->begin());
            (*next)[pos] = next->back();
            next->pop_back();
            emptied = next->empty();
            group->members.store(std::move(next), std::memory_order_release);
        }
        if (emptied)
            queue_groups_.erase_if_match(name, [](const std::shared_ptr<QueueGroup>& g) { return g->load()->empty(); });
        return true;
    }
    return false;
}

bool ChannelEntry::is_empty() const {
    if (!subscribers_.empty()) return false;
    bool any = false;
    queue_groups_.for_each([&](const std::string&, const std::shared_ptr<QueueGroup>& g) {
        if (!g->load()->empty()) any = true;
    });
    return !any;
}

std::optional<std::string> ChannelEntry::group_of(uint64_t node) const {
    std::optional<std::string> found;
    queue_groups_.for_each([&](const std::string& name, const std::shared_ptr<QueueGroup>& g) {
        if (found) return;
        auto list = g->load();
        if (std::find(list->begin(), list->end(), node) != list->end()) found = name;
    });
    return found;
}

std::vector<uint64_t> ChannelEntry::group_members(const std::string& group) const {
    auto g = queue_groups_.get(group);
    if (!g) return {};
    return *(*g)->load();
}

void ChannelRoster::add(const ChannelId& channel, uint64_t node, std::optional<std::string> group) {
    channels_.update_or_insert(
        channel, [] { return std::make_shared<ChannelEntry>(); },
        [&](std::shared_ptr<ChannelEntry>& entry) {
        std::lock_guard entry_lock(entry->write_mu_);
        if (!group) {
            if (entry->subscribers_.contains(node)) return;
        } else if (entry->group_of(node) == group) {
            return;
        }
        entry->remove_member_locked(node);
        if (!group) {
            entry->subscribers_.insert_or_assign(node, true);
            entry->plain_order_.push_back(node);
            entry->republish();
            return;
        }
        auto g = entry->queue_groups_.update_or_insert(
            *group, [] { return std::make_shared<QueueGroup>(); },
            [](std::shared_ptr<QueueGroup>& existing) { return existing; });
        {
            std::lock_guard lock(g->write_lock);
            auto current = g->load();
            if (std::find(current->begin(), current->end(), node) == current->end()) {
                auto next = std::make_shared<QueueGroup::MemberList>(*current);
                next->push_back(node);
                g->members.store(std::move(next), std::memory_order_release);
            }
        }
        entry->republish();
        });
    peers_.update_or_insert(
        node, [] { return std::make_shared<PeerSet>(kRosterSetShards); },
        [&](std::shared_ptr<PeerSet>& set) { set->insert_or_assign(channel, true); });
}

void ChannelRoster::remove(const ChannelId& channel, uint64_t node) {
    channels_.with(channel, [&](const std::shared_ptr<ChannelEntry>& entry) { entry->remove_member(node); });
    peers_.with(node, [&](const std::shared_ptr<PeerSet>& set) { set->erase(channel); });
    channels_.erase_if_match(channel, [](const std::shared_ptr<ChannelEntry>& e) { return e->is_empty(); });
    peers_.erase_if_match(node, [](const std::shared_ptr<PeerSet>& set) { return set->empty(); });
}

std::vector<ChannelId> ChannelRoster::remove_peer(uint64_t node) {
    auto set = peers_.erase(node);
    if (!set) return {};
    std::vector<ChannelId> left;
    (*set)->for_each([&](const ChannelId& c, bool) { left.push_back(c); });
    for (const auto& c : left) {
        channels_.with(c, [&](const std::shared_ptr<ChannelEntry>& entry) { entry->remove_member(node); });
        channels_.erase_if_match(c, [](const std::shared_ptr<ChannelEntry>& e) { return e->is_empty(); });
    }
    return left;
}

std::vector<uint64_t> ChannelRoster::members(const ChannelId& channel) const {
    std::vector<uint64_t> out;
    // Only the entry's lookup takes its shard's lock (shared, briefly); the delivery list is read from
    // the entry's snapshot and the groups' member lists without locks.
    const auto entry = channels_.get(channel);
    if (!entry) return out;
    const std::shared_ptr<const ChannelEntry::Snapshot> snap = (*entry)->snapshot();
    out.reserve(snap->plain.size() + snap->groups.size());
    out.assign(snap->plain.begin(), snap->plain.end());
    std::unique_ptr<std::unordered_set<uint64_t>> picked;  // group picks so far, once there are many
    const size_t first_pick = out.size();
    for (const auto& g : snap->groups) {
        auto list = g->load();
        if (list->empty()) continue;
        const uint64_t turn = g->next.fetch_add(1, std::memory_order_relaxed);
        const uint64_t pick = (*list)[turn % list->size()];
        if (std::binary_search(snap->plain_sorted.begin(), snap->plain_sorted.end(), pick)) continue;
        if (picked) {
            if (picked->insert(pick).second) out.push_back(pick);
            continue;
        }
        if (std::find(out.begin() + static_cast<std::ptrdiff_t>(first_pick), out.end(), pick) != out.end()) continue;
        out.push_back(pick);
        if (out.size() - first_pick >= kLinearDedupLimit)
            picked = std::make_unique<std::unordered_set<uint64_t>>(
                out.begin() + static_cast<std::ptrdiff_t>(first_pick), out.end());
    }
    return out;
}

bool ChannelRoster::is_subscribed(uint64_t node, const ChannelId& channel) const {
    return peers_.with(node, [&](const std::shared_ptr<PeerSet>& set) { return set->contains(channel); })
        .value_or(false);
}

uint64_t ChannelRoster::channel_count(uint64_t node) const {
    return peers_.with(node, [](const std::shared_ptr<PeerSet>& set) { return static_cast<uint64_t>(set->size()); })
        .value_or(0);
}

std::vector<ChannelId> ChannelRoster::channels_of(uint64_t node) const {
    std::vector<ChannelId> out;
    peers_.with(node, [&](const std::shared_ptr<PeerSet>& set) {
        set->for_each([&](const ChannelId& c, bool) { out.push_back(c); });
    });
    return out;
}

std::shared_ptr<const ChannelEntry> ChannelRoster::get(const ChannelId& channel) const {
    return channels_.get(channel).value_or(nullptr);
}

}  // namespace qel::zere::channel
