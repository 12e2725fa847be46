// Names the file store reads back from disk (its temporary files, found in a shared root) and the URI
// display form of its not-found errors.

#include <string_view>

#include "dataforts/fs_adapter.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(fs_names) {
    using namespace qel::dataforts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = parse_temp_file_name(text)) {
        // Leading zeros aside, a parsed name formats back into one that parses to the same parts.
        auto again = parse_temp_file_name(format_temp_file_name(*t));
        qel::fuzz::require(again.has_value() && *again == *t);
    }
    const std::string shown = display_uri(text);
    for (unsigned char c : shown) qel::fuzz::require(c >= 0x20 && c != 0x7f);
    // At most 256 bytes of input survive, each control byte widened to four, plus the ellipsis.
    qel::fuzz::require(shown.size() <= 4 * 256 + 3);
    return 0;
}

QEL_FUZZ_SEEDS(fs_names) {
    const std::string hex(64, 'a');
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    return {
        bytes(qel::dataforts::format_temp_file_name({hex, 4242, 7, 1700000000123456789ull})),
        bytes(hex + ".1-2-3.tmp"),
        bytes("file:///dir/with\nnewline/\xc2\x85/\xe2\x80\xa6"),
        bytes(std::string(255, 'a') + "\xc3\xa9"),
    };
}
