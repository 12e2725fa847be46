#include "zere/authority/revocation_state.hpp"

#include "base/hex.hpp"
#include "platform/file_lock.hpp"
#include "zere/authority/file_security.hpp"
#include "zere/authority/record_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace qel::zere::authority {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Core.

RevocationStateCore::RevocationStateCore(fs::path backing, SidecarIdentity identity, FloorSnapshot floors)
    : backing_(std::move(backing)),
      identity_(identity),
      snapshot_(std::make_shared<const FloorSnapshot>(std::move(floors))) {}

std::shared_ptr<const FloorSnapshot> RevocationStateCore::snapshot() const {
    std::shared_lock lock(snapshot_mu_);
    return snapshot_;
}

uint64_t RevocationStateCore::register_listener(FloorListener listener) {
    const uint64_t id = next_listener_id_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(listeners_mu_);
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void RevocationStateCore::remove_listener(uint64_t id) {
    std::unique_lock lock(listeners_mu_);
    std::erase_if(listeners_, [id](const auto& e) { return e.first == id; });
}

size_t RevocationStateCore::listener_count() const {
    std::shared_lock lock(listeners_mu_);
    return listeners_.size();
}

std::vector<RaisedFloor> RevocationStateCore::merge(const FloorSnapshot& disk) {
    std::lock_guard merge(merge_mu_);
    std::unique_lock lock(snapshot_mu_);
    FloorSnapshot merged = *snapshot_;
    std::vector<RaisedFloor> raised;
    for (const auto& [key, floor] : disk) {
        auto [it, fresh] = merged.emplace(key, floor);
        if (!fresh) {
            if (floor <= it->second) continue;
            it->second = floor;
        }
        raised.push_back(RaisedFloor{key.first, key.second, floor});
    }
    snapshot_ = std::make_shared<const FloorSnapshot>(std::move(merged));
    uint64_t g = generation_.load(std::memory_order_relaxed);
    if (g == std::numeric_limits<uint64_t>::max()) {
        exhausted_.exchange(true, std::memory_order_acq_rel);
    } else {
        generation_.store(g + 1, std::memory_order_release);
        if (g + 1 == std::numeric_limits<uint64_t>::max()) exhausted_.exchange(true, std::memory_order_acq_rel);
    }
    return raised;  // the disk map is ordered, so these are in key order
}

void RevocationStateCore::notify(const std::vector<RaisedFloor>& raised) const {
    std::vector<FloorListener> copy;
    {
        std::shared_lock lock(listeners_mu_);
        for (const auto& e : listeners_) copy.push_back(e.second);
    }
    for (const auto& l : copy) l(raised);
}

// ---------------------------------------------------------------------------------------------------
// Process-wide registries.

namespace {

struct CoreRegistry {
    std::mutex mu;
    std::map<SidecarIdentity, std::weak_ptr<RevocationStateCore>> by_identity;
    std::map<fs::path, SidecarIdentity> identity_by_path;
};
CoreRegistry& core_registry() {
    static CoreRegistry* r = new CoreRegistry();
    return *r;
}

struct PoisonRegistry {
    std::mutex mu;
    std::set<SidecarIdentity> identities;
    std::set<fs::path> paths;
    std::map<fs::path, fs::path> canonical_cache;
};
PoisonRegistry& poison_registry() {
    static PoisonRegistry* r = new PoisonRegistry();
    return *r;
}

fs::path canonical_cached(PoisonRegistry& r, const fs::path& p) {
    if (auto it = r.canonical_cache.find(p); it != r.canonical_cache.end()) return it->second;
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return p;  // not canonicalisable: used as given (and not remembered)
    r.canonical_cache.emplace(p, c);
    return c;
}

}  // namespace

bool PoisonedPathRegistry::is_poisoned(const SidecarIdentity& identity, const fs::path& path) {
    auto& r = poison_registry();
    std::lock_guard lock(r.mu);
    if (r.identities.contains(identity)) return true;
    return r.paths.contains(canonical_cached(r, path));
}

void PoisonedPathRegistry::poison(const SidecarIdentity& identity, const fs::path& path) {
    auto& r = poison_registry();
    std::lock_guard lock(r.mu);
    r.identities.insert(identity);
    r.paths.insert(canonical_cached(r, path));
}

void PoisonedPathRegistry::clear(const SidecarIdentity& identity, const fs::path& path) {
    auto& r = poison_registry();
    std::lock_guard lock(r.mu);
    r.identities.erase(identity);
    r.paths.erase(canonical_cached(r, path));
}

// ---------------------------------------------------------------------------------------------------
// The state file's JSON.

namespace {

Result<Id32, TextError> read_id(RecordJson& rd, const char* length_text) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    auto bytes = hex_decode(*s);
    if (!bytes) return std::unexpected(rd.error_here(bytes.error().message));
    if (bytes->size() != 32) return std::unexpected(rd.error_here(length_text));
    Id32 id{};
    std::memcpy(id.data(), bytes->data(), 32);
    return id;
}

struct PersistedFloor {
    Id32 org{};
    Id32 member{};
    uint32_t floor = 0;
};
struct PersistedStateFile {
    uint32_t version = 0;
    std::vector<PersistedFloor> floors;
};

Result<PersistedFloor, TextError> read_floor(RecordJson& rd) {
    static constexpr std::string_view names[] = {"org", "member", "floor"};
    PersistedFloor f;
    auto field = [&](size_t i) -> Result<void, TextError> {
        if (i == 0) {
            auto v = read_id(rd, "org_id must be 32 bytes");
            if (!v) return std::unexpected(v.error());
            f.org = *v;
        } else if (i == 1) {
            auto v = read_id(rd, "entity_id must be 32 bytes");
            if (!v) return std::unexpected(v.error());
            f.member = *v;
        } else {
            auto v = rd.read_unsigned("u32", UINT32_MAX);
            if (!v) return std::unexpected(v.error());
            f.floor = static_cast<uint32_t>(*v);
        }
        return {};
    };
    if (auto r = rd.read_record({"struct PersistedFloor", names, 3}, field); !r) return std::unexpected(r.error());
    return f;
}

Result<std::vector<PersistedFloor>, TextError> read_floor_list(RecordJson& rd) {
    if (auto r = rd.begin_list(); !r) return std::unexpected(r.error());
    std::vector<PersistedFloor> out;
    for (;;) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto f = read_floor(rd);
        if (!f) return std::unexpected(f.error());
        out.push_back(*f);
    }
}

