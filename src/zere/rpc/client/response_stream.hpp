#pragma once
// Server-streaming calls: one REQUEST with the streaming-response flag, then a ResponseStream from
// which the caller pulls the chunks in order until the server's terminal response ends it.
//
// With `stream_window_initial` W the server publishes no more chunks than it has credit for, and the
// stream hands credit back as the caller takes chunks: floor(W/2) credits every floor(W/2) chunks
// taken (one per chunk when W is 1, 2 or 3). Credit is returned only for chunks taken, never for
// chunks still queued. Closing the stream (or dropping it) withdraws the call and reports it; while the
// call is still open (no terminal response yet) it also sends one CANCEL, so the server's pump stops.
// Cancelling the call through its token sends that one CANCEL at once instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/rpc/client/call_guard.hpp"
#include "zere/rpc/client/observation.hpp"
#include "zere/rpc/client/pending_calls.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc {

class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept = default;
    ResponseStream& operator=(ResponseStream&&) noexcept = default;
    ~ResponseStream() { close(); }

    // The next chunk; nullopt at the end of the stream (also after a cancellation); a terminal error
    // response is ServerError. The stream must outlive the pull.
    rt::Task<Result<std::optional<Bytes>, RpcError>> poll_next_chunk();
    // Sends `n` credits now: only while the stream is open, flow-controlled and n >= 1.
    void grant(uint32_t n);
    bool flow_controlled() const noexcept { return st_ && st_->window > 0; }
    uint64_t call_id() const noexcept { return st_ ? st_->at.call_id : 0; }
    bool is_closed() const noexcept { return !st_; }
    // Ends the call from the caller's side; idempotent.
    void close();

    struct State {
        std::shared_ptr<const RpcClientCore> core;
        std::unique_ptr<CallObservation> observation;
        uint32_t window = 0;  // 0: not flow-controlled
        ItemReceiver items;
        CancelTarget at;
        GuardHandle guard;
        uint32_t consumed = 0;
        bool ended = false;
    };
    explicit ResponseStream(std::unique_ptr<State> st) : st_(std::move(st)) {}

private:
    std::unique_ptr<State> st_;
};

rt::Task<Result<ResponseStream, RpcError>> call_streaming(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                          std::string service, Bytes body, CallOptions options);

}  // namespace qel::zere::rpc
