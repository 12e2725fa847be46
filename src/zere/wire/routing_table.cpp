#include "zere/wire/routing_table.hpp"

#include <algorithm>
#include <vector>

#include "runtime/node_clock.hpp"

namespace qel::zere {
namespace {

// Two routes are the same route when they differ at most in their time stamp.
bool same_route(const std::optional<Route>& a, const std::optional<Route>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->kind == b->kind && a->tag_node == b->tag_node && a->next_hop == b->next_hop && a->metric == b->metric &&
           a->usable == b->usable;
}

bool candidate(const std::optional<Route>& r, MonoTime now, std::chrono::nanoseconds max_age) noexcept {
    if (!r || !r->usable) return false;
    const auto age = now > r->updated_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - r->updated_at)
                                         : std::chrono::nanoseconds{0};
    return age <= max_age;
}

// The fresh slot with the smaller metric, the alternate on a tie.
const Route* best_slot(const RouteEntry& e, MonoTime now, std::chrono::nanoseconds max_age) noexcept {
    const bool p = candidate(e.primary, now, max_age);
    const bool a = candidate(e.alternate, now, max_age);
    if (p && a) return e.primary->metric < e.alternate->metric ? &*e.primary : &*e.alternate;
    if (p) return &*e.primary;
    if (a) return &*e.alternate;
    return nullptr;
}

std::optional<RouteView> view_of(const Route* r) {
    if (!r) return std::nullopt;
    return RouteView{r->next_hop, r->metric};
}

}  // namespace

std::optional<SocketAddr> RouteEntry::best(MonoTime now, std::chrono::nanoseconds max_age) const noexcept {
    const bool p = candidate(primary, now, max_age);
    const bool a = candidate(alternate, now, max_age);
    if (p && a) return primary->metric < alternate->metric ? primary->next_hop : alternate->next_hop;
    if (p) return primary->next_hop;
    if (a) return alternate->next_hop;
    return std::nullopt;
}

RoutingTable::RoutingTable(std::chrono::nanoseconds route_max_age, std::shared_ptr<rt::NodeClock> clock)
    : max_age_(route_max_age), clock_(clock ? std::move(clock) : rt::system_node_clock()) {}

RoutingTable::~RoutingTable() = default;

MonoTime RoutingTable::now() const noexcept {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(clock_->monotonic_ns(), INT64_MAX)))));
}

uint64_t RoutingTable::next_sequence() noexcept {
    const uint64_t s = sequence_.fetch_add(1, std::memory_order_relaxed);
    if (s == std::numeric_limits<uint64_t>::max()) exhausted_.store(true, std::memory_order_relaxed);
    return s;
}

std::optional<SocketAddr> RoutingTable::best_route(uint64_t dest) const { return best_route_at(dest, now()); }

std::optional<SocketAddr> RoutingTable::best_route_at(uint64_t dest, MonoTime now) const {
    auto r = routes_.with(dest, [&](const RouteEntry& e) { return e.best(now, max_age_); });
    if (!r) return std::nullopt;
    return *r;
}

uint64_t RoutingTable::write_slot(uint64_t dest, const Route& route, bool alternate) {
    uint64_t seq = 0;
    bool inserted = false;
    bool gained = false;
    routes_.update_or_insert(
        dest,
        [&] {
        inserted = true;
        RouteEntry e;
        (alternate ? e.alternate : e.primary) = route;
        e.sequence = next_sequence();
        return e;
        },
        [&](RouteEntry& e) {
        if (inserted) {
            seq = e.sequence;
            return;
        }
        auto& slot = alternate ? e.alternate : e.primary;
        const bool had_route = e.primary || e.alternate;
        const bool unchanged = same_route(slot, route);
        slot = route;
        if (!unchanged) {
            e.sequence = next_sequence();
            gained = !had_route;
        }
        seq = e.sequence;
    });
    if (inserted || gained) route_count_.fetch_add(1, std::memory_order_relaxed);
    return seq;
}

uint64_t RoutingTable::add_route(uint64_t dest, const SocketAddr& addr, uint16_t hops) {
    Route route;
    route.kind = Route::Kind::Direct;
    route.tag_node = 0;
    route.updated_at = now();
    route.next_hop = addr;
    route.metric = hops;
    route.usable = true;
    return write_slot(dest, route, false);
}

