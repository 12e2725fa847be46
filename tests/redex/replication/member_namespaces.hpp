#pragma once
// Network namespaces for member processes (member_process.hpp): a bridge and one namespace per
// member (10.79.0.11 up), and one-way or two-way cuts made with nftables inside a member's namespace.
// Needs root; callers skip first when zere::netns::Topology::unavailable() says why not.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "netns/topology.hpp"
#include "redex/file_support.hpp"

namespace qel::redex::replication::process {

inline int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A bridge namespace and one namespace per member, named like the mesh's netns suite's
// ("qn<pid>x<role>"), so a run of either removes what a killed run of the other left.
class MemberNamespaces {
public:
    explicit MemberNamespaces(size_t members = 3)
        : members_(members), prefix_("qn" + std::to_string(::getpid()) + "x") {
        // Its construction removes the stale namespaces of earlier runs.
        zere::netns::Topology sweep;
    }
    ~MemberNamespaces() {
        for (size_t i = 0; i < members_; ++i) run_quiet("ip netns del " + member(i));
        run_quiet("ip netns del " + prefix_ + "rsw");
    }
    MemberNamespaces(const MemberNamespaces&) = delete;
    MemberNamespaces& operator=(const MemberNamespaces&) = delete;

    std::string member(size_t i) const { return prefix_ + "rm" + std::to_string(i); }
    static std::string ip(size_t i) { return "10.79.0." + std::to_string(11 + i); }

    bool build() {
        const std::string sw = prefix_ + "rsw";
        bool ok = sh("ip netns add " + sw) && sh("ip -n " + sw + " link set lo up") &&
                  sh("ip -n " + sw + " link add br0 type bridge") && sh("ip -n " + sw + " link set br0 up");
        for (size_t i = 0; i < members_ && ok; ++i) {
            const std::string ns = member(i), port = "pm" + std::to_string(i);
            ok = sh("ip netns add " + ns) && sh("ip -n " + ns + " link set lo up") &&
                 sh("ip link add " + port + " netns " + sw + " type veth peer name eth0 netns " + ns) &&
                 sh("ip -n " + sw + " link set " + port + " master br0 up") &&
                 sh("ip -n " + ns + " addr add " + ip(i) + "/24 dev eth0") && sh("ip -n " + ns + " link set eth0 up");
        }
        return ok;
    }

    // In member `i`'s namespace: drops what it receives from `deaf` and what it sends to `mute`.
    bool cut(size_t i, const std::vector<size_t>& deaf, const std::vector<size_t>& mute) {
        auto set = [](const std::vector<size_t>& of) {
            std::string s;
            for (size_t j : of) s += (s.empty() ? "" : ", ") + ip(j);
            return "{ " + s + " }";
        };
        std::string rules = "table inet qelcut {\n";
        rules += "  chain in {\n    type filter hook input priority 0; policy accept;\n";
        if (!deaf.empty()) rules += "    ip saddr " + set(deaf) + " drop\n";
        rules += "  }\n  chain out {\n    type filter hook output priority 0; policy accept;\n";
        if (!mute.empty()) rules += "    ip daddr " + set(mute) + " drop\n";
        rules += "  }\n}\n";
        const std::string file = scratch_.path().string() + "/cut.nft";
        std::ofstream(file) << rules;
        return sh("ip netns exec " + member(i) + " nft -f " + file);
    }
    bool heal(size_t i) { return sh("ip netns exec " + member(i) + " nft delete table inet qelcut"); }
    const std::string& error() const noexcept { return error_; }

private:
    bool sh(const std::string& command) {
        if (run_quiet(command) == 0) return true;
        if (error_.empty()) error_ = "failed: " + command;
        return false;
    }

    size_t members_;
    std::string prefix_;
    std::string error_;
    test::ScratchDir scratch_;
};

}  // namespace qel::redex::replication::process
