#pragma once
// The adapter-wide cache of Reed-Solomon coders, one per (k, m), shared by every reader. Entries are
// added and never removed; a coder is built outside the lock, and when two callers miss together the
// first to insert wins.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "dataforts/erasure/rs_coder.hpp"

namespace qel::dataforts {

class RsCoderCache {
public:
    size_t size() const;

private:
    friend BlobResult<std::shared_ptr<const RsCoder>> rs_coder_for(RsCoderCache& cache, uint8_t k, uint8_t m);
    mutable std::mutex mu_;
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<const RsCoder>> coders_;
};

BlobResult<std::shared_ptr<const RsCoder>> rs_coder_for(RsCoderCache& cache, uint8_t k, uint8_t m);

}  // namespace qel::dataforts
