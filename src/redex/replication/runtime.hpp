#pragma once
// The replication task of one channel on one node.
//
// Every heartbeat interval (a tick) it heartbeats the other members, asks its leader for what it
// lacks, watches its leader's liveness and runs elections; between ticks it handles the channel's
// inbound messages one at a time. It holds the node's parts it uses (transport, clock, announcer),
// never the node.
//
// Leadership. A member of the list joins as Replica when its runtime starts (others stay Idle). A
// Replica follows the live member heard as Leader that ranks first (on that leader's first
// heartbeat when it has no live leader, else at its tick); rank is (epoch, next_seq)
// descending, then the pinned leader, then the smaller node id. It never follows a leader of an
// epoch below a vote it gave or below its own last entry's, and once it voted for a later epoch it
// takes and reports nothing more from an older leader. Without a live leader for 3 intervals (the
// election timeout), or as soon as the leader it follows reports it stepped down, it becomes
// Candidate.
//
// Pre-vote. A candidate first asks every member whether it would vote for it in the next epoch
// (a pre-vote: nothing is recorded and no epoch rises, on either side). A member says yes only when
// it heard no live leader within the election timeout, is not the leader, did not vote for another
// candidate within that timeout, may vote at all (not sitting out, not unverified after a
// divergence, not holding a last entry whose label it cannot vouch for) and the candidate's log is at least as up to
// date as its own. Only with a majority of such answers does the candidate raise its epoch, to the epoch they said yes
// to and no other, and ask for real votes (an answer telling of that epoch as taken meanwhile, by a candidate that may
// have won it with this very majority, makes it ask again above it: standing above at once would depose that leader a
// moment after it took office, though the majority that elected it hears it). So a
// member that can send but not hear (a one-way cut towards it) never raises an epoch: its requests cannot depose a
// leader or make the connected members vote, and they elect one of themselves. A grant given holds
// off the granter's own candidacy for one interval at most (the winner's heartbeat is on its way),
// and never past two election timeouts since it last heard a leader.
//
// Votes. A candidate with a majority of pre-votes asks every member for its vote for the next
// epoch. A member grants one
// vote per epoch, only to a candidate whose (last entry's epoch, next_seq) is at least its own, and
// only once the grant is on disk (`epochs`); a member that lost its votes (unreadable `epochs`, or a
// heap-only channel) sits out one election timeout after it starts and then votes only above every
// epoch it heard meanwhile. So two leaders never hold one epoch, and an entry on a majority is on
// every winner's log. A candidate re-runs each tick (with a random pause, so two candidates do not
// split every epoch) until it wins a majority of the list or hears a live leader. A leader counts
// toward its majority only members whose heartbeat, within the liveness window, says they follow it
// in its epoch; a leader that hears no such majority steps down, and any heartbeat or vote
// carrying a later epoch makes it step down at once. Its lease ends when the liveness window (3
// intervals) of its majority's last following heartbeats closes, or 3 intervals after it took
// office while none came yet; the file checks it at every append, so appends are refused from the
// instant it ends, and the next tick steps it down. So a one-way cut costs at most two election
// timeouts of acknowledgements: cut off from what the others send, the leader stops within one and
// its followers stand at once on hearing it step down; cut off from what it sends, its followers
// time out within one and elect one of themselves.
//
// Time. Every period, liveness window, lease and election timeout here runs on the node clock's
// monotonic time, and every wait is a sleep until a monotonic instant; nothing compares a peer's
// wall clock with this node's (a heartbeat's wall clock field is carried, never read). The path a
// member walks below it compares none either: the session handshake and the 0x0E00 messages carry
// no validity window, and the windows that do read the wall clock (permission tokens of channels,
// organisation certificates of an installed authority) guard channels and admission, not
// replication. So replication tolerates any wall-clock skew, with no tolerance to exceed and no skew
// error: a member whose wall clock reads minutes or days ahead or behind elects, leads and follows
// like the others. The wall clock only stamps entries and names quarantined tails.
//
// Entry epochs (entry_epochs.hpp) label every entry with the epoch of the leader that wrote it. A
// leader records its epoch's first seq before it takes an append; a replica records the labels of
// the leader's ranges (sent with each response) before it appends.
//
// Write ids (dedup_ids.hpp). A client write made with append_once carries a 16-byte id; the leader
// records it at the write's first seq and sends the ids of what it serves with the entries, so every
// member holds the ids of the entries it holds, and a retry of the write on whichever member leads
// next is answered with the seq it has instead of being appended again.
//
// Appends before a leader. A member that leads nothing is fenced; the engine lets an append made
// while no member leads (before the first election, or during one) wait for this node to win, up to
// kLeaderWaitIntervals intervals, and then fail naming the members never heard from.
//
// Members under "standard" placement (members.hpp, agreement.cpp): the list is the proposal this node
// holds, and until its members agreed on it the runtime only heartbeats it (to every node it saw when
// it chose), takes in nothing but the proposals (from any node), never stands or votes; a proposal
// that wins over its own starts the channel's runtime again on that one. A node outside the list it
// holds heartbeats it the same way, votes on nothing and counts toward nothing.
//
// Outside readers (outside.cpp). Such a node follows the members' log, one request at a time at its
// ticks and at once after an answer that brought entries: it asks the members in turn, and the nodes
// it saw when it chose (for a node with no session with a member: a relay, or the far side of one).
// Only committed entries reach it: a leader serves an outside reader nothing from its commit on, a
// replica nothing from its leader's commit point as the leader's heartbeats carry it (nor past what
// it verified against that leader), and an outside reader serves only the prefix it checked (below).
// It stays with a source while answers bring entries and moves on from one that refuses, does not
// answer within two intervals or has no more for it. Every request but the first of an empty log
// starts at an entry it holds, which the answer must carry with the same bytes: what it takes always
// goes on the source's log where its own ends, never onto another log. Its checked prefix (what its
// checked reads and its C and Python range reads return, and what it serves) grows only by a
// member's answers: a member is asked from its last checked entry (its first entry when none is
// checked, as after an open), so every entry it holds past the prefix is compared with the member's
// byte for byte, in as many answers as that takes; one entry alike at the end would not make two
// logs alike. What it took from a node outside the list is held unchecked until then. A log that
// differs is kept, it reads no more, and its checked reads fail saying so. Only while it reaches no
// member at all (a reader behind another reader) does another reader's answer, which carries only
// that reader's checked prefix, check it. It skips ahead (a source that keeps nothing below some
// seq) only while all it holds is checked.
// A node serves at most kMaxOutsideReaders outside readers at a time, kMaxOutsideReadersPerSource of
// them from one source (where the handshake of a peer that did not prove its id came from: made-up
// ids from one socket share one share). A reader holds its place while it asks within
// kOutsideReaderWindowIntervals intervals, but once it holds all the source served when it asked
// last, a reader that finds no room takes its place (the one caught up longest): readers that keep
// asking at every tick rotate through the places instead of keeping them, under a steady writer too.
//
// An unplaced channel (ColocationStrict: no member list until a placement layer names one) is a
// local log: its runtime stays Idle, sends nothing, ignores every inbound message and leaves
// appends unfenced.
//
// Flow. One request outstanding per replica; the next goes at once after an apply that grew the log,
// or after a leader heartbeat reporting more. max_bytes starts at 262144, halves (not below 8000)
// after a request unanswered for 2 intervals, doubles after each applied response up to 1 MiB (a
// larger response only travels as a longer burst of fragments, which one lost datagram wastes whole).
// A leader whose file grew heartbeats at once the members that reported less (coalesced: one round
// per wake-up however many appends came). A leader paces the fragments of a response (transport.hpp);
// a replica asking again for the same entries lost the last response, so its next ones go slower,
// and faster again as it gets ahead (the pause of a response stays within one interval in all).
// The loop does not wait for a response to leave: it goes by the member's lane (outbox.hpp), and the
// loop goes on ticking and heartbeating the other members meanwhile; what it sends the member being
// served follows the response, in order.
//
// Log matching. A member checks its log against the leader it follows, in that leader's epoch: its
// first request starts at next_seq - 1, and that entry must carry the same epoch (and bytes) on the
// leader. When the labels of its last entries are unvouched for (a damaged last `entry_epochs`
// record), it starts below them instead (EntryEpochs::check_seq) and compares what it holds past
// that entry byte for byte, one response at a time; what matches takes the leader's labels, and only
// the entries from the first that differs go to quarantine. The check is made again whenever the followed leader, that
// leader's epoch or this member's own role changes. Until then the member reports nothing as held (its heartbeat
// carries next_seq 0 and follows nobody) and appends nothing. A log that disagrees is Diverged (counted, and reported
// to the coordinator's listener): the member finds the last seq where its epoch ranges and the
// leader's agree, moves its entries above it to quarantine (catchup.hpp), cuts its log there and
// catches up (entries whose labels it cannot vouch for, where that seq falls among them, stay for a
// byte-for-byte check from below them); until its repaired log is checked it answers no vote.
//
// Acknowledgements: a verified replica heartbeats after each apply with the next_seq of its last
// synced apply; the leader counts members following it in its epoch whose heartbeat passes an entry.
// An entry is acknowledged once a majority holds it and an entry of the leader's own epoch at or
// above it is on a majority (entries of earlier epochs commit only through one of the current).
// A leader that cannot read an entry it holds answers "leader cannot serve seq N: <why>" (reason
// unservable, counted); skip_ahead is only for entries below its first retained seq. The replica
// then asks another member that follows the same leader in its epoch and reported holding the seq
// (a request naming that leader and epoch, wire.hpp); that member answers from the log it verified
// against the leader, which is the leader's own up to its reported next_seq.
//
// Repair (repair.cpp). Entries a member numbers but cannot serve (damaged on disk: found at open, at a
// read, or by the scrub that checks kScrubEntriesPerTick entries per tick) are never reported as held:
// its heartbeat's next_seq, and a leader's count of its own copy, stop before the first of them. A
// member whose log is the leader's (a verified replica, or the leader) asks for the lowest one at each
// tick, one request at a time: a replica its leader, then in turn the members following that leader
// in its epoch that hold it; a leader those members. What comes back is written back in place and
// counted (repaired_total).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "redex/file.hpp"
#include "redex/replication/budget.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/coordinator.hpp"
#include "redex/replication/dedup_ids.hpp"
#include "redex/replication/entry_epochs.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/outbox.hpp"
#include "redex/replication/pending.hpp"
#include "redex/replication/reach.hpp"
#include "redex/replication/transport.hpp"
#include "redex/replication_slot.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::redex::replication {

