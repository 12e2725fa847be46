#pragma once
// Helpers of the RPC engine tests: a responder and a response sender that record what the engine
// sends, frame builders for what a caller would send, and a bounded wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/server/inbound_frame.hpp"
#include "zere/rpc/server/responder.hpp"
#include "zere/rpc/server/response_send.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc::test {

inline constexpr uint64_t kCallerNode = 0x1111;
inline constexpr uint64_t kCallerOrigin = 0xA0A0'0000'0000'00FFULL;
inline constexpr uint64_t kRequestChannelHash = 0x5555'6666'7777'8888ULL;

inline std::shared_ptr<rt::Runtime> engine_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return *rt::Runtime::create(o);
}

inline Bytes text_bytes(std::string_view s) { return Bytes::copy_from(s); }
inline std::string text_of(const Bytes& b) { return std::string(b.as_string_view()); }

// One response the engine handed to the responder.
struct Sent {
    uint64_t sender_node_id = 0;
    uint64_t origin_hash = 0;
    uint64_t call_id = 0;
    RpcResponse response;

    std::string body() const { return text_of(response.body); }
    uint16_t status() const { return response.status.wire(); }
    // The value of the "qrpc-streaming" header, or "" without one.
    std::string streaming() const {
        const RpcHeader* h = find_header(response.headers, kHeaderStreaming);
        return h ? std::string(h->value_text()) : std::string();
    }
};

// Records every response; waits are bounded by real time.
class CaptureResponder final : public Responder {
public:
    rt::Task<void> send(uint64_t node, uint64_t origin, uint64_t call, RpcResponse response) override {
        {
            std::lock_guard lock(mu_);
            sent_.push_back(Sent{node, origin, call, std::move(response)});
        }
        cv_.notify_all();
        co_return;
    }

    // The first `n` responses once that many have come (fails the test after `bound`).
    std::vector<Sent> wait_for(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        const bool reached = cv_.wait_for(lock, bound, [&] { return sent_.size() >= n; });
        EXPECT_TRUE(reached) << "expected " << n << " responses, got " << sent_.size();
        return sent_;
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return sent_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

// Records every frame handed to send_response; `hold` makes sends wait until released.
class CaptureSender final : public ResponseSender {
public:
    explicit CaptureSender(uint64_t own_origin = 0x00C0'FFEE) : own_origin_(own_origin) {}

    rt::Task<Result<void, AdapterError>> send_response(ResponseSendRequest r) override {
        // Kept whole, as the tests read it.
        r.frame = r.whole_frame();
        r.frame_tail = Bytes();
        {
            std::lock_guard lock(mu_);
            sent_.push_back(std::move(r));
        }
        cv_.notify_all();
        if (hold_) {
            auto permit = co_await hold_->acquire(1);
            if (permit) permit->forget();
        }
        co_return Result<void, AdapterError>{};
    }
    uint64_t own_origin_hash() const noexcept override { return own_origin_; }
    std::optional<uint64_t> peer_origin_hash(uint64_t node_id) const override {
        std::lock_guard lock(mu_);
        if (known_node_ && *known_node_ == node_id) return known_origin_;
        return std::nullopt;
    }

    void know_peer(uint64_t node, uint64_t origin) {
        std::lock_guard lock(mu_);
        known_node_ = node;
        known_origin_ = origin;
    }
    // Every send waits for a permit of `hold` (released by the test).
    void hold(std::shared_ptr<rt::Semaphore> hold) { hold_ = std::move(hold); }

    std::vector<ResponseSendRequest> wait_for(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        const bool reached = cv_.wait_for(lock, bound, [&] { return sent_.size() >= n; });
        EXPECT_TRUE(reached) << "expected " << n << " sends, got " << sent_.size();
        return sent_;
    }
    std::vector<ResponseSendRequest> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    uint64_t own_origin_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<ResponseSendRequest> sent_;
    std::optional<uint64_t> known_node_;
    uint64_t known_origin_ = 0;
    std::shared_ptr<rt::Semaphore> hold_;
};

// ---- caller frames -----------------------------------------------------------------------------

inline RpcRequest make_request(std::string_view service, std::string_view body, uint16_t flags = 0,
                               uint64_t deadline_ns = 0, std::vector<RpcHeader> headers = {}) {
    RpcRequest r;
    r.service = std::string(service);
    r.body = text_bytes(body);
    r.flags = flags;
    r.deadline_ns = deadline_ns;
    r.headers = std::move(headers);
    return r;
}

inline InboundFrame from_caller(std::vector<uint8_t> frame, uint64_t node = kCallerNode,
                                uint64_t origin = kCallerOrigin) {
    return InboundFrame{Bytes(std::move(frame)), node, origin};
}

inline InboundFrame request_frame(uint64_t call_id, const RpcRequest& r, uint64_t node = kCallerNode,
                                  uint64_t origin = kCallerOrigin) {
    return from_caller(build_request_frame(origin, call_id, kRequestChannelHash, r), node, origin);
}

inline InboundFrame cancel_frame(uint64_t call_id, uint64_t node = kCallerNode, uint64_t origin = kCallerOrigin) {
    return from_caller(build_cancel_frame(origin, call_id, kRequestChannelHash), node, origin);
}

inline InboundFrame grant_frame(uint64_t call_id, uint32_t credits) {
    return from_caller(build_stream_grant_frame(kCallerOrigin, call_id, kRequestChannelHash, credits));
}

inline InboundFrame chunk_frame(uint64_t call_id, std::string_view body, bool end = false,
                                std::optional<uint64_t> body_call_id = std::nullopt) {
    RequestChunk c;
    c.call_id = body_call_id.value_or(call_id);
    c.flags = end ? FLAG_RPC_REQUEST_END : 0;
    c.body = text_bytes(body);
    return from_caller(build_chunk_frame(kCallerOrigin, call_id, kRequestChannelHash, c));
}

}  // namespace qel::zere::rpc::test
