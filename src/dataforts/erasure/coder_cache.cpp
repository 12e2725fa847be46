#include "dataforts/erasure/coder_cache.hpp"

namespace qel::dataforts {

size_t RsCoderCache::size() const {
    std::lock_guard lock(mu_);
    return coders_.size();
}

BlobResult<std::shared_ptr<const RsCoder>> rs_coder_for(RsCoderCache& cache, uint8_t k, uint8_t m) {
    {
        std::lock_guard lock(cache.mu_);
        if (auto it = cache.coders_.find({k, m}); it != cache.coders_.end()) return it->second;
    }
    auto built = build_rs_coder(k, m);
    if (!built) return fail(built.error());
    std::lock_guard lock(cache.mu_);
    auto [it, inserted] = cache.coders_.try_emplace({k, m}, std::move(*built));
    return it->second;
}

}  // namespace qel::dataforts
