#pragma once
// The Python face of the mesh RPC layer: ZereRpc (blocking) and AsyncZereRpc (awaitable) over one
// QelZere's node, their call options and cancel handles, the error mapping, and the serve bridges that
// run Python handlers for the requests a service receives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/common.hpp"
#include "boundary/runtimes.hpp"
#include "zere/rpc/client/call_options.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::py {

namespace zr = zere::rpc;
using RpcNodePtr = std::shared_ptr<zere::node::ZereNode>;
using RpcGuardPtr = std::shared_ptr<RuntimeGuard>;

// ---- the two classes' state ------------------------------------------------------------------------

// What ZereRpc and AsyncZereRpc hold: the node and the QelZere's runtime guard, taken at construction
// and kept for the object's life, and the calling-side handle over the node's client tables.
struct RpcObject {
    RpcNodePtr node;
    RpcGuardPtr runtime;
    zr::ZereRpc client;
    OwnerProcess owner;

    RpcObject(RpcNodePtr n, RpcGuardPtr r);
    RpcObject(const RpcObject&) = delete;
    RpcObject& operator=(const RpcObject&) = delete;
    ~RpcObject();
};
struct ZereRpcObject : RpcObject {
    using RpcObject::RpcObject;
};
struct AsyncZereRpcObject : RpcObject {
    using RpcObject::RpcObject;
};

// RuntimeError "... belongs to the parent process ..." in a forked child: the object's node and its
// threads are the parent's, so an awaitable call or a serve made there would never run.
inline void check_rpc_owner(const RpcObject& self) { self.owner.check("this mesh RPC object"); }

// Reads node and guard from the QelZere argument `zere`: TypeError naming `zere` for another type,
// RuntimeError "ZereNode has been shut down" once it was shut down.
std::pair<RpcNodePtr, RpcGuardPtr> rpc_parts_of_zere(pyb::handle zere);

// ---- errors ----------------------------------------------------------------------------------------

// The exception type name and message of a call error ("qrpc:<kind>: ...").
struct MappedRpcError {
    const char* type;
    std::string message;
};
MappedRpcError rpc_error_to_pyerr(const zr::RpcError& e);
[[noreturn]] void raise_rpc_error(const zr::RpcError& e);

// ---- options and cancellation ----------------------------------------------------------------------

// The process-wide call cancel token counter: 1, 2, 3, ... (0 is "no token").
uint64_t next_cancel_token();

// The state of one Cancellable: the calls bound to it (node handle and token each) and the latch.
struct CancelState {
    std::mutex mu;
    std::vector<std::pair<zr::ZereRpc, uint64_t>> bound;
    std::atomic<bool> pre_cancelled{false};
    void cancel();
};
struct CancellableObject {
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
};

// A Cancellable bound to one call; release() (or the destructor) drops that binding only.
class CancelBinding {
public:
    CancelBinding() = default;
    CancelBinding(std::shared_ptr<CancelState> st, uint64_t token) : st_(std::move(st)), token_(token) {}
    CancelBinding(CancelBinding&& o) noexcept : st_(std::move(o.st_)), token_(o.token_) {}
    CancelBinding& operator=(CancelBinding&&) = delete;
    ~CancelBinding() { release(); }
    void release();

private:
    std::shared_ptr<CancelState> st_;
    uint64_t token_ = 0;
};

// What the opts reader gives a blocking wrapper.
struct ParsedOpts {
    zr::CallOptions options;
    std::shared_ptr<CancelState> cancellable;  // opts['cancel'], to bind
};

// Reads `opts` (None or a dict, already checked). `blocking`: the cancel keys are read too.
ParsedOpts parse_opts(const pyb::object& opts, bool blocking, const rt::NodeClock& clock);
// Binds the parsed Cancellable (if any) to the call on `client`: draws a token and sets it.
CancelBinding bind_cancellable(ParsedOpts& parsed, const zr::ZereRpc& client);

// The `opts` argument: None or a dict (subclasses too), else TypeError naming `opts`.
pyb::object check_opts_arg(const pyb::object& v);
// The `request` argument: a bytes object (subclasses too) copied into an owned buffer.
Bytes request_arg(const pyb::object& v);

// ---- serving ---------------------------------------------------------------------------------------

struct ServeRegistrationSlot;
struct ServeHandleObject {
    std::shared_ptr<ServeRegistrationSlot> slot;
    ServeHandleObject() = default;
    ServeHandleObject(const ServeHandleObject&) = delete;
    ServeHandleObject& operator=(const ServeHandleObject&) = delete;
    ~ServeHandleObject();
};

void register_serve_types(pyb::module_& m);

// A serve call: the handle, or RpcError "serve failed: ...".
enum class ServeShape { Unary, Streaming, ClientStream, Duplex };
pyb::object serve_python(RpcObject& self, ServeShape shape, bool classify, const pyb::args& a, const pyb::kwargs& k,
                         const char* display);

// ---- streams ---------------------------------------------------------------------------------------

void register_stream_types(pyb::module_& m);
pyb::object open_streaming_blocking(RpcObject& self, std::optional<uint64_t> target, std::string service, Bytes body,
                                    ParsedOpts parsed);
pyb::object open_client_stream_blocking(RpcObject& self, uint64_t target, std::string service, ParsedOpts parsed);
pyb::object open_duplex_blocking(RpcObject& self, uint64_t target, std::string service, ParsedOpts parsed);
void register_upload_types(pyb::module_& m);
pyb::object open_streaming_async(RpcObject& self, std::optional<uint64_t> target, std::string service, Bytes body,
                                 zr::CallOptions options);
void register_async_upload_types(pyb::module_& m);
pyb::object open_client_stream_async(RpcObject& self, uint64_t target, std::string service, zr::CallOptions options);
pyb::object open_duplex_async(RpcObject& self, uint64_t target, std::string service, zr::CallOptions options);

// ---- metrics ----------------------------------------------------------------------------------------

void register_metrics_types(pyb::module_& m);

// Runs an awaitable call's task, firing the call's own cancel token when the task is dropped while
// under way (the awaitable was cancelled); a task that finished fires nothing.
template <class T>
rt::Task<T> cancel_if_dropped(zr::ZereRpc client, uint64_t token, rt::Task<T> task) {
    struct Guard {
        zr::ZereRpc& client;
        uint64_t token;
        bool armed = true;
        ~Guard() {
            if (armed) client.cancel(token);
        }
    } guard{client, token};
    T result = co_await std::move(task);
    guard.armed = false;
    co_return result;
}
pyb::object set_observer(RpcObject& self, const pyb::object& callback);
pyb::object metrics_snapshot(RpcObject& self);

}  // namespace qel::py
