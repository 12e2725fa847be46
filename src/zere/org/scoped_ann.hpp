#pragma once
// Organisation-scoped announcements: a capability body encrypted with XChaCha20-Poly1305 under an
// audience's secret and signed by the announcing entity, so that every node can check, de-duplicate
// and relay it while only the audience can read it.
//
// Body (plaintext): 0x01; varint tag count, then per tag varint length and text; varint metadata count,
// then per entry key (varint length, bytes) and value (varint length, bytes) in ascending key order.
// Varints are unsigned LEB128, at most 10 bytes.
//
// Padded plaintext: u16 body length, the body, zeros up to the next multiple of 256; at most 5737
// bytes, so at most 22 blocks and a body of at most 5630 bytes.
//
// Associated data (144 bytes): entity_id 32 | org_id 32 | audience_id 32 | grant_id 32 |
// version u64 | expires_at u64.
//
// Record (391 + n bytes, n the ciphertext length including its 16-byte tag):
//   0   1    format 0x01
//   1   32   entity_id      the announcer's ed25519 key
//   33  32   org_id
//   65  156  owner_cert     the announcer's OwnerCert
//   221 32   audience_id
//   253 32   grant_id       all zero for the owner audience
//   285 8    version
//   293 8    expires_at     unix seconds
//   301 24   nonce
//   325 2    n
//   327 n    ciphertext
//   327+n 64 signature      over "qel-org-scoped-ann-v1" || bytes 0..326+n (348 + n bytes)
//
// Wire event on subprotocol 0x0C04: message type 1 | hop count | record (393 + n bytes).

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::org {

using authority::Id32;
using authority::OwnerCert;

inline constexpr std::string_view kScopedAnnDomain = "qel-org-scoped-ann-v1";
inline constexpr size_t kScopedAadLen = 144;
inline constexpr size_t kScopedNonceLen = 24;
inline constexpr size_t kScopedTagLen = 16;
inline constexpr size_t kScopedBlock = 256;
inline constexpr size_t kMaxScopedPlaintext = 5737;
inline constexpr size_t kScopedRecordFixedLen = 391;    // record = 391 + n
inline constexpr size_t kScopedUnsignedFixedLen = 327;  // record without its signature = 327 + n
inline constexpr uint8_t kScopedRecordFormat = 1;
inline constexpr uint8_t kScopedEventType = 1;
inline constexpr size_t kScopedEventMin = 393;
inline constexpr size_t kScopedEventMax = 6146;
inline constexpr uint8_t kCapabilityBodyFormat = 1;

struct ScopedAnnError {
    enum class Kind : uint8_t { TooLarge, Aead, Malformed, ZeroGrantId, ReadOnlyIdentity };
    Kind kind = Kind::Malformed;
    size_t size = 0;   // TooLarge
    size_t limit = 0;  // TooLarge

    std::string to_string() const;
    friend bool operator==(const ScopedAnnError&, const ScopedAnnError&) = default;
};

struct ScopedAnnouncement {
    Id32 entity_id{};
    Id32 org_id{};
    OwnerCert owner_cert;
    Id32 audience_id{};
    Id32 grant_id{};
    uint64_t version = 0;
    uint64_t expires_at = 0;
    std::array<uint8_t, kScopedNonceLen> nonce{};
    std::vector<uint8_t> ciphertext;
    Signature signature{};

    // The record without its signature (327 + n bytes).
    std::vector<uint8_t> encode_unsigned() const;
    // The whole record (391 + n bytes), as a frame is stored and sent.
    std::vector<uint8_t> encode() const;
    // The record as encoded: at least 391 bytes, format 1, and exactly 391 + n. Anything else is
    // Malformed. Checks no signature.
    static Result<ScopedAnnouncement, ScopedAnnError> decode(std::span<const uint8_t> bytes);

    friend bool operator==(const ScopedAnnouncement&, const ScopedAnnouncement&) = default;
};

std::array<uint8_t, kScopedAadLen> scoped_announcement_aad(const Id32& entity_id, const Id32& org_id,
                                                           const Id32& audience_id, const Id32& grant_id,
                                                           uint64_t version, uint64_t expires_at) noexcept;
// "qel-org-scoped-ann-v1" followed by the record without its signature: 348 + n bytes.
std::vector<uint8_t> scoped_announcement_signing_bytes(const ScopedAnnouncement& record);
// The announcer's signature over the signing bytes, with entity_id as the key (strict ed25519).
bool verify_scoped_announcement(const ScopedAnnouncement& record);
// The same check on a record's encoding as received, when `decode` accepted it. Every field of the
// record is stored as it stands on the wire, so such bytes are the record's own encoding and their
// first 327 + n bytes are what it signs: nothing is rebuilt.
bool verify_scoped_announcement_encoded(std::span<const uint8_t> record_bytes);

// Pads, encrypts under a fresh OS-random nonce (a failing generator ends the process) and signs.
Result<ScopedAnnouncement, ScopedAnnError> seal_scoped_announcement(const EntityKeypair& identity, const Id32& org_id,
                                                                    const OwnerCert& owner_cert,
                                                                    const Id32& audience_id, const Id32& grant_id,
                                                                    std::span<const uint8_t, 32> audience_secret,
                                                                    uint64_t version, uint64_t expires_at,
                                                                    std::span<const uint8_t> body);

// Decrypts and strips the padding, which must be minimal and all zero.
Result<std::vector<uint8_t>, ScopedAnnError> open_scoped_announcement(const ScopedAnnouncement& record,
                                                                      std::span<const uint8_t, 32> audience_secret);

// The 0x0C04 event: type 1, the hop count, the record.
std::vector<uint8_t> encode_scoped_event(std::span<const uint8_t> record, uint8_t hop);
struct ScopedEventView {
    uint8_t hop = 0;
    std::span<const uint8_t> record;
};
// 393..6146 bytes and message type 1, else Malformed. The record inside is not yet decoded.
Result<ScopedEventView, ScopedAnnError> decode_scoped_event(std::span<const uint8_t> event);

// The capability body sealed inside an announcement.
struct CapabilityBody {
    std::vector<std::string> tags;                              // the set's order
    std::vector<std::pair<std::string, std::string>> metadata;  // ascending keys
    friend bool operator==(const CapabilityBody&, const CapabilityBody&) = default;
};
std::vector<uint8_t> encode_capability_body(std::span<const std::string> tags,
                                            const std::map<std::string, std::string>& metadata = {});
// The only four ways a capability body fails to read.
enum class CapabilityBodyError : uint8_t {
    WrongFormat = 0,    // the first byte is not 1
    Truncated = 1,      // a count, length or text runs past the end (or a varint past 10 bytes)
    InvalidUtf8 = 2,    // a tag or metadata text is not UTF-8
    UnparsableTag = 3,  // a tag the grammar refuses (the empty text)
};
std::string_view to_string(CapabilityBodyError e) noexcept;
// Format 1, the tags (each UTF-8 and parsed by the tag grammar; a tag equal to an earlier one is
// dropped), then the metadata map (UTF-8 keys and values, kept in ascending key order; a repeated
// key keeps its last value). Bytes after the last entry are not read, and keys need not come sorted.
Result<CapabilityBody, CapabilityBodyError> read_capability_body(std::span<const uint8_t> body);
// read_capability_body with any failure as Malformed.
Result<CapabilityBody, ScopedAnnError> decode_capability_body(std::span<const uint8_t> body);

}  // namespace qel::zere::org
