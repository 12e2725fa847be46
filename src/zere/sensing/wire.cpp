#include "zere/sensing/wire.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"

namespace qel::zere::sensing {
namespace {

using Err = SensingWireError;
using EK = SensingWireError::Kind;

void put_duration(RecordWriter& w, const Duration& d) {
    w.put_u64(d.secs);
    w.put_u32(d.nanos);
}
void put_wire_opt_duration(RecordWriter& w, const std::optional<Duration>& d) {
    w.put_option(d, [](RecordWriter& ww, const Duration& v) { put_duration(ww, v); });
}

void put_scope(RecordWriter& w, const SensingScope& s) {
    w.put_variant(static_cast<uint32_t>(s.tag));
    switch (s.tag) {
        case SensingScope::Tag::Unscoped: break;
        case SensingScope::Tag::Single: w.put_u64(s.single); break;
        case SensingScope::Tag::U64Set:
            w.put_list(s.set, [](RecordWriter& ww, const uint64_t& v) { ww.put_u64(v); });
            break;
        case SensingScope::Tag::Key: w.put_bytes(s.key); break;
        case SensingScope::Tag::Pairs:
            w.put_list(s.pairs, [](RecordWriter& ww, const std::pair<std::string, std::string>& p) {
                ww.put_string(p.first);
                ww.put_string(p.second);
            });
            break;
    }
}

void put_kind(RecordWriter& w, const InterestKind& k) {
    w.put_variant(k.tag);
    if (k.has_value()) w.put_u16(k.value);
}

void put_interest_fields(RecordWriter& w, const InterestArm& a) {
    w.put_string(a.name);
    w.put_bytes(a.constraints);
    w.put_bytes(a.constraints_digest);
    put_wire_opt_duration(w, a.first_duration);
    put_wire_opt_duration(w, a.second_duration);
    put_scope(w, a.scope);
    put_kind(w, a.kind);
    w.put_bytes(a.interest_id);
    put_duration(w, a.period);
    put_duration(w, a.lease);
    w.put_bytes(a.owner_root);
    w.put_u64(a.subscriber);
}

void put_routed_fields(RecordWriter& w, const InterestArm& a) {
    w.put_u64(a.target);
    w.put_string(a.name);
    w.put_bytes(a.constraints);
    w.put_bytes(a.constraints_digest);
    put_wire_opt_duration(w, a.first_duration);
    put_wire_opt_duration(w, a.second_duration);
    put_scope(w, a.scope);
    put_kind(w, a.kind);
    w.put_variant(0);  // owner tag
    w.put_bytes(a.owner_root);
    w.put_bytes(a.interest_id);
    put_duration(w, a.period);
    put_duration(w, a.lease);
}

Result<std::vector<uint8_t>, Err> finish(RecordWriter& w) {
    if (w.size() > kSensingMaxEncoded) return std::unexpected(Err{EK::TooLarge, w.size()});
    return w.take();
}

// Decoding: every RecordError becomes Malformed; fixed-length fields and the duration carry have their
// own kinds so tests can tell them apart.
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> b) : r_(b) {}

    template <class T>
    T lift(Result<T, RecordError> v) {
        if (!v) fail(EK::Malformed);
        return v ? std::move(*v) : T{};
    }
    void fail(EK k) {
        if (!error_) error_ = Err{k, 0};
    }
    bool ok() const { return !error_; }
    const Err& error() const { return *error_; }

    uint8_t u8() { return ok() ? lift(r_.get_u8()) : 0; }
    uint16_t u16() { return ok() ? lift(r_.get_u16()) : 0; }
    uint32_t u32() { return ok() ? lift(r_.get_u32()) : 0; }
    uint64_t u64() { return ok() ? lift(r_.get_u64()) : 0; }
    uint32_t variant(uint32_t n) { return ok() ? lift(r_.get_variant(n)) : 0; }
    bool option() { return ok() ? lift(r_.get_option_tag()) : false; }
    std::string text() { return ok() ? lift(r_.get_string()) : std::string(); }
    std::vector<uint8_t> bytes() { return ok() ? lift(r_.get_bytes()) : std::vector<uint8_t>(); }
    uint64_t len() { return ok() ? lift(r_.get_len()) : 0; }

    template <size_t N>
    std::array<uint8_t, N> fixed() {
        std::array<uint8_t, N> out{};
        if (!ok()) return out;
        auto v = r_.get_bytes_view();
        if (!v) {
            fail(EK::Malformed);
            return out;
        }
        if (v->size() != N) {
            fail(EK::BadLength);
            return out;
        }
        std::copy(v->begin(), v->end(), out.begin());
        return out;
    }

    Duration duration() {
        uint64_t secs = u64();
        uint32_t nanos = u32();
        if (!ok()) return {};
        if (nanos >= 1'000'000'000u) {
            const uint64_t carry = nanos / 1'000'000'000u;
            if (secs > UINT64_MAX - carry) {
                fail(EK::DurationOverflow);
                return {};
            }
            secs += carry;
            nanos %= 1'000'000'000u;
        }
        return Duration{secs, nanos};
    }
    std::optional<Duration> opt_duration() {
        if (!option()) return std::nullopt;
        return duration();
    }

