#pragma once
// Test daemons and an in-memory cluster of migration handlers: each node has its own registry and
// handler; messages travel encoded, in order, between them (the local ones handed straight back).

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "compute/migration/handler.hpp"
#include "compute/migration/vocab.hpp"
#include "compute/registry.hpp"

namespace qel::compute::migration::test {

// An event of a numbered stream: producer (u8), its sequence (u32), a global id (u32).
inline CausalEvent numbered(uint8_t producer, uint32_t seq, uint32_t id, size_t pad = 0) {
    std::vector<uint8_t> p(9 + pad, 0);
    p[0] = producer;
    std::memcpy(p.data() + 1, &seq, 4);
    std::memcpy(p.data() + 5, &id, 4);
    CausalEvent e;
    e.link = CausalLink{1000u + producer, 0, seq, 0};
    e.payload = Bytes(std::move(p));
    return e;
}

// Keeps a bitmap of the ids it applied and each producer's last sequence, padded to `state_bytes`: its
// snapshot carries all of it. Counts duplicates and out-of-order events.
class BitmapDaemon final : public ZereDaemon {
public:
    static constexpr size_t kProducers = 8;
    explicit BitmapDaemon(size_t ids = 1 << 20, size_t state_bytes = 0)
        : bits_(std::max(ids / 8 + 1 + kProducers * 4 + 8, state_bytes), 0), ids_(ids) {}

    std::string name() const override { return "bitmap"; }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent& e) override {
        if (e.payload.size() < 9) return std::vector<Bytes>{};
        const uint8_t p = e.payload[0] % kProducers;
        uint32_t seq, id;
        std::memcpy(&seq, e.payload.data() + 1, 4);
        std::memcpy(&id, e.payload.data() + 5, 4);
        uint32_t last;
        std::memcpy(&last, last_at(p), 4);
        if (seq != last + 1) add_counter(4, 1);  // out of producer order
        std::memcpy(last_at(p), &seq, 4);
        if (id < ids_) {
            uint8_t& byte = bits_[id / 8];
            if (byte & (1u << (id % 8))) add_counter(0, 1);  // applied twice
            byte |= static_cast<uint8_t>(1u << (id % 8));
        }
        if (emit_) return std::vector<Bytes>{e.payload};
        return std::vector<Bytes>{};
    }
    std::optional<Bytes> snapshot() override {
        if (stateless_) return std::nullopt;
        return Bytes::copy_from(std::span<const uint8_t>(bits_));
    }
    Result<void, DaemonError> restore(const Bytes& state) override {
        bits_.assign(state.begin(), state.end());
        return {};
    }

    bool stateless_ = false;
    bool emit_ = false;

    // Readers of a state (the daemon's own or a snapshot's).
    static bool has(const std::vector<uint8_t>& s, uint32_t id) { return s[id / 8] & (1u << (id % 8)); }
    const std::vector<uint8_t>& state() const { return bits_; }

private:
    uint8_t* last_at(uint8_t p) { return bits_.data() + ids_ / 8 + 1 + size_t{p} * 4; }
    void add_counter(size_t which, uint32_t n) {
        uint8_t* at = bits_.data() + ids_ / 8 + 1 + kProducers * 4 + which;
        uint32_t v;
        std::memcpy(&v, at, 4);
        v += n;
        std::memcpy(at, &v, 4);
    }
    std::vector<uint8_t> bits_;
    size_t ids_;
};

// Reads a BitmapDaemon's host state through a snapshot.
inline std::vector<uint8_t> bitmap_state(DaemonRegistry& r, uint64_t origin) {
    auto s = r.snapshot(origin);
    if (!s || !*s) return {};
    return (*s)->state.to_vector();
}
inline uint32_t bitmap_counter(const std::vector<uint8_t>& s, size_t ids, size_t which) {
    uint32_t v;
    std::memcpy(&v, s.data() + ids / 8 + 1 + BitmapDaemon::kProducers * 4 + which, 4);
    return v;
}

struct Node {
    uint64_t id = 0;
    std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
    std::shared_ptr<MigrationExpectations> expectations = std::make_shared<MigrationExpectations>();
    std::shared_ptr<MigrationHandler> handler;
};

