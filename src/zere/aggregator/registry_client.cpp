#include "zere/aggregator/registry_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace qel::zere::aggregator {

namespace {

using rpc::TypedDecodeError;
namespace typed = rpc::typed;

// A quoted, escaped text for the debug renderings.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string hex8(const std::array<uint8_t, 8>& bytes) {
    std::string out;
    out.reserve(16);
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Result<RegistryReplicaSummary, TypedDecodeError> decode_replica(RecordReader& r) {
    RegistryReplicaSummary rep;
    auto generation = typed::get_u64(r);
    if (!generation) return std::unexpected(generation.error());
    rep.generation = *generation;
    auto healthy = typed::get_bool(r);
    if (!healthy) return std::unexpected(healthy.error());
    rep.healthy = *healthy;
    auto diagnostic = typed::get_option(r, [](RecordReader& x) { return typed::get_string(x); });
    if (!diagnostic) return std::unexpected(diagnostic.error());
    rep.diagnostic = std::move(*diagnostic);
    auto placement = typed::get_option(r, [](RecordReader& x) { return typed::get_u64(x); });
    if (!placement) return std::unexpected(placement.error());
    rep.placement_node_id = *placement;
    return rep;
}

std::string replica_debug(const RegistryReplicaSummary& r) {
    return fmt::format(
        "RegistryReplicaSummary {{ generation: {}, healthy: {}, diagnostic: {}, placement_node_id: {} }}", r.generation,
        r.healthy, r.diagnostic ? "Some(" + debug_quoted(*r.diagnostic) + ")" : "None",
        r.placement_node_id ? fmt::format("Some({})", *r.placement_node_id) : "None");
}

}  // namespace

// ---- RegistryGroupSummary ----

void RegistryGroupSummary::encode(RecordWriter& w) const {
    w.put_string(name);
    w.put_fixed(group_seed_fingerprint);
    w.put_u32(source_subnet);
    w.put_list(fold_kinds, [](RecordWriter& o, uint16_t k) { o.put_u16(k); });
    w.put_list(replicas, [](RecordWriter& o, const RegistryReplicaSummary& rep) {
        o.put_u64(rep.generation);
        o.put_bool(rep.healthy);
        o.put_option(rep.diagnostic, [](RecordWriter& x, const std::string& t) { x.put_string(t); });
        o.put_option(rep.placement_node_id, [](RecordWriter& x, uint64_t v) { x.put_u64(v); });
    });
}

Result<RegistryGroupSummary, TypedDecodeError> RegistryGroupSummary::decode(RecordReader& r) {
    RegistryGroupSummary s;
    auto name = typed::get_string(r);
    if (!name) return std::unexpected(name.error());
    s.name = std::move(*name);
    auto seed = r.get_fixed_array<8>();
    if (!seed) return std::unexpected(typed::from_record_error(seed.error()));
    s.group_seed_fingerprint = *seed;
    auto subnet = typed::get_u32(r);
    if (!subnet) return std::unexpected(subnet.error());
    s.source_subnet = *subnet;
    auto kinds = typed::get_list<uint16_t>(r, [](RecordReader& x) { return typed::get_u16(x); });
    if (!kinds) return std::unexpected(kinds.error());
    s.fold_kinds = std::move(*kinds);
    auto replicas = typed::get_list<RegistryReplicaSummary>(r, decode_replica);
    if (!replicas) return std::unexpected(replicas.error());
    s.replicas = std::move(*replicas);
    return s;
}

std::string RegistryGroupSummary::debug_text() const {
    std::string kinds;
    for (size_t i = 0; i < fold_kinds.size(); ++i) kinds += fmt::format("{}{}", i ? ", " : "", fold_kinds[i]);
    std::string reps;
    for (size_t i = 0; i < replicas.size(); ++i) reps += (i ? ", " : "") + replica_debug(replicas[i]);
    return fmt::format(
        "RegistryGroupSummary {{ name: {}, group_seed_fingerprint: SeedFingerprint({}), source_subnet: {}, "
        "fold_kinds: [{}], replicas: [{}] }}",
        debug_quoted(name), hex8(group_seed_fingerprint), source_subnet, kinds, reps);
}

