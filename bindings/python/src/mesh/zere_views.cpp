// Views over the node's capability fold (capability_aggregate, capability_capacity_ranking), the
// synthetic announcements that stage fold entries without real peers (_test_inject_synthetic_peer,
// _test_inject_synthetic_peer_with_tags), the process-wide registry of Python placement filters and
// the node's rendezvous locator. Local and synchronous: nothing is sent, nothing waits.

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/sharded_map.hpp"
#include "crypto/noise.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/index.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/aggregate.hpp"
#include "zere/folds/capacity.hpp"
#include "zere/folds/folds.hpp"
#include "zere/folds/query_documents.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace folds = zere::folds;
namespace cap = zere::capability;

const ArgSpec kAggregateSpec{
    "QelZere.capability_aggregate()", {"matcher_json", "group_by_json", "aggregation_json"}, 3};
const ArgSpec kCapacitySpec{"QelZere.capability_capacity_ranking()", {"query_json", "rtt_map"}, 1};
const ArgSpec kInjectSpec{"QelZere._test_inject_synthetic_peer()", {"node_id"}, 1};
const ArgSpec kInjectTagsSpec{"QelZere._test_inject_synthetic_peer_with_tags()", {"node_id", "tags"}, 2};

template <class T>
T read_or_value_error(Result<T, TextError> r, const char* prefix) {
    if (!r)
        throw pyb::value_error(prefix + r.error().message);
    return std::move(*r);
}

// A regex matcher cannot be compiled: its refusal (naming the pattern) as ValueError.
[[noreturn]] void matcher_refused(const cap::TagMatcherError& e) { throw pyb::value_error(e.message); }

// A placement filter written in Python: a predicate over a candidate node, registered under a text id,
// holding the callable and the node's capability index for as long as any owner holds it.
struct PyPlacementFilter {
    std::string id;
    PyRef predicate;
    std::shared_ptr<folds::CapabilityFold> index;
};

// One registry per process, shared by every QelZere.
ShardedMap<std::string, std::shared_ptr<PyPlacementFilter>>& placement_filters() {
    static auto* registry = new ShardedMap<std::string, std::shared_ptr<PyPlacementFilter>>();
    return *registry;
}

const ArgSpec kRegisterSpec{"QelZere.register_placement_filter()", {"id", "predicate"}, 2};
const ArgSpec kUnregisterSpec{"QelZere.unregister_placement_filter()", {"id"}, 1};
const ArgSpec kHasSpec{"QelZere.has_placement_filter()", {"id"}, 1};

void inject(ZereObject& self, uint64_t node_id, const std::vector<std::string>* tags) {
    const auto& node = live_node(self);
    cap::CapabilityAnnouncement ann;
    ann.node_id = node_id;
    ann.version = 1;
    ann.timestamp_ns = node->clock()->wall_ns();
    ann.ttl_secs = 300;
    if (tags)
        for (const std::string& t : *tags)
            if (auto parsed = cap::Tag::parse(t))
                ann.capabilities.tags.insert(*parsed);
    // The path of a received announcement; unsigned, so its signature check fails.
    (void)ann.verify_signature();
    (void)cap::ingest_announcement(*node->folds()->capability_index, ann);
}

}  // namespace

