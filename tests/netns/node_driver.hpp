#pragma once
// One mesh node in a network namespace, driven over pipes.
//
// NodeProcess forks; the child enters the namespace (setns on /run/netns/<name>), builds a runtime
// and a node bound to the given address and answers one command per line until told to quit or its
// input closes. Every answer is one line, beginning "ok" or "err". The parent starts its nodes before
// it makes any thread of its own, so the fork copies a single-threaded process.
//
// Commands:
//   info                         -> ok <node id> <bound addr> <static key hex>
//   accept <id>                  -> ok            (spawns the before-start accept of node <id>)
//   accepted                     -> ok <addr>     (waits for that accept)
//   connect <addr> <key> <id>    -> ok            (direct handshake)
//   start                        -> ok
//   classify                     -> ok <nat type> <reflex addr or ->
//   advert <id> <tag> <addr|-> [relay-capable]   (the capability index seam)
//   via <first hop> <key> <id>   -> ok            (routed handshake, installed)
//   auto <id> <key>              -> ok | err <text>   (connect_direct_auto)
//   path <id>                    -> ok direct <addr> | ok relayed <via> | ok none
//   announce <tag>               -> ok            (announces the set of that one tag to every peer)
//   bound <id>                   -> ok yes | ok no   (whether node <id>'s own announcement bound it here)
//   stats                        -> ok <traversal counters as JSON>
//   routed                       -> ok <routed frames received so far>
//   send <id> <stream> <n>       -> ok            (n events of 512 pattern bytes, reliable)
//   recv <id> <stream> <n>       -> ok <hex digest of the n events in order> | err ...
//   close <id> <stream>         -> ok            (a stream this node opened)
//   quit

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::zere::netns {

struct DriverOptions {
    std::string netns;      // namespace name under /run/netns
    std::string bind_addr;  // "ip:port" (port 0: any)
    uint8_t seed = 1;       // identity seed byte
    bool auto_upgrade = false;
};

class NodeProcess {
public:
    explicit NodeProcess(const DriverOptions& options);
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Sends one command and returns the answer line (without its newline); "err driver gone" when the
    // child does not answer.
    std::string call(const std::string& command);
    bool alive() const noexcept { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

}  // namespace qel::zere::netns
