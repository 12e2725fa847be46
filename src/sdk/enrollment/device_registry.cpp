#include "sdk/enrollment/device_registry.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json_record_text.hpp"
#include "platform/locked_update.hpp"
#include "sdk/store_file.hpp"

namespace qel::sdk::enrollment {

namespace fs = std::filesystem;

std::string RegistryError::to_string() const {
    if (kind == Kind::Io) return fmt::format("device registry I/O at {}: {}", path, detail);
    return fmt::format("device registry at {} is corrupt: {}", path, detail);
}

namespace device_registry {

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

constexpr TextField kFileFields[] = {{"devices", false}};
constexpr TextRecord kFileRecord{"struct DeviceFile", "struct DeviceFile with 1 element", kFileFields};
constexpr TextField kDeviceFields[] = {{"device"}, {"name"}, {"tags", false}, {"enrolled_at"}, {"revoked_at", false}};
constexpr TextRecord kDeviceRecord{"struct StoredDevice", "struct StoredDevice with 5 elements", kDeviceFields};

struct Stored {
    std::string device;
    DeviceRecord rec;
};

Result<void, TextError> read_device(TextReader& rd, Stored& out) {
    return json_record::read_record(rd, kDeviceRecord, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0:
            case 1: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                (i == 0 ? out.device : out.rec.name) = std::move(*s);
                return {};
            }
            case 2: {
                auto l = rd.read_strings();
                if (!l) return std::unexpected(l.error());
                out.rec.tags = std::move(*l);
                return {};
            }
            case 3: {
                auto u = rd.read_unsigned("u64", UINT64_MAX);
                if (!u) return std::unexpected(u.error());
                out.rec.enrolled_at = *u;
                return {};
            }
            default: {
                auto null = rd.take_null();
                if (!null) return std::unexpected(null.error());
                if (*null) return {};
                auto u = rd.read_unsigned("u64", UINT64_MAX);
                if (!u) return std::unexpected(u.error());
                out.rec.revoked_at = *u;
                return {};
            }
        }
    });
}

RegistryError error_of(const fs::path& path, const store_file::StoreFault& f) {
    return {f.is_io() ? RegistryError::Kind::Io : RegistryError::Kind::Corrupt, path.string(), f.detail};
}

// Load, change, save under the store lock.
template <class Change>
auto locked_update(const fs::path& path, Change&& change)
    -> Result<std::invoke_result_t<Change&, Devices&>, RegistryError> {
    auto lock = store_file::lock_blocking(path);
    if (!lock) return std::unexpected(error_of(path, lock.error()));
    return platform::update_locked(
        *lock, [&] { return load(path); }, change,
        [&](const Devices& devices) -> Result<void, RegistryError> {
            if (auto w = store_file::write_text(path, serialize(devices)); !w)
                return std::unexpected(error_of(path, w.error()));
            return {};
        });
}

}  // namespace

std::optional<fs::path> default_path() { return store_file::default_path("devices.json"); }

Result<EntityId, std::string> parse_device_hex(std::string_view text) {
    return store_file::parse_id_hex(text, "device id");
}

Result<Devices, std::string> parse(std::string_view text) {
    // Texts that are not UTF-8 are refused where they stand: the writer would put U+FFFD in their
    // place, so the file written back would name another record.
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    std::vector<Stored> stored;
    auto r = json_record::read_record(rd, kFileRecord, [&](std::size_t) -> Result<void, TextError> {
        if (auto b = rd.begin_list(); !b) return b;
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            Stored s;
            if (auto e = read_device(rd, s); !e) return e;
            stored.push_back(std::move(s));
        }
    });
    if (r) r = rd.finish();
    if (!r) return std::unexpected(r.error().message);
    Devices devices;
    for (auto& s : stored) {
        auto id = parse_device_hex(s.device);
        if (!id) return std::unexpected(id.error());
        s.rec.device = *id;
        devices[*id] = std::move(s.rec);  // a later entry of a device replaces the earlier
    }
    return devices;
}

std::string serialize(const Devices& devices) {
    json_record::PrettyWriter w;
    w.begin_object();
    w.key("devices");
    w.begin_array();
    for (const auto& [id, d] : devices) {
        w.begin_object();
        w.key("device");
        w.string(hex_encode(id));
        w.key("name");
        w.string(d.name);
        w.key("tags");
        w.begin_array();
        for (const auto& t : d.tags) w.string(t);
        w.end_array();
        w.key("enrolled_at");
        w.u64(d.enrolled_at);
        if (d.revoked_at) {
            w.key("revoked_at");
            w.u64(*d.revoked_at);
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<Devices, RegistryError> load(const fs::path& path) {
    auto text = store_file::read_text(path);
    if (!text) return std::unexpected(error_of(path, text.error()));
    if (!*text) return Devices{};
    auto devices = parse(**text);
    if (!devices) return std::unexpected(RegistryError{RegistryError::Kind::Corrupt, path.string(), devices.error()});
    return std::move(*devices);
}

Result<std::vector<DeviceRecord>, RegistryError> list(const fs::path& path) {
    auto devices = load(path);
    if (!devices) return std::unexpected(devices.error());
    std::vector<DeviceRecord> out;
    for (auto& [id, d] : *devices) out.push_back(std::move(d));
    return out;
}

Result<void, RegistryError> record(const fs::path& path, DeviceRecord device) {
    return locked_update(path, [&](Devices& devices) { devices[device.device] = device; });
}

Result<bool, RegistryError> forget(const fs::path& path, const EntityId& device) {
    return locked_update(path, [&](Devices& devices) { return devices.erase(device) > 0; });
}

Result<void, RegistryError> stamp_revoked(const fs::path& path, const EntityId& device, uint64_t now) {
    return locked_update(path, [&](Devices& devices) {
        if (auto it = devices.find(device); it != devices.end()) it->second.revoked_at = now;
    });
}

}  // namespace device_registry

}  // namespace qel::sdk::enrollment
