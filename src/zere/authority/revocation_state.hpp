#pragma once
// The organisation revocation state of a node authority directory: `revocation-state.json`, read
// under an exclusive lock on its ".lock" sidecar and published through one shared core per state
// file per process. Opening the file again can only raise floors; every raise is pushed to the
// core's listeners. Missing, corrupt or unknown-version state is refused, never treated as empty:
// starting with empty floors would silently un-revoke members.
//
// revocation-state.json: {"version": 1, "floors": [{"org": hex64, "member": hex64, "floor": u32}, ...]}
// (or each record as an array in field order). Floors of 0 are dropped; a second non-zero floor for
// one (org, member) is corrupt.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zere/authority/errors.hpp"

namespace qel::zere::authority {

// (org, member) -> floor, ordered by org then member as byte strings; never holds a floor of 0.
using FloorKey = std::pair<Id32, Id32>;
using FloorSnapshot = std::map<FloorKey, uint32_t>;

struct RaisedFloor {
    Id32 org{};
    Id32 member{};
    uint32_t floor = 0;
    friend bool operator==(const RaisedFloor&, const RaisedFloor&) = default;
};

using FloorListener = std::function<void(const std::vector<RaisedFloor>&)>;

// The identity of the open ".lock" sidecar: device and inode, plus the birth time where the file
// system reports one (so a deleted and recreated sidecar that reuses the inode number still differs).
struct SidecarIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t birth_sec = 0;
    uint32_t birth_nsec = 0;
    bool has_birth = false;
    friend auto operator<=>(const SidecarIdentity&, const SidecarIdentity&) = default;
};

class RevocationStateCore {
public:
    RevocationStateCore(std::filesystem::path backing, SidecarIdentity identity, FloorSnapshot floors);

    const std::filesystem::path& backing_path() const noexcept { return backing_; }
    const SidecarIdentity& sidecar_identity() const noexcept { return identity_; }

    // The current floors: a shared reference taken under the snapshot lock, read without any lock.
    std::shared_ptr<const FloorSnapshot> snapshot() const;
    // 0 at creation, +1 per republish by a reopen; saturates (and sets exhausted) at the maximum.
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    bool exhausted() const noexcept { return exhausted_.load(std::memory_order_acquire); }

    // Registers a listener (called, outside every lock, with each non-empty list of raised floors);
    // returns its id.
    uint64_t register_listener(FloorListener listener);
    // Removes every registration with this id, keeping the order of the others.
    void remove_listener(uint64_t id);
    size_t listener_count() const;

private:
    friend struct RevocationStateStore;
    // Merges disk floors into the live view (larger floor wins); returns the raised entries in key order.
    std::vector<RaisedFloor> merge(const FloorSnapshot& disk);
    void notify(const std::vector<RaisedFloor>& raised) const;

    const std::filesystem::path backing_;
    const SidecarIdentity identity_;
    mutable std::shared_mutex snapshot_mu_;
    std::shared_ptr<const FloorSnapshot> snapshot_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> exhausted_{false};
    mutable std::shared_mutex listeners_mu_;
    std::vector<std::pair<uint64_t, FloorListener>> listeners_;
    std::atomic<uint64_t> next_listener_id_{0};
    std::mutex merge_mu_;

public:
    std::mutex poison_mu;  // taken while this core's path leaves the poisoned-path registry
    // Held while a node installs or replaces this store (taken by path order when two are involved).
    std::mutex install_lock;
};

struct RevocationStateStore {
    // Opens (or re-opens) the state file at `path`; blocking (file I/O and a blocking file lock).
    static Result<std::shared_ptr<RevocationStateCore>, RevocationStateError> open(const std::filesystem::path& path);
};

// Sidecar identities and canonical backing paths whose on-disk state is not proven to match memory.
// A locked reopen of such a path clears it.
struct PoisonedPathRegistry {
    static bool is_poisoned(const SidecarIdentity& identity, const std::filesystem::path& path);
    // The entry point for a writer whose durability became uncertain.
    static void poison(const SidecarIdentity& identity, const std::filesystem::path& path);
    static void clear(const SidecarIdentity& identity, const std::filesystem::path& path);
};

}  // namespace qel::zere::authority
