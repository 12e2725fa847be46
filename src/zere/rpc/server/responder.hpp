#pragma once
// The serve layer's responder: how an RPC server gets a RESPONSE to a caller. The engine hands every
// response, refusal and stream chunk to it addressed by call key; the serve loop's implementation
// builds the frame on the caller's reply channel and sends it (response_send.hpp).

#include <cstdint>

#include "runtime/runtime.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::rpc {

class Responder {
public:
    virtual ~Responder() = default;
    // Completes once the response has been handed on; the engine never looks at how the send went.
    // Sends of one call are awaited one after another, so their order is the order of the calls.
    virtual rt::Task<void> send(uint64_t sender_node_id, uint64_t origin_hash, uint64_t call_id,
                                RpcResponse response) = 0;
};

}  // namespace qel::zere::rpc
