#pragma once
// The JSON row of one RedEX entry, shared by range reads and tails:
// {"seq":5,"payload_hex":"00ab10","checksum":N,"is_inline":false}, compact, members in this order.

#include <string>

#include "redex/entry.hpp"

namespace qel::ffi::redex {

void append_entry_json(std::string& out, const qel::redex::RedexEvent& event);
std::string redex_entry_to_json(const qel::redex::RedexEvent& event);

}  // namespace qel::ffi::redex
