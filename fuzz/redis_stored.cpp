// What the Redis adapter reads back from a server: the stored-event format of an entry's `d` field,
// the stream entry ids the server hands out, and the composite poll cursor a caller passes back in.
// The first byte picks the reader. A stored entry that decodes must encode back to an entry that
// decodes to the same event, time and shard.

#include <string>

#include "bus/adapter/redis_stored_format.hpp"
#include "bus/consumer/cursor.hpp"
#include "bus/consumer/position.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(redis_stored) {
    using namespace qel::bus;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 3;
    const auto text = qel::fuzz::FuzzInput::text(in.rest());
    if (which == 0) {
        auto stored = StoredFormat::decode(text);
        if (!stored) return 0;
        const std::string event(stored->event());
        const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(event.data()), event.size());
        const std::string entry = StoredFormat::encode(bytes, stored->insertion_ts, stored->shard_id);
        auto again = StoredFormat::decode(entry);
        // An event with no JSON form (neither one JSON value nor UTF-8) goes in verbatim and cannot
        // come back; everything else must.
        if (!StoredFormat::is_json_value(event) && !again) return 0;
        // An event that is one JSON value is stored verbatim and read back as the value's text: white
        // space around the value is not kept, and need not be.
        auto trim = [](std::string_view v) {
            const auto first = v.find_first_not_of(" \t\r\n");
            if (first == std::string_view::npos) return std::string_view{};
            return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
        };
        qel::fuzz::require(again.has_value() && trim(again->event()) == trim(event) &&
                           again->insertion_ts == stored->insertion_ts && again->shard_id == stored->shard_id);
    } else if (which == 1) {
        if (auto id = parse_stream_id(text)) {
            auto back = parse_stream_id(std::to_string(id->first) + "-" + std::to_string(id->second));
            qel::fuzz::require(back == id);
        }
        (void)classify_position(text);
        (void)compare_positions(text, "0-1");
    } else {
        auto positions = CompositeCursor::decode(text);
        if (!positions) return 0;
        auto again = CompositeCursor::decode(CompositeCursor::encode(*positions));
        qel::fuzz::require(again.has_value() && *again == *positions);
    }
    return 0;
}

QEL_FUZZ_SEEDS(redis_stored) {
    using namespace qel::bus;
    using qel::fuzz::SeedWriter;
    auto as_bytes = [](std::string_view s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    return {
        SeedWriter(0).text(StoredFormat::encode(as_bytes(R"({"k":[1,2]})"), 1'700'000'000'000'000'000ull, 3)).take(),
        SeedWriter(0).text(StoredFormat::encode(as_bytes("plain text\n"), 5, 1)).take(),
        SeedWriter(0).text(R"(["x", 1, 2])").take(),
        SeedWriter(1).text("1700000000000-5").take(),
        SeedWriter(2).text(CompositeCursor::encode({{0, "1-1"}, {7, "42"}})).take(),
    };
}
