#include "zeredb/chain_reader.hpp"

#include "redex/file.hpp"

namespace qel::zeredb {

void InMemoryChainReader::append(uint64_t origin, uint64_t seq, Bytes payload) {
    std::lock_guard lock(mutex_);
    chains_[origin][seq] = std::move(payload);
}

size_t InMemoryChainReader::chain_count() const {
    std::lock_guard lock(mutex_);
    return chains_.size();
}

std::optional<Bytes> InMemoryChainReader::read_at(uint64_t origin, uint64_t seq) const {
    std::lock_guard lock(mutex_);
    auto c = chains_.find(origin);
    if (c == chains_.end()) return std::nullopt;
    auto e = c->second.find(seq);
    if (e == c->second.end()) return std::nullopt;
    return e->second;
}

std::optional<uint64_t> InMemoryChainReader::latest_seq(uint64_t origin) const {
    std::lock_guard lock(mutex_);
    auto c = chains_.find(origin);
    if (c == chains_.end() || c->second.empty()) return std::nullopt;
    return c->second.rbegin()->first;
}

std::vector<ChainEvent> InMemoryChainReader::read_range(uint64_t origin, uint64_t start, uint64_t end) const {
    std::vector<ChainEvent> out;
    if (start >= end) return out;
    std::lock_guard lock(mutex_);
    auto c = chains_.find(origin);
    if (c == chains_.end()) return out;
    auto last = c->second.lower_bound(end);
    for (auto it = c->second.lower_bound(start); it != last; ++it) out.push_back(ChainEvent{it->first, it->second});
    return out;
}

void ChainReader::read_batch(uint64_t origin, uint64_t start, uint64_t end, size_t,
                             std::vector<ChainEvent>& out) const {
    out = read_range(origin, start, end);
}

void InMemoryChainReader::read_batch(uint64_t origin, uint64_t start, uint64_t end, size_t max,
                                     std::vector<ChainEvent>& out) const {
    out.clear();
    if (start >= end) return;
    std::lock_guard lock(mutex_);
    auto c = chains_.find(origin);
    if (c == chains_.end()) return;
    for (auto it = c->second.lower_bound(start); it != c->second.end() && it->first < end && out.size() < max; ++it)
        out.push_back(ChainEvent{it->first, it->second});
}

void RedexChainReader::register_chain(uint64_t origin, std::shared_ptr<redex::RedexFile> file) {
    std::lock_guard lock(mutex_);
    files_[origin] = std::move(file);
}

void RedexChainReader::unregister_chain(uint64_t origin) {
    std::lock_guard lock(mutex_);
    files_.erase(origin);
}

size_t RedexChainReader::chain_count() const {
    std::lock_guard lock(mutex_);
    return files_.size();
}

std::shared_ptr<redex::RedexFile> RedexChainReader::file_of(uint64_t origin) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(origin);
    return it == files_.end() ? nullptr : it->second;
}

std::optional<Bytes> RedexChainReader::read_at(uint64_t origin, uint64_t seq) const {
    auto file = file_of(origin);
    if (!file || seq == UINT64_MAX) return std::nullopt;
    auto events = file->read_range(seq, seq + 1);
    if (events.empty()) return std::nullopt;
    return std::move(events.front().payload);
}

std::optional<uint64_t> RedexChainReader::latest_seq(uint64_t origin) const {
    auto file = file_of(origin);
    if (!file) return std::nullopt;
    const uint64_t next = file->next_seq();
    if (next == 0 || file->len() == 0) return std::nullopt;
    return next - 1;
}

std::vector<ChainEvent> RedexChainReader::read_range(uint64_t origin, uint64_t start, uint64_t end) const {
    std::vector<ChainEvent> out;
    if (start >= end) return out;
    auto file = file_of(origin);
    if (!file) return out;
    auto events = file->read_range(start, end);
    out.reserve(events.size());
    for (auto& e : events) out.push_back(ChainEvent{e.seq(), std::move(e.payload)});
    return out;
}

}  // namespace qel::zeredb
