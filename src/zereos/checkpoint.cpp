#include "zereos/checkpoint.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"
#include "platform/fs.hpp"
#include "zereos/store.hpp"

namespace qel::zereos {

namespace {

constexpr std::array<uint8_t, 8> kCkMagic{'Z', 'O', 'S', 'C', 'K', 'P', 'T', '1'};
constexpr size_t kCkMagicLen = 8;
constexpr size_t kCkSigLen = 64;
constexpr std::string_view kCkDomain = "qel zereos journal checkpoint v1";

std::array<uint8_t, 32> checkpoint_digest(std::span<const uint8_t> body) {
    crypto::Blake3Hasher h;
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kCkDomain.data()), kCkDomain.size()));
    h.update(body);
    return h.finalize();
}

template <class Map>
auto sorted_entries(const Map& m) {
    std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<typename Map::key_type, DaemonKey>)
            return std::tie(a.first.id, a.first.name) < std::tie(b.first.id, b.first.name);
        else
            return a.first < b.first;
    });
    return v;
}

// Reads `n` items with `get` (false from `get`: the body does not decode).
template <class F>
bool get_ck_items(RecordReader& r, F&& get) {
    auto n = r.get_len();
    if (!n) return false;
    for (uint64_t i = 0; i < *n; ++i)
        if (!get()) return false;
    return true;
}

}  // namespace

std::filesystem::path checkpoint_path(const std::filesystem::path& persistent_dir, uint64_t this_node) {
    return persistent_dir / (Journal::file_name(this_node) + ".checkpoint");
}

JournalCheckpoint capture_checkpoint(uint64_t count, const std::array<uint8_t, 32>& head, const SourceStep& step,
                                     const ClusterState& state, const AdminVerifier* verifier,
                                     const rt::NodeClock& clock) {
    JournalCheckpoint cp;
    cp.count = count;
    cp.head = head;
    cp.written_at_ms = wall_ms(clock);
    cp.desired = step.desired();
    cp.audit_seq = step.audit_seq();
    cp.audit_ring.assign(step.audit_ring().begin(), step.audit_ring().end());
    cp.local_maintenance = state.local_maintenance;
    if (cp.local_maintenance.kind != MaintenanceKind::Active) {
        cp.local_maintenance.since = instant_to_wall_ms(clock, cp.local_maintenance.since);
        if (cp.local_maintenance.deadline)
            cp.local_maintenance.deadline = instant_to_wall_ms(clock, *cp.local_maintenance.deadline);
    }
    cp.peer_maintenance = sorted_entries(state.peer_maintenance);
    if (state.freeze_until) cp.freeze_until_ms = instant_to_wall_ms(clock, *state.freeze_until);
    if (verifier) cp.verifier = verifier->memory();
    return cp;
}

void restore_checkpoint(const JournalCheckpoint& cp, SourceStep& step, ClusterState& state, AdminVerifier* verifier,
                        const rt::NodeClock& clock) {
    state.local_maintenance = cp.local_maintenance;
    if (state.local_maintenance.kind != MaintenanceKind::Active) {
        state.local_maintenance.since = wall_ms_to_instant(clock, cp.local_maintenance.since);
        if (cp.local_maintenance.deadline)
            state.local_maintenance.deadline = wall_ms_to_instant(clock, *cp.local_maintenance.deadline);
    }
    for (const auto& [node, v] : cp.peer_maintenance) state.peer_maintenance[node] = v;
    if (cp.freeze_until_ms) state.freeze_until = wall_ms_to_instant(clock, *cp.freeze_until_ms);
    step.restore_checkpoint(state, cp.desired, cp.audit_ring, cp.audit_seq);
    if (verifier) verifier->load_memory(cp.verifier, wall_ms(clock));
}

