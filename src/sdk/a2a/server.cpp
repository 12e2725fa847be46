#include "sdk/a2a/server.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/xxh3.hpp"
#include "runtime/node_clock.hpp"
#include "sdk/a2a/client.hpp"
#include "sdk/json_call.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::sdk::a2a {

// ---- the cancel signal

void CancelSignal::raise() {
    {
        std::lock_guard lock(mu_);
        raised_ = true;
        ++version_;
    }
    notify_.notify_all();
}

bool CancelSignal::raised() const {
    std::lock_guard lock(mu_);
    return raised_;
}

uint64_t CancelSignal::version() const {
    std::lock_guard lock(mu_);
    return version_;
}

rt::Task<void> CancelSignal::wait_raised() const {
    for (;;) {
        auto n = notify_.notified();
        if (raised()) co_return;
        co_await n.wait();
    }
}

// ---- the table

std::size_t TaskTable::KeyHash::operator()(const TaskKey& k) const noexcept {
    return static_cast<std::size_t>(xxh3_64(k.task_id, k.submitter.value_or(0) ^ (k.submitter ? 1 : 0)));
}

uint64_t TaskTable::now() const { return clock_->wall_secs(); }

void TaskTable::set_state(const TaskKey& key, TaskState state) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.state.in_flight()) return;
    it->second.state = std::move(state);
    it->second.updated_at = now();
}

std::optional<TaskRecord> TaskTable::record(const TaskKey& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return TaskRecord{it->second.brief, it->second.state, it->second.updated_at};
}

std::size_t TaskTable::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

uint64_t TaskTable::evicted_ended() const {
    std::lock_guard lock(mu_);
    return evicted_ended_;
}

std::size_t brief_bytes(const TaskBrief& brief) noexcept {
    std::size_t n = brief.task_id.size() + brief.prompt.size();
    for (const auto& r : brief.context_refs) n += r.size();
    for (const auto& t : brief.tags) n += t.size();
    return n;
}

uint64_t TaskTable::refused_bytes() const {
    std::lock_guard lock(mu_);
    return refused_bytes_;
}

uint64_t TaskTable::refused_full() const {
    std::lock_guard lock(mu_);
    return refused_full_;
}

// ---- the runner

namespace {

// Records the outcome of a runner that ends without recording one itself: armed from before the
// runner's first turn (it lives in the runner's frame as a parameter), so a runner dropped unstarted
// records too.
struct RunnerGuard {
    TaskKey key;
    std::shared_ptr<TaskTable> table;
    std::shared_ptr<CancelSignal> signal;
    bool armed = true;

