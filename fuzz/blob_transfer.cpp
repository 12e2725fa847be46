// Blob transfer from a holder: the request event a holder reads, the answer header, and the requester's
// reassembly of an answer from stream packets (reordering window, header, data frames, length and hash
// checks). The input after the request is a sequence of packets: sequence (u16), event count (u8), then
// events with a u16 length each, delivered whole or one event at a time as a mode bit says.

#include <vector>

#include "base/bytes.hpp"
#include "crypto/blake3.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/channel.hpp"
#include "zere/blob/protocol.hpp"
#include "zere/blob/waiters.hpp"

namespace fz_blob_transfer {

using namespace qel;
using namespace qel::zere::blob;

constexpr uint64_t kStream = 0x2000000000000042ull;

}  // namespace fz_blob_transfer

QEL_FUZZ_TARGET(blob_transfer) {
    using namespace fz_blob_transfer;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();

    auto req_bytes = in.piece();
    if (auto req = decode_request(req_bytes)) {
        auto enc = encode_request(*req);
        qel::fuzz::require(decode_request(enc) == req);
    }
    auto head_bytes = in.piece();
    if (auto head = decode_header(head_bytes)) {
        qel::fuzz::require(decode_header(encode_header(*head)).has_value());
    }

    // The requester waits for the chunk whose hash the input's first piece gives (padded to 32 bytes).
    auto [tx, rx] = rt::oneshot::channel<FetchResult>();
    PendingFetch fetch;
    fetch.reply = std::move(tx);
    fetch.holder = 9;
    auto want = in.bytes(32);
    std::copy(want.begin(), want.end(), fetch.hash.begin());
    const Hash32 wanted = fetch.hash;
    BlobTransferWaiters waiters(1);
    size_t removed = 0;
    waiters.set_on_removed([&](uint64_t, uint64_t) { ++removed; });
    waiters.insert(kStream, std::move(fetch));

    for (int packets = 0; !in.empty() && packets < 256; ++packets) {
        const uint64_t seq = in.u16();
        const size_t count = in.u8() % 8;
        std::vector<Bytes> events;
        for (size_t i = 0; i < count && !in.empty(); ++i) events.push_back(Bytes::copy_from(in.piece16()));
        if (mode & 1) {
            // Mostly from the holder asked; with bit 2 set, a packet from another node, which is not heard.
            const uint64_t from = (mode & 2) && (seq & 1) ? 10 : 9;
            const auto n = static_cast<uint32_t>(events.size());
            for (uint32_t i = 0; i < n; ++i) waiters.handle_event(kStream, from, seq, i, n, events[i]);
        } else {
            waiters.handle_packet(kStream, seq, events);
        }
    }
    auto got = rx.try_recv();
    if (got) {
        qel::fuzz::require(removed == 1 && !waiters.contains(kStream));
        if (*got) {
            // A delivered chunk hashes to what was asked for.
            qel::fuzz::require(crypto::blake3_hash(got->value().span()) == wanted);
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(blob_transfer) {
    using namespace fz_blob_transfer;
    using qel::fuzz::SeedWriter;
    const std::string_view chunk = "chunk bytes";
    const auto hash = crypto::blake3_hash({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    auto frames = answer_frames(Bytes::copy_from(chunk));
    auto req = encode_request(TransferRequest{hash});
    auto found = encode_header(HeaderFound{chunk.size()});
    SeedWriter w(0);
    w.piece(req).piece(found).bytes(hash);
    // Sequence 0 carries the header and the data frames.
    w.u16(0).u8(static_cast<uint8_t>(frames.size()));
    for (const auto& f : frames) w.piece16(f.span());
    SeedWriter reordered(1);
    reordered.piece(req).piece(encode_header(HeaderNotFound{})).bytes(hash);
    reordered.u16(1).u8(1).piece16(frames.back().span()).u16(0).u8(1).piece16(frames.front().span());
    return {w.take(), reordered.take()};
}
