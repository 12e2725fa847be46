// The operator's Deck client from Python: DeckClient (standalone over a private ZereOS supervisor of
// its own, or attached to a running ZereOsDaemonSdk) and AdminCommands, its nine admin commands.
// Reads of the published snapshot keep the interpreter lock and never wait; commands and close wait
// on the client's runtime with the interpreter lock released.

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
#include "deck/ring_tail.hpp"
#include "deck/streams.hpp"
#include "mesh/zere_frame.hpp"
#include "zereos/runtime.hpp"
#include "zereos/zereos.hpp"

namespace qel::py {

namespace zo = qel::zereos;

namespace {

// The keypair the core commits with. With an operator registry the client signs its admin commands,
// so the core gets the secret (it never leaves the core); without one they go to ZereOS unsigned, as
// a public-only key makes them.
zere::EntityKeypair committing_key(const zere::EntityKeypair& kp, const deck::DeckClientConfig& config) {
    if (config.registry) return kp;
    return zere::EntityKeypair::public_only(kp.entity_id());
}

rt::Task<Result<zo::ShutdownReport, zo::ShutdownError>> stop_supervisor(std::unique_ptr<zo::ZereOsRuntime> zr) {
    auto job = zo::ZereOsRuntime::shutdown(std::move(zr));
    co_return co_await std::move(job);
}

// A destroyed open standalone client stops its supervisor first. The stop waits for the loop's tasks,
// which may need the interpreter (a dispatcher, a Python daemon), so the lock is let go meanwhile;
// its errors are swallowed.
void stop_in_destructor(std::unique_ptr<zo::ZereOsRuntime> own, const std::shared_ptr<RuntimeGuard>& guard) {
    if (own && guard && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context() &&
        guard->owner().is_current()) {
        ReleasedLock released;
        try {
            auto job = rt::spawn(guard->handle(), stop_supervisor(std::move(own)));
            (void)job.join_blocking();
        } catch (...) {
        }
    }
}

struct DeckClientObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<const zere::EntityKeypair> keypair;
    std::shared_ptr<RuntimeGuard> guard;
    std::unique_ptr<zo::ZereOsRuntime> own;  // standalone only; taken by close
    StateLock lock;

    ~DeckClientObject() {
        stop_in_destructor(std::move(own), guard);
        core.reset();
        release_guard(guard);
    }
};

struct AdminCommandsObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    ~AdminCommandsObject() {
        core.reset();
        release_guard(guard);
    }
};

// The `deck_config` (or `config`) dict: snapshot_poll_interval_ms (100), ice_signature_threshold (1)
// and commit_timeout_ms (10000, how long a commit waits for the loop's verdict).
deck::DeckClientConfig parse_deck_config(const pyb::object& cfg) {
    deck::DeckClientConfig c;
    if (is_none(cfg)) return c;
    static const char* const kKeys[] = {"snapshot_poll_interval_ms", "ice_signature_threshold", "commit_timeout_ms"};
    for (size_t i = 0; i < 3; ++i) {
        PyObject* v = PyDict_GetItemWithError(cfg.ptr(), pyb::str(kKeys[i]).ptr());
        if (!v) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            continue;
        }
        uint64_t value = 0;
        try {
            value = to_u64(v);
        } catch (...) {
            std::string text;
            try {
                throw;
            } catch (pyb::error_already_set& e) {
                text = std::string(pyb::str(e.value()));
                PyErr_Clear();
            } catch (const pyb::builtin_exception& e) {
                text = e.what();
            }
            deck_sdk_error("invalid_config", std::string(kKeys[i]) + " must be int: " + text);
        }
        if (i == 0) {
            // A period of 1 ms or less ticks every millisecond.
            c.snapshot_poll_interval = std::chrono::milliseconds(value <= 1 ? 1 : value);
        } else if (i == 1) {
            c.ice_signature_threshold = static_cast<size_t>(value);
        } else {
            c.commit_timeout = std::min(std::chrono::milliseconds(std::min<uint64_t>(value, INT64_MAX)),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(kFarDeadline));
        }
    }
    // An operator registry makes ICE commits check their signatures against it before queueing.
    PyObject* reg = PyDict_GetItemWithError(cfg.ptr(), pyb::str("operator_registry").ptr());
    if (!reg && PyErr_Occurred()) throw pyb::error_already_set();
    if (reg && !is_none(reg)) {
        c.registry = operator_registry_of(reg);
        if (!c.registry)
            deck_sdk_error("invalid_config", "operator_registry must be an OperatorRegistry: " +
                                                 downcast_message(reg, "OperatorRegistry"));
    }
    return c;
}

// The `meshos_config` key operator_policy (an AdminVerifier): the supervisor's loop then verifies every
// command under it (ICE commits by their signatures and the policy's threshold and windows; the
// client's unsigned admin commands are refused there and audited as such).
void install_operator_policy(zo::ZereOsConfig& config, const pyb::object& cfg) {
    if (is_none(cfg)) return;
    PyObject* v = PyDict_GetItemWithError(cfg.ptr(), pyb::str("operator_policy").ptr());
    if (!v) {
        if (PyErr_Occurred()) throw pyb::error_already_set();
        return;
    }
    if (is_none(v)) return;
    config.operator_policy = operator_policy_of(v);
    if (!config.operator_policy)
        deck_sdk_error("invalid_config",
                       "operator_policy must be an AdminVerifier: " + downcast_message(v, "AdminVerifier"));
}

void dict_or_none(const pyb::object& v, const char* name) {
    if (!is_none(v) && !PyDict_Check(v.ptr())) convert_arg(name, [&] { raise_downcast(v, "PyDict"); });
}

pyb::dict commit_dict(const deck::ChainCommit& c) {
    pyb::dict d;
    d["commit_id"] = pyb::int_(c.commit_id);
    d["operator_id"] = pyb::int_(c.operator_id);
    d["event_kind"] = pyb::str(c.event_kind);
    d["committed_at_ms"] = pyb::int_(c.committed_at_ms);
    return d;
}

pyb::dict summary_dict(const deck::StatusSummary& s) {
    pyb::dict peers;
    peers["healthy"] = pyb::int_(s.peers_healthy);
    peers["degraded"] = pyb::int_(s.peers_degraded);
    peers["unreachable"] = pyb::int_(s.peers_unreachable);
    peers["unknown"] = pyb::int_(s.peers_unknown);
    pyb::dict daemons;
    daemons["running"] = pyb::int_(s.daemons_running);
    daemons["starting"] = pyb::int_(s.daemons_starting);
    daemons["stopping"] = pyb::int_(s.daemons_stopping);
    daemons["stopped"] = pyb::int_(s.daemons_stopped);
    daemons["backing_off"] = pyb::int_(s.daemons_backing_off);
    daemons["crash_looping"] = pyb::int_(s.daemons_crash_looping);
    pyb::dict d;
    d["peers"] = peers;
    d["daemons"] = daemons;
    d["replica_chains"] = pyb::int_(s.replica_chains);
    d["avoid_list_entries"] = pyb::int_(s.avoid_list_entries);
    d["recently_emitted_count"] = pyb::int_(s.recently_emitted_count);
    d["recent_failure_count"] = pyb::int_(s.recent_failure_count);
    d["admin_audit_ring_depth"] = pyb::int_(s.admin_audit_ring_depth);
    d["freeze_remaining_ms"] =
        s.freeze_remaining_ms ? pyb::object(pyb::int_(*s.freeze_remaining_ms)) : pyb::object(pyb::none());
    d["local_maintenance_active"] = pyb::bool_(s.local_maintenance_active);
    return d;
}

