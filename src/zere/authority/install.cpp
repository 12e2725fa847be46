#include "zere/authority/install.hpp"

#include "crypto/blake3.hpp"

#include <limits>

namespace qel::zere::authority {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kReannounceRequest = 300;
}  // namespace

std::shared_ptr<AuthorityComponent> make_authority_component(OrgAuthorityState org, const Id32& entity_id,
                                                             std::optional<Id32> sensing_owner_root,
                                                             std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                                             std::shared_ptr<rt::NodeClock> clock) {
    auto c = std::make_shared<AuthorityComponent>();
    c->org = std::move(org);
    c->entity_id = entity_id;
    c->sensing_root_explicit = sensing_owner_root.has_value();
    c->sensing_owner_root = sensing_owner_root.value_or(entity_id);
    c->shutdown_flag = shutdown_flag ? std::move(shutdown_flag) : std::make_shared<std::atomic<bool>>(false);
    c->clock = clock ? std::move(clock) : rt::system_node_clock();
    return c;
}

Id32 canonical_sensing_commitment(const Id32& org) {
    return crypto::blake3_derive_key("ann.zxjtzqa.jbo-pasylavd.q0", org);
}

namespace {

NodeAuthorityError store_error(RevocationStateError::Kind kind, const RevocationStateCore& store) {
    RevocationStateError e;
    e.kind = kind;
    e.path = store.backing_path().string();
    return NodeAuthorityError::revocation_state(std::move(e));
}

bool is_poisoned(const RevocationStateCore& store) {
    return PoisonedPathRegistry::is_poisoned(store.sidecar_identity(), store.backing_path());
}

// The node's listener for `store`: the same work as a store change at installation, for the floors a
// reopen raised.
FloorListener node_listener(const AuthorityComponent& node, const std::shared_ptr<RevocationStateCore>& store) {
    FloorListenerContext ctx{node.org.installed_authority, store, node.org.authority_tables, node.floor_hooks};
    return [ctx = std::move(ctx)](const std::vector<RaisedFloor>& raised) { (void)apply_raised_floors(ctx, raised); };
}

}  // namespace

void apply_store_floors(const AuthorityComponent& node, const FloorSnapshot& floors) {
    auto hooks = node.floor_hooks->load(std::memory_order_acquire);
    if (!hooks || floors.empty()) return;
    std::vector<RaisedFloor> list;
    list.reserve(floors.size());
    for (const auto& [key, floor] : floors) {
        hooks->retract_ownership(key.first, key.second, floor);
        list.push_back(RaisedFloor{key.first, key.second, floor});
    }
    hooks->apply_scoped_floors(list);
}

