// Emergency (ICE) proposals from Python: IceCommands and its proposals, simulated once and committed
// once with the operators' signatures, OperatorIdentity.sign_proposal, and the awaitable twins.

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "boundary/bridge.hpp"
#include "boundary/core_cell.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "boundary/watch_iter.hpp"
#include "deck/audit_query.hpp"
#include "deck/client.hpp"
#include "deck/deck.hpp"
#include "deck/ice.hpp"
#include "deck/objects.hpp"
#include "deck/ring_tail.hpp"
#include "deck/streams.hpp"
#include "mesh/zere_frame.hpp"
#include "zereos/runtime.hpp"
#include "zereos/zereos.hpp"

namespace qel::py::deck_faces {

// ---- ICE -------------------------------------------------------------------------------------------

std::unique_ptr<IceProposalObject> proposal_of(const IceCommandsObject& self, deck::IceProposal p) {
    auto obj = std::make_unique<IceProposalObject>();
    obj->core = self.core;
    obj->guard = self.guard;
    obj->issued_at_ms = p.issued_at_ms();
    obj->proposal.emplace(std::move(p));
    return obj;
}

// The `scope` dict of flush_avoid_lists: kind "global", "local" with node, or "on_peer" with peer.
std::pair<zo::admin::FlushAvoidLists::Scope, uint64_t> parse_avoid_scope(const pyb::object& v) {
    using Scope = zo::admin::FlushAvoidLists::Scope;
    if (!PyDict_Check(v.ptr())) convert_arg("scope", [&] { raise_downcast(v, "PyDict"); });
    auto item = [&](const char* key) -> PyObject* {
        PyObject* x = PyDict_GetItemWithError(v.ptr(), pyb::str(key).ptr());
        if (!x && PyErr_Occurred()) throw pyb::error_already_set();
        return x;
    };
    PyObject* kind = item("kind");
    if (!kind) deck_sdk_error("invalid_avoid_scope", "scope dict missing required key 'kind'");
    std::string text;
    try {
        text = to_str(kind);
    } catch (...) {
        deck_sdk_error("invalid_avoid_scope", "scope.kind must be string: " + field_error_text());
    }
    auto number = [&](const char* key, const char* missing) {
        PyObject* x = item(key);
        if (!x) deck_sdk_error("invalid_avoid_scope", missing);
        try {
            return to_u64(x);
        } catch (...) {
            deck_sdk_error("invalid_avoid_scope", std::string(key) + " must be int: " + field_error_text());
        }
    };
    if (text == "global" || text == "Global") return {Scope::Global, 0};
    if (text == "local" || text == "Local") return {Scope::Local, number("node", "scope 'local' requires 'node' int")};
    if (text == "on_peer" || text == "OnPeer")
        return {Scope::OnPeer, number("peer", "scope 'on_peer' requires 'peer' int")};
    deck_sdk_error("invalid_avoid_scope",
                   "scope.kind must be 'global' | 'local' | 'on_peer'; got " + quoted_escaped(text));
}

pyb::dict signature_dict_of(const zo::OperatorSignature& s) {
    pyb::dict d;
    d["operator_id"] = pyb::int_(s.operator_id);
    d["signature"] = pyb::bytes(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
    return d;
}

const ArgSpec kCommitSpec{"SimulatedIceProposal.commit()", {"signatures"}, 1};
const ArgSpec kSignProposalSpec{"OperatorIdentity.sign_proposal()", {"proposal"}, 1};

// ---- awaitable ICE husks -------------------------------------------------------------------------

std::unique_ptr<AsyncIceProposalObject> proposal_of(const AsyncIceCommandsObject& self, deck::IceProposal p) {
    const uint64_t issued = p.issued_at_ms();
    auto obj = std::make_unique<AsyncIceProposalObject>(std::move(p));
    obj->core = self.core;
    obj->guard = self.guard;
    obj->issued_at_ms = issued;
    return obj;
}

rt::Task<Result<deck::SimulatedIceProposal, deck::DeckError>> simulate_on(std::shared_ptr<deck::DeckClient> core,
                                                                          deck::IceProposal p) {
    co_return p.simulate(*core);
}

// The commit is taken here, on the caller's thread: an awaitable cancelled before the runtime ran it
// still leaves an outcome to read (not committed).
rt::Task<Result<deck::ChainCommit, deck::DeckError>> commit_on(std::shared_ptr<deck::SimulatedIceProposal> sim,
                                                               std::vector<zo::OperatorSignature> sigs) {
    return sim->commit(std::move(sigs));
}

// The `signatures` argument of commit: a sequence of dicts (TypeError otherwise), each parsed into an
// operator signature (DeckSdkError invalid_signature at the first bad one).
std::vector<zo::OperatorSignature> signatures_arg(const pyb::object& v) {
    std::vector<pyb::dict> dicts = convert_arg(
        "signatures", [&] { return convert_items<pyb::dict>(v, [](pyb::handle h) { return to_dict(h); }); });
    std::vector<zo::OperatorSignature> sigs;
    sigs.reserve(dicts.size());
    for (const auto& d : dicts) sigs.push_back(operator_signature_of(d));
    return sigs;
}

// The seven ICE factories of IceCommands and AsyncIceCommands: the same arguments and conversions, a
// husk of the class's own kind.
template <class Commands>
void define_ice_factories(pyb::class_<Commands>& cls, const std::string& cls_name) {
    struct Factory {
        const char* name;
        std::vector<const char*> params;
        const char* doc;
        std::function<deck::IceProposal(const Args&)> make;
    };
    const std::vector<Factory>
        factories =
            {
                {"freeze_cluster",
                 {"ttl_ms"},
                 "freeze_cluster(self, /, ttl_ms)\n--\n\nPropose freezing the cluster for `ttl_ms`.",
                 [](const Args& a) {
        return deck::IceProposal::freeze_cluster(u64_arg(a[0], "ttl_ms"));
                 }},
                {"thaw_cluster",
                 {},
                 "thaw_cluster(self, /)\n--\n\nPropose ending a freeze.",
                 [](const Args&) {
        return deck::IceProposal::thaw_cluster();
                 }},
        {"flush_avoid_lists",
         {"scope"},
         "flush_avoid_lists(self, /, scope)\n--\n\n"
         "Propose flushing avoid lists; `scope` is {\"kind\": \"global\"}, {\"kind\": \"local\", \"node\": int}\n"
         "or {\"kind\": \"on_peer\", \"peer\": int}.",
         [](const Args& a) {
        auto [scope, node] = parse_avoid_scope(a[0]);
        return deck::IceProposal::flush_avoid_lists(scope, node);
         }},
        {"force_evict_replica",
         {"chain", "victim"},
         "force_evict_replica(self, /, chain, victim)\n--\n\nPropose evicting `victim`'s replica of `chain`.",
         [](const Args& a) {
        const uint64_t chain = u64_arg(a[0], "chain");
        const uint64_t victim = u64_arg(a[1], "victim");
        return deck::IceProposal::force_evict_replica(chain, victim);
         }},
        {"force_restart_daemon",
         {"id", "name"},
         "force_restart_daemon(self, /, id, name)\n--\n\n"
         "Propose restarting a daemon by force; `id` is the daemon's registry-local id and `name` its name.",
         [](const Args& a) {
        const uint64_t id = u64_arg(a[0], "id");
        std::string name = convert_arg("name", [&] { return to_str(a[1]); });
        return deck::IceProposal::force_restart_daemon(id, std::move(name));
         }},
        {"force_cutover",
         {"chain", "target"},
         "force_cutover(self, /, chain, target)\n--\n\nPropose cutting `chain` over to `target`.",
         [](const Args& a) {
        const uint64_t chain = u64_arg(a[0], "chain");
        const uint64_t target = u64_arg(a[1], "target");
        return deck::IceProposal::force_cutover(chain, target);
         }},
        {"kill_migration",
         {"migration"},
         "kill_migration(self, /, migration)\n--\n\nPropose killing a migration.",
         [](const Args& a) { return deck::IceProposal::kill_migration(u64_arg(a[0], "migration")); }},
        };
    for (const auto& f : factories) {
        auto display = std::make_shared<const std::string>(cls_name + "." + f.name + "()");
        auto spec = std::make_shared<const ArgSpec>(ArgSpec{display->c_str(), f.params, f.params.size()});
        cls.def(
            f.name,
            [display, spec, make = f.make](const Commands& self, pyb::args a, pyb::kwargs k) {
            Args args = match_args(*spec, a, k);
            return proposal_of(self, make(args));
            },
            pyb::doc(f.doc));
    }
}

const ArgSpec kAsyncCommitSpec{"AsyncSimulatedIceProposal.commit()", {"signatures"}, 1};

// The reads both simulated husks share: the blast radius, its hash, the commit's outcome and the signing
// payload (refused once the husk is committed). `outcome_doc` is the class's own text for commit_outcome.
template <class Simulated>
void define_simulated_reads(pyb::class_<Simulated>& sp, const char* outcome_doc) {
    sp.def(
        "blast_radius",
        [](const Simulated& self) {
        auto j = self.sim->blast_radius();
        if (!j) deck_sdk_error("blast_serialize_failed", "BlastRadius JSON serialize: " + j.error().message);
        return *j;
        },
        "blast_radius(self, /)\n--\n\nThe pre-execution blast-radius preview as a JSON string: an object with\n"
        "the keys `affected_nodes`, `affected_replicas`, `affected_daemons` (lists), `estimated_drain_delay`\n"
        "({\"secs\", \"nanos\"}), `placement_stability_delta` (a float) and `warnings` (names such as\n"
        "\"ClusterFreezeBlocksOperatorActions\").");
    sp.def(
        "blast_hash",
        [](const Simulated& self) {
        const auto& h = self.sim->blast_hash();
        return pyb::bytes(reinterpret_cast<const char*>(h.data()), h.size());
        },
        "blast_hash(self, /)\n--\n\nThe BLAKE3 digest of the blast radius, which signers cover.");
    sp.def(
        "commit_outcome",
        [](const Simulated& self) -> pyb::object {
            const deck::CommitOutcome::View v = self.sim->outcome();
            switch (v.state) {
                case deck::CommitOutcome::State::Pending:
                case deck::CommitOutcome::State::Queued: return pyb::none();
                case deck::CommitOutcome::State::Committed: return commit_dict(*v.commit);
                case deck::CommitOutcome::State::Refused: deck_sdk_error(v.error->kind, v.error->message);
                case deck::CommitOutcome::State::Dropped: break;
            }
            deck_sdk_error("not_committed", "the commit ended before it was queued; nothing was committed");
        },
        pyb::doc(outcome_doc));
}

template <class Simulated>
pyb::bytes signing_payload_of(const Simulated& self) {
    self.live();
    auto p = self.sim->signing_payload();
    if (!p) deck_sdk_error(p.error().kind, p.error().message);
    return pyb::bytes(reinterpret_cast<const char*>(p->data()), p->size());
}

void define_ice(pyb::module_& m) {
    pyb::class_<IceCommandsObject> ice(m, "IceCommands", "The factory of emergency (ICE) admin proposals.",
                                       pyb::is_final());
    define_ice_factories(ice, "IceCommands");

    pyb::class_<IceProposalObject> ip(m, "IceProposal", "An ICE proposal before simulation.", pyb::is_final());
    ip.def(
        "simulate",
        [](IceProposalObject& self) {
        if (!self.proposal) deck_sdk_error("already_simulated", "IceProposal was already consumed by simulate()");
        deck::IceProposal p = std::move(*self.proposal);
        self.proposal.reset();
        auto r = p.simulate(*self.core);
        if (!r) deck_sdk_error(r.error().kind, r.error().message);
        auto obj = std::make_unique<SimulatedObject>();
        obj->core = self.core;
        obj->guard = self.guard;
        obj->sim = std::make_shared<deck::SimulatedIceProposal>(std::move(*r));
        return obj;
        },
        "simulate(self, /)\n--\n\n"
        "The pre-execution preview against the latest snapshot; it consumes the proposal, and later calls\n"
        "raise DeckSdkError with kind \"already_simulated\".");
    ip.def_property_readonly(
        "issued_at_ms", [](const IceProposalObject& self) { return self.issued_at_ms; },
        "int: when the proposal was made, in ms since the Unix epoch");
    ip.def("__repr__", [](const IceProposalObject& self) {
        return fmt::format("IceProposal(consumed={}, issued_at_ms={})", self.proposal ? "false" : "true",
                           self.issued_at_ms);
    });

    pyb::class_<SimulatedObject> sp(m, "SimulatedIceProposal", "A simulated ICE proposal, ready to commit.",
                                    pyb::is_final());
    define_simulated_reads(
        sp,
        "commit_outcome(self, /)\n--\n\n"
        "What became of this proposal's commit, also after its call was interrupted: None before\n"
        "commit() and until the loop has decided it; the chain-commit dict once the loop applied it;\n"
        "otherwise the DeckSdkError it was refused with (by the Deck or the loop), or kind \"not_committed\"\n"
        "when it ended before it was queued.");
    sp.def(
        "signing_payload", [](const SimulatedObject& self) { return signing_payload_of(self); },
        "signing_payload(self, /)\n--\n\n"
        "The bytes operators sign (the ICE domain tag, issued_at_ms, the blast hash and the action), for\n"
        "signing elsewhere with OperatorIdentity.sign_payload.");
    sp.def(
        "commit",
        [](SimulatedObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCommitSpec, a, k);
        std::vector<zo::OperatorSignature> sigs = signatures_arg(args[0]);
        self.live();
        self.committed = true;  // consumed by a failed commit too
        auto r = blocking_wait(self.guard, self.sim->commit(std::move(sigs)), "SimulatedIceProposal");
        if (!r) deck_sdk_error(r.error().kind, r.error().message);
        return commit_dict(*r);
        },
        "commit(self, /, signatures)\n--\n\n"
        "Commit the proposal with operator signatures, a list of {\"operator_id\": int, \"signature\": bytes};\n"
        "returns the chain-commit dict. It consumes the proposal, on success or failure. Every signature\n"
        "is checked before it counts: against the client's operator registry, or without one against the\n"
        "keys the client knows (its own, and the operator policy of the runtime it is attached to); one\n"
        "that does not verify is refused, and without a registry or a runtime's policy a signature by\n"
        "another operator is refused with \"ICE needs an operator registry to verify signatures\". A\n"
        "proposal older than the runtime's freshness window is refused (\"envelope_expired\"); otherwise the\n"
        "commit waits for ZereOS's verdict and raises its refusal, \"replayed\" for signed bytes already\n"
        "applied among them.");
    sp.def_property_readonly(
        "issued_at_ms", [](const SimulatedObject& self) { return self.sim->issued_at_ms(); },
        "int: when the proposal was made, in ms since the Unix epoch");
    sp.def("__repr__", [](const SimulatedObject& self) {
        return fmt::format("SimulatedIceProposal(committed={}, issued_at_ms={}, affected_nodes={})",
                           self.committed ? "true" : "false", self.sim->issued_at_ms(),
                           self.sim->blast().affected_nodes.size());
    });

    auto identity_cls =
        pyb::reinterpret_borrow<pyb::class_<OperatorIdentityObject>>(pyb::type::of<OperatorIdentityObject>());
    identity_cls.def(
        "sign_proposal",
        [](const OperatorIdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSignProposalSpec, a, k);
        if (!pyb::isinstance<SimulatedObject>(args[0]))
            convert_arg("proposal", [&] { raise_downcast(args[0], "SimulatedIceProposal"); });
        const auto& sim = args[0].cast<const SimulatedObject&>();
        sim.live();
        auto s = sim.sim->sign_proposal(*self.keypair);
        if (!s) deck_sdk_error(s.error().kind, s.error().message);
        return signature_dict_of(*s);
        },
        "sign_proposal(self, /, proposal)\n--\n\n"
        "Sign a simulated proposal: {\"operator_id\": int, \"signature\": bytes}, usable in\n"
        "SimulatedIceProposal.commit([sig, ...]).");
}