std::string RegistryGroupSummary::view_json() const {
    nlohmann::ordered_json o;
    o["name"] = name;
    o["group_seed_fingerprint_hex"] = hex8(group_seed_fingerprint);
    nlohmann::ordered_json reps = nlohmann::ordered_json::array();
    for (const RegistryReplicaSummary& r : replicas) {
        nlohmann::ordered_json e;
        e["generation"] = r.generation;
        e["healthy"] = r.healthy;
        e["diagnostic"] = r.diagnostic ? nlohmann::ordered_json(*r.diagnostic) : nlohmann::ordered_json(nullptr);
        e["placement_node_id"] =
            r.placement_node_id ? nlohmann::ordered_json(*r.placement_node_id) : nlohmann::ordered_json(nullptr);
        reps.push_back(std::move(e));
    }
    o["replicas"] = std::move(reps);
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- RegistryError ----

bool RegistryError::carries_text(Kind k) noexcept {
    return k != Kind::SpawnNotSupported && k != Kind::ScaleNotSupported && k != Kind::Unauthorized;
}

void RegistryError::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    if (carries_text(kind)) w.put_string(text);
}

Result<RegistryError, TypedDecodeError> RegistryError::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 9);
    if (!v) return std::unexpected(v.error());
    RegistryError e;
    e.kind = static_cast<Kind>(*v);
    if (carries_text(e.kind)) {
        auto text = typed::get_string(r);
        if (!text) return std::unexpected(text.error());
        e.text = std::move(*text);
    }
    return e;
}

std::string RegistryError::to_string() const {
    switch (kind) {
        case Kind::DecodeFailed: return "server decode: " + text;
        case Kind::UnknownTemplate: return "unknown template: " + text;
        case Kind::DuplicateGroupName: return "duplicate group name: " + text;
        case Kind::SpawnRejected: return "spawn rejected: " + text;
        case Kind::SpawnNotSupported: return "daemon is read-only (no spawn handler installed)";
        case Kind::UnknownGroup: return "unknown group: " + text;
        case Kind::ScaleRejected: return "scale rejected: " + text;
        case Kind::ScaleNotSupported: return "daemon doesn't accept dynamic scale (no scaler installed)";
        case Kind::Unauthorized: return "caller is not an operator of the target daemon's aggregator registry";
    }
    return text;
}

std::string RegistryError::debug_text() const {
    static constexpr std::string_view kNames[] = {"DecodeFailed",  "UnknownTemplate",   "DuplicateGroupName",
                                                  "SpawnRejected", "SpawnNotSupported", "UnknownGroup",
                                                  "ScaleRejected", "ScaleNotSupported", "Unauthorized"};
    const std::string name(kNames[static_cast<size_t>(kind)]);
    return carries_text(kind) ? name + "(" + debug_quoted(text) + ")" : name;
}

// ---- RegistryRequest ----

RegistryRequest RegistryRequest::spawn(std::string template_name, std::string group_name, uint8_t replica_count) {
    RegistryRequest r;
    r.kind = Kind::Spawn;
    r.template_name = std::move(template_name);
    r.group_name = std::move(group_name);
    r.replica_count = replica_count;
    return r;
}

RegistryRequest RegistryRequest::unregister(std::string group_name) {
    RegistryRequest r;
    r.kind = Kind::Unregister;
    r.group_name = std::move(group_name);
    return r;
}

void RegistryRequest::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::List: break;
        case Kind::Spawn:
        case Kind::Scale:
            w.put_string(template_name);
            w.put_string(group_name);
            w.put_u8(replica_count);
            break;
        case Kind::Unregister: w.put_string(group_name); break;
    }
}

Result<RegistryRequest, TypedDecodeError> RegistryRequest::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 4);
    if (!v) return std::unexpected(v.error());
    RegistryRequest req;
    req.kind = static_cast<Kind>(*v);
    if (req.kind == Kind::List) return req;
    if (req.kind == Kind::Unregister) {
        auto group = typed::get_string(r);
        if (!group) return std::unexpected(group.error());
        req.group_name = std::move(*group);
        return req;
    }
    auto first = typed::get_string(r);
    if (!first) return std::unexpected(first.error());
    req.template_name = std::move(*first);
    auto second = typed::get_string(r);
    if (!second) return std::unexpected(second.error());
    req.group_name = std::move(*second);
    auto count = typed::get_u8(r);
    if (!count) return std::unexpected(count.error());
    req.replica_count = *count;
    return req;
}

