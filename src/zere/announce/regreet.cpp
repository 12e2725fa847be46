#include "zere/announce/regreet.hpp"

#include <utility>

#include "zere/announce/loops.hpp"
#include "zere/connect/announce.hpp"

namespace qel::zere::announce {

bool FirstHeartbeats::first(uint64_t peer, uint64_t session_id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end()) {
        if (it->second == session_id) return false;
        it->second = session_id;
        return true;
    }
    if (sessions_.size() >= kCapacity) {
        sessions_.erase(sessions_.begin());
        ++evictions_;
    }
    sessions_.emplace(peer, session_id);
    return true;
}

size_t FirstHeartbeats::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

uint64_t FirstHeartbeats::evictions() const {
    std::lock_guard lock(mu_);
    return evictions_;
}

bool install_regreeting(const std::shared_ptr<AnnounceComponent>& c, connect::AnnouncementPush& push,
                        std::shared_ptr<FirstHeartbeats> table, FirstHeard also, FirstHeard every) {
    // The rule holds the component weakly: the push outlives nothing of the node it belongs to.
    return push.install_heard([weak = std::weak_ptr<AnnounceComponent>(c), table = std::move(table),
                               also = std::move(also), every = std::move(every)](uint64_t peer, uint64_t session_id) {
        if (every) every(peer, session_id);
        if (!table->first(peer, session_id)) return;
        auto component = weak.lock();
        if (!component || component->shutdown.is_set()) return;
        if (also) also(peer, session_id);
        rt::RuntimeHandle runtime = component->runtime;
        rt::spawn(runtime, greet_peer(std::move(component), peer)).detach();
    });
}

}  // namespace qel::zere::announce
