#pragma once
// ZereNodeConfig: everything a mesh node is built from, besides its identity. The record is a plain
// value moved into ZereNode::create and kept unchanged in the node, where its tasks read it.
//
// Durations are whole seconds (u64) plus nanoseconds (u32) rather than std::chrono: the largest value
// (u64 seconds) is how a caller turns a periodic loop off, and no std::chrono duration can hold it.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/net.hpp"

namespace qel::zere {

// The subnet assignment policy of subnets and organisations; made by the subnet code.
struct SubnetPolicy;

}  // namespace qel::zere

namespace qel::zere::node {

using SocketAddr = platform::SocketAddr;

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;  // always below 1,000,000,000

    static constexpr Duration from_secs(uint64_t s) noexcept { return {s, 0}; }
    static constexpr Duration from_millis(uint64_t ms) noexcept {
        return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Duration from_nanos(uint64_t ns) noexcept {
        return {ns / 1'000'000'000ULL, static_cast<uint32_t>(ns % 1'000'000'000ULL)};
    }
    // The largest duration: periodic work configured with it never runs.
    static constexpr Duration max() noexcept { return {UINT64_MAX, 999'999'999}; }

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    constexpr bool is_max() const noexcept { return secs == UINT64_MAX && nanos == 999'999'999; }

    // secs x 10^9 + nanos, or UINT64_MAX when that does not fit.
    constexpr uint64_t as_nanos_saturating() const noexcept {
        constexpr uint64_t kBillion = 1'000'000'000ULL;
        if (secs > UINT64_MAX / kBillion) return UINT64_MAX;
        const uint64_t whole = secs * kBillion;
        if (whole > UINT64_MAX - nanos) return UINT64_MAX;
        return whole + nanos;
    }
    // As std::chrono, saturating at nanoseconds::max().
    std::chrono::nanoseconds to_chrono() const noexcept;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Limits of the organisation admission replay set.
struct AdmissionReplayConfig {
    uint64_t max_entries = 65536;
    uint64_t max_entries_per_caller = 4096;
    uint64_t owner_reserved_entries = 16384;
    uint64_t max_entries_per_external_org = 4096;
};

// Limits of the admission failure limiter (a token bucket per caller).
struct AdmissionRateLimitConfig {
    uint64_t max_tracked_callers = 4096;
    uint32_t burst = 64;
    uint32_t refill_per_sec = 8;
};

// Four subnet levels packed big-endian in 32 bits, level 0 in the top byte.
using SubnetId = uint32_t;

struct SubnetAuthorityConfig {
    std::array<uint8_t, 32> authority{};
    std::vector<std::array<uint8_t, 32>> roots;  // input order; emptiness is judged by the subnet layer
    uint64_t maximum_grant_lifetime_secs = 0;
    friend bool operator==(const SubnetAuthorityConfig&, const SubnetAuthorityConfig&) = default;
};

enum class SubnetExportAccess : uint8_t { SameOrg = 0, Granted = 1 };

struct SubnetExport {
    std::string name;
    std::array<uint8_t, 32> authority{};
    SubnetId subnet = 0;
    uint32_t topology_epoch = 0;
    SubnetExportAccess access = SubnetExportAccess::SameOrg;
    friend bool operator==(const SubnetExport&, const SubnetExport&) = default;
};

struct ConfigError;
struct ConfigCheckError;
struct NodeConfigInput;

struct ZereNodeConfig {
    // Every field at its default, with the two required ones.
    static ZereNodeConfig defaults(SocketAddr bind_addr, std::array<uint8_t, 32> psk);
    // Reads the node configuration JSON (see config_from_json).
    static Result<NodeConfigInput, ConfigError> from_json(std::string_view text);
    // The settings every face refuses before a node is built from the record: a zero heartbeat
    // interval, session time-out or call deadline, checked in that order. The JSON reader, the C face
    // (through the reader) and the Python face all call it, each naming the setting by its own key.
    Result<void, ConfigCheckError> check() const;

    ZereNodeConfig(const ZereNodeConfig&) = default;
    ZereNodeConfig& operator=(const ZereNodeConfig&) = default;
    ZereNodeConfig(ZereNodeConfig&&) noexcept = default;
    ZereNodeConfig& operator=(ZereNodeConfig&&) noexcept = default;
    // Wipes the pre-shared key.
    ~ZereNodeConfig();

