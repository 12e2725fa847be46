#include "netns/topology.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

#include "support/temp_dir.hpp"

namespace qel::zere::netns {

namespace {

const char* const kRoles[] = {"sw", "s1", "s2", "r1", "r2", "a", "b"};

int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Namespaces of earlier runs whose process is gone.
void remove_stale() {
    DIR* d = ::opendir("/run/netns");
    if (!d) return;
    const std::regex name("qn([0-9]+)x[a-z0-9]+");
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::cmatch m;
        if (!std::regex_match(e->d_name, m, name)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
        if (pid == ::getpid() || ::kill(pid, 0) == 0) continue;
        stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : stale) run_quiet("ip netns del " + n);
}

std::string nat_rules(NatKind kind) {
    const std::string masq = kind == NatKind::Cone ? "masquerade" : "masquerade fully-random";
    return "table ip qelnat {\n"
           "  chain post {\n"
           "    type nat hook postrouting priority 100; policy accept;\n"
           "    oifname \"out\" " +
           masq +
           "\n"
           "  }\n"
           "}\n"
           "table ip qelfilter {\n"
           "  chain guard_forward {\n"
           "    type filter hook forward priority 0; policy accept;\n"
           "    iifname \"out\" ct state new drop\n"
           "  }\n"
           "  chain guard_input {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    iifname \"out\" ct state new drop\n"
           "  }\n"
           "}\n";
}

}  // namespace

std::string Topology::unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (run_quiet("ip netns list") != 0) return "`ip netns` is not available";
    if (run_quiet("nft --version") != 0) return "`nft` is not installed (scripts/deps.sh installs nftables)";
    // Root inside a container may still lack the right to make namespaces or nftables tables there:
    // try once with a throw-away namespace.
    const std::string probe = "qnprobe" + std::to_string(::getpid());
    if (run_quiet("ip netns add " + probe) != 0) return "this process may not create network namespaces";
    const bool nft_ok = run_quiet("ip netns exec " + probe + " nft add table inet qelprobe") == 0;
    run_quiet("ip netns del " + probe);
    if (!nft_ok) return "nftables tables cannot be made inside a network namespace here";
    return {};
}

Topology::Topology() : prefix_("qn" + std::to_string(::getpid()) + "x") { remove_stale(); }

Topology::~Topology() { teardown(); }

void Topology::teardown() {
    for (const char* role : kRoles) run_quiet("ip netns del " + ns(role));
    built_ = false;
}

bool Topology::sh(const std::string& command) {
    if (run_quiet(command) == 0) return true;
    if (error_.empty()) error_ = "failed: " + command;
    return false;
}

bool Topology::build(NatKind r1, NatKind r2) {
    teardown();
    bool ok = true;
    for (const char* role : kRoles) {
        ok = ok && sh("ip netns add " + ns(role));
        ok = ok && sh("ip -n " + ns(role) + " link set lo up");
    }
    const std::string sw = ns("sw");
    ok = ok && sh("ip -n " + sw + " link add br0 type bridge") && sh("ip -n " + sw + " link set br0 up");
    struct Public {
        const char* role;
        const char* ip;
    };
    for (const Public p : {Public{"s1", "10.77.0.11"}, Public{"s2", "10.77.0.12"}, Public{"r1", "10.77.0.1"},
                           Public{"r2", "10.77.0.2"}}) {
        const std::string port = std::string("p") + p.role;
        ok = ok && sh("ip link add " + port + " netns " + sw + " type veth peer name out netns " + ns(p.role));
        ok = ok && sh("ip -n " + sw + " link set " + port + " master br0 up");
        ok = ok && sh("ip -n " + ns(p.role) + " addr add " + p.ip + "/24 dev out");
        ok = ok && sh("ip -n " + ns(p.role) + " link set out up");
    }
    for (int i : {1, 2}) {
        const std::string r = ns("r" + std::to_string(i)), h = ns(i == 1 ? "a" : "b");
        const std::string lan = "10.78." + std::to_string(i) + ".";
        ok = ok && sh("ip link add in netns " + r + " type veth peer name eth0 netns " + h);
        ok = ok && sh("ip -n " + r + " addr add " + lan + "1/24 dev in") && sh("ip -n " + r + " link set in up");
        ok = ok && sh("ip -n " + h + " addr add " + lan + "2/24 dev eth0") && sh("ip -n " + h + " link set eth0 up");
        ok = ok && sh("ip -n " + h + " route add default via " + lan + "1");
        ok = ok && sh("ip netns exec " + r + " sysctl -q -w net.ipv4.ip_forward=1");
    }
    built_ = ok;
    return ok && set_nat(1, r1) && set_nat(2, r2);
}

bool Topology::set_nat(int router, NatKind kind) {
    const std::string r = ns("r" + std::to_string(router));
    const qel::test::TempDir dir("qel-nft");
    const std::string file = (dir.path / (r + ".nft")).string();
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return sh("false # cannot write " + file);
    const std::string rules = "flush ruleset\n" + nat_rules(kind);
    std::fwrite(rules.data(), 1, rules.size(), f);
    std::fclose(f);
    return sh("ip netns exec " + r + " nft -f " + file);
}

}  // namespace qel::zere::netns
