// The outside input of the cortex C exports: the memory write records, the task and memory filters and
// the database configuration (each read as its export reads it, cut at the first NUL as a C caller's
// text would be), and the database snapshot bundle, whose decoding must give back a bundle that
// encodes to the bytes it consumed. The first byte picks the reader.

#include <string>
#include <vector>

#include "cortex/qeldb.hpp"
#include "ffi/cortex/records.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(cortex_inputs) {
    namespace fc = qel::ffi::cortex;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 6;
    auto rest = in.rest();
    const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::string_view c_text(text.c_str());
    switch (which) {
        case 0: (void)fc::read_memory_store(c_text); break;
        case 1: (void)fc::read_memory_retag(c_text); break;
        case 2: (void)fc::read_tasks_filter(c_text); break;
        case 3: (void)fc::read_memories_filter(c_text); break;
        case 4: (void)fc::read_qeldb_config(c_text); break;
        default: {
            auto bundle = qel::cortex::decode_qeldb_bundle(rest);
            if (bundle) {
                const auto bytes = qel::cortex::encode_qeldb_bundle(*bundle);
                auto again = qel::cortex::decode_qeldb_bundle(bytes);
                qel::fuzz::require(again.has_value() && *again == *bundle);
            }
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(cortex_inputs) {
    using qel::fuzz::SeedWriter;
    return {
        SeedWriter(0).text(R"({"id":1,"content":"Hello","tags":["a","b"],"source":"s","now_ns":5})").take(),
        SeedWriter(0).text(R"([18446744073709551615,"",[],"",0])").take(),
        SeedWriter(1).text(R"({"id":1,"tags":["x","x"],"now_ns":9,"extra":{"deep":[1]}})").take(),
        SeedWriter(2)
            .text(
                R"({"status":"pending","title_contains":"REPORT","created_after_ns":1,"order_by":"id_desc","limit":4294967295})")
            .take(),
        SeedWriter(3)
            .text(
                R"({"source":"s","content_contains":"GRÜ","tag":"a","any_tag":["a"],"all_tags":[],"pinned":null,"updated_before_ns":9,"order_by":"updated_asc","limit":0})")
            .take(),
        SeedWriter(4).text(R"({"origin_hash":7,"persistent":false,"with_tasks":true,"with_memories":true})").take(),
        SeedWriter(4).text(R"([7,false,true])").take(),
        SeedWriter(5).bytes(std::vector<uint8_t>{0x00, 0x00}).take(),
        SeedWriter(5).bytes(std::vector<uint8_t>{0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0xAC, 0x02, 0x00}).take(),
        SeedWriter(5)
            .bytes(std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x01})
            .take(),
    };
}
