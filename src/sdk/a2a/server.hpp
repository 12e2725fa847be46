#pragma once
// The serving side of A2A tasks: a table of the tasks other nodes handed to this one, keyed by
// (submitter, task_id), each run by an application executor as a task of its own, and the three
// services "qel.a2a.task", "qel.a2a.status", "qel.a2a.cancel" (records.hpp for the documents).
//
// Submission: a brief that does not read is refused in the ack (nothing changes); then, under the
// table lock, terminal entries older than 3600 s leave (3600 stays); an identical re-submission is
// accepted untouched, a different brief under a known id is refused with the id quoted; a new key is
// admitted as Accepted unless its submitter already has 1024 tasks in flight, and its runner is
// spawned. Ended records are bounded in count as well as in age, since a peer can submit faster than
// an hour ages them out: a submitter keeps at most 1024 of them (its oldest goes to make room for its
// new task) and the table holds at most 16384 entries in all (the oldest ended record of anyone goes;
// when every entry is in flight the submission is refused). Both are counted. The bytes the briefs
// hold are bounded the same way, per submitter and in all: ended records make room oldest first (the
// submitter's own for its bound, anyone's for the node's), and what still does not fit is refused. The runner records
// Running, races the executor against the task's cancel signal, and records Cancelled when the signal is raised (read
// after the race), else Completed or Failed with the executor's text. A runner torn down before it recorded its outcome
// (the executor threw, or it was dropped, before its first turn included) records Cancelled or Failed "executor
// panicked", so no entry stays in flight for ever. Cancel raises the signal of an in-flight task under the table lock.
//
// Time is the node clock's wall time in whole seconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sdk/a2a/records.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::a2a {

inline constexpr uint64_t kTaskEvictionAgeSecs = 3600;

// How many entries the table holds: in flight per submitter, ended per submitter, and in all; and how
// many bytes of briefs (id, prompt, references and tags), per submitter and in all.
struct TaskTableLimits {
    std::size_t in_flight_per_submitter = 1024;
    std::size_t ended_per_submitter = 1024;
    std::size_t total = 16384;
    std::size_t bytes_per_submitter = std::size_t{64} << 20;
    std::size_t bytes_total = std::size_t{512} << 20;
};

// The bytes a brief holds in the table.
std::size_t brief_bytes(const TaskBrief& brief) noexcept;

// A task's cancel flag: false until raised, then true for good; waiters wake at the raise.
class CancelSignal {
public:
    void raise();
    bool raised() const;
    uint64_t version() const;
    // Resolves once the flag is true.
    rt::Task<void> wait_raised() const;
    // Wakes the waiters without raising (the runner's own wake-up when the executor ends).
    void poke() const { notify_.notify_all(); }
    rt::Notified notified() const { return notify_.notified(); }

private:
    mutable std::mutex mu_;
    bool raised_ = false;
    uint64_t version_ = 0;
    rt::Notify notify_;
};

// The application's executor: the result reference, or an error text. A thrown exception counts as
// a panic.
using TaskOutcome = Result<std::string, std::string>;
using TaskExecutor = std::function<rt::Task<TaskOutcome>(TaskBrief, std::shared_ptr<CancelSignal>)>;

struct TaskKey {
    std::optional<uint64_t> submitter;
    std::string task_id;
    friend bool operator==(const TaskKey&, const TaskKey&) = default;
};

class TaskTable {
public:
    explicit TaskTable(std::shared_ptr<rt::NodeClock> clock, TaskTableLimits limits = {})
        : clock_(std::move(clock)), limits_(limits) {}

    struct Entry {
        TaskState state;
        TaskBrief brief;
        std::shared_ptr<CancelSignal> cancel;
        uint64_t updated_at = 0;
    };

    // Replaces an in-flight state (stamping now); a terminal or absent entry is left as it is.
    void set_state(const TaskKey& key, TaskState state);
    std::optional<TaskRecord> record(const TaskKey& key) const;
    uint64_t now() const;
    std::size_t size() const;
    // Ended records evicted before their hour to make room, and submissions refused for a full table.
    uint64_t evicted_ended() const;
    uint64_t refused_full() const;
    // Submissions refused because their bytes did not fit (per submitter or in all).
    uint64_t refused_bytes() const;

private:
    friend struct A2aServer;
    struct KeyHash {
        std::size_t operator()(const TaskKey& k) const noexcept;
    };
    std::shared_ptr<rt::NodeClock> clock_;
    TaskTableLimits limits_;
    mutable std::mutex mu_;
    std::unordered_map<TaskKey, Entry, KeyHash> entries_;
    uint64_t evicted_ended_ = 0;
    uint64_t refused_full_ = 0;
    uint64_t refused_bytes_ = 0;
};

// The three registrations; dropping them unregisters the services (runners go on to their end).
struct A2aServeHandle {
    std::shared_ptr<TaskTable> table;
    std::vector<zere::rpc::serve::ServeHandle> services;
};

Result<A2aServeHandle, std::string> serve_a2a(std::shared_ptr<zere::node::ZereNode> node, TaskExecutor executor);

// The reply payloads of the three services for one request (the byte-array payload in, out), for the
// serving node's handlers and for tests.
struct A2aServer {
    static std::vector<uint8_t> serve_task(const std::shared_ptr<TaskTable>& table,
                                           const std::shared_ptr<const TaskExecutor>& executor,
                                           const rt::RuntimeHandle& rt, std::optional<uint64_t> caller,
                                           std::span<const uint8_t> payload);
    static std::vector<uint8_t> serve_status(const TaskTable& table, std::optional<uint64_t> caller,
                                             std::span<const uint8_t> payload);
    static std::vector<uint8_t> serve_cancel(TaskTable& table, std::optional<uint64_t> caller,
                                             std::span<const uint8_t> payload);
};

// The reason of a conflicting re-submission: the id quoted with \" \\ \t \r \n \0 and \u{..} escapes.
std::string conflicting_brief_reason(std::string_view task_id);

}  // namespace qel::sdk::a2a