Result<PersistedStateFile, TextError> parse_state_file(std::string_view text) {
    static constexpr std::string_view names[] = {"version", "floors"};
    RecordJson rd(text);
    PersistedStateFile file;
    auto field = [&](size_t i) -> Result<void, TextError> {
        if (i == 0) {
            auto v = rd.read_unsigned("u32", UINT32_MAX);
            if (!v) return std::unexpected(v.error());
            file.version = static_cast<uint32_t>(*v);
        } else {
            auto v = read_floor_list(rd);
            if (!v) return std::unexpected(v.error());
            file.floors = std::move(*v);
        }
        return {};
    };
    if (auto r = rd.read_record({"struct PersistedStateFile", names, 2}, field); !r) return std::unexpected(r.error());
    if (auto r = rd.finish(); !r) return std::unexpected(r.error());
    return file;
}

RevocationStateError state_error(RevocationStateError::Kind kind, const fs::path& path, std::string detail = {}) {
    RevocationStateError e;
    e.kind = kind;
    e.path = path.string();
    e.detail = std::move(detail);
    return e;
}

// The sidecar's identity on the locked descriptor: device and inode, plus the birth time when the
// file system records one.
Result<SidecarIdentity, std::string> sidecar_identity(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0)
        return std::unexpected(platform::last_os_error("").to_string());
    SidecarIdentity id;
    id.dev = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME) {
        id.has_birth = true;
        id.birth_sec = sx.stx_btime.tv_sec;
        id.birth_nsec = sx.stx_btime.tv_nsec;
    }
    return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Open.