inline constexpr uint32_t kInitialMaxBytes = 262144;
inline constexpr uint32_t kMinMaxBytes = 8000;
inline constexpr uint32_t kMaxRequestBytes = 1u << 20;
// A response's pause per burst is kBurstPauseNs << slowness, slowness at most this.
inline constexpr uint32_t kMaxSlowness = 5;
inline constexpr uint64_t kLivenessMultiplier = 3;
// How long an append made while no member leads waits for this node to be elected, in heartbeat
// intervals (an election takes 3 to 4 of them when every member answers).
inline constexpr uint64_t kLeaderWaitIntervals = 10;
inline constexpr uint64_t kLagSaturation = UINT64_MAX - 1;
// The most quarantined tails a heap-only member keeps in memory (the oldest goes first).
inline constexpr size_t kMaxHeapQuarantineTails = 64;
// Repair: entries the scrub checks per tick, and the bytes a repair request asks for.
inline constexpr size_t kScrubEntriesPerTick = 4096;
inline constexpr uint32_t kRepairMaxBytes = 65536;
inline constexpr size_t kMaxOutsideReaders = 16;
inline constexpr size_t kMaxOutsideReadersPerSource = 4;
inline constexpr uint64_t kOutsideReaderWindowIntervals = 10;

struct MemberView {
    uint64_t last_ns = 0;    // monotonic arrival of its last heartbeat
    uint64_t committed = 0;  // a leader's commit point, as its last heartbeat said
    uint8_t role = 3;
    uint64_t next_seq = 0;
    uint64_t log_epoch = 0;
    uint64_t following = 0;
    uint64_t following_epoch = 0;
    uint64_t stepped_down_ns = 0;  // monotonic arrival of its first heartbeat as no leader after one as leader
};

