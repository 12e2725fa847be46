#pragma once
// One peer's record in the direct-path upgrade table.

#include <cstdint>

namespace qel::zere::upgrade {

struct UpgradeEntry {
    uint64_t next_attempt_ns = 0;  // monotonic: no attempt starts before it
    uint32_t failures = 0;         // failed attempts so far, saturating
    bool done = false;             // the peer is known to be on a direct path
    bool in_flight = false;        // an attempt task for the peer exists
    // What the peer's session carried at the last attempt (upgrade.cpp, Traffic): the session, its
    // traffic mark, and when (monotonic) the mark last moved.
    uint64_t traffic_session = 0;
    uint64_t traffic_mark = 0;
    uint64_t traffic_at_ns = 0;
};

}  // namespace qel::zere::upgrade
