#pragma once
// Client-streaming and duplex calls: the caller uploads a sequence of chunks; a client-streaming call
// then waits for one terminal response, a duplex call receives a response stream at the same time.
//
// Opening a call sends nothing. The first chunk rides in the REQUEST; later chunks go as REQUEST_CHUNK
// frames; finishing sends a REQUEST_CHUNK flagged REQUEST_END, or, when nothing was sent, a REQUEST that
// already carries the end flag (0x30 client-streaming, 0x32 duplex). With `request_window_initial` N
// every send takes one upload credit (the REQUEST's included) and never gives it back; the server tops
// the credit up with REQUEST_GRANT frames, which a pump adds (never above 1,000,000 available). A send
// that waits for credit ends with Transport "call ended while waiting for upload credit" when the call
// ends meanwhile (terminal response, cancellation).
//
// Releasing a call withdraws it; when its REQUEST went out and no terminal response (client-streaming)
// or end of the response stream (duplex) came, exactly one CANCEL is sent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/call_guard.hpp"
#include "zere/rpc/client/observation.hpp"
#include "zere/rpc/client/pending_calls.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc {

// Available upload credit never rises above this through grants.
inline constexpr uint64_t kMaxUploadCredit = 1'000'000;

// The part of an upload shared with its credit pump.
struct UploadCredit {
    rt::Semaphore permits;
    rt::JoinHandle<void> pump;
    explicit UploadCredit(uint32_t initial) : permits(initial) {}
};

// Adds the grants of `credits` to `permits` until the call's credit queue closes, then closes the
// semaphore so that a send waiting for credit ends.
rt::Task<void> upload_credit_pump(CreditReceiver credits, rt::Semaphore permits);

// The fields the two upload shapes share.
struct UploadState {
    std::shared_ptr<const RpcClientCore> core;
    std::string service;
    std::vector<RpcHeader> headers;  // handed to the REQUEST once it went out
    CancelTarget at;
    uint64_t deadline_ns = 0;  // Unix ns, 0: none
    uint16_t flags = 0;
    std::unique_ptr<UploadCredit> credit;  // none: not flow-controlled
    uint8_t state = 0;                     // 0 nothing sent, 1 REQUEST sent, 2 end sent, 3 finished (elsewhere)

    UploadState() = default;
    UploadState(UploadState&&) noexcept = default;
    UploadState& operator=(UploadState&&) noexcept = default;
    ~UploadState();
};

class ClientStreamUpload {
public:
    ClientStreamUpload(ClientStreamUpload&&) noexcept = default;
    ClientStreamUpload& operator=(ClientStreamUpload&&) noexcept = default;
    ~ClientStreamUpload() { release(); }

    // One chunk; one send at a time (the call must outlive it).
    rt::Task<Result<void, RpcError>> send(Bytes chunk);
    // Publishes the end and waits for the terminal response (bounded by the call's deadline); the
    // response and the nanoseconds since the call opened. Consumes the call.
    rt::Task<Result<std::pair<RpcResponse, uint64_t>, RpcError>> finish() &&;

    uint64_t call_id() const noexcept { return st_ ? st_->up.at.call_id : 0; }
    bool flow_controlled() const noexcept { return st_ && st_->up.credit != nullptr; }
    // Ends the call from the caller's side; idempotent.
    void release();

    struct State {
        UploadState up;
        std::optional<TerminalReceiver> terminal;
        std::unique_ptr<CallObservation> observation;
        GuardHandle guard;
        bool released = false;
        std::shared_ptr<CallBreak> broken;  // the pending entry's: why the node failed the call
    };
    explicit ClientStreamUpload(std::unique_ptr<State> st) : st_(std::move(st)) {}
    State* state() noexcept { return st_.get(); }

private:
    std::unique_ptr<State> st_;
};

// What both halves of a duplex call share; released with the last of them.
struct DuplexCallShared {
    std::shared_ptr<const RpcClientCore> core;
    CancelTarget at;
    GuardHandle guard;
    std::unique_ptr<CallObservation> observation;
    std::atomic<bool> request_published{false};
    std::atomic<bool> response_complete{false};

    ~DuplexCallShared();
};

class DuplexUpload {
public:
    DuplexUpload(DuplexUpload&&) noexcept = default;
    DuplexUpload& operator=(DuplexUpload&&) noexcept = default;
    ~DuplexUpload() = default;

    rt::Task<Result<void, RpcError>> send(Bytes chunk);
    // Publishes the end of the upload; the half is released whatever the outcome (a later send or
    // finish on it is refused). The receive half is unaffected.
    rt::Task<Result<void, RpcError>> finish();

    uint64_t call_id() const noexcept { return st_ ? st_->up.at.call_id : 0; }
    bool flow_controlled() const noexcept { return st_ && st_->up.credit != nullptr; }

    struct State {
        UploadState up;
        std::shared_ptr<DuplexCallShared> shared;
    };
    explicit DuplexUpload(std::unique_ptr<State> st) : st_(std::move(st)) {}

private:
    std::unique_ptr<State> st_;
};

class DuplexResponse {
public:
    DuplexResponse(DuplexResponse&&) noexcept = default;
    DuplexResponse& operator=(DuplexResponse&&) noexcept = default;

    // The next response chunk; nullopt at the end; a terminal error response is ServerError.
    rt::Task<Result<std::optional<Bytes>, RpcError>> poll_next_chunk();
    uint64_t call_id() const noexcept { return st_ ? st_->shared->at.call_id : 0; }

    struct State {
        std::shared_ptr<DuplexCallShared> shared;
        ItemReceiver items;
        bool done = false;
    };
    explicit DuplexResponse(std::unique_ptr<State> st) : st_(std::move(st)) {}

private:
    std::unique_ptr<State> st_;
};

rt::Task<Result<ClientStreamUpload, RpcError>> call_client_stream(std::shared_ptr<const RpcClientCore> core,
                                                                  uint64_t target, std::string service,
                                                                  CallOptions options);
rt::Task<Result<std::pair<DuplexUpload, DuplexResponse>, RpcError>> call_duplex(
    std::shared_ptr<const RpcClientCore> core, uint64_t target, std::string service, CallOptions options);

}  // namespace qel::zere::rpc
