// AdminCommands and AsyncAdminCommands: the nine admin commands of a Deck client, read alike and
// committed through the client's core, the blocking ones waiting on its runtime, the awaitable ones
// on the awaitable runtime. Each returns the chain-commit dict once ZereOS has decided the command,
// or raises its refusal.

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

pyb::object commit_wait(const AdminCommandsObject& self, rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
    return wait_result(self.guard, std::move(task), kRaiseDeck, commit_object, "AdminCommands");
}

// The one-node commands: the core member that commits each.
using NodeCommand = rt::Task<Result<deck::ChainCommit, deck::DeckError>> (deck::DeckClient::*)(uint64_t) const;
struct NodeCommandEntry {
    const char* name;
    NodeCommand member;
    const char* doc;    // what the command does, after its signature
    const char* event;  // for a command ZereOS does not act on yet: its admin event, whose failure the node records
};
const NodeCommandEntry kNodeCommands[] = {
    {"exit_maintenance", &deck::DeckClient::exit_maintenance,
     "Take a node out of maintenance: every runtime marks the node as leaving it, and the node itself, when\n"
     "in maintenance or after a failed drain, starts exiting it.",
     nullptr},
    {"cordon", &deck::DeckClient::cordon, "Cordon a node.", "Cordon"},
    {"uncordon", &deck::DeckClient::uncordon, "Uncordon a node.", "Uncordon"},
    {"invalidate_placement", &deck::DeckClient::invalidate_placement, "Invalidate a node's placement.",
     "InvalidatePlacement"},
    {"restart_all_daemons", &deck::DeckClient::restart_all_daemons, "Restart every daemon of a node.",
     "RestartAllDaemons"},
    {"clear_avoid_list", &deck::DeckClient::clear_avoid_list,
     "Empty the placement avoid list: every runtime that applies the event clears its whole list, whichever\n"
     "node is named.",
     nullptr},
};

// The docstring of a command that commits its admin event and no more: what the named node records.
std::string no_effect_doc(const char* summary, const char* event) {
    return fmt::format(
        "{}\n\nCommits the {} admin event (audit chain, commit dict) and no more: ZereOS does not act on it yet, and "
        "the\nnode it names records the failure \"{} has no effect on this node\" (listed under `recent_failures` in "
        "`status()`).",
        summary, event, event);
}

// ---- the admin commands, blocking and awaitable ---------------------------------------------------

// The argument table of one command, its refusals naming "<owner>.<name>()"; kept for the module's life.
ArgSpec admin_spec(const char* owner, const char* name, std::vector<const char*> params, size_t required) {
    static std::deque<std::string> displays;
    displays.push_back(fmt::format("{}.{}()", owner, name));
    return ArgSpec{displays.back().c_str(), std::move(params), required};
}

// What a command's docstring says after its signature, where it says more than that.
struct AdminDocs {
    const char* drain = "";
    const char* enter_maintenance = "";
};

const AdminDocs kAdminDocs{
    "Drain a node for at most `drain_for_ms` milliseconds.\n\nCommits the Drain admin event (audit chain, commit dict) "
    "and no more: ZereOS does not act on it yet, and the\nnode it names records the failure \"Drain has no effect on "
    "this node\" (listed under `recent_failures` in `status()`).\nTo drain a node's daemons, use `enter_maintenance`.",
    "Put a node into maintenance mode: its daemons receive a DrainStart control event and the node drains\n"
    "them; None uses ZereOS's default deadline, an int gives an explicit one in milliseconds."};

