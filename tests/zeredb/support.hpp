#pragma once
// Small helpers shared by the query engine's tests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeredb/chain_reader.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb::test {

inline Bytes text(std::string_view s) { return Bytes::copy_from(s); }

inline ResultRow row(uint64_t origin, uint64_t seq, std::string_view payload = {}) {
    return ResultRow{origin, seq, text(payload)};
}

inline std::string hex(std::span<const uint8_t> b) {
    static constexpr char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

// A reader that counts its calls, over an in-memory reader.
class CountingReader final : public ChainReader {
public:
    InMemoryChainReader inner;
    mutable std::atomic<int> calls{0};

    std::optional<Bytes> read_at(uint64_t o, uint64_t s) const override {
        ++calls;
        return inner.read_at(o, s);
    }
    std::optional<uint64_t> latest_seq(uint64_t o) const override {
        ++calls;
        return inner.latest_seq(o);
    }
    std::vector<ChainEvent> read_range(uint64_t o, uint64_t a, uint64_t b) const override {
        ++calls;
        return inner.read_range(o, a, b);
    }
};

}  // namespace qel::zeredb::test