    SensingScope scope() {
        SensingScope s;
        s.tag = static_cast<SensingScope::Tag>(variant(5));
        if (!ok()) return s;
        switch (s.tag) {
            case SensingScope::Tag::Unscoped: break;
            case SensingScope::Tag::Single: s.single = u64(); break;
            case SensingScope::Tag::U64Set: {
                const uint64_t n = len();
                for (uint64_t i = 0; i < n && ok(); ++i) s.set.push_back(u64());
                break;
            }
            case SensingScope::Tag::Key: s.key = fixed<32>(); break;
            case SensingScope::Tag::Pairs: {
                const uint64_t n = len();
                for (uint64_t i = 0; i < n && ok(); ++i) {
                    std::string a = text();
                    std::string b = text();
                    s.pairs.emplace_back(std::move(a), std::move(b));
                }
                break;
            }
        }
        return s;
    }
    InterestKind kind() {
        InterestKind k;
        k.tag = static_cast<uint16_t>(variant(4));
        if (ok() && k.has_value()) k.value = u16();
        return k;
    }

    void finish() {
        if (ok() && !r_.at_end()) fail(EK::TrailingBytes);
    }

private:
    RecordReader r_;
    std::optional<Err> error_;
};

void read_interest_fields(Decoder& d, InterestArm& a) {
    a.name = d.text();
    a.constraints = d.bytes();
    a.constraints_digest = d.fixed<32>();
    a.first_duration = d.opt_duration();
    a.second_duration = d.opt_duration();
    a.scope = d.scope();
    a.kind = d.kind();
    a.interest_id = d.fixed<32>();
    a.period = d.duration();
    a.lease = d.duration();
    a.owner_root = d.fixed<32>();
    a.subscriber = d.u64();
}

void read_routed_fields(Decoder& d, InterestArm& a) {
    a.target = d.u64();
    a.name = d.text();
    a.constraints = d.bytes();
    a.constraints_digest = d.fixed<32>();
    a.first_duration = d.opt_duration();
    a.second_duration = d.opt_duration();
    a.scope = d.scope();
    a.kind = d.kind();
    d.variant(1);  // owner tag: only 0 exists
    a.owner_root = d.fixed<32>();
    a.interest_id = d.fixed<32>();
    a.period = d.duration();
    a.lease = d.duration();
}

void digest_le64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }
void put_u128_nanos(std::vector<uint8_t>& out, const Duration& d) {
    const unsigned __int128 ns = static_cast<unsigned __int128>(d.secs) * 1'000'000'000u + d.nanos;
    digest_le64(out, static_cast<uint64_t>(ns));
    digest_le64(out, static_cast<uint64_t>(ns >> 64));
}

}  // namespace

Result<std::vector<uint8_t>, SensingWireError> encode_message(const SensingMessage& m) {
    RecordWriter w;
    w.put_variant(static_cast<uint32_t>(m.tag));
    switch (m.tag) {
        case SensingMessage::Tag::Interest: put_interest_fields(w, m.interest); break;
        case SensingMessage::Tag::RoutedInterest: put_routed_fields(w, m.interest); break;
        case SensingMessage::Tag::Withdraw:
            w.put_bytes(m.withdraw.interest_id);
            w.put_option(m.withdraw.peer, [](RecordWriter& ww, const uint64_t& v) { ww.put_u64(v); });
            break;
        case SensingMessage::Tag::OrgInterest:
            put_interest_fields(w, m.interest);
            w.put_bytes(m.interest.owner_cert);
            break;
        case SensingMessage::Tag::OrgRoutedInterest:
            put_routed_fields(w, m.interest);
            w.put_bytes(m.interest.owner_cert);
            break;
    }
    return finish(w);
}

Result<SensingMessage, SensingWireError> decode_message(std::span<const uint8_t> bytes) {
    if (bytes.size() > kSensingMaxEncoded) return std::unexpected(Err{EK::TooLarge, bytes.size()});
    Decoder d(bytes);
    SensingMessage m;
    m.tag = static_cast<SensingMessage::Tag>(d.variant(5));
    if (d.ok()) {
        switch (m.tag) {
            case SensingMessage::Tag::Interest: read_interest_fields(d, m.interest); break;
            case SensingMessage::Tag::RoutedInterest: read_routed_fields(d, m.interest); break;
            case SensingMessage::Tag::Withdraw:
                m.withdraw.interest_id = d.fixed<32>();
                if (d.option()) m.withdraw.peer = d.u64();
                break;
            case SensingMessage::Tag::OrgInterest:
                read_interest_fields(d, m.interest);
                m.interest.owner_cert = d.fixed<kOwnerCertLen>();
                break;
            case SensingMessage::Tag::OrgRoutedInterest:
                read_routed_fields(d, m.interest);
                m.interest.owner_cert = d.fixed<kOwnerCertLen>();
                break;
        }
    }
    d.finish();
    if (!d.ok()) return std::unexpected(d.error());
    return m;
}