struct StallEntry {
    uint32_t count = 0;
    std::optional<uint64_t> not_before_ns;
};

class ReplicationRuntime;

// What a runtime is built from.
struct RuntimeParts {
    std::string channel;
    std::shared_ptr<RedexFile> file;
    ChannelId channel_id{};
    uint64_t self = 0;
    std::vector<uint64_t> members;  // in list order, duplicates removed
    ReplicationConfig config;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<ReplicationTransport> transport;
    std::shared_ptr<ChainAnnouncer> announcer;
    std::shared_ptr<ReplicationMetrics> metrics;
    std::shared_ptr<SyncBudget> budget;
    rt::RuntimeHandle runtime;
    // Persistent channels: where (log epoch, highest epoch, vote) are kept; none for heap-only files.
    std::optional<std::filesystem::path> epochs_path;
    // Persistent channels: the entry epochs file (entry_epochs.hpp); none keeps them in memory.
    std::optional<std::filesystem::path> entry_epochs_path;
    // Request nonces and the candidates' random pause; none: the operating system's random source
    // (a simulation gives a seeded one, so that a seed replays exactly).
    std::function<uint64_t()> random;
    // Persistent channels: the write ids of recent appends (dedup_ids.hpp); none keeps them in memory.
    std::optional<std::filesystem::path> dedup_path;
    // Persistent channels: where a disagreeing tail goes (catchup.hpp, quarantine_root); none keeps
    // it in memory (ReplicationRuntime::quarantined).
    std::optional<std::filesystem::path> quarantine_dir;
    // "standard" placement: `members` is the list of the proposal this node holds, acted on only once
    // its members agreed on it (members.hpp); heartbeats carry it.
    bool agree_members = false;
    // Under "standard", until the list is agreed: the nodes told which list this node holds beside
    // the members, when it is one (the nodes it saw when it chose); empty: the members. An outside
    // node tells them for good.
    std::vector<uint64_t> audience;
    // Persistent channels under "standard": where the agreed list is kept (kMembersFile).
    std::optional<std::filesystem::path> members_path;
    // Under "standard": the proposal this runtime holds at its start (members.hpp; its list is
    // `members`): the node whose choice it is (0: this node's own) and whether it was heard agreed.
    uint64_t proposer = 0;
    bool proposal_agreed = false;
    // Under "standard": called once, when this node hears a proposal that wins over the one it holds
    // while its list is not agreed, with this runtime and that proposal (the engine starts the
    // channel's runtime again on it). None: the proposal is only recorded.
    std::function<void(const ReplicationRuntime&, Proposal)> take_up;
    // Opens a session to a member this node holds none with, over the mesh's routes (reach.hpp). None:
    // members are heard only over the sessions they have.
    MemberReach reach;
    // Under "standard": the nodes this node knew in the mesh when it opened the channel (ascending, at
    // most kMaxKnownNodes, members.hpp); a majority of them must be heard holding the list before it
    // is agreed. Empty: no such count (only the members' own agreement).
    std::vector<uint64_t> known;
    // And the nodes counted among them whose ids were lost to a damaged record (known_nodes.hpp): they
    // count toward the majority and are never heard.
    size_t known_lost = 0;
    // Under "standard": the peers this node holds a session with now, told the list beside the
    // audience until it is agreed (a side of a cut mesh meets the other there). None: the audience.
    std::function<std::vector<uint64_t>()> connected;
    // Under "standard": the nodes this node held a session with at its open that its known set does
    // not count (sessions it only answered), and whether the mesh still holds a node (a session, or
    // one failed and not yet evicted). While this node counts no node but itself, it agrees on its
    // list only once each of them the mesh still holds has been heard for the channel: one of them
    // may hold the name's log (members.hpp). None: no such wait.
    std::vector<uint64_t> uncounted;
    std::function<bool(uint64_t)> in_mesh;
    // The unit an outside reader's places are capped by (kMaxOutsideReadersPerSource): where the
    // handshake of a peer that did not prove its id came from; empty for a peer that proved it (a
    // unit of its own). None: every reader is a unit of its own.
    std::function<std::string(uint64_t)> reader_source;
};

