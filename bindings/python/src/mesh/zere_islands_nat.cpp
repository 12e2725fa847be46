// The island and NAT-traversal members of QelZere: publish_island_topology, match_islands,
// reserve_island, release_island and claim_island (with the one criteria builder), and nat_type,
// reflex_addr, probe_reflex, peer_nat_type, reclassify_nat, traversal_stats, set_reflex_override,
// clear_reflex_override.
//
// Members that reach the network (publishing, reservations, claims, reflex probes, classification
// sweeps) wait on the object's runtime with the interpreter lock released; the others read the node's
// tables and cells under the lock and never wait.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/adapter_error.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/net.hpp"
#include "zere/folds/folds.hpp"
#include "zere/islands/component.hpp"
#include "zere/islands/matching.hpp"
#include "zere/islands/publish.hpp"
#include "zere/node/node.hpp"
#include "zere/traversal/classify.hpp"
#include "zere/traversal/component.hpp"
#include "zere/traversal/reflex.hpp"

namespace qel::py {

namespace isl = zere::islands;
namespace trv = zere::traversal;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

namespace {

// The twelve matching keywords as their callers convert them, in signature order.
struct CriteriaArgs {
    std::vector<std::string> tags_all, tags_any;
    std::vector<std::vector<std::string>> tag_groups_all;
    std::optional<std::string> region;
    std::optional<uint64_t> min_units;
    std::optional<double> max_load;
    std::optional<uint32_t> max_p50_latency_us;
    std::vector<std::string> require_all, require_any;
    std::optional<std::string> selection;
    std::optional<double> load_band_target;
    std::optional<std::string> prefer_capability;
};

// A real number: a float, or an object converting itself to one or to an integer index; a str is
// refused with the interpreter's TypeError.
double to_real(pyb::handle h) {
    double x = PyFloat_AsDouble(h.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
    return x;
}

std::optional<double> to_opt_real(pyb::handle h) {
    if (is_none(h)) return std::nullopt;
    return to_real(h);
}

std::vector<std::vector<std::string>> to_str_groups(pyb::handle h) {
    if (PyUnicode_Check(h.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(h.ptr())) raise_downcast(h, "Sequence");
    std::vector<std::vector<std::string>> out;
    pyb::object it = pyb::reinterpret_steal<pyb::object>(PyObject_GetIter(h.ptr()));
    if (!it) throw pyb::error_already_set();
    while (PyObject* item = PyIter_Next(it.ptr())) {
        pyb::object group = pyb::reinterpret_steal<pyb::object>(item);
        out.push_back(to_str_list(group));
    }
    if (PyErr_Occurred()) throw pyb::error_already_set();
    return out;
}

// Whether the caller gave parameter `i` at all (by position or keyword): the sequence parameters
// default to an empty list only when left out, and refuse an explicit None.
bool given(const ArgSpec& spec, size_t i, const pyb::args& a, const pyb::kwargs& k) {
    return i < a.size() || k.contains(spec.names[i]);
}

std::vector<std::string> opt_list(const ArgSpec& spec, const Args& args, size_t i, const pyb::args& a,
                                  const pyb::kwargs& k) {
    if (!given(spec, i, a, k)) return {};
    return convert_arg(spec.names[i], [&] { return to_str_list(args[i]); });
}

// Converts the twelve keywords in signature order, each failure with its note; with `until`, the
// second parameter is until_unix_us (claim_island's signature) and is converted in its place.
CriteriaArgs convert_criteria(const ArgSpec& spec, const Args& args, const pyb::args& a, const pyb::kwargs& k,
                              uint64_t* until = nullptr) {
    CriteriaArgs c;
    size_t i = 0;
    c.tags_all = convert_arg(spec.names[i], [&] { return to_str_list(args[i]); });
    ++i;
    if (until) {
        *until = convert_arg(spec.names[i], [&] { return to_u64(args[i]); });
        ++i;
    }
    c.tags_any = opt_list(spec, args, i++, a, k);
    if (given(spec, i, a, k)) c.tag_groups_all = convert_arg(spec.names[i], [&] { return to_str_groups(args[i]); });
    ++i;
    c.region = convert_arg(spec.names[i], [&] { return to_opt_str(args[i]); });
    ++i;
    c.min_units = convert_arg(spec.names[i], [&] { return to_opt_u64(args[i]); });
    ++i;
    c.max_load = convert_arg(spec.names[i], [&] { return to_opt_real(args[i]); });
    ++i;
    c.max_p50_latency_us = convert_arg(spec.names[i], [&]() -> std::optional<uint32_t> {
        if (is_none(args[i])) return std::nullopt;
        return to_u32(args[i]);
    });
    ++i;
    c.require_all = opt_list(spec, args, i++, a, k);
    c.require_any = opt_list(spec, args, i++, a, k);
    c.selection = convert_arg(spec.names[i], [&] { return to_opt_str(args[i]); });
    ++i;
    c.load_band_target = convert_arg(spec.names[i], [&] { return to_opt_real(args[i]); });
    ++i;
    c.prefer_capability = convert_arg(spec.names[i], [&] { return to_opt_str(args[i]); });
    return c;
}

// The one builder of island criteria: ValueError "unknown selection policy \"...\"" for a word outside
// the four; the band target counts only for load_band (else, or when not given, the criteria's
// default stays); floats narrowed to 32 bits.
isl::IslandCriteria build_island_criteria(CriteriaArgs c) {
    isl::IslandCriteria out;
    if (c.selection) {
        auto sel = isl::parse_island_selection(*c.selection);
        if (!sel) throw pyb::value_error("unknown selection policy " + quoted_literal(*c.selection));
        out.selection = *sel;
        if (*sel == isl::IslandSelection::LoadBand && c.load_band_target)
            out.load_band_target = static_cast<float>(*c.load_band_target);
    }
    out.tags_all = std::move(c.tags_all);
    out.tags_any = std::move(c.tags_any);
    out.tag_groups_all = std::move(c.tag_groups_all);
    out.region = std::move(c.region);
    out.min_units = c.min_units.value_or(0);
    if (c.max_load) out.max_load = static_cast<float>(*c.max_load);
    out.max_p50_latency_us = c.max_p50_latency_us;
    out.require_all = std::move(c.require_all);
    out.require_any = std::move(c.require_any);
    out.prefer_capability = std::move(c.prefer_capability);
    return out;
}

[[noreturn]] void raise_island_error(const AdapterError& e) { throw std::runtime_error("gang: " + e.to_string()); }

rt::Task<Result<std::optional<uint64_t>, AdapterError>> claim_task(NodePtr node, isl::IslandCriteria criteria,
                                                                   uint64_t until) {
    auto ctx = isl::IslandContext::from_node(*node);
    auto r = co_await isl::claim_island(std::move(ctx), std::move(criteria), until);
    co_return r;
}

rt::Task<Result<isl::ReservationOutcome, AdapterError>> reserve_task(NodePtr node, uint64_t island, uint64_t until) {
    auto ctx = isl::IslandContext::from_node(*node);
    auto r = co_await isl::reserve_island(std::move(ctx), island, until);
    co_return r;
}

rt::Task<Result<isl::ReservationOutcome, AdapterError>> release_task(NodePtr node, uint64_t island) {
    auto ctx = isl::IslandContext::from_node(*node);
    auto r = co_await isl::release_island(std::move(ctx), island);
    co_return r;
}

rt::Task<Result<uint64_t, AdapterError>> publish_task(NodePtr node, zere::folds::IslandTopology island) {
    auto ctx = isl::IslandContext::from_node(*node);
    auto r = co_await isl::publish_island_topology(std::move(ctx), std::move(island));
    co_return r;
}

rt::Task<Result<zere::node::SocketAddr, trv::TraversalError>> probe_task(NodePtr node, uint64_t peer) {
    auto layer = node->traversal();
    auto r = co_await trv::probe_reflex(std::move(layer), peer);
    co_return r;
}

rt::Task<void> reclassify_task(NodePtr node) {
    auto layer = node->traversal();
    co_await trv::reclassify_nat(std::move(layer));
}

const std::vector<const char*> kCriteriaNames = {"tags_all",    "tags_any",  "tag_groups_all",     "region",
                                                 "min_units",   "max_load",  "max_p50_latency_us", "require_all",
                                                 "require_any", "selection", "load_band_target",   "prefer_capability"};

ArgSpec criteria_spec(const char* display, bool with_until) {
    ArgSpec spec{display, {}, with_until ? 2u : 1u};
    spec.names.push_back("tags_all");
    if (with_until) spec.names.push_back("until_unix_us");
    spec.names.insert(spec.names.end(), kCriteriaNames.begin() + 1, kCriteriaNames.end());
    return spec;
}

const ArgSpec kMatchSpec = criteria_spec("QelZere.match_islands()", false);
const ArgSpec kClaimSpec = criteria_spec("QelZere.claim_island()", true);
const ArgSpec kPublishSpec{
    "QelZere.publish_island_topology()", {"id", "units", "capabilities", "load", "p50_latency_us"}, 5};
const ArgSpec kReserveSpec{"QelZere.reserve_island()", {"island", "until_unix_us"}, 2};
const ArgSpec kReleaseSpec{"QelZere.release_island()", {"island"}, 1};
const ArgSpec kProbeSpec{"QelZere.probe_reflex()", {"peer_node_id"}, 1};
const ArgSpec kPeerNatSpec{"QelZere.peer_nat_type()", {"peer_node_id"}, 1};
const ArgSpec kOverrideSpec{"QelZere.set_reflex_override()", {"external"}, 1};

constexpr const char* kCriteriaSignature =
    "tags_any=..., tag_groups_all=..., region=None, min_units=None, max_load=None, max_p50_latency_us=None, "
    "require_all=..., require_any=..., selection=None, load_band_target=None, prefer_capability=None";

// A docstring made at registration, kept for the life of the process as the class is.
const char* kept(std::string text) {
    static auto* texts = new std::vector<std::unique_ptr<std::string>>();
    texts->push_back(std::make_unique<std::string>(std::move(text)));
    return texts->back()->c_str();
}

pyb::dict traversal_stats_dict(const zere::traversal::TraversalStats& s) {
    const uint64_t attempted = s.punches_attempted.load();
    const uint64_t succeeded = s.punches_succeeded.load();
    pyb::dict d;
    d["punches_attempted"] = attempted;
    d["punches_succeeded"] = succeeded;
    // Derived at read time: it can fall while a punch is in flight, and never goes below 0.
    d["punches_failed"] = attempted >= succeeded ? attempted - succeeded : 0;
    d["relay_fallbacks"] = s.relay_fallbacks.load();
    d["punch_timeouts"] = s.punch_timeouts.load();
    d["punch_rejections"] = s.punch_rejections.load();
    d["rendezvous_no_relay"] = s.rendezvous_no_relay.load();
    d["upgrades_attempted"] = s.upgrades_attempted.load();
    d["upgrades_succeeded"] = s.upgrades_succeeded.load();
    d["upgrades_deferred_busy"] = s.upgrades_deferred_busy.load();
    d["port_mapping_active"] = s.port_mapping_active.load();
    auto external = s.port_mapping_external.load();
    d["port_mapping_external"] = external ? pyb::object(pyb::str(external->to_string())) : pyb::object(pyb::none());
    d["port_mapping_renewals"] = s.port_mapping_renewals.load();
    return d;
}

}  // namespace

void add_zere_islands_nat_members(ZereClass& cls) {
    // ---- islands ---------------------------------------------------------------------------------
    cls.def(
        "publish_island_topology",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPublishSpec, a, k);
        SharedBorrow borrow(self);
        zere::folds::IslandTopology island;
        island.id = convert_arg("id", [&] { return to_u64(args[0]); });
        island.units = convert_arg("units", [&] { return to_u32_list(args[1]); });
        island.capabilities = convert_arg("capabilities", [&] { return to_str_list(args[2]); });
        const double load = convert_arg("load", [&] { return to_real(args[3]); });
        island.p50_latency_us = convert_arg("p50_latency_us", [&] { return to_u32(args[4]); });
        NodePtr node = live_node(self);
        std::sort(island.units.begin(), island.units.end());
        island.units.erase(std::unique(island.units.begin(), island.units.end()), island.units.end());
        island.load = static_cast<float>(load);
        auto r = wait_on(self, publish_task(std::move(node), std::move(island)));
        if (!r) raise_island_error(r.error());
        return *r;
        },
        "publish_island_topology(self, /, id, units, capabilities, load, p50_latency_us)\n--\n\n"
        "Publish this node's island-topology record (host forced to this node), index it locally so this\n"
        "node's own scheduler sees it at once, then broadcast it; returns the number of peers reached.\n"
        "`capabilities` are resident tags such as \"model:<hex>\".");
    cls.def(
        "match_islands",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kMatchSpec, a, k);
        SharedBorrow borrow(self);
        CriteriaArgs c = convert_criteria(kMatchSpec, args, a, k);
        const NodePtr& node = live_node(self);
        isl::IslandCriteria criteria = build_island_criteria(std::move(c));
        const auto& folds = node->folds();
        auto ids = isl::match_islands(*folds->capability_index, *folds->topology_fold, *node->islands()->excluded_hosts,
                                      criteria);
        pyb::list out(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) out[i] = pyb::int_(ids[i]);
        return out;
        },
        kept(fmt::format("match_islands(self, /, tags_all, {})\n--\n\n"
                         "Match islands against the criteria over this node's tables, read-only and without a claim,\n"
                         "best island first. The tags_* arguments filter the hosts' capabilities, the require_*\n"
                         "arguments the island's resident capabilities.",
                         kCriteriaSignature)));
    cls.def(
        "reserve_island",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kReserveSpec, a, k);
        SharedBorrow borrow(self);
        const uint64_t island = convert_arg("island", [&] { return to_u64(args[0]); });
        const uint64_t until = convert_arg("until_unix_us", [&] { return to_u64(args[1]); });
        NodePtr node = live_node(self);
        auto r = wait_on(self, reserve_task(std::move(node), island, until));
        if (!r) raise_island_error(r.error());
        return std::string(isl::to_string(*r));
        },
        "reserve_island(self, /, island, until_unix_us)\n--\n\n"
        "Reserve `island` until `until_unix_us` (wall-clock microseconds); returns \"won\" or \"lost\".");
    cls.def(
        "release_island",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kReleaseSpec, a, k);
        SharedBorrow borrow(self);
        const uint64_t island = convert_arg("island", [&] { return to_u64(args[0]); });
        NodePtr node = live_node(self);
        auto r = wait_on(self, release_task(std::move(node), island));
        if (!r) raise_island_error(r.error());
        return std::string(isl::to_string(*r));
        },
        "release_island(self, /, island)\n--\n\n"
        "Release an island this node holds; returns \"won\" or \"lost\" (\"lost\" when this node was not the holder).");
    cls.def(
        "claim_island",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kClaimSpec, a, k);
        SharedBorrow borrow(self);
        uint64_t until = 0;
        CriteriaArgs c = convert_criteria(kClaimSpec, args, a, k, &until);
        NodePtr node = live_node(self);
        isl::IslandCriteria criteria = build_island_criteria(std::move(c));
        auto r = wait_on(self, claim_task(std::move(node), std::move(criteria), until));
        if (!r) raise_island_error(r.error());
        return *r ? pyb::object(pyb::int_(**r)) : pyb::object(pyb::none());
        },
        kept(fmt::format("claim_island(self, /, tags_all, until_unix_us, {})\n--\n\n"
                         "Match and reserve the first available island in one call; returns its id, or None when\n"
                         "nothing matched or every match was contended.",
                         kCriteriaSignature)));

    // ---- NAT traversal -----------------------------------------------------------------------------
    cls.def(
        "nat_type",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        const NodePtr& node = live_node(self);
        return std::string(zere::traversal::nat_class_name(node->traversal()->nat_class->load()));
        },
        "nat_type(self, /)\n--\n\n"
        "This node's NAT classification: \"open\", \"cone\", \"symmetric\" or \"unknown\" (not classified yet).");
    cls.def(
        "reflex_addr",
        [](ZereObject& self) -> pyb::object {
            SharedBorrow borrow(self);
            const NodePtr& node = live_node(self);
            auto addr = node->traversal()->reflex_addr->load();
            if (!addr) return pyb::none();
            return pyb::str(addr->to_string());
        },
        "reflex_addr(self, /)\n--\n\n"
        "The public address and port at which a peer saw this node (\"ip:port\"), or None.");
    cls.def(
        "probe_reflex",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kProbeSpec, a, k);
        SharedBorrow borrow(self);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        NodePtr node = live_node(self);
        auto r = wait_on(self, probe_task(std::move(node), peer));
        if (!r) traversal_error_to_pyerr(r.error());
        return r->to_string();
        },
        "probe_reflex(self, /, peer_node_id)\n--\n\n"
        "Ask a connected peer from where it sees this node; returns that address (\"ip:port\").");
    cls.def(
        "peer_nat_type",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPeerNatSpec, a, k);
        SharedBorrow borrow(self);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        const NodePtr& node = live_node(self);
        return std::string(trv::nat_type_text(node->traversal()->peer_nat_type(peer)));
        },
        "peer_nat_type(self, /, peer_node_id)\n--\n\n"
        "The NAT class a peer announced (\"unknown\" when it announced none).");
    cls.def(
        "reclassify_nat",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        NodePtr node = live_node(self);
        wait_on(self, reclassify_task(std::move(node)));
        },
        "reclassify_nat(self, /)\n--\n\n"
        "Run one NAT classification sweep now (nothing with fewer than two connected peers).");
    cls.def(
        "traversal_stats",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        const NodePtr& node = live_node(self);
        return traversal_stats_dict(*node->traversal()->traversal_stats);
        },
        "traversal_stats(self, /)\n--\n\n"
        "The node's cumulative NAT-traversal counters. A connect_direct that punched through raises\n"
        "punches_succeeded; one that fell back to the relay raises relay_fallbacks.");
    cls.def(
        "set_reflex_override",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kOverrideSpec, a, k);
        SharedBorrow borrow(self);
        const std::string external = convert_arg("external", [&] { return to_str(args[0]); });
        const NodePtr& node = live_node(self);
        auto addr = platform::SocketAddr::parse(external);
        if (!addr) throw pyb::value_error("invalid reflex override: " + addr.error().message);
        trv::set_reflex_override(*node->traversal(), *addr);
        },
        "set_reflex_override(self, /, external)\n--\n\n"
        "Pin this node's reflexive address: nat_type() reads \"open\" and reflex_addr() this address at once,\n"
        "and classification sweeps are skipped until the override is cleared.");
    cls.def(
        "clear_reflex_override",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        const NodePtr& node = live_node(self);
        trv::clear_reflex_override(*node->traversal());
        },
        "clear_reflex_override(self, /)\n--\n\n"
        "Remove the pinned reflexive address: reflex_addr() is None at once and the classifier resumes.");
}

}  // namespace qel::py
