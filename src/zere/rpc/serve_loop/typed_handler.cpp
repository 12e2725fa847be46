#include "zere/rpc/serve_loop/typed_handler.hpp"

#include <fmt/format.h>

#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::rpc::serve {

UnaryOutcome typed_bad_request(const TypedDecodeError& error) {
    return UnaryOutcome{ApplicationStatus{QRPC_TYPED_BAD_REQUEST, Bytes::copy_from(typed_bad_request_message(error))}};
}

UnaryOutcome typed_encode_failure(std::string_view text) {
    return UnaryOutcome{HandlerError{fmt::format("typed handler encode: {}", text)}};
}

UnaryOutcome typed_reply(std::vector<uint8_t> body) {
    RpcResponse response;
    response.body = Bytes(std::move(body));
    return UnaryOutcome{std::move(response)};
}

}  // namespace qel::zere::rpc::serve
