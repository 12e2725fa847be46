// The memories model for Python: the record Memory, the blocking handle MemoriesAdapter and its watch
// iterator MemoryWatchIter, and the awaitable twins AsyncMemoriesAdapter and AsyncMemoryWatchIter
// (model_faces.hpp holds what they share with the tasks).

#include <fmt/format.h>

#include "cortex/model_faces.hpp"

namespace qel::py {

namespace {

using namespace cortex_faces;

// Memory, MemoriesAdapter, MemoryWatchIter, AsyncMemoriesAdapter, AsyncMemoryWatchIter.
void register_memory_classes(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<MemoryObject> mem(m, "Memory", "A materialized memory record.", pyb::is_final());
    mem.def_property_readonly(
        "id", [](MemoryObject& o) { return o.id; }, "The memory's id.");
    mem.def_property_readonly(
        "content", [](MemoryObject& o) { return o.content; }, "Its content as last stored.");
    mem.def_property_readonly(
        "tags",
        [](MemoryObject& o) {
        pyb::list out;
        for (const auto& t : o.tags) out.append(pyb::str(t));
        return out;
        },
        "Its tags, as the latest store or retag set them (a new list each time).");
    mem.def_property_readonly(
        "source", [](MemoryObject& o) { return o.source; }, "The source its latest store named.");
    mem.def_property_readonly(
        "created_ns", [](MemoryObject& o) { return o.created_ns; }, "The `now_ns` of its first store.");
    mem.def_property_readonly(
        "updated_ns", [](MemoryObject& o) { return o.updated_ns; },
        "The `now_ns` of its latest store, retag, pin or unpin.");
    mem.def_property_readonly(
        "pinned", [](MemoryObject& o) { return o.pinned; },
        "True after `pin`, False after `unpin` (a store keeps it).");
    mem.def("__repr__", [](MemoryObject& o) {
        std::string tags = "[";
        for (size_t i = 0; i < o.tags.size(); ++i) {
            if (i) tags += ", ";
            tags += debug_quoted(o.tags[i]);
        }
        tags += "]";
        return fmt::format("Memory(id={}, content={}, tags={}, source={}, pinned={}, created_ns={}, updated_ns={})",
                           o.id, debug_quoted(o.content), tags, debug_quoted(o.source), o.pinned ? "true" : "false",
                           o.created_ns, o.updated_ns);
    });
    r.add_class("Memory", mem);

    static const ArgSpec kList{"MemoriesAdapter.list_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kWatch{"MemoriesAdapter.watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kSnapWatch{"MemoriesAdapter.snapshot_and_watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kStore{"MemoriesAdapter.store()", {"id", "content", "tags", "source", "now_ns"}, 5};
    static const ArgSpec kRetag{"MemoriesAdapter.retag()", {"id", "tags", "now_ns"}, 3};
    static const ArgSpec kPin{"MemoriesAdapter.pin()", {"id", "now_ns"}, 2};
    static const ArgSpec kUnpin{"MemoriesAdapter.unpin()", {"id", "now_ns"}, 2};
    static const ArgSpec kDelete{"MemoriesAdapter.delete()", {"id"}, 1};
    static const ArgSpec kAList{"AsyncMemoriesAdapter.list_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kAWatch{"AsyncMemoriesAdapter.watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kASnapWatch{"AsyncMemoriesAdapter.snapshot_and_watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kAStore{"AsyncMemoriesAdapter.store()", {"id", "content", "tags", "source", "now_ns"}, 5};
    static const ArgSpec kARetag{"AsyncMemoriesAdapter.retag()", {"id", "tags", "now_ns"}, 3};
    static const ArgSpec kAPin{"AsyncMemoriesAdapter.pin()", {"id", "now_ns"}, 2};
    static const ArgSpec kAUnpin{"AsyncMemoriesAdapter.unpin()", {"id", "now_ns"}, 2};
    static const ArgSpec kADelete{"AsyncMemoriesAdapter.delete()", {"id"}, 1};
    static const ArgSpec kANew{"AsyncMemoriesAdapter()", {"memories"}, 1};

    auto store = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const std::string content = convert_arg("content", [&] { return to_str(args[1]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[2]); });
        const std::string source = convert_arg("source", [&] { return to_str(args[3]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[4]); });
        return written(h.store(id, content, std::move(tags), source, now), "store");
    };
    auto retag = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[1]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[2]); });
        return written(h.retag(id, std::move(tags), now), "retag");
    };
    auto pin =
        [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k, bool pinned) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[1]); });
        return pinned ? written(h.pin(id, now), "pin") : written(h.unpin(id, now), "unpin");
    };
    auto remove = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        return written(h.remove(id), "delete");
    };
    auto list = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        cortex::MemoriesQuery q = memory_query(s, a, k);
        return memories_to_python(h.list_memories(q));
    };

    pyb::class_<MemoriesObject> ma(
        m, "MemoriesAdapter",
        "Typed memories adapter handle.\n\nAsync equivalent: :class:`AsyncMemoriesAdapter`, which shares the same "
        "inner\nadapter and has awaitable `wait_for_seq`, `wait_for_token`,\n`watch_memories` and "
        "`snapshot_and_watch_memories`.",
        pyb::is_final());
    ma.def_static(
        "open", [](pyb::args a, pyb::kwargs k) { return open_model<cortex::MemoriesAdapter>(kMemories, a, k); },
        "open(redex, origin_hash, persistent=False)\n--\n\nOpen the memories adapter against a Redex "
        "manager.\nSee `TasksAdapter.open` for the meaning of `persistent`.");
    ma.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) { return open_model_from_snapshot<cortex::MemoriesAdapter>(kMemories, a, k); },
        "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
        "Open from a snapshot captured via `snapshot()`.");
    ma.def(
        "snapshot", [](MemoriesObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot for restore via `open_from_snapshot`.");
    add_shared_handle_members<decltype(ma), MemoriesObject>(ma);
    ma.def(
        "store", [store](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return store(self.handle, kStore, a, k); },
        "store(self, /, id, content, tags, source, now_ns)\n--\n\nStore memory `id`: `content`, `tags` and `source` at "
        "`now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.\n\nAppends one event to "
        "the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's origin "
        "hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or the "
        "append fails.");
    ma.def(
        "retag", [retag](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return retag(self.handle, kRetag, a, k); },
        "retag(self, /, id, tags, now_ns)\n--\n\nReplace the tags of memory `id` at `now_ns` (an unknown id changes "
        "nothing when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails.");
    ma.def(
        "pin", [pin](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kPin, a, k, true); },
        "pin(self, /, id, now_ns)\n--\n\nPin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails.");
    ma.def(
        "unpin",
        [pin](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kUnpin, a, k, false); },
        "unpin(self, /, id, now_ns)\n--\n\nUnpin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails.");
    ma.def(
        "delete",
        [remove](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kDelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove memory `id` (an absent id changes nothing when folded).\n\nAppends one "
        "event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails.");
    ma.def(
        "wait_for_seq",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_seq(self, seq_arg("MemoriesAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nBlock until the fold has consumed every entry up to `seq`.");
    ma.def(
        "wait_for_token",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_token(self, token_args("MemoriesAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait: block until the write "
        "`token` names is applied,\nat most `deadline_ms`. `deadline_ms == 0` only looks once.");
    ma.def(
        "list_memories",
        [list](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kList, a, k); },
        (memory_filter_signature("list_memories") + "Snapshot query. All filter args are keyword-only.").c_str());
    ma.def(
        "watch_memories",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kWatch, a, k, false); },
        (memory_filter_signature("watch_memories") +
         "Open a reactive watcher. Returns a Python iterator yielding the\nfiltered list (ordered by id unless "
         "`order_by` says otherwise) now\nand again each time it changes.")
            .c_str());
    ma.def(
        "snapshot_and_watch_memories",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kSnapWatch, a, k, true); },
        (memory_filter_signature("snapshot_and_watch_memories") +
         "Atomic snapshot + watch. See `TasksAdapter.snapshot_and_watch_tasks`.")
            .c_str());
    r.add_class("MemoriesAdapter", ma);

    pyb::class_<MemoryWatchIterObject> mwi(
        m, "MemoryWatchIter",
        "Sync Python iterator over a live memory filter.\n\nAsync equivalent: :class:`AsyncMemoryWatchIter` — "
        "PEP 525 async\niterator with the same yield shape.",
        pyb::is_final());
    add_blocking_iter_members<MemoryRef>(
        mwi,
        "close(self, /)\n--\n\nTerminate the iterator. Subsequent `__next__` raises\n`StopIteration`. Idempotent.");
    r.add_class("MemoryWatchIter", mwi);

    pyb::class_<AsyncMemoriesObject> ama(
        m, "AsyncMemoriesAdapter",
        "AsyncMemoriesAdapter(memories)\n--\n\nAsync sibling of `MemoriesAdapter`. Construct from a sync\n"
        "`MemoriesAdapter`; the underlying `MemoriesAdapter` is\nshared.\n\nSync equivalent: "
        ":class:`MemoriesAdapter`.",
        pyb::is_final());
    ama.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kANew, a, k);
        if (!pyb::isinstance<MemoriesObject>(args[0]))
            convert_arg("memories", [&] { raise_downcast(args[0], "MemoriesAdapter"); });
        return AsyncMemoriesObject{args[0].cast<MemoriesObject&>().handle};
    }));
    ama.def(
        "store",
        [store](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return store(self.handle, kAStore, a, k); },
        "store(self, /, id, content, tags, source, now_ns)\n--\n\nStore memory `id`: `content`, `tags` and `source` at "
        "`now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.\n\nAppends one event to "
        "the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's origin "
        "hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or the "
        "append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "retag",
        [retag](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return retag(self.handle, kARetag, a, k); },
        "retag(self, /, id, tags, now_ns)\n--\n\nReplace the tags of memory `id` at `now_ns` (an unknown id changes "
        "nothing when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "pin",
        [pin](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kAPin, a, k, true); },
        "pin(self, /, id, now_ns)\n--\n\nPin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "unpin",
        [pin](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kAUnpin, a, k, false); },
        "unpin(self, /, id, now_ns)\n--\n\nUnpin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "delete",
        [remove](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kADelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove memory `id` (an absent id changes nothing when folded).\n\nAppends one "
        "event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails. Sync: the append does not wait for the fold.");
    add_shared_handle_members<decltype(ama), AsyncMemoriesObject>(ama);
    ama.def(
        "snapshot", [](AsyncMemoriesObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot for restore via\n`MemoriesAdapter.open_from_snapshot`. "
        "Sync: taken from the in-memory state.");
    ama.def(
        "list_memories",
        [list](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kAList, a, k); },
        (memory_filter_signature("list_memories") + "In-memory query over the fold's current state. Sync.").c_str());
    ama.def(
        "wait_for_seq",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_seq(self.handle, seq_arg("AsyncMemoriesAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nAwait the fold task to consume up to `seq`. Returns an\n"
        "awaitable resolving to ``None`` on success.");
    ama.def(
        "wait_for_token",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_token(self.handle, token_args("AsyncMemoriesAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait. `deadline_ms == 0` is a "
        "non-blocking\npoll (raises immediately if the token isn't ready).");
    ama.def(
        "watch_memories",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return async_watch(self, kAWatch, a, k, false); },
        (memory_filter_signature("watch_memories") +
         "Returns an awaitable resolving to an `AsyncMemoryWatchIter`\nover the live fold stream. Use ``async for`` "
         "on the\nreturned iterator.")
            .c_str());
    ama.def(
        "snapshot_and_watch_memories",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_watch(self, kASnapWatch, a, k, true);
        },
        (memory_filter_signature("snapshot_and_watch_memories") +
         "Atomic snapshot + watch. Returns an awaitable resolving to\n``(snapshot_list, AsyncMemoryWatchIter)``.")
            .c_str());
    r.add_class("AsyncMemoriesAdapter", ama);

    pyb::class_<AsyncMemoryWatchIterObject> amwi(
        m, "AsyncMemoryWatchIter",
        "Async sibling of `MemoryWatchIter`. PEP 525 async iterator\n(``async for batch in iter:``). Each yield "
        "is a batch of\n`Memory` objects matching the watch's filters.\n\nSync equivalent: :class:`MemoryWatchIter`.",
        pyb::is_final());
    add_async_iter_members<MemoryRef>(
        amwi,
        "close(self, /)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise "
        "`StopAsyncIteration`.",
        "aclose(self, /)\n--\n\nAsync alias for :meth:`close` so users can write\n``await iter.aclose()``.");
    r.add_class("AsyncMemoryWatchIter", amwi);
}

}  // namespace

void register_cortex_memories(Registrar& r) { register_memory_classes(r); }

}  // namespace qel::py
