#pragma once
// Who holds a claim in a store file that several processes share: a text naming this boot, this
// process (its pid and its start time) and one holder within it. A claim counts as live while its
// holder does: another process's while that very process runs (the same pid started at the same
// time, in this boot), one of this process's while the holder object lives. So a claim left by a
// process that was killed is known dead at once, by the next process to look, without waiting for
// a stale window.

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::payments {

class HolderLife {
public:
    HolderLife();
    ~HolderLife();
    HolderLife(const HolderLife&) = delete;
    HolderLife& operator=(const HolderLife&) = delete;

    // "<boot id>/<pid>/<start time in clock ticks>/<holder number>"
    const std::string& text() const noexcept { return text_; }

private:
    uint64_t number_;
    std::string text_;
};

// Whether the holder that `life` names lives (a text that does not read as a holder's: no).
bool holder_is_live(std::string_view life);

}  // namespace qel::payments