const ArgSpec kClientSpec{"DeckClient()", {"operator_seed", "meshos_config", "deck_config"}, 1};
const ArgSpec kFromMeshosSpec{"DeckClient.from_meshos()", {"sdk", "identity", "config"}, 2};

uint64_t u64_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}

std::unique_ptr<DeckClientObject> standalone(const Args& args) {
    if (!PyBytes_Check(args[0].ptr())) convert_arg("operator_seed", [&] { raise_downcast(args[0], "PyBytes"); });
    dict_or_none(args[1], "meshos_config");
    dict_or_none(args[2], "deck_config");
    const auto n = static_cast<size_t>(PyBytes_GET_SIZE(args[0].ptr()));
    if (n != 32) deck_sdk_error("invalid_argument", fmt::format("operator_seed must be exactly 32 bytes; got {}", n));
    std::array<uint8_t, 32> seed;
    std::memcpy(seed.data(), PyBytes_AS_STRING(args[0].ptr()), 32);
    struct Wipe {
        std::array<uint8_t, 32>& s;
        ~Wipe() {
            volatile uint8_t* p = s.data();
            for (size_t i = 0; i < s.size(); ++i) p[i] = 0;  // the seed is key material
        }
    } wipe{seed};
    auto keypair = std::make_shared<const zere::EntityKeypair>(zere::EntityKeypair::from_seed(seed));
    zo::ZereOsConfig config = meshos_config_of(args[1]);
    install_operator_policy(config, args[1]);
    deck::DeckClientConfig deck_config = parse_deck_config(args[2]);
    std::shared_ptr<RuntimeGuard> guard;
    try {
        guard = RuntimeGuard::create();
    } catch (const std::exception& e) {
        deck_sdk_error("runtime_start_failed", std::string("the Deck runtime could not be built: ") + e.what());
    }
    auto started =
        zo::ZereOsRuntime::start(guard->handle(), std::move(config), std::make_shared<zo::LoggingDispatcher>());
    if (!started) {
        release_guard(guard);
        raise_meshos_sdk_error(started.error().kind, started.error().message);
    }
    auto obj = std::make_unique<DeckClientObject>();
    obj->core = std::make_shared<deck::DeckClient>(
        deck::DeckClient::attach(**started, committing_key(*keypair, deck_config), std::move(deck_config)));
    obj->keypair = std::move(keypair);
    obj->guard = std::move(guard);
    obj->own = std::move(*started);
    return obj;
}

std::unique_ptr<DeckClientObject> attached(const Args& args) {
    pyb::handle sdk_type = pyb::module_::import("qel._qel").attr("ZereOsDaemonSdk");
    if (!PyObject_IsInstance(args[0].ptr(), sdk_type.ptr()))
        convert_arg("sdk", [&] { raise_downcast(args[0], "ZereOsDaemonSdk"); });
    if (!pyb::isinstance<OperatorIdentityObject>(args[1]))
        convert_arg("identity", [&] { raise_downcast(args[1], "OperatorIdentity"); });
    auto keypair = args[1].cast<const OperatorIdentityObject&>().keypair;
    dict_or_none(args[2], "config");
    deck::DeckClientConfig deck_config = parse_deck_config(args[2]);
    auto obj = std::make_unique<DeckClientObject>();
    SdkAttach r = with_zereos_sdk(args[0], [&](const std::shared_ptr<RuntimeGuard>& g, const zo::ZereOsRuntime& zr) {
        obj->guard = g;
        obj->core = std::make_shared<deck::DeckClient>(
            deck::DeckClient::attach(zr, committing_key(*keypair, deck_config), std::move(deck_config)));
    });
    if (r == SdkAttach::not_sdk) convert_arg("sdk", [&] { raise_downcast(args[0], "ZereOsDaemonSdk"); });
    if (r == SdkAttach::shut_down)
        deck_sdk_error("already_shutdown", "ZereOsDaemonSdk was already consumed by shutdown");
    obj->keypair = std::move(keypair);
    return obj;
}

void client_close(DeckClientObject& self) {
    std::unique_ptr<zo::ZereOsRuntime> taken;
    {
        StateLock::Exclusive hold(self.lock);
        taken = std::move(self.own);
    }
    if (!taken) return;
    auto r = blocking_wait(self.guard, stop_supervisor(std::move(taken)), "DeckClient");
    if (!r) deck_sdk_error("shutdown_failed", "runtime shutdown failed: " + r.error().message());
}

constexpr auto kRaiseDeck = [](const deck::DeckError& e) { deck_sdk_error(e.kind, e.message); };
pyb::object commit_object(const deck::ChainCommit& c) { return commit_dict(c); }

pyb::object commit_wait(const AdminCommandsObject& self, rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
    return wait_result(self.guard, std::move(task), kRaiseDeck, commit_object, "AdminCommands");
}

// The one-node commands: the core member that commits each.
using NodeCommand = rt::Task<Result<deck::ChainCommit, deck::DeckError>> (deck::DeckClient::*)(uint64_t) const;
struct NodeCommandEntry {
    const char* name;
    NodeCommand member;
    const char* doc;  // what the command does, after its signature
};
const NodeCommandEntry kNodeCommands[] = {
    {"exit_maintenance", &deck::DeckClient::exit_maintenance,
     "Take a node out of maintenance: every runtime marks the node as leaving it, and the node itself, when\n"
     "in maintenance or after a failed drain, starts exiting it."},
    {"cordon", &deck::DeckClient::cordon,
     "Cordon a node.\n\nCommits the Cordon admin event (audit chain, commit dict) and no more: ZereOS does not act on "
     "it yet, and the\nnode it names records the failure \"Cordon has no effect on this node\" (listed under "
     "`recent_failures` in `status()`)."},
    {"uncordon", &deck::DeckClient::uncordon,
     "Uncordon a node.\n\nCommits the Uncordon admin event (audit chain, commit dict) and no more: ZereOS does not act "
     "on it yet, and the\nnode it names records the failure \"Uncordon has no effect on this node\" (listed under "
     "`recent_failures` in `status()`)."},
    {"invalidate_placement", &deck::DeckClient::invalidate_placement,
     "Invalidate a node's placement.\n\nCommits the InvalidatePlacement admin event (audit chain, commit dict) and no "
     "more: ZereOS does not act on it yet, and the\nnode it names records the failure \"InvalidatePlacement has no "
     "effect on this node\" (listed under `recent_failures` in `status()`)."},
    {"restart_all_daemons", &deck::DeckClient::restart_all_daemons,
     "Restart every daemon of a node.\n\nCommits the RestartAllDaemons admin event (audit chain, commit dict) and no "
     "more: ZereOS does not act on it yet, and the\nnode it names records the failure \"RestartAllDaemons has no "
     "effect on this node\" (listed under `recent_failures` in `status()`)."},
    {"clear_avoid_list", &deck::DeckClient::clear_avoid_list,
     "Empty the placement avoid list: every runtime that applies the event clears its whole list, whichever\n"
     "node is named."},
};