// The durable election state of a persistent channel: `epochs` beside `manifest`, 32 bytes (log
// epoch, highest epoch, voted epoch, voted for; u64 LE each) and their XXH3-64, written to a temporary
// file, synced and renamed.
struct EpochRecord {
    uint64_t log_epoch = 0;
    uint64_t highest = 0;
    uint64_t voted_epoch = 0;
    uint64_t voted_for = 0;
    friend bool operator==(const EpochRecord&, const EpochRecord&) = default;
};
std::optional<EpochRecord> read_epochs(const std::filesystem::path& path);
// Whether `path` holds no record at all (a channel that never voted) rather than a broken one.
bool epochs_missing(const std::filesystem::path& path);
Result<void, ReplicationError> write_epochs(const std::filesystem::path& path, const EpochRecord& rec);

class ReplicationRuntime : public std::enable_shared_from_this<ReplicationRuntime> {
public:
    explicit ReplicationRuntime(RuntimeParts parts);

    // The main loop over both queues and the ticker; ends on a stop command or a closed queue.
    rt::Task<void> run(ReplicationQueueReceiver primary, ReplicationQueueReceiver responses);

    // Ends the loop as a stop command would (the node it runs on shut down). `ended_signal` wakes every
    // wait registered before the loop ended.
    void request_stop() const { stop_->notify_one(); }
    const std::shared_ptr<rt::Notify>& ended_signal() const noexcept { return ended_; }

    // One tick and one message (the loop calls these; tests drive them directly).
    rt::Task<void> tick();
    // Heartbeats the members behind when this node leads (the loop runs it after the file grew).
    rt::Task<void> on_grown() { return heartbeat_behind(); }
    rt::Task<void> handle(uint64_t from, const MessageBody& message);
    // Idle -> Replica for a member of the list.
    rt::Task<void> join();
    // A runtime driven step by step (no loop: a simulation) stands again after an unwon election as
    // the loop makes it: `wake` is told the monotonic instant, drawn at random within the interval,
    // at which the driver runs candidacy_due(). Without one, a runtime ticked by hand re-stands on a
    // coin flip at its ticks. Set before the first tick; run() sets its own.
    void set_candidacy_waker(std::function<void(uint64_t)> wake) { wake_loop_at_ = std::move(wake); }
    rt::Task<void> candidacy_due() { return stand_after_pause(); }

