// Views over the node's capability fold (capability_aggregate, capability_capacity_ranking), the
// synthetic announcements that stage fold entries without real peers (_test_inject_synthetic_peer,
// _test_inject_synthetic_peer_with_tags), the process-wide registry of Python placement filters and
// the node's rendezvous locator. Local and synchronous: nothing is sent, nothing waits.

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>

#include "base/hex.hpp"
#include "base/sharded_map.hpp"
#include "crypto/noise.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/tags.hpp"
#include "zere/folds/aggregate.hpp"
#include "zere/folds/capability_ingest.hpp"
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
    if (!r) throw pyb::value_error(prefix + r.error().message);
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

    // Whether the placement scheduler may use `node_id`: false at once for a node the capability index
    // does not know; else the predicate's answer on the candidate {"node_id", "tags", "metadata"}.
    // Callable from any thread; never raises: a failure vetoes the node and writes one line to the
    // process's standard error.
    bool allows(uint64_t node_id) const;
};

// The pending Python error as "<type name>: <text>", cleared.
std::string take_error_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = "<unknown error>";
    if (type) {
        out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        if (const char* dot = std::strrchr(out.c_str(), '.')) out = std::string(dot + 1);
    }
    if (value) {
        PyObject* text = PyObject_Str(value);
        const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
        out += ": ";
        out += utf8 ? utf8 : "<unprintable>";
        Py_XDECREF(text);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
}

