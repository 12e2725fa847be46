#pragma once
// The commands of a replication member process (member_process.hpp) on channels it opens with
// "standard" placement, beside its pinned channel, and on the nodes its manager knows:
//   known                  -> ok <the known node set's ids, ascending>
//   standard <name>        opens <name> (persistent, factor 2, "standard")  -> ok <member|outside|unplaced>
//   append <name> <text>   one entry on it                                   -> ok <seq> | err <why>
//   next <name>            -> ok <its next seq>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redex/manager.hpp"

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

}  // namespace qel::redex::replication::process
