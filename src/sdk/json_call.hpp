#pragma once
// Typed JSON calls: one unary mesh RPC call whose request and reply bodies are JSON, and the serving
// side that wraps a handler of decoded values.
//
// Values are written and read by `JsonCodec<T>`: `write(W&, const T&)` with W the compact
// (json::Writer) or the pretty (json_record::PrettyWriter) writer, and `read(TextReader&)`. A byte
// vector is a JSON array of its byte values ([1,2,255]; an empty one []), each element read back as
// an integer from 0 to 255. A body must hold exactly one value, white space around it allowed.
//
// Texts: a codec failure displays as "invalid configuration: rpc codec encode: <writer text>" or
// "invalid configuration: rpc codec decode: <reader text>". The caller reports it as the RPC error's
// Codec case, "client encode: ..." (nothing sent) or "client decode: ..."; every other failure is the
// unary call's RpcError unchanged (a non-ok status is never a codec error). The serving side answers
// an undecodable request with QRPC_TYPED_BAD_REQUEST (0x8000) "typed handler: bad request body: ..."
// without running the handler, a handler failure with QRPC_TYPED_HANDLER_ERROR (0x8001) and the
// handler's text, and a reply it cannot encode as an internal failure "typed handler encode: ...".
// No deadline is added: the call options pass to the unary call as given (one without a deadline is
// bounded by the node's default call deadline).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/serve_loop/typed_handler.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk {

inline constexpr uint16_t QRPC_TYPED_BAD_REQUEST = zere::rpc::QRPC_TYPED_BAD_REQUEST;
inline constexpr uint16_t QRPC_TYPED_HANDLER_ERROR = zere::rpc::QRPC_TYPED_HANDLER_ERROR;

template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::vector<uint8_t>> {
    template <class W>
    static void write(W& w, const std::vector<uint8_t>& v) {
        w.begin_array();
        for (const uint8_t b : v) w.u64(b);
        w.end_array();
    }
    static Result<std::vector<uint8_t>, TextError> read(json_record::TextReader& rd);
};

template <>
struct JsonCodec<bool> {
    template <class W>
    static void write(W& w, bool v) {
        w.boolean(v);
    }
    static Result<bool, TextError> read(json_record::TextReader& rd) { return rd.read_bool(); }
};

template <>
struct JsonCodec<std::string> {
    template <class W>
    static void write(W& w, const std::string& v) {
        w.string(v);
    }
    static Result<std::string, TextError> read(json_record::TextReader& rd) { return rd.read_string(); }
};

// "invalid configuration: " + the codec's text.
std::string codec_error_display(std::string_view codec_text);

template <class T>
std::vector<uint8_t> json_encode(const T& value, bool pretty) {
    std::string text;
    if (pretty) {
        json_record::PrettyWriter w;
        JsonCodec<T>::write(w, value);
        text = w.take();
    } else {
        json::Writer w;
        JsonCodec<T>::write(w, value);
        text = w.take();
    }
    std::vector<uint8_t> out;
    out.reserve(std::max<std::size_t>(128, text.size()));
    out.assign(text.begin(), text.end());
    return out;
}

// The value of a whole body, or the codec's display ("invalid configuration: rpc codec decode: ...").
template <class T>
Result<T, std::string> json_decode(std::span<const uint8_t> body) {
    json_record::TextReader rd(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    auto v = JsonCodec<T>::read(rd);
    if (v) {
        if (auto f = rd.finish(); !f) v = std::unexpected(f.error());
    }
    if (!v) return std::unexpected(codec_error_display("rpc codec decode: " + v.error().message));
    return std::move(*v);
}

// The deadline `millis` from now on the node's clock, as CallOptions::deadline_ns takes it.
uint64_t deadline_in(const zere::node::ZereNode& node, uint64_t millis);

struct TypedCallOptions {
    zere::rpc::CallOptions call;
    bool pretty_json = false;
};

rt::Task<Result<zere::rpc::UnaryReply, zere::rpc::RpcError>> typed_call_raw(std::shared_ptr<zere::node::ZereNode> node,
                                                                            uint64_t target, std::string service,
                                                                            std::vector<uint8_t> body,
                                                                            zere::rpc::CallOptions options);

// One typed call to `service` on `target` through the node's RPC handle.
template <class Req, class Resp>
rt::Task<Result<Resp, zere::rpc::RpcError>> typed_call(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                       std::string service, Req request,
                                                       TypedCallOptions options = {}) {
    std::vector<uint8_t> body = json_encode(request, options.pretty_json);
    auto reply =
        co_await typed_call_raw(std::move(node), target, std::move(service), std::move(body), std::move(options.call));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = json_decode<Resp>(reply->body.span());
    if (!decoded)
        co_return std::unexpected(
            zere::rpc::RpcError::codec("client decode: " + decoded.error(), zere::rpc::CodecDirection::Decode));
    co_return std::move(*decoded);
}

// The handler's answer: the reply value, or its failure text (sent with QRPC_TYPED_HANDLER_ERROR).
template <class Resp>
using TypedHandlerResult = Result<Resp, std::string>;

template <class Req, class Resp>
using TypedHandlerFn = std::function<rt::Task<TypedHandlerResult<Resp>>(Req, zere::rpc::RpcCallContext)>;

zere::rpc::UnaryOutcome typed_handler_failure(std::string text);

namespace detail {
template <class Req, class Resp>
rt::Task<zere::rpc::UnaryOutcome> run_json_typed(std::shared_ptr<TypedHandlerFn<Req, Resp>> fn, bool pretty,
                                                 zere::rpc::RpcCallContext ctx) {
    auto request = json_decode<Req>(ctx.request.body.span());
    if (!request) co_return zere::rpc::serve::typed_bad_request(zere::rpc::TypedDecodeError{request.error()});
    Req decoded = std::move(*request);
    auto op = (*fn)(std::move(decoded), std::move(ctx));
    TypedHandlerResult<Resp> reply = co_await std::move(op);
    if (!reply) co_return typed_handler_failure(std::move(reply.error()));
    co_return zere::rpc::serve::typed_reply(json_encode(*reply, pretty));
}
}  // namespace detail

// The unary handler of a typed service for the serve loop.
template <class Req, class Resp>
std::shared_ptr<zere::rpc::UnaryHandler> typed_handler(TypedHandlerFn<Req, Resp> fn, bool pretty_json = false) {
    auto shared = std::make_shared<TypedHandlerFn<Req, Resp>>(std::move(fn));
    return zere::rpc::unary_handler([shared, pretty_json](zere::rpc::RpcCallContext ctx) {
        return detail::run_json_typed<Req, Resp>(shared, pretty_json, std::move(ctx));
    });
}

}  // namespace qel::sdk
