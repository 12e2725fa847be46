#pragma once
// RegistryClient: manages the aggregator groups of another node through its typed unary service
// "aggregator.registry": list the groups, spawn one from a template the daemon knows, unregister one.
// One call per operation with the client's deadline; no cache, no retry, no state between calls.
//
// Messages (compact record encoding, base/record_codec):
//   request   0 List | 1 Spawn: template_name text, group_name text, replica_count u8 |
//             2 Unregister: group_name text | 3 Scale: text, text, u8 (never sent by this client)
//   reply     0 Groups: list of RegistryGroupSummary | 1 Spawned: RegistryGroupSummary |
//             2 Unregistered: existed bool | 3 Scaled: RegistryGroupSummary | 4 Error: RegistryError
//   RegistryGroupSummary   name text | group_seed_fingerprint 8 raw bytes | source_subnet u32 varint |
//                          fold_kinds list of u16 varint | replicas list of RegistryReplicaSummary
//   RegistryReplicaSummary generation u64 varint | healthy bool | diagnostic option text |
//                          placement_node_id option u64 varint
//   RegistryError          varint index then payload: 0 DecodeFailed text, 1 UnknownTemplate text,
//                          2 DuplicateGroupName text, 3 SpawnRejected text, 4 SpawnNotSupported,
//                          5 UnknownGroup text, 6 ScaleRejected text, 7 ScaleNotSupported,
//                          8 Unauthorized

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/typed.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::aggregator {

inline constexpr std::chrono::seconds kRegistryDefaultDeadline{3};

struct RegistryReplicaSummary {
    uint64_t generation = 0;
    bool healthy = false;
    std::optional<std::string> diagnostic;
    std::optional<uint64_t> placement_node_id;
    friend bool operator==(const RegistryReplicaSummary&, const RegistryReplicaSummary&) = default;
};

struct RegistryGroupSummary {
    std::string name;
    std::array<uint8_t, 8> group_seed_fingerprint{};
    uint32_t source_subnet = 0;
    std::vector<uint16_t> fold_kinds;
    std::vector<RegistryReplicaSummary> replicas;

    void encode(RecordWriter& w) const;
    static Result<RegistryGroupSummary, rpc::TypedDecodeError> decode(RecordReader& r);
    // "RegistryGroupSummary { name: \"g\", group_seed_fingerprint: [1, 2, ...], ... }"
    std::string debug_text() const;
    // The C view as compact JSON: {"name":..,"group_seed_fingerprint_hex":"..","replicas":[{"generation":..,
    // "healthy":..,"diagnostic":..|null,"placement_node_id":..|null}]}; source subnet and fold kinds
    // are not carried.
    std::string view_json() const;
    friend bool operator==(const RegistryGroupSummary&, const RegistryGroupSummary&) = default;
};

struct RegistryError {
    enum class Kind : uint8_t {
        DecodeFailed = 0,
        UnknownTemplate = 1,
        DuplicateGroupName = 2,
        SpawnRejected = 3,
        SpawnNotSupported = 4,
        UnknownGroup = 5,
        ScaleRejected = 6,
        ScaleNotSupported = 7,
        Unauthorized = 8,
    };
    Kind kind = Kind::DecodeFailed;
    std::string text;  // the kinds that carry one

    static bool carries_text(Kind k) noexcept;
    void encode(RecordWriter& w) const;
    static Result<RegistryError, rpc::TypedDecodeError> decode(RecordReader& r);
    // "server decode: {}", "unknown template: {}", ..., "caller is not an operator of the target daemon's
    // aggregator registry".
    std::string to_string() const;
    // "UnknownTemplate(\"t\")", "SpawnNotSupported".
    std::string debug_text() const;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

struct RegistryRequest {
    enum class Kind : uint8_t { List = 0, Spawn = 1, Unregister = 2, Scale = 3 };
    Kind kind = Kind::List;
    std::string template_name;  // Spawn (Scale: the first text)
    std::string group_name;     // Spawn, Unregister (Scale: the second text)
    uint8_t replica_count = 0;  // Spawn (Scale: the count)

    static RegistryRequest list() { return {}; }
    static RegistryRequest spawn(std::string template_name, std::string group_name, uint8_t replica_count);
    static RegistryRequest unregister(std::string group_name);

    void encode(RecordWriter& w) const;
    static Result<RegistryRequest, rpc::TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const RegistryRequest&, const RegistryRequest&) = default;
};

struct RegistryResponse {
    enum class Kind : uint8_t { Groups = 0, Spawned = 1, Unregistered = 2, Scaled = 3, Error = 4 };
    Kind kind = Kind::Groups;
    std::vector<RegistryGroupSummary> groups;  // Groups: all; Spawned, Scaled: exactly one
    bool existed = false;                      // Unregistered
    RegistryError error;                       // Error

    static RegistryResponse of_groups(std::vector<RegistryGroupSummary> groups);
    static RegistryResponse spawned(RegistryGroupSummary group);
    static RegistryResponse scaled(RegistryGroupSummary group);
    static RegistryResponse unregistered(bool existed);
    static RegistryResponse failed(RegistryError error);

    void encode(RecordWriter& w) const;
    static Result<RegistryResponse, rpc::TypedDecodeError> decode(RecordReader& r);
    // "Groups([...])", "Spawned(RegistryGroupSummary { ... })", "Unregistered { existed: true }",
    // "Scaled(...)", "Error(UnknownGroup(\"g\"))".
    std::string debug_text() const;
    friend bool operator==(const RegistryResponse&, const RegistryResponse&) = default;
};

struct RegistryClientError {
    enum class Kind : uint8_t { Rpc, Codec, Server };
    Kind kind = Kind::Rpc;
    rpc::RpcError rpc;     // Rpc
    std::string text;      // Codec
    RegistryError server;  // Server

    static RegistryClientError from_call(rpc::TypedCallError e);
    std::string to_string() const;
};

class RegistryClient {
public:
    explicit RegistryClient(const rpc::ZereRpc& rpc);
    RegistryClient(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock);

    RegistryClient& with_deadline(std::chrono::nanoseconds deadline) noexcept;
    std::chrono::nanoseconds deadline() const noexcept { return deadline_; }

    rt::Task<Result<std::vector<RegistryGroupSummary>, RegistryClientError>> list(uint64_t target) const;
    rt::Task<Result<RegistryGroupSummary, RegistryClientError>> spawn(uint64_t target, std::string template_name,
                                                                      std::string group_name,
                                                                      uint8_t replica_count) const;
    // True when the daemon found and removed the group, false when it had none of that name.
    rt::Task<Result<bool, RegistryClientError>> unregister(uint64_t target, std::string group_name) const;

private:
    rpc::TypedUnaryCall call_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::chrono::nanoseconds deadline_ = kRegistryDefaultDeadline;
};

}  // namespace qel::zere::aggregator
