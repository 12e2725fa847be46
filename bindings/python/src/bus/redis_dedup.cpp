// RedisStreamDedup: the consumer-side duplicate filter for entries of the Redis Streams adapter.

#include <fmt/format.h>

#include <mutex>

#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "bus/adapter/redis_dedup.hpp"

namespace qel::py {

namespace {

struct DedupObject {
    explicit DedupObject(uint64_t capacity) : filter(capacity) {}
    mutable std::mutex mu;
    bus::RedisStreamDedup filter;
};

const ArgSpec kNewSpec{"RedisStreamDedup()", {"capacity"}, 0};
const ArgSpec kIsDupSpec{"RedisStreamDedup.is_duplicate()", {"dedup_id"}, 1};

}  // namespace

void register_redis_dedup(Registrar& r) {
    pyb::class_<DedupObject> d(r.module(), "RedisStreamDedup",
                               "RedisStreamDedup(capacity=None)\n--\n\n"
                               "Consumer-side dedup helper for the Redis Streams adapter.\n\n"
                               "The Redis adapter's producer writes a `dedup_id` field into every stream entry\n"
                               "(see the Redis adapter's documentation); ask is_duplicate for each entry's id\n"
                               "and skip the entry when it returns True.",
                               pyb::is_final());
    d.def(pyb::init([](pyb::args a, pyb::kwargs k) {
              Args args = match_args(kNewSpec, a, k);
              auto cap = to_opt_u64(args[0]);
              return std::make_unique<DedupObject>(cap.value_or(bus::RedisStreamDedup::kDefaultCapacity));
          }),
          "__init__(self, /, capacity=None)\n--\n\n__init__(capacity: int | None = None) -> None");
    d.def(
        "is_duplicate",
        [](DedupObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIsDupSpec, a, k);
        std::string id = to_str(args[0]);
        ReleasedLock released;
        std::lock_guard lock(self.mu);
        return self.filter.is_duplicate(id);
        },
        "is_duplicate(self, /, dedup_id)\n--\n\nis_duplicate(dedup_id: str) -> bool\n\n"
        "True if the id is tracked; otherwise records it and returns False.");
    d.def(
        "clear",
        [](DedupObject& self) {
        ReleasedLock released;
        std::lock_guard lock(self.mu);
        self.filter.clear();
        },
        "clear(self, /)\n--\n\nclear() -> None\n\nForget every tracked id.");
    d.def_property_readonly(
        "len",
        [](const DedupObject& self) {
        std::lock_guard lock(self.mu);
        return self.filter.len();
        },
        "int: the number of ids tracked");
    d.def_property_readonly(
        "is_empty",
        [](const DedupObject& self) {
        std::lock_guard lock(self.mu);
        return self.filter.is_empty();
        },
        "bool: whether no id is tracked");
    d.def_property_readonly(
        "capacity",
        [](const DedupObject& self) {
        std::lock_guard lock(self.mu);
        return self.filter.capacity();
        },
        "int: the most distinct ids remembered; the oldest are forgotten beyond it");
    d.def(
        "__repr__",
        [](const DedupObject& self) {
        std::lock_guard lock(self.mu);
        return fmt::format("RedisStreamDedup(len={}, capacity={})", self.filter.len(), self.filter.capacity());
        },
        "__repr__(self, /)\n--\n\n");
    r.add_class("RedisStreamDedup", d);
}

}  // namespace qel::py
