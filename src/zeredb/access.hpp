#pragma once
// Who may read which chain. An executor given a policy refuses, before the cache and before any read,
// a query whose caller is unknown or may not read one of the origins its read operators name.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace qel::zeredb {

class ChainAccess {
public:
    virtual ~ChainAccess() = default;
    virtual bool may_read(uint64_t caller, uint64_t origin) const = 0;
};

// Every caller reads its own chain and the chains granted to it. Grants and revocations apply from the
// next execution on.
class ChainGrants final : public ChainAccess {
public:
    void grant(uint64_t caller, uint64_t origin);
    void revoke(uint64_t caller, uint64_t origin);
    bool may_read(uint64_t caller, uint64_t origin) const override;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, std::set<uint64_t>> grants_;
};

}  // namespace qel::zeredb
