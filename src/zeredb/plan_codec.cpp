#include "zeredb/plan_codec.hpp"

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "base/siphash.hpp"
#include "zeredb/aggregate.hpp"

namespace qel::zeredb {

namespace {

namespace pleaf = zere::predicate::leaf;
namespace wnode = zere::predicate::wire_node;

constexpr unsigned kMaxEncodeDepth = 4096;

struct PlanWriter {
    std::vector<uint8_t> out;

    void varint(uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    void text(std::string_view s) {
        varint(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    void f64(double d) { put_f64(out, d); }
    void tag_key(const zere::predicate::TagKey& k) {
        varint(static_cast<uint64_t>(k.axis));
        text(k.key);
    }
    void key_mode(const JoinKeyMode& m) {
        varint(static_cast<uint64_t>(m.kind));
        if (m.kind == JoinKeyMode::Kind::Field) text(m.field);
    }
    void group(const std::optional<JoinKeyMode>& g) {
        if (!g) {
            out.push_back(0);
            return;
        }
        out.push_back(1);
        key_mode(*g);
    }

    void predicate_node(const zere::predicate::PredicateNodeWire& n) {
        text(zere::predicate::wire_kind_name(static_cast<zere::predicate::PredicateKind>(n.index())));
        std::visit(
            [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, pleaf::Exists>) {
                tag_key(x.key);
            } else if constexpr (std::is_same_v<T, pleaf::Equals>) {
                tag_key(x.key);
                text(x.value);
            } else if constexpr (std::is_same_v<T, pleaf::NumericAtLeast> || std::is_same_v<T, pleaf::NumericAtMost>) {
                tag_key(x.key);
                f64(x.threshold);
            } else if constexpr (std::is_same_v<T, pleaf::NumericInRange>) {
                tag_key(x.key);
                f64(x.min);
                f64(x.max);
            } else if constexpr (std::is_same_v<T, pleaf::SemverAtLeast> || std::is_same_v<T, pleaf::SemverAtMost> ||
                                 std::is_same_v<T, pleaf::SemverCompatible>) {
                tag_key(x.key);
                text(x.version);
            } else if constexpr (std::is_same_v<T, pleaf::StringPrefix>) {
                tag_key(x.key);
                text(x.prefix);
            } else if constexpr (std::is_same_v<T, pleaf::StringMatches>) {
                tag_key(x.key);
                text(x.pattern);
            } else if constexpr (std::is_same_v<T, pleaf::MetadataExists>) {
                text(x.key);
            } else if constexpr (std::is_same_v<T, pleaf::MetadataEquals>) {
                text(x.key);
                text(x.value);
            } else if constexpr (std::is_same_v<T, pleaf::MetadataMatches>) {
                text(x.key);
                text(x.pattern);
            } else if constexpr (std::is_same_v<T, pleaf::MetadataNumericAtLeast>) {
                text(x.key);
                f64(x.threshold);
            } else if constexpr (std::is_same_v<T, wnode::And> || std::is_same_v<T, wnode::Or>) {
                varint(x.children.size());
                for (uint32_t c : x.children) varint(c);
            } else {
                varint(x.child);
            }
            },
            n);
    }

    bool node(const OperatorNode& n, unsigned depth) {
        if (depth > kMaxEncodeDepth) return false;
        varint(n.op.index());
        bool ok = true;
        auto child = [&](const NodePtr& c) {
            if (!c) {
                ok = false;
                return;
            }
            if (ok) ok = node(*c, depth + 1);
        };
        std::visit(
            [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::AtRead>) {
                varint(o.origin);
                varint(o.seq);
            } else if constexpr (std::is_same_v<T, op::BetweenRead>) {
                varint(o.origin);
                varint(o.start);
                varint(o.end);
            } else if constexpr (std::is_same_v<T, op::LatestRead>) {
                varint(o.origin);
            } else if constexpr (std::is_same_v<T, op::Filter>) {
                child(o.input);
                varint(o.predicate.nodes.size());
                for (const auto& pn : o.predicate.nodes) predicate_node(pn);
                varint(o.predicate.root_idx);
            } else if constexpr (std::is_same_v<T, op::LineageEmit>) {
                varint(o.origin);
                varint(static_cast<uint64_t>(o.direction));
                varint(o.entries.size());
                for (const auto& e : o.entries) {
                    varint(e.origin);
                    varint(e.depth);
                    if (e.tip_seq) {
                        out.push_back(1);
                        varint(*e.tip_seq);
                    } else {
                        out.push_back(0);
                    }
                }
            } else if constexpr (std::is_same_v<T, op::AggregateCount>) {
                child(o.input);
                group(o.group_by);
            } else if constexpr (std::is_same_v<T, op::AggregateNumeric>) {
                child(o.input);
                group(o.group_by);
                text(o.field_path);
                varint(static_cast<uint64_t>(o.kind));
            } else if constexpr (std::is_same_v<T, op::AggregateReduction>) {
                child(o.input);
                group(o.group_by);
                text(o.field_path);
                varint(static_cast<uint64_t>(o.kind.kind));
                if (o.kind.kind == ReductionKind::Kind::Percentile) f64(o.kind.p);
            } else if constexpr (std::is_same_v<T, op::AggregateDistinct>) {
                child(o.input);
                group(o.group_by);
                text(o.field_path);
            } else if constexpr (std::is_same_v<T, op::Window>) {
                child(o.input);
                varint(0);
                varint(o.spec.size);
            } else if constexpr (std::is_same_v<T, op::HashJoin>) {
                child(o.left);
                child(o.right);
                key_mode(o.key_mode);
                varint(static_cast<uint64_t>(o.kind));
                varint(static_cast<uint64_t>(o.strategy));
                varint(o.watermark.secs);
                varint(o.watermark.nanos);
            } else if constexpr (std::is_same_v<T, op::NotYetImplemented>) {
                text(o.detail);
                if (o.input) {
                    out.push_back(1);
                    child(o.input);
                } else {
                    out.push_back(0);
                }
            } else if constexpr (std::is_same_v<T, op::MultiRead>) {
                varint(o.origins.size());
                for (uint64_t origin : o.origins) varint(origin);
                varint(o.start);
                varint(o.end);
            }
            },
            n.op);
        if (!ok) return false;
        varint(n.target_nodes.size());
        for (uint64_t t : n.target_nodes) varint(t);
        varint(n.cost.bandwidth_bytes);
        varint(n.cost.latency_ms);
        return true;
    }
};

}  // namespace

std::optional<std::vector<uint8_t>> encode_plan(const ZereQuery& query) {
    if (!query.root) return std::nullopt;
    PlanWriter w;
    if (!w.node(*query.root, 1)) return std::nullopt;
    w.varint(query.reserved[0]);
    w.varint(query.reserved[1]);
    return std::move(w.out);
}

uint64_t digest_of_encoding(std::span<const uint8_t> encoding) {
    std::vector<uint8_t> buf;
    buf.reserve(encoding.size() + 8);
    le::put(buf, uint64_t{encoding.size()});
    buf.insert(buf.end(), encoding.begin(), encoding.end());
    return siphash13(buf);
}

std::optional<uint64_t> plan_digest(const ZereQuery& query) {
    auto enc = encode_plan(query);
    if (!enc) return std::nullopt;
    return digest_of_encoding(*enc);
}

}  // namespace qel::zeredb
