#include "compute/snapshot.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake2s.hpp"

namespace qel::compute {

namespace {

void put64_at(uint8_t* p, uint64_t v) noexcept { le::put64(p, v); }
void put32_at(uint8_t* p, uint32_t v) noexcept { le::put32(p, v); }

constexpr uint64_t kU32Max = 0xFFFF'FFFFull;

// Offsets of the fixed header.
constexpr size_t kOffEntity = 5;
constexpr size_t kOffThrough = 37;
constexpr size_t kOffHead = 45;
constexpr size_t kOffHeadSeq = 61;
constexpr size_t kOffCreated = 77;
constexpr size_t kOffStateLen = 85;
constexpr size_t kOffState = 89;

// The shared decode: positions of state and bindings within `in`, or nothing.
struct SnapshotLayout {
    StateSnapshot snap;  // every field but state and bindings
    size_t state_at = 0, state_len = 0, bindings_at = 0, bindings_len = 0;
};

std::optional<SnapshotLayout> parse_snapshot(std::span<const uint8_t> in) {
    // 1. magic, version, minimum length
    if (in.size() < kOffState) return std::nullopt;
    if (le::get<uint32_t>(in, 0) != StateSnapshot::kMagic || in[4] != StateSnapshot::kVersion) return std::nullopt;
    SnapshotLayout l;
    // 2. state
    uint64_t s = le::get<uint32_t>(in, kOffStateLen);
    size_t pos = kOffState;
    if (in.size() - pos < s) return std::nullopt;
    l.state_at = pos;
    l.state_len = static_cast<size_t>(s);
    pos += l.state_len;
    // 3. bindings
    if (in.size() - pos < 4) return std::nullopt;
    uint64_t b = le::get<uint32_t>(in, pos);
    pos += 4;
    if (in.size() - pos < b) return std::nullopt;
    l.bindings_at = pos;
    l.bindings_len = static_cast<size_t>(b);
    pos += l.bindings_len;
    // 4. envelope tag
    if (in.size() - pos < 1) return std::nullopt;
    uint8_t tag = in[pos++];
    if (tag == 1) {
        if (in.size() - pos < StateSnapshot::kEnvelopeSize) return std::nullopt;
        auto env = zere::IdentityEnvelope::from_bytes(in.subspan(pos).first<StateSnapshot::kEnvelopeSize>());
        if (!env) return std::nullopt;  // version byte other than 1
        l.snap.identity_envelope = *env;
        pos += StateSnapshot::kEnvelopeSize;
    } else if (tag != 0) {
        return std::nullopt;
    }
    // 5. nothing left over
    if (pos != in.size()) return std::nullopt;
    // 6. through_seq = head.sequence
    l.snap.through_seq = le::get<uint64_t>(in, kOffThrough);
    if (l.snap.through_seq != le::get<uint64_t>(in, kOffHeadSeq)) return std::nullopt;
    // 7. origin hash of the entity id = head.origin_hash
    std::memcpy(l.snap.entity_id.data(), in.data() + kOffEntity, 32);
    l.snap.head = CausalLink::read(in.data() + kOffHead);
    if (origin_hash_of(l.snap.entity_id) != l.snap.head.origin_hash) return std::nullopt;
    l.snap.created_at_ns = le::get<uint64_t>(in, kOffCreated);
    return l;
}

}  // namespace

std::array<uint8_t, CausalLink::kSize> CausalLink::to_bytes() const noexcept {
    std::array<uint8_t, kSize> b{};
    write(b.data());
    return b;
}

void CausalLink::write(uint8_t* out) const noexcept {
    put64_at(out, origin_hash);
    put64_at(out + 8, horizon_encoded);
    put64_at(out + 16, sequence);
    put64_at(out + 24, parent_hash);
}

CausalLink CausalLink::read(const uint8_t* in) noexcept {
    return CausalLink{le::get64(in), le::get64(in + 8), le::get64(in + 16), le::get64(in + 24)};
}

uint64_t origin_hash_of(const EntityId& id) noexcept {
    auto d = crypto::keyed_blake2s_256("kbc-dspvqm-t7", id);
    return le::get64(d.data());
}

std::string entity_id_text(const EntityId& id) {
    std::string hex;
    for (size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", id[i]);
    return fmt::format("EntityId({}...)", hex);
}

uint64_t cached_wall_ns() noexcept {
    thread_local uint64_t cached_wall = 0;
    thread_local uint64_t cached_at_mono = 0;
    thread_local bool primed = false;
    uint64_t mono = monotonic_ns();
    if (!primed || mono - cached_at_mono >= 1'000'000) {
        cached_wall = wall_ns();
        cached_at_mono = mono;
        primed = true;
    }
    return cached_wall;
}

std::string SnapshotEncodeError::to_string() const {
    return fmt::format("snapshot exceeds wire-format cap (state_len={}, bindings_len={}, max=u32::MAX)", state_len,
                       bindings_len);
}

std::optional<SnapshotEncodeError> check_wire_lengths(uint64_t state_len, uint64_t bindings_len) noexcept {
    if (state_len > kU32Max || bindings_len > kU32Max) return SnapshotEncodeError{state_len, bindings_len};
    return std::nullopt;
}

uint64_t StateSnapshot::encoded_len() const noexcept {
    return kFixedSize + state.size() + bindings_bytes.size() + (identity_envelope ? kEnvelopeSize : 0);
}

Result<Bytes, SnapshotEncodeError> StateSnapshot::try_to_bytes() const {
    if (auto refusal = check_wire_lengths(state.size(), bindings_bytes.size())) return std::unexpected(*refusal);
    const size_t n = static_cast<size_t>(encoded_len());
    // Left uninitialised: every byte is written below, and a multi-megabyte state would otherwise be
    // zeroed once only to be overwritten.
    std::shared_ptr<uint8_t[]> buf(new uint8_t[n]);
    uint8_t* p = buf.get();
    put32_at(p, kMagic);
    p[4] = kVersion;
    std::memcpy(p + kOffEntity, entity_id.data(), 32);
    put64_at(p + kOffThrough, through_seq);
    head.write(p + kOffHead);
    put64_at(p + kOffCreated, created_at_ns);
    put32_at(p + kOffStateLen, static_cast<uint32_t>(state.size()));
    size_t pos = kOffState;
    if (!state.empty()) std::memcpy(p + pos, state.data(), state.size());
    pos += state.size();
    put32_at(p + pos, static_cast<uint32_t>(bindings_bytes.size()));
    pos += 4;
    if (!bindings_bytes.empty()) std::memcpy(p + pos, bindings_bytes.data(), bindings_bytes.size());
    pos += bindings_bytes.size();
    if (identity_envelope) {
        p[pos++] = 1;
        auto env = identity_envelope->to_bytes();
        std::memcpy(p + pos, env.data(), env.size());
        pos += env.size();
    } else {
        p[pos++] = 0;
    }
    QEL_INVARIANT(pos == n, "snapshot encoding length mismatch");
    uint8_t* data = buf.get();
    return Bytes::share(std::shared_ptr<const void>(std::move(buf)), data, n);
}

Bytes StateSnapshot::to_bytes() const {
    auto b = try_to_bytes();
    if (!b) QEL_BUG("StateSnapshot::to_bytes — call try_to_bytes for fallible serialization");
    return std::move(*b);
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(std::span<const uint8_t> bytes) {
    auto l = parse_snapshot(bytes);
    if (!l) return std::nullopt;
    l->snap.state = Bytes::copy_from(bytes.subspan(l->state_at, l->state_len));
    l->snap.bindings_bytes = Bytes::copy_from(bytes.subspan(l->bindings_at, l->bindings_len));
    return std::move(l->snap);
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(const Bytes& bytes) {
    auto l = parse_snapshot(bytes.span());
    if (!l) return std::nullopt;
    l->snap.state = bytes.slice(l->state_at, l->state_len);
    l->snap.bindings_bytes = bytes.slice(l->bindings_at, l->bindings_len);
    return std::move(l->snap);
}

zere::SnapshotIdentity StateSnapshot::identity(const std::array<uint8_t, 32>& binding) const {
    return zere::SnapshotIdentity{identity_envelope, entity_id, binding};
}

}  // namespace qel::compute