std::vector<uint8_t> encode_checkpoint(const JournalCheckpoint& cp, const zere::EntityKeypair& key) {
    RecordWriter w;
    w.put_u64(cp.count);
    w.put_fixed(cp.head);
    w.put_u64(cp.written_at_ms);
    const auto counts = sorted_entries(cp.desired.counts);
    w.put_len(counts.size());
    for (const auto& [chain, n] : counts) w.put_u64(chain), w.put_u32(n);
    const auto flags = sorted_entries(cp.desired.chain_flags);
    w.put_len(flags.size());
    for (const auto& [chain, f] : flags) w.put_u64(chain), w.put_u8(f);
    const auto intents = sorted_entries(cp.desired.intents);
    w.put_len(intents.size());
    for (const auto& [k, i] : intents) w.put_u64(k.id), w.put_string(k.name), w.put_u8(i);
    const auto placements = sorted_entries(cp.desired.placements);
    w.put_len(placements.size());
    for (const auto& [k, n] : placements) w.put_u64(k.id), w.put_string(k.name), w.put_u64(n);
    w.put_u64(cp.audit_seq);
    w.put_len(cp.audit_ring.size());
    for (const auto& a : cp.audit_ring) {
        JournalEntry e;
        e.kind = JournalEntry::Kind::Audit;
        e.audit = a;
        w.put_bytes(*encode_journal_body(e));
    }
    const LocalMaintenance& m = cp.local_maintenance;
    w.put_u8(static_cast<uint8_t>(m.kind));
    w.put_u64(m.since);
    w.put_option(m.deadline, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
    w.put_string(m.reason);
    w.put_len(cp.peer_maintenance.size());
    for (const auto& [node, v] : cp.peer_maintenance) w.put_u64(node), w.put_u8(v);
    w.put_option(cp.freeze_until_ms, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
    w.put_len(cp.verifier.digests.size());
    for (const auto& [stamp, d] : cp.verifier.digests) w.put_u64(stamp), w.put_fixed(d);
    w.put_option(cp.verifier.cluster_until_ms, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
    w.put_len(cp.verifier.node_until_ms.size());
    for (const auto& [node, until] : cp.verifier.node_until_ms) w.put_u64(node), w.put_u64(until);
    if (cp.covered_digest) w.put_fixed(*cp.covered_digest);
    return seal_checkpoint_body(w.take(), key);
}

std::vector<uint8_t> seal_checkpoint_body(std::span<const uint8_t> body, const zere::EntityKeypair& key) {
    const auto sig = key.sign(checkpoint_digest(body));
    std::vector<uint8_t> out;
    out.reserve(kCkMagicLen + body.size() + kCkSigLen);
    out.insert(out.end(), kCkMagic.begin(), kCkMagic.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

std::optional<JournalCheckpoint> decode_checkpoint(std::span<const uint8_t> bytes, const zere::EntityId& node_key) {
    if (bytes.size() < kCkMagicLen + kCkSigLen || !std::equal(kCkMagic.begin(), kCkMagic.end(), bytes.begin()))
        return std::nullopt;
    const auto body = bytes.subspan(kCkMagicLen, bytes.size() - kCkMagicLen - kCkSigLen);
    if (!zere::verify_ed25519(node_key, checkpoint_digest(body), bytes.subspan(bytes.size() - kCkSigLen)))
        return std::nullopt;
    RecordReader r(body);
    JournalCheckpoint cp;
// NOLINTBEGIN(bugprone-macro-parentheses): `var` names the declared variable, it cannot be parenthesised.
#define QEL_TAKE(var, expr) \
    auto var = (expr);      \
    if (!var) return std::nullopt
    // NOLINTEND(bugprone-macro-parentheses)
    QEL_TAKE(count, r.get_u64());
    QEL_TAKE(head, r.get_fixed_array<32>());
    QEL_TAKE(at, r.get_u64());
    cp.count = *count;
    cp.head = *head;
    cp.written_at_ms = *at;
    if (!get_ck_items(r, [&] {
            auto c = r.get_u64();
            auto n = c ? r.get_u32() : Result<uint32_t, RecordError>(std::unexpected(c.error()));
            if (!n) return false;
            cp.desired.counts[*c] = *n;
            return true;
        }))
        return std::nullopt;
    if (!get_ck_items(r, [&] {
            auto c = r.get_u64();
            auto f = c ? r.get_u8() : Result<uint8_t, RecordError>(std::unexpected(c.error()));
            if (!f) return false;
            cp.desired.chain_flags[*c] = *f;
            return true;
        }))
        return std::nullopt;
    if (!get_ck_items(r, [&] {
            auto id = r.get_u64();
            if (!id) return false;
            auto name = r.get_string();
            if (!name) return false;
            auto i = r.get_u8();
            if (!i) return false;
            cp.desired.intents[DaemonKey{std::move(*name), *id}] = *i;
            return true;
        }))
        return std::nullopt;
    if (!get_ck_items(r, [&] {
            auto id = r.get_u64();
            if (!id) return false;
            auto name = r.get_string();
            if (!name) return false;
            auto n = r.get_u64();
            if (!n) return false;
            cp.desired.placements[DaemonKey{std::move(*name), *id}] = *n;
            return true;
        }))
        return std::nullopt;
    QEL_TAKE(audit_seq, r.get_u64());
    cp.audit_seq = *audit_seq;
    if (!get_ck_items(r, [&] {
            auto b = r.get_bytes_view();
            if (!b) return false;
            auto e = decode_journal_body(2, *b);
            if (!e) return false;
            cp.audit_ring.push_back(std::move(e->audit));
            return true;
        }))
        return std::nullopt;
    QEL_TAKE(variant, r.get_u8());
    if (*variant > 5) return std::nullopt;
    QEL_TAKE(since, r.get_u64());
    QEL_TAKE(deadline, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    QEL_TAKE(reason, r.get_string());
    cp.local_maintenance = LocalMaintenance{static_cast<MaintenanceKind>(*variant), *since, *deadline, *reason};
    if (!get_ck_items(r, [&] {
            auto node = r.get_u64();
            if (!node) return false;
            auto v = r.get_u8();
            if (!v) return false;
            cp.peer_maintenance.emplace_back(*node, *v);
            return true;
        }))
        return std::nullopt;
    QEL_TAKE(freeze, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    cp.freeze_until_ms = *freeze;
    if (!get_ck_items(r, [&] {
            auto stamp = r.get_u64();
            if (!stamp) return false;
            auto d = r.get_fixed_array<32>();
            if (!d) return false;
            cp.verifier.digests.emplace_back(*stamp, *d);
            return true;
        }))
        return std::nullopt;
    QEL_TAKE(cluster, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    cp.verifier.cluster_until_ms = *cluster;
    if (!get_ck_items(r, [&] {
            auto node = r.get_u64();
            if (!node) return false;
            auto until = r.get_u64();
            if (!until) return false;
            cp.verifier.node_until_ms.emplace_back(*node, *until);
            return true;
        }))
        return std::nullopt;
    if (!r.at_end()) {
        QEL_TAKE(digest, r.get_fixed_array<32>());
        cp.covered_digest = *digest;
    }
#undef QEL_TAKE
    if (!r.at_end()) return std::nullopt;
    return cp;
}

Result<void, std::string> write_checkpoint(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                           const JournalCheckpoint& cp, const zere::EntityKeypair& key) {
    const auto bytes = encode_checkpoint(cp, key);
    auto w = platform::write_file_atomic(checkpoint_path(persistent_dir, this_node), bytes);
    if (!w) return std::unexpected(w.error().to_string());
    return {};
}

Result<std::optional<JournalCheckpoint>, std::string> read_checkpoint(const std::filesystem::path& persistent_dir,
                                                                      uint64_t this_node,
                                                                      const zere::EntityId& node_key) {
    const auto path = checkpoint_path(persistent_dir, this_node);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<JournalCheckpoint>{};
    auto fd = platform::open_regular_file_no_follow(path);
    if (!fd) return std::unexpected("checkpoint unreadable: " + fd.error().to_string());
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return std::unexpected("checkpoint unreadable: " + bytes.error().to_string());
    auto cp = decode_checkpoint(*bytes, node_key);
    if (!cp) return std::unexpected(std::string("checkpoint fails its signature or does not decode"));
    return std::optional<JournalCheckpoint>(std::move(*cp));
}

}  // namespace qel::zereos
