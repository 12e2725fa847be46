#pragma once
// Replication members as processes of their own: this test binary again, running only
// ReplicationMemberChild.Run (member_process.cpp), started with posix_spawn. Each holds a mesh node
// and a persistent channel in a folder of its own, optionally inside a network namespace, and is
// driven by one command per line on its standard input; answers ("ok ..." or "err ...") and events
// come back as lines on fd 3.
//
// Commands:
//   accept <node id>                 spawns the before-start accept of that node          -> ok
//   connect <addr> <key hex> <id>    direct handshake to a node that accepts               -> ok | err
//   accepted                         waits for the accepts spawned                          -> ok | err
//   run                              starts the node, nothing opened                        -> ok
//   start <member id>...             starts the node and opens the channel (heartbeat 100 ms, or the
//                                    spawn's)                                                 -> ok <next_seq>
//   open_standard <factor>           the same under the default placement with `factor` copies: the
//                                    members the node chooses and agrees on     -> ok <next_seq> | err ...
//   members                          -> ok <agreed 1|0> <the member ids of the list it holds>
//   write <0|1>                      whether its client appends (acknowledged, 4 per batch) -> ok
//   refusal                          the error its client's last refused append got
//                                    -> err <RedexError kind number> <its text> | ok none
//   all_acked <bound ms>             on the leader: waits until every other member holds its newest
//                                    entry                                  -> ok <seq> | err ...
//   state                            -> ok <role> <epoch> <log epoch> <next_seq> <verified> <diverged total>
//                                       <repaired total>
//   log                              -> ok <next_seq> <XXH3-64 hex of each entry's payload, in seq order>
//   sessions                         -> ok <node id of each peer it holds a session with>
//   peers                            -> ok <id>:<holds a session 1|0>:<direct|relayed>:<peer state>:
//                                       <being re-dialled 1|0> for each peer it knows, then the re-dial
//                                       counters as <name>=<n>
//   quit                             closes the channel and shuts the node down             -> ok
//   and those of member_standard.hpp (channels of "standard" placement, the known node set)
// Events (while writing): "wrote <first> <count> <salt>" after each append the file took, "acked
// <first> <count> <salt> <wall ms> <epoch>" once the leader's majority acknowledged them (the epoch it led
// in throughout, 0 when that changed meanwhile), "refused <wall ms>" at the
// first refused append after accepted ones, "deposed <wall ms> <last seen taking> <first seen refusing>"
// (ms after losing its majority) when it stops leading or its lease ends (its file refuses appends
// from then on). An entry's payload is member_payload(seq, seed, salt). With QEL_MEMBER_TRACE set, a
// member also reports "trace role <role> epoch <e> log_epoch <e> at <wall ms>" at each change of its
// role or epoch, and the cluster prints those lines (the five-member suite prints its faults too).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::redex::replication::process {

// "dir netns|- bind_addr seed channel heartbeat_ms wall_skew_ms session_timeout_ms mesh_heartbeat_ms eviction_ms"
inline constexpr const char* kMemberEnv = "QEL_REPLICATION_MEMBER";
inline constexpr const char* kMemberChannel = "rep/members";
inline constexpr uint64_t kMemberHeartbeatMs = 100;
inline constexpr const char* kFaketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// What an entry written by the member of `seed` at `seq` holds: text naming all three, then bytes
// drawn from them (the length varies from 24 to a few thousand bytes).
std::vector<uint8_t> member_payload(uint64_t seq, uint64_t seed, uint64_t salt);
uint64_t payload_hash(const std::vector<uint8_t>& payload);

// The wall clock in ms, as the kernel reads it (stamps of every member and of the test).
uint64_t wall_ms();

// An event line of a member.
struct Event {
    std::chrono::steady_clock::time_point at;
    std::string line;
};

class MemberProcess {
public:
    MemberProcess() = default;
    ~MemberProcess() { kill(); }
    MemberProcess(const MemberProcess&) = delete;
    MemberProcess& operator=(const MemberProcess&) = delete;

