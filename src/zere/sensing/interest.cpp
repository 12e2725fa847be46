#include "zere/sensing/interest.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"
#include "zere/sensing/wire.hpp"

namespace qel::zere::sensing {
namespace {

void put_le32(std::vector<uint8_t>& out, uint32_t v) { le::put(out, v); }
void put_le64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }
void put_text32(std::vector<uint8_t>& out, std::string_view s) {
    put_le32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// One optional duration of the interest id: flag byte and u128 nanoseconds.
void put_opt_duration(std::vector<uint8_t>& out, const std::optional<Duration>& d) {
    if (!d) {
        out.insert(out.end(), 17, 0);
        return;
    }
    out.push_back(1);
    const unsigned __int128 ns = static_cast<unsigned __int128>(d->secs) * 1'000'000'000u + d->nanos;
    put_le64(out, static_cast<uint64_t>(ns));
    put_le64(out, static_cast<uint64_t>(ns >> 64));
}

uint32_t read_le32(std::span<const uint8_t> b, size_t at) { return le::get<uint32_t>(b, at); }

}  // namespace

std::vector<uint8_t> encode_constraints(const SensingConstraints& c) {
    std::vector<uint8_t> out;
    put_le32(out, static_cast<uint32_t>(c.size()));
    for (const auto& [k, v] : c) {
        put_text32(out, k);
        put_text32(out, v);
    }
    return out;
}

Id32 constraints_digest(const SensingConstraints& c) {
    return crypto::blake3_derive_key("qel.sensing.constraints.v1", encode_constraints(c));
}

std::vector<uint8_t> scope_block(const SensingScope& scope) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(scope.tag));
    switch (scope.tag) {
        case SensingScope::Tag::Unscoped: break;
        case SensingScope::Tag::Single: put_le64(out, scope.single); break;
        case SensingScope::Tag::U64Set: {
            std::vector<uint64_t> ids = scope.set;
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            put_le32(out, static_cast<uint32_t>(ids.size()));
            for (uint64_t id : ids) put_le64(out, id);
            break;
        }
        case SensingScope::Tag::Key: out.insert(out.end(), scope.key.begin(), scope.key.end()); break;
        case SensingScope::Tag::Pairs: {
            auto pairs = scope.pairs;
            std::sort(pairs.begin(), pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
            put_le32(out, static_cast<uint32_t>(pairs.size()));
            for (const auto& [a, b] : pairs) {
                put_text32(out, a);
                put_text32(out, b);
            }
            break;
        }
    }
    return out;
}

Id32 SensingInterest::digest() const {
    const std::vector<uint8_t> block = encode_constraints(constraints);
    const std::vector<uint8_t> scope_bytes = scope_block(scope);
    std::vector<uint8_t> in;
    in.reserve(name.size() + block.size() + scope_bytes.size() + 8 * 3 + 34 + 3 + 1 + 32);
    put_le64(in, name.size());
    in.insert(in.end(), name.begin(), name.end());
    put_le64(in, block.size());
    in.insert(in.end(), block.begin(), block.end());
    put_opt_duration(in, first_duration);
    put_opt_duration(in, second_duration);
    put_le64(in, scope_bytes.size());
    in.insert(in.end(), scope_bytes.begin(), scope_bytes.end());
    in.push_back(static_cast<uint8_t>(kind.tag));
    const uint16_t kv = kind.has_value() ? kind.value : 0;
    le::put(in, kv);
    in.push_back(0);  // owner tag
    in.insert(in.end(), owner_root.begin(), owner_root.end());
    return crypto::blake3_derive_key("qel.sensing.interest.v1", in);
}

Result<SensingInterest, ConstraintCheckError> check_constraints(const SensingMessage& m, ConstraintCounters counters) {
    using C = ConstraintCheckCode;
    if (!m.is_interest_arm()) return std::unexpected(ConstraintCheckError{C::NotAnInterest, 0});
    const InterestArm& arm = m.interest;
    const std::span<const uint8_t> b(arm.constraints);
    auto reject = [&](C code, uint64_t detail = 0) -> Result<SensingInterest, ConstraintCheckError> {
        counters.constraint_rejects.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(ConstraintCheckError{code, detail});
    };
    if (b.size() > 1024) return reject(C::TooLong, b.size());
    if (b.size() < 4) return reject(C::Truncated, b.size());

    SensingConstraints parsed;
    const uint32_t count = read_le32(b, 0);
    size_t at = 4;
    std::string_view prev;
    for (uint32_t i = 0; i < count; ++i) {
        if (b.size() - at < 4) return reject(C::Truncated);
        const uint32_t klen = read_le32(b, at);
        at += 4;
        if (b.size() - at < klen) return reject(C::Truncated);
        const std::string_view key(reinterpret_cast<const char*>(b.data() + at), klen);
        at += klen;
        if (!utf8_valid(key)) return reject(C::InvalidUtf8);
        if (b.size() - at < 4) return reject(C::Truncated);
        const uint32_t vlen = read_le32(b, at);
        at += 4;
        if (b.size() - at < vlen) return reject(C::Truncated);
        const std::string_view value(reinterpret_cast<const char*>(b.data() + at), vlen);
        at += vlen;
        if (!utf8_valid(value)) return reject(C::InvalidUtf8);
        if (i > 0) {
            if (key < prev) return reject(C::OutOfOrder);
            if (key == prev) return reject(C::DuplicateKey);
        }
        parsed.emplace_hint(parsed.end(), std::string(key), std::string(value));
        prev = key;
    }
    if (at != b.size()) return reject(C::TrailingBytes);

    if (constraints_digest(parsed) != arm.constraints_digest) {
        counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
        return reject(C::ConstraintsDigestMismatch);
    }
    SensingInterest interest{arm.name,  std::move(parsed), arm.first_duration, arm.second_duration,
                             arm.scope, arm.kind,          arm.owner_root};
    if (interest.digest() != arm.interest_id) {
        counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(ConstraintCheckError{C::InterestIdMismatch, 0});
    }
    return interest;
}

InterestArm make_interest_arm(const SensingInterest& interest, Duration period, Duration lease) {
    InterestArm a;
    a.name = interest.name;
    a.constraints = encode_constraints(interest.constraints);
    a.constraints_digest = constraints_digest(interest.constraints);
    a.first_duration = interest.first_duration;
    a.second_duration = interest.second_duration;
    a.scope = interest.scope;
    a.kind = interest.kind;
    a.interest_id = interest.digest();
    a.period = period;
    a.lease = lease;
    a.owner_root = interest.owner_root;
    return a;
}

}  // namespace qel::zere::sensing