// ---- RegistryResponse ----

RegistryResponse RegistryResponse::of_groups(std::vector<RegistryGroupSummary> groups) {
    RegistryResponse r;
    r.kind = Kind::Groups;
    r.groups = std::move(groups);
    return r;
}
RegistryResponse RegistryResponse::spawned(RegistryGroupSummary group) {
    RegistryResponse r;
    r.kind = Kind::Spawned;
    r.groups.push_back(std::move(group));
    return r;
}
RegistryResponse RegistryResponse::scaled(RegistryGroupSummary group) {
    RegistryResponse r;
    r.kind = Kind::Scaled;
    r.groups.push_back(std::move(group));
    return r;
}
RegistryResponse RegistryResponse::unregistered(bool existed) {
    RegistryResponse r;
    r.kind = Kind::Unregistered;
    r.existed = existed;
    return r;
}
RegistryResponse RegistryResponse::failed(RegistryError error) {
    RegistryResponse r;
    r.kind = Kind::Error;
    r.error = std::move(error);
    return r;
}

void RegistryResponse::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::Groups:
            w.put_list(groups, [](RecordWriter& o, const RegistryGroupSummary& g) { g.encode(o); });
            break;
        case Kind::Spawned:
        case Kind::Scaled:
            if (groups.empty())
                RegistryGroupSummary{}.encode(w);
            else
                groups.front().encode(w);
            break;
        case Kind::Unregistered: w.put_bool(existed); break;
        case Kind::Error: error.encode(w); break;
    }
}

Result<RegistryResponse, TypedDecodeError> RegistryResponse::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 5);
    if (!v) return std::unexpected(v.error());
    RegistryResponse resp;
    resp.kind = static_cast<Kind>(*v);
    switch (resp.kind) {
        case Kind::Groups: {
            auto groups = typed::get_list<RegistryGroupSummary>(r, RegistryGroupSummary::decode);
            if (!groups) return std::unexpected(groups.error());
            resp.groups = std::move(*groups);
            break;
        }
        case Kind::Spawned:
        case Kind::Scaled: {
            auto g = RegistryGroupSummary::decode(r);
            if (!g) return std::unexpected(g.error());
            resp.groups.push_back(std::move(*g));
            break;
        }
        case Kind::Unregistered: {
            auto existed = typed::get_bool(r);
            if (!existed) return std::unexpected(existed.error());
            resp.existed = *existed;
            break;
        }
        case Kind::Error: {
            auto e = RegistryError::decode(r);
            if (!e) return std::unexpected(e.error());
            resp.error = std::move(*e);
            break;
        }
    }
    return resp;
}

std::string RegistryResponse::debug_text() const {
    switch (kind) {
        case Kind::Groups: {
            std::string items;
            for (size_t i = 0; i < groups.size(); ++i) items += (i ? ", " : "") + groups[i].debug_text();
            return "Groups([" + items + "])";
        }
        case Kind::Spawned:
            return "Spawned(" + (groups.empty() ? RegistryGroupSummary{} : groups.front()).debug_text() + ")";
        case Kind::Scaled:
            return "Scaled(" + (groups.empty() ? RegistryGroupSummary{} : groups.front()).debug_text() + ")";
        case Kind::Unregistered: return fmt::format("Unregistered {{ existed: {} }}", existed);
        case Kind::Error: return "Error(" + error.debug_text() + ")";
    }
    return {};
}

// ---- RegistryClientError ----

RegistryClientError RegistryClientError::from_call(rpc::TypedCallError e) {
    return rpc::client_error_of<RegistryClientError>(std::move(e));
}

std::string RegistryClientError::to_string() const {
    switch (kind) {
        case Kind::Rpc: return rpc.to_string();
        case Kind::Codec: return text;
        case Kind::Server: return server.to_string();
    }
    return text;
}

// ---- the client ----

