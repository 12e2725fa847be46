#pragma once
// CallObservation: what a streaming, client-streaming or duplex call keeps for its single observer
// report, made when the call is released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc {

class CallObservation {
public:
    enum Outcome : uint8_t { Open = 0, Completed = 1, Failed = 2, TimedOut = 3 };

    CallObservation(std::shared_ptr<const RpcClientCore> core, std::string service, uint64_t target);
    CallObservation(const CallObservation&) = delete;
    CallObservation& operator=(const CallObservation&) = delete;

    void set_outcome(Outcome o) noexcept { outcome_.store(o, std::memory_order_relaxed); }
    Outcome outcome() const noexcept { return static_cast<Outcome>(outcome_.load(std::memory_order_relaxed)); }
    void fail(std::string error_text);
    void set_request_bytes(uint32_t n) noexcept { request_bytes_.store(n, std::memory_order_relaxed); }
    void add_request_bytes(uint32_t n) noexcept { request_bytes_.fetch_add(n, std::memory_order_relaxed); }
    void add_response_bytes(uint32_t n) noexcept { response_bytes_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t start_ns() const noexcept { return start_ns_; }
    const std::string& service() const noexcept { return service_; }
    uint64_t target() const noexcept { return target_; }

    // Reports once (later calls do nothing): Open as canceled, Completed as ok, Failed as an error with
    // the stored text, TimedOut as a timeout.
    void report();

private:
    std::shared_ptr<const RpcClientCore> core_;
    std::string service_;
    uint64_t target_;
    uint64_t start_ns_;
    std::mutex mu_;
    std::optional<std::string> error_text_;
    std::atomic<uint32_t> request_bytes_{0};
    std::atomic<uint32_t> response_bytes_{0};
    std::atomic<uint8_t> outcome_{Open};
    std::atomic<bool> reported_{false};
};

// "server returned status {:#06x}: {}" of a terminal error response, and the ServerError it becomes.
std::string server_error_text(uint16_t status, const std::string& message);

}  // namespace qel::zere::rpc
