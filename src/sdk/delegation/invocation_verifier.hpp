#pragma once
// Verification of delegated capability invocations: the caller sends the delegation chain bytes
// ("qel-delegation") and an 80-byte signature envelope ("qel-delegation-sig") beside the invocation;
// the chain's leaf must have signed this very invocation, recently, with a nonce not seen before.
//
// Envelope (little-endian): timestamp u64 Unix seconds | nonce u64 | ed25519 signature (64) by the
// leaf over the invocation signing bytes:
//   "qel-mcp-invoke-v1" | u32 A | capability id (A bytes) | u32 B | argument bytes (B) | timestamp u64 |
//   nonce u64
//
// Before every check the machine-shared revocation file (when configured) is looked at and, when it
// changed since it was last merged (another file, size or modification time: every save replaces the
// file whole), read again and merged into the verifier's registry, so a revocation made by another
// process counts at the next call. An unreadable file never refuses a call: one line goes to standard
// error and the floors already held stay in force.
//
// The replay cache remembers each accepted (leaf, nonce) until now + 2 * envelope skew + 1; entries
// leave in expiry order as time passes (no full sweep), and at most 100000 are held: beyond that a
// fresh nonce is refused as a replay until entries expire. Only a call that passed every other check
// consumes its nonce.
//
// A link's signature is a property of its 169 bytes alone, so the verifier remembers the links whose
// signatures passed (at most 4096, the oldest forgotten first); a chain whose links are all known
// skips their signature checks, every other check still runs on every call.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/result.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"

namespace qel::sdk::delegation {

inline constexpr std::string_view kDelegationMetadataKey = "qel-delegation";
inline constexpr std::string_view kDelegationSignatureMetadataKey = "qel-delegation-sig";
inline constexpr std::string_view kInvokeDomain = "qel-mcp-invoke-v1";
inline constexpr std::size_t kReplayCacheLimit = 100000;

// The bytes the leaf signs for one invocation.
std::vector<uint8_t> invoke_signing_bytes(std::span<const uint8_t> capability_id, std::span<const uint8_t> arguments,
                                          uint64_t timestamp, uint64_t nonce);

struct DelegationSignatureEnvelope {
    static constexpr std::size_t kSize = 80;
    uint64_t timestamp = 0;
    uint64_t nonce = 0;
    zere::Signature signature{};

    std::array<uint8_t, kSize> to_bytes() const noexcept;
    // Exactly 80 bytes; anything else is nothing.
    static std::optional<DelegationSignatureEnvelope> from_bytes(std::span<const uint8_t> bytes) noexcept;
    // The envelope `signer` (the chain's leaf) makes for an invocation.
    static DelegationSignatureEnvelope sign(const zere::EntityKeypair& signer, std::span<const uint8_t> capability_id,
                                            std::span<const uint8_t> arguments, uint64_t timestamp, uint64_t nonce);
};

struct InvocationError {
    enum class Kind : uint8_t {
        MalformedChain,
        MalformedEnvelope,
        StaleTimestamp,
        BadLeafSignature,
        Replay,
        ChainRejected
    };
    Kind kind = Kind::MalformedChain;
    TokenError token = TokenError::invalid_format;  // ChainRejected

    std::string to_string() const;
    friend bool operator==(const InvocationError&, const InvocationError&) = default;
};

class InvocationVerifier {
public:
    using OnVerified =
        std::function<void(std::vector<uint8_t> capability_id, const EntityId& root, const EntityId& leaf)>;

    struct Config {
        EntityId root{};
        uint64_t chain_skew_seconds = 0;
        uint64_t envelope_skew_seconds = 0;
        std::optional<std::filesystem::path> revocation_store_path;
        RevocationRegistry registry;
        std::shared_ptr<const OnVerified> on_verified;
    };

    explicit InvocationVerifier(Config config) : cfg_(std::move(config)) {}

    // The leaf the call is accountable to, or the first refusal; the wall clock read once.
    Result<EntityId, InvocationError> verify(std::span<const uint8_t> capability_id, std::span<const uint8_t> arguments,
                                             std::span<const uint8_t> chain_bytes,
                                             std::span<const uint8_t> envelope_bytes);
    // The same at a given clock reading (whole Unix seconds).
    Result<EntityId, InvocationError> verify_at(uint64_t now_secs, std::span<const uint8_t> capability_id,
                                                std::span<const uint8_t> arguments,
                                                std::span<const uint8_t> chain_bytes,
                                                std::span<const uint8_t> envelope_bytes);

    const RevocationRegistry& registry() const noexcept { return cfg_.registry; }
    const EntityId& root() const noexcept { return cfg_.root; }
    std::size_t replay_entries() const;

private:
    friend struct InvocationVerifierProbe;  // tests: fills the replay cache without signing

    struct Key {
        EntityId leaf;
        uint64_t nonce;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Expiry {
        uint64_t at;
        Key key;
        bool operator>(const Expiry& o) const noexcept { return at > o.at; }
    };

    void reload_revocations();
    // What the revocation file was when it was last merged (device, inode, size, mtime in ns), or
    // nothing before the first merge and after a failed one; under revocations_mu_.
    struct FileStamp {
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime_ns = 0;
        bool exists = false;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    mutable std::mutex revocations_mu_;
    std::optional<FileStamp> revocations_seen_;
    bool links_known(const DelegationChain& chain) const;
    void remember_links(const DelegationChain& chain);
    bool admit_nonce(const EntityId& leaf, uint64_t nonce, uint64_t now);

    Config cfg_;
    mutable std::mutex mu_;
    boost::unordered_flat_map<Key, uint64_t, KeyHash> replay_;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries_;

    using LinkBytes = std::array<uint8_t, PermissionToken::kSize>;
    struct LinkHash {
        std::size_t operator()(const LinkBytes& b) const noexcept;
    };
    static constexpr std::size_t kKnownLinks = 4096;
    mutable std::mutex links_mu_;
    boost::unordered_flat_set<LinkBytes, LinkHash> known_links_;
    std::deque<LinkBytes> known_order_;
};

}  // namespace qel::sdk::delegation
