#pragma once
// The commands of a replication member process (member_process.hpp) on channels it opens with
// "standard" placement, beside its pinned channel, and on the nodes its manager knows:
//   known                  -> ok <the known node set's ids, ascending>
//   standard <name>        opens <name> (persistent, factor 2, "standard")  -> ok <member|outside|unplaced>
//   append <name> <text>   one entry on it                                   -> ok <seq> | err <why>
//   next <name>            -> ok <its next seq>
// and on the node's own channel (the member's file, once opened):
//   seen                   -> ok <ids this node counts in the mesh now: itself, its proven peers and
//                             the nodes whose signed announcements it holds, ascending>
//   read_checked           the reads an outside reader serves, from seq 0
//                          -> ok <count> <XXH3-64 hex of each payload> | err <its text>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redex/manager.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::redex::replication::process {

class StandardChannels {
public:
    // Runs one of the commands above (answered through `say`); false when `w` is none of them.
    bool handle(const std::vector<std::string>& w, const std::shared_ptr<Redex>& redex,
                const std::function<void(const std::string&)>& say);
    // Closes the channels opened (before the node shuts down).
    void close();

private:
    std::map<std::string, std::shared_ptr<RedexFile>> files_;
};

// Runs one of the node's own channel commands above; false when `w` is none of them. `file` is null
// until the channel is opened.
bool handle_own_channel(const std::vector<std::string>& w, const zere::node::ZereNode& node,
                        const std::shared_ptr<RedexFile>& file, const std::function<void(const std::string&)>& say);

}  // namespace qel::redex::replication::process
