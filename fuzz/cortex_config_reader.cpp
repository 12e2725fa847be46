// The database configuration reader (QelDbOpenConfigJson) on any valid UTF-8 text: a text that reads
// reads the same way twice.

#include <string_view>
#include <vector>

#include "base/record_codec.hpp"
#include "cortex/config_reader.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(cortex_config_reader) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!qel::utf8_valid(text)) return 0;
    auto first = qel::cortex::qeldb_config_from_json(text);
    auto second = qel::cortex::qeldb_config_from_json(text);
    qel::fuzz::require(first.has_value() == second.has_value());
    if (!first) return 0;
    qel::fuzz::require(first->origin_hash == second->origin_hash && first->persistent == second->persistent &&
                       first->with_tasks == second->with_tasks && first->with_memories == second->with_memories);
    return 0;
}

QEL_FUZZ_SEEDS(cortex_config_reader) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"origin_hash":7})"),
        seed(R"({"origin_hash":18446744073709551615,"persistent":true,"with_tasks":true,"with_memories":false})"),
        seed(R"([7, false, true, true])"),
        seed(R"({"persistent":true})"),
        seed(R"({"origin_hash":-1})"),
        seed(R"({"origin_hash":1,"origin_hash":2})"),
    };
}
