#pragma once
// Typed unary handlers: a unary handler whose request and reply bodies are records in the compact
// record encoding (base/record_codec, the record protocol of client/typed.hpp).
//
// The adapter decodes the request body from its start (bytes after the record are ignored), runs the
// typed operation and encodes its reply as the response body. A body that does not decode is answered
// with the application status QRPC_TYPED_BAD_REQUEST (0x8000) and the body "typed handler: bad request
// body: <decoder text>", without calling the operation; a reply that cannot be encoded (its encoder
// reports a failure or throws) ends the call with status 6 "typed handler encode: <text>". Exactly one
// response per request.
//
// A reply type's encoder is `void encode(RecordWriter&) const` or, when it can fail,
// `Result<void, E> encode(RecordWriter&) const` with E printable through `to_string()`.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/typed.hpp"
#include "zere/rpc/server/call.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::rpc::serve {

// The answer to an undecodable request: status 0x8000, "typed handler: bad request body: {}".
UnaryOutcome typed_bad_request(const TypedDecodeError& error);
// The answer when the reply cannot be encoded: status 6, "typed handler encode: {}".
UnaryOutcome typed_encode_failure(std::string_view text);
// A successful reply body.
UnaryOutcome typed_reply(std::vector<uint8_t> body);

namespace detail {

// Encodes `reply`; the encoder's failure text on failure.
template <class Resp>
Result<std::vector<uint8_t>, std::string> encode_reply(const Resp& reply) {
    RecordWriter w;
    try {
        if constexpr (std::is_void_v<decltype(reply.encode(w))>) {
            reply.encode(w);
        } else {
            auto r = reply.encode(w);
            if (!r) return std::unexpected(std::string(r.error().to_string()));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return w.take();
}

template <class Req, class Resp>
rt::Task<UnaryOutcome> run_typed(std::shared_ptr<std::function<rt::Task<Resp>(Req, RpcCallContext)>> fn,
                                 RpcCallContext ctx) {
    Result<Req, TypedDecodeError> request = decode_typed<Req>(ctx.request.body.span());
    if (!request) co_return typed_bad_request(request.error());
    Req decoded = std::move(*request);
    auto op = (*fn)(std::move(decoded), std::move(ctx));
    Resp reply = co_await std::move(op);
    Result<std::vector<uint8_t>, std::string> body = encode_reply(reply);
    if (!body) co_return typed_encode_failure(body.error());
    co_return typed_reply(std::move(*body));
}

}  // namespace detail

// A unary handler over a typed operation: `fn(request, ctx)` returns the reply record.
template <class Req, class Resp>
std::shared_ptr<UnaryHandler> typed_unary_handler(std::function<rt::Task<Resp>(Req, RpcCallContext)> fn) {
    auto shared = std::make_shared<std::function<rt::Task<Resp>(Req, RpcCallContext)>>(std::move(fn));
    return unary_handler([shared](RpcCallContext ctx) { return detail::run_typed<Req, Resp>(shared, std::move(ctx)); });
}

}  // namespace qel::zere::rpc::serve