    RunnerGuard(TaskKey k, std::shared_ptr<TaskTable> t, std::shared_ptr<CancelSignal> s)
        : key(std::move(k)), table(std::move(t)), signal(std::move(s)) {}
    RunnerGuard(RunnerGuard&& o) noexcept
        : key(std::move(o.key)),
          table(std::move(o.table)),
          signal(std::move(o.signal)),
          armed(std::exchange(o.armed, false)) {}
    RunnerGuard(const RunnerGuard&) = delete;
    ~RunnerGuard() {
        if (!armed || !table) return;
        table->set_state(
            key, signal->raised() ? TaskState{TaskState::Kind::Cancelled} : TaskState::failed("executor panicked"));
    }
};

// The executor's outcome, or nothing when it threw; wakes the runner when it ends.
rt::Task<std::optional<TaskOutcome>> run_executor(std::shared_ptr<const TaskExecutor> executor, TaskBrief brief,
                                                  std::shared_ptr<CancelSignal> signal) {
    std::optional<TaskOutcome> out;
    try {
        out = co_await (*executor)(std::move(brief), signal);
    } catch (...) {
        out.reset();
    }
    signal->poke();
    co_return out;
}

rt::Task<void> run_task(RunnerGuard guard, TaskBrief brief, std::shared_ptr<const TaskExecutor> executor,
                        rt::RuntimeHandle rt) {
    guard.table->set_state(guard.key, TaskState{TaskState::Kind::Running});
    const std::shared_ptr<CancelSignal> signal = guard.signal;
    auto exec = rt::spawn(rt, run_executor(executor, std::move(brief), signal));
    for (;;) {
        auto n = signal->notified();
        if (signal->raised() || exec.is_finished()) break;
        co_await n.wait();
    }
    std::optional<TaskOutcome> outcome;
    if (exec.is_finished()) {
        auto joined = co_await exec.join();
        if (joined) outcome = std::move(*joined);
    } else {
        exec.abort();  // dropping the executor's work
    }
    guard.armed = false;
    // The outcome is the signal's, read after the race.
    TaskState final_state;
    if (signal->raised())
        final_state = TaskState{TaskState::Kind::Cancelled};
    else if (!outcome)
        final_state = TaskState::failed("executor panicked");
    else if (*outcome)
        final_state = TaskState::completed(std::move(**outcome));
    else
        final_state = TaskState::failed(std::move(outcome->error()));
    guard.table->set_state(guard.key, std::move(final_state));
}

std::vector<uint8_t> payload_of(std::string_view inner) {
    return json_encode(std::vector<uint8_t>(inner.begin(), inner.end()), false);
}

// The inner document's text of a request payload; a payload that is no byte array reads as empty.
std::string inner_of(std::span<const uint8_t> payload) {
    auto bytes = json_decode<std::vector<uint8_t>>(payload);
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
}

std::string task_id_of(std::span<const uint8_t> payload) {
    const std::string inner = inner_of(payload);
    // An id of ill-formed UTF-8 names no task (none is admitted).
    json_record::TextReader rd(inner, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    auto s = rd.read_string();
    if (!s || !rd.finish()) return {};
    return std::move(*s);
}

std::vector<uint8_t> refusal(std::string reason) { return payload_of(to_json(TaskAck{"", false, std::move(reason)})); }

}  // namespace

std::string conflicting_brief_reason(std::string_view task_id) {
    std::string quoted = "\"";
    for (const char ch : task_id) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\t': quoted += "\\t"; break;
            case '\r': quoted += "\\r"; break;
            case '\n': quoted += "\\n"; break;
            case '\0': quoted += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    quoted += fmt::format("\\u{{{:x}}}", c);
                else
                    quoted += ch;
        }
    }
    quoted += '"';
    return fmt::format(
        "task id {} already names a different brief for this submitter; re-submitting an id is idempotent only for "
        "an identical brief",
        quoted);
}

