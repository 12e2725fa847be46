// Agent-to-agent tasks from Python: QelZere.serve_a2a with the executor that runs each accepted task
// with a Python coroutine function, A2aServeHandle, and the submitting side (submit_task,
// task_status, cancel_task).
//
// The executor calls the callback on the dispatcher loop's thread with (task_id, prompt,
// context_refs, tags), runs its coroutine there and waits for it without the interpreter lock,
// racing it against the task's cancel flag; each time it wakes it looks at the coroutine's outcome
// first, so a result that is ready wins over a cancellation noticed in the same step. Leaving the
// wait without the outcome cancels the coroutine on its loop.

#include "a2a/a2a.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "boundary/borrow_flag.hpp"
#include "boundary/coroutine_run.hpp"
#include "boundary/holder.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/a2a/client.hpp"
#include "sdk/a2a/server.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace a2a = sdk::a2a;
using namespace boost::asio::experimental::awaitable_operators;

const ArgSpec kServeSpec{"QelZere.serve_a2a()", {"callback"}, 1};
const ArgSpec kSubmitSpec{
    "QelZere.submit_task()", {"target_node_id", "prompt", "context_refs", "tags", "deadline_ms"}, 2};
const ArgSpec kStatusSpec{"QelZere.task_status()", {"target_node_id", "task_id", "deadline_ms"}, 2};
const ArgSpec kCancelSpec{"QelZere.cancel_task()", {"target_node_id", "task_id", "deadline_ms"}, 2};

// The call's own deadline; none (or None): the node's default call deadline.
std::optional<uint64_t> deadline_arg(const Args& args, size_t at) {
    return opt_arg<uint64_t>("deadline_ms", args[at], to_u64);
}

pyb::list str_list(const std::vector<std::string>& items) {
    pyb::list out;
    for (const auto& s : items) out.append(pyb::str(s));
    return out;
}

// The executor of one task.
rt::Task<a2a::TaskOutcome> execute(std::shared_ptr<PyRef> callback, a2a::TaskBrief brief,
                                   std::shared_ptr<a2a::CancelSignal> cancel) {
    using Outcome = a2a::TaskOutcome;
    auto run = start_coroutine<Outcome>([callback] { return callback->get(); },
                                        [brief] {
        return pyb::make_tuple(pyb::str(brief.task_id), pyb::str(brief.prompt), str_list(brief.context_refs),
                               str_list(brief.tags));
    },
                                        [] {
        return Outcome(std::unexpected("a2a executor: calling the task handler failed: " +
                                       exception_text(current_exception_object())));
    },
         [](const pyb::object& task) {
        pyb::object value;
        try {
            value = finished_task_value(task);
        } catch (...) {
            return Outcome(std::unexpected("a2a task handler raised: " + exception_text(current_exception_object())));
        }
        try {
            return Outcome(to_str(value));
        } catch (...) {
            return Outcome(std::unexpected("a2a task handler must return a str result ref: " +
                                           exception_text(current_exception_object())));
        }
    });
    auto finish = [&run](std::optional<Outcome> out) -> Outcome {
        run.settle();
        if (!out)
            return std::unexpected(
                std::string("a2a task handler raised: RuntimeError: the coroutine "
                            "dispatcher went away"));
        return std::move(*out);
    };
    if (!cancel->raised()) {
        auto race = run.outcome() || cancel->wait_raised();
        auto raced = co_await std::move(race);
        if (raced.index() == 0) co_return finish(std::move(std::get<0>(raced)));
    }
    // The flag is up; an outcome that arrived meanwhile still wins.
    if (auto ready = run.try_take()) co_return finish(std::move(*ready));
    co_return std::unexpected(std::string("cancelled"));
}

struct A2aServeObject {
    std::optional<a2a::A2aServeHandle> services;
    std::shared_ptr<RuntimeGuard> runtime;
    BorrowFlag borrow;

    ~A2aServeObject() {
        services.reset();  // unregisters; tasks in flight run to their end
        release_runtime_share(runtime);
    }
};

std::string node_target_error(const char* member, const a2a::A2aClientError& e) {
    return std::string(member) + ": " + e.to_string();
}

// RpcPeerFailedError when the call ended at the node's failure of its peer, else RuntimeError; the
// text is the same either way.
[[noreturn]] void raise_a2a_error(const char* member, const a2a::A2aClientError& e) {
    if (e.peer_failure) raise_peer_failed(node_target_error(member, e), *e.peer_failure);
    throw std::runtime_error(node_target_error(member, e));
}