// ---- the live streams ------------------------------------------------------------------------------

using SnapshotPtr = std::shared_ptr<const zo::ZereOsSnapshot>;

rt::Task<std::optional<SnapshotPtr>> snapshot_step(const std::shared_ptr<deck::SnapshotStream>& s) {
    SnapshotPtr p = co_await s->next();
    if (!p) co_return std::nullopt;
    co_return p;
}

rt::Task<std::optional<deck::StatusSummary>> summary_step(const std::shared_ptr<deck::StatusSummaryStream>& s) {
    co_return co_await s->next();
}

// A blocking Deck stream: the pull state and the client's runtime. `close` from another thread ends a
// waiting `__next__` with StopIteration; later calls raise `stream_closed`. The stream ends
// (StopIteration) once the ZereOS loop has stopped.
// `source` is the inner stream itself, for the two streams an awaitable twin can take over (from_sync).
template <class Item, class Source = void>
struct DeckStreamObject {
    std::shared_ptr<WatchIterState<Item>> state;
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<Source> source;
    ~DeckStreamObject() {
        if (state) state->close();
        state.reset();
        source.reset();
        release_guard(guard);
    }
};
using SnapshotStreamObject = DeckStreamObject<SnapshotPtr, deck::SnapshotStream>;
using SummaryStreamObject = DeckStreamObject<deck::StatusSummary, deck::StatusSummaryStream>;
constexpr const char* kSnapshotClosed = "snapshot stream was closed";
constexpr const char* kSummaryClosed = "status summary stream was closed";

template <class Item, class Source>
std::optional<Item> stream_next(DeckStreamObject<Item, Source>& self, const char* closed_text) {
    std::shared_ptr<WatchIterState<Item>> st = self.state;
    if (st->closed()) deck_sdk_error("stream_closed", closed_text);
    self.guard->owner().check("this stream");
    return blocking_next(st, self.guard->handle());
}

std::string snapshot_json(const zo::ZereOsSnapshot& s) {
    auto j = zo::serialize_snapshot(s);
    if (!j) deck_sdk_error("snapshot_serialize_failed", "ZereOsSnapshot JSON serialize: " + j.error().message);
    return *j;
}

using LogStreamObject = DeckStreamObject<zo::LogRecord>;
using FailureStreamObject = DeckStreamObject<zo::FailureRecord>;

template <class Record>
rt::Task<std::optional<Record>> ring_step(const std::shared_ptr<deck::RingTail<Record>>& t) {
    co_return co_await t->next();
}

template <class Record>
std::unique_ptr<DeckStreamObject<Record>> ring_stream(const DeckClientObject& self, deck::RingTail<Record> tail) {
    auto src = std::make_shared<deck::RingTail<Record>>(std::move(tail));
    auto obj = std::make_unique<DeckStreamObject<Record>>();
    obj->state = std::make_shared<WatchIterState<Record>>(make_item_stream<Record>(std::move(src), ring_step<Record>));
    obj->guard = self.guard;
    return obj;
}

// The conversion error being handled, as "<type>: <text>".
std::string field_error_text() {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        return py_error_text(e);
    } catch (const pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set py;
        return py_error_text(py);
    }
}

zo::LogLevel log_level_of(const std::string& s) {
    if (s == "trace" || s == "TRACE" || s == "Trace") return zo::LogLevel::Trace;
    if (s == "debug" || s == "DEBUG" || s == "Debug") return zo::LogLevel::Debug;
    if (s == "info" || s == "INFO" || s == "Info") return zo::LogLevel::Info;
    if (s == "warn" || s == "WARN" || s == "Warn" || s == "warning" || s == "WARNING") return zo::LogLevel::Warn;
    if (s == "error" || s == "ERROR" || s == "Error") return zo::LogLevel::Error;
    deck_sdk_error("invalid_log_level",
                   "log level must be one of trace|debug|info|warn|error; got " + quoted_escaped(s));
}

const char* log_level_name(zo::LogLevel l) {
    static const char* const kNames[] = {"trace", "debug", "info", "warn", "error"};
    const auto i = static_cast<uint8_t>(l);
    return i < 5 ? kNames[i] : "error";
}

// The `filter` dict of subscribe_logs: min_level, daemon_id, node_id, since_seq, looked at in that order.
std::pair<deck::LogFilter, uint64_t> parse_log_filter(const pyb::object& v) {
    deck::LogFilter f;
    uint64_t since = 0;
    if (is_none(v)) return {f, since};
    if (!PyDict_Check(v.ptr())) convert_arg("filter", [&] { raise_downcast(v, "PyDict"); });
    auto item = [&](const char* key) -> PyObject* {
        PyObject* x = PyDict_GetItemWithError(v.ptr(), pyb::str(key).ptr());
        if (!x && PyErr_Occurred()) throw pyb::error_already_set();
        return x;
    };
    if (PyObject* x = item("min_level")) {
        std::string text;
        try {
            text = to_str(x);
        } catch (...) {
            deck_sdk_error("invalid_filter", "min_level must be a string: " + field_error_text());
        }
        f.min_level = log_level_of(text);
    }
    const char* const kInts[] = {"daemon_id", "node_id", "since_seq"};
    for (const char* key : kInts) {
        PyObject* x = item(key);
        if (!x) continue;
        uint64_t n = 0;
        try {
            n = to_u64(x);
        } catch (...) {
            deck_sdk_error("invalid_filter", std::string(key) + " must be int: " + field_error_text());
        }
        if (key == kInts[0])
            f.daemon_id = n;
        else if (key == kInts[1])
            f.node_id = n;
        else
            since = n;
    }
    return {f, since};
}

pyb::dict log_dict(const zo::LogRecord& r) {
    pyb::dict d;
    d["seq"] = pyb::int_(r.seq);
    d["ts_ms"] = pyb::int_(r.ts_ms);
    d["level"] = pyb::str(log_level_name(r.level));
    d["daemon_id"] = r.daemon_id ? pyb::object(pyb::int_(*r.daemon_id)) : pyb::object(pyb::none());
    d["node_id"] = r.node_id ? pyb::object(pyb::int_(*r.node_id)) : pyb::object(pyb::none());
    d["message"] = pyb::str(r.message);
    return d;
}