void veto_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool PyPlacementFilter::allows(uint64_t node_id) const {
    std::vector<std::string> tags;
    std::map<std::string, std::string> metadata;
    {
        // Every record the node published: its announcement and any keyed record of its own.
        auto& state = index->state();
        std::shared_lock lock(state.mu);
        auto group = state.groups.find(node_id);
        if (group == state.groups.end()) return false;
        std::set<std::string> seen;
        for (const auto& key : group->second) {
            auto e = state.entries.find(key);
            if (e == state.entries.end()) continue;
            for (const std::string& t : e->second.content.tags)
                if (seen.insert(t).second) tags.push_back(t);
            metadata.insert(e->second.content.metadata.begin(), e->second.content.metadata.end());
        }
    }
    InterpreterEntry entry;
    if (!entry) return false;  // the interpreter is closing: nothing of Python may run
    const std::string node = fmt::format("0x{:x}", node_id);
    const std::string who = "PyPlacementFilter[" + id + "]: ";
    auto set_failed = [&](const std::string& what) {
        veto_line(who + "failed to set " + what + " on candidate dict: " + take_error_text() + "; vetoing " + node);
        return false;
    };
    pyb::object dict = pyb::reinterpret_steal<pyb::object>(PyDict_New());
    if (!dict) return set_failed("node_id");
    pyb::object id_value = pyb::reinterpret_steal<pyb::object>(PyLong_FromUnsignedLongLong(node_id));
    if (!id_value || PyDict_SetItemString(dict.ptr(), "node_id", id_value.ptr()) != 0) return set_failed("node_id");
    pyb::object tag_list = pyb::reinterpret_steal<pyb::object>(PyList_New(0));
    bool tags_ok = static_cast<bool>(tag_list);
    for (size_t i = 0; tags_ok && i < tags.size(); ++i) {
        pyb::object t = pyb::reinterpret_steal<pyb::object>(
            PyUnicode_DecodeUTF8(tags[i].data(), static_cast<Py_ssize_t>(tags[i].size()), "replace"));
        tags_ok = t && PyList_Append(tag_list.ptr(), t.ptr()) == 0;
    }
    if (!tags_ok || PyDict_SetItemString(dict.ptr(), "tags", tag_list.ptr()) != 0) return set_failed("tags");
    pyb::object meta = pyb::reinterpret_steal<pyb::object>(PyDict_New());
    if (!meta) return set_failed("metadata");
    for (const auto& [key, value] : metadata) {  // ascending key order
        pyb::object k = pyb::reinterpret_steal<pyb::object>(
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
        pyb::object v = pyb::reinterpret_steal<pyb::object>(
            PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
        if (!k || !v || PyDict_SetItem(meta.ptr(), k.ptr(), v.ptr()) != 0) return set_failed("metadata key " + key);
    }
    if (PyDict_SetItemString(dict.ptr(), "metadata", meta.ptr()) != 0) return set_failed("metadata");
    pyb::object result = pyb::reinterpret_steal<pyb::object>(PyObject_CallOneArg(predicate.get().ptr(), dict.ptr()));
    if (!result) {
        veto_line(who + "predicate raised for candidate " + node + ": " + take_error_text() + "; vetoing");
        return false;
    }
    if (!PyBool_Check(result.ptr())) {
        veto_line(who + "predicate returned non-bool for candidate " + node +
                  ": TypeError: " + downcast_message(result, "bool") + "; vetoing");
        return false;
    }
    return result.ptr() == Py_True;
}

// One registry per process, shared by every QelZere.
ShardedMap<std::string, std::shared_ptr<PyPlacementFilter>>& placement_filters() {
    static auto* registry = new ShardedMap<std::string, std::shared_ptr<PyPlacementFilter>>();
    return *registry;
}

const ArgSpec kRegisterSpec{"QelZere.register_placement_filter()", {"id", "predicate"}, 2};
const ArgSpec kUnregisterSpec{"QelZere.unregister_placement_filter()", {"id"}, 1};
const ArgSpec kHasSpec{"QelZere.has_placement_filter()", {"id"}, 1};
const ArgSpec kAllowsSpec{"QelZere._test_placement_filter_allows()", {"id", "node_id"}, 2};

void inject(ZereObject& self, uint64_t node_id, const std::vector<std::string>* tags) {
    const auto& node = live_node(self);
    cap::CapabilityAnnouncement ann;
    ann.node_id = node_id;
    ann.version = 1;
    ann.timestamp_ns = node->clock()->wall_ns();
    ann.ttl_secs = 300;
    if (tags)
        for (const std::string& t : *tags)
            if (auto parsed = cap::Tag::parse(t)) ann.capabilities.tags.insert(*parsed);
    // The path of a received announcement; unsigned, so its signature check fails.
    (void)ann.verify_signature();
    (void)cap::ingest_announcement(*node->folds()->capability_index, ann);
}

}  // namespace

void add_zere_views_members(ZereClass& cls) {
    cls.def(
        "capability_aggregate",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAggregateSpec, a, k);
        std::optional<std::string> matcher_json = convert_arg("matcher_json", [&] { return to_opt_str(args[0]); });
        std::string group_json = convert_arg("group_by_json", [&] { return to_str(args[1]); });
        std::string agg_json = convert_arg("aggregation_json", [&] { return to_str(args[2]); });
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        std::optional<cap::TagMatcher> matcher;
        if (matcher_json) matcher = read_or_value_error(folds::read_tag_matcher(*matcher_json), "matcher JSON: ");
        auto group = read_or_value_error(folds::read_group_by(group_json), "group_by JSON: ");
        auto agg = read_or_value_error(folds::read_aggregation(agg_json), "aggregation JSON: ");
        auto rows = folds::aggregate(*node->folds()->capability_index, matcher ? &*matcher : nullptr, group, agg);
        if (!rows) matcher_refused(rows.error());
        pyb::list out;
        for (const auto& r : *rows) {
            pyb::dict d;
            d["bucket"] = pyb::str(r.bucket);
            d["value"] = pyb::int_(r.value);
            out.append(d);
        }
        return out;
        },
        "capability_aggregate(self, /, matcher_json, group_by_json, aggregation_json)\n--\n\n"
        "Bucket the local capability fold's entries (those `matcher_json` selects; None: all) by\n"
        "`group_by_json` and reduce each bucket by `aggregation_json`: a list of {\"bucket\", \"value\"}\n"
        "sorted by bucket. Reads this node's fold only.");
    cls.def(
        "capability_capacity_ranking",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapacitySpec, a, k);
        std::string query_json = convert_arg("query_json", [&] { return to_str(args[0]); });
        std::optional<pyb::dict> rtt_map;
        if (!is_none(args[1])) rtt_map = convert_arg("rtt_map", [&] { return to_dict(args[1]); });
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
        if (!rows) matcher_refused(rows.error());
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
        },
        "capability_capacity_ranking(self, /, query_json, rtt_map=None)\n--\n\n"
        "Count each bucket's entries of the local capability fold by availability (idle, busy, reserved;\n"
        "faulty entries never count) and rank the buckets by how many are available, most first.\n"
        "`rtt_map` maps node ids to round-trip milliseconds for the query's max_rtt_ms.");
    cls.def(
        "_test_inject_synthetic_peer",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInjectSpec, a, k);
        uint64_t id = convert_arg("node_id", [&] { return to_u64(args[0]); });
        SharedBorrow borrow(self);
        inject(self, id, nullptr);
        },
        "_test_inject_synthetic_peer(self, /, node_id)\n--\n\n"
        "Testing aid: index an unsigned capability announcement (no tags, 300 s) for `node_id` as if that\n"
        "peer had announced itself.");
    cls.def(
        "_test_inject_synthetic_peer_with_tags",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInjectTagsSpec, a, k);
        uint64_t id = convert_arg("node_id", [&] { return to_u64(args[0]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[1]); });
        SharedBorrow borrow(self);
        inject(self, id, &tags);
        },
        "_test_inject_synthetic_peer_with_tags(self, /, node_id, tags)\n--\n\n"
        "Testing aid: as _test_inject_synthetic_peer, the announcement carrying `tags` (texts that do not\n"
        "parse are dropped; duplicates collapse).");
}

