#include "cortex/db/bundle.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"

namespace qel::cortex {

namespace {

BundleDecodeError from_codec(const RecordError& e) {
    switch (e.kind) {
        case RecordError::Kind::BadVarint: return {BundleDecodeError::Kind::BadVarint, 0};
        default: return {BundleDecodeError::Kind::EndOfInput, 0};
    }
}

// The tag byte of an optional value: true when a value follows.
Result<bool, BundleDecodeError> option_tag(RecordReader& r) {
    auto t = r.get_u8();
    if (!t) return std::unexpected(from_codec(t.error()));
    if (*t > 1) return std::unexpected(BundleDecodeError{BundleDecodeError::Kind::BadTag, *t});
    return *t == 1;
}

Result<std::optional<BundleEntry>, BundleDecodeError> entry(RecordReader& r) {
    // Built in place and filled afterwards (g++ 12 warns on a returned fresh empty optional).
    Result<std::optional<BundleEntry>, BundleDecodeError> out(std::in_place);
    auto present = option_tag(r);
    if (!present) {
        out = std::unexpected(present.error());
        return out;
    }
    if (!*present) return out;
    // get_bytes checks the count against the bytes left before it copies anything.
    auto state = r.get_bytes();
    if (!state) {
        out = std::unexpected(from_codec(state.error()));
        return out;
    }
    BundleEntry e{std::move(*state), std::nullopt};
    auto has_last = option_tag(r);
    if (!has_last) {
        out = std::unexpected(has_last.error());
        return out;
    }
    if (*has_last) {
        auto last = r.get_u64();
        if (!last) {
            out = std::unexpected(from_codec(last.error()));
            return out;
        }
        e.last_seq = *last;
    }
    out->emplace(std::move(e));
    return out;
}

void put_entry(RecordWriter& w, const std::optional<BundleEntry>& e) {
    w.put_option(e, [](RecordWriter& ww, const BundleEntry& v) {
        ww.put_bytes(v.state_bytes);
        ww.put_option(v.last_seq, [](RecordWriter& www, uint64_t s) { www.put_u64(s); });
    });
}

}  // namespace

std::string BundleDecodeError::to_string() const {
    switch (kind) {
        case Kind::EndOfInput: return "Hit the end of buffer, expected more data";
        case Kind::BadTag: return fmt::format("invalid value: optional value tag {} is neither 0 nor 1", tag);
        case Kind::BadVarint: return "varint does not terminate within 10 bytes";
    }
    return "Hit the end of buffer, expected more data";
}

std::vector<uint8_t> encode_qeldb_bundle(const QelDbBundle& bundle) {
    RecordWriter w;
    size_t n = 2;
    if (bundle.tasks) n += bundle.tasks->state_bytes.size() + 22;
    if (bundle.memories) n += bundle.memories->state_bytes.size() + 22;
    w.reserve(n);
    put_entry(w, bundle.tasks);
    put_entry(w, bundle.memories);
    return w.take();
}

Result<QelDbBundle, BundleDecodeError> decode_qeldb_bundle(std::span<const uint8_t> bytes) {
    RecordReader r(bytes);
    auto tasks = entry(r);
    if (!tasks) return std::unexpected(tasks.error());
    auto memories = entry(r);
    if (!memories) return std::unexpected(memories.error());
    return QelDbBundle{std::move(*tasks), std::move(*memories)};
}

}  // namespace qel::cortex
