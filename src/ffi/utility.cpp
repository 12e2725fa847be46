// Shard groups and the GPU vendor name normaliser.
#include "ffi/utility.hpp"

#include <string>

#include "base/record_codec.hpp"
#include "qel.h"
#include "zere/capability/sets.hpp"

using namespace qel::ffi;

extern "C" {

QEL_EXPORT int32_t qel_shard_group_new(const uint64_t* shards, size_t shard_count, uint64_t reduce, ShardGroup** out) {
    if (out == nullptr || (shards == nullptr && shard_count != 0)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] {
        ShardGroupIds ids;
        if (shard_count != 0) ids.shards.assign(shards, shards + shard_count);
        ids.reduce = reduce;
        *out = new_tagged<ShardGroup>(std::move(ids));
        return kOk;
    });
}

QEL_EXPORT void qel_shard_group_free(ShardGroup* group) { release_tagged(group); }

QEL_EXPORT int32_t qel_normalize_gpu_vendor(const char* name, char** out_str, size_t* out_len) {
    if (name == nullptr || out_str == nullptr || out_len == nullptr) return kNullPointer;
    if (!qel::utf8_valid(name)) return kInvalidUtf8;
    return guarded<int32_t>(kInternal, [&] {
        const auto vendor = qel::zere::capability::parse_gpu_vendor(name);
        return write_c_string(std::string(qel::zere::capability::gpu_vendor_name(vendor)), out_str, out_len);
    });
}

}  // extern "C"
