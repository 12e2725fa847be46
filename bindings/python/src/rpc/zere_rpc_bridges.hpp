#pragma once
// The handler bridges: what runs a served Python function or coroutine for one request, and the two
// objects handed to handlers, ResponseSinkSend (emit response chunks) and RequestStreamRecv (read the
// request chunks of a client-streaming or duplex call).

#include <memory>
#include <optional>

#include "boundary/coroutine_run.hpp"
#include "boundary/run_deadlines.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::py {

// The served handler with its per-request time-out, shared by the serve loop and every request.
struct PyServiceHandler {
    PyRef handler;
    RpcGuardPtr runtime;     // client-streaming and duplex: where RequestStreamRecv waits
    rt::RuntimeHandle mesh;  // the mesh's runtime: its blocking pool runs plain handlers
    uint64_t timeout_s = 60;
    uint32_t timeout_ns = 0;
    // The time-outs of the coroutine handler's runs (every run has the same span).
    std::shared_ptr<RunDeadlines> deadlines;
    ~PyServiceHandler();
};
using HandlerPtr = std::shared_ptr<PyServiceHandler>;

std::shared_ptr<zr::UnaryHandler> unary_bridge(HandlerPtr h, bool coroutine);
std::shared_ptr<zr::StreamingHandler> streaming_bridge(HandlerPtr h, bool coroutine);
std::shared_ptr<zr::ClientStreamHandler> client_stream_bridge(HandlerPtr h, bool coroutine);
std::shared_ptr<zr::DuplexHandler> duplex_bridge(HandlerPtr h, bool coroutine);

void register_bridge_types(pyb::module_& m);

}  // namespace qel::py
