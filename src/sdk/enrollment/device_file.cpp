#include "sdk/enrollment/device_file.hpp"

#include <sodium.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json_record_text.hpp"
#include "platform/fs.hpp"
#include "sdk/enrollment/client.hpp"
#include "zere/identity/enrollment_file.hpp"

namespace qel::sdk::enrollment {

namespace {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

constexpr TextField kFields[] = {{"device_seed"}, {"chain"}, {"rendezvous", false}, {"enrolled_at"}};
constexpr TextRecord kRecord{"struct DeviceEnrollmentFile", "struct DeviceEnrollmentFile with 4 elements", kFields};

// A buffer that held the seed (its hex text, its bytes, the file's text) is wiped before it goes.
template <class Buf>
void wipe(Buf& b) {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
}

struct Wiped {
    std::string text;
    ~Wiped() { wipe(text); }
};

}  // namespace

std::string DeviceFileError::to_string() const {
    if (kind == Kind::Io) return fmt::format("device enrollment I/O at {}: {}", path, detail);
    return fmt::format("device enrollment at {} is corrupt: {}", path, detail);
}

std::string serialize_device_enrollment(const DeviceEnrollment& e) {
    Wiped seed{hex_encode(e.device.keypair().secret_bytes())};
    json_record::PrettyWriter w;
    w.begin_object();
    w.key("device_seed");
    w.string(seed.text);
    w.key("chain");
    w.string(hex_encode(e.chain.to_bytes()));
    w.key("rendezvous");
    w.string(e.rendezvous);
    w.key("enrolled_at");
    w.u64(e.enrolled_at);
    w.end_object();
    return w.take();
}

Result<DeviceEnrollment, std::string> parse_device_enrollment(std::string_view text) {
    // Ill-formed UTF-8 is refused where it stands: kept, it would be saved back as U+FFFD and the
    // file would name another rendezvous.
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    Wiped seed_text;
    std::string chain_text, rendezvous;
    uint64_t enrolled_at = 0;
    auto r = json_record::read_record(rd, kRecord, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return json_record::read_string_to(rd, seed_text.text);
            case 1: return json_record::read_string_to(rd, chain_text);
            case 2: return json_record::read_string_to(rd, rendezvous);
            default: {
                auto n = rd.read_unsigned("u64", UINT64_MAX);
                if (!n) return std::unexpected(n.error());
                enrolled_at = *n;
                return {};
            }
        }
    });
    if (r) r = rd.finish();
    if (!r) return std::unexpected(r.error().message);

    std::optional<std::vector<uint8_t>> seed = decode_hex_field(seed_text.text);
    if (!seed) return std::unexpected(std::string("device_seed is not valid hex"));
    struct WipeVec {
        std::vector<uint8_t>& v;
        ~WipeVec() { wipe(v); }
    } wipe_seed{*seed};
    if (seed->size() != 32) return std::unexpected(std::string("device_seed is not a 32-byte ed25519 seed"));
    std::optional<std::vector<uint8_t>> chain_bytes = decode_hex_field(chain_text);
    if (!chain_bytes) return std::unexpected(std::string("chain is not valid hex"));
    auto chain = delegation::DelegationChain::from_bytes(*chain_bytes);
    if (!chain) return std::unexpected(fmt::format("chain: {}", zere::to_string(chain.error())));
    auto device = zere::Identity::from_seed_bytes(*seed);
    if (!device) return std::unexpected(std::string("device_seed is not a 32-byte ed25519 seed"));
    return DeviceEnrollment{std::move(*device), std::move(*chain), std::move(rendezvous), enrolled_at};
}

Result<std::optional<DeviceEnrollment>, DeviceFileError> load_device_enrollment(const std::string& path) {
    auto io = [&path](std::string detail) {
        return std::unexpected(DeviceFileError{DeviceFileError::Kind::Io, path, std::move(detail)});
    };
    auto fd = platform::open_regular_file_no_follow(path);
    if (!fd) {
        const int code = fd.error().code;
        if (code == ENOENT) return std::optional<DeviceEnrollment>();
        // A link (refused unfollowed) or anything but a regular file: the seed is read from nothing else.
        if (code == ELOOP || code == EINVAL || code == EISDIR)
            return io(
                fmt::format("{} is not a regular file; refusing to read secret material from it "
                            "(kind: not_regular_file)",
                            path));
        return io(fmt::format("cannot read {}: {}", path, fd.error().to_string()));
    }
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return io(fmt::format("cannot read {}: {}", path, bytes.error().to_string()));
    struct WipeVec {
        std::vector<uint8_t>& v;
        ~WipeVec() { wipe(v); }
    } wipe_file{*bytes};
    auto parsed =
        parse_device_enrollment(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed)
        return std::unexpected(DeviceFileError{DeviceFileError::Kind::Corrupt, path, std::move(parsed.error())});
    return std::optional<DeviceEnrollment>(std::move(*parsed));
}

Result<void, DeviceFileError> save_device_enrollment(const std::string& path, const DeviceEnrollment& e) {
    auto io = [&path](std::string detail) {
        return std::unexpected(DeviceFileError{DeviceFileError::Kind::Io, path, std::move(detail)});
    };
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return io(fmt::format("{} (os error {})", ec.message(), ec.value()));
    }
    Wiped text{serialize_device_enrollment(e)};
    auto written = zere::write_owner_only_file(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.text.data()), text.text.size()));
    if (!written) return io(written.error().message);
    return {};
}

}  // namespace qel::sdk::enrollment
