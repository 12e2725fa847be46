// AsyncDeckClient: the awaitable sibling of a DeckClient over the same Deck core, or a standalone one
// that owns its supervisor until the awaited close().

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

const ArgSpec kAsyncClientSpec{"AsyncDeckClient()", {"client"}, 1};
const ArgSpec kFromSeedSpec{"AsyncDeckClient.from_seed()", {"operator_seed", "meshos_config", "deck_config"}, 1};

// The close of a from_seed client, on the awaitable runtime: the supervisor's stop, or nothing.
rt::Task<Result<bool, std::string>> async_close_body(std::unique_ptr<zo::ZereOsRuntime> own) {
    if (!own) co_return true;
    auto stopping = stop_supervisor(std::move(own));
    auto r = co_await std::move(stopping);
    if (!r) co_return std::unexpected("runtime shutdown failed: " + r.error().message());
    co_return true;
}

void define_async_client(pyb::module_& m) {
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
}

}  // namespace qel::py::deck_faces