// The nine admin commands on `cls`, AdminCommands or its awaitable twin: both read their arguments
// alike and hand the core's commit to `finish`, which waits for it or returns its awaitable.
template <class Obj, class Finish>
void define_admin_commands(pyb::class_<Obj>& cls, const char* owner, AdminDocs docs, Finish finish) {
    const ArgSpec drain = admin_spec(owner, "drain", {"node", "drain_for_ms"}, 2);
    cls.def(
        "drain",
        [drain, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(drain, a, k);
        const uint64_t node = u64_arg(args[0], "node");
        const uint64_t ms = u64_arg(args[1], "drain_for_ms");
        return finish(self, self.core->drain(node, ms));
        },
        pyb::doc((std::string("drain(self, /, node, drain_for_ms)\n--\n\n") + docs.drain).c_str()));
    const ArgSpec enter = admin_spec(owner, "enter_maintenance", {"node", "drain_for_ms"}, 1);
    cls.def(
        "enter_maintenance",
        [enter, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(enter, a, k);
        const uint64_t node = u64_arg(args[0], "node");
        std::optional<uint64_t> ms =
            opt_arg<uint64_t>("drain_for_ms", args[1], [](pyb::handle h) { return to_u64(h); });
        return finish(self, self.core->enter_maintenance(node, ms));
        },
        pyb::doc((std::string("enter_maintenance(self, /, node, drain_for_ms=None)\n--\n\n") + docs.enter_maintenance)
                     .c_str()));
    for (const auto& e : kNodeCommands) {
        const ArgSpec spec = admin_spec(owner, e.name, {"node"}, 1);
        const NodeCommand member = e.member;
        cls.def(
            e.name,
            [spec, member, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
            Args args = match_args(spec, a, k);
            const uint64_t node = u64_arg(args[0], "node");
            return finish(self, ((*self.core).*member)(node));
            },
            pyb::doc(
                (std::string(e.name) + "(self, /, node)\n--\n\n" + (e.event ? no_effect_doc(e.doc, e.event) : e.doc))
                    .c_str()));
    }
    const ArgSpec drop = admin_spec(owner, "drop_replicas", {"node", "chains"}, 2);
    cls.def(
        "drop_replicas",
        [drop, finish](const Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(drop, a, k);
        const uint64_t node = u64_arg(args[0], "node");
        std::vector<uint64_t> chains = convert_arg(
            "chains", [&] { return convert_items<uint64_t>(args[1], [](pyb::handle h) { return to_u64(h); }); });
        return finish(self, self.core->drop_replicas(node, std::move(chains)));
        },
        "drop_replicas(self, /, node, chains)\n--\n\nTell a node to stop holding its replicas of `chains` (chain ids): "
        "the named node marks\neach chain as not held, and its reconcile drops the replicas.");
}

void define_admin(pyb::module_& m) {
    pyb::class_<AdminCommandsObject> admin(
        m, "AdminCommands",
        "The typed admin-event surface, one method per admin event; each returns a chain-commit dict\n"
        "{commit_id, operator_id, event_kind, committed_at_ms} for audit correlation, once ZereOS has\n"
        "applied the event; a refusal (\"not_authorized\", \"freeze_in_effect\", \"replayed\", ...) raises\n"
        "DeckSdkError with its kind. A client with an `operator_registry` signs its commands with its\n"
        "operator key; without one they go unsigned (audited as unverified, refused under an\n"
        "`operator_policy`).",
        pyb::is_final());
    define_admin_commands(
        admin, "AdminCommands", kAdminDocs,
        [](const AdminCommandsObject& self, rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
        return commit_wait(self, std::move(task));
        });
}

pyb::object commit_awaitable(rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
    return await_result(std::move(task), kRaiseDeck, commit_object);
}

void define_async_admin(pyb::module_& m) {
    pyb::class_<AsyncAdminCommandsObject> aa(
        m, "AsyncAdminCommands",
        "The awaitable admin-event surface: each method commits one admin event and returns an awaitable\n"
        "resolving to the same chain-commit dict as AdminCommands.\n\n"
        "An awaitable cancelled once its event was queued does not take it back: the loop still decides it\n"
        "(applies or refuses it). The caller finds out from the audit (DeckClient.audit(), status()[\"admin_audit\"]) "
        "and from the next\n"
        "commit id, which skips the one the cancelled command took.",
        pyb::is_final());
    define_admin_commands(
        aa, "AsyncAdminCommands", kAdminDocs,
        [](const AsyncAdminCommandsObject&, rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
        return commit_awaitable(std::move(task));
        });
    aa.def(
        "_admin_helper", [](const AsyncAdminCommandsObject&) {}, "_admin_helper(self, /)\n--\n\n");
}

}  // namespace qel::py::deck_faces