    const std::shared_ptr<ReplicationCoordinator>& coordinator() const noexcept { return coordinator_; }
    ReplicationRole role() const { return coordinator_->role(); }
    std::optional<uint64_t> leader() const;
    // Members other than this node with no live heartbeat here (never heard, or silent for the
    // liveness window), in list order.
    std::vector<uint64_t> silent_members() const;
    uint64_t epoch() const;
    uint64_t log_epoch() const;
    // The next_seq `member` last reported in a heartbeat (a replica: what it has synced); none before
    // its first heartbeat.
    std::optional<uint64_t> reported_next_seq(uint64_t member) const;
    // The next_seq `member` last reported while following this node in its current epoch (what
    // acknowledgements count); none when its last heartbeat follows another leader or epoch (a stale
    // report of an earlier life counts for nothing).
    std::optional<uint64_t> following_next_seq(uint64_t member) const;
    // Leader: the monotonic instant its lease ends (it refuses appends from then on and steps down at
    // its next tick): when it loses its majority, that is when the liveness window of its majority's
    // last heartbeats following it closes, or 3 intervals after it took office while none came yet.
    // UINT64_MAX for a list of one.
    uint64_t lease_until() const;
    // Members other than this node following this leader in its epoch whose reported next_seq
    // passes `seq`.
    size_t acknowledgements(uint64_t seq) const;
    // Whether `seq` is committed: this node leads, a majority holds it and an entry of this leader's
    // epoch at or above it is on a majority.
    bool committed(uint64_t seq) const;
    // The seq below which every entry is committed (0 when none is, or this node does not lead).
    uint64_t committed_end() const;
    uint64_t committed_end_locked() const;  // peers and epoch locks held
    // Waits until acknowledgements(seq) >= acks and committed(seq), or `timeout_ns` passes (node
    // clock). Leader only. A leader holding no entry of its own epoch yet makes none (every entry of
    // the channel is a record its readers see): entries of earlier epochs wait for its first append
    // in its epoch, and on a quiet channel the wait ends at its time-out, false.
    rt::Task<bool> wait_acknowledged(uint64_t seq, size_t acks, uint64_t timeout_ns);
    // This node's own entries below `next_seq` are on its disk (a sync completed after they were
    // appended). A leader counts itself as holding only those; wait_acknowledged syncs first.
    void note_synced(uint64_t next_seq) noexcept;
    // Leader: what its appends added since its last sync is synced and noted (in line for a file held
    // in memory; a persistent file at the tick, which waits for the sync). A plain append waits for no
    // acknowledgement and syncs nothing itself; without this its own copy would never count, and a
    // list of two, where that copy is half the majority, would commit nothing it takes.
    rt::Task<void> sync_own_copy();
    // The same for a file held in memory, at its growth (a persistent one waits for the tick).
    void count_own_copy_in_memory() noexcept;
    // The epoch labels of this member's entries.
    std::vector<EpochPair> entry_epochs() const;
    // Whether this member has verified its log against the leader it follows now.
    bool verified() const;
    // The seq of this member's last disagreement with its leader (none when it never disagreed). The
    // member repairs itself: its tail goes to quarantine and it catches up.
    std::optional<uint64_t> diverged_at() const;
    // Heap-only channels: the tails moved to quarantine, oldest first, each a heap-only channel of
    // its quarantine name (the last kMaxHeapQuarantineTails; a persistent channel's are on disk).
    std::vector<QuarantinedTail> quarantined() const;
    // A client's write `payloads` under its write id `id` (dedup_ids.hpp). When a write with this id
    // is already in the log (this member appended it, or holds it from the leader that did) nothing
    // is appended and its first seq is returned with `repeated`; otherwise the payloads are appended
    // as one batch (the file's append_batch, with its fence and leader wait) and the id recorded at
    // their first seq. So a client that did not learn whether a write was acknowledged (its wait
    // timed out, its leader went) retries it with the same id, on whichever member leads now, and it
    // is in the log once; it then waits for the seq's acknowledgement as for a new write.
    struct AppendOnce {
        uint64_t first_seq = 0;
        bool repeated = false;
    };
    Result<AppendOnce, RedexError> append_once(const DedupId& id, std::span<const Bytes> payloads);
    // Tests: runs inside append_once between the append of a write and the recording of its id (its
    // argument the write's first seq), so that a test can serve a request at exactly that point. Set
    // before the first append_once.
    void set_after_append_for_test(std::function<void(uint64_t)> hook) { after_append_for_test_ = std::move(hook); }
    // The seq of the write with this id, if this member holds it.
    std::optional<uint64_t> dedup_seq(const DedupId& id) const { return dedup_ids_.find(id); }
    const RuntimeParts& parts() const noexcept { return parts_; }
    const PendingRequests& pending() const noexcept { return pending_; }
    // Whether this member acts on its list: always, but under "standard" placement only once its
    // members agreed on it (members.hpp).
    bool members_agreed() const noexcept { return agreed_.load(std::memory_order_acquire); }
    // Why appends are refused at once: this node's agreed list lost to another agreed list (both
    // named); empty otherwise.
    std::string disagreement() const;
    // Before the list is agreed: this node's list and each member heard holding another; empty when
    // the list is agreed or no member was heard holding another.
    std::string agreement_state() const;
    // An outside reader whose copy differs from the members' log: why it reads no more (its checked
    // reads fail with it); empty otherwise.
    std::string outside_stopped() const {
        auto text = outside_stop_text_.load(std::memory_order_acquire);
        return text ? *text : std::string();
    }
    // An outside reader: the end of the prefix of its copy checked against a member's log (what its
    // checked reads return and what it serves other readers); 0 before its first check.
    uint64_t outside_checked_end() const noexcept { return outside_checked_end_.load(std::memory_order_acquire); }
    // The proposal this node holds now (under "standard").
    Proposal proposal() const;

private:
    struct Rank {
        uint64_t log_epoch, next_seq;
        bool pinned;
        uint64_t node;
    };
    static bool ranks_before(const Rank& a, const Rank& b) noexcept;
    Rank own_rank() const;
    bool is_member(uint64_t node) const noexcept;
    size_t majority() const noexcept { return parts_.members.size() / 2 + 1; }
    bool live(const MemberView& p, uint64_t now) const noexcept;
    // Peers lock held: the live leader this member may follow that ranks first (`n` its next_seq).
    std::optional<uint64_t> best_leader_locked(uint64_t n, uint64_t now) const;

    // The stages of a tick once the list is agreed: stalls that ran out go; the roles are judged under
    // the peers lock (what to follow, whether the leader fell silent, whether this leader's lease
    // ended, whether a candidate lost); the verdict is applied; then heartbeats, a replica's request,
    // repair, and a candidacy.
    struct TickVerdict {
        bool timeout = false;    // a replica whose leader fell silent stands
        bool step_down = false;  // a leader whose lease ended
        bool lost = false;       // a candidate that found a leader to follow
        std::optional<uint64_t> follow;
    };
    void expire_stalls(uint64_t now);
    TickVerdict judge_tick(uint64_t now);
    // Peers lock held: the followed leader (or, with none, the wait since joining) has been silent for
    // the liveness window, or stepped down, and no vote just given holds the candidacy off.
    bool leader_silent_locked(uint64_t now);
    // Peers lock held: the lag gauges.
    void record_lag_locked(ReplicationRole role, uint64_t now);
    rt::Task<void> apply_verdict(const TickVerdict& v, uint64_t now);
    rt::Task<void> request_if_unanswered(uint64_t now);
    rt::Task<void> retry_candidacy(uint64_t now);
    uint64_t interval_ns() const noexcept { return parts_.config.heartbeat_ms * 1'000'000ull; }