Result<std::vector<uint8_t>, SensingWireError> encode_record(const SensingRecord& r) {
    RecordWriter w;
    w.reserve(r.stream_name.size() + 200);
    w.put_bytes(r.stream_id);
    w.put_u64(r.origin);
    w.put_u64(r.epoch);
    w.put_string(r.stream_name);
    w.put_u64(r.sample_mark);
    w.put_u8(r.status);
    w.put_variant(r.kind.tag);
    if (r.kind.tag == 1) w.put_u16(r.kind.value);
    put_wire_opt_duration(w, r.extent);
    w.put_u64(r.sequence);
    put_duration(w, r.declared_period);
    w.put_bytes(r.signer);
    w.put_bytes(r.signature);
    return finish(w);
}

Result<SensingRecord, SensingWireError> decode_record(std::span<const uint8_t> bytes) {
    if (bytes.size() > kSensingMaxEncoded) return std::unexpected(Err{EK::TooLarge, bytes.size()});
    Decoder d(bytes);
    SensingRecord r;
    r.stream_id = d.fixed<32>();
    r.origin = d.u64();
    r.epoch = d.u64();
    r.stream_name = d.text();
    r.sample_mark = d.u64();
    r.status = d.u8();
    if (d.ok() && r.status > 2) d.fail(EK::Malformed);
    r.kind.tag = static_cast<uint8_t>(d.variant(6));
    if (d.ok() && r.kind.tag == 1) r.kind.value = d.u16();
    r.extent = d.opt_duration();
    r.sequence = d.u64();
    r.declared_period = d.duration();
    r.signer = d.fixed<32>();
    r.signature = d.fixed<64>();
    d.finish();
    if (!d.ok()) return std::unexpected(d.error());
    return r;
}

Id32 attestation_digest(const SensingRecord& r) {
    std::vector<uint8_t> in;
    in.reserve(r.stream_name.size() + 128);
    in.insert(in.end(), r.stream_id.begin(), r.stream_id.end());
    digest_le64(in, r.origin);
    digest_le64(in, r.epoch);
    digest_le64(in, r.stream_name.size());
    in.insert(in.end(), r.stream_name.begin(), r.stream_name.end());
    digest_le64(in, r.sample_mark);
    in.push_back(r.status);
    in.push_back(r.kind.tag);
    const uint16_t kv = r.kind.tag == 1 ? r.kind.value : 0;
    le::put(in, kv);
    if (r.extent) {
        in.push_back(1);
        put_u128_nanos(in, *r.extent);
    } else {
        in.insert(in.end(), 17, 0);
    }
    digest_le64(in, r.sequence);
    put_u128_nanos(in, r.declared_period);
    in.insert(in.end(), r.signer.begin(), r.signer.end());
    return crypto::blake3_derive_key("qel.sensing.attestation.sig.v1", in);
}

uint32_t forward_gap_ns(Duration granted_lease) noexcept {
    const uint64_t half = granted_lease.as_nanos_saturating() / 2;
    return static_cast<uint32_t>(std::min<uint64_t>(half, 100'000'000));
}

bool SensingForwardGate::allow(uint64_t target, const Id32& stream_id, uint32_t min_gap_ns, uint64_t now_ns) {
    std::lock_guard g(lock_);
    const Key key{target, stream_id};
    bool allowed = true;
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        const uint64_t elapsed = now_ns > it->second ? now_ns - it->second : 0;
        allowed = elapsed >= 1'000'000'000u || elapsed >= min_gap_ns;
        if (allowed) it->second = now_ns;
    } else {
        entries_.emplace(key, now_ns);
    }
    if (entries_.size() > kPruneAbove) {
        pruned_ += boost::unordered::erase_if(
            entries_, [&](const auto& e) { return (now_ns > e.second ? now_ns - e.second : 0) >= kStaleNs; });
    }
    if (entries_.size() > kHardCap) {
        // A flood inside one stale window: keep the 4096 most recent.
        std::vector<uint64_t> stamps;
        stamps.reserve(entries_.size());
        for (const auto& e : entries_) stamps.push_back(e.second);
        const size_t drop = entries_.size() - kPruneAbove;
        std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(drop - 1), stamps.end());
        const uint64_t cut = stamps[drop - 1];
        size_t removed = 0;
        boost::unordered::erase_if(entries_, [&](const auto& e) {
            if (removed >= drop || e.second > cut || e.first == key) return false;
            ++removed;
            return true;
        });
        pruned_ += removed;
    }
    return allowed;
}

size_t SensingForwardGate::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

uint64_t SensingForwardGate::pruned() const {
    std::lock_guard g(lock_);
    return pruned_;
}

}  // namespace qel::zere::sensing