void add_zere_views_members(ZereClass& cls) {
    cls.def("capability_aggregate", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAggregateSpec, a, k);
        std::optional<std::string> matcher_json =
            convert_arg("matcher_json", [&] { return to_opt_str(args[0]); });
        std::string group_json = convert_arg("group_by_json", [&] { return to_str(args[1]); });
        std::string agg_json = convert_arg("aggregation_json", [&] { return to_str(args[2]); });
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        std::optional<cap::TagMatcher> matcher;
        if (matcher_json)
            matcher = read_or_value_error(folds::read_tag_matcher(*matcher_json), "matcher JSON: ");
        auto group = read_or_value_error(folds::read_group_by(group_json), "group_by JSON: ");
        auto agg = read_or_value_error(folds::read_aggregation(agg_json), "aggregation JSON: ");
        auto rows = folds::aggregate(*node->folds()->capability_index, matcher ? &*matcher : nullptr, group, agg);
        if (!rows)
            matcher_refused(rows.error());
        pyb::list out;
        for (const auto& r : *rows) {
            pyb::dict d;
            d["bucket"] = pyb::str(r.bucket);
            d["value"] = pyb::int_(r.value);
            out.append(d);
        }
        return out;
    }, "capability_aggregate(self, /, matcher_json, group_by_json, aggregation_json)\n--\n\n"
       "Bucket the local capability fold's entries (those `matcher_json` selects; None: all) by\n"
       "`group_by_json` and reduce each bucket by `aggregation_json`: a list of {\"bucket\", \"value\"}\n"
       "sorted by bucket. Reads this node's fold only.");
    cls.def("capability_capacity_ranking", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapacitySpec, a, k);
        std::string query_json = convert_arg("query_json", [&] { return to_str(args[0]); });
        std::optional<pyb::dict> rtt_map;
        if (!is_none(args[1]))
            rtt_map = convert_arg("rtt_map", [&] { return to_dict(args[1]); });
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        auto query = read_or_value_error(folds::read_capacity_query(query_json), "CapacityQuery JSON: ");
        folds::RttLookup rtt;
        if (rtt_map)
            for (auto [key, value] : *rtt_map) {
                uint64_t id = convert_arg("rtt_map", [&] { return to_u64(key); });
                uint32_t ms = convert_arg("rtt_map", [&] { return to_u32(value); });
                rtt[id] = ms;
            }
        auto rows = folds::capacity_ranking(*node->folds()->capability_index, query, rtt.empty() ? nullptr : &rtt);
        if (!rows)
            matcher_refused(rows.error());
        pyb::list out;
        for (const auto& r : *rows) {
            pyb::dict d;
            d["bucket"] = pyb::str(r.bucket);
            d["idle"] = pyb::int_(r.idle);
            d["busy"] = pyb::int_(r.busy);
            d["reserved"] = pyb::int_(r.reserved);
            d["available"] = pyb::int_(r.available);
            d["summed_capacity"] = r.summed_capacity ? pyb::object(pyb::int_(*r.summed_capacity)) : pyb::none();
            out.append(d);
        }
        return out;
    }, "capability_capacity_ranking(self, /, query_json, rtt_map=None)\n--\n\n"
       "Count each bucket's entries of the local capability fold by availability (idle, busy, reserved;\n"
       "faulty entries never count) and rank the buckets by how many are available, most first.\n"
       "`rtt_map` maps node ids to round-trip milliseconds for the query's max_rtt_ms.");
    cls.def("_test_inject_synthetic_peer", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInjectSpec, a, k);
        uint64_t id = convert_arg("node_id", [&] { return to_u64(args[0]); });
        SharedBorrow borrow(self);
        inject(self, id, nullptr);
    }, "_test_inject_synthetic_peer(self, /, node_id)\n--\n\n"
       "Testing aid: index an unsigned capability announcement (no tags, 300 s) for `node_id` as if that\n"
       "peer had announced itself.");
    cls.def("_test_inject_synthetic_peer_with_tags", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInjectTagsSpec, a, k);
        uint64_t id = convert_arg("node_id", [&] { return to_u64(args[0]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[1]); });
        SharedBorrow borrow(self);
        inject(self, id, &tags);
    }, "_test_inject_synthetic_peer_with_tags(self, /, node_id, tags)\n--\n\n"
       "Testing aid: as _test_inject_synthetic_peer, the announcement carrying `tags` (texts that do not\n"
       "parse are dropped; duplicates collapse).");
}

void add_zere_placement_members(ZereClass& cls) {
    cls.def("register_placement_filter", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRegisterSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        SharedBorrow borrow(self);
        if (!PyCallable_Check(args[1].ptr()))
            throw pyb::type_error("predicate must be callable as predicate(candidate: dict) -> bool");
        const auto& node = live_node(self);
        auto filter = std::make_shared<PyPlacementFilter>();
        filter->id = id;
        filter->predicate = PyRef(args[1]);
        filter->index = node->folds()->capability_index;
        bool added = placement_filters().with_entry_locked(id, [&](std::shared_ptr<PyPlacementFilter>* found,
                                                                    auto insert) {
            if (found)
                return false;
            insert(filter);
            return true;
        });
        return added;  // a refused filter goes here, with its reference to the predicate
    }, "register_placement_filter(self, /, id, predicate)\n--\n\n"
       "Register `predicate(candidate: dict) -> bool` under `id` in the process-wide placement-filter\n"
       "registry; it vetoes the candidate nodes it rejects. False when `id` is already registered (the\n"
       "existing filter stays).");
    cls.def("unregister_placement_filter", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kUnregisterSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        SharedBorrow borrow(self);
        return placement_filters().erase(id).has_value();
    }, "unregister_placement_filter(self, /, id)\n--\n\nRemove the filter registered under `id`; True when there "
       "was one.");
    cls.def("has_placement_filter", [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kHasSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        SharedBorrow borrow(self);
        return placement_filters().contains(id);
    }, "has_placement_filter(self, /, id)\n--\n\nTrue when a filter is registered under `id` (in this process).");
    cls.def("rendezvous_string", [](ZereObject& self) {
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        return node->local_addr().to_string() + "|" + hex_encode(node->static_keypair().public_key()) + "|" +
               std::to_string(node->node_id());
    }, "rendezvous_string(self, /)\n--\n\n"
       "The locator an operator writes into an invite and a joining device dials:\n"
       "\"<address>|<Noise static public key, 64 hex digits>|<node id>\".");
}

}  // namespace qel::py
