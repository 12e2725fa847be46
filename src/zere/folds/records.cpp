#include "zere/folds/records.hpp"

#include <cstring>

namespace qel::zere::folds {

#define QEL_TRY_GET(var, expr) \
    auto var = (expr);         \
    if (!var) return std::unexpected(var.error())

void FoldEnvelope::encode(RecordWriter& w) const {
    w.put_u16(kind);
    w.put_u64(reserved);
    w.put_u64(node_id);
    w.put_u64(seq);
    w.put_u64(timestamp_us);
    w.put_option(ttl_secs, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
    w.put_u8(flags);
}

Result<FoldEnvelope, RecordError> FoldEnvelope::decode(RecordReader& r) {
    FoldEnvelope e;
    QEL_TRY_GET(kind, r.get_u16());
    QEL_TRY_GET(reserved, r.get_u64());
    QEL_TRY_GET(node_id, r.get_u64());
    QEL_TRY_GET(seq, r.get_u64());
    QEL_TRY_GET(ts, r.get_u64());
    QEL_TRY_GET(ttl, r.get_option([](RecordReader& x) { return x.get_u32(); }));
    QEL_TRY_GET(flags, r.get_u8());
    e.kind = *kind;
    e.reserved = *reserved;
    e.node_id = *node_id;
    e.seq = *seq;
    e.timestamp_us = *ts;
    e.ttl_secs = *ttl;
    e.flags = *flags;
    return e;
}

void RecordSocketAddr::encode(RecordWriter& w) const {
    w.put_variant(v6 ? 1 : 0);
    w.put_fixed(std::span<const uint8_t>(ip.data(), v6 ? 16 : 4));
    w.put_u16(port);
}

Result<RecordSocketAddr, RecordError> RecordSocketAddr::decode(RecordReader& r) {
    RecordSocketAddr a;
    QEL_TRY_GET(variant, r.get_variant(2));
    a.v6 = *variant == 1;
    QEL_TRY_GET(ip, r.get_fixed(a.v6 ? 16 : 4));
    std::memcpy(a.ip.data(), ip->data(), ip->size());
    QEL_TRY_GET(port, r.get_u16());
    a.port = *port;
    return a;
}

namespace {

Result<std::string, RecordError> get_string(RecordReader& r) { return r.get_string(); }
Result<std::optional<std::string>, RecordError> get_opt_string(RecordReader& r) {
    return r.get_option([](RecordReader& x) { return x.get_string(); });
}
Result<std::optional<uint32_t>, RecordError> get_opt_u32(RecordReader& r) {
    return r.get_option([](RecordReader& x) { return x.get_u32(); });
}
void put_opt_string(RecordWriter& w, const std::optional<std::string>& s) {
    w.put_option(s, [](RecordWriter& o, const std::string& v) { o.put_string(v); });
}
void put_opt_u32(RecordWriter& w, const std::optional<uint32_t>& v) {
    w.put_option(v, [](RecordWriter& o, uint32_t x) { o.put_u32(x); });
}
void put_strings(RecordWriter& w, const std::vector<std::string>& items) {
    w.put_list(items, [](RecordWriter& o, const std::string& s) { o.put_string(s); });
}

}  // namespace

void CapabilityRecord::encode(RecordWriter& w) const {
    w.put_u64(key);
    put_strings(w, tags);
    w.put_option(hardware, [](RecordWriter& o, const HardwareSummary& h) {
        put_opt_string(o, h.gpu_vendor);
        o.put_u8(h.gpu_count);
        put_opt_u32(o, h.memory_gb);
        put_opt_u32(o, h.vram_gb);
    });
    w.put_variant(capability_class);
    put_opt_string(w, region);
    w.put_option(owner_cert_summary, [](RecordWriter& o, uint64_t v) { o.put_u64(v); });
    w.put_option(reflex_addr, [](RecordWriter& o, const RecordSocketAddr& a) { a.encode(o); });
    w.put_list(allowed_nodes, [](RecordWriter& o, uint64_t v) { o.put_u64(v); });
    w.put_list(allowed_subnets, [](RecordWriter& o, const std::array<uint8_t, 16>& v) { o.put_fixed(v); });
    w.put_list(allowed_groups, [](RecordWriter& o, const std::array<uint8_t, 32>& v) { o.put_fixed(v); });
    w.put_len(metadata.size());
    for (const auto& [k, v] : metadata) {
        w.put_string(k);
        w.put_string(v);
    }
}

Result<CapabilityRecord, RecordError> CapabilityRecord::decode(RecordReader& r) {
    CapabilityRecord c;
    QEL_TRY_GET(key, r.get_u64());
    c.key = *key;
    QEL_TRY_GET(tags, r.get_list(get_string));
    c.tags = std::move(*tags);
    QEL_TRY_GET(hw, r.get_option([](RecordReader& x) -> Result<HardwareSummary, RecordError> {
        HardwareSummary h;
        QEL_TRY_GET(vendor, get_opt_string(x));
        QEL_TRY_GET(count, x.get_u8());
        QEL_TRY_GET(mem, get_opt_u32(x));
        QEL_TRY_GET(vram, get_opt_u32(x));
        h.gpu_vendor = std::move(*vendor);
        h.gpu_count = *count;
        h.memory_gb = *mem;
        h.vram_gb = *vram;
        return h;
    }));
    c.hardware = std::move(*hw);
    QEL_TRY_GET(cls, r.get_variant(4));
    c.capability_class = static_cast<uint8_t>(*cls);
    QEL_TRY_GET(region, get_opt_string(r));
    c.region = std::move(*region);
    QEL_TRY_GET(owner, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    c.owner_cert_summary = *owner;
    QEL_TRY_GET(addr, r.get_option([](RecordReader& x) { return RecordSocketAddr::decode(x); }));
    c.reflex_addr = *addr;
    QEL_TRY_GET(nodes, r.get_list([](RecordReader& x) { return x.get_u64(); }));
    c.allowed_nodes = std::move(*nodes);
    QEL_TRY_GET(subnets, r.get_list([](RecordReader& x) { return x.get_fixed_array<16>(); }));
    c.allowed_subnets = std::move(*subnets);
    QEL_TRY_GET(groups, r.get_list([](RecordReader& x) { return x.get_fixed_array<32>(); }));
    c.allowed_groups = std::move(*groups);
    QEL_TRY_GET(count, r.get_len());
    for (uint64_t i = 0; i < *count; ++i) {
        QEL_TRY_GET(k, r.get_string());
        QEL_TRY_GET(v, r.get_string());
        // Out-of-order or repeated keys decode; the canonical re-encoding then differs from what was
        // signed, so such a record cannot verify.
        c.metadata.insert_or_assign(std::move(*k), std::move(*v));
    }
    return c;
}

void IslandReservation::encode(RecordWriter& w) const {
    w.put_u64(island);
    w.put_variant(static_cast<uint32_t>(state.kind));
    if (state.kind != ReservationState::Kind::Released) {
        w.put_u64(state.holder);
        w.put_u64(state.value);
    }
}

Result<IslandReservation, RecordError> IslandReservation::decode(RecordReader& r) {
    IslandReservation res;
    QEL_TRY_GET(island, r.get_u64());
    res.island = *island;
    QEL_TRY_GET(variant, r.get_variant(3));
    res.state.kind = static_cast<ReservationState::Kind>(*variant);
    if (res.state.kind != ReservationState::Kind::Released) {
        QEL_TRY_GET(holder, r.get_u64());
        QEL_TRY_GET(value, r.get_u64());
        res.state.holder = *holder;
        res.state.value = *value;
    }
    return res;
}

void IslandTopology::encode(RecordWriter& w) const {
    w.put_u64(id);
    w.put_list(units, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
    w.put_u64(host);
    put_strings(w, capabilities);
    w.put_f32(load);
    w.put_u32(p50_latency_us);
}

Result<void, RecordError> IslandTopology::check_encodable() const {
    for (const auto& c : capabilities)
        if (!utf8_valid(c)) return std::unexpected(RecordError{RecordError::Kind::BadUtf8});
    return {};
}

Result<IslandTopology, RecordError> IslandTopology::decode(RecordReader& r) {
    IslandTopology t;
    QEL_TRY_GET(id, r.get_u64());
    QEL_TRY_GET(units, r.get_list([](RecordReader& x) { return x.get_u32(); }));
    QEL_TRY_GET(host, r.get_u64());
    QEL_TRY_GET(caps, r.get_list(get_string));
    QEL_TRY_GET(load, r.get_f32());
    QEL_TRY_GET(p50, r.get_u32());
    t.id = *id;
    t.units = std::move(*units);
    t.host = *host;
    t.capabilities = std::move(*caps);
    t.load = *load;
    t.p50_latency_us = *p50;
    return t;
}

}  // namespace qel::zere::folds
