#pragma once
// The steps every call shape shares before its first frame: the service's channel record, the reply
// subscription at the target and a call id; and the sends of the caller's frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/rpc/client/call_guard.hpp"
#include "zere/rpc/client/channels.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::rpc {

struct OpenedCall {
    std::shared_ptr<const ServiceChannels> channels;
    uint64_t call_id = 0;
};

// Channel record, reply subscription, call id; errors unchanged.
rt::Task<Result<OpenedCall, RpcError>> open_call(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                 std::string service);

// Sends one caller frame to the target on the request channel; a failed send is Transport with the
// send's error.
rt::Task<Result<void, RpcError>> send_call_frame(std::shared_ptr<const RpcClientCore> core, CancelTarget at,
                                                 Bytes frame);
// send_call_frame bounded by the call's deadline (monotonic ns, none: unbounded): a frame still
// waiting for stream credit when it passes gives up with Timeout (milliseconds since the send began),
// and a CANCEL follows, since the frame may have left at the last moment. A deadline already passed
// still sends the frame once.
rt::Task<Result<void, RpcError>> send_call_frame(std::shared_ptr<const RpcClientCore> core, CancelTarget at,
                                                 Bytes frame, std::optional<uint64_t> deadline_ns);

// Builds the ServerError of a terminal error response and stores its text in `text`. With the called
// `service` and its `target`, the answer of a live peer that served `service` and closed it (status
// Internal, "the peer does not serve `<service>`") is the NoRoute a name it never served gets instead.
RpcError terminal_error(const RpcResponse& response, std::string& text, std::string_view service = {},
                        uint64_t target = 0);

// The error of a closed service's answer (see terminal_error), else none.
std::optional<RpcError> closed_service_answer(const RpcResponse& response, std::string_view service, uint64_t target);

// Starts a task that sends one STREAM_GRANT of `credits` (best effort).
void spawn_stream_grant(const std::shared_ptr<const RpcClientCore>& core, const CancelTarget& at, uint32_t credits);

// Runs every branch as a task of its own on `runtime` and returns once the first of them has ended; the
// others are then aborted (also when the wait itself is abandoned). Branches record what they saw in
// state the caller shares with them; the caller looks at it in its own order of preference.
rt::Task<void> first_of(rt::RuntimeHandle runtime, std::vector<rt::Task<void>> branches);
// The runtime the calling task runs on, else the core's.
rt::RuntimeHandle task_runtime_of(const RpcClientCore& core);

// The error of a call whose pending entry the node withdrew: PeerFailed when its break note says the
// peer failed, else a Connection error with the note's text (`fallback` when there is none).
AdapterError withdrawn_error(const CallBreak* broken, std::string_view fallback);
// The same as a Transport error that carries the note's text alone (no mesh error), the failed peer
// and its cause kept.
RpcError withdrawn_text_error(const CallBreak* broken, std::string_view fallback);

// The window header value: decimal digits, no sign, no leading zeros.
RpcHeader window_header(std::string_view name, uint32_t window);

}  // namespace qel::zere::rpc
