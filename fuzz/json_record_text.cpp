// The record text reader on any text: a value either reads whole (skipped, then nothing but white space
// after it) or is refused with a message that names its place; a list of strings that reads is written
// by the pretty writer into a text that reads back and is written the same way again.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(json_record_text) {
    using qel::json_record::TextReader;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        TextReader rd(text);
        auto skipped = rd.skip();
        auto done = skipped ? rd.finish() : decltype(rd.finish())(std::unexpected(skipped.error()));
        if (!done) qel::fuzz::require(done.error().message.find(" at line ") != std::string::npos);
    }
    TextReader rd(text);
    auto strings = rd.read_strings();
    if (!strings || !rd.finish()) return 0;
    auto write = [](const std::vector<std::string>& list) {
        qel::json_record::PrettyWriter w;
        w.begin_array();
        for (const auto& s : list) w.string(s);
        w.end_array();
        return w.take();
    };
    const std::string written = write(*strings);
    TextReader again(written);
    auto back = again.read_strings();
    qel::fuzz::require(back.has_value() && again.finish().has_value() && write(*back) == written);
    return 0;
}

QEL_FUZZ_SEEDS(json_record_text) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"(["a","b\u00e9","\n"])"),
        seed("[\n  \"x\"\n]"),
        seed(R"({"k":[1,2,{"z":null}],"t":true})"),
        seed("[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]"),
        seed(R"(["\ud800"])"),
        seed("[] x"),
        seed(""),
    };
}
