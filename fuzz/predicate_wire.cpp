// Predicate wire forms straight from bytes, past the JSON reader, so that the rebuild's structural
// checks and bounds meet deep chains and heavy sharing within a few bytes:
//
//   flags (u8: bit 0 for a long list, bit 1 for an explicit root), node count (a u8, or for a long
//   list a u16 doubled, up to 131,070), root (u32, when flagged; else the last node), then per node a kind byte ((b +
//   16) % 17, so that zero bytes are Not nodes) and its fields: leaves an axis byte, a key piece, a text piece and two
//   numbers as raw double bits; And and Or a clause count (b % 32) and child references; Not one child
//   reference. A reference byte c names node i - 1 - c, or with c = 255 an absolute u32 index.
//
// Reads past the end give zeros, so a short input with a large count ends in a Not chain. A predicate
// that rebuilds is evaluated and traced over a fixed record and flattened; when its texts are UTF-8 and
// its numbers finite, its JSON text must read back to the same predicate.

#include <cmath>
#include <string>
#include <vector>

#include "base/record_codec.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/predicate/trace.hpp"
#include "zere/predicate/wire.hpp"

namespace fz_predicate_wire {

using namespace qel::zere::predicate;
using qel::fuzz::FuzzInput;

struct Decoder {
    FuzzInput& in;
    bool clean = true;  // every text UTF-8, every number finite

    std::string text() {
        std::string s(FuzzInput::text(in.piece()));
        if (!qel::utf8_valid(s)) clean = false;
        return s;
    }
    TagKey key() {
        const auto axis = static_cast<TagAxis>(in.u8() % 4);
        return TagKey{axis, text()};
    }
    double number() {
        const uint64_t bits = in.u64();
        double d;
        static_assert(sizeof d == sizeof bits);
        __builtin_memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) clean = false;
        return d;
    }
    uint32_t reference(uint32_t i) {
        const uint8_t c = in.u8();
        if (c == 255) return in.u32();
        return i - 1 - c;  // wraps below 0 to a large index, which the rebuild refuses
    }

    PredicateNodeWire node(uint32_t i) {
        using namespace leaf;
        switch ((in.u8() + 16) % 17) {
            case 0: return Exists{key()};
            case 1: return Equals{key(), text()};
            case 2: return NumericAtLeast{key(), number()};
            case 3: return NumericAtMost{key(), number()};
            case 4: {
                auto k = key();
                const double lo = number();
                return NumericInRange{std::move(k), lo, number()};
            }
            case 5: return SemverAtLeast{key(), text()};
            case 6: return SemverAtMost{key(), text()};
            case 7: return SemverCompatible{key(), text()};
            case 8: return StringPrefix{key(), text()};
            case 9: return StringMatches{key(), text()};
            case 10: return MetadataExists{text()};
            case 11: {
                auto k = text();
                return MetadataEquals{std::move(k), text()};
            }
            case 12: {
                auto k = text();
                return MetadataMatches{std::move(k), text()};
            }
            case 13: {
                auto k = text();
                return MetadataNumericAtLeast{std::move(k), number()};
            }
            case 14:
            case 15: {
                const bool is_and = (in.u8() & 1) == 0;
                std::vector<uint32_t> children(in.u8() % 32);
                for (auto& c : children) c = reference(i);
                if (is_and) return wire_node::And{std::move(children)};
                return wire_node::Or{std::move(children)};
            }
            default: return wire_node::Not{reference(i)};
        }
    }
};

const CapabilityRecord& wire_record() {
    static const CapabilityRecord record = [] {
        CapabilityRecord r;
        for (const char* t : {"hardware.gpu", "hardware.=1", "software.os=linux", "software.v=1.2.3",
                              "devices.=", "dataforts.x:0.5", "hardware.m=inf"}) {
            r.tags.push_back(*qel::zere::capability::Tag::parse(t));
        }
        r.metadata = {{"", "1"}, {"a", "b"}};
        return r;
    }();
    return record;
}

}  // namespace fz_predicate_wire

QEL_FUZZ_TARGET(predicate_wire) {
    using namespace fz_predicate_wire;
    FuzzInput in(data, size);
    Decoder d{in};
    const uint8_t flags = in.u8();
    // Short lists keep the engine fast; long ones are there for chains past 100,000 nodes.
    const uint32_t count = (flags & 1) != 0 ? uint32_t{in.u16()} * 2u : uint32_t{in.u8()};
    PredicateWire wire;
    wire.root_idx = (flags & 2) != 0 ? in.u32() : (count == 0 ? 0 : count - 1);
    wire.nodes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) wire.nodes.push_back(d.node(i));
    auto p = from_wire(std::move(wire));
    if (!p) return 0;
    qel::fuzz::require(p->depth() <= kMaxPredicateDepth && p->node_count() <= kMaxPredicateNodes);
    const auto& r = wire_record();
    const bool planned = p->evaluate(r);
    qel::fuzz::require(p->evaluate_unplanned(r) == planned);
    qel::fuzz::require(evaluate_with_trace(*p, r).result == planned);
    const auto flat = PredicateWire::from_predicate(*p);
    qel::fuzz::require(flat.nodes.size() == p->node_count());
    if (d.clean) {
        auto again = PredicateWire::deserialize(flat.to_json());
        qel::fuzz::require(again.has_value());
        auto rebuilt = from_wire(std::move(*again));
        qel::fuzz::require(rebuilt.has_value() && *rebuilt == *p);
    }
    return 0;
}

QEL_FUZZ_SEEDS(predicate_wire) {
    using qel::fuzz::SeedWriter;
    const auto exists = [](SeedWriter& w) {
        w.u8(1).u8(0).u8(3).text("gpu");  // kind byte 1 -> Exists, axis hardware, key piece "gpu"
    };
    // A small tree: leaf, leaf, Not(1), And(0, 2).
    SeedWriter small(0);
    small.u8(4);
    exists(small);
    small.u8(11).u8(6).text("region");     // MetadataExists "region"
    small.u8(0).u8(0);                     // Not(1)
    small.u8(15).u8(0).u8(2).u8(2).u8(0);  // And: offsets 2 and 0 -> nodes 0 and 2
    // 64 nodes, each an And of the one before twice.
    SeedWriter doubling(0);
    doubling.u8(64);
    exists(doubling);
    for (int i = 1; i < 64; ++i) doubling.u8(15).u8(0).u8(2).u8(0).u8(0);
    // A leaf and then 99,999 Not nodes from the zero fill (count 50,000 x 2).
    SeedWriter chain(1);
    chain.u16(50000);
    exists(chain);
    // Explicit root past the end, and a forward reference.
    SeedWriter bad_root(2);
    bad_root.u8(1).u32(4294967295u);
    exists(bad_root);
    SeedWriter forward(0);
    forward.u8(2);
    exists(forward);
    forward.u8(0).u8(255).u32(7);
    return {small.take(), doubling.take(), chain.take(), bad_root.take(), forward.take()};
}