pyb::dict failure_dict(const zo::FailureRecord& r) {
    pyb::dict d;
    d["seq"] = pyb::int_(r.seq);
    d["source"] = pyb::str(r.source);
    d["reason"] = pyb::str(r.reason);
    d["recorded_at_ms"] = pyb::int_(r.recorded_at_ms);
    return d;
}

// The failure ring as a vector: the snapshot keeps it in a deque, so each look copies it.
deck::RingTail<zo::FailureRecord> failure_tail(const deck::DeckView& view, uint64_t since_seq) {
    auto copy = std::make_shared<std::vector<zo::FailureRecord>>();
    return deck::RingTail<zo::FailureRecord>(
        view, since_seq,
        [copy](const zo::ZereOsSnapshot& s) {
        copy->assign(s.recent_failures.begin(), s.recent_failures.end());
        return static_cast<const std::vector<zo::FailureRecord>*>(copy.get());
        },
        nullptr);
}

const ArgSpec kLogsSpec{"DeckClient.subscribe_logs()", {"filter"}, 0};
const ArgSpec kFailuresSpec{"DeckClient.subscribe_failures()", {"since_seq"}, 0};

// ---- audit -----------------------------------------------------------------------------------------

using AuditItem = Result<std::string, zo::SerializeError>;
using AuditStreamObject = DeckStreamObject<AuditItem>;

// The builder: its filters change in place; `collect` and `stream` build the core query from them (the
// stream without the recent limit, which only cuts a collected list).
struct AuditQueryObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    std::optional<uint64_t> recent, since, op;
    std::optional<std::pair<uint64_t, uint64_t>> between;
    bool force_only = false;
    ~AuditQueryObject() {
        core.reset();
        release_guard(guard);
    }
    deck::AuditQuery query(bool with_recent) const {
        deck::AuditQuery q(*core);
        if (with_recent && recent) q.recent(static_cast<size_t>(*recent));
        if (since) q.since(*since);
        if (op) q.by_operator(*op);
        if (between) q.between(between->first, between->second);
        if (force_only) q.force_only();
        return q;
    }
};

rt::Task<std::optional<AuditItem>> audit_step(const std::shared_ptr<deck::AuditStream>& s) {
    co_return co_await s->next();
}

[[noreturn]] void audit_serialize_error(const zo::SerializeError& e) {
    deck_sdk_error("audit_serialize_failed", "AdminAuditRecord JSON serialize: " + e.message);
}

const ArgSpec kSinceSpec{"AuditQuery.since()", {"seq"}, 1};
const ArgSpec kRecentSpec{"AuditQuery.recent()", {"limit"}, 1};
const ArgSpec kBetweenSpec{"AuditQuery.between()", {"start_ms", "end_ms"}, 2};
const ArgSpec kByOperatorSpec{"AuditQuery.by_operator()", {"operator_id"}, 1};

// ---- ICE -------------------------------------------------------------------------------------------

struct IceCommandsObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    ~IceCommandsObject() {
        core.reset();
        release_guard(guard);
    }
};

struct IceProposalObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    std::optional<deck::IceProposal> proposal;  // taken by simulate
    uint64_t issued_at_ms = 0;
    ~IceProposalObject() {
        core.reset();
        release_guard(guard);
    }
};

struct SimulatedObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<deck::SimulatedIceProposal> sim;
    bool committed = false;  // with the interpreter lock
    ~SimulatedObject() {
        core.reset();
        release_guard(guard);
    }
    void live() const {
        if (committed) deck_sdk_error("already_committed", "SimulatedIceProposal was already consumed by commit()");
    }
};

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

// ---- awaitable twins -------------------------------------------------------------------------------

// Over a DeckClient's core: the same commit sequence; the commands run on the awaitable runtime. A
// client made by from_seed owns its supervisor in `own` until close takes it.
struct AsyncDeckClientObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<const zere::EntityKeypair> keypair;
    std::shared_ptr<RuntimeGuard> guard;
    mutable ConsumableSlot<std::unique_ptr<zo::ZereOsRuntime>> own;  // empty (null) over a DeckClient
    explicit AsyncDeckClientObject(std::unique_ptr<zo::ZereOsRuntime> owned = nullptr) : own(std::move(owned)) {}
    ~AsyncDeckClientObject() {
        if (auto taken = own.take()) stop_in_destructor(std::move(*taken), guard);
        core.reset();
        release_guard(guard);
    }
};
struct AsyncAdminCommandsObject {
    std::shared_ptr<deck::DeckClient> core;
};

pyb::object commit_awaitable(rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
    return await_result(std::move(task), kRaiseDeck, commit_object);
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
            pyb::doc((std::string(e.name) + "(self, /, node)\n--\n\n" + e.doc).c_str()));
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

// The close of a from_seed client, on the awaitable runtime: the supervisor's stop, or nothing.
rt::Task<Result<bool, std::string>> async_close_body(std::unique_ptr<zo::ZereOsRuntime> own) {
    if (!own) co_return true;
    auto stopping = stop_supervisor(std::move(own));
    auto r = co_await std::move(stopping);
    if (!r) co_return std::unexpected("runtime shutdown failed: " + r.error().message());
    co_return true;
}

// ---- awaitable streams ---------------------------------------------------------------------------

// The inner stream taken over from a blocking stream or opened by an AsyncDeckClient, in a FIFO cell:
// pulls queue in arrival order and each holds the cell across its wait; close() empties it only when
// no pull holds it, aclose() waits its turn. The runtime guard keeps the client's runtime alive.
template <class Source>
struct AsyncDeckStreamObject {
    using Cell = AsyncCell<std::shared_ptr<Source>>;
    std::shared_ptr<Cell> cell;
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncDeckStreamObject() {
        cell.reset();
        release_guard(guard);
    }
};
using AsyncSnapshotStreamObject = AsyncDeckStreamObject<deck::SnapshotStream>;
using AsyncSummaryStreamObject = AsyncDeckStreamObject<deck::StatusSummaryStream>;

// One pull: the next item, or nothing at the end (the cell is emptied then) or when it is empty.
// `held` is the lock when the call could take it at once (so a close() right after the call sees the
// pull in flight); otherwise `turn` is the pull's place in line, taken when it was made.
template <class Item, class Source, rt::Task<std::optional<Item>> (*Step)(const std::shared_ptr<Source>&)>
rt::Task<std::optional<Item>> async_stream_pull(std::shared_ptr<AsyncCell<std::shared_ptr<Source>>> cell,
                                                std::optional<rt::MutexGuard> held,
                                                std::optional<typename AsyncCell<std::shared_ptr<Source>>::Turn> turn) {
    if (!held) {
        auto locking = AsyncCell<std::shared_ptr<Source>>::lock_in_turn(cell, std::move(*turn));
        held.emplace(co_await std::move(locking));
    }
    if (!cell->core) co_return std::nullopt;
    auto stepping = Step(cell->core);
    std::optional<Item> item = co_await std::move(stepping);
    if (!item) cell->core.reset();
    co_return item;
}

