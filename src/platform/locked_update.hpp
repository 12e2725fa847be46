#pragma once
// The read-modify-write of a file that holds one whole document (the stores of the application
// layers): load it, change it in memory and save it while the exclusive lock on its sidecar is held,
// so that no other writer (another process, or another task of this one) loads the file between this
// load and this save and has its change overwritten.
//
// The caller takes the lock (waiting in the kernel, or polled on its runtime's timer) and holds it
// until update_locked returns; the store decides how its document is read and written and what its
// errors are. The change runs between the load and the save and must do no operation on the store
// of its own (the lock is not re-entrant).

#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "platform/file_lock.hpp"

namespace qel::platform {

// The change of an update: `change(doc)`, or `change(doc, changed)` that says whether it changed
// anything; its result (void included) is the update's result.
template <class Doc, class Change>
struct ChangeResult {
    static auto probe() {
        if constexpr (std::is_invocable_v<Change&, Doc&, bool&>)
            return std::type_identity<std::invoke_result_t<Change&, Doc&, bool&>>{};
        else
            return std::type_identity<std::invoke_result_t<Change&, Doc&>>{};
    }
    using type = typename decltype(probe())::type;
};

// Loads the document (`load()` returns Result<Doc, E>), runs `change` on it and saves it with
// `save(doc)` (returns Result<void, E>; it may move the document away), all under `held`, the lock of
// the file. The document is saved when `changed` is true after the change: it starts as
// `save_unchanged`, and a change of the form `change(doc, changed)` may set it either way. A failed
// load or save is the update's error; the change's result is handed back only once the save is done.
template <class Load, class Change, class Save>
auto update_locked([[maybe_unused]] const FileLock& held, Load&& load, Change&& change, Save&& save,
                   bool save_unchanged = true) {
    using Loaded = std::invoke_result_t<Load&>;
    using Doc = typename Loaded::value_type;
    using Error = typename Loaded::error_type;
    using R = typename ChangeResult<Doc, std::remove_reference_t<Change>>::type;
    using Out = Result<R, Error>;

    auto doc = load();
    if (!doc) return Out(std::unexpected(std::move(doc.error())));
    bool changed = save_unchanged;
    auto run = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<Change&, Doc&, bool&>)
            return change(*doc, changed);
        else
            return change(*doc);
    };
    if constexpr (std::is_void_v<R>) {
        run();
        if (changed) {
            if (auto s = save(*doc); !s) return Out(std::unexpected(std::move(s.error())));
        }
        return Out();
    } else {
        R r = run();
        if (changed) {
            if (auto s = save(*doc); !s) return Out(std::unexpected(std::move(s.error())));
        }
        return Out(std::move(r));
    }
}

}  // namespace qel::platform