    // Starts the member; reads its "up <id> <addr> <key>" line.
    ::testing::AssertionResult spawn(const std::filesystem::path& dir, const std::string& netns,
                                     const std::string& bind_addr, uint8_t seed);
    // Given before spawn: its heartbeat interval, and how far its node's wall clock reads ahead.
    uint64_t heartbeat_ms = kMemberHeartbeatMs;
    int64_t skew_ms = 0;
    std::string faketime;  // nonempty: run under libfaketime with FAKETIME set to it ("+60s")
    // Nonzero: the mesh's session time-out (its heartbeat a third of it, a failed peer evicted after
    // twice it) instead of the node's defaults.
    uint64_t session_timeout_ms = 0;
    // Nonzero: the mesh's heartbeat interval, and how long a failed peer stays silent before it is
    // evicted, instead of those the session time-out gives.
    uint64_t mesh_heartbeat_ms = 0;
    uint64_t eviction_ms = 0;
    // One command and its answer line ("err member gone" when none came within `bound`).
    std::string call(const std::string& command, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Events that arrived meanwhile (taken).
    std::vector<Event> take_events();
    void kill();
    bool alive() const noexcept { return pid_ > 0; }

    uint64_t id = 0;
    std::string addr, key;
    uint8_t seed = 0;

private:
    std::string line(std::chrono::milliseconds bound);
    void drain();

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    std::vector<Event> events_;
};

// What a member reports of its replication state.
struct MemberState {
    int role = -1;  // 0 leader, 1 replica, 2 candidate, 3 idle
    uint64_t epoch = 0, log_epoch = 0, next_seq = 0;
    bool verified = false;
    uint64_t diverged_total = 0;
    uint64_t repaired_total = 0;  // damaged entries it wrote back from another member's copy
};
std::optional<MemberState> state_of(MemberProcess& m);
// The decimal ids of an answer's words after the first `skip` ("ok 1 <id>..." with skip 2).
std::set<uint64_t> ids_in(const std::string& answer, size_t skip);
// The payload hashes of a member's log.
std::optional<std::vector<uint64_t>> log_of(MemberProcess& m);

// An entry a member wrote: what its payload is.
struct Written {
    uint64_t seed = 0, salt = 0;
    friend bool operator==(const Written&, const Written&) = default;
};

// Members (three, five) on one channel, each in a folder of `root`; the ledger of what they wrote and what
// was acknowledged, kept from their events.
class Cluster {
public:
    struct Slot {
        std::string netns = "-";
        std::string bind = "127.0.0.1:0";
        uint8_t seed = 0;
        uint64_t heartbeat_ms = kMemberHeartbeatMs;
        int64_t skew_ms = 0;              // its node's wall clock ahead (negative: behind)
        std::string faketime;             // nonempty: every clock of the process offset so by libfaketime
        uint64_t session_timeout_ms = 0;  // nonzero: the mesh's session time-out (MemberProcess)
        uint64_t mesh_heartbeat_ms = 0;   // nonzero: the mesh's heartbeat interval (MemberProcess)
        uint64_t eviction_ms = 0;         // nonzero: the mesh's eviction time-out (MemberProcess)
    };
    Cluster(std::filesystem::path root, std::vector<Slot> slots);

    // Starts all three and connects each pair.
    ::testing::AssertionResult start_all();
    // Spawns every member and connects each pair, then starts the nodes with nothing opened.
    ::testing::AssertionResult start_linked();
    // Spawns every member, links only the pairs of `edges` (member indices), then starts the nodes with
    // nothing opened.
    ::testing::AssertionResult start_shape(const std::vector<std::pair<int, int>>& edges);
    // Member `i` opens the channel under the default placement with `factor` copies.
    ::testing::AssertionResult open_standard(size_t i, int factor);
    // A member new to the mesh: spawned, linked to each of `to` (started members) and started, nothing
    // opened; its index.
    size_t add_linked(Slot slot, const std::vector<size_t>& to);
    // Two lists may be agreed apart (a cut before the first open): a seq acknowledged by two members
    // with different entries, or one epoch led by two, is not a fault of the ledger; `acked_by(i)`
    // holds what each acknowledged, and the judging is the test's.
    void allow_lists_apart() { apart_ = true; }
    const std::map<uint64_t, Written>& acked_by(size_t i) const { return acked_by_[i]; }
    // Starts member `i` again (it is down), connects it to each of `to` and starts its node, nothing
    // opened.
    ::testing::AssertionResult restart_unopened(size_t i, const std::vector<size_t>& to);
    // Starts member `i` again (it is down) and connects it to the others.
    ::testing::AssertionResult restart(size_t i);
    void kill(size_t i) { members_[i]->kill(); }
    MemberProcess& member(size_t i) { return *members_[i]; }
    size_t size() const noexcept { return members_.size(); }
    std::filesystem::path dir(size_t i) const { return root_ / ("m" + std::to_string(i)); }
    std::filesystem::path channel_dir(size_t i) const;

