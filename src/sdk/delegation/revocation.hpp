#pragma once
// Revocation floors of delegation issuers: a link issued by X at generation g is revoked when g is
// below X's floor. In memory (RevocationRegistry, shared by reference, sharded, floors only rise) and
// in the per-user file "delegation-revocations.json" that every process of the user shares.
//
// The file:
//   {
//     "floors": [
//       {
//         "issuer": "<64 lower-case hex digits>",
//         "generation": <u32>
//       }
//     ]
//   }
// pretty-printed with two spaces, issuers in ascending byte order, no newline at the end. Read back
// in any member order, each record also as the array of its values, unknown members ignored,
// "floors" optional; an issuer may carry a "0x" prefix and either case, and one listed twice counts
// with its largest generation. A file that does not read is refused whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "zere/identity/token.hpp"

namespace qel::sdk::delegation {

using zere::EntityId;

struct RevocationStoreError {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string path;    // the store file's path
    std::string detail;  // the system's text, the reader's message with its position, or the issuer fault

    // "revocation store I/O at <path>: <detail>" or "revocation store at <path> is corrupt: <detail>".
    std::string to_string() const;
};

using Floors = std::map<EntityId, uint32_t>;

class RevocationRegistry {
public:
    RevocationRegistry() : floors_(std::make_shared<zere::RevocationFloors>()) {}
    // A registry over floors shared with others (the Python handles share one set).
    explicit RevocationRegistry(std::shared_ptr<zere::RevocationFloors> floors) : floors_(std::move(floors)) {}

    uint32_t floor(const EntityId& issuer) const;
    // Raises the issuer's floor to `generation` when that is higher; never lowers it.
    void revoke_below(const EntityId& issuer, uint32_t generation) const;
    void revoke(const EntityId& issuer) const { revoke_below(issuer, 1); }
    void merge(const Floors& floors) const;
    // Loads the file and merges it; a missing file changes nothing, a file that does not read is an
    // error and changes nothing.
    Result<void, RevocationStoreError> load_from_store(const std::filesystem::path& path) const;

    const std::shared_ptr<zere::RevocationFloors>& floors() const noexcept { return floors_; }

private:
    std::shared_ptr<zere::RevocationFloors> floors_;
};

namespace revocation_store {

// <user data folder>/qel-mesh/delegation-revocations.json, or nothing without a home.
std::optional<std::filesystem::path> default_path();

// The floors of the file, none when it does not exist. Takes no lock.
Result<Floors, RevocationStoreError> load(const std::filesystem::path& path);
// The floors of a text (what load does after reading), the detail of a Corrupt refusal otherwise.
Result<Floors, std::string> parse(std::string_view text);
// The file's written form.
std::string serialize(const Floors& floors);

// Under the store lock (waiting as long as it takes: call it from the blocking pool): loads the file,
// raises the issuer's floor to at least 1, and writes the file back (also when nothing changed).
Result<void, RevocationStoreError> revoke(const std::filesystem::path& path, const EntityId& issuer);

// The issuer's 32 bytes, or "issuer must be 64 hex chars, got N" / "issuer has non-hex char at I".
Result<EntityId, std::string> parse_issuer_hex(std::string_view text);

}  // namespace revocation_store

}  // namespace qel::sdk::delegation
