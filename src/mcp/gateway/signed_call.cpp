#include "mcp/gateway/signed_call.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <array>
#include <shared_mutex>

#include "base/le_bytes.hpp"
#include "mcp/publisher.hpp"
#include "mcp/results.hpp"
#include "runtime/time.hpp"
#include "sdk/delegation/invocation_verifier.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/node.hpp"

namespace qel::mcp {

bool retry_transient(const zere::rpc::RpcError& e) noexcept {
    using K = zere::rpc::RpcError::Kind;
    // A peer held for failed refuses every new call at once until it is heard again: a repeat after a
    // pause only delays the same answer.
    if (e.peer_failed()) return false;
    return e.kind == K::NoRoute || e.kind == K::Timeout || e.kind == K::Transport;
}

bool retry_unrouted(const zere::rpc::RpcError& e) noexcept { return e.kind == zere::rpc::RpcError::Kind::NoRoute; }

uint64_t initial_nonce_counter() {
    std::array<uint8_t, 8> b{};
    if (::getrandom(b.data(), b.size(), GRND_NONBLOCK) == static_cast<ssize_t>(b.size())) return le::get64(b.data());
    return zere::unix_now_secs() * 0x9E3779B1ULL;
}

std::vector<zere::rpc::RpcHeader> attempt_headers(const ZereGateway& gateway, const SignedCallRequest& request) {
    std::vector<zere::rpc::RpcHeader> headers;
    headers.reserve(request.extra_headers.size() + 2);
    if (request.sign) {
        if (DelegationSigner* signer = gateway.signer()) {
            const uint64_t now = zere::unix_now_secs();
            const uint64_t nonce = signer->counter.fetch_add(1, std::memory_order_relaxed);
            const auto bytes = invocation_signing_bytes(request.service, request.body.span(), now, nonce);
            sdk::delegation::DelegationSignatureEnvelope envelope;
            envelope.timestamp = now;
            envelope.nonce = nonce;
            envelope.signature = signer->leaf.sign(bytes);
            const auto wire = envelope.to_bytes();
            headers.push_back({std::string(sdk::delegation::kDelegationMetadataKey), signer->chain});
            headers.push_back({std::string(sdk::delegation::kDelegationSignatureMetadataKey),
                               std::vector<uint8_t>(wire.begin(), wire.end())});
        }
    }
    for (const auto& h : request.extra_headers) headers.push_back(h);
    return headers;
}

namespace signed_call_detail {

// A target whose announcement this node holds and which does not announce the service: nothing would
// answer the request, so the attempt ends at once instead of at its timer.
// Read in place under the index's shared lock: the target's entries are not copied for every call.
bool announced_without(const ZereGateway& gateway, uint64_t target, const std::string& service) {
    const auto& folds = gateway.node()->folds();
    if (!folds || !folds->capability_index) return false;
    // Read once: a tag that does not parse is in no announcement.
    const auto tag = zere::capability::Tag::parse("qrpc:" + service);
    auto& state = folds->capability_index->state();
    std::shared_lock lock(state.mu);
    auto group = state.groups.find(target);
    if (group == state.groups.end()) return false;
    bool any = false;
    for (const auto& key : group->second) {
        auto it = state.entries.find(key);
        if (it == state.entries.end()) continue;
        any = true;
        if (tag && it->second.parsed && it->second.parsed->tags.contains(*tag)) return false;
    }
    return any;
}

// A request to the gateway's own node: the mesh carries no call from a node to itself, so the
// node's own handler answers it here, with this node as the caller, under the attempt's timer. It
// answers as the service would over the mesh: its response, or the error its status makes.
rt::Task<Result<zere::rpc::UnaryReply, zere::rpc::RpcError>> call_own_node(const ZereGateway& gateway,
                                                                           const SignedCallRequest& request) {
    using zere::rpc::RpcError;
    auto handler = own_bridge_handler(*gateway.node(), request.service);
    if (!handler)
        co_return std::unexpected(
            RpcError::no_route(fmt::format("this node does not serve `{}`", request.service), request.target));
    zere::rpc::RpcCallContext ctx;
    ctx.request.service = request.service;
    ctx.request.headers = attempt_headers(gateway, request);
    ctx.request.body = request.body;
    ctx.caller_node_id = gateway.node()->node_id();
    ctx.caller_origin_hash = gateway.node()->identity().origin_hash();
    auto outcome = co_await rt::timeout(request.timeout, handler->call(std::move(ctx)));
    if (!outcome) co_return std::unexpected(RpcError::timeout(static_cast<uint64_t>(request.timeout.count())));
    zere::rpc::RpcResponse response;
    if (auto* r = std::get_if<zere::rpc::RpcResponse>(&*outcome)) {
        response = std::move(*r);
    } else if (auto* e = std::get_if<zere::rpc::HandlerError>(&*outcome)) {
        response.status = zere::rpc::RpcStatus::Kind::Internal;
        response.body = Bytes::copy_from(e->message);
    } else {
        auto& app = std::get<zere::rpc::ApplicationStatus>(*outcome);
        response.status = zere::rpc::RpcStatus::from_wire(app.code);
        response.body = std::move(app.body);
    }
    if (!response.status.is_ok())
        co_return std::unexpected(RpcError::server_error(zere::rpc::response_body_message(response.body.span()),
                                                         std::move(response.headers), response.status.wire()));
    co_return zere::rpc::UnaryReply{std::move(response.headers), std::move(response.body), 0};
}

}  // namespace signed_call_detail

rt::Task<Result<zere::rpc::UnaryReply, zere::rpc::RpcError>> call_with_retry(const ZereGateway& gateway,
                                                                             SignedCallRequest request) {
    const auto started = std::chrono::steady_clock::now();
    if (request.target == gateway.node()->node_id()) {
        if (request.deadline)
            request.timeout = std::min(
                request.timeout, std::max(std::chrono::milliseconds(0),
                                          std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - started)));
        auto own = co_await signed_call_detail::call_own_node(gateway, request);
        co_return own;
    }
    std::optional<zere::rpc::RpcError> last;
    // The limit of the whole call: an attempt's own when there is no deadline.
    const auto whole_ms = [&] {
        return static_cast<uint64_t>(
            request.deadline
                ? std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - started).count()
                : request.timeout.count());
    };
    for (int attempt = 0; attempt < kMaxCallAttempts; ++attempt) {
        // What is left of the call's deadline bounds this attempt; none left ends the call.
        std::chrono::milliseconds limit = request.timeout;
        if (request.deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            limit = std::min(limit, left);
        }
        if (signed_call_detail::announced_without(gateway, request.target, request.service)) {
            zere::rpc::RpcError error = zere::rpc::RpcError::no_route(
                fmt::format("target does not announce qrpc:{}", request.service), request.target);
            if (!request.retry(error)) co_return std::unexpected(std::move(error));
            last = std::move(error);
            if (attempt + 1 < kMaxCallAttempts) co_await rt::sleep(kRetryPause);
            continue;
        }
        zere::rpc::CallOptions options;
        options.request_headers = attempt_headers(gateway, request);
        zere::rpc::RpcError error;
        if (const zere::rpc::ZereRpc* limited = gateway.rpc_within(limit)) {
            auto answer = co_await limited->call(request.target, request.service, request.body, std::move(options));
            if (answer) co_return std::move(*answer);
            error = std::move(answer.error());
            // Worded as the attempt's own time limit, however the node's timer phrased it.
            if (error.kind == zere::rpc::RpcError::Kind::Timeout)
                error = zere::rpc::RpcError::timeout(limit == request.timeout ? static_cast<uint64_t>(limit.count())
                                                                              : whole_ms());
            if (!request.retry(error)) co_return std::unexpected(std::move(error));
            last = std::move(error);
            if (attempt + 1 < kMaxCallAttempts) co_await rt::sleep(kRetryPause);
            continue;
        }
        auto outcome = co_await rt::timeout(
            limit, gateway.rpc().call(request.target, request.service, request.body, std::move(options)));
        if (!outcome) {
            error = zere::rpc::RpcError::timeout(limit == request.timeout ? static_cast<uint64_t>(limit.count())
                                                                          : whole_ms());
        } else if (*outcome) {
            co_return std::move(**outcome);
        } else {
            error = std::move(outcome->error());
        }
        if (!request.retry(error)) co_return std::unexpected(std::move(error));
        last = std::move(error);
        if (attempt + 1 < kMaxCallAttempts) co_await rt::sleep(kRetryPause);
    }
    // The deadline passed before the first attempt; else the last attempt's error says most.
    if (!last) co_return std::unexpected(zere::rpc::RpcError::timeout(whole_ms()));
    co_return std::unexpected(std::move(*last));
}

}  // namespace qel::mcp