class Cluster {
public:
    explicit Cluster(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock()) : clock_(std::move(clock)) {}

    Node& add(uint64_t id, OrchestratorPolicy policy = OrchestratorPolicy::any(), MigrationHooks hooks = {}) {
        auto n = std::make_unique<Node>();
        n->id = id;
        MigrationHandler::Parts parts;
        parts.local_node = id;
        parts.registry = n->registry;
        parts.clock = clock_;
        parts.policy = std::move(policy);
        parts.hooks = std::move(hooks);
        parts.expectations = n->expectations;
        n->handler = std::make_shared<MigrationHandler>(std::move(parts));
        auto& ref = *n;
        nodes_[id] = std::move(n);
        return ref;
    }
    Node& operator[](uint64_t id) { return *nodes_.at(id); }

    // Queues the list as sent by `from`; messages to nodes not in the cluster (or `dropped`) vanish.
    void send(uint64_t from, OutgoingList list) {
        for (auto& o : list) {
            auto bytes = o.message.to_bytes();
            if (!bytes) continue;
            queue_.push_back({from, o.destination, std::move(*bytes)});
        }
    }
    // Delivers queued messages until none is left (or `limit`); the errors handlers returned are kept.
    size_t run(size_t limit = 10'000'000) {
        size_t n = 0;
        while (!queue_.empty() && n < limit) {
            auto m = std::move(queue_.front());
            queue_.pop_front();
            ++n;
            auto it = nodes_.find(m.to);
            if (it == nodes_.end() || dropped.contains(m.to) || dropped.contains(m.from)) continue;
            if (cut_.contains(m.to)) {
                held_.push_back(std::move(m));
                continue;
            }
            const uint8_t tag = m.bytes.empty() ? 255 : m.bytes[0];
            seen_tags.push_back({m.from, m.to, tag});
            auto r = it->second->handler->handle_migration_message(m.from, m.bytes);
            if (!r)
                errors.push_back({m.to, tag, r.error()});
            else
                send(m.to, std::move(*r));
        }
        return n;
    }
    size_t pending() const { return queue_.size(); }
    // A partition of `id` (or a stalled process): what is sent to it waits, in order, until heal(id).
    void cut(uint64_t id) { cut_.insert(id); }
    void heal(uint64_t id) {
        cut_.erase(id);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->to == id) {
                queue_.push_back(std::move(*it));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    struct Seen {
        uint64_t from, to;
        uint8_t tag;
    };
    struct Err {
        uint64_t at;
        uint8_t tag;
        MigrationError error;
    };
    std::vector<Seen> seen_tags;
    std::vector<Err> errors;
    std::set<uint64_t> dropped;

private:
    struct Queued {
        uint64_t from, to;
        std::vector<uint8_t> bytes;
    };
    std::shared_ptr<rt::NodeClock> clock_;
    std::map<uint64_t, std::unique_ptr<Node>> nodes_;
    std::deque<Queued> queue_;
    std::set<uint64_t> cut_;
    std::deque<Queued> held_;
};

inline zere::EntityKeypair daemon_keypair(uint8_t n) {
    return zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{n, 0x5A});
}

// Spawns a BitmapDaemon on `node`; returns its origin.
inline uint64_t spawn_bitmap(Node& node, const zere::EntityKeypair& kp, size_t ids = 1 << 16, size_t state_bytes = 0) {
    auto r = node.registry->register_host(
        DaemonHost(std::make_unique<BitmapDaemon>(ids, state_bytes), kp, DaemonHostConfig{}));
    (void)r;
    return kp.origin_hash();
}

// Expects a BitmapDaemon whose identity `node` holds already, delivered by `from` (the orchestrator,
// or the source when the orchestrator is the target).
inline void expect_bitmap(Node& node, const zere::EntityKeypair& kp, size_t ids, uint64_t from,
                          size_t state_bytes = 0) {
    MigrationExpectation e;
    e.expected_node = from;
    e.keypair = kp;
    e.factory = std::make_shared<const DaemonFactory>(
        [ids, state_bytes] { return std::make_unique<BitmapDaemon>(ids, state_bytes); });
    (void)node.expectations->insert_if_absent(kp.origin_hash(), std::move(e));
}

}  // namespace qel::compute::migration::test