template <class Source>
rt::Task<int> async_stream_close(std::shared_ptr<AsyncCell<std::shared_ptr<Source>>> cell,
                                 typename AsyncCell<std::shared_ptr<Source>>::Turn turn) {
    auto taking = AsyncCell<std::shared_ptr<Source>>::take(std::move(cell), std::move(turn));
    std::shared_ptr<Source> gone = co_await std::move(taking);
    co_return 0;
}

template <class Source>
std::unique_ptr<AsyncDeckStreamObject<Source>> async_stream_of(std::shared_ptr<Source> src,
                                                               std::shared_ptr<RuntimeGuard> guard) {
    auto obj = std::make_unique<AsyncDeckStreamObject<Source>>();
    obj->cell = std::make_shared<AsyncCell<std::shared_ptr<Source>>>(std::move(src));
    obj->guard = std::move(guard);
    return obj;
}

// from_sync: the blocking stream's inner stream moves over, and the blocking stream is closed.
template <class Item, class Source>
std::unique_ptr<AsyncDeckStreamObject<Source>> take_over(const pyb::object& arg, const char* sync_class,
                                                         const char* closed_text) {
    using Sync = DeckStreamObject<Item, Source>;
    if (!pyb::isinstance<Sync>(arg)) convert_arg("stream", [&] { raise_downcast(arg, sync_class); });
    Sync& sync = arg.cast<Sync&>();
    if (sync.state->closed() || !sync.source) deck_sdk_error("stream_closed", closed_text);
    std::shared_ptr<Source> src = std::move(sync.source);
    sync.state->close();
    return async_stream_of(std::move(src), sync.guard);
}

// ---- awaitable ICE husks -------------------------------------------------------------------------

struct AsyncIceCommandsObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncIceCommandsObject() {
        core.reset();
        release_guard(guard);
    }
};

// The proposal sits in a slot taken once by simulate(), atomically, also without the interpreter lock.
struct AsyncIceProposalObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    mutable ConsumableSlot<deck::IceProposal> proposal;
    uint64_t issued_at_ms = 0;
    explicit AsyncIceProposalObject(deck::IceProposal p) : proposal(std::move(p)) {}
    ~AsyncIceProposalObject() {
        core.reset();
        release_guard(guard);
    }
};

struct AsyncSimulatedObject {
    std::shared_ptr<deck::DeckClient> core;
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<deck::SimulatedIceProposal> sim;
    mutable ConsumedFlag committed;
    ~AsyncSimulatedObject() {
        core.reset();
        release_guard(guard);
    }
    void live() const {
        if (committed.is_set())
            deck_sdk_error("already_committed", "AsyncSimulatedIceProposal was already consumed by commit()");
    }
};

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

const ArgSpec kAsyncClientSpec{"AsyncDeckClient()", {"client"}, 1};
const ArgSpec kFromSeedSpec{"AsyncDeckClient.from_seed()", {"operator_seed", "meshos_config", "deck_config"}, 1};
const ArgSpec kAsyncCommitSpec{"AsyncSimulatedIceProposal.commit()", {"signatures"}, 1};
const ArgSpec kFromSyncSpec{"from_sync()", {"stream"}, 1};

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

template <class Source, class Item, rt::Task<std::optional<Item>> (*Step)(const std::shared_ptr<Source>&), class Conv>
void define_async_stream(pyb::module_& m, const char* name, const char* doc, const char* sync_class,
                         const char* closed_text, Conv conv) {
    using Obj = AsyncDeckStreamObject<Source>;
    pyb::class_<Obj> cls(m, name, doc, pyb::is_final());
    cls.def_static(
        "from_sync",
        [sync_class, closed_text](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromSyncSpec, a, k);
        return take_over<Item, Source>(args[0], sync_class, closed_text);
        },
        pyb::doc((std::string("from_sync(stream)\n--\n\nTake over the inner stream of a ") + sync_class +
                  ", which is closed by it.")
                     .c_str()));
    cls.def(
        "__aiter__", [](pyb::object self) { return self; }, "__aiter__(self, /)\n--\n\n");
    cls.def(
        "__anext__",
        [conv](const Obj& self) {
        auto held = self.cell->try_lock();
        std::optional<typename Obj::Cell::Turn> turn;
        if (!held) turn.emplace(self.cell->take_turn());
        return make_awaitable(async_stream_pull<Item, Source, Step>(self.cell, std::move(held), std::move(turn)),
                              [conv](std::optional<Item>& item) -> pyb::object {
                                  if (!item) raise_stop_async_iteration();
                                  return conv(*item);
                              });
        },
        "__anext__(self, /)\n--\n\n");
    cls.def(
        "aclose",
        [](const Obj& self) {
        return make_awaitable(async_stream_close<Source>(self.cell, self.cell->take_turn()),
                              [](int&) -> pyb::object { return pyb::none(); });
        },
        "aclose(self, /)\n--\n\nAn awaitable that waits for a pull in flight, then empties the stream; resolves to "
        "None.");
    cls.def(
        "close", [](const Obj& self) { self.cell->try_clear(); },
        "close(self, /)\n--\n\n"
        "Empty the stream now, unless a pull is in flight (which then still delivers its item). Never waits.");
}

void define_async_streams(pyb::module_& m) {
    define_async_stream<deck::SnapshotStream, SnapshotPtr, snapshot_step>(
        m, "AsyncSnapshotStream",
        "The live snapshot stream as an async iterator over JSON strings; it ends once the ZereOS loop has\n"
        "stopped.",
        "SnapshotStream", kSnapshotClosed,
        [](const SnapshotPtr& p) -> pyb::object { return pyb::str(snapshot_json(*p)); });
    define_async_stream<deck::StatusSummaryStream, deck::StatusSummary, summary_step>(
        m, "AsyncStatusSummaryStream",
        "The live status-summary stream as an async iterator over summary dicts, a new one only on change;\n"
        "it ends once the ZereOS loop has stopped.",
        "StatusSummaryStream", kSummaryClosed,
        [](const deck::StatusSummary& s) -> pyb::object { return summary_dict(s); });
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

}  // namespace

