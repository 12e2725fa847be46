#pragma once
// The Python objects of the Deck classes, which the class files share: each one holds its client's
// Deck core and the runtime it blocks on (a RuntimeGuard), and lets go of the guard last. Also the
// conversions and waits more than one class file uses.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "boundary/bridge.hpp"
#include "boundary/core_cell.hpp"
#include "boundary/runtimes.hpp"
#include "boundary/watch_iter.hpp"
#include "deck/audit_query.hpp"
#include "deck/client.hpp"
#include "deck/deck.hpp"
#include "deck/ice.hpp"
#include "deck/streams.hpp"
#include "zereos/runtime.hpp"

namespace qel::py::deck_faces {

namespace zo = qel::zereos;

// ---- the client and its admin commands (client.cpp, admin.cpp) ------------------------------------

rt::Task<Result<zo::ShutdownReport, zo::ShutdownError>> stop_supervisor(std::unique_ptr<zo::ZereOsRuntime> zr);
// A destroyed open standalone client stops its supervisor first (the interpreter lock let go meanwhile);
// its errors are swallowed.
void stop_in_destructor(std::unique_ptr<zo::ZereOsRuntime> own, const std::shared_ptr<RuntimeGuard>& guard);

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

// A standalone client from DeckClient(operator_seed, meshos_config, deck_config) arguments.
std::unique_ptr<DeckClientObject> standalone(const Args& args);

uint64_t u64_arg(const pyb::object& v, const char* name);
pyb::dict commit_dict(const deck::ChainCommit& c);
pyb::dict summary_dict(const deck::StatusSummary& s);
pyb::object commit_object(const deck::ChainCommit& c);
inline constexpr auto kRaiseDeck = [](const deck::DeckError& e) { deck_sdk_error(e.kind, e.message); };
// The conversion error being handled, as "<type>: <text>".
std::string field_error_text();

// ---- the live streams (streams.cpp) ---------------------------------------------------------------

using SnapshotPtr = std::shared_ptr<const zo::ZereOsSnapshot>;
rt::Task<std::optional<SnapshotPtr>> snapshot_step(const std::shared_ptr<deck::SnapshotStream>& s);
rt::Task<std::optional<deck::StatusSummary>> summary_step(const std::shared_ptr<deck::StatusSummaryStream>& s);
std::string snapshot_json(const zo::ZereOsSnapshot& s);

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
inline constexpr const char* kSnapshotClosed = "snapshot stream was closed";
inline constexpr const char* kSummaryClosed = "status summary stream was closed";

template <class Item, class Source>
std::optional<Item> stream_next(DeckStreamObject<Item, Source>& self, const char* closed_text) {
    std::shared_ptr<WatchIterState<Item>> st = self.state;
    if (st->closed()) deck_sdk_error("stream_closed", closed_text);
    self.guard->owner().check("this stream");
    return blocking_next(st, self.guard->handle());
}

using LogStreamObject = DeckStreamObject<zo::LogRecord>;
using FailureStreamObject = DeckStreamObject<zo::FailureRecord>;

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

// ---- the awaitable twins (async_client.cpp, admin.cpp, streams.cpp, ice.cpp) -----------------------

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

pyb::object commit_awaitable(rt::Task<Result<deck::ChainCommit, deck::DeckError>> task);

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

template <class Source>
std::unique_ptr<AsyncDeckStreamObject<Source>> async_stream_of(std::shared_ptr<Source> src,
                                                               std::shared_ptr<RuntimeGuard> guard) {
    auto obj = std::make_unique<AsyncDeckStreamObject<Source>>();
    obj->cell = std::make_shared<AsyncCell<std::shared_ptr<Source>>>(std::move(src));
    obj->guard = std::move(guard);
    return obj;
}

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

// ---- what each class file defines, in the module's order (client.cpp calls them) ------------------

// DeckClient's stream and audit methods.
void define_client_streams(pyb::class_<DeckClientObject>& client);
// AdminCommands, and AsyncAdminCommands.
void define_admin(pyb::module_& m);
void define_async_admin(pyb::module_& m);
// SnapshotStream, StatusSummaryStream, LogStream, FailureStream, AuditQuery and AuditStream.
void define_streams(pyb::module_& m);
// IceCommands, IceProposal, SimulatedIceProposal and OperatorIdentity.sign_proposal.
void define_ice(pyb::module_& m);
// AsyncDeckClient.
void define_async_client(pyb::module_& m);
// AsyncSnapshotStream and AsyncStatusSummaryStream.
void define_async_streams(pyb::module_& m);
// AsyncIceCommands, AsyncIceProposal and AsyncSimulatedIceProposal.
void define_async_ice(pyb::module_& m);

}  // namespace qel::py::deck_faces