uint64_t RoutingTable::set_direct_route(uint64_t dest, const SocketAddr& addr, uint64_t via) {
    Route route;
    route.kind = Route::Kind::Learned;
    route.tag_node = via;
    route.updated_at = now();
    route.next_hop = addr;
    route.metric = 1;
    route.usable = true;
    return write_slot(dest, route, true);
}

void RoutingTable::learn_route(uint64_t dest, const SocketAddr& next_hop, uint64_t via, uint16_t metric) {
    Route route;
    route.kind = Route::Kind::Learned;
    route.tag_node = via;
    route.updated_at = now();
    route.next_hop = next_hop;
    route.metric = metric;
    route.usable = true;
    bool inserted = false;
    bool gained = false;
    routes_.update_or_insert(
        dest,
        [&] {
        inserted = true;
        RouteEntry e;
        e.alternate = route;
        e.sequence = next_sequence();
        return e;
        },
        [&](RouteEntry& e) {
        if (inserted) return;
        auto& x = e.alternate;
        const bool had_route = e.primary || e.alternate;
        if (!x || metric < x->metric) {
            const bool unchanged = same_route(x, route);
            x = route;
            if (!unchanged) {
                e.sequence = next_sequence();
                gained = !had_route;
            }
        } else if (x->kind == Route::Kind::Learned && x->tag_node == via && x->next_hop == next_hop) {
            x->updated_at = route.updated_at;  // a renewal: same route, no new sequence
        }
    });
    if (inserted || gained) route_count_.fetch_add(1, std::memory_order_relaxed);
}

WithdrawReport RoutingTable::withdraw_routes(uint64_t dest, uint64_t via, const SocketAddr& next_hop,
                                             bool check_primary) {
    WithdrawReport report;
    const MonoTime t = now();
    bool emptied = false;
    routes_.with_mut(dest, [&](RouteEntry& e) {
        report.before = view_of(best_slot(e, t, max_age_));
        if (e.alternate && e.alternate->kind == Route::Kind::Learned && e.alternate->tag_node == via) {
            e.alternate.reset();
            report.removed = true;
        }
        if (check_primary && e.primary && e.primary->next_hop == next_hop) {
            e.primary.reset();
            report.removed = true;
        }
        report.after = view_of(best_slot(e, t, max_age_));
        report.has_route_after = report.after.has_value();
        if (report.removed) {
            e.sequence = next_sequence();
            emptied = !e.primary && !e.alternate;
        }
    });
    if (emptied) {
        // The entry stopped counting when it lost its last route; it goes unless a writer gave it a
        // route again meanwhile (that writer counted it anew).
        route_count_.fetch_sub(1, std::memory_order_relaxed);
        (void)routes_.erase_if_match(dest, [](const RouteEntry& e) { return !e.primary && !e.alternate; });
    }
    return report;
}

std::optional<RouteView> RoutingTable::best_route_view(uint64_t dest) const {
    const MonoTime t = now();
    auto r = routes_.with(dest, [&](const RouteEntry& e) { return view_of(best_slot(e, t, max_age_)); });
    if (!r) return std::nullopt;
    return *r;
}

size_t RoutingTable::rewrite_next_hop(uint64_t via, const SocketAddr& old_addr, const SocketAddr& new_addr) {
    if (old_addr == new_addr) return 0;
    const MonoTime t = now();
    size_t changed = 0;
    routes_.retain([&](const uint64_t&, RouteEntry& e) {
        bool hit = false;
        if (e.alternate && e.alternate->kind == Route::Kind::Learned && e.alternate->tag_node == via &&
            e.alternate->next_hop == old_addr) {
            e.alternate->next_hop = new_addr;
            e.alternate->updated_at = t;
            hit = true;
        }
        if (e.primary && e.primary->next_hop == old_addr) {
            e.primary->next_hop = new_addr;
            e.primary->updated_at = t;
            hit = true;
        }
        if (hit) {
            e.sequence = next_sequence();
            ++changed;
        }
        return true;
    });
    return changed;
}

