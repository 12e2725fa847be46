// The Deck's live streams: the blocking SnapshotStream, StatusSummaryStream, LogStream,
// FailureStream and AuditStream with the AuditQuery builder, the DeckClient methods that open them,
// and the awaitable snapshot and summary streams.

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

std::string snapshot_json(const zo::ZereOsSnapshot& s) {
    auto j = zo::serialize_snapshot(s);
    if (!j) deck_sdk_error("snapshot_serialize_failed", "ZereOsSnapshot JSON serialize: " + j.error().message);
    return *j;
}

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

// ---- awaitable streams ---------------------------------------------------------------------------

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

const ArgSpec kFromSyncSpec{"from_sync()", {"stream"}, 1};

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

void define_client_streams(pyb::class_<DeckClientObject>& client) {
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
}

void define_streams(pyb::module_& m) {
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
}

}  // namespace qel::py::deck_faces
