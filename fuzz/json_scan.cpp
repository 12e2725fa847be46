// The strict JSON scanner under the record readers, on any text: skipping a whole document either
// succeeds with the scanner back at depth 0 and at the end of the text, or fails with a fault whose
// offset lies inside the text (or at its end), and a second scan of the same text agrees.

#include <string>
#include <string_view>

#include "base/json_scan.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

namespace fz_json_scan {

using namespace qel::json;

ScanFault scan(std::string_view text, Utf8Check utf8) {
    Scanner s(text, utf8);
    s.skip_space();
    const bool ok = s.skip_value() && s.finish();
    qel::fuzz::require(ok == (s.fault().code == ScanCode::None));
    if (ok)
        qel::fuzz::require(s.depth() == 0 && s.pos() == text.size());
    else
        qel::fuzz::require(s.fault().at <= text.size() && s.fault().escape <= text.size());
    return s.fault();
}

}  // namespace fz_json_scan

QEL_FUZZ_TARGET(json_scan) {
    using namespace fz_json_scan;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ScanFault by_byte = scan(text, Utf8Check::AtByte);
    const ScanFault at_close = scan(text, Utf8Check::AtClose);
    const ScanFault unchecked = scan(text, Utf8Check::None);
    // Checking UTF-8 only ever adds refusals.
    if (unchecked.code != ScanCode::None) qel::fuzz::require(by_byte.code != ScanCode::None);
    qel::fuzz::require((by_byte.code == ScanCode::None) == (at_close.code == ScanCode::None));
    qel::fuzz::require(scan(text, Utf8Check::AtByte).code == by_byte.code);
    return 0;
}

QEL_FUZZ_SEEDS(json_scan) {
    const auto seed = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    return {
        seed(R"({"nodes":[{"kind":"exists","key":{"axis":"software","key":"a"}}],"root_idx":0})"),
        seed(R"([1,-0,18446744073709551615,-9223372036854775808,1.5e-7,{"a":[true,false,null]}])"),
        seed("\"\\ud83d\\ude00 \\u00e9 \\\" \\/ \\b\\f\\n\\r\\t\""),
        seed("\"\\ud800\\u0041\""),
        seed("\"caf\xC3\xA9 \xFF\""),
        seed(std::string(130, '[') + std::string(130, ']')),
        seed("{\"a\":1,}  "),
        seed(" {\"version\":1,\"floors\":[[\"00\",\"11\",7]]} x"),
    };
}
