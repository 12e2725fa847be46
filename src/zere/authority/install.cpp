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
                                                             std::shared_ptr<std::atomic<bool>> shutdown_flag) {
    auto c = std::make_shared<AuthorityComponent>();
    c->org = std::move(org);
    c->entity_id = entity_id;
    c->sensing_root_explicit = sensing_owner_root.has_value();
    c->sensing_owner_root = sensing_owner_root.value_or(entity_id);
    c->shutdown_flag = shutdown_flag ? std::move(shutdown_flag) : std::make_shared<std::atomic<bool>>(false);
    return c;
}

Id32 canonical_sensing_commitment(const Id32& org) {
    return crypto::blake3_derive_key("ann.zxjtzqa.jbo-pasylavd.q0", org);
}

Result<void, NodeAuthorityError> SensingOrgAudience::build(AuthorityComponent& node,
                                                           std::shared_ptr<NodeAuthority> authority) {
    std::lock_guard install(node.authority_install_lock);
    const Id32& org = authority->owner_org();
    if (node.sensing_root_explicit && canonical_sensing_commitment(org) == node.sensing_owner_root)
        return std::unexpected(NodeAuthorityError::sensing_root_collision(org));
    auto& cell = *node.org.installed_authority;
    if (auto current = cell.load(std::memory_order_acquire); current && current->owner_org() != org)
        return std::unexpected(NodeAuthorityError::already_owned(current->owner_org(), org));

    SensingAudienceRegistration registration{authority, org, authority->owner_audience().audience_id};
    cell.store(std::move(authority), std::memory_order_release);
    {
        auto& state = *node.org.authority_state;
        std::lock_guard l(state.lock);
        const uint64_t g = state.generation.load(std::memory_order_relaxed);
        state.generation.store(g == kMax ? kMax : g + 1, std::memory_order_release);
    }
    {
        std::lock_guard l(node.audience_lock);
        node.audience_registration = std::move(registration);
    }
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
