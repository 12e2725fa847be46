#include "sdk/json_call.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zere/node/node.hpp"

namespace qel::sdk {

std::string codec_error_display(std::string_view codec_text) {
    return fmt::format("invalid configuration: {}", codec_text);
}

Result<std::vector<uint8_t>, TextError> JsonCodec<std::vector<uint8_t>>::read(json_record::TextReader& rd) {
    if (auto r = rd.begin_list(); !r) return std::unexpected(r.error());
    std::vector<uint8_t> out;
    for (;;) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto b = rd.read_unsigned("u8", 255);
        if (!b) return std::unexpected(b.error());
        out.push_back(static_cast<uint8_t>(*b));
    }
}

rt::Task<Result<zere::rpc::UnaryReply, zere::rpc::RpcError>> typed_call_raw(std::shared_ptr<zere::node::ZereNode> node,
                                                                            uint64_t target, std::string service,
                                                                            std::vector<uint8_t> body,
                                                                            zere::rpc::CallOptions options) {
    auto rpc = zere::rpc::ZereRpc::for_node(*node);
    co_return co_await rpc.call(target, std::move(service), Bytes(std::move(body)), std::move(options));
}

uint64_t deadline_in(const zere::node::ZereNode& node, uint64_t millis) {
    const auto ms = std::chrono::milliseconds(std::min<uint64_t>(millis, 1'000'000'000'000ULL));
    return rt::NodeClock::deadline_after(node.clock()->monotonic_ns(), ms);
}

zere::rpc::UnaryOutcome typed_handler_failure(std::string text) {
    return zere::rpc::UnaryOutcome{zere::rpc::ApplicationStatus{QRPC_TYPED_HANDLER_ERROR, Bytes::copy_from(text)}};
}

}  // namespace qel::sdk