    rt::Task<void> on_heartbeat(uint64_t from, const Heartbeat& m);
    rt::Task<void> on_request(uint64_t from, const SyncRequest& m);
    rt::Task<void> on_response(uint64_t from, const SyncResponse& m);
    rt::Task<void> on_reject(uint64_t from, const SyncReject& m);
    // A request naming a leader (via_leader) to this member, which does not lead: served from the log
    // it verified against that leader in that epoch, else refused as not leader.
    rt::Task<void> serve_as_member(uint64_t from, const SyncRequest& m);
    // Answers a request from the log below `end`; `as_leader`: only while this node leads.
    rt::Task<void> serve_log(uint64_t from, const SyncRequest& m, uint64_t end, bool as_leader);
    // Outside readers (outside.cpp): following the members' log, and answering one.
    std::vector<uint64_t> outside_sources() const;
    rt::Task<void> read_outside(uint64_t now);
    rt::Task<void> ask_outside(uint64_t now);
    rt::Task<void> on_outside_answer(uint64_t from, const MessageBody& message);
    // Whether an answer of `source` checks this outside reader's copy (runtime task only).
    bool vouches(uint64_t source) const;
    rt::Task<void> on_outside_request(uint64_t from, const SyncRequest& m);
    // Whether `from`, asking from `from_seq` while this node serves it up to `end`, holds (or now
    // takes) a place among the outside readers served.
    bool admit_outside_reader(uint64_t from, uint64_t now, uint64_t from_seq, uint64_t end);
    // A replica: the seq below which its log is the leader's it verified against and committed
    // there (0: none known).
    uint64_t replica_committed_end();
    // Either server's last step: `resp` (entries and ranges filled, costing `cost`) gets the write
    // ids of what it carries, the serving budget admits it (else `throttled` goes) and it is sent
    // paced.
    rt::Task<void> send_served(uint64_t from, const SyncRequest& m, SyncResponse resp, uint64_t cost,
                               SyncReject throttled);
    // The leader could not serve `from_seq`: asks another member that follows it in its epoch and
    // reported holding that seq.
    rt::Task<void> fetch_from_member(uint64_t leader, uint64_t from_seq);
    rt::Task<void> on_vote(uint64_t from, const Vote& m);
    rt::Task<void> send_request_now();
    rt::Task<void> send_heartbeats();
    // A leader's heartbeat to the members whose reported next_seq is below its own.
    rt::Task<void> heartbeat_behind();
    // The write ids a response to `member` from `from_seq` carries, below `end`.
    std::vector<DedupMark> marks_for(uint64_t member, uint64_t from_seq, uint64_t end);
    // The pause per fragment burst of a response to `from` asking from `from_seq`.
    uint64_t serving_pause(uint64_t from, uint64_t from_seq, size_t response_bytes);
    // A candidate's vote request of `kind` for its log as it is now; none while it may not stand
    // (not a candidate, or unverified after a divergence).
    std::optional<Vote> candidacy_request(Vote::Kind kind);
    // Replica -> Candidate, then its pre-vote round.
    rt::Task<void> stand_for_election();
    // A Candidate's pre-vote round (see Pre-vote); the real election follows a majority of yes.
    rt::Task<void> start_prevote();
    rt::Task<void> on_prevote(uint64_t from, const Vote& m);
    // The last pre-vote refused because a leader was still live to this member: answered again once
    // that leader is gone (stepped down or silent), so that the candidate need not wait a tick.
    rt::Task<void> reconsider_prevote();
    // The real election for `approved_epoch`, the epoch a majority said yes to in the pre-vote; when
    // this member heard meanwhile of that epoch as taken, the pre-vote is asked again instead.
    rt::Task<void> start_election(uint64_t approved_epoch);
    rt::Task<void> become_leader();
    rt::Task<void> under_capacity();
    // Makes `epochs_` durable; false when it could not be written (the caller refuses what it was
    // about to do).
    bool record_epochs_locked();
    // Leader, Candidate: hearing `epoch` above this node's own ends its leadership or candidacy.
    rt::Task<void> step_down_if_later(uint64_t epoch);
    // While this member sits out after losing its votes: remembers `epoch` as taken.
    void heard_epoch_locked(uint64_t epoch, uint64_t now);
    bool sitting_out(uint64_t now) const noexcept { return now < sit_out_until_ns_; }
    // Epoch lock. The label of its last entry is unvouched for (a damaged last `entry_epochs`
    // record): the epoch it would claim for its log may be lower than the true one, so, with others
    // to decide, it neither stands nor votes until its log was checked against a leader.
    bool last_label_unknown_locked() const;
    // The followed leader and its epoch (peers lock held).
    std::optional<std::pair<uint64_t, uint64_t>> follow_locked() const;
    bool verified_flow_locked(uint64_t leader, uint64_t epoch) const;
    void count_stall(uint64_t leader);
    // The log disagrees with `leader`'s at `seq` (the leader's ranges and next_seq as it sent them).
    rt::Task<void> diverged(uint64_t leader, uint64_t seq, std::vector<EpochPair> ranges, uint64_t leader_next);
    Heartbeat heartbeat_locked(uint64_t n, ReplicationRole role) const;

