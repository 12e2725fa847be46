#include "redex/replication/member_standard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/xxh3.hpp"

#include "redex/replication/known_nodes.hpp"
#include "redex/replication_slot.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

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

bool handle_own_channel(const std::vector<std::string>& w, const zere::node::ZereNode& node,
                        const std::shared_ptr<RedexFile>& file, const std::function<void(const std::string&)>& say) {
    const std::string& cmd = w.empty() ? std::string() : w[0];
    if (cmd == "seen") {
        // What a first open under "standard" would count from the mesh's tables now.
        std::vector<uint64_t> ids{node.node_id()};
        node.peers()->peers->for_each([&](const uint64_t& id, const auto&) { ids.push_back(id); });
        std::erase_if(
            ids, [&](uint64_t id) { return id != node.node_id() && !zere::peers::peer_proven(*node.peers(), id); });
        if (node.folds() && node.folds()->capability_index)
            for (uint64_t id : zere::capability::query(*node.folds()->capability_index, {})) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::string out = "ok";
        for (uint64_t id : ids) out += fmt::format(" {}", id);
        say(out);
        return true;
    }
    if (cmd != "read_checked") return false;
    if (!file) return say("err not started"), true;
    auto read = file->read_range_checked(0, file->next_seq());
    if (!read) return say("err " + read.error().to_string()), true;
    std::string out = fmt::format("ok {}", read->size());
    for (const auto& ev : *read)
        out += fmt::format(" {:x}", xxh3_64(std::span<const uint8_t>(ev.payload.data(), ev.payload.size())));
    say(out);
    return true;
}

void StandardChannels::close() {
    for (auto& [name, f] : files_) (void)f->close();
    files_.clear();
}

}  // namespace qel::redex::replication::process
