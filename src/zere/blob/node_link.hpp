#pragma once
// The blob transfer on a mesh node: the BlobLink over the node's stream layer, installing the engine
// into the node's slots, and the node-level fetch operations.

#include <memory>
#include <optional>

#include "zere/blob/engine.hpp"
#include "zere/streams/send.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::blob {

class NodeBlobLink final : public BlobLink {
public:
    NodeBlobLink(streams::StreamSendContext ctx, uint64_t stream_limit)
        : ctx_(std::move(ctx)), stream_limit_(stream_limit) {}

    LinkResult open_stream(uint64_t peer, uint64_t stream_id, uint32_t window_bytes) override;
    LinkResult open_answer_stream(uint64_t holder, uint64_t stream_id, uint32_t window_bytes) override;
    rt::Task<LinkResult> send_request(uint64_t holder, uint64_t stream_id, std::vector<uint8_t> event) override;
    rt::Task<LinkResult> send_with_retry(uint64_t peer, uint64_t stream_id, Bytes frame, uint32_t retries) override;
    rt::Task<LinkResult> send_frames(uint64_t peer, uint64_t stream_id, std::vector<Bytes> frames,
                                     uint32_t retries) override;
    size_t frame_bytes(uint64_t peer) override;
    bool has_unacked(uint64_t peer, uint64_t stream_id) override;
    void close_stream(uint64_t peer, uint64_t stream_id) override;
    void reset_stream(uint64_t peer, uint64_t stream_id) override;
    std::vector<uint64_t> peer_ids() override;

private:
    streams::StreamSendContext ctx_;
    uint64_t stream_limit_;
};

// Builds an engine over `adapter` and installs it (replacing any engine before it) with its 0x1100
// request handler and its transfer-stream handler. Holder tasks stay capped per node across
// replacements.
std::shared_ptr<BlobTransferEngine> serve_blob_transfer(const node::ZereNode& node,
                                                        std::shared_ptr<ChunkSource> adapter);
// The installed engine, or none.
std::shared_ptr<BlobTransferEngine> installed_engine(const node::ZereNode& node);
// A stream-close for a transfer stream: fails its waiting fetch with the reset text.
void on_transfer_stream_reset(const node::ZereNode& node, uint64_t stream_id);

rt::Task<FetchResult> fetch_blob(const node::ZereNode& node, Hash32 hash, uint64_t holder);
rt::Task<FetchResult> fetch_blob_sized(const node::ZereNode& node, Hash32 hash, uint64_t holder,
                                       std::optional<uint64_t> expected_len);
rt::Task<FetchResult> fetch_blob_discovered(const node::ZereNode& node, Hash32 hash);

}  // namespace qel::zere::blob