void define_async_ice(pyb::module_& m) {
    pyb::class_<AsyncIceCommandsObject> ice(m, "AsyncIceCommands",
                                            "The factory of emergency (ICE) admin proposals for asyncio code: the\n"
                                            "factories return an AsyncIceProposal at once.",
                                            pyb::is_final());
    define_ice_factories(ice, "AsyncIceCommands");

    pyb::class_<AsyncIceProposalObject> ip(m, "AsyncIceProposal", "An ICE proposal before simulation (awaitable twin).",
                                           pyb::is_final());
    ip.def(
        "simulate",
        [](const AsyncIceProposalObject& self) {
        // Consumed here, before the loop is looked up: an awaitable that cannot be made still used it.
        std::optional<deck::IceProposal> p = self.proposal.take();
        if (!p) deck_sdk_error("already_simulated", "AsyncIceProposal was already consumed by simulate()");
        auto core = self.core;
        auto guard = self.guard;
        return await_result(simulate_on(core, std::move(*p)), kRaiseDeck,
                            [core, guard](deck::SimulatedIceProposal& sim) -> pyb::object {
                                auto obj = std::make_unique<AsyncSimulatedObject>();
                                obj->core = core;
                                obj->guard = guard;
                                obj->sim = std::make_shared<deck::SimulatedIceProposal>(std::move(sim));
                                return pyb::cast(std::move(obj));
                            });
        },
        "simulate(self, /)\n--\n\n"
        "An awaitable resolving to an AsyncSimulatedIceProposal; the call consumes the proposal, and later\n"
        "calls raise DeckSdkError with kind \"already_simulated\".");
    ip.def_property_readonly(
        "issued_at_ms", [](const AsyncIceProposalObject& self) { return self.issued_at_ms; },
        "int: when the proposal was made, in ms since the Unix epoch");
    ip.def("__repr__", [](const AsyncIceProposalObject& self) {
        return fmt::format("AsyncIceProposal(consumed={}, issued_at_ms={})",
                           self.proposal.consumed() ? "true" : "false", self.issued_at_ms);
    });

    pyb::class_<AsyncSimulatedObject> sp(
        m, "AsyncSimulatedIceProposal", "A simulated ICE proposal, ready to commit (awaitable twin).", pyb::is_final());
    define_simulated_reads(
        sp,
        "commit_outcome(self, /)\n--\n\n"
        "What became of this proposal's commit, also after its awaitable was cancelled: None before\n"
        "commit() and until the loop has decided it; the chain-commit dict once the loop applied it;\n"
        "otherwise the DeckSdkError it was refused with (by the Deck or the loop), or kind \"not_committed\"\n"
        "when it was cancelled before it was queued.");
    sp.def(
        "signing_payload", [](const AsyncSimulatedObject& self) { return signing_payload_of(self); },
        "signing_payload(self, /)\n--\n\n"
        "The bytes operators sign, for OperatorIdentity.sign_payload (sign_proposal takes only the blocking\n"
        "SimulatedIceProposal).");
    sp.def(
        "commit",
        [](const AsyncSimulatedObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncCommitSpec, a, k);
        // Every signature is parsed before the husk is consumed: a malformed dict leaves it usable.
        std::vector<zo::OperatorSignature> sigs = signatures_arg(args[0]);
        if (!self.committed.set())
            deck_sdk_error("already_committed", "AsyncSimulatedIceProposal was already consumed by commit()");
        return commit_awaitable(commit_on(self.sim, std::move(sigs)));
        },
        "commit(self, /, signatures)\n--\n\n"
        "An awaitable resolving to the chain-commit dict; the call consumes the proposal once its\n"
        "signatures parse, on success or failure of the commit. Signatures are checked as for\n"
        "SimulatedIceProposal.commit.\n\n"
        "A commit cancelled once it was queued is still decided by the loop: commit_outcome() tells\n"
        "what became of it (the chain-commit dict, the loop's refusal, or DeckSdkError \"not_committed\").");
    sp.def_property_readonly(
        "issued_at_ms", [](const AsyncSimulatedObject& self) { return self.sim->issued_at_ms(); },
        "int: when the proposal was made, in ms since the Unix epoch");
    sp.def("__repr__", [](const AsyncSimulatedObject& self) {
        return fmt::format("AsyncSimulatedIceProposal(committed={}, issued_at_ms={}, affected_nodes={})",
                           self.committed.is_set() ? "true" : "false", self.sim->issued_at_ms(),
                           self.sim->blast().affected_nodes.size());
    });
}

}  // namespace qel::py::deck_faces