namespace {

using Reply = Result<RegistryResponse, RegistryClientError>;

rt::Task<Reply> ask(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock, uint64_t target,
                    RegistryRequest request, std::chrono::nanoseconds deadline) {
    std::string service(rpc::kRegistryService);
    auto op = rpc::call_typed<RegistryRequest, RegistryResponse>(std::move(call), std::move(clock), target,
                                                                 std::move(service), std::move(request), deadline);
    Result<RegistryResponse, rpc::TypedCallError> reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(RegistryClientError::from_call(std::move(reply.error())));
    co_return std::move(*reply);
}

// The reply was neither the expected variant nor an error: a codec failure naming the operation.
RegistryClientError unexpected_reply(std::string_view operation, const RegistryResponse& reply) {
    RegistryClientError e;
    e.kind = RegistryClientError::Kind::Codec;
    e.text = fmt::format("unexpected response for {}: {}", operation, reply.debug_text());
    return e;
}

RegistryClientError server_error(RegistryError error) {
    RegistryClientError e;
    e.kind = RegistryClientError::Kind::Server;
    e.server = std::move(error);
    return e;
}

rt::Task<Result<std::vector<RegistryGroupSummary>, RegistryClientError>> list_task(rpc::TypedUnaryCall call,
                                                                                   std::shared_ptr<rt::NodeClock> clock,
                                                                                   uint64_t target,
                                                                                   std::chrono::nanoseconds deadline) {
    auto op = ask(std::move(call), std::move(clock), target, RegistryRequest::list(), deadline);
    Reply reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->kind == RegistryResponse::Kind::Groups) co_return std::move(reply->groups);
    if (reply->kind == RegistryResponse::Kind::Error) co_return std::unexpected(server_error(std::move(reply->error)));
    co_return std::unexpected(unexpected_reply("List", *reply));
}

rt::Task<Result<RegistryGroupSummary, RegistryClientError>> spawn_task(rpc::TypedUnaryCall call,
                                                                       std::shared_ptr<rt::NodeClock> clock,
                                                                       uint64_t target, RegistryRequest request,
                                                                       std::chrono::nanoseconds deadline) {
    auto op = ask(std::move(call), std::move(clock), target, std::move(request), deadline);
    Reply reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->kind == RegistryResponse::Kind::Spawned && !reply->groups.empty())
        co_return std::move(reply->groups.front());
    if (reply->kind == RegistryResponse::Kind::Error) co_return std::unexpected(server_error(std::move(reply->error)));
    co_return std::unexpected(unexpected_reply("Spawn", *reply));
}

rt::Task<Result<bool, RegistryClientError>> unregister_task(rpc::TypedUnaryCall call,
                                                            std::shared_ptr<rt::NodeClock> clock, uint64_t target,
                                                            RegistryRequest request,
                                                            std::chrono::nanoseconds deadline) {
    auto op = ask(std::move(call), std::move(clock), target, std::move(request), deadline);
    Reply reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->kind == RegistryResponse::Kind::Unregistered) co_return reply->existed;
    if (reply->kind == RegistryResponse::Kind::Error) co_return std::unexpected(server_error(std::move(reply->error)));
    co_return std::unexpected(unexpected_reply("Unregister", *reply));
}

}  // namespace

RegistryClient::RegistryClient(const rpc::ZereRpc& rpc) : RegistryClient(rpc::unary_call_of(rpc), rpc.core()->clock) {}

RegistryClient::RegistryClient(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock)
    : call_(std::move(call)), clock_(std::move(clock)) {}

RegistryClient& RegistryClient::with_deadline(std::chrono::nanoseconds deadline) noexcept {
    deadline_ = deadline.count() < 0 ? std::chrono::nanoseconds(0) : deadline;
    return *this;
}

rt::Task<Result<std::vector<RegistryGroupSummary>, RegistryClientError>> RegistryClient::list(uint64_t target) const {
    return list_task(call_, clock_, target, deadline_);
}

rt::Task<Result<RegistryGroupSummary, RegistryClientError>> RegistryClient::spawn(uint64_t target,
                                                                                  std::string template_name,
                                                                                  std::string group_name,
                                                                                  uint8_t replica_count) const {
    return spawn_task(call_, clock_, target,
                      RegistryRequest::spawn(std::move(template_name), std::move(group_name), replica_count),
                      deadline_);
}

rt::Task<Result<bool, RegistryClientError>> RegistryClient::unregister(uint64_t target, std::string group_name) const {
    return unregister_task(call_, clock_, target, RegistryRequest::unregister(std::move(group_name)), deadline_);
}

}  // namespace qel::zere::aggregator