    ::testing::AssertionResult set_writing(bool on);
    // Takes every member's events into the ledger; a seq acknowledged with two payloads fails.
    ::testing::AssertionResult collect();
    // The one live member that reports itself Leader, or -1.
    int leader();
    // A leader that had a write acknowledged since it was seen leading (writes on), or -1 after `bound`.
    int settled_leader(std::chrono::milliseconds bound);
    // Writes off, then waits (at most `bound`) until the live members hold one log: one leader, the
    // others verified, all at one next_seq.
    ::testing::AssertionResult converge(std::chrono::milliseconds bound);
    // Every acknowledged entry on every live member (its payload's hash, at its seq), and no seq
    // with two payloads among them.
    ::testing::AssertionResult check_live();
    // After quit: each member's channel opened here, byte for byte: every acknowledged entry, and
    // one log on all of them.
    ::testing::AssertionResult check_files();
    // Member `i`'s entries that are not on the log of member `other` (by seq), each in its
    // quarantine folder.
    ::testing::AssertionResult check_quarantined(size_t i, const std::vector<std::pair<uint64_t, Written>>& own,
                                                 size_t other);
    ::testing::AssertionResult quit_all();
    // How many entries check_quarantined found off the reference log (each of them in quarantine).
    size_t found_in_quarantine() const noexcept { return found_in_quarantine_; }

    const std::map<uint64_t, Written>& acked() const noexcept { return acked_; }
    // What member `i` wrote, in order of its events (seq, payload).
    const std::vector<std::pair<uint64_t, Written>>& wrote(size_t i) const { return wrote_[i]; }
    void forget_wrote(size_t i) { wrote_[i].clear(); }
    // The node ids member `i` holds a session with; none when it does not answer.
    std::optional<std::set<uint64_t>> sessions(size_t i);
    // The pairs (holder-peer, by member index) where a live member holds no direct session to another
    // live one, as " 0-3 3-0" (a session through a third member as " 0-3(relayed)"); empty when every
    // pair is whole both ways.
    std::string missing_sessions();
    // Each live member's view of its peers ("peers"), the peers by member index: why a pair stays apart
    // ("m1: 0:<session>:<direct|relayed>:<state>:<re-dialled> ... started=2 attempts=5 ...").
    std::string peer_views();
    uint64_t id(size_t i) const { return ids_[i]; }
    // When (wall ms) member `i` first had an append acknowledged at or after `since_ms`, if it did.
    std::optional<uint64_t> first_ack_after(size_t i, uint64_t since_ms);
    // When (wall ms) member `i` had appends acknowledged, in the order of its events.
    const std::vector<uint64_t>& acks_at(size_t i) const { return acks_at_[i]; }
    // The wall ms of member `i`'s last "refused" event.
    std::optional<uint64_t> last_refused(size_t i) const { return refused_[i]; }
    // The wall ms at which member `i` last stopped leading.
    std::optional<uint64_t> last_deposed(size_t i) const { return deposed_[i]; }
    // How long (ms) after losing its majority member `i` was last seen taking appends, and first seen
    // refusing them, when it last stopped leading (as it measured them).
    std::optional<std::pair<int64_t, int64_t>> last_deposed_after_loss(size_t i) const {
        return deposed_after_loss_[i];
    }

private:
    ::testing::AssertionResult connect(size_t from, size_t to);
    // `acceptor` (not started) answers the handshake of `initiator`.
    ::testing::AssertionResult pair(size_t acceptor, size_t initiator);
    ::testing::AssertionResult open(size_t i);
    ::testing::AssertionResult spawn_every();
    ::testing::AssertionResult spawn_and_pair();

    std::filesystem::path root_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<MemberProcess>> members_;
    std::vector<uint64_t> ids_;
    bool writing_ = false;
    std::map<uint64_t, Written> acked_;
    bool apart_ = false;
    std::vector<std::map<uint64_t, Written>> acked_by_;
    std::map<uint64_t, size_t> acked_by_epoch_;  // epoch -> the member that acknowledged as its leader
    std::vector<std::vector<std::pair<uint64_t, Written>>> wrote_;
    std::vector<std::vector<uint64_t>> acks_at_;
    std::vector<std::optional<uint64_t>> refused_;
    std::vector<std::optional<uint64_t>> deposed_;
    std::vector<std::optional<std::pair<int64_t, int64_t>>> deposed_after_loss_;
    size_t found_in_quarantine_ = 0;
};

}  // namespace qel::redex::replication::process
