#pragma once
// Network namespaces for member processes (member_process.hpp), two shapes:
// - MemberNamespaces: a bridge and one namespace per member (10.79.0.11 up), and one-way or two-way
//   cuts made with nftables inside a member's namespace;
// - RoutedMembers: a router namespace and one namespace per member, each member on a LAN of its own
//   (10.80.<i+1>.2, its default route via the router's 10.80.<i+1>.1), so every datagram between two
//   members is routed; a one-way cut is an nftables rule in the router's forward chain that drops what
//   one member sends to another, and the heal removes every such rule.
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

// The commands of a namespace shape, the first failure kept.
class NamespaceShell {
public:
    const std::string& error() const noexcept { return error_; }

protected:
    bool sh(const std::string& command) {
        if (run_quiet(command) == 0) return true;
        if (error_.empty()) error_ = "failed: " + command;
        return false;
    }

private:
    std::string error_;
};

// The prefix of this run's namespaces ("qn<pid>x", the mesh's netns suite's form, so that a run of
// either removes what a killed run of the other left); made once the stale namespaces of earlier runs
// are gone.
inline std::string fresh_namespace_prefix() {
    // Its construction removes the stale namespaces of earlier runs.
    zere::netns::Topology sweep;
    return "qn" + std::to_string(::getpid()) + "x";
}

// A bridge namespace and one namespace per member, named like the mesh's netns suite's
// ("qn<pid>x<role>"), so a run of either removes what a killed run of the other left.
class MemberNamespaces : public NamespaceShell {
public:
    explicit MemberNamespaces(size_t members = 3) : members_(members), prefix_(fresh_namespace_prefix()) {}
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

private:
    size_t members_;
    std::string prefix_;
    test::ScratchDir scratch_;
};

class RoutedMembers : public NamespaceShell {
public:
    explicit RoutedMembers(size_t members) : members_(members), prefix_(fresh_namespace_prefix()) {}
    ~RoutedMembers() {
        for (size_t i = 0; i < members_; ++i) run_quiet("ip netns del " + member(i));
        run_quiet("ip netns del " + router());
    }
    RoutedMembers(const RoutedMembers&) = delete;
    RoutedMembers& operator=(const RoutedMembers&) = delete;

    std::string member(size_t i) const { return prefix_ + "lm" + std::to_string(i); }
    std::string router() const { return prefix_ + "lrt"; }
    static std::string ip(size_t i) { return lan(i) + "2"; }

    // The router forwards between the LANs; its forward chain starts empty (nothing cut).
    bool build() {
        const std::string r = router();
        bool ok = sh("ip netns add " + r) && sh("ip -n " + r + " link set lo up") &&
                  sh("ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1") &&
                  sh("ip netns exec " + r + " nft add table ip qelcut") &&
                  sh("ip netns exec " + r +
                     " nft add chain ip qelcut forward "
                     "'{ type filter hook forward priority 0; policy accept; }'");
        for (size_t i = 0; i < members_ && ok; ++i) {
            const std::string ns = member(i), port = "lm" + std::to_string(i);
            ok = sh("ip netns add " + ns) && sh("ip -n " + ns + " link set lo up") &&
                 sh("ip link add " + port + " netns " + r + " type veth peer name eth0 netns " + ns) &&
                 sh("ip -n " + r + " addr add " + lan(i) + "1/24 dev " + port) &&
                 sh("ip -n " + r + " link set " + port + " up") &&
                 sh("ip -n " + ns + " addr add " + ip(i) + "/24 dev eth0") && sh("ip -n " + ns + " link set eth0 up") &&
                 sh("ip -n " + ns + " route add default via " + lan(i) + "1");
        }
        return ok;
    }

    // The router drops what member `from` sends to member `to` (the other way still passes).
    bool cut_one_way(size_t from, size_t to) {
        return sh("ip netns exec " + router() + " nft add rule ip qelcut forward ip saddr " + ip(from) + " ip daddr " +
                  ip(to) + " drop");
    }
    // Every cut gone.
    bool heal() { return sh("ip netns exec " + router() + " nft flush chain ip qelcut forward"); }

private:
    static std::string lan(size_t i) { return "10.80." + std::to_string(i + 1) + "."; }

    size_t members_;
    std::string prefix_;
};

}  // namespace qel::redex::replication::process
