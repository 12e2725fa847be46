#pragma once
// A list of callbacks installed by the node's own components, each held while its owner's token
// lives: one whose token is gone is skipped, and forgotten at the next `add`. The list is bounded by
// the code (a handful of components), never by traffic.
//
// It holds no lock of its own: its holder guards it with the lock of the state the callbacks hear
// about, takes `live()` under that lock and calls what it returned outside it, so a callback may call
// back into its holder.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace qel::zere::peers {

template <class Fn>
class OwnedListeners {
public:
    // The callbacks whose owners live, each with its owner held until the call is made.
    using Live = std::vector<std::pair<std::shared_ptr<const void>, std::shared_ptr<const Fn>>>;

    // Adds `fn`, called while `owner` lives. `last`: after every other callback (the rest keep the
    // order they were added in).
    void add(std::weak_ptr<const void> owner, Fn fn, bool last = false) {
        std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
        Entry e{std::move(owner), std::make_shared<const Fn>(std::move(fn)), last};
        if (last)
            entries_.push_back(std::move(e));
        else
            entries_.insert(std::find_if(entries_.begin(), entries_.end(), [](const Entry& x) { return x.last; }),
                            std::move(e));
    }

    Live live() const {
        Live out;
        out.reserve(entries_.size());
        for (const Entry& e : entries_)
            if (auto o = e.owner.lock()) out.emplace_back(std::move(o), e.fn);
        return out;
    }

    // Calls each of `live` with `args` (outside the holder's lock); each gets the same arguments.
    template <class... Args>
    static void call(const Live& live, Args&&... args) {
        for (const auto& [owner, fn] : live) (*fn)(args...);
    }

    size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        std::shared_ptr<const Fn> fn;
        bool last = false;
    };
    std::vector<Entry> entries_;
};

}  // namespace qel::zere::peers
