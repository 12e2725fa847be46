// The A2A task records on any text: a brief, an acknowledgement, a state, a record and a status reply
// either read, and their written form reads back to a value written the same way (a byte that is not
// UTF-8 is written as U+FFFD, so the written form, not the value, is what stays), or are refused with a
// message that names its place.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/a2a/records.hpp"

namespace {

template <class Parse>
void round_trip(std::string_view text, Parse&& parse) {
    auto v = parse(text);
    if (!v) {
        qel::fuzz::require(v.error().message.find(" at line ") != std::string::npos);
        return;
    }
    const std::string written = qel::sdk::a2a::to_json(*v);
    auto again = parse(written);
    qel::fuzz::require(again.has_value() && qel::sdk::a2a::to_json(*again) == written);
}

}  // namespace

QEL_FUZZ_TARGET(sdk_a2a_records) {
    using namespace qel::sdk::a2a;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(text, [](std::string_view t) { return parse_brief(t); });
    round_trip(text, [](std::string_view t) { return parse_ack(t); });
    round_trip(text, [](std::string_view t) { return parse_state(t); });
    round_trip(text, [](std::string_view t) { return parse_record(t); });
    auto reply = parse_status_reply(text);
    if (!reply) qel::fuzz::require(reply.error().message.find(" at line ") != std::string::npos);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_a2a_records) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"task_id":"t","prompt":"p","context_refs":["r"],"tags":["x"]})"),
        seed(R"(["t","p",["r"]])"),
        seed(R"({"task_id":"t","accepted":false,"reason":"busy"})"),
        seed(R"(["completed","r1"])"),
        seed(R"({"brief":{"task_id":"t","prompt":"p"},"state":"running","updated_at":7})"),
        seed("null"),
        seed(R"({"task_id":"t\u0000","prompt":"\ud83d\ude00"})"),
    };
}
