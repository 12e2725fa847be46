#pragma once
// Sends a byte buffer over a stream as events of `event_len` bytes (the last may be shorter), `batch`
// events per send_with_retry; a failure's text goes to `failure` and ends the sending. The buffer
// must outlive the task.

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/runtime.hpp"
#include "zere/streams/send.hpp"

namespace qel::zere::test {

inline rt::Task<void> send_bytes(streams::StreamSendContext ctx, StreamHandle handle, const std::vector<uint8_t>* src,
                                 size_t event_len, size_t batch, std::shared_ptr<std::string> failure) {
    for (size_t off = 0; off < src->size();) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < batch && off < src->size(); ++k) {
            const size_t n = std::min(event_len, src->size() - off);
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(src->data() + off, n)));
            off += n;
        }
        auto sent = co_await streams::send_with_retry(ctx, handle, std::move(events), 100000);
        if (!sent) {
            *failure = sent.error().to_string();
            co_return;
        }
    }
}

}  // namespace qel::zere::test
