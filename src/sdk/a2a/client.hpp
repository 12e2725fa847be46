#pragma once
// The calling side of A2A tasks: submit a brief, ask for a task's record, cancel it. Each is one typed
// JSON call to the executor node ("qel.a2a.task", "qel.a2a.status", "qel.a2a.cancel") whose request
// and reply are the inner documents' bytes (records.hpp). Any failure of the call is Transport
// ("call: " and the call's text); a reply that does not read is Decode (the reader's message).
//
// Each call waits at most `deadline_ms` for the executor's answer, or, when that is not given, the
// node's default call deadline (`call_deadline`, 30 s unless configured); its time-out names the
// service, the executor and the likely cause.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/peer_failure.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "sdk/a2a/records.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::a2a {

inline constexpr std::string_view kTaskService = "qel.a2a.task";
inline constexpr std::string_view kStatusService = "qel.a2a.status";
inline constexpr std::string_view kCancelService = "qel.a2a.cancel";

struct A2aClientError {
    enum class Kind : uint8_t { Transport, Decode, TooLarge };
    Kind kind = Kind::Transport;
    std::string text;
    // Transport only: the call ended because this node holds a peer for failed (none: not so).
    std::optional<PeerFailure> peer_failure;

    // "a2a transport failed: <text>", "a2a decode error: <text>" or "a2a task too large: <text>".
    std::string to_string() const;
};

rt::Task<Result<TaskAck, A2aClientError>> a2a_submit_task(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                          TaskBrief brief,
                                                          std::optional<uint64_t> deadline_ms = std::nullopt);
rt::Task<Result<std::optional<TaskRecord>, A2aClientError>> a2a_task_status(
    std::shared_ptr<zere::node::ZereNode> node, uint64_t target, std::string task_id,
    std::optional<uint64_t> deadline_ms = std::nullopt);
rt::Task<Result<bool, A2aClientError>> a2a_cancel_task(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                       std::string task_id,
                                                       std::optional<uint64_t> deadline_ms = std::nullopt);

}  // namespace qel::sdk::a2a
