// Predicate documents as callers pass them: the bytes are read as a wire-form JSON text, rebuilt into a
// predicate, evaluated planned and unplanned and traced over a fixed record (all three must agree), and
// flattened, written and read again (which must give the same predicate). The same bytes are also read
// as each of the fold's four query documents, which callers pass in the same way.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/folds/query_documents.hpp"
#include "zere/predicate/trace.hpp"
#include "zere/predicate/wire.hpp"

namespace fz_predicate_text {

using namespace qel::zere::predicate;

const CapabilityRecord& fixed_record() {
    static const CapabilityRecord record = [] {
        CapabilityRecord r;
        for (const char* t :
             {"hardware.gpu", "hardware.gpu.vendor=nvidia", "hardware.memory_gb=64", "software.os=linux",
              "software.framework.torch=2.1.0", "software.cuda:12.1", "devices.camera=front", "dataforts.blob=1e3",
              "scope:region:eu", "plain", "hardware.m=nan", "hardware.m=-inf"}) {
            r.tags.push_back(*qel::zere::capability::Tag::parse(t));
        }
        r.metadata = {{"region", "eu-west"}, {"prio", "2.5"}, {"", ""}};
        return r;
    }();
    return record;
}

void exercise(const Predicate& p) {
    const auto& r = fixed_record();
    const bool planned = p.evaluate(r);
    qel::fuzz::require(p.evaluate_unplanned(r) == planned);
    const auto traced = evaluate_with_trace(p, r);
    qel::fuzz::require(traced.result == planned && traced.root.result == planned);
    const auto wire = PredicateWire::from_predicate(p);
    qel::fuzz::require(wire.nodes.size() == p.node_count() && wire.root_idx + 1 == wire.nodes.size());
    // Numbers read from JSON are finite, so the written form reads back whole.
    auto again = PredicateWire::deserialize(wire.to_json());
    qel::fuzz::require(again.has_value());
    auto rebuilt = from_wire(std::move(*again));
    qel::fuzz::require(rebuilt.has_value() && *rebuilt == p);
}

}  // namespace fz_predicate_text

QEL_FUZZ_TARGET(predicate_text) {
    using namespace fz_predicate_text;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qel::zere::folds::read_tag_matcher(text);
    (void)qel::zere::folds::read_group_by(text);
    (void)qel::zere::folds::read_aggregation(text);
    (void)qel::zere::folds::read_capacity_query(text);
    auto wire = PredicateWire::deserialize(text);
    if (!wire) return 0;
    auto p = from_wire(std::move(*wire));
    if (p) exercise(*p);
    return 0;
}

QEL_FUZZ_SEEDS(predicate_text) {
    const auto seed = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    // Hostile shapes, kept small enough for a corpus: sharing that doubles at every node, a chain past
    // the depth bound, nesting past the reader's limit, an index past 32 bits.
    std::string doubling = R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"gpu"}})";
    for (int i = 1; i < 64; ++i) {
        doubling += R"(,{"kind":"and","children":[)" + std::to_string(i - 1) + "," + std::to_string(i - 1) + "]}";
    }
    doubling += R"(],"root_idx":63})";
    std::string chain = R"({"nodes":[["metadata_exists","m"])";
    for (int i = 0; i < 300; ++i) chain += R"(,["not",)" + std::to_string(i) + "]";
    chain += R"(],"root_idx":300})";
    return {
        seed(
            R"({"nodes":[{"kind":"metadata_exists","key":"region"},{"kind":"exists","key":{"axis":"hardware","key":"gpu"}},)"
            R"({"kind":"not","child":1},{"kind":"and","children":[0,2]}],"root_idx":3})"),
        seed(R"({"nodes":[{"kind":"numeric_at_least","key":{"axis":"hardware","key":"memory_gb"},"threshold":32.0},)"
             R"({"kind":"equals","key":{"axis":"hardware","key":"gpu.vendor"},"value":"nvidia"},)"
             R"({"kind":"exists","key":{"axis":"hardware","key":"gpu"}},{"kind":"or","children":[1,2]},)"
             R"({"kind":"semver_at_least","key":{"axis":"software","key":"framework.torch"},"version":"2.1"},)"
             R"({"kind":"metadata_equals","key":"region","value":"eu-west"},)"
             R"({"kind":"string_matches","key":{"axis":"software","key":"os"},"pattern":"windows"},)"
             R"({"kind":"not","child":6},{"kind":"and","children":[0,3,4,5,7]}],"root_idx":8})"),
        seed(
            R"([[["numeric_in_range",["devices","camera"],1,1e3],["semver_compatible",{"axis":{"software":null},"key":"cuda"},"12"],)"
            R"(["string_prefix",["software","os"],"li"],["metadata_matches","region","west"],)"
            R"(["metadata_numeric_at_least","prio",2],["numeric_at_most",["hardware","m"],-1],)"
            R"(["semver_at_most",["software","cuda"],"13.0.0-rc1"],["or",[0,1,2,3,4,5,6]]],7])"),
        seed(
            R"( {"root_idx":1,"x":[{"y":null}],"nodes":[{"key":{"key":"gpu","axis":{"hardware":{}}},"kind":"exists"},{"kind":"and","children":[0,0]}]} )"),
        seed(R"({"nodes":[{"kind":"and","children":[5]},{"kind":"not","child":1}],"root_idx":0})"),
        seed(R"({"nodes":[],"root_idx":0})"),
        seed(doubling),
        seed(chain),
        seed(std::string(200, '[') + std::string(200, ']')),
        seed(R"({"nodes":[["exists",["hardware","gpu"]]],"root_idx":4294967296})"),
        seed(R"({"nodes":[{"kind":"metadata_exists","key":"\ud83d\ude00\u0000"}],"root_idx":0})"),
    };
}