std::vector<uint8_t> A2aServer::serve_task(const std::shared_ptr<TaskTable>& table,
                                           const std::shared_ptr<const TaskExecutor>& executor,
                                           const rt::RuntimeHandle& rt, std::optional<uint64_t> caller,
                                           std::span<const uint8_t> payload) {
    auto brief = parse_brief(inner_of(payload));
    if (!brief) return refusal("a2a decode error: " + brief.error().message);
    const std::size_t size = brief_bytes(*brief);
    auto signal = std::make_shared<CancelSignal>();
    TaskKey key{caller, brief->task_id};
    {
        std::lock_guard lock(table->mu_);
        const TaskTableLimits& limits = table->limits_;
        const uint64_t now = table->now();
        std::size_t in_flight = 0;
        std::size_t own_bytes = 0, all_bytes = 0;
        using Iter = decltype(table->entries_)::iterator;
        std::vector<Iter> own_ended, any_ended;  // ended records
        for (auto it = table->entries_.begin(); it != table->entries_.end();) {
            const auto& e = it->second;
            const uint64_t age = now > e.updated_at ? now - e.updated_at : 0;
            if (!e.state.in_flight() && age > kTaskEvictionAgeSecs) {
                it = table->entries_.erase(it);
                continue;
            }
            const bool own = it->first.submitter == caller;
            const std::size_t b = brief_bytes(e.brief);
            all_bytes += b;
            if (own) own_bytes += b;
            if (e.state.in_flight()) {
                in_flight += own;
            } else {
                if (own) own_ended.push_back(it);
                any_ended.push_back(it);
            }
            ++it;
        }
        auto it = table->entries_.find(key);
        if (it != table->entries_.end()) {
            if (it->second.brief == *brief) return payload_of(to_json(TaskAck{brief->task_id, true, std::nullopt}));
            return refusal(conflicting_brief_reason(brief->task_id));
        }
        // One submitter cannot fill the table with work that runs at once.
        if (in_flight >= limits.in_flight_per_submitter)
            return refusal(fmt::format("too many tasks in flight for this submitter (the limit is {})",
                                       limits.in_flight_per_submitter));
        if (size > limits.bytes_per_submitter || size > limits.bytes_total) {
            ++table->refused_bytes_;
            return refusal(fmt::format("task brief too large for this node: {} bytes, above its limit of {} bytes",
                                       size, std::min(limits.bytes_per_submitter, limits.bytes_total)));
        }
        // Least recently updated first; the two lists share one total order (ties by address).
        auto by_age = [](const Iter& a, const Iter& b) {
            if (a->second.updated_at != b->second.updated_at) return a->second.updated_at < b->second.updated_at;
            return std::less<const TaskKey*>()(&a->first, &b->first);
        };
        std::sort(own_ended.begin(), own_ended.end(), by_age);
        std::sort(any_ended.begin(), any_ended.end(), by_age);
        std::vector<bool> any_own(any_ended.size());
        for (std::size_t i = 0; i < any_ended.size(); ++i) any_own[i] = any_ended[i]->first.submitter == caller;
        // Only ended records make room: the bytes of work still in flight stay where they are.
        std::size_t own_ended_bytes = 0;
        for (const auto& e : own_ended) own_ended_bytes += brief_bytes(e->second.brief);
        if (own_bytes - own_ended_bytes + size > limits.bytes_per_submitter) {
            ++table->refused_bytes_;
            return refusal(fmt::format(
                "too many task bytes held for this submitter: {} held in tasks in flight, {} more would pass the "
                "limit of {} bytes per submitter; wait for a task to end",
                own_bytes - own_ended_bytes, size, limits.bytes_per_submitter));
        }
        std::size_t evictable_bytes = 0;
        for (const auto& e : any_ended) evictable_bytes += brief_bytes(e->second.brief);
        if (all_bytes - evictable_bytes + size > limits.bytes_total) {
            ++table->refused_bytes_;
            return refusal(fmt::format(
                "too many task bytes on this node: {} held in tasks in flight, {} more would pass the node's "
                "limit of {} bytes; wait for a task to end",
                all_bytes - evictable_bytes, size, limits.bytes_total));
        }
        auto evict = [&](const Iter& e) {
            const std::size_t b = brief_bytes(e->second.brief);
            all_bytes -= b;
            if (e->first.submitter == caller) own_bytes -= b;
            table->entries_.erase(e);
            ++table->evicted_ended_;
        };
        // Nor with records of work that has ended: its own oldest go first, so that one submitter's
        // pace does not push out the records of the others.
        std::size_t own_count = own_ended.size();
        auto own_next = own_ended.begin();
        while (own_next != own_ended.end() &&
               (own_count >= limits.ended_per_submitter || own_bytes + size > limits.bytes_per_submitter)) {
            evict(*own_next++);
            --own_count;
        }
        // The caller's records evicted above are the first of its own in the shared order: skip them.
        const std::size_t own_evicted = static_cast<std::size_t>(own_next - own_ended.begin());
        std::size_t own_seen = 0, next = 0;
        auto skip_gone = [&] {
            while (next < any_ended.size() && any_own[next] && own_seen < own_evicted) {
                ++own_seen;
                ++next;
            }
        };
        skip_gone();
        if (table->entries_.size() >= limits.total && next == any_ended.size()) {
            ++table->refused_full_;
            return refusal("too many tasks on this node");
        }
        while (next < any_ended.size() &&
               (table->entries_.size() >= limits.total || all_bytes + size > limits.bytes_total)) {
            if (any_own[next]) ++own_seen;
            evict(any_ended[next++]);
            skip_gone();
        }
        table->entries_.emplace(key, TaskTable::Entry{TaskState{TaskState::Kind::Accepted}, *brief, signal, now});
    }
    const std::string id = brief->task_id;
    auto runner = run_task(RunnerGuard(key, table, signal), std::move(*brief), executor, rt);
    rt::spawn(rt, std::move(runner)).detach();
    return payload_of(to_json(TaskAck{id, true, std::nullopt}));
}

