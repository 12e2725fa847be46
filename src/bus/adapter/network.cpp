// Builders of the network adapters the bus configuration can choose.
#include "bus/adapter/factory.hpp"
#include "bus/adapter/qel/qel_adapter.hpp"
#include "bus/adapter/redis_adapter.hpp"

namespace qel::bus {

Result<std::shared_ptr<Adapter>, AdapterError> make_redis_adapter(RedisAdapterConfig config) {
    auto a = RedisAdapter::create(std::move(config));
    if (!a) return std::unexpected(a.error());
    return std::shared_ptr<Adapter>(std::move(*a));
}

Result<std::shared_ptr<Adapter>, AdapterError> make_qel_adapter(QelAdapterConfig config) {
    auto a = QelAdapter::create(std::move(config));
    if (!a) return std::unexpected(a.error());
    return std::shared_ptr<Adapter>(std::move(*a));
}

}  // namespace qel::bus