    RuntimeParts parts_;
    // "standard" placement (members.hpp, agreement.cpp): whether the list is agreed, and the proposal
    // each member was last heard holding (peers lock; an empty list: its heartbeat named none).
    std::atomic<bool> agreed_{true};
    std::map<uint64_t, Proposal> views_;
    // Peers lock: the proposal this node holds (its list is parts_.members), since when, whether a
    // winning one was handed to take_up, and the agreed list that won over this agreed one.
    Proposal held_;
    uint64_t held_since_ns_ = 0;
    bool taking_up_ = false;
    std::optional<Proposal> superseded_by_;
    // Peers lock: the nodes of parts_.known heard holding this list (directly, or as a node holding it
    // reported them), this node included.
    std::set<uint64_t> backers_;
    bool backed_locked() const;
    // Peers lock: the nodes of parts_.uncounted heard for this channel, or gone from the mesh.
    std::set<uint64_t> heard_uncounted_;
    // The nodes of parts_.uncounted this node's list still waits to hear (empty once it counts a node
    // besides itself, or has heard them all).
    std::vector<uint64_t> awaited_locked() const;
    // The nodes counted as known: those of parts_.known and those whose ids were lost.
    size_t known_count() const noexcept;
    void start_agreement();
    // A heartbeat's proposal from `from` (any node): recorded, answered, passed on or taken up; true
    // when the heartbeat is to be handled as a member's (the list is this node's and agreed, perhaps
    // by this very heartbeat).
    rt::Task<bool> take_proposal(uint64_t from, const Heartbeat& hb);
    // Agrees on the list when it may (members.hpp); whether it is agreed.
    bool try_agree(uint64_t now);
    bool agree_locked(uint64_t now);
    bool holds_other_list(uint64_t from) const;
    // Before the list is agreed (and always on an outside node): a heartbeat naming it to the
    // members and the audience, or to `to` alone.
    rt::Task<void> announce_list(std::optional<uint64_t> to = std::nullopt);
    // A member whose agreed list lost to one agreed apart tells the other members of its list of the
    // winner, so that every one of them stops (members.hpp).
    rt::Task<void> pass_on_winner();
    std::shared_ptr<ReplicationCoordinator> coordinator_;
    std::shared_ptr<BudgetGate> budget_;
    // Every send of the runtime goes through it: in order per peer, long responses off the loop.
    std::shared_ptr<Outbox> out_;
    PendingRequests pending_;

    mutable std::mutex peers_lock_;  // before the coordinator's role lock
    std::optional<uint64_t> leader_;
    std::map<uint64_t, MemberView> peers_;
    uint64_t joined_ns_ = 0;  // when the node last lost or never had a leader (for LeaderTimeout)

    // One client write under an id at a time (checked and appended together); never taken by the
    // loop, which records the ids it applies in the table's own lock.
    std::mutex append_once_lock_;
    DedupIds dedup_ids_;
    // The first seq a write under an id may take while its id is not yet recorded (UINT64_MAX: none
    // is): the leader serves no entry from it on until the id is, or a member could hold the write
    // without its id, and a retry on that member after a failover would be appended again.
    std::atomic<uint64_t> unmarked_from_{UINT64_MAX};
    std::function<void(uint64_t)> after_append_for_test_;

    mutable std::mutex epoch_lock_;
    EpochRecord epochs_;
    EntryEpochs entry_epochs_;
    uint64_t own_epoch_start_ = 0;  // Leader: the first seq of its epoch
    bool lost_votes_ = false;       // no vote record to trust: sits out after joining
    uint64_t sit_out_until_ns_ = 0;
    uint64_t election_epoch_ = 0;
    std::set<uint64_t> grants_;
    bool unwon_election_ = false;  // this candidacy asked for real votes and has not won (yet)
    // After an unwon election the next pre-vote waits for a random instant within the interval, not
    // for the next tick: two candidates whose ticks fall together would otherwise split again
    // whenever both stand at one tick. Touched by the loop only.
    bool candidacy_pending_ = false;
    std::function<void(uint64_t)> wake_loop_at_;  // set by run: one Candidacy item at a monotonic instant
    rt::JoinHandle<void> candidacy_wake_;
    rt::Task<void> stand_after_pause();
    uint64_t prevote_epoch_ = 0;  // the epoch of the pre-vote round running, 0 for none
    std::set<uint64_t> prevotes_;
    struct RefusedPrevote {
        uint64_t from = 0, at_ns = 0;
        Vote vote;
    };
    std::optional<RefusedPrevote> refused_prevote_;
    uint64_t led_since_ns_ = 0;  // Leader: when it took office
    // Leader: see lease_until (peers and epoch locks held); pushed to the file's writer lease.
    uint64_t lease_until_locked() const;
    void refresh_lease_locked();
    uint64_t last_grant_ns_ = 0;  // when this node last granted a vote to another member, and to whom
    uint64_t last_grant_to_ = 0;
    // A vote granted within the last interval (epoch lock held): its winner's heartbeat may be on its way.
    bool granted_within_interval_locked(uint64_t now) const {
        return last_grant_ns_ != 0 && now >= last_grant_ns_ && now - last_grant_ns_ < interval_ns();
    }

