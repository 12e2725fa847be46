#include "redex/replication/member_standard.hpp"

#include <fmt/format.h>

#include "redex/replication/known_nodes.hpp"
#include "redex/replication_slot.hpp"

namespace qel::redex::replication::process {

bool StandardChannels::handle(const std::vector<std::string>& w, const std::shared_ptr<Redex>& redex,
                              const std::function<void(const std::string&)>& say) {
    const std::string& cmd = w.empty() ? std::string() : w[0];
    if (cmd != "known" && cmd != "standard" && cmd != "append" && cmd != "next") return false;
    if (!redex) {
        say("err not started");
        return true;
    }
    if (cmd == "known") {
        auto known = redex->replication_wiring()->known->snapshot();
        if (!known) return say("err " + known.error().to_string()), true;
        std::string out = "ok";
        for (uint64_t id : known->ids) out += fmt::format(" {}", id);
        say(out);
        return true;
    }
    if (w.size() < 2) return say("err " + cmd + " needs a channel"), true;
    auto name = zere::channel::ChannelName::make(w[1]);
    if (!name) return say("err bad channel name"), true;
    if (cmd == "standard") {
        RedexFileConfig cfg;
        ReplicationConfig rc;
        rc.factor = 2;
        rc.heartbeat_ms = 100;
        cfg.replication = rc;
        cfg.persistent = true;
        auto f = redex->open_file(*name, cfg);
        if (!f) return say("err " + f.error().to_string()), true;
        files_[w[1]] = *f;
        say(fmt::format("ok {}",
                        to_string(redex->replication_placement(*name).value_or(ReplicationPlacement::Unplaced))));
        return true;
    }
    const auto it = files_.find(w[1]);
    if (it == files_.end()) return say("err not opened"), true;
    if (cmd == "next") return say(fmt::format("ok {}", it->second->next_seq())), true;
    if (w.size() != 3) return say("err append needs a text"), true;
    auto r = it->second->append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w[2].data()), w[2].size()));
    say(r ? fmt::format("ok {}", *r) : "err " + r.error().to_string());
    return true;
}

void StandardChannels::close() {
    for (auto& [name, f] : files_) (void)f->close();
    files_.clear();
}

}  // namespace qel::redex::replication::process
