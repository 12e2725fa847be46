// RPC frames as a receiver takes them: the prefix checks of one of the four receivers, then the body of
// the kind (request, response or request-chunk envelope with its header block). What decodes must pass
// the sender's own bound checks and encode back to a frame that decodes to the same value.

#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/rpc/server/gate.hpp"
#include "zere/rpc_wire/envelope.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace fz_rpc_frame {

using namespace qel;
using namespace qel::zere::rpc;

template <class Envelope>
void round_trip(const Envelope& e) {
    qel::fuzz::require(e.check_bounds().has_value());
    std::vector<uint8_t> out;
    e.encode(out);
    qel::fuzz::require(out.size() == e.encoded_size());
    auto again = Envelope::decode(Bytes(std::move(out)));
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(again->headers == e.headers && again->body == e.body);
}

}  // namespace fz_rpc_frame

QEL_FUZZ_TARGET(rpc_frame) {
    using namespace fz_rpc_frame;
    qel::fuzz::FuzzInput in(data, size);
    const auto receiver = static_cast<FrameReceiver>(in.u8() % 4);
    const Bytes payload = Bytes::copy_from(in.rest());

    (void)read_frame_header(payload);
    (void)read_stream_grant(payload);
    (void)read_request_grant(payload);
    // The header block alone, as every envelope decoder reads it.
    {
        WireCursor cursor(payload);
        (void)decode_rpc_headers(cursor);
        qel::fuzz::require(cursor.position() <= payload.size());
    }

    // The server's gate looks for an admission header by walking the header block of a request frame
    // before it decodes anything: it finds one exactly when the decoded request names one, and what it
    // hands on is the frame unchanged or the same request less that header.
    {
        const Bytes stripped = strip_org_admission_from_frame(payload);
        const bool is_request =
            payload.size() >= kFramePrefixLen && payload.data()[0] == static_cast<uint8_t>(RpcFrameKind::Request);
        std::optional<RpcRequest> request;
        if (is_request)
            if (auto r = RpcRequest::decode(payload.slice(kFramePrefixLen))) request = std::move(*r);
        const bool named = request && find_header(request->headers, kHeaderOrgAdmission);
        qel::fuzz::require(named == !(stripped == payload));
        if (named) {
            auto again = RpcRequest::decode(stripped.slice(kFramePrefixLen));
            qel::fuzz::require(again.has_value() && !find_header(again->headers, kHeaderOrgAdmission));
            qel::fuzz::require(again->service == request->service && again->body == request->body);
        }
    }

    auto frame = dispatch_frame(receiver, payload);
    if (!frame) return 0;
    switch (frame->kind) {
        case RpcFrameKind::Request:
            if (auto r = RpcRequest::decode(frame->body)) round_trip(*r);
            break;
        case RpcFrameKind::Response:
            if (auto r = RpcResponse::decode(frame->body)) round_trip(*r);
            break;
        case RpcFrameKind::RequestChunk:
            if (auto r = RequestChunk::decode(frame->body)) round_trip(*r);
            break;
        case RpcFrameKind::StreamGrant:
        case RpcFrameKind::RequestGrant: qel::fuzz::require(frame->credits > 0); break;
        case RpcFrameKind::Cancel: break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(rpc_frame) {
    using namespace fz_rpc_frame;
    using qel::fuzz::SeedWriter;
    RpcRequest req;
    req.service = "echo.v1";
    req.headers = {RpcHeader::text("trace", "abc"), RpcHeader::text("x", "")};
    req.body = Bytes::copy_from(std::string_view("ping"));
    req.deadline_ns = 1'700'000'000'000'000'000ull;
    RpcRequest admitted = req;
    admitted.headers.insert(admitted.headers.begin() + 1, RpcHeader::text(kHeaderOrgAdmission, "token"));
    RpcResponse resp;
    resp.headers = {RpcHeader::text("k", "v")};
    resp.body = Bytes::copy_from(std::string_view("pong"));
    RequestChunk chunk;
    chunk.call_id = 11;
    chunk.flags = FLAG_RPC_REQUEST_END;
    chunk.body = Bytes::copy_from(std::string_view("part"));
    auto frame = [](uint8_t receiver, const std::vector<uint8_t>& f) { return SeedWriter(receiver).bytes(f).take(); };
    return {
        frame(0, build_request_frame(1, 11, 2, req)),      frame(0, build_cancel_frame(1, 11, 2)),
        frame(1, build_stream_grant_frame(1, 11, 2, 16)),  frame(2, build_chunk_frame(1, 11, 2, chunk)),
        frame(3, build_response_frame(1, 11, 2, resp)),    frame(3, build_request_grant_frame(1, 11, 2, 4)),
        frame(0, build_request_frame(1, 11, 2, admitted)),
    };
}
