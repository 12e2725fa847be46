// The provider state's record log on any text: a file that reads ends its whole lines where the reader
// says (only a torn line without its line feed is left over), and the state it reads is written back,
// as a snapshot and as one step from an empty state, to text that reads as the same state; a refusal
// names its place.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/engine/state.hpp"
#include "payments_seed_states.hpp"

QEL_FUZZ_TARGET(payments_engine_state_log) {
    using qel::payments::engine::EngineState;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = EngineState::read_log(text);
    if (!read) {
        qel::fuzz::require(read.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    qel::fuzz::require(read->used <= text.size());
    if (!read->whole_document) {
        qel::fuzz::require(read->used > 0 && text[read->used - 1] == '\n');
        qel::fuzz::require(text.substr(read->used).find('\n') == std::string_view::npos);
    }
    const std::string snapshot = read->doc.encode_log();
    auto again = EngineState::read_log(snapshot);
    qel::fuzz::require(again.has_value() && again->doc == read->doc && again->used == snapshot.size());
    const EngineState empty;
    const std::string stepped = empty.encode_log() + EngineState::log_step(empty, read->doc);
    auto replayed = EngineState::read_log(stepped);
    qel::fuzz::require(replayed.has_value() && replayed->doc == read->doc && replayed->used == stepped.size());
    EngineState copy;
    EngineState::assign_changed(copy, read->doc);
    qel::fuzz::require(copy == read->doc && EngineState::log_step(copy, read->doc).empty());
    return 0;
}

QEL_FUZZ_SEEDS(payments_engine_state_log) {
    using qel::payments::engine::EngineState;
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    auto [a, b] = qel::fuzz::quoted_then_served();
    b.consumed_transactions["mock:qel|t"] = "q";
    EngineState c = b;
    c.quotes.erase("q");
    c.consumed.erase("h");
    const std::string log = a.encode_log() + EngineState::log_step(a, b) + EngineState::log_step(b, c);
    return {
        seed(log),
        seed(log.substr(0, log.size() - 7)),
        seed(EngineState{}.encode_log() + "{}\n{\"quotes\":{\"x\":null},\"consumed\":{\"k\":null}}\n"),
        seed(b.encode()),
        seed(std::string(R"({"quotes":{},"engine_state_log":2})") + "\n"),
        seed(R"({"engine_state_log":1})"),
        seed(std::string(R"([{},{},{},1])") + "\n{}\n"),
    };
}
