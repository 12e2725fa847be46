#pragma once
// The device's persisted enrollment: its own key, the root -> device grant it was admitted with, the
// operator's rendezvous locator and the time it enrolled, so a device survives restarts without
// pairing again. The file holds the device's seed, so it is written owner-only (0600) and atomically,
// and read only from a regular file (a link or a directory at the path is refused):
//   {
//     "device_seed": "<64 hex digits>",
//     "chain": "<hex of the chain's byte form>",
//     "rendezvous": "<locator>",
//     "enrolled_at": 1700000000
//   }
// pretty-printed with two spaces, the members in this order, no newline at the end. Read back in any
// member order (unknown members skipped, each known one at most once, "rendezvous" optional) or as
// the array of the four values; hex of either case, with an optional "0x".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/identity/identity.hpp"

namespace qel::sdk::enrollment {

struct DeviceEnrollment {
    zere::Identity device;  // generation 0 when read from a file
    delegation::DelegationChain chain;
    std::string rendezvous;
    uint64_t enrolled_at = 0;
};

struct DeviceFileError {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string path;
    std::string detail;

    // "device enrollment I/O at <path>: <detail>" or "device enrollment at <path> is corrupt: <detail>".
    std::string to_string() const;
};

// The file's text. It holds the seed: callers wipe it once written.
std::string serialize_device_enrollment(const DeviceEnrollment& e);
// The enrollment of a file's text, else the corrupt reason: the reader's text with its position
// (" at line L column C"), or "device_seed is not valid hex", "device_seed is not a 32-byte ed25519
// seed", "chain is not valid hex", "chain: <token error>".
Result<DeviceEnrollment, std::string> parse_device_enrollment(std::string_view text);

// Nothing when no file is there. Blocks: call it from a plain thread or the blocking pool.
Result<std::optional<DeviceEnrollment>, DeviceFileError> load_device_enrollment(const std::string& path);
// Parent folders made when missing, then the owner-only atomic write.
Result<void, DeviceFileError> save_device_enrollment(const std::string& path, const DeviceEnrollment& e);

}  // namespace qel::sdk::enrollment