void add_zere_placement_members(ZereClass& cls) {
    cls.def(
        "register_placement_filter",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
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
        bool added =
            placement_filters().with_entry_locked(id, [&](std::shared_ptr<PyPlacementFilter>* found, auto insert) {
                if (found) return false;
                insert(filter);
                return true;
            });
        return added;  // a refused filter goes here, with its reference to the predicate
        },
        "register_placement_filter(self, /, id, predicate)\n--\n\n"
        "Register `predicate(candidate: dict) -> bool` under `id` in the process-wide placement-filter\n"
        "registry; it vetoes the candidate nodes it rejects. False when `id` is already registered (the\n"
        "existing filter stays).");
    cls.def(
        "unregister_placement_filter",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kUnregisterSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        SharedBorrow borrow(self);
        return placement_filters().erase(id).has_value();
        },
        "unregister_placement_filter(self, /, id)\n--\n\nRemove the filter registered under `id`; True when there "
        "was one.");
    cls.def(
        "has_placement_filter",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kHasSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        SharedBorrow borrow(self);
        return placement_filters().contains(id);
        },
        "has_placement_filter(self, /, id)\n--\n\nTrue when a filter is registered under `id` (in this process).");
    cls.def(
        "_test_placement_filter_allows",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAllowsSpec, a, k);
        std::string id = convert_arg("id", [&] { return to_str(args[0]); });
        uint64_t node_id = convert_arg("node_id", [&] { return to_u64(args[1]); });
        SharedBorrow borrow(self);
        auto filter = placement_filters().get(id);
        if (!filter) throw pyb::key_error("no placement filter registered under " + id);
        // Asked as the scheduler asks, from a thread that does not hold the interpreter lock.
        ReleasedLock released;
        const bool allowed = (*filter)->allows(node_id);
        released.retake();
        return allowed;
        },
        "_test_placement_filter_allows(self, /, id, node_id)\n--\n\n"
        "Testing aid: ask the filter registered under `id` whether `node_id` may be placed on, as the\n"
        "placement scheduler does.");
    cls.def(
        "rendezvous_string",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        return node->local_addr().to_string() + "|" + hex_encode(node->static_keypair().public_key()) + "|" +
               std::to_string(node->node_id());
        },
        "rendezvous_string(self, /)\n--\n\n"
        "The locator an operator writes into an invite and a joining device dials:\n"
        "\"<address>|<Noise static public key, 64 hex digits>|<node id>\".");
}

}  // namespace qel::py