std::vector<uint8_t> A2aServer::serve_status(const TaskTable& table, std::optional<uint64_t> caller,
                                             std::span<const uint8_t> payload) {
    auto rec = table.record(TaskKey{caller, task_id_of(payload)});
    return payload_of(rec ? to_json(*rec) : std::string("null"));
}

std::vector<uint8_t> A2aServer::serve_cancel(TaskTable& table, std::optional<uint64_t> caller,
                                             std::span<const uint8_t> payload) {
    const TaskKey key{caller, task_id_of(payload)};
    bool raised = false;
    {
        std::lock_guard lock(table.mu_);
        auto it = table.entries_.find(key);
        if (it != table.entries_.end() && it->second.state.in_flight()) {
            it->second.cancel->raise();  // under the table lock
            raised = true;
        }
    }
    return payload_of(raised ? "true" : "false");
}

namespace {

zere::rpc::UnaryOutcome reply(std::vector<uint8_t> body) {
    zere::rpc::RpcResponse r;
    r.body = Bytes(std::move(body));
    return zere::rpc::UnaryOutcome{std::move(r)};
}

rt::Task<zere::rpc::UnaryOutcome> task_call(std::shared_ptr<TaskTable> table, std::shared_ptr<const TaskExecutor> exec,
                                            rt::RuntimeHandle rt, zere::rpc::RpcCallContext ctx) {
    co_return reply(A2aServer::serve_task(table, exec, rt, ctx.caller_node_id, ctx.request.body.span()));
}

rt::Task<zere::rpc::UnaryOutcome> status_call(std::shared_ptr<TaskTable> table, zere::rpc::RpcCallContext ctx) {
    co_return reply(A2aServer::serve_status(*table, ctx.caller_node_id, ctx.request.body.span()));
}

rt::Task<zere::rpc::UnaryOutcome> cancel_call(std::shared_ptr<TaskTable> table, zere::rpc::RpcCallContext ctx) {
    co_return reply(A2aServer::serve_cancel(*table, ctx.caller_node_id, ctx.request.body.span()));
}

}  // namespace

Result<A2aServeHandle, std::string> serve_a2a(std::shared_ptr<zere::node::ZereNode> node, TaskExecutor executor) {
    A2aServeHandle handle;
    handle.table = std::make_shared<TaskTable>(node->clock());
    auto exec = std::make_shared<const TaskExecutor>(std::move(executor));
    const auto parts = zere::rpc::RpcNodeParts::of(*node);
    const rt::RuntimeHandle rt = parts.runtime;
    auto table = handle.table;
    std::function<rt::Task<zere::rpc::UnaryOutcome>(zere::rpc::RpcCallContext)> task =
        [table, exec, rt](zere::rpc::RpcCallContext ctx) { return task_call(table, exec, rt, std::move(ctx)); };
    std::function<rt::Task<zere::rpc::UnaryOutcome>(zere::rpc::RpcCallContext)> status =
        [table](zere::rpc::RpcCallContext ctx) { return status_call(table, std::move(ctx)); };
    std::function<rt::Task<zere::rpc::UnaryOutcome>(zere::rpc::RpcCallContext)> cancel =
        [table](zere::rpc::RpcCallContext ctx) { return cancel_call(table, std::move(ctx)); };
    const std::pair<std::string_view, std::function<rt::Task<zere::rpc::UnaryOutcome>(zere::rpc::RpcCallContext)>*>
        services[] = {{kTaskService, &task}, {kStatusService, &status}, {kCancelService, &cancel}};
    for (const auto& [name, fn] : services) {
        auto served = zere::rpc::serve::serve_service(parts, std::string(name), zere::rpc::unary_handler(*fn));
        if (!served) return std::unexpected(served.error().to_string());  // the earlier ones go with `handle`
        handle.services.push_back(std::move(*served));
    }
    return handle;
}

}  // namespace qel::sdk::a2a
