#include "redex/replication/unopened.hpp"

#include <algorithm>

namespace qel::redex::replication {

void add_backers(std::set<uint64_t>& into, uint64_t from, const std::vector<uint64_t>& reported,
                 const std::vector<uint64_t>& known) {
    auto add = [&](uint64_t id) {
        if (id == 0 || into.size() >= kMaxHeartbeatBackers) return;
        if (!known.empty() && !std::ranges::binary_search(known, id)) return;
        into.insert(id);
    };
    add(from);
    for (uint64_t id : reported) add(id);
}

std::vector<uint64_t> backers_for_wire(const std::set<uint64_t>& backers) {
    std::vector<uint64_t> out;
    for (uint64_t id : backers) {
        if (out.size() >= kMaxHeartbeatBackers) break;
        out.push_back(id);
    }
    return out;
}

void UnopenedNames::make_room_locked(const std::function<bool(const ChannelId&)>& opened) {
    auto drop = [&](std::map<ChannelId, Name>::iterator it) {
        if (auto s = per_sender_.find(it->second.sender); s != per_sender_.end() && --s->second == 0)
            per_sender_.erase(s);
        names_.erase(it);
        ++counts_.evicted;
    };
    for (auto it = names_.begin(); it != names_.end(); ++it)
        if (opened && opened(it->first)) return drop(it);
    auto oldest = std::ranges::min_element(names_, {}, [](const auto& kv) { return kv.second.order; });
    if (oldest != names_.end()) drop(oldest);
}

std::optional<Heartbeat> UnopenedNames::answer(uint64_t self, uint64_t from, const Heartbeat& hb, uint64_t wall_ms,
                                               const std::function<bool(const ChannelId&)>& opened) {
    if (hb.members.empty() || hb.unopened) return std::nullopt;  // names no list, or another answer
    const Proposal theirs{hb.members, hb.proposer, hb.agreed};
    std::lock_guard g(lock_);
    auto it = names_.find(hb.channel_id);
    if (it == names_.end()) {
        if (per_sender_[from] >= kMaxUnopenedPerSender) {
            ++counts_.refused;
            return std::nullopt;
        }
        if (names_.size() >= kMaxUnopenedNames) make_room_locked(opened);
        ++per_sender_[from];
        it = names_.emplace(hb.channel_id, Name{theirs, {}, from, next_order_++}).first;
    }
    Name& name = it->second;
    if (theirs.members == name.held.members) {
        // The same list: a smaller proposer's label, or its agreement, is taken on.
        if (wins_over(theirs, name.held)) {
            if (!theirs.agreed) name.held.proposer = theirs.proposer;
            name.held.agreed = name.held.agreed || theirs.agreed;
        }
        add_backers(name.backers, from, hb.backers, {});
    } else if (wins_over(theirs, name.held)) {
        name.held = theirs;
        name.backers.clear();
        add_backers(name.backers, from, hb.backers, {});
    }
    name.backers.insert(self);
    Heartbeat out;
    out.channel_id = hb.channel_id;
    out.role = 3;  // Idle: it takes part in nothing
    out.clock_ms = wall_ms;
    out.members = name.held.members;
    out.proposer = name.held.proposer;
    out.agreed = name.held.agreed;
    out.unopened = true;
    if (!out.agreed) out.backers = backers_for_wire(name.backers);
    return out;
}

UnopenedCounts UnopenedNames::counts() const {
    std::lock_guard g(lock_);
    UnopenedCounts c = counts_;
    c.held = names_.size();
    return c;
}

}  // namespace qel::redex::replication
