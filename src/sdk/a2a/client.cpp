#include "sdk/a2a/client.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "sdk/json_call.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::sdk::a2a {

std::string A2aClientError::to_string() const {
    switch (kind) {
        case Kind::Transport: return fmt::format("a2a transport failed: {}", text);
        case Kind::Decode: return fmt::format("a2a decode error: {}", text);
        case Kind::TooLarge: break;
    }
    return fmt::format("a2a task too large: {}", text);
}

namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// One call with the inner document's bytes; the reply's bytes as text.
rt::Task<Result<std::string, A2aClientError>> call(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                   std::string_view service, std::string inner,
                                                   std::optional<uint64_t> deadline_ms) {
    TypedCallOptions options;
    if (deadline_ms) options.call.deadline_ns = deadline_in(*node, *deadline_ms);
    auto reply = co_await typed_call<std::vector<uint8_t>, std::vector<uint8_t>>(
        std::move(node), target, std::string(service), bytes_of(inner), std::move(options));
    if (!reply)
        co_return std::unexpected(A2aClientError{A2aClientError::Kind::Transport, "call: " + reply.error().to_string(),
                                                 reply.error().peer_failure});
    co_return std::string(reply->begin(), reply->end());
}

A2aClientError decode_error(const TextError& e) { return A2aClientError{A2aClientError::Kind::Decode, e.message}; }

}  // namespace

rt::Task<Result<TaskAck, A2aClientError>> a2a_submit_task(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                          TaskBrief brief, std::optional<uint64_t> deadline_ms) {
    std::string inner = to_json(brief);
    // The request carries the brief's JSON as an array of byte values, 2 to 4 bytes on the wire for each
    // byte of it, in one body of at most kMaxRpcBody: only a brief that could pass it is measured.
    if (inner.size() * 4 + 2 > zere::rpc::kMaxRpcBody) {
        const std::size_t body = json_encode(bytes_of(inner), false).size();
        if (body > zere::rpc::kMaxRpcBody)
            co_return std::unexpected(A2aClientError{
                A2aClientError::Kind::TooLarge,
                fmt::format("the brief's {} bytes (prompt {} bytes) take {} bytes in the request, above its limit "
                            "of {} bytes (4 MiB); each byte of the brief takes 2 to 4 bytes there, so a prompt of "
                            "plain text fits up to about 1 MiB: pass larger inputs as references in context_refs",
                            inner.size(), brief.prompt.size(), body, zere::rpc::kMaxRpcBody)});
    }
    auto text = co_await call(std::move(node), target, kTaskService, std::move(inner), deadline_ms);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto ack = parse_ack(*text);
    if (!ack) co_return std::unexpected(decode_error(ack.error()));
    co_return std::move(*ack);
}

rt::Task<Result<std::optional<TaskRecord>, A2aClientError>> a2a_task_status(std::shared_ptr<zere::node::ZereNode> node,
                                                                            uint64_t target, std::string task_id,
                                                                            std::optional<uint64_t> deadline_ms) {
    auto text = co_await call(std::move(node), target, kStatusService, json_quote(task_id), deadline_ms);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto rec = parse_status_reply(*text);
    if (!rec) co_return std::unexpected(decode_error(rec.error()));
    co_return std::move(*rec);
}

rt::Task<Result<bool, A2aClientError>> a2a_cancel_task(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                       std::string task_id, std::optional<uint64_t> deadline_ms) {
    auto text = co_await call(std::move(node), target, kCancelService, json_quote(task_id), deadline_ms);
    if (!text) co_return std::unexpected(std::move(text.error()));
    json_record::TextReader rd(*text);
    auto b = rd.read_bool();
    if (b) {
        if (auto f = rd.finish(); !f) b = std::unexpected(f.error());
    }
    if (!b) co_return std::unexpected(decode_error(b.error()));
    co_return *b;
}

}  // namespace qel::sdk::a2a
