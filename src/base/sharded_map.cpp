#include "base/sharded_map.hpp"

#include <thread>

namespace qel {

size_t default_shard_count() noexcept {
    static const size_t count = [] {
        size_t cpus = std::thread::hardware_concurrency();
        if (cpus == 0) cpus = 1;
        return std::bit_ceil(cpus * 4);
    }();
    return count;
}

}  // namespace qel
