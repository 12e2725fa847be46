#pragma once
// The machine-shared pin store "mcp-pins.json": one consent record per capability display id,
// "pending" (requested) or "approved" (granted). Every process of the user reads and changes the
// same file; a change is lock, load, apply, save (also when nothing changed), unlock, under the
// store lock on "<path>.lock" (this process's turn at the path, then the sidecar's flock: changes of
// one process follow each other in their order of arrival); reads take no lock and rely on the
// atomic replacement.
//
// The file:
//   {
//     "pins": [
//       {
//         "cap_id": "node/tools/search",
//         "state": "approved"
//       }
//     ]
//   }
// pretty-printed with two spaces, records in byte order of cap_id, no newline at the end (an empty
// store is the 16 bytes {\n  "pins": []\n}). Read back in any member order, unknown members ignored,
// "pins" optional, a state also as {"approved": null}, each record also as ["cap_id", "state"], the
// file also as [] or [[...]]; a cap_id given twice keeps its last record. A blank file, a state
// other than the two names, or anything else that does not read is corrupt and never reads as empty.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "sdk/pins/capability_id.hpp"
#include "sdk/store_file_tasks.hpp"

namespace qel::sdk::pins {

enum class PinState : uint8_t { Pending = 0, Approved = 1 };
std::string_view pin_state_name(PinState s) noexcept;

struct PinStoreError {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string path;
    std::string message;

    // "pin store I/O error at <path>: <message>" or "pin store at <path> is corrupt: <message>".
    std::string to_string() const;
};

// One loaded file: its path and its records by display id (byte order).
struct PinSet {
    std::filesystem::path path;
    std::map<std::string, PinState> pins;

    // The ids of the records in `state`, in key order; keys that do not parse are skipped.
    std::vector<CapabilityId> by_state(PinState state) const;
    // Every record whose key parses, in key order.
    std::vector<std::pair<CapabilityId, PinState>> records() const;
};

// <user data folder>/qel-mesh/mcp-pins.json, or nothing without a home.
std::optional<std::filesystem::path> default_pin_store_path();

// The file's text and its reading (the Corrupt message, with its position).
std::string serialize_pins(const std::map<std::string, PinState>& pins);
Result<std::map<std::string, PinState>, std::string> parse_pins(std::string_view text);

// A path-scoped handle: caches nothing; every read loads the file afresh.
class PinStore {
public:
    PinStore(rt::RuntimeHandle rt, std::filesystem::path path) : rt_(std::move(rt)), path_(std::move(path)) {}
    const std::filesystem::path& path() const noexcept { return path_; }

    // The file's pieces: load (missing = empty), save (atomic), lock (in turn, no deadline).
    rt::Task<Result<PinSet, PinStoreError>> load() const;
    rt::Task<Result<void, PinStoreError>> save(PinSet set) const;
    rt::Task<Result<store_file::TurnLock, PinStoreError>> lock() const;

    // Changes. request: "pending" created when absent, else left (the state after the call);
    // approve: true when the state changed; reject: true when a record was removed.
    rt::Task<Result<PinState, PinStoreError>> request(CapabilityId id) const;
    rt::Task<Result<bool, PinStoreError>> approve(CapabilityId id) const;
    rt::Task<Result<bool, PinStoreError>> reject(CapabilityId id) const;

    // Reads.
    rt::Task<Result<bool, PinStoreError>> is_approved(CapabilityId id) const;
    rt::Task<Result<std::optional<PinState>, PinStoreError>> state(CapabilityId id) const;
    rt::Task<Result<std::vector<CapabilityId>, PinStoreError>> approved() const;
    rt::Task<Result<std::vector<CapabilityId>, PinStoreError>> pending() const;
    rt::Task<Result<std::vector<std::pair<CapabilityId, PinState>>, PinStoreError>> list() const;

private:
    enum class Change : uint8_t { Request, Approve, Reject };
    // One transaction; the change's result is 0/1 (approve, reject) or the state (request).
    rt::Task<Result<uint8_t, PinStoreError>> change(Change what, std::string key) const;

    rt::RuntimeHandle rt_;
    std::filesystem::path path_;
};

}  // namespace qel::sdk::pins
