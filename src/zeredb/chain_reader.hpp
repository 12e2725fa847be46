#pragma once
// Chain readers: how queries see chains. A chain is the append-only sequence of events of one origin,
// each event a u64 seq and a payload. Readers are shared between the code that fills them and every
// executor built on them, and are used from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace qel::redex {
class RedexFile;
}

namespace qel::zeredb {

struct ChainEvent {
    uint64_t seq = 0;
    Bytes payload;
};

class ChainReader {
public:
    virtual ~ChainReader() = default;
    // The payload at (origin, seq), or nothing when the chain or the event does not exist.
    virtual std::optional<Bytes> read_at(uint64_t origin, uint64_t seq) const = 0;
    // The greatest seq stored, or nothing for an unknown or empty chain.
    virtual std::optional<uint64_t> latest_seq(uint64_t origin) const = 0;
    // The events with start <= seq < end in ascending seq; empty for an unknown chain or start >= end.
    virtual std::vector<ChainEvent> read_range(uint64_t origin, uint64_t start, uint64_t end) const = 0;
    // The first events of [start, end) into `out` (replacing its contents, keeping its storage): all
    // of them, or at least `max`. A scan resumes after the last one until a call gives fewer than
    // `max`. The default reads the whole range.
    virtual void read_batch(uint64_t origin, uint64_t start, uint64_t end, size_t max,
                            std::vector<ChainEvent>& out) const;
};

// Chains kept in process memory, filled by the caller. Payloads are shared, never copied.
class InMemoryChainReader final : public ChainReader {
public:
    // Stores the payload at (origin, seq), replacing any event already there.
    void append(uint64_t origin, uint64_t seq, Bytes payload);
    size_t chain_count() const;

    std::optional<Bytes> read_at(uint64_t origin, uint64_t seq) const override;
    std::optional<uint64_t> latest_seq(uint64_t origin) const override;
    std::vector<ChainEvent> read_range(uint64_t origin, uint64_t start, uint64_t end) const override;
    void read_batch(uint64_t origin, uint64_t start, uint64_t end, size_t max,
                    std::vector<ChainEvent>& out) const override;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::map<uint64_t, Bytes>> chains_;
};

// Chains kept in RedEX files: each origin is mapped to a registered file and an event's seq is the
// record's RedEX sequence number.
class RedexChainReader final : public ChainReader {
public:
    // Maps `origin` to `file`, replacing an earlier mapping of the origin.
    void register_chain(uint64_t origin, std::shared_ptr<redex::RedexFile> file);
    void unregister_chain(uint64_t origin);
    size_t chain_count() const;

    std::optional<Bytes> read_at(uint64_t origin, uint64_t seq) const override;
    std::optional<uint64_t> latest_seq(uint64_t origin) const override;
    std::vector<ChainEvent> read_range(uint64_t origin, uint64_t start, uint64_t end) const override;

private:
    std::shared_ptr<redex::RedexFile> file_of(uint64_t origin) const;

    mutable std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<redex::RedexFile>> files_;
};

}  // namespace qel::zeredb
