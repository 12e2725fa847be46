#include "zeredb/access.hpp"

namespace qel::zeredb {

void ChainGrants::grant(uint64_t caller, uint64_t origin) {
    std::lock_guard lock(mutex_);
    grants_[caller].insert(origin);
}

void ChainGrants::revoke(uint64_t caller, uint64_t origin) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(caller);
    if (it == grants_.end()) return;
    it->second.erase(origin);
    if (it->second.empty()) grants_.erase(it);
}

bool ChainGrants::may_read(uint64_t caller, uint64_t origin) const {
    if (caller == origin) return true;
    std::lock_guard lock(mutex_);
    auto it = grants_.find(caller);
    return it != grants_.end() && it->second.contains(origin);
}

}  // namespace qel::zeredb