    SocketAddr bind_addr;                                         // 1
    std::array<uint8_t, 32> psk{};                                // 2: mesh-wide Noise pre-shared key
    Duration heartbeat_interval = Duration::from_secs(5);         // 3
    Duration session_timeout = Duration::from_secs(30);           // 4
    uint16_t num_shards = 4;                                      // 5
    uint64_t packet_pool_size = 64;                               // 6
    Duration handshake_timeout = Duration::from_secs(5);          // 7
    uint64_t handshake_retries = 3;                               // 8
    uint64_t recv_buffer_size = 262144;                           // 9
    uint64_t send_buffer_size = 262144;                           // 10
    uint64_t router_queue_capacity = 1024;                        // 11
    uint64_t router_stream_quota = 16;                            // 12
    Duration maintenance_duration = Duration::from_secs(300);     // 13
    uint64_t maintenance_count = 4096;                            // 14
    uint64_t receive_count = 1024;                                // 15
    Duration aux_duration = Duration::from_secs(5);               // 16
    Duration capability_gc_interval = Duration::from_secs(60);    // 17
    AdmissionReplayConfig admission_replay;                       // 18
    AdmissionRateLimitConfig admission_rate_limit;                // 19
    Duration nat_reclassify_interval = Duration::from_secs(150);  // 20
    SubnetId subnet = 0;                                          // 21
    std::shared_ptr<const SubnetPolicy> subnet_policy;            // 22
    std::vector<SubnetAuthorityConfig> subnet_authorities;        // 23
    std::vector<SubnetExport> subnet_exports;                     // 24
    std::optional<SubnetId> subnet_attachment;                    // 25
    // 26: a validated channel name, shared by the node and its receive path.
    std::shared_ptr<const std::string> subnet_control_channel;
    Duration nat_reclassify_spacing = Duration::from_secs(10);        // 27
    bool receive_flag = false;                                        // 28
    bool require_signed_capabilities = true;                          // 29
    bool sender_task_flag = true;                                     // 30
    bool identity_from_seed = false;                                  // 31
    Duration reannounce_spacing = Duration::from_millis(100);         // 32
    Duration session_refresh_interval = Duration::from_millis(250);   // 33
    bool sensing_send_on_peer_failure = true;                         // 34
    bool sensing_admission_flag = false;                              // 35
    Duration sensing_admission_window = Duration::from_secs(30);      // 36
    uint64_t sensing_table_key_limit = 512;                           // 37
    Duration sensing_admission_interval = Duration::from_millis(50);  // 38
    // 39 (was receive_count_b): how many expected intervals a sensing stream may stay silent before it
    // lapses.
    uint32_t sensing_lapse_multiplier = 3;                      // 39
    std::optional<std::array<uint8_t, 32>> entity_id_override;  // 40
    std::optional<std::filesystem::path> node_authority_dir;    // 41
    std::optional<uint64_t> sensing_admission_cap;              // 42
    Duration channel_auth_interval = Duration::from_secs(30);   // 43
    uint16_t membership_failure_threshold = 16;                 // 44
    // 45, 46 (were receive_duration_a, receive_duration_b): the window in which a peer's membership
    // failures add up to `membership_failure_threshold`, and the penalty that follows. Not read: the
    // channel penalty table keeps the same 60 s and 30 s as its own defaults (PenaltySettings).
    Duration membership_penalty_window = Duration::from_secs(60);    // 45
    Duration membership_penalty_duration = Duration::from_secs(30);  // 46
    std::optional<SocketAddr> reflex_override;                       // 47
    bool emit_owner_cert = false;                                    // 48
    bool auto_direct_upgrade = true;                                 // 49
    // 50 (was receive_flag_b): a second switch of the receive loop, off; no code reads it and what it
    // will govern is left to the code that first does.
    bool receive_switch_reserved = false;  // 50
    uint8_t aux_count = 3;                 // 51
    // Peers this node lets others make by handshakes it answers: in all, and per source address of
    // their message 1 (a relay's address carries many). Beyond them a message 1 is refused and
    // counted; C++ configuration only (the JSON form has no field for them).
    uint64_t max_answered_sessions = 4096;
    uint64_t max_answered_sessions_per_source = 64;
    // What this node's streams may hold beyond their starting windows, all streams together: the credit
    // its receivers grant above their windows, and the packets its reliable senders keep in flight
    // beyond the first 32 of each stream (see streams/credit.hpp). C++ configuration only.
    uint64_t stream_credit_node_cap_bytes = 256ULL << 20;
    // The owner root the sensing plane admits its own subscriptions under and accepts plain routed
    // interests for; the entity id (override, else the identity's) when unset. C++ configuration only.
    std::optional<std::array<uint8_t, 32>> sensing_owner_root;
    // How long a call waits for another node when its caller gave no deadline of its own: RPC calls,
    // enrollment, A2A tasks and the services over them end by then with an error that names what they
    // waited for. Above zero; `call_deadline_ms` in the JSON form.
    Duration call_deadline = Duration::from_secs(30);

private:
    ZereNodeConfig() = default;
};

// Why a configuration text was refused. `Read`: the text is not a readable configuration (syntax, a
// value of the wrong type or range, a required key missing or null, a key given twice, a zero
// heartbeat, session time-out or call deadline: ZereNodeConfig::check). `Invalid`: a value was read but fails its check
// (an address that does not parse, a key that is not 32 bytes of hexadecimal).
struct ConfigError {
    enum class Kind : uint8_t { Read, Invalid };
    Kind kind = Kind::Read;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

// A setting that must be above zero and is not: what ZereNodeConfig::check refuses.
struct ConfigCheckError {
    enum class Setting : uint8_t { HeartbeatInterval, SessionTimeout, CallDeadline };
    Setting setting = Setting::HeartbeatInterval;
    // The setting's key in the JSON form ("heartbeat_ms", "session_timeout_ms", "call_deadline_ms").
    std::string_view json_key() const noexcept;
    // "invalid value for `<json key>`: must be above 0", the JSON reader's text.
    std::string to_string() const;
};

// What a JSON configuration text gives: the record and, when `identity_seed_hex` was present, the
// 32-byte seed of the node's entity keypair (`config.identity_from_seed` is then true). The seed is
// wiped when this value is released.
struct NodeConfigInput {
    ZereNodeConfig config;
    std::optional<std::array<uint8_t, 32>> identity_seed;