    std::mutex flow_lock_;
    bool outstanding_ = false;
    uint64_t outstanding_ns_ = 0;
    // The nonce of the outstanding request: only its own answer ends it. The answer to one given up
    // (unanswered for 2 intervals, and so asked again) can still come, and when it does the request
    // that replaced it is still on its way; ending that one too would send a third, which the leader
    // serves in full behind the others (a large entry many times over on a slow path).
    uint64_t outstanding_nonce_ = 0;
    uint32_t max_bytes_ = kInitialMaxBytes;
    struct Verified {
        uint64_t leader = 0, epoch = 0, role_gen = 0;
    };
    std::optional<Verified> verified_;
    std::optional<uint64_t> verify_seq_;
    std::optional<Verified> verifying_;  // what the outstanding verification request is for
    struct LeaderRanges {
        uint64_t leader = 0, epoch = 0;
        std::vector<EpochPair> pairs;
    };
    std::optional<LeaderRanges> leader_ranges_;  // of the last whole response
    // The outstanding request to another member for what the leader could not serve.
    struct MemberFetch {
        uint64_t peer = 0, nonce = 0, leader = 0, epoch = 0, role_gen = 0;
    };
    std::optional<MemberFetch> member_fetch_;
    rt::Task<void> on_member_response(MemberFetch fetch, const SyncResponse& m);
    // A leader's response as on_response takes it: the epoch it leads, the role generation, whether
    // this log is still to be checked against it (and at which seq), and the leader's epoch ranges.
    struct LeaderResponse {
        uint64_t epoch = 0;
        uint64_t role_gen = 0;
        bool need_verify = false;
        std::optional<uint64_t> verify;
        std::vector<EpochPair> ranges;
    };
    std::optional<LeaderResponse> admit_leader_response(uint64_t from, const SyncResponse& m);
    rt::Task<void> took_from_leader(uint64_t from, const SyncResponse& m, uint64_t leader_epoch, uint64_t before,
                                    ApplyOutcome o);
    // Repair (repair.cpp): the tick's step, and the answers to its request (true: it was one).
    rt::Task<void> repair_tick();
    bool take_repair_reject(uint64_t from, const SyncReject& m);
    rt::Task<bool> take_repair_response(uint64_t from, const SyncResponse& m);
    struct RepairFetch {
        uint64_t peer = 0, nonce = 0, seq = 0, leader = 0, epoch = 0, sent_ns = 0;
    };
    std::optional<RepairFetch> repair_;  // flow lock
    uint64_t repair_attempt_ = 0;        // flow lock: which helper is asked next
    std::string last_repair_error_;      // flow lock
    uint64_t scrub_cursor_ = 0;          // runtime task only
    std::optional<uint64_t> diverged_;   // the seq of the last disagreement (kept)
    // After a disagreement, until the repaired log is checked against a leader (or the leader it
    // disagreed with is gone): no vote answered, no candidacy.
    bool unverified_after_divergence_ = false;
    uint64_t synced_next_ = 0;  // next_seq of the last apply that reached disk

    struct Serving {
        std::optional<uint64_t> last_from_seq;
        bool last_fragmented = false;
        uint32_t slowness = 0;
    };
    std::mutex serving_lock_;
    std::map<uint64_t, Serving> serving_;  // by member, and by outside reader served
    struct OutsidePlace {
        uint64_t last_ns = 0;                  // its last request
        std::optional<uint64_t> caught_up_ns;  // since when it holds all this node serves
        std::string source;                    // RuntimeParts::reader_source
        uint64_t end = 0;                      // the end served when it asked last
    };
    std::map<uint64_t, OutsidePlace> outside_served_;  // serving lock: outside readers served, by id

    // An outside reader's following (runtime task only).
    struct OutsideRead {
        size_t source = 0;   // which of outside_sources() is asked (modulo their count)
        uint64_t nonce = 0;  // the outstanding request's (0: none)
        uint64_t peer = 0;
        uint64_t sent_ns = 0;
        std::optional<uint64_t> verify_seq;
        std::string stopped;  // why it reads no more
        // The members its last attempt to ask failed to reach (no session with them). While it
        // reaches none, another reader's checked prefix counts as checked here too.
        std::set<uint64_t> unreached;
    };
    OutsideRead outside_;
    std::atomic<uint64_t> outside_checked_end_{0};                       // outside_checked_end()
    std::atomic<std::shared_ptr<const std::string>> outside_stop_text_;  // outside_.stopped, for other threads

    std::shared_ptr<rt::Notify> grown_ = std::make_shared<rt::Notify>();
    std::shared_ptr<rt::Notify> stop_ = std::make_shared<rt::Notify>();
    std::shared_ptr<rt::Notify> ended_ = std::make_shared<rt::Notify>();

    std::mutex stall_lock_;
    std::map<uint64_t, StallEntry> stalls_;

    mutable std::mutex quarantine_lock_;
    std::vector<QuarantinedTail> heap_quarantine_;

    rt::Notify ack_notify_;
    std::atomic<uint64_t> local_synced_next_{0};
    std::shared_ptr<std::atomic<uint64_t>> role_gen_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace qel::redex::replication