Result<void, NodeAuthorityError> SensingOrgAudience::build(AuthorityComponent& node,
                                                           std::shared_ptr<NodeAuthority> authority) {
    // 1.
    std::unique_lock install(node.authority_install_lock);
    const Id32& org = authority->owner_org();
    // 2.
    if (node.sensing_root_explicit && canonical_sensing_commitment(org) == node.sensing_owner_root)
        return std::unexpected(NodeAuthorityError::sensing_root_collision(org));

    // 3. Store install locks in ascending path order, the current store's first on equal paths.
    const std::shared_ptr<RevocationStateCore>& candidate_store = authority->revocation_state();
    std::shared_ptr<RevocationStateCore> current_store = node.revocation_store->load(std::memory_order_acquire);
    std::unique_lock<std::mutex> first_lock;
    std::unique_lock<std::mutex> second_lock;
    if (current_store && current_store != candidate_store) {
        const bool candidate_first = candidate_store->backing_path() < current_store->backing_path();
        RevocationStateCore& a = candidate_first ? *candidate_store : *current_store;
        RevocationStateCore& b = candidate_first ? *current_store : *candidate_store;
        first_lock = std::unique_lock(a.install_lock);
        second_lock = std::unique_lock(b.install_lock);
    } else {
        first_lock = std::unique_lock(candidate_store->install_lock);
    }

    // 4.
    const uint64_t now = node.clock->wall_secs();
    if (auto v = verify_owner_membership(authority->membership(), node.entity_id, *candidate_store->snapshot(), now);
        !v)
        return std::unexpected(v.error());

    // 5.
    auto& cell = *node.org.installed_authority;
    const std::shared_ptr<NodeAuthority> installed = cell.load(std::memory_order_acquire);
    if (installed && installed->owner_org() != org)
        return std::unexpected(NodeAuthorityError::already_owned(installed->owner_org(), org));
    const bool authority_unchanged = installed == authority;

    // 6.
    if (is_poisoned(*candidate_store))
        return std::unexpected(store_error(RevocationStateError::Kind::PathPoisoned, *candidate_store));

    // 7-8.
    current_store = node.revocation_store->load(std::memory_order_acquire);
    const bool store_changed = current_store != candidate_store;
    if (store_changed) {
        if (is_poisoned(*candidate_store))
            return std::unexpected(store_error(RevocationStateError::Kind::PathPoisoned, *candidate_store));
        if (current_store) {
            const auto live = current_store->snapshot();
            const auto offered = candidate_store->snapshot();
            for (const auto& [key, floor] : *live) {
                auto it = offered->find(key);
                if ((it == offered->end() ? 0u : it->second) < floor)
                    return std::unexpected(
                        store_error(RevocationStateError::Kind::ReplaceWouldLower, *candidate_store));
            }
        }
        // 8.1-8.3. The listener moves to the candidate store; the previous registration is cancelled
        // (its gate closed, its listener removed from the previous store).
        auto registration = register_gated_listener(candidate_store, node_listener(node, candidate_store));
        std::unique_ptr<ListenerHandle> previous;
        {
            std::lock_guard l(node.store_registration_lock);
            previous = std::move(node.store_registration);
            node.store_registration = std::move(registration);
        }
        previous.reset();
    }

    // 9. Publication under the authority watch's lock, waiters woken after it.
    if (store_changed || !authority_unchanged) {
        uint64_t published = 0;
        std::shared_ptr<RevocationStateCore> old_store;
        std::shared_ptr<NodeAuthority> old_authority;
        {
            auto& state = *node.org.authority_state;
            std::lock_guard l(state.lock);
            const uint64_t g = state.generation.load(std::memory_order_relaxed);
            published = g == kMax ? kMax : g + 1;
            state.generation.store(published, std::memory_order_release);
            if (store_changed) old_store = node.revocation_store->exchange(candidate_store, std::memory_order_acq_rel);
            if (!authority_unchanged) old_authority = cell.exchange(authority, std::memory_order_acq_rel);
        }
        {
            std::lock_guard l(node.org.authority_generation->lock);
            node.org.authority_generation->tx.send(published);
        }
    }

    // 10-12.
    if (store_changed) apply_store_floors(node, *candidate_store->snapshot());

    // 13.
    if (store_changed || !authority_unchanged) {
        auto& count = *node.org.authority_install_count;
        std::lock_guard l(count.lock);
        const uint64_t v = count.value.load(std::memory_order_relaxed);
        count.value.store(v >= kMax - 3 ? kMax : v + 1, std::memory_order_release);
    }
    {
        std::lock_guard l(node.audience_lock);
        node.audience_registration =
            SensingAudienceRegistration{authority, org, authority->owner_audience().audience_id};
    }
    // The re-announcement starts once every lock of the installation is let go: a task spawned from a
    // worker can begin on this thread at once, and announcing takes locks of its own.
    if (second_lock.owns_lock()) second_lock.unlock();
    first_lock.unlock();
    install.unlock();
    spawn_reannounce_if_running(node);
    return {};
}

Result<void, NodeAuthorityError> flag_authority_reannounce(AuthorityComponent& node) {
    if (!node.org.installed_authority->load(std::memory_order_acquire))
        return std::unexpected(NodeAuthorityError::no_installed_authority());
    node.reannounce_flag->store(true, std::memory_order_release);
    auto& gen = *node.announce_generation;
    uint64_t cur = gen.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t next = cur >= kMax - 1 ? kMax : cur + 1;
        if (gen.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    return {};
}

rt::Task<void> reannounce_after_authority_change(std::weak_ptr<node::ReannounceTarget> node,
                                                 std::shared_ptr<std::atomic<bool>> shutdown_flag) {
    std::shared_ptr<node::ReannounceTarget> strong = node.lock();
    if (!strong) co_return;
    if (shutdown_flag->load(std::memory_order_acquire)) co_return;
    try {
        co_await strong->announce_capabilities(kReannounceRequest);
    } catch (const boost::system::system_error& e) {
        // Cancellation of this task ends it; any other failure of the announcement is dropped.
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

bool spawn_reannounce_if_running(const AuthorityComponent& node) {
    auto self = node.self_handle->get();
    if (!self) return false;
    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) return false;
    rt::spawn(*runtime, reannounce_after_authority_change(*self, node.shutdown_flag)).detach();
    return true;
}

}  // namespace qel::zere::authority
