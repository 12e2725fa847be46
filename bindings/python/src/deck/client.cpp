// The operator's Deck client from Python: DeckClient, standalone over a private ZereOS supervisor of
// its own or attached to a running ZereOsDaemonSdk, and the registration of every Deck class (each
// class file defines its own: admin.cpp, streams.cpp, ice.cpp, async_client.cpp, operators.cpp).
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
#include "deck/objects.hpp"
#include "deck/ring_tail.hpp"
#include "deck/streams.hpp"
#include "mesh/zere_frame.hpp"
#include "zereos/runtime.hpp"
#include "zereos/zereos.hpp"

namespace qel::py {

namespace deck_faces {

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

pyb::object commit_object(const deck::ChainCommit& c) { return commit_dict(c); }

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

void define_client(pyb::module_& m) {
    pyb::class_<DeckClientObject> client(
        m, "DeckClient",
        "DeckClient(operator_seed, meshos_config=None, deck_config=None)\n--\n\n"
        "The operator's handle to the admin, snapshot, log and audit surfaces of a ZereOS runtime in\n"
        "this process (there is no mesh face: another process cannot attach).\n"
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
    client.def(pyb::init([](pyb::args a, pyb::kwargs k) { return standalone(match_args(kClientSpec, a, k)); }),
               "__init__(self, /, operator_seed, meshos_config=None, deck_config=None)\n--\n\n"
               "A standalone client: the binding starts and owns a ZereOS supervisor in this process.");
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
    define_client_streams(client);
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
}

}  // namespace deck_faces

void register_deck(Registrar& r) {
    using namespace deck_faces;
    pyb::module_& m = r.module();
    define_deck_operators(m);
    define_client(m);
    define_admin(m);
    define_streams(m);
    define_ice(m);
    define_async_client(m);
    define_async_admin(m);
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