size_t RoutingTable::clear_direct_routes_via(uint64_t via) {
    size_t changed = 0;
    size_t removed = 0;
    routes_.retain([&](const uint64_t&, RouteEntry& e) {
        if (!(e.alternate && e.alternate->kind == Route::Kind::Learned && e.alternate->tag_node == via)) return true;
        e.alternate.reset();
        ++changed;
        if (!e.primary) {
            ++removed;
            return false;
        }
        e.sequence = next_sequence();
        return true;
    });
    if (removed) route_count_.fetch_sub(removed, std::memory_order_relaxed);
    return changed;
}

size_t RoutingTable::expire_routes(std::chrono::nanoseconds age_limit) {
    const MonoTime t = now();
    auto too_old = [&](const std::optional<Route>& r) {
        if (!r) return false;
        const auto age = t > r->updated_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(t - r->updated_at)
                                           : std::chrono::nanoseconds{0};
        return age > age_limit;
    };
    size_t cleared = 0;
    size_t removed = 0;
    routes_.retain([&](const uint64_t&, RouteEntry& e) {
        bool hit = false;
        for (auto* slot : {&e.primary, &e.alternate}) {
            if (too_old(*slot)) {
                slot->reset();
                ++cleared;
                hit = true;
            }
        }
        if (!hit) return true;
        if (!e.primary && !e.alternate) {
            ++removed;
            return false;
        }
        e.sequence = next_sequence();
        return true;
    });
    if (removed) route_count_.fetch_sub(removed, std::memory_order_relaxed);
    return cleared;
}

namespace {

bool through_peer(const Route& r, uint64_t dest, uint64_t peer, const std::optional<SocketAddr>& via) noexcept {
    if (dest == peer && r.kind == Route::Kind::Direct) return true;
    if (via && r.next_hop == *via) return true;
    return r.kind == Route::Kind::Learned && r.tag_node == peer;
}

}  // namespace

size_t RoutingTable::refresh_routes(uint64_t peer, const std::optional<SocketAddr>& via) {
    return mark_routes_through(peer, via, false, std::nullopt);
}

size_t RoutingTable::readmit_peer(uint64_t peer, const std::optional<SocketAddr>& via) {
    return readmit_peer(peer, via, now());
}

size_t RoutingTable::readmit_peer(uint64_t peer, const std::optional<SocketAddr>& via, MonoTime now) {
    return mark_routes_through(peer, via, true, now);
}

// Sets `usable` on every route through the peer that does not have it yet (stamping it when `stamp`
// is given); each changed entry takes a new sequence.
size_t RoutingTable::mark_routes_through(uint64_t peer, const std::optional<SocketAddr>& via, bool usable,
                                         std::optional<MonoTime> stamp) {
    size_t changed = 0;
    routes_.retain([&](const uint64_t& dest, RouteEntry& e) {
        bool hit = false;
        for (auto* slot : {&e.primary, &e.alternate}) {
            if (*slot && (*slot)->usable != usable && through_peer(**slot, dest, peer, via)) {
                (*slot)->usable = usable;
                if (stamp) (*slot)->updated_at = *stamp;
                hit = true;
            }
        }
        if (hit) {
            e.sequence = next_sequence();
            ++changed;
        }
        return true;
    });
    return changed;
}

// ---- RouteLearner ----

RouteLearner::RouteLearner(std::shared_ptr<RoutingTable> table, std::shared_ptr<PeerMap> peers,
                           std::optional<AddressSource> address_source, AdmissionCheck admission,
                           bool admission_disabled)
    : table_(std::move(table)),
      peers_(std::move(peers)),
      address_source_(std::move(address_source)),
      admission_(std::move(admission)),
      admission_disabled_(admission_disabled) {}

std::optional<RouteLearner::Located> RouteLearner::locate(uint64_t node, std::optional<uint64_t> expected_source,
                                                          std::optional<uint64_t> context) const {
    std::optional<Located> found;
    if (address_source_ && *address_source_) {
        if (auto rec = (*address_source_)(node)) {
            if (expected_source && *expected_source != rec->second) return std::nullopt;
            found = Located{rec->first, true, rec->second};
        }
    }
    if (!found) {
        auto rec = peers_->get(node);
        if (!rec) return std::nullopt;
        found = Located{*rec, false};
    }
    if (context && !admission_disabled_ && admission_ && !admission_(node, *context)) return std::nullopt;
    return found;
}

