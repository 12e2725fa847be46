#pragma once
// The namespace topology of the NAT tests, built with `ip` and `nft`:
//
//   public bridge 10.77.0.0/24 (namespace <p>sw): S1 .11, S2 .12, R1 .1, R2 .2 (interface "out")
//   LAN 10.78.1.0/24: R1 .1 ("in"), A .2 (default route via R1)
//   LAN 10.78.2.0/24: R2 .1 ("in"), B .2 (default route via R2)
//
// The routers forward and masquerade on "out": `masquerade` keeps the source port (a cone NAT),
// `masquerade fully-random` draws a port per connection (a symmetric NAT). Both drop new inbound
// traffic on "out", so an early punch leaves no conntrack entry behind.
//
// Namespaces are named <prefix><role>, the prefix unique per run ("qn<pid>x"); removing stale ones
// (any "qn<number>x" whose process is gone) comes first.

#include <string>

namespace qel::zere::netns {

enum class NatKind { Cone, Symmetric };

class Topology {
public:
    // Why the suite cannot run here (not root, no `ip netns`, no `nft`), or empty.
    static std::string unavailable();

    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Builds everything; false (with `error()`) when a step failed.
    bool build(NatKind r1, NatKind r2);
    // Replaces a router's NAT rules.
    bool set_nat(int router, NatKind kind);
    const std::string& error() const noexcept { return error_; }

    std::string ns(const std::string& role) const { return prefix_ + role; }

private:
    bool sh(const std::string& command);
    void teardown();

    std::string prefix_;
    std::string error_;
    bool built_ = false;
};

}  // namespace qel::zere::netns
