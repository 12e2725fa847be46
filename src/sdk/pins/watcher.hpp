#pragma once
// The pin store watcher: the approved capabilities now, then one PinChange per change of the approved
// set saved by any process. Driven by inotify on the store's directory (close-write, moved-to,
// moved-from, create, delete), on a thread of its own that the watcher's drop wakes through an
// eventfd; events of other files are dropped by name, a nameless event or a queue overflow means
// "reload". Each `next` waits for a notification, gathers the burst that one save makes (and any
// saves within 120 ms), reloads, and reports the difference from the last set it reported; a reload
// that fails is ignored (the next good one is compared with the last good set). A failure of the
// watch itself (its directory gone, a read error) ends the stream.
//
// The directory is watched before the store is loaded, so a change saved in between is either in the
// snapshot or reported by the first `next`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "sdk/pins/store.hpp"

namespace qel::sdk::pins {

struct PinChange {
    std::vector<std::string> added;    // display ids, ascending bytes
    std::vector<std::string> removed;  // display ids, ascending bytes
};

class PinWatcher {
public:
    struct Inner;

    // The approved ids (in the store's key order) and a watcher of every later change.
    static rt::Task<Result<std::pair<std::vector<CapabilityId>, std::unique_ptr<PinWatcher>>, PinStoreError>>
    snapshot_and_watch(rt::RuntimeHandle rt, std::filesystem::path store_path);
    static rt::Task<Result<std::unique_ptr<PinWatcher>, PinStoreError>> watch(rt::RuntimeHandle rt,
                                                                              std::filesystem::path store_path);

    // The next change, or nothing once the stream has ended. Calls on one watcher run one at a time.
    rt::Task<std::optional<PinChange>> next();

    explicit PinWatcher(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    ~PinWatcher();
    PinWatcher(const PinWatcher&) = delete;
    PinWatcher& operator=(const PinWatcher&) = delete;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace qel::sdk::pins
