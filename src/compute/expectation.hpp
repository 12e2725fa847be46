#pragma once
// The compute runtime's per-origin table: one entry per origin hash, either the claim of a daemon
// spawned here (`local`) or a MigrationExpectation, by which a node agrees to receive a daemon: the
// node that must deliver it (when named), its identity when this node holds it already, the factory
// of its kind and its host configuration. At most one entry per origin; a second insertion is refused
// with "factory for origin_hash {:#x} already registered".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "compute/daemon_host.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute {

struct MigrationExpectation {
    // The node that must deliver the snapshot. An expectation that holds the identity already takes a
    // snapshot only once this is named.
    std::optional<uint64_t> expected_node;
    std::optional<zere::EntityKeypair> keypair;  // absent: the identity must come in the snapshot's envelope
    std::shared_ptr<const DaemonFactory> factory;
    DaemonHostConfig config;
    std::string kind;
    // The claim of a daemon spawned on this node, not an expectation of an incoming one: the migration
    // side treats such an entry as no expectation.
    bool local = false;
};

class MigrationExpectations {
public:
    MigrationExpectations() : table_(default_shard_count()) {}
    MigrationExpectations(const MigrationExpectations&) = delete;
    MigrationExpectations& operator=(const MigrationExpectations&) = delete;

    // False when the origin has an entry already (the entry is kept).
    bool insert_if_absent(uint64_t origin, MigrationExpectation e) { return table_.try_emplace(origin, std::move(e)); }
    // Runs `read(const MigrationExpectation&)` under the shard's read lock, so the entry cannot be taken
    // while it is read; nothing when absent.
    template <class Fn>
    auto lookup(uint64_t origin, Fn&& read) const {
        return table_.with(origin, std::forward<Fn>(read));
    }
    // A copy of an expectation of an incoming daemon (local claims give nothing).
    std::optional<MigrationExpectation> expectation(uint64_t origin) const {
        auto e = table_.get(origin);
        if (!e || e->local) return std::nullopt;
        return e;
    }
    bool contains(uint64_t origin) const { return table_.contains(origin); }
    // Names the node that must deliver an expected daemon, when none is named yet (a spawn claim is
    // left alone); false when nothing was named.
    bool name_expected_node(uint64_t origin, uint64_t node) {
        return table_
            .with_mut(
                origin,
                [&](MigrationExpectation& e) {
            if (e.local || e.expected_node) return false;
            e.expected_node = node;
            return true;
                })
            .value_or(false);
    }
    // Removes and drops the origin's entry, if any (the keypair's signing key is wiped with it).
    void take(uint64_t origin) { table_.erase(origin); }
    void clear() {
        table_.retain([](const uint64_t&, const MigrationExpectation&) { return false; });
    }
    size_t size() const { return table_.size(); }

private:
    struct OriginHash {
        KeyedHash<uint64_t> h;
        size_t operator()(uint64_t v) const noexcept { return h(v); }
    };
    ShardedMap<uint64_t, MigrationExpectation, OriginHash> table_;
};

}  // namespace qel::compute