Result<std::shared_ptr<RevocationStateCore>, RevocationStateError> RevocationStateStore::open(const fs::path& path) {
    using K = RevocationStateError::Kind;
    // 1. Backing path: the canonical parent joined with the final component.
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(state_error(K::StateIo, path, "backing path has no final component"));
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    char buf[PATH_MAX];
    if (::realpath(parent.c_str(), buf) == nullptr)
        return std::unexpected(state_error(
            K::StateIo, path, "cannot canonicalize parent directory: " + platform::last_os_error("").to_string()));
    const fs::path backing = fs::path(buf) / name;

    // 2. A backing path that exists must be a regular file.
    if (auto f = check_regular_authority_file(backing); !f && !f.error().not_found())
        return std::unexpected(state_error(
            K::StateIo, backing, "refusing non-regular backing path (symlink/FIFO/other): " + f.error().to_string()));

    // 3-4. The sidecar, opened as a regular file (created 0600, never truncated) and locked exclusively.
    const fs::path sidecar = platform::FileLock::sidecar_for(backing);
    struct stat lst {};
    if (::lstat(sidecar.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
        return std::unexpected(
            state_error(K::StateIo, backing, "state lock: refusing symlink: lock files must be regular files"));
    auto lock = platform::FileLock::lock_exclusive(sidecar);
    if (!lock) {
        const auto& e = lock.error();
        std::string detail;
        if (!e.from_system && e.code == ELOOP)
            detail = "refusing symlink: lock files must be regular files";
        else if ((!e.from_system && e.code == EINVAL) || e.code == EISDIR)
            detail = "refusing non-regular file: lock files must be regular files";
        else
            detail = e.to_string();
        return std::unexpected(state_error(K::StateIo, backing, "state lock: " + detail));
    }

    // 5. One link only (a hard-linked sidecar would alias two backing paths), then its identity.
    struct stat st {};
    if (::fstat(lock->fd(), &st) != 0)
        return std::unexpected(
            state_error(K::StateIo, backing, "state lock: " + platform::last_os_error("").to_string()));
    if (st.st_nlink != 1)
        return std::unexpected(state_error(
            K::StateIo, backing,
            fmt::format("state lock: refusing .lock sidecar with {} hard links (expected 1) — a hard-linked sidecar "
                        "would alias two backing paths",
                        st.st_nlink)));
    auto identity = sidecar_identity(lock->fd());
    if (!identity)
        return std::unexpected(
            state_error(K::StateIo, backing, "state lock: cannot read file identity: " + identity.error()));

    // 6.
    const bool poisoned = PoisonedPathRegistry::is_poisoned(*identity, backing);

    // 7-9. Read, parse and build the disk floors.
    auto bytes = read_authority_file(backing);
    if (!bytes) {
        if (bytes.error().not_found()) return std::unexpected(state_error(K::StateMissing, backing));
        return std::unexpected(state_error(K::StateIo, backing, bytes.error().to_string()));
    }
    auto parsed = parse_state_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed) return std::unexpected(state_error(K::StateCorrupt, backing, parsed.error().message));
    if (parsed->version != 1) {
        auto e = state_error(K::StateVersion, backing);
        e.version = parsed->version;
        return std::unexpected(e);
    }
    FloorSnapshot disk;
    for (const auto& f : parsed->floors) {
        if (f.floor == 0) continue;
        if (!disk.emplace(FloorKey{f.org, f.member}, f.floor).second)
            return std::unexpected(state_error(K::StateCorrupt, backing, "duplicate (org, member) floor entry"));
    }

    // 10. One core per sidecar identity in the process.
    std::shared_ptr<RevocationStateCore> core;
    std::vector<RaisedFloor> raised;
    {
        auto& reg = core_registry();
        std::unique_lock rl(reg.mu);
        std::erase_if(reg.by_identity, [](const auto& e) { return e.second.expired(); });
        std::erase_if(reg.identity_by_path, [&](const auto& e) { return !reg.by_identity.contains(e.second); });
        if (auto it = reg.identity_by_path.find(backing); it != reg.identity_by_path.end() && it->second != *identity) {
            rl.unlock();
            return std::unexpected(state_error(K::SidecarIdentityChanged, backing));
        }
        reg.identity_by_path[backing] = *identity;
        if (auto it = reg.by_identity.find(*identity); it != reg.by_identity.end()) core = it->second.lock();
        if (!core) {
            core = std::make_shared<RevocationStateCore>(backing, *identity, std::move(disk));
            reg.by_identity[*identity] = core;
        } else {
            rl.unlock();
            raised = core->merge(disk);
        }
    }

    // 11. A locked reread proves the path again.
    if (poisoned) {
        std::lock_guard pl(core->poison_mu);
        PoisonedPathRegistry::clear(core->sidecar_identity(), backing);
    }

    // 12. Release the sidecar lock.
    lock->unlock();

    // 13. Listeners, under no lock.
    if (!raised.empty()) core->notify(raised);
    if (poisoned) core->notify({});
    return core;
}

}  // namespace qel::zere::authority