    NodeConfigInput(ZereNodeConfig c, std::optional<std::array<uint8_t, 32>> s)
        : config(std::move(c)), identity_seed(std::move(s)) {}
    NodeConfigInput(NodeConfigInput&&) noexcept = default;
    NodeConfigInput& operator=(NodeConfigInput&&) noexcept = default;
    ~NodeConfigInput();
};

// Reads the node configuration JSON (the record reader of base/json_record.hpp), as an object or as an
// array of 14 to 18 values in declaration order: `bind_addr` and `psk_hex` (required, null refused),
// `heartbeat_ms`, `session_timeout_ms`, `num_shards`, `capability_gc_interval_ms`,
// `require_signed_capabilities`, `subnet`, `subnet_policy`, `subnet_authorities`, `subnet_attachment`,
// `subnet_control_channel`, `subnet_exports`, `identity_seed_hex`, `reflex_override`,
// `try_port_mapping` (null refused), `auto_direct_upgrade` and `call_deadline_ms`. The checks after reading run in that
// fixed order, the address and the key first. `Read` errors: the text does not read, or a zero
// heartbeat, session time-out or call deadline (ZereNodeConfig::check, before the subnet settings); `Invalid`: a value
// read but refused (address, key, subnet settings). Every copy of the key and seed texts is wiped.
Result<NodeConfigInput, ConfigError> config_from_json(std::string_view text);

// One subnet authority entry from its text form: two 64-digit hexadecimal keys (either case) and the
// lifetime. Error "subnet:invalid_id_hex" for any other length or character.
Result<SubnetAuthorityConfig, TextError> parse_subnet_authority(std::string_view authority_hex,
                                                                const std::vector<std::string>& root_hexes,
                                                                uint64_t maximum_grant_lifetime_secs);

}  // namespace qel::zere::node
