#pragma once
// The stream control of a node that serves or fetches blobs: a reset of a transfer stream fails the
// fetch waiting on it at once, instead of at its deadline. No test framework, so the helper processes
// that run a node of their own use it too.

#include <cstdint>
#include <memory>

#include "zere/blob/node_link.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/senders.hpp"

namespace qel::zere::test {

// Installs `node`'s stream control with its transfer-stream resets going to its blob engine; false
// when the control could not be installed. The hook holds the node weakly, so it keeps nothing alive.
inline bool route_resets_to_blob(const std::shared_ptr<node::ZereNode>& node) {
    std::weak_ptr<node::ZereNode> weak = node;
    return streams::install_stream_control(*node, [weak](uint64_t stream_id) {
        if (auto n = weak.lock()) blob::on_transfer_stream_reset(*n, stream_id);
    });
}

}  // namespace qel::zere::test
