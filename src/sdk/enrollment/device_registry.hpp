#pragma once
// The operator's inventory of enrolled devices, "devices.json", shared by every process of the user:
//   {
//     "devices": [
//       {
//         "device": "<64 lower-case hex digits>",
//         "name": "laptop",
//         "tags": [],
//         "enrolled_at": 1700000000,
//         "revoked_at": 1700000100
//       }
//     ]
//   }
// pretty-printed with two spaces, devices in ascending id order, "revoked_at" only when set, no newline
// at the end. Read back in any member order, each record also as the array of its values, unknown
// members ignored, "devices" and "tags" optional, "revoked_at" null or absent for "not revoked"; a
// device id may carry a "0x" prefix and either case; a device listed twice keeps its later entry.
// Changes are load-change-save under the blocking lock on "<path>.lock" (call them from the blocking
// pool); reads take no lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "zere/identity/token.hpp"

namespace qel::sdk::enrollment {

using zere::EntityId;

struct DeviceRecord {
    EntityId device{};
    std::string name;
    std::vector<std::string> tags;
    uint64_t enrolled_at = 0;
    std::optional<uint64_t> revoked_at;

    bool is_revoked() const noexcept { return revoked_at.has_value(); }
    friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct RegistryError {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string path;
    std::string detail;

    // "device registry I/O at <path>: <detail>" or "device registry at <path> is corrupt: <detail>".
    std::string to_string() const;
};

using Devices = std::map<EntityId, DeviceRecord>;

namespace device_registry {

// <user data folder>/qel-mesh/devices.json, or nothing without a home.
std::optional<std::filesystem::path> default_path();

Result<Devices, std::string> parse(std::string_view text);
std::string serialize(const Devices& devices);

Result<Devices, RegistryError> load(const std::filesystem::path& path);
Result<std::vector<DeviceRecord>, RegistryError> list(const std::filesystem::path& path);
// Under the store lock: load, change, save (also when nothing changed).
Result<void, RegistryError> record(const std::filesystem::path& path, DeviceRecord device);
Result<bool, RegistryError> forget(const std::filesystem::path& path, const EntityId& device);
Result<void, RegistryError> stamp_revoked(const std::filesystem::path& path, const EntityId& device, uint64_t now);

// "device id must be 64 hex chars, got N" / "device id has non-hex char at I".
Result<EntityId, std::string> parse_device_hex(std::string_view text);

}  // namespace device_registry

}  // namespace qel::sdk::enrollment