void RouteLearner::learn_route(uint64_t node, std::optional<uint64_t> expected_source,
                               std::optional<uint64_t> context) {
    auto loc = locate(node, expected_source, context);
    if (!loc) return;

    auto matches = [&](const RouteEntry& e) {
        const auto& slot = loc->from_source ? e.alternate : e.primary;
        const auto kind = loc->from_source ? Route::Kind::Learned : Route::Kind::Direct;
        return slot && slot->usable && slot->kind == kind && slot->next_hop == loc->record.addr &&
               (!loc->from_source || slot->tag_node == loc->tag);
    };
    auto current = table_->routes_.get(node);
    if (current && matches(*current)) return;
    if (table_->sequence_exhausted()) return;

    const auto now = table_->now();
    Route route;
    route.kind = loc->from_source ? Route::Kind::Learned : Route::Kind::Direct;
    route.tag_node = loc->from_source ? loc->tag : 0;
    route.updated_at = now;
    route.next_hop = loc->record.addr;
    route.metric = loc->record.metric;
    route.usable = true;

    bool wrote = false;
    if (!current) {
        RouteEntry e;
        (loc->from_source ? e.alternate : e.primary) = route;
        e.sequence = table_->next_sequence();
        if (table_->routes_.try_emplace(node, e)) {
            table_->route_count_.fetch_add(1, std::memory_order_relaxed);
            wrote = true;
        }
    } else {
        const uint64_t seen = current->sequence;
        table_->routes_.with_mut(node, [&](RouteEntry& e) {
            if (e.sequence != seen) return;  // someone wrote it meanwhile: theirs stands
            const auto before = e.best(now, table_->max_age_);
            (loc->from_source ? e.alternate : e.primary) = route;
            if (e.best(now, table_->max_age_) != before) e.sequence = table_->next_sequence();
            wrote = true;
        });
    }
    if (wrote) learned_.fetch_add(1, std::memory_order_relaxed);
}

void RouteLearner::withdraw_routes_via(uint64_t peer, std::optional<uint64_t> expected_source,
                                       std::optional<uint64_t> context) {
    auto loc = locate(peer, expected_source, context);
    if (!loc) return;
    const SocketAddr via = loc->record.addr;

    auto through_peer = [&](const RouteEntry& e) {
        const bool alt = e.alternate && e.alternate->kind == Route::Kind::Learned && e.alternate->tag_node == peer;
        const bool prim = e.primary && e.primary->next_hop == via;
        return alt || prim;
    };

    std::vector<uint64_t> dests;
    table_->routes_.for_each([&](const uint64_t& id, const RouteEntry& e) {
        if (through_peer(e)) dests.push_back(id);
    });
    std::sort(dests.begin(), dests.end());
    dests.erase(std::unique(dests.begin(), dests.end()), dests.end());

    bool changed_any = false;
    for (uint64_t dest : dests) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto seen = table_->routes_.get(dest);
            if (!seen || !through_peer(*seen)) break;
            if (!locate(peer, expected_source, context)) break;
            bool applied = false;
            bool emptied = false;
            table_->routes_.with_mut(dest, [&](RouteEntry& e) {
                if (e.sequence != seen->sequence) return;
                const auto now = table_->now();
                const auto before = e.best(now, table_->max_age_);
                if (e.alternate && e.alternate->kind == Route::Kind::Learned && e.alternate->tag_node == peer)
                    e.alternate.reset();
                if (e.primary && e.primary->next_hop == via) e.primary.reset();
                emptied = !e.primary && !e.alternate;
                if (!emptied && e.best(now, table_->max_age_) != before) e.sequence = table_->next_sequence();
                applied = true;
            });
            if (!applied) continue;  // the entry moved on under us: read it again
            changed_any = true;
            if (emptied) {
                // The map has no conditional erase: take the entry out and put it back should a writer
                // have given it a route between the two steps.
                if (auto removed = table_->routes_.erase(dest)) {
                    if (removed->primary || removed->alternate) {
                        if (!table_->routes_.try_emplace(dest, *removed))
                            table_->route_count_.fetch_sub(1, std::memory_order_relaxed);
                    } else {
                        table_->route_count_.fetch_sub(1, std::memory_order_relaxed);
                    }
                }
            }
            break;
        }
    }
    if (changed_any) withdrawals_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::zere