void register_deck(Registrar& r) {
    pyb::module_& m = r.module();
    define_deck_operators(m);

    pyb::class_<DeckClientObject> client(
        m, "DeckClient",
        "DeckClient(operator_seed, meshos_config=None, deck_config=None)\n--\n\n"
        "The operator's handle to the cluster's admin, snapshot, log and audit surfaces.\n"
        "`DeckClient(...)` is the standalone operator-only mode, in which the binding owns the\n"
        "supervisor; `from_meshos(sdk, identity)` works against an externally managed ZereOsDaemonSdk.\n\n"
        "meshos_config: this_node, tick_interval_ms, event_queue_capacity, action_queue_capacity,\n"
        "freshness_window_ms (300000) and future_skew_ms (30000), and operator_policy (an AdminVerifier:\n"
        "ZereOS then verifies every command's signatures and refuses unsigned ones). deck_config:\n"
        "operator_registry (an OperatorRegistry: admin commands are signed, ICE signatures checked\n"
        "against it), ice_signature_threshold (1), snapshot_poll_interval_ms (100) and\n"
        "commit_timeout_ms (10000, how long a commit waits for ZereOS's verdict). In every configuration a\n"
        "signed command stamped outside the freshness window, or one already applied, is refused.",
        pyb::is_final());
    client.def(pyb::init([](pyb::args a, pyb::kwargs k) { return standalone(match_args(kClientSpec, a, k)); }));
    client.def_static(
        "from_meshos", [](pyb::args a, pyb::kwargs k) { return attached(match_args(kFromMeshosSpec, a, k)); },
        "from_meshos(sdk, identity, config=None)\n--\n\n"
        "A client attached to a running ZereOsDaemonSdk: it shares the SDK's supervisor and owns\n"
        "nothing; `close` does nothing and the SDK's `shutdown` ends the supervisor.");
    client.def(
        "close", [](DeckClientObject& self) { client_close(self); },
        "close(self, /)\n--\n\n"
        "Shut down the supervisor this client owns (nothing for an attached client); later admin\n"
        "commands fail with kind \"loop_closed\".");
    client.def(
        "status",
        [](const DeckClientObject& self) {
        auto s = self.core->status();
        if (!s) deck_sdk_error("snapshot_serialize_failed", "ZereOsSnapshot JSON serialize: " + s.error().message);
        return *s;
        },
        "status(self, /)\n--\n\nOne read of the latest ZereOS snapshot, as a JSON string: an object with the keys\n"
        "`daemons`, `replicas`, `peers`, `avoid_list`, `local_maintenance`, `recently_emitted`,\n"
        "`recent_failures`, `freeze_remaining_ms`, `admin_audit` (the records AuditQuery.collect\n"
        "describes), `log_ring`, `in_flight_migrations` and `runtime_epoch_id`.");
    client.def(
        "status_summary", [](const DeckClientObject& self) { return summary_dict(self.core->status_summary()); },
        "status_summary(self, /)\n--\n\n"
        "One read of the rolled-up status summary, as a dict (peers, daemons, replica chains, ...).");
    client.def(
        "identity", [](const DeckClientObject& self) { return OperatorIdentityObject{self.keypair}; },
        "identity(self, /)\n--\n\nThe client's OperatorIdentity (its keypair, shared).");
    client.def_property_readonly(
        "admin",
        [](const DeckClientObject& self) {
        auto obj = std::make_unique<AdminCommandsObject>();
        obj->core = self.core;
        obj->guard = self.guard;
        return obj;
        },
        "AdminCommands: the typed admin-event surface; each method commits one admin event and returns a\n"
        "chain-commit dict.");
    client.def(
        "snapshots",
        [](const DeckClientObject& self) {
        auto obj = std::make_unique<SnapshotStreamObject>();
        obj->source = std::make_shared<deck::SnapshotStream>(self.core->view());
        obj->state =
            std::make_shared<WatchIterState<SnapshotPtr>>(make_item_stream<SnapshotPtr>(obj->source, snapshot_step));
        obj->guard = self.guard;
        return obj;
        },
        "snapshots(self, /)\n--\n\n"
        "The live snapshot stream: an iterator over JSON strings, one at once, then one per tick of the\n"
        "poll interval or change of the published snapshot; it ends once the ZereOS loop has stopped.");
    client.def(
        "status_summary_stream",
        [](const DeckClientObject& self) {
        auto obj = std::make_unique<SummaryStreamObject>();
        obj->source = std::make_shared<deck::StatusSummaryStream>(self.core->view());
        obj->state = std::make_shared<WatchIterState<deck::StatusSummary>>(
            make_item_stream<deck::StatusSummary>(obj->source, summary_step));
        obj->guard = self.guard;
        return obj;
        },
        "status_summary_stream(self, /)\n--\n\n"
        "The live status-summary stream: an iterator over summary dicts, the first at once, later ones\n"
        "only when the summary changed; it ends once the ZereOS loop has stopped.");
    client.def(
        "subscribe_logs",
        [](const DeckClientObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLogsSpec, a, k);
        auto [filter, since] = parse_log_filter(args[0]);
        return ring_stream(self, deck::log_tail(self.core->view(), since, filter));
        },
        "subscribe_logs(self, /, filter=None)\n--\n\n"
        "Subscribe to per-daemon and per-node log lines; `filter` is an optional dict with the keys\n"
        "min_level (str), daemon_id (int), node_id (int) and since_seq (int); a missing key matches every\n"
        "record. The result iterates over log-record dicts.");
    client.def(
        "subscribe_failures",
        [](const DeckClientObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFailuresSpec, a, k);
        const uint64_t since = is_none(args[0]) && !given(a, k, 0, "since_seq") ? 0 : u64_arg(args[0], "since_seq");
        return ring_stream(self, failure_tail(self.core->view(), since));
        },
        "subscribe_failures(self, /, since_seq=0)\n--\n\n"
        "Subscribe to executor failure records from since_seq + 1 on; the result iterates over\n"
        "failure-record dicts.");
    client.def(
        "audit",
        [](const DeckClientObject& self) {
        auto q = std::make_unique<AuditQueryObject>();
        q->core = self.core;
        q->guard = self.guard;
        return q;
        },
        "audit(self, /)\n--\n\n"
        "An audit query builder over the in-memory admin-audit ring; chain .recent(n), .by_operator(op_id),\n"
        ".between(start_ms, end_ms), .force_only(), .since(seq), then .collect() for a list or .stream()\n"
        "for an iterator.");
    client.def_property_readonly(
        "ice",
        [](const DeckClientObject& self) {
        auto obj = std::make_unique<IceCommandsObject>();
        obj->core = self.core;
        obj->guard = self.guard;
        return obj;
        },
        "IceCommands: the break-glass surface, whose factories produce IceProposals; each must be\n"
        "simulated before it can be committed.");
    client.def("__repr__", [](const DeckClientObject& self) {
        return fmt::format("DeckClient(operator_id={:#x})", self.core->operator_id());
    });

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

    pyb::class_<SnapshotStreamObject> ss(m, "SnapshotStream",
                                         "The live snapshot stream of a DeckClient: an iterator over JSON strings.",
                                         pyb::is_final());
    ss.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    ss.def(
        "__next__",
        [](SnapshotStreamObject& self) {
        std::optional<SnapshotPtr> item = stream_next(self, kSnapshotClosed);
        if (!item) raise_stop_iteration();
        return snapshot_json(**item);
        },
        "__next__(self, /)\n--\n\n");
    ss.def(
        "close", [](SnapshotStreamObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nClose the stream: a waiting `__next__` ends with StopIteration, later ones\n"
        "raise DeckSdkError \"stream_closed\". Idempotent.");

    pyb::class_<SummaryStreamObject> sum(
        m, "StatusSummaryStream", "The live status-summary stream of a DeckClient: an iterator over summary dicts.",
        pyb::is_final());
    sum.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    sum.def(
        "__next__",
        [](SummaryStreamObject& self) {
        std::optional<deck::StatusSummary> item = stream_next(self, kSummaryClosed);
        if (!item) raise_stop_iteration();
        return summary_dict(*item);
        },
        "__next__(self, /)\n--\n\n");
    sum.def(
        "close", [](SummaryStreamObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nClose the stream: a waiting `__next__` ends with StopIteration, later ones\n"
        "raise DeckSdkError \"stream_closed\". Idempotent.");

    pyb::class_<LogStreamObject> ls(
        m, "LogStream", "The live log stream of a DeckClient: an iterator over log-record dicts.", pyb::is_final());
    ls.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    ls.def(
        "__next__",
        [](LogStreamObject& self) {
        std::optional<zo::LogRecord> item = stream_next(self, "log stream was closed");
        if (!item) raise_stop_iteration();
        return log_dict(*item);
        },
        "__next__(self, /)\n--\n\n");
    ls.def(
        "close", [](LogStreamObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nClose the stream: a waiting `__next__` ends with StopIteration, later ones\n"
        "raise DeckSdkError \"stream_closed\". Idempotent.");

    pyb::class_<FailureStreamObject> fs(
        m, "FailureStream", "The live executor-failure stream of a DeckClient: an iterator over failure-record dicts.",
        pyb::is_final());
    fs.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    fs.def(
        "__next__",
        [](FailureStreamObject& self) {
        std::optional<zo::FailureRecord> item = stream_next(self, "failure stream was closed");
        if (!item) raise_stop_iteration();
        return failure_dict(*item);
        },
        "__next__(self, /)\n--\n\n");
    fs.def(
        "close", [](FailureStreamObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nClose the stream: a waiting `__next__` ends with StopIteration, later ones\n"
        "raise DeckSdkError \"stream_closed\". Idempotent.");
    pyb::class_<AuditQueryObject> aq(
        m, "AuditQuery",
        "A fluent admin-audit query: the filter methods change the builder in place and return it;\n"
        "collect() gives the matching records newest first (cut by recent), stream() follows them oldest\n"
        "first (recent does not apply).",
        pyb::is_final());
    aq.def(
        "since",
        [](pyb::object self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSinceSpec, a, k);
        const uint64_t v = u64_arg(args[0], "seq");
        self.cast<AuditQueryObject&>().since = v;
        return self;
        },
        "since(self, /, seq)\n--\n\nKeep the records with a sequence number above `seq`.");
    aq.def(
        "recent",
        [](pyb::object self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRecentSpec, a, k);
        const uint64_t v = u64_arg(args[0], "limit");
        self.cast<AuditQueryObject&>().recent = v;
        return self;
        },
        "recent(self, /, limit)\n--\n\nKeep at most the `limit` newest matching records in collect().");
    aq.def(
        "between",
        [](pyb::object self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBetweenSpec, a, k);
        const uint64_t from = u64_arg(args[0], "start_ms");
        const uint64_t to = u64_arg(args[1], "end_ms");
        self.cast<AuditQueryObject&>().between = std::make_pair(from, to);
        return self;
        },
        "between(self, /, start_ms, end_ms)\n--\n\nKeep the records committed from `start_ms` to `end_ms`, both "
        "included.");
    aq.def(
        "by_operator",
        [](pyb::object self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kByOperatorSpec, a, k);
        const uint64_t v = u64_arg(args[0], "operator_id");
        self.cast<AuditQueryObject&>().op = v;
        return self;
        },
        "by_operator(self, /, operator_id)\n--\n\nKeep the records `operator_id` is recorded for.");
    aq.def(
        "force_only",
        [](pyb::object self) {
        self.cast<AuditQueryObject&>().force_only = true;
        return self;
        },
        "force_only(self, /)\n--\n\nKeep the ICE actions only.");
    aq.def(
        "collect",
        [](const AuditQueryObject& self) {
        auto texts = self.query(true).collect();
        if (!texts) audit_serialize_error(texts.error());
        pyb::list out;
        for (auto& t : *texts) out.append(pyb::str(t));
        return out;
        },
        "collect(self, /)\n--\n\nThe matching records as JSON strings, newest first. Each is an object with the keys\n"
        "`seq`, `committed_at_ms`, `event` (the admin event, its kind as the one key: {\"Cordon\": {\"node\": 3}}),\n"
        "`operator_ids` (the operators whose signatures were verified), `outcome` (\"Unverified\" for an\n"
        "unsigned admin command, ...) and `chain_pending`.");
    aq.def(
        "stream",
        [](const AuditQueryObject& self) {
        auto src = std::make_shared<deck::AuditStream>(self.query(false).stream());
        auto obj = std::make_unique<AuditStreamObject>();
        obj->state =
            std::make_shared<WatchIterState<AuditItem>>(make_item_stream<AuditItem>(std::move(src), audit_step));
        obj->guard = self.guard;
        return obj;
        },
        "stream(self, /)\n--\n\nA live iterator over the matching records as JSON strings, oldest first (the records\n"
        "of collect(): `seq`, `committed_at_ms`, `event`, `operator_ids`, `outcome` and `chain_pending`).");

    pyb::class_<AuditStreamObject> as(m, "AuditStream",
                                      "The live admin-audit stream of an AuditQuery: an iterator over JSON strings.",
                                      pyb::is_final());
    as.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    as.def(
        "__next__",
        [](AuditStreamObject& self) {
        std::optional<AuditItem> item = stream_next(self, "audit stream was closed");
        if (!item) raise_stop_iteration();
        if (!*item) audit_serialize_error(item->error());
        return **item;
        },
        "__next__(self, /)\n--\n\n");
    as.def(
        "close", [](AuditStreamObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nClose the stream: a waiting `__next__` ends with StopIteration, later ones\n"
        "raise DeckSdkError \"stream_closed\". Idempotent.");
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

    pyb::class_<AsyncDeckClientObject> ac(
        m, "AsyncDeckClient",
        "AsyncDeckClient(client)\n--\n\n"
        "The awaitable sibling of a DeckClient: it shares that client's Deck core (one commit sequence);\n"
        "its .admin returns AsyncAdminCommands. The wrapped client keeps its own supervisor.",
        pyb::is_final());
    ac.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncClientSpec, a, k);
        if (!pyb::isinstance<DeckClientObject>(args[0]))
            convert_arg("client", [&] { raise_downcast(args[0], "DeckClient"); });
        const auto& c = args[0].cast<const DeckClientObject&>();
        auto obj = std::make_unique<AsyncDeckClientObject>();
        obj->core = c.core;
        obj->keypair = c.keypair;
        obj->guard = c.guard;
        return obj;
    }));
    ac.def(
        "status",
        [](const AsyncDeckClientObject& self) {
        auto s = self.core->status();
        if (!s) deck_sdk_error("snapshot_serialize_failed", "ZereOsSnapshot JSON serialize: " + s.error().message);
        return *s;
        },
        "status(self, /)\n--\n\nOne read of the latest ZereOS snapshot, as a JSON string (synchronous, a local\n"
        "read; the keys as DeckClient.status: `daemons`, `replicas`, `peers`, `avoid_list`, `local_maintenance`,\n"
        "`recently_emitted`, `recent_failures`, `freeze_remaining_ms`, `admin_audit`, `log_ring`,\n"
        "`in_flight_migrations` and `runtime_epoch_id`).");
    ac.def(
        "status_summary", [](const AsyncDeckClientObject& self) { return summary_dict(self.core->status_summary()); },
        "status_summary(self, /)\n--\n\nOne read of the rolled-up status summary, as a dict (synchronous).");
    ac.def(
        "identity", [](const AsyncDeckClientObject& self) { return OperatorIdentityObject{self.keypair}; },
        "identity(self, /)\n--\n\nThe client's OperatorIdentity (its keypair, shared).");
    ac.def_property_readonly(
        "admin",
        [](const AsyncDeckClientObject& self) {
        auto obj = std::make_unique<AsyncAdminCommandsObject>();
        obj->core = self.core;
        return obj;
        },
        "AsyncAdminCommands: the awaitable admin-event surface over the same Deck core.");
    ac.def_static(
        "from_seed",
        [](pyb::args a, pyb::kwargs k) {
        std::unique_ptr<DeckClientObject> made = standalone(match_args(kFromSeedSpec, a, k));
        auto obj = std::make_unique<AsyncDeckClientObject>(std::move(made->own));
        obj->core = made->core;
        obj->keypair = made->keypair;
        obj->guard = made->guard;
        return obj;
        },
        "from_seed(operator_seed, meshos_config=None, deck_config=None)\n--\n\n"
        "A standalone awaitable client, as DeckClient(operator_seed, meshos_config, deck_config): it owns\n"
        "its supervisor until the awaited close().");
    ac.def(
        "close",
        [](const AsyncDeckClientObject& self) {
        // Without a running loop the call fails before the slot is touched: the supervisor stays for a
        // later close (or the destructor) to stop in order.
        (void)pyb::module_::import("asyncio").attr("get_running_loop")();
        std::optional<std::unique_ptr<zo::ZereOsRuntime>> taken = self.own.take();
        std::unique_ptr<zo::ZereOsRuntime> own = taken ? std::move(*taken) : nullptr;
        return await_result(
            async_close_body(std::move(own)), [](const std::string& text) { deck_sdk_error("shutdown_failed", text); },
            [](bool) { return pyb::none(); });
        },
        "close(self, /)\n--\n\n"
        "An awaitable resolving to None once the supervisor this client owns (from_seed) has stopped; at\n"
        "once for a client over a DeckClient, which keeps its own, and for a second close. A close that\n"
        "is cancelled still stops the supervisor: later commands fail with kind \"loop_closed\".");
    ac.def_property_readonly(
        "ice",
        [](const AsyncDeckClientObject& self) {
        auto obj = std::make_unique<AsyncIceCommandsObject>();
        obj->core = self.core;
        obj->guard = self.guard;
        return obj;
        },
        "AsyncIceCommands: the break-glass surface, whose factories produce AsyncIceProposals.");
    ac.def(
        "snapshots",
        [](const AsyncDeckClientObject& self) {
        return async_stream_of(std::make_shared<deck::SnapshotStream>(self.core->view()), self.guard);
        },
        "snapshots(self, /)\n--\n\n"
        "The live snapshot stream as an async iterator over JSON strings (as DeckClient.snapshots).");
    ac.def(
        "status_summary_stream",
        [](const AsyncDeckClientObject& self) {
        return async_stream_of(std::make_shared<deck::StatusSummaryStream>(self.core->view()), self.guard);
        },
        "status_summary_stream(self, /)\n--\n\n"
        "The live status-summary stream as an async iterator over summary dicts (as\n"
        "DeckClient.status_summary_stream).");
    ac.def("__repr__", [](const AsyncDeckClientObject& self) {
        return fmt::format("AsyncDeckClient(operator_id={:#x})", self.core->operator_id());
    });

    pyb::class_<AsyncAdminCommandsObject> aa(
        m, "AsyncAdminCommands",
        "The awaitable admin-event surface: each method commits one admin event and returns an awaitable\n"
        "resolving to the same chain-commit dict as AdminCommands.\n\n"
        "An awaitable cancelled once its event was queued does not take it back: the loop applies it. The\n"
        "caller finds out from the audit (DeckClient.audit(), status()[\"admin_audit\"]) and from the next\n"
        "commit id, which skips the one the cancelled command took.",
        pyb::is_final());
    define_admin_commands(
        aa, "AsyncAdminCommands", kAdminDocs,
        [](const AsyncAdminCommandsObject&, rt::Task<Result<deck::ChainCommit, deck::DeckError>> task) {
        return commit_awaitable(std::move(task));
        });
    aa.def(
        "_admin_helper", [](const AsyncAdminCommandsObject&) {}, "_admin_helper(self, /)\n--\n\n");

    define_async_streams(m);
    define_async_ice(m);

    // The Deck's names in the module's order, its exception last.
    for (const char* name : {"DeckClient",
                             "AdminCommands",
                             "SnapshotStream",
                             "StatusSummaryStream",
                             "AsyncSnapshotStream",
                             "AsyncStatusSummaryStream",
                             "AsyncDeckClient",
                             "AsyncAdminCommands",
                             "AsyncIceCommands",
                             "AsyncIceProposal",
                             "AsyncSimulatedIceProposal",
                             "OperatorIdentity",
                             "LogStream",
                             "FailureStream",
                             "AuditQuery",
                             "AuditStream",
                             "IceCommands",
                             "IceProposal",
                             "SimulatedIceProposal",
                             "OperatorRegistry",
                             "AdminVerifier"})
        r.add_class(name, m.attr(name));
    r.add_exception("DeckSdkError");
}

}  // namespace qel::py