rt::Task<Result<a2a::TaskAck, a2a::A2aClientError>> submit_on(std::shared_ptr<zere::node::ZereNode> node,
                                                              uint64_t target, a2a::TaskBrief brief,
                                                              std::optional<uint64_t> deadline_ms) {
    co_return co_await a2a::a2a_submit_task(std::move(node), target, std::move(brief), deadline_ms);
}

rt::Task<Result<std::optional<a2a::TaskRecord>, a2a::A2aClientError>> status_on(
    std::shared_ptr<zere::node::ZereNode> node, uint64_t target, std::string task_id,
    std::optional<uint64_t> deadline_ms) {
    co_return co_await a2a::a2a_task_status(std::move(node), target, std::move(task_id), deadline_ms);
}

rt::Task<Result<bool, a2a::A2aClientError>> cancel_on(std::shared_ptr<zere::node::ZereNode> node, uint64_t target,
                                                      std::string task_id, std::optional<uint64_t> deadline_ms) {
    co_return co_await a2a::a2a_cancel_task(std::move(node), target, std::move(task_id), deadline_ms);
}

std::string new_task_id() {
    std::array<uint8_t, 16> id{};
    random_bytes(id);
    return hex_encode(id);
}

}  // namespace

void add_zere_a2a_members(ZereClass& cls) {
    cls.def(
        "serve_a2a",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kServeSpec, a, k);
        auto callback = std::make_shared<PyRef>(args[0]);
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        a2a::TaskExecutor executor = [callback](a2a::TaskBrief brief, std::shared_ptr<a2a::CancelSignal> cancel) {
            return execute(callback, std::move(brief), std::move(cancel));
        };
        auto served = a2a::serve_a2a(std::move(node), std::move(executor));
        if (!served) throw std::runtime_error("serve_a2a failed: " + served.error());
        auto obj = std::make_unique<A2aServeObject>();
        obj->services.emplace(std::move(*served));
        obj->runtime = self.runtime;
        return pyb::cast(std::move(obj));
        },
        "serve_a2a(self, /, callback)\n--\n\n"
        "Accept A2A tasks from other nodes: register \"qel.a2a.task\", \"qel.a2a.status\" and\n"
        "\"qel.a2a.cancel\", each accepted task run by `callback`, async (task_id, prompt, context_refs,\n"
        "tags) -> str, whose value is the reference of the task's result artifact. A cancelled task's\n"
        "coroutine is cancelled. The node must be started. Hold the returned A2aServeHandle: dropping it\n"
        "(or its stop) unregisters the services. Each submitting node may have 1024 tasks in flight; the\n"
        "records of ended tasks are kept an hour, at most 1024 per submitter and 16384 tasks in all (the\n"
        "oldest ended record goes first; with every one in flight a new task is refused). The briefs held\n"
        "(task id, prompt, context_refs and tags) may take 64 MiB per submitter and 512 MiB in all; a task\n"
        "that would pass either is refused with the bytes held and the limit.");
    cls.def(
        "submit_task",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSubmitSpec, a, k);
        const uint64_t target = convert_arg("target_node_id", [&] { return to_u64(args[0]); });
        a2a::TaskBrief brief;
        brief.prompt = convert_arg("prompt", [&] { return to_str(args[1]); });
        if (given(a, k, 2, "context_refs"))
            brief.context_refs = convert_arg("context_refs", [&] { return to_str_list(args[2]); });
        if (given(a, k, 3, "tags")) brief.tags = convert_arg("tags", [&] { return to_str_list(args[3]); });
        const auto deadline_ms = deadline_arg(args, 4);
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        brief.task_id = new_task_id();
        auto ack = wait_on(self, submit_on(std::move(node), target, std::move(brief), deadline_ms));
        if (!ack) raise_a2a_error("submit_task", ack.error());
        if (!ack->accepted)
            throw std::runtime_error("executor rejected the task: " +
                                     (ack->reason ? *ack->reason : std::string("no reason given")));
        return pyb::str(ack->task_id);
        },
        "submit_task(self, /, target_node_id, prompt, context_refs=..., tags=..., deadline_ms=None)\n--\n\n"
        "Hand a task to the executor on `target_node_id` (already connected, serving A2A): a sibling\n"
        "agent does not share this node's memory, so pass references to stored data in `context_refs`.\n"
        "Returns the accepted task id (32 lower-case hex digits); RuntimeError \"executor rejected the\n"
        "task: <reason>\" when the executor refuses it. Waits at most deadline_ms (default: the node's\n"
        "call_deadline_ms, 30000) for the executor's answer, then raises RuntimeError naming the time-out.\n"
        "The brief travels in one request of at most 4 MiB, in which each of its bytes takes 2 to 4 bytes:\n"
        "a prompt of plain text fits up to about 1 MiB (1,048,000 ASCII letters pass, 1,048,576 do not).\n"
        "A larger one raises RuntimeError \"submit_task: a2a task too large: ...\" with both sizes before\n"
        "anything is sent; pass large inputs as references in context_refs.");
    cls.def(
        "task_status",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kStatusSpec, a, k);
            const uint64_t target = convert_arg("target_node_id", [&] { return to_u64(args[0]); });
            std::string task_id = convert_arg("task_id", [&] { return to_str(args[1]); });
            const auto deadline_ms = deadline_arg(args, 2);
            SharedBorrow borrow(self);
            std::shared_ptr<zere::node::ZereNode> node = live_node(self);
            auto rec = wait_on(self, status_on(std::move(node), target, std::move(task_id), deadline_ms));
            if (!rec) raise_a2a_error("task_status", rec.error());
            if (!*rec) return pyb::none();
            return pyb::str(a2a::to_json(**rec));
        },
        "task_status(self, /, target_node_id, task_id, deadline_ms=None)\n--\n\n"
        "The task's record on its executor as compact JSON, or None when the executor does not know it.\n"
        "The record's keys, in this order: `brief` (the task as submitted: {\"task_id\", \"prompt\",\n"
        "\"context_refs\", \"tags\"}), `state` (an object whose own `state` key names the state:\n"
        "{\"state\": \"requested\"}, {\"state\": \"accepted\"}, {\"state\": \"running\"},\n"
        "{\"state\": \"completed\", \"result_ref\": ...}, {\"state\": \"failed\", \"error\": ...} or\n"
        "{\"state\": \"cancelled\"}) and `updated_at` (when the state last changed, in seconds since the\n"
        "Unix epoch). So json.loads(text)[\"state\"][\"state\"] is the state's name. Waits at most\n"
        "deadline_ms (default: the node's call_deadline_ms, 30000). A call that ends because this node\n"
        "holds the executor for failed raises RpcPeerFailedError (`peer`, `cause`), at once while it is\n"
        "held so; other failures raise RuntimeError.");
    cls.def(
        "cancel_task",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCancelSpec, a, k);
        const uint64_t target = convert_arg("target_node_id", [&] { return to_u64(args[0]); });
        std::string task_id = convert_arg("task_id", [&] { return to_str(args[1]); });
        const auto deadline_ms = deadline_arg(args, 2);
        SharedBorrow borrow(self);
        std::shared_ptr<zere::node::ZereNode> node = live_node(self);
        auto r = wait_on(self, cancel_on(std::move(node), target, std::move(task_id), deadline_ms));
        if (!r) raise_a2a_error("cancel_task", r.error());
        return *r;
        },
        "cancel_task(self, /, target_node_id, task_id, deadline_ms=None)\n--\n\n"
        "Cancel the task on its executor: True when it was still in flight (it ends as cancelled),\n"
        "False when the executor did not know it or it had already ended. Waits at most deadline_ms\n"
        "(default: the node's call_deadline_ms, 30000).");
}

void register_a2a(Registrar& r) {
    pyb::class_<A2aServeObject> cls(r.module(), "A2aServeHandle",
                                    "Keeps this node's A2A services (task, status, cancel) served.\n\n"
                                    "Dropping the handle, or calling ``stop()``, unregisters them.",
                                    pyb::is_final());
    cls.def(
        "stop",
        [](A2aServeObject& self) {
        BorrowFlag::Exclusive hold(self.borrow);
        self.services.reset();
        },
        "stop(self, /)\n--\n\nStop accepting A2A tasks (unregister the services).");
    cls.def_property_readonly(
        "serving",
        [](A2aServeObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        return self.services.has_value();
        },
        "True until stop().");
    cls.def("__repr__", [](A2aServeObject& self) {
        BorrowFlag::Shared hold(self.borrow);
        return fmt::format("A2aServeHandle(serving={})", self.services ? "true" : "false");
    });
    r.add_class("A2aServeHandle", cls);
}

}  // namespace qel::py
