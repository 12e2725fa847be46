// QelDb for Python: one handle over the tasks and memories models of one origin, opened together (from
// a snapshot bundle or not) on a RedEX manager of its own.

#include <fmt/format.h>

#include <filesystem>

#include "cortex/db/bundle.hpp"
#include "cortex/model_faces.hpp"
#include "cortex/qeldb.hpp"
#include "redex/manager.hpp"

namespace qel::py {

namespace {

using namespace cortex_faces;

struct QelDbObject {
    std::optional<cortex::TasksAdapter> tasks;
    std::optional<cortex::MemoriesAdapter> memories;
    rt::RuntimeHandle runtime;
};

[[noreturn]] void qeldb_error(const std::string& text) { raise_exception("QelDbError", text); }

// The database's configuration (the switches not given keep their defaults there) and where the
// persistent files go.
struct QelDbArgs {
    cortex::QelDbConfig config;
    std::optional<std::string> persistent_dir;
};

// The keyword-only arguments from `first` on, converted in signature order.
QelDbArgs qeldb_args(const Args& args, size_t first, const pyb::args& a, const pyb::kwargs& k) {
    QelDbArgs q;
    q.config.origin_hash = convert_arg("origin_hash", [&] { return to_u64(args[first]); });
    q.persistent_dir = convert_arg("persistent_dir", [&] { return to_opt_str(args[first + 1]); });
    auto flag = [&](size_t i, const char* name, bool& out) {
        if (given(a, k, first + i, name)) out = convert_arg(name, [&] { return to_bool(args[first + i]); });
    };
    flag(2, "persistent", q.config.persistent);
    flag(3, "with_tasks", q.config.with_tasks);
    flag(4, "with_memories", q.config.with_memories);
    return q;
}

std::shared_ptr<redex::Redex> qeldb_manager(const QelDbArgs& q) {
    return q.persistent_dir ? redex::Redex::with_persistent_dir(std::filesystem::path(*q.persistent_dir))
                            : redex::Redex::create();
}

// Opens each requested model, from its bundle entry when there is one; a failure closes what was
// opened before it.
QelDbObject open_qeldb(const QelDbArgs& q, const std::optional<cortex::QelDbBundle>& bundle) {
    const cortex::QelDbConfig& c = q.config;
    std::shared_ptr<redex::Redex> redex = qeldb_manager(q);
    QelDbObject db;
    db.runtime = redex->runtime();
    auto entry_bytes = [](const cortex::BundleEntry& e) { return e.state_bytes; };
    if (c.with_tasks) {
        const cortex::BundleEntry* e = bundle && bundle->tasks ? &*bundle->tasks : nullptr;
        auto r = e ? blocking_wait(db.runtime, cortex::TasksAdapter::open_from_snapshot(
                                                   redex, c.origin_hash, entry_bytes(*e), e->last_seq, c.persistent))
                   : blocking_wait(db.runtime, cortex::TasksAdapter::open(redex, c.origin_hash, c.persistent));
        if (!r)
            cortex_error(std::string(e ? "TasksAdapter open_from_snapshot failed: " : "TasksAdapter open failed: ") +
                         r.error().to_string());
        db.tasks = std::move(*r);
    }
    if (c.with_memories) {
        const cortex::BundleEntry* e = bundle && bundle->memories ? &*bundle->memories : nullptr;
        auto r = e ? blocking_wait(db.runtime, cortex::MemoriesAdapter::open_from_snapshot(
                                                   redex, c.origin_hash, entry_bytes(*e), e->last_seq, c.persistent))
                   : blocking_wait(db.runtime, cortex::MemoriesAdapter::open(redex, c.origin_hash, c.persistent));
        if (!r) {
            if (db.tasks) db.tasks->close();  // nobody else holds it
            cortex_error(
                std::string(e ? "MemoriesAdapter open_from_snapshot failed: " : "MemoriesAdapter open failed: ") +
                r.error().to_string());
        }
        db.memories = std::move(*r);
    }
    return db;
}

template <class Handle>
cortex::BundleEntry bundle_entry(const Handle& h) {
    cortex::ModelSnapshot s = h.snapshot();
    return cortex::BundleEntry{std::move(s.bytes), s.last_seq};
}

void register_qeldb_class(Registrar& r) {
    pyb::module_& m = r.module();
    static const ArgSpec kOpen{
        "QelDb.open()", {"origin_hash", "persistent_dir", "persistent", "with_tasks", "with_memories"}, 1};
    static const ArgSpec kOpenSnap{
        "QelDb.open_from_snapshot()",
        {"bundle", "origin_hash", "persistent_dir", "persistent", "with_tasks", "with_memories"},
        2};
    pyb::class_<QelDbObject> db(
        m, "QelDb",
        "Unified QelDB handle bundling `TasksAdapter` + `MemoriesAdapter`.\n\nBuilt through `open` or "
        "`open_from_snapshot`; the per-model work (writing,\nlisting, watching) goes through the adapters of the "
        "`tasks` and\n`memories` properties, and raw event access through those adapters or\nRedEX directly.",
        pyb::is_final());
    db.def_static(
        "open",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args_kwonly(kOpen, 0, a, k);
        return open_qeldb(qeldb_args(args, 0, a, k), std::nullopt);
        },
        "open(*, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, with_memories=False)\n--\n\n"
        "Open a QelDB with the requested models; each enabled model runs its own\nfold task.");
    db.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args_kwonly(kOpenSnap, 1, a, k);
        pyb::bytes bundle = convert_arg("bundle", [&] { return to_bytes(args[0]); });
        QelDbArgs q = qeldb_args(args, 1, a, k);
        std::string_view view = bundle;
        auto decoded = cortex::decode_qeldb_bundle(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(view.data()), view.size()));
        if (!decoded) qeldb_error("decode bundle: snapshot: " + decoded.error().to_string());
        return open_qeldb(q, *decoded);
        },
        "open_from_snapshot(bundle, *, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, "
        "with_memories=False)\n--\n\n"
        "Open a QelDB and restore each enabled model's state from `bundle`; a\nmodel whose entry is `None` opens "
        "from scratch, as `open` would.");
    db.def(
        "snapshot",
        [](QelDbObject& self) {
        cortex::QelDbBundle b;
        if (self.tasks) b.tasks = bundle_entry(*self.tasks);
        if (self.memories) b.memories = bundle_entry(*self.memories);
        std::vector<uint8_t> bytes = cortex::encode_qeldb_bundle(b);
        return pyb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        "snapshot(self, /)\n--\n\nEvery enabled model in one opaque blob: persist it and hand it to\n"
        "`open_from_snapshot` later.");
    db.def(
        "close",
        [](QelDbObject& self) {
        if (self.tasks) self.tasks->close();
        if (self.memories) self.memories->close();
        },
        "close(self, /)\n--\n\nClose every enabled adapter. Idempotent.");
    db.def_property_readonly(
        "tasks",
        [](QelDbObject& self) -> pyb::object {
            if (!self.tasks) return pyb::none();
            return pyb::cast(TasksObject{*self.tasks, self.runtime});
        },
        "The tasks adapter, or None when the model was not enabled.");
    db.def_property_readonly(
        "memories",
        [](QelDbObject& self) -> pyb::object {
            if (!self.memories) return pyb::none();
            return pyb::cast(MemoriesObject{*self.memories, self.runtime});
        },
        "The memories adapter, or None when the model was not enabled.");
    db.def("__repr__", [](QelDbObject& self) {
        return fmt::format("QelDb(tasks={}, memories={})", self.tasks ? "true" : "false",
                           self.memories ? "true" : "false");
    });
    r.add_class("QelDb", db);
}

}  // namespace

void register_qeldb(Registrar& r) { register_qeldb_class(r); }

}  // namespace qel::py
